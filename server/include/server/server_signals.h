#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <thread>

namespace server {

class FileServer;

// The signals a service manager and log rotation send, handled on a thread of
// their own (a handler may only write a byte): SIGTERM and SIGINT stop the
// server after the grace, SIGHUP opens the log file again; SIGPIPE is ignored.
// One per process.
class ServerSignals {
public:
    using LogLine = std::function<void(const QString&)>;

    // Throws std::runtime_error when the handlers cannot be set up.
    ServerSignals(FileServer& server, std::chrono::seconds grace, LogLine log);
    // Ends the thread (the server is stopped at once if no signal did it).
    ~ServerSignals();
    ServerSignals(const ServerSignals&) = delete;
    ServerSignals& operator=(const ServerSignals&) = delete;

private:
    void run();

    FileServer& m_server;
    const std::chrono::seconds m_grace;
    LogLine m_log;
    std::thread m_thread;
};

} // namespace server
