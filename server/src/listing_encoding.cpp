/*
 * Decides from Accept-Encoding whether a client takes gzip, and compresses a listing's body once.
 * The compressed copy is kept on the listing and shared by later requests. gzipEtag gives the
 * compressed form its own entity tag, so caches do not mix up the two bodies.
 */
#include "server/listing_encoding.h"

#include <QList>

#include <mutex>
#include <optional>
#include <stdexcept>

#include <zlib.h>

namespace server {

namespace {

// A weight of 0 ("q=0", "q=0.000") refuses a coding; anything else accepts it.
bool weightAccepts(const QByteArray& parameters) {
    // The first q parameter decides; one whose value does not parse as a number counts as
    // refusing.
    for (const QByteArray& parameter : parameters.split(';')) {
        const QByteArray p = parameter.trimmed();
        if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p.indexOf('=') < 0)
            continue;
        const QByteArray value = p.sliced(p.indexOf('=') + 1).trimmed();
        bool ok = false;
        const double weight = value.toDouble(&ok);
        return ok && weight > 0;
    }
    return true;
}

} // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
    const QByteArray text = QByteArray::fromRawData(acceptEncoding.data(),
                                                    static_cast<qsizetype>(acceptEncoding.size()));
    // An explicit gzip entry overrides "*": "gzip;q=0, *" refuses gzip, "*;q=0.5" accepts it, and
    // a header naming neither, or an empty one, refuses it.
    std::optional<bool> named;
    std::optional<bool> any;
    for (const QByteArray& member : text.split(',')) {
        const qsizetype semicolon = member.indexOf(';');
        const QByteArray coding =
            (semicolon < 0 ? member : member.first(semicolon)).trimmed().toLower();
        const QByteArray parameters = semicolon < 0 ? QByteArray() : member.sliced(semicolon + 1);
        if (coding == "gzip" || coding == "x-gzip")
            named = named.value_or(false) || weightAccepts(parameters);
        else if (coding == "*")
            any = weightAccepts(parameters);
    }
    return named.value_or(any.value_or(false));
}

QByteArray gzipCompressed(const QByteArray& body) {
    z_stream stream{};
    // 15 window bits, plus 16 for a gzip wrapper instead of zlib's own.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("zlib cannot start compressing");
    QByteArray out;
    // deflateBound gives a size that Z_FINISH always fits into, so one deflate call must end the
    // stream; anything else is thrown as an error.
    out.resize(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(body.size()))));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.constData()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const auto written = static_cast<qsizetype>(stream.total_out);
    // Called before the result is checked, so zlib's state is freed on the error path as well.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("zlib cannot compress the listing");
    out.truncate(written);
    out.squeeze();
    return out;
}

const QByteArray& gzipOf(const catalogue::Listing& listing) {
    // Compressed at most once per listing, even when several requests ask at the same time; later
    // callers get the cached bytes.
    std::call_once(listing.gzipOnce,
                   [&listing] { listing.gzipBody = gzipCompressed(listing.body); });
    return listing.gzipBody;
}

// A quoted tag keeps its quotes: "\"abc\"" becomes "\"abc-gzip\"". Anything else gets the suffix
// appended.
QByteArray gzipEtag(const QByteArray& etag) {
    if (etag.size() < 2 || !etag.endsWith('"'))
        return etag + "-gzip";
    return etag.chopped(1) + "-gzip\"";
}

} // namespace server
