#pragma once

// What the server's own files share: the state of one request, the folder
// being served and owned engine answers.

#include "server/answer_cache.h"
#include "server/callback_guard.h"
#include "server/file_server.h"

#include <microhttpd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <sys/stat.h>

namespace server {

struct FileServer::Request {
    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() {
        if (active)
            --*active;
    }

    std::atomic<int>* active = nullptr; // the server's count of requests under way
    Route route = Route::Other;
    QByteArray path; // the target's path, its slashes collapsed: what route was found from
    std::string method;
    std::string target; // as the client sent it, escapes and all
    std::string address;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int socket = -1;
    quint64 ackedBefore = 0;
    bool countAcked = false;
    int status = 0;
    quint64 bodyBytes = 0;
    bool headersSeen = false;
    bool answered = false;
    std::string body; // a report's, as it arrives (at most MaxReportBytes)
};

struct ResponseDestroy {
    void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
// An answer until it is queued; the engine keeps its own reference then.
using Response = std::unique_ptr<MHD_Response, ResponseDestroy>;

// The whole answer for one version of a small file, body and headers, queued
// as it is on every connection that asks for that version.
struct KeptAnswer {
    KeptAnswer(Response made, QByteArray tag, QByteArray modified, QByteArray known,
               quint64 knownAt)
        : response(std::move(made)), etag(std::move(tag)), lastModified(std::move(modified)),
          digest(std::move(known)), digestCurrentAt(knownAt) {}

    Response response;
    QByteArray etag;
    QByteArray lastModified;
    QByteArray digest; // what the catalogue knew when it was made; empty for none
    // The catalogue's digestsPublished() when digest was last found current:
    // while it has not changed, the catalogue need not be asked again.
    mutable std::atomic<quint64> digestCurrentAt{0};
};

// Up to this much of small files' content is kept in memory, per served folder.
constexpr std::size_t keptAnswerBytes = std::size_t{16} * 1024 * 1024;

struct FileServer::Served {
    catalogue::ServedRoot root;
    catalogue::FileCatalogue catalogue;
    struct stat identity {}; // of the folder opened, to compare with the root path's
    AnswerCache<KeptAnswer> keptAnswers{keptAnswerBytes};

    Served(const QString& path, bool serveDotfiles, ServerMetrics& metrics,
           const catalogue::DigestMap& known = {})
        : root(path, serveDotfiles), catalogue(path, root.fd(), known, serveDotfiles) {
        ::fstat(root.fd(), &identity);
        catalogue.setReadingObserver(
            [&metrics](std::chrono::microseconds took) { metrics.listingRebuilt(took); });
    }
};

std::string clientAddress(MHD_Connection* connection);
int connectionSocket(MHD_Connection* connection);

// Queues an answer and notes its status and body size for the log; MHD_NO
// when it cannot be queued.
MHD_Result send(MHD_Connection* connection, FileServer::Request& request, int status,
                Response response, quint64 bodyBytes);
// The same for an answer that stays with its owner.
MHD_Result queue(MHD_Connection* connection, FileServer::Request& request, int status,
                 MHD_Response* response, quint64 bodyBytes);

// Whether the connection ends after an answer: a request that may not have
// been read as its sender meant leaves nothing on the connection to read next.
enum class EndConnection { No, Yes };

// An answer that holds a copy of body, of type contentType, that no cache keeps;
// null when it cannot be made.
Response copiedAnswer(const QByteArray& body, const char* contentType);

// The one form of an error answer: the error record of status, with the
// engine's reason phrase for it and detail, as JSON (and what a 405 allows).
struct ErrorAnswer {
    Response response; // null when it cannot be made
    quint64 bodyBytes = 0;
};
// allow: the methods a 405 names.
ErrorAnswer errorAnswer(int status, const QString& detail, const char* allow = "GET, HEAD");

// An error answer queued; MHD_NO when it cannot be queued.
MHD_Result sendError(MHD_Connection* connection, FileServer::Request& request, int status,
                     const QString& detail, EndConnection end = EndConnection::No);

} // namespace server
