// GET /piece/NAME: the pieces quorvia-publish prepares in the central copy's
// pieces folder, which the listing never shows. Only that folder, only names
// of the pieces' own form: nothing else of the tree is reached this way.

#include "server/access_log.h"
#include "server/file_server_parts.h"
#include "server/http_rules.h"

#include "platform/file_descriptor.h"
#include "protocol/pieces.h"
#include "protocol/routes.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace server {

namespace {

// A piece's name says what it holds, for ever: any cache may keep it without
// asking again.
constexpr const char* keepForever = "public, max-age=31536000, immutable";

} // namespace

int FileServer::answerPiece(MHD_Connection* connection, Request& request) {
    const QByteArray name = request.path.sliced(qsizetype(std::strlen(protocol::PiecePath)));
    if (!protocol::isPieceName(name))
        return sendError(
            connection, request, 404,
            QStringLiteral("There is no piece \"%1\"").arg(QString::fromUtf8(name.left(200))));
    const std::shared_ptr<Served> served = this->served();
    // The folder and the piece both opened without following a link: a link
    // in the pieces folder could lead anywhere.
    const QByteArray folderName = QFile::encodeName(protocol::piecesFolderName());
    const platform::FileDescriptor folder(
        ::openat(served->root.fd(), folderName.constData(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    platform::FileDescriptor fd;
    if (folder.valid())
        fd = platform::FileDescriptor(::openat(folder.get(), name.constData(),
                                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return sendError(connection, request, 404,
                         QStringLiteral("There is no piece \"%1\"").arg(QString::fromLatin1(name)));
    const QByteArray etag = '"' + name + '"';
    if (const char* ifNoneMatch =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
        ifNoneMatch && etagMatches(ifNoneMatch, etag)) {
        Response notModified(MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
        if (!notModified)
            return MHD_NO;
        MHD_add_response_header(notModified.get(), MHD_HTTP_HEADER_ETAG, etag.constData());
        MHD_add_response_header(notModified.get(), MHD_HTTP_HEADER_CACHE_CONTROL, keepForever);
        return send(connection, request, 304, std::move(notModified), 0);
    }
    const auto size = static_cast<quint64>(info.st_size);
    // The engine sends it from the descriptor and closes it with the answer.
    request.ackedBefore = bytesAcked(request.socket);
    request.countAcked = true;
    Response response(MHD_create_response_from_fd64(size, fd.get()));
    if (!response)
        return MHD_NO;
    (void)fd.release();
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                            "application/octet-stream");
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CACHE_CONTROL, keepForever);
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_ETAG, etag.constData());
    return send(connection, request, 200, std::move(response), size);
}

} // namespace server
