#pragma once

#include "catalogue/file_catalogue.h"

#include <QByteArray>

#include <string_view>

namespace server {

// How a listing travels: whole, or gzip-compressed to the clients that accept
// it. A listing of 20,000 files is about 3 MB of JSON, a third of that
// compressed; an unchanged one is not sent at all (its tag answers 304).

// Whether an Accept-Encoding value accepts gzip: named ("gzip", "x-gzip") or
// through "*", with a weight above 0. Names are matched without regard to case.
bool acceptsGzip(std::string_view acceptEncoding);

// body as one gzip stream. Throws std::runtime_error when zlib fails.
QByteArray gzipCompressed(const QByteArray& body);

// The gzip form of listing, made by the first caller and kept with it; every
// other caller waits for it. Throws what gzipCompressed throws (a later call
// tries again).
const QByteArray& gzipOf(const catalogue::Listing& listing);

// The tag of the gzip form of a listing whose body carries etag: another
// representation of the same content needs a tag of its own, so that no cache
// hands the compressed bytes to a client that asked for the plain ones.
QByteArray gzipEtag(const QByteArray& etag);

} // namespace server
