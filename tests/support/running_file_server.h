/*
 * Runs server::FileServer inside the test process: the constructor binds it to a kernel-chosen
 * loopback port and runs listen() on a thread of its own. The server's log callback appends each
 * line to a list under the mutex, read back by log(). stop() waits until the server reports
 * running before stopping it, then joins the thread; the destructor does the same. The mutex and
 * log are declared before m_server because its callback uses them.
 */
#pragma once

#include "server/file_server.h"

#include <QStringList>

#include <mutex>
#include <stdexcept>
#include <thread>

// quorvia-fileserver's request handling run in the test's own process, on a free
// loopback port, with its log lines kept for the test.
class RunningFileServer {
public:
    explicit RunningFileServer(const QString& root, int threads = 16)
        : RunningFileServer(root, limitsWith(threads)) {}
    RunningFileServer(const QString& root, const server::ServerLimits& limits)
        : m_server(root, limits, [this](const QString& line) {
              const std::lock_guard lock(m_mutex);
              m_log.append(line);
          }) {
        try {
            // Port 0 lets the kernel choose; a bind failure ends the test program.
            m_port = m_server.bind(QStringLiteral("127.0.0.1"), 0);
        } catch (const std::runtime_error& e) {
            qFatal("cannot bind a loopback port: %s", e.what());
        }
        m_thread = std::thread([this] { m_server.listen(); });
    }
    ~RunningFileServer() { stop(); }
    RunningFileServer(const RunningFileServer&) = delete;
    RunningFileServer& operator=(const RunningFileServer&) = delete;

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    int port() const { return m_port; }
    const server::FileServer& server() const { return m_server; }

    // Stops serving and waits for it; every answered request is then logged.
    void stop() {
        if (!m_thread.joinable())
            return;
        // Stopping is requested only once listen() has reported running, then the thread is
        // joined.
        while (!m_server.isRunning())
            std::this_thread::yield();
        m_server.stop();
        m_thread.join();
    }

    QStringList log() const {
        const std::lock_guard lock(m_mutex);
        return m_log;
    }

private:
    static server::ServerLimits limitsWith(int threads) {
        server::ServerLimits limits;
        limits.threads = threads;
        return limits;
    }

    mutable std::mutex m_mutex;
    QStringList m_log;
    server::FileServer m_server;
    int m_port = 0;
    std::thread m_thread;
};
