// The answers of the server: the refusals, /download and /folderlist.

#include "server/access_log.h"
#include "server/file_server_parts.h"
#include "server/http_rules.h"
#include "server/listing_encoding.h"

#include "platform/errors.h"
#include "protocol/file_info_error_dto.h"
#include "protocol/file_list_json.h"
#include "protocol/routes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {

namespace {

// Cached copies must be checked with us before every use: a listing that
// announces a new age followed by old bytes from a cache would leave a
// workstation with old content stamped as new, never fetched again. nginx does
// not store answers with max-age=0 (nor no-cache or no-store), but it honours
// its own X-Accel-Expires first: an expiry in the past stores the answer and
// revalidates it on every request. Other caches follow Cache-Control.
constexpr const char* revalidateEveryTime = "public, max-age=0, must-revalidate";
constexpr const char* expiredForNginx = "@1";

constexpr quint64 smallFileBytes = quint64{64} * 1024;

// The body of a larger answer, read from the checked descriptor as the engine
// asks for it. A file that turns out shorter than announced (emptied or cut
// while it is sent) ends the connection at once: the client then knows the
// answer is broken, instead of waiting for bytes that never come.
struct FileBody {
    platform::FileDescriptor fd;
    quint64 offset;
    quint64 length;

    static ssize_t read(void* cls, uint64_t position, char* buffer, size_t max) {
        return guarded<ssize_t>(MHD_CONTENT_READER_END_WITH_ERROR, [&]() -> ssize_t {
            auto* body = static_cast<FileBody*>(cls);
            if (position >= body->length)
                return MHD_CONTENT_READER_END_OF_STREAM;
            const size_t wanted =
                static_cast<size_t>(std::min<uint64_t>(max, body->length - position));
            for (;;) {
                const ssize_t got = ::pread(body->fd.get(), buffer, wanted,
                                            static_cast<off_t>(body->offset + position));
                if (got > 0)
                    return got;
                if (got < 0 && errno == EINTR)
                    continue;
                return MHD_CONTENT_READER_END_WITH_ERROR;
            }
        });
    }
    // Closes the descriptor with the body.
    static void free(void* cls) { delete static_cast<FileBody*>(cls); }
};

struct FreeBuffer {
    void operator()(char* buffer) const { std::free(buffer); }
};
constexpr size_t fileBodyBlockBytes = size_t{256} * 1024;

} // namespace

std::string clientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return "-";
    char text[INET6_ADDRSTRLEN] = "-";
    if (info->client_addr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr,
                    text, sizeof text);
    else if (info->client_addr->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr,
                    text, sizeof text);
    return text;
}

