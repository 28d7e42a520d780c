#pragma once

#include "catalogue/file_catalogue.h"
#include "catalogue/served_root.h"
#include "server/fleet.h"
#include "server/manifest_watch.h"
#include "server/server_metrics.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct MHD_Connection;
struct MHD_Daemon;

namespace server {

// What one server allows its clients, and how often it looks at its tree. The
// defaults suit a hospital's morning rush: hundreds of workstations at once,
// some behind one address.
struct ServerLimits {
    int threads = 0;                // event loops; 0 takes one per processor (at least 2)
    unsigned maxConnections = 4000; // in all
    unsigned maxPerAddress = 256;   // from one client address; 0 for no limit
    unsigned requestTimeout = 10;   // seconds to receive a whole request (from the
                                    // connection or the previous answer on)
    unsigned idleTimeout = 30;      // seconds of silence before a connection is dropped
    unsigned recheckInterval = 2;   // seconds between re-checks of the files against the
                                    // catalogue (what inotify cannot see); 0 for none
    // Proxies whose X-Forwarded-For names the client (for the log and the
    // metrics); none by default, as any client could write the header.
    QList<QByteArray> trustedProxies;
    // Names beginning with a dot are listed and served too (off: they are the
    // administrator's, such as .htpasswd or .git).
    bool serveDotfiles = false;
    // The workstations' reports and the fleet view (off without a state folder).
    FleetOptions fleet;
};

// The HTTP front of the file server: GET (and HEAD) /folderlist and /download
// over a folder, /healthz and /metrics for its operators, POST /report from the
// workstations and /fleet for the administrator, on libmicrohttpd's
// event loops. While it serves, the root path
// is looked up again every half second: when it names another folder (a link
// switched to a new release, a folder renamed into its place, a mount), that
// folder is read and hashed and then served instead; requests under way finish
// on the old one.
class FileServer {
public:
    using LogLine = std::function<void(const QString&)>;
    // One access log line as bytes (ASCII), written once per request; without
    // it the lines go to LogLine as text.
    using AccessLog = std::function<void(std::string_view)>;

    // Throws std::runtime_error with the reason when root cannot be opened.
    FileServer(const QString& root, const ServerLimits& limits, LogLine log,
               AccessLog accessLog = {});
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // Binds host:port; port 0 takes any free one. Returns the port. Throws
    // std::runtime_error with the reason (unknown address, port in use...).
    int bind(const QString& host, int port);
    // Serves until stop(); returns false when serving could not start.
    bool listen();
    // Safe from any thread and at any time: listen() returns (at once, when it
    // is called later).
    void stop();
    // The same, but first new connections are refused and requests under way
    // have up to grace to finish.
    void stopGracefully(std::chrono::milliseconds grace);
    bool isRunning() const;

    // Why the root cannot be served now (gone, unreadable), or empty.
    QString rootProblem() const;
    const ServerMetrics& metrics() const { return m_metrics; }

    // Files read for their digests by the catalogue being served.
    quint64 hashedFiles() const;
    // The release of the served manifest, if one was read.
    std::optional<quint64> servedRelease() const;

    // The engine's entry points (plain functions handed to the library) and
    // what they keep per request.
    struct Engine;
    struct Request;

private:
    // What the deadline watch knows of a connection. The deadline (steady
    // clock nanoseconds) is 0 while a request is being answered.
    struct Connection {
        int fd = -1;
        std::atomic<qint64> deadline{0};
        std::string address; // the peer's, as text: worked out once, not per request
    };
    void setDeadline(MHD_Connection* connection, bool awaitingRequest);
    bool deadlinePassed(MHD_Connection* connection) const;

    // One call of the engine for a request (MHD_Result).
    int access(MHD_Connection* connection, const char* url, const char* method, const char* upload,
               size_t* uploadSize, void** context);
    // An early answer for a request that is not served at all, or -1.
    int refuse(MHD_Connection* connection, const char* url, const char* method, Request& request);
    // The same for the routes of the fleet: reports and the administrator's pages.
    int refuseFleet(MHD_Connection* connection, Request& request);
    int answer(MHD_Connection* connection, Request& request);
    int answerDownload(MHD_Connection* connection, Request& request);
    int answerListing(MHD_Connection* connection, Request& request);
    int answerPiece(MHD_Connection* connection, Request& request);
    int answerHealth(MHD_Connection* connection, Request& request);
    int answerMetrics(MHD_Connection* connection, Request& request);
    int answerReport(MHD_Connection* connection, Request& request);
    int answerFleet(MHD_Connection* connection, const QByteArray& path, Request& request);
    void requestEnded(MHD_Connection* connection, Request* request, int termination);
    void watchDeadlines();

    // The folder being served and its catalogue, held by each request that
    // uses them.
    struct Served;
    std::shared_ptr<Served> served() const;
    // Looks after the tree while serving: the root path, inotify's changes,
    // the periodic re-check, the digests still owed.
    void lookAfterTree();
    void followRoot(const std::shared_ptr<Served>& current);
    // Logs the names a reading of the tree passes over, each once.
    std::function<void(const QString&)> skipLogger();
    // Compares the tree with its manifest after a reading; logs each change.
    void compareWithManifest(Served& served);
    // Records why the root cannot be served (empty: it can), logging each change once.
    void setRootProblem(const QString& problem);
    QString emptyRootProblem() const;
    void drain(MHD_Daemon* daemon);

    ServerMetrics m_metrics; // first: the served folders report to it
    QString m_rootPath;
    mutable std::mutex m_servedMutex;
    std::shared_ptr<Served> m_served;
    std::shared_ptr<Served> m_next; // being read before it is served
    bool m_cancelled = false;       // stopping: no new reading of a tree
    mutable std::mutex m_rootProblemMutex;
    QString m_rootProblem;
    ManifestWatch m_manifestWatch; // only the thread that looks after the tree uses it
    ServerLimits m_limits;
    LogLine m_log;
    AccessLog m_accessLog;
    platform::FileDescriptor m_listener;

    std::mutex m_connectionsMutex;
    std::map<MHD_Connection*, std::unique_ptr<Connection>> m_connections;

    std::mutex m_stateMutex;
    std::condition_variable m_stateChanged;
    bool m_stopRequested = false;
    std::atomic<bool> m_running = false;
    std::chrono::milliseconds m_grace{0}; // under m_stateMutex
    std::atomic<int> m_activeRequests{0};
    std::atomic<qint64> m_servedRelease{-1}; // -1: none read
    std::unique_ptr<Fleet> m_fleet;
};

} // namespace server
