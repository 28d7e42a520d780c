/*
 * Runs the file server from checked options. It raises the open-file limit and lowers the
 * connection cap to fit it, opens the log file, builds the server on the absolute root, binds,
 * installs signal handling, and then serves until stopped. Each step that fails prints one
 * prefixed line and returns its own exit code. While serving, log lines go through a LogWriter
 * reached by the shared logWriter pointer; before and after that, they are written directly.
 */
#include "server_command.h"

#include "server/file_server.h"
#include "server/log_writer.h"
#include "server/server_signals.h"

#include <QDir>
#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/resource.h>

namespace {

// Exit codes: 66 when the root cannot be served, 69 when binding, signal handling or serving
// fails, and 73 when the log file or the report store cannot be set up.
constexpr int exitNoRoot = 66;
constexpr int exitUnavailable = 69;
constexpr int exitCantCreate = 73;

// Points at the writer only while that writer exists in runFileServer; while it is null,
// printLogLine writes each line directly with a line break added.
server::LogWriter* logWriter = nullptr;

// One line of the log, in its bytes, without its line break.
void printLogLine(std::string_view line) {
    if (logWriter)
        logWriter->add(line);
    else
        server::writeLog(std::string(line) + '\n');
}

void printLine(const QString& line) {
    const QByteArray bytes = line.toLocal8Bit();
    printLogLine(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void fail(const QString& message) {
    printLine(QStringLiteral("quorvia-fileserver: ") + message);
}

// Every connection is a descriptor: allow as many as the system lets us.
rlim_t raiseDescriptorLimit() {
    struct rlimit limit {};
    // If the limit cannot be read at all, 1024 is assumed.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    // Raises the soft limit to the hard one, then reads it back, because the result of setrlimit
    // is not checked and the value returned must be the one in force.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

} // namespace

int runFileServer(server_command::ServerOptions options) {
    const QString& root = options.root;
    const QString& host = options.host;
    server::ServerLimits& limits = options.limits;

    const rlim_t descriptors = raiseDescriptorLimit();
    // Keeps 64 descriptors spare beyond the connections. Example: with 1024 files allowed and 2000
    // connections asked for, the cap becomes 960; with 128 or fewer allowed, it becomes 64.
    if (descriptors < limits.maxConnections + 64) {
        limits.maxConnections = descriptors > 128 ? static_cast<unsigned>(descriptors - 64) : 64;
        fail(QStringLiteral("only %1 open files allowed: at most %2 connections")
                 .arg(descriptors)
                 .arg(limits.maxConnections));
    }

    if (!options.logFile.isEmpty())
        if (const QString problem = server::openLogFile(options.logFile); !problem.isEmpty()) {
            fail(QStringLiteral("cannot open the log file \"%1\": %2")
                     .arg(options.logFile, problem));
            return exitCantCreate;
        }

    const QString rootPath = QDir(root).absolutePath();
    std::optional<server::FileServer> server;
    try {
        // EFleetStore is caught before std::runtime_error, so a store failure names the state
        // folder and exits with 73 rather than 66.
        server.emplace(rootPath, limits, printLine, printLogLine);
    } catch (const server::EFleetStore& e) {
        fail(QStringLiteral("cannot keep reports in \"%1\": %2")
                 .arg(limits.fleet.stateDir, QString::fromLocal8Bit(e.what())));
        return exitCantCreate;
    } catch (const std::runtime_error& e) {
        fail(QStringLiteral("cannot serve the folder \"%1\": %2")
                 .arg(root, QString::fromLocal8Bit(e.what())));
        return exitNoRoot;
    }
    int bound = -1;
    try {
        bound = server->bind(host, options.port);
    } catch (const std::runtime_error& e) {
        fail(QString::fromLocal8Bit(e.what()));
        return exitUnavailable;
    }

    std::optional<server::ServerSignals> signalHandling;
    try {
        signalHandling.emplace(*server, std::chrono::seconds(options.stopGrace), printLine);
    } catch (const std::runtime_error& e) {
        fail(QString::fromLocal8Bit(e.what()));
        return exitUnavailable;
    }

    bool served = false;
    {
        server::LogWriter writer;
        logWriter = &writer;
        printLine(QStringLiteral("quorvia-fileserver: serving ") + rootPath +
                  QStringLiteral(" on http://") + host + u':' + QString::number(bound));
        // The serving line names the port returned by bind, which differs from the requested one
        // when port 0 asks for a free port; it is flushed before listen() runs.
        writer.flush();
        served = server->listen();
        signalHandling.reset(); // its thread ends: serving may have ended on its own
        server.reset();         // no request is logged after this
        // Cleared before the writer is destroyed at the end of the block, so the final line is
        // written directly and never through a writer that is gone.
        logWriter = nullptr;
    }
    printLine(QStringLiteral("quorvia-fileserver: stopped"));
    return served ? 0 : exitUnavailable;
}
