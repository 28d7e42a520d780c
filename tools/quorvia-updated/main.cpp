// quorvia-updated: makes every update run of a service-owned installation for
// the people who ask through its socket.

#include "command_line/command_line.h"

#include "platform/errors.h"
#include "update/installation_record.h"
#include "updated/peer_access.h"
#include "updated/update_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <sys/signalfd.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

namespace {

constexpr int ExitNoInput = 66;     // the installation folder is missing
constexpr int ExitUnavailable = 69; // cannot listen

int fatal(int code, const QString& message) {
    std::fprintf(stderr, "quorvia-updated: %s\n", message.toLocal8Bit().constData());
    return code;
}

} // namespace

int main(int argc, char* argv[]) {
    // Stopping is read from a descriptor in the event loop, so that a run under
    // way ends before the process does; blocked before any thread inherits the mask.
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
    parser.setApplicationDescription(QStringLiteral(
        "Updates a service-owned installation folder for the people who ask through its\n"
        "Unix socket: the launcher and quorvia-update of every other account ask it for\n"
        "each run. Started by systemd from quorvia-updated.socket, it takes the socket it\n"
        "is given; --socket runs it in the foreground at a path of its own.\n"
        "\n"
        "Exit codes: 0 stopped (SIGTERM, SIGINT, --idle-exit), 64 wrong usage, 66 folder\n"
        "missing, "
        "69 cannot listen."));
    parser.addOptions({
        {QStringLiteral("dir"), QStringLiteral("The installation folder it updates."),
         QStringLiteral("FOLDER")},
        {QStringLiteral("socket"),
         QStringLiteral("Listen at this path instead of the socket systemd passes."),
         QStringLiteral("PATH")},
        {QStringLiteral("state-dir"),
         QStringLiteral("Where it keeps what it accepted and hashed (default: "
                        "$STATE_DIRECTORY, as systemd sets it)."),
         QStringLiteral("DIR")},
        {QStringLiteral("group"),
         QStringLiteral("The group whose members may ask (default quorvia); root always may."),
         QStringLiteral("NAME"), QStringLiteral("quorvia")},
        {QStringLiteral("idle-exit"),
         QStringLiteral("End after this many seconds with nothing to do (default 0: never)."),
         QStringLiteral("SECONDS"), QStringLiteral("0")},
    });
    if (const auto exitCode = command_line::parse(parser, app.arguments()))
        return *exitCode;

    const QString folder = command_line::trimmedValue(parser, QStringLiteral("dir"));
    if (folder.isEmpty())
        return command_line::usageError(QStringLiteral("--dir FOLDER is needed"));
    QString state = command_line::trimmedValue(parser, QStringLiteral("state-dir"));
    if (state.isEmpty())
        state = QString::fromLocal8Bit(qgetenv("STATE_DIRECTORY")).section(u':', 0, 0);
    if (state.isEmpty())
        return command_line::usageError(
            QStringLiteral("--state-dir DIR is needed when systemd sets no STATE_DIRECTORY"));
    const QString groupName = command_line::trimmedValue(parser, QStringLiteral("group"));
    const auto group = updated::groupId(groupName);
    if (!group)
        return command_line::usageError(QStringLiteral("no group named '%1'").arg(groupName));
    bool numeric = false;
    const int idleSeconds =
        command_line::trimmedValue(parser, QStringLiteral("idle-exit")).toInt(&numeric);
    if (!numeric || idleSeconds < 0)
        return command_line::usageError(QStringLiteral("--idle-exit takes a number of seconds"));
    if (!QFileInfo(folder).isDir())
        return fatal(ExitNoInput,
                     QStringLiteral("the installation folder %1 is not a folder").arg(folder));

    update::TInstallationRecord::setStateFolder(QDir(state).absolutePath());
    updated::ServiceSettings settings;
    settings.folder = QDir(folder).absolutePath();
    settings.askingGroup = *group;
    settings.groupName = groupName;
    settings.idleExit = std::chrono::seconds(idleSeconds);
    updated::UpdateService service(settings);
    QObject::connect(&service, &updated::UpdateService::idle, &app, &QCoreApplication::quit);
    try {
        const QString socket = command_line::trimmedValue(parser, QStringLiteral("socket"));
        if (!socket.isEmpty()) {
            service.listen(socket);
        } else {
            const int passed = ::sd_listen_fds(1);
            if (passed != 1)
                return command_line::usageError(
                    QStringLiteral("give --socket PATH, or start it from its systemd socket"));
            service.adopt(SD_LISTEN_FDS_START);
        }
    } catch (const platform::Exception& error) {
        return fatal(ExitUnavailable, error.message());
    }
    const int stopSignals = ::signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopSignals < 0)
        return fatal(ExitUnavailable, QStringLiteral("cannot watch for SIGTERM"));
    QSocketNotifier stopNotifier(stopSignals, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &service, [&] {
        struct signalfd_siginfo received {};
        while (::read(stopSignals, &received, sizeof received) == sizeof received) {
        }
        stopNotifier.setEnabled(false);
        ::sd_notify(0, "STOPPING=1");
        std::fprintf(stderr, "quorvia-updated: stopping once the run under way has ended\n");
        service.stop();
    });
    QObject::connect(&service, &updated::UpdateService::stopped, &app, &QCoreApplication::quit);
    ::sd_notify(0, "READY=1");
    std::fprintf(stderr, "quorvia-updated: updates %s for the group %s\n",
                 settings.folder.toLocal8Bit().constData(), groupName.toLocal8Bit().constData());
    const int result = QCoreApplication::exec();
    ::close(stopSignals);
    return result;
}
