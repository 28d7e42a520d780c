#include "server/server_signals.h"

#include "server/file_server.h"
#include "server/log_writer.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace server {

namespace {

// What the signal thread is asked to do, one byte each.
constexpr char stopAsked = 's';   // SIGTERM, SIGINT: stop after the grace
constexpr char reopenAsked = 'h'; // SIGHUP: open the log file again
constexpr char ending = 'x';      // the program is done: stop now

int signalPipe[2] = {-1, -1};

void tell(char byte) {
    // Only async-signal-safe work here: the signal thread does the rest.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

void onStopSignal(int) {
    tell(stopAsked);
}

void onHangUp(int) {
    tell(reopenAsked);
}

} // namespace

ServerSignals::ServerSignals(FileServer& server, std::chrono::seconds grace, LogLine log)
    : m_server(server), m_grace(grace), m_log(std::move(log)) {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot set up signal handling");
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = onStopSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = onHangUp;
    ::sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
    // A blocked mask survives exec: whoever started us may have left these
    // blocked, and a server that cannot be stopped or rotated is no server.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&handled, signal);
    if (::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr) != 0)
        throw std::runtime_error("cannot set up signal handling");
    m_thread = std::thread([this] { run(); });
}

ServerSignals::~ServerSignals() {
    tell(ending);
    m_thread.join();
}

void ServerSignals::run() {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(signalPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 1 && byte == reopenAsked) {
            // Rotation: nothing else is read again, no connection is touched.
            const QString problem = reopenLogFile();
            m_log(problem.isEmpty()
                      ? QStringLiteral("quorvia-fileserver: log reopened")
                      : QStringLiteral("quorvia-fileserver: cannot reopen the log: ") + problem);
            continue;
        }
        // Also before serving began: listen() then returns at once.
        if (n == 1 && byte == stopAsked)
            m_server.stopGracefully(m_grace);
        else
            m_server.stop();
        return;
    }
}

} // namespace server