int connectionSocket(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

namespace {

const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// How a request says where its body ends: every Content-Length field it
// carries counts, not only the first, which is all a lookup finds.
struct BodyFraming {
    int lengths = 0;
    bool transferCoding = false;
};

MHD_Result countFraming(void* cls, MHD_ValueKind, const char* key, const char*) {
    auto* framing = static_cast<BodyFraming*>(cls);
    if (::strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0)
        ++framing->lengths;
    else if (::strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0)
        framing->transferCoding = true;
    return MHD_YES;
}

BodyFraming bodyFraming(MHD_Connection* connection) {
    BodyFraming framing;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &countFraming, &framing);
    return framing;
}

// "/a//b" and "//download" are "/a/b" and "/download". Borrows path (no copy)
// when there is nothing to collapse.
QByteArray collapseSlashes(const char* path) {
    if (!std::strstr(path, "//"))
        return QByteArray::fromRawData(path, static_cast<qsizetype>(std::strlen(path)));
    QByteArray out;
    for (const char* p = path; *p; ++p)
        if (*p != '/' || !out.endsWith('/'))
            out += *p;
    return out;
}

// An argument's decoded value as the request holds it: with its length, as
// a value may hold a NUL.
std::string_view argumentValue(const char* value, size_t size) {
    return value ? std::string_view(value, size) : std::string_view();
}

bool isKey(const char* key, size_t size, std::string_view name) {
    return std::string_view(key, size) == name;
}

struct QueryArguments {
    QString folder, mask;
    bool hasFolder = false, hasMask = false, recursive = false;
    const char* refused = nullptr; // the argument that holds a character it may not
    bool incomplete = false;       // an argument could not be taken
};

MHD_Result collectArgument(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                           const char* value, size_t valueSize) {
    auto* args = static_cast<QueryArguments*>(cls);
    return guarded(MHD_NO, [&] {
        args->incomplete = true;
        const std::string_view bytes = argumentValue(value, valueSize);
        const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
        if (isKey(key, keySize, protocol::FolderArgument)) {
            args->folder = text;
            args->hasFolder = true;
            if (catalogue::hasControlCharacters(bytes))
                args->refused = protocol::FolderArgument;
        } else if (isKey(key, keySize, protocol::MaskArgument)) {
            // A pattern, not a name; only a NUL cannot stand in it.
            args->mask = text;
            args->hasMask = true;
            if (bytes.find('\0') != std::string_view::npos)
                args->refused = protocol::MaskArgument;
        } else if (isKey(key, keySize, protocol::RecursiveArgument)) {
            args->recursive = true;
        }
        args->incomplete = false;
        return MHD_YES;
    });
}

// The listing's arguments. Throws what kept one from being taken, out here
// where the engine's guard answers it, rather than inside the library's loop.
QueryArguments queryArguments(MHD_Connection* connection) {
    QueryArguments args;
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &collectArgument, &args);
    if (args.incomplete)
        throw std::bad_alloc();
    return args;
}

MHD_Result lastFileArgument(void* cls, MHD_ValueKind, const char* key, size_t keySize,
                            const char* value, size_t valueSize) {
    if (isKey(key, keySize, protocol::FileArgument))
        *static_cast<std::string_view*>(cls) =
            value ? argumentValue(value, valueSize) : std::string_view("");
    return MHD_YES;
}

// The query's last "file" argument as the request holds it (decoded, NULs
// and all), without a copy; empty when there is none.
std::string_view fileArgument(MHD_Connection* connection) {
    std::string_view file;
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &lastFileArgument, &file);
    return file;
}

// A name that holds a character no name may is no request for a file: it is
// refused as malformed, and nothing more is read from a client that sent it.
MHD_Result sendRefusedName(MHD_Connection* connection, FileServer::Request& request,
                           const char* argument) {
    return sendError(connection, request, 400,
                     QStringLiteral("The parameter \"%1\" holds a character no name may hold")
                         .arg(QLatin1StringView(argument)),
                     EndConnection::Yes);
}

void addValidators(MHD_Response* response, const QByteArray& etag, const QByteArray& lastModified) {
    MHD_add_response_header(response, "X-Accel-Expires", expiredForNginx);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, revalidateEveryTime);
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.constData());
    if (!lastModified.isEmpty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, lastModified.constData());
}

MHD_Result sendNotModified(MHD_Connection* connection, FileServer::Request& request,
                           const QByteArray& etag, const QByteArray& lastModified) {
    Response response(MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
    if (!response)
        return MHD_NO;
    addValidators(response.get(), etag, lastModified);
    return send(connection, request, 304, std::move(response), 0);
}

void releaseListing(void* cls) {
    delete static_cast<std::shared_ptr<const catalogue::Listing>*>(cls);
}

} // namespace

MHD_Result send(MHD_Connection* connection, FileServer::Request& request, int status,
                Response response, quint64 bodyBytes) {
    if (!response)
        return MHD_NO;
    return queue(connection, request, status, response.get(), bodyBytes);
}

MHD_Result queue(MHD_Connection* connection, FileServer::Request& request, int status,
                 MHD_Response* response, quint64 bodyBytes) {
    request.status = status;
    request.bodyBytes = request.method == "HEAD" ? 0 : bodyBytes;
    return MHD_queue_response(connection, static_cast<unsigned>(status), response);
}

