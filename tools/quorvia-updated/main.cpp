// quorvia-updated: makes every update run of a service-owned installation for
// the people who ask through its socket.

#include "command_line/command_line.h"
#include "service_command.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>

int main(int argc, char* argv[]) {
    // The stop signals are read from a descriptor in the event loop; blocked here,
    // before any thread inherits the mask.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvia-updated"));
    // A client gone mid-answer is no reason to end.
    std::signal(SIGPIPE, SIG_IGN);

    QCommandLineParser parser;
    addServiceOptions(parser);
    if (const auto exitCode = command_line::parse(parser, app.arguments()))
        return *exitCode;
    const auto options = serviceOptionsFrom(parser);
    if (const auto* problem = std::get_if<QString>(&options))
        return command_line::usageError(*problem);
    return runService(std::get<ServiceCommandOptions>(options), stopping);
}