Response copiedAnswer(const QByteArray& body, const char* contentType) {
    Response response(MHD_create_response_from_buffer(static_cast<size_t>(body.size()),
                                                      const_cast<char*>(body.constData()),
                                                      MHD_RESPMEM_MUST_COPY));
    if (!response)
        return response;
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return response;
}

ErrorAnswer errorAnswer(int status, const QString& detail, const char* allow) {
    const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
    const QByteArray body = protocol::fileInfoErrorToJSON(
        protocol::TFileInfoErrorDTO(status, QString::fromLatin1(reason), detail));
    ErrorAnswer answer{copiedAnswer(body, "application/json; charset=UTF-8"),
                       static_cast<quint64>(body.size())};
    if (answer.response && status == 405)
        MHD_add_response_header(answer.response.get(), MHD_HTTP_HEADER_ALLOW, allow);
    return answer;
}

MHD_Result sendError(MHD_Connection* connection, FileServer::Request& request, int status,
                     const QString& detail, EndConnection end) {
    // The fleet's routes take other methods than the files'.
    const char* allow = request.route == Route::Report  ? "POST"
                        : request.route == Route::Fleet ? "GET, HEAD, DELETE"
                                                        : "GET, HEAD";
    ErrorAnswer answer = errorAnswer(status, detail, allow);
    // The engine closes the connection after an answer that says so.
    if (answer.response && end == EndConnection::Yes)
        MHD_add_response_header(answer.response.get(), MHD_HTTP_HEADER_CONNECTION, "close");
    return send(connection, request, status, std::move(answer.response), answer.bodyBytes);
}

int FileServer::refuse(MHD_Connection* connection, const char* url, const char* method,
                       Request& request) {
    request.path = collapseSlashes(url);
    request.route = routeOf(request.path);
    const bool fleetRoute = request.route == Route::Report || request.route == Route::Fleet;
    if (!fleetRoute && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
        return sendError(connection, request, 405, QStringLiteral("Only GET and HEAD are served"));
    const BodyFraming framing = bodyFraming(connection);
    // The engine reads a body by the first length it finds; a proxy in front
    // may go by another, or by the coding: what one takes for a body the other
    // takes for a second request. Neither guess is made.
    if (framing.lengths > 1 || (framing.lengths > 0 && framing.transferCoding))
        return sendError(connection, request, 400,
                         QStringLiteral("The length of the request's body is given more than "
                                        "once"),
                         EndConnection::Yes);
    if (fleetRoute)
        return refuseFleet(connection, request);
    const char* length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if ((length && std::strcmp(length, "0") != 0) || framing.transferCoding)
        return sendError(connection, request, 413, QStringLiteral("Requests carry no body"));
    return -1;
}

int FileServer::answer(MHD_Connection* connection, Request& request) {
    // refuse() has seen every request first, and found its route.
    const QByteArray& path = request.path;
    switch (request.route) {
    case Route::Report:
        return answerReport(connection, request);
    case Route::Fleet:
        return answerFleet(connection, path, request);
    case Route::Download:
        return answerDownload(connection, request);
    case Route::FolderList:
        return answerListing(connection, request);
    case Route::Piece:
        return answerPiece(connection, request);
    case Route::Health:
        return answerHealth(connection, request);
    case Route::Metrics:
        return answerMetrics(connection, request);
    case Route::Other:
        break;
    }
    return sendError(connection, request, 404,
                     QStringLiteral("There is no resource \"%1\"").arg(QString::fromUtf8(path)));
}

namespace {

MHD_Result sendResolutionError(MHD_Connection* connection, FileServer::Request& request,
                               const catalogue::ResolvedName& r, const QString& name) {
    if (r.outcome == catalogue::ResolvedName::Outcome::Forbidden)
        return sendError(connection, request, 403,
                         QStringLiteral("The name \"%1\" is outside the served folder").arg(name));
    if (r.error != 0)
        return sendError(connection, request, 403,
                         QStringLiteral("\"%1\" cannot be read: %2")
                             .arg(name, platform::systemErrorText(r.error)));
    return sendError(connection, request, 404, QStringLiteral("\"%1\" does not exist").arg(name));
}

} // namespace

namespace {

// The answer kept for this very version, unless the catalogue has learnt
// another digest for it since it was made; null when there is none.
std::shared_ptr<const KeptAnswer> keptAnswerFor(const AnswerCache<KeptAnswer>& keptAnswers,
                                                const catalogue::FileCatalogue& catalogue,
                                                const platform::FileVersion& version,
                                                quint64 published) {
    std::shared_ptr<const KeptAnswer> kept = keptAnswers.find(version);
    if (kept && kept->digestCurrentAt.load(std::memory_order_relaxed) != published) {
        if (catalogue.digestOf(version) == kept->digest)
            kept->digestCurrentAt.store(published, std::memory_order_relaxed);
        else
            kept.reset();
    }
    return kept;
}

// The part of the file the request asks for: its Range, when it has no
// If-Range or one that names this very version.
ByteRange requestedRange(MHD_Connection* connection, const QByteArray& etag, quint64 size) {
    const char* rangeHeader = header(connection, MHD_HTTP_HEADER_RANGE);
    if (!rangeHeader)
        return {};
    const char* ifRange = header(connection, MHD_HTTP_HEADER_IF_RANGE);
    if (ifRange && QByteArray(ifRange).trimmed() != etag)
        return {};
    return parseRange(rangeHeader, size);
}

MHD_Result sendUnsatisfiable(MHD_Connection* connection, FileServer::Request& request,
                             const QString& name, quint64 size) {
    const QByteArray contentRange = "bytes */" + QByteArray::number(size);
    ErrorAnswer answer =
        errorAnswer(416, QStringLiteral("\"%1\" has %2 bytes").arg(name).arg(size));
    if (!answer.response)
        return MHD_NO;
    MHD_add_response_header(answer.response.get(), MHD_HTTP_HEADER_CONTENT_RANGE,
                            contentRange.constData());
    return send(connection, request, 416, std::move(answer.response), answer.bodyBytes);
}

// A small file's bytes read at once, so that head and body leave in one write.
struct ReadBody {
    Response response;      // null when the bytes could not all be read
    bool unchanged = false; // the version was the same after the reading
    bool settled = false;   // and old enough to be kept for the next requests
};

ReadBody readSmallBody(int fd, quint64 offset, quint64 length,
                       const platform::FileVersion& version) {
    ReadBody body;
    std::unique_ptr<char, FreeBuffer> buffer(
        static_cast<char*>(std::malloc(std::max<quint64>(length, 1))));
    ssize_t got = 0;
    while (buffer && static_cast<quint64>(got) < length) {
        const ssize_t n = ::pread(fd, buffer.get() + got, length - static_cast<quint64>(got),
                                  static_cast<off_t>(offset) + got);
        if (n <= 0)
            break; // shrunk while being read: the descriptor is sent as it is
        got += n;
    }
    struct stat after {};
    body.unchanged = ::fstat(fd, &after) == 0 && platform::FileVersion::of(after) == version;
    if (buffer && static_cast<quint64>(got) == length) {
        body.response.reset(
            MHD_create_response_from_buffer(length, buffer.get(), MHD_RESPMEM_MUST_FREE));
        if (body.response)
            (void)buffer.release(); // the answer frees it
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    body.settled = body.unchanged && settledForKeeping(after, now);
    return body;
}

// A body read from the descriptor as the engine sends it; the descriptor is
// closed when the answer is done.
Response streamedBody(FileServer::Request& request, platform::FileDescriptor fd, quint64 offset,
                      quint64 length) {
    // Large answers may be cut: what the client acknowledged is then logged.
    request.ackedBefore = bytesAcked(request.socket);
    request.countAcked = true;
    auto body = std::make_unique<FileBody>(FileBody{std::move(fd), offset, length});
    Response response(MHD_create_response_from_callback(length, fileBodyBlockBytes, &FileBody::read,
                                                        body.get(), &FileBody::free));
    if (response)
        (void)body.release(); // the answer owns it now, and frees it with FileBody::free
    return response;
}

void addFileHeaders(MHD_Response* response, const QByteArray& etag, const QByteArray& lastModified,
                    const QByteArray& digest, const ByteRange& range, quint64 size) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    addValidators(response, etag, lastModified);
    if (!digest.isEmpty())
        MHD_add_response_header(response, "Repr-Digest", reprDigest(digest).constData());
    if (range.kind == ByteRange::Kind::Part) {
        const QByteArray contentRange = "bytes " + QByteArray::number(range.offset) + '-' +
                                        QByteArray::number(range.offset + range.length - 1) + '/' +
                                        QByteArray::number(size);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, contentRange.constData());
    }
}

} // namespace

int FileServer::answerDownload(MHD_Connection* connection, Request& request) {
    const std::string_view file = fileArgument(connection);
    const auto fileName = [file] {
        return QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size()));
    };
    if (file.empty())
        return sendError(connection, request, 400,
                         QStringLiteral("The parameter \"%1\" names no file")
                             .arg(QLatin1StringView(protocol::FileArgument)));
    if (catalogue::hasControlCharacters(file))
        return sendRefusedName(connection, request, protocol::FileArgument);
    const std::shared_ptr<Served> served = this->served();
    catalogue::ResolvedName r = served->root.resolveFile(file);
    // A case twin is listed under no name: it is served under none either.
    if (r.outcome == catalogue::ResolvedName::Outcome::Found &&
        served->catalogue.isCaseTwin(r.onDisk))
        r = catalogue::ResolvedName();
    if (r.outcome != catalogue::ResolvedName::Outcome::Found)
        return sendResolutionError(connection, request, r, fileName());

    const platform::FileVersion version = platform::FileVersion::of(r.info);
    // The digest of the whole file, when the catalogue has it for the very
    // version being served; else no digest rather than another version's.
    const quint64 published = served->catalogue.digestsPublished();
    const std::shared_ptr<const KeptAnswer> kept =
        keptAnswerFor(served->keptAnswers, served->catalogue, version, published);
    // Borrowed from the kept answer, which the request holds: a kept answer
    // is served without touching its validators.
    QByteArray madeEtag, madeLastModified;
    if (!kept) {
        madeEtag = fileEtag(version);
        madeLastModified = httpDate(r.info.st_mtim.tv_sec);
    }
    const QByteArray& etag = kept ? kept->etag : madeEtag;
    const QByteArray& lastModified = kept ? kept->lastModified : madeLastModified;
    // If-Modified-Since is not honoured: a file rewritten within the same second
    // would look unchanged. The tag is exact.
    if (const char* ifNoneMatch = header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH))
        if (etagMatches(ifNoneMatch, etag))
            return sendNotModified(connection, request, etag, lastModified);

    const auto size = static_cast<quint64>(r.info.st_size);
    ByteRange range = requestedRange(connection, etag, size);
    if (range.kind == ByteRange::Kind::Unsatisfiable)
        return sendUnsatisfiable(connection, request, fileName(), size);
    const bool part = range.kind == ByteRange::Kind::Part;
    if (kept && !part)
        return queue(connection, request, 200, kept->response.get(), size);
    if (!part)
        range = {ByteRange::Kind::Whole, 0, size};
    QByteArray digest = kept ? kept->digest : served->catalogue.digestOf(version);
    // Served from the descriptor that was checked: small files at once, others
    // as the engine sends them.
    Response response;
    bool keep = false; // the whole of one settled version: kept for the next requests
    if (range.length <= smallFileBytes) {
        ReadBody read = readSmallBody(r.fd.get(), range.offset, range.length, version);
        if (!read.unchanged)
            digest.clear(); // written while it was read: these bytes have no known digest
        response = std::move(read.response);
        keep = response && !part && read.settled;
    }
    if (!response)
        response = streamedBody(request, std::move(r.fd), range.offset, range.length);
    if (!response)
        return MHD_NO;
    addFileHeaders(response.get(), etag, lastModified, digest, range, size);
    if (keep) {
        auto answer = std::make_shared<KeptAnswer>(std::move(response), etag, lastModified, digest,
                                                   published);
        // The headers count too, so that empty files are not kept without limit.
        served->keptAnswers.put(version, answer, static_cast<std::size_t>(range.length) + 1024);
        return queue(connection, request, 200, answer->response.get(), range.length);
    }
    return send(connection, request, part ? 206 : 200, std::move(response), range.length);
}

int FileServer::answerListing(MHD_Connection* connection, Request& request) {
    const QueryArguments args = queryArguments(connection);
    if (args.refused)
        return sendRefusedName(connection, request, args.refused);
    // A root that is gone or unreadable is not an empty central copy: every
    // workstation would then believe nothing is central.
    if (const QString problem = rootProblem(); !problem.isEmpty())
        return sendError(connection, request, 503, problem);
    const std::shared_ptr<Served> served = this->served();
    const catalogue::ResolvedName r =
        served->root.resolve(args.folder, catalogue::NameKind::Folder);
    if (r.outcome != catalogue::ResolvedName::Outcome::Found)
        return sendResolutionError(connection, request, r, args.folder);
    std::shared_ptr<const catalogue::Listing> listing;
    try {
        listing = served->catalogue.listing(r.relative, args.mask, args.recursive);
    } catch (const std::exception& e) {
        return sendError(connection, request, 503, QString::fromLocal8Bit(e.what()));
    }
    // An empty central copy is a volume that failed to mount, never a release.
    if (served->catalogue.fileCount() == 0)
        return sendError(connection, request, 503, emptyRootProblem());
    const char* acceptEncoding = header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    const bool gzip = acceptEncoding && acceptsGzip(acceptEncoding);
    QByteArray etag = gzip ? gzipEtag(listing->etag) : listing->etag;
    // Either form's tag names the same content, which the client already has.
    if (const char* ifNoneMatch = header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH))
        if (etagMatches(ifNoneMatch, listing->etag) ||
            etagMatches(ifNoneMatch, gzipEtag(listing->etag))) {
            Response notModified(
                MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
            if (!notModified)
                return MHD_NO;
            addValidators(notModified.get(), etag, QByteArray());
            MHD_add_response_header(notModified.get(), MHD_HTTP_HEADER_VARY,
                                    MHD_HTTP_HEADER_ACCEPT_ENCODING);
            return send(connection, request, 304, std::move(notModified), 0);
        }
    const QByteArray* body = &listing->body;
    if (gzip) {
        // Made once per listing version; should zlib fail, the plain body serves.
        try {
            body = &gzipOf(*listing);
        } catch (const std::runtime_error&) {
            etag = listing->etag;
        }
    }
    // The answer holds the listing until it has been sent.
    auto keep = std::make_unique<std::shared_ptr<const catalogue::Listing>>(listing);
    Response response(MHD_create_response_from_buffer_with_free_callback_cls(
        static_cast<size_t>(body->size()), const_cast<char*>(body->constData()), &releaseListing,
        keep.get()));
    if (!response)
        return MHD_NO;
    (void)keep.release(); // freed by releaseListing
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                            "application/json; charset=UTF-8");
    if (body != &listing->body)
        MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    addValidators(response.get(), etag, QByteArray());
    return send(connection, request, 200, std::move(response), static_cast<quint64>(body->size()));
}

} // namespace server
