/*
 * Runs quorvia-updated from its command line: addServiceOptions declares the options,
 * serviceOptionsFrom checks them in order and stops at the first wrong one, and runService starts
 * an updated::UpdateService and runs the event loop. runService first needs the installation
 * folder to exist, then sets the state folder and listens, either at --socket or on the one
 * descriptor systemd passes. It then watches the stop signals through a signalfd; the caller must
 * already have blocked these signals in every thread, or they would not reach that descriptor. The
 * loop ends when the service reports itself stopped or idle.
 */
#include "service_command.h"

#include "command_line/command_line.h"
#include "platform/errors.h"
#include "update/installation_record.h"
#include "updated/peer_access.h"
#include "updated/update_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cstdio>

#include <sys/signalfd.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

namespace {

// These are the sysexits.h numbers EX_NOINPUT and EX_UNAVAILABLE, which the help text lists.
constexpr int ExitNoInput = 66;     // the installation folder is missing
constexpr int ExitUnavailable = 69; // cannot listen

// Returns code so that a caller can end with `return fatal(...)` after the message is printed.
int fatal(int code, const QString& message) {
    std::fprintf(stderr, "quorvia-updated: %s\n", message.toLocal8Bit().constData());
    return code;
}

// Listens where the options say: a path of its own, or the one socket systemd passes.
// Returns 0, or the exit code after saying why.
int listen(updated::UpdateService& service, const QString& socketPath) {
    try {
        if (!socketPath.isEmpty()) {
            service.listen(socketPath);
            return 0;
        }
        // Exactly one passed descriptor is accepted. None, several, or an error (a negative
        // result) all count as wrong usage, because no --socket was given either.
        if (::sd_listen_fds(1) != 1)
            return command_line::usageError(
                QStringLiteral("give --socket PATH, or start it from its systemd socket"));
        service.adopt(SD_LISTEN_FDS_START);
        return 0;
    } catch (const platform::Exception& error) {
        return fatal(ExitUnavailable, error.message());
    }
}

} // namespace

void addServiceOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral(
        "Updates a service-owned installation folder for the people who ask through its\n"
        "Unix socket: the launcher and quorvia-update of every other account ask it for\n"
        "each run. Started by systemd from quorvia-updated.socket, it takes the socket it\n"
        "is given; --socket runs it in the foreground at a path of its own.\n"
        "\n"
        "Exit codes: 0 stopped (SIGTERM, SIGINT, --idle-exit), 64 wrong usage, 66 folder\n"
        "missing, "
        "69 cannot listen."));
    // Only --group and --idle-exit have defaults; the other options read as empty when they are
    // absent.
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
}

std::variant<ServiceCommandOptions, QString> serviceOptionsFrom(const QCommandLineParser& parser) {
    const auto value = [&parser](const char* name) {
        return command_line::trimmedValue(parser, QString::fromLatin1(name));
    };
    ServiceCommandOptions options;
    options.folder = value("dir");
    if (options.folder.isEmpty())
        return QStringLiteral("--dir FOLDER is needed");
    options.stateDir = value("state-dir");
    if (options.stateDir.isEmpty())
        options.stateDir = QString::fromLocal8Bit(qgetenv("STATE_DIRECTORY")).section(u':', 0, 0);
    if (options.stateDir.isEmpty())
        return QStringLiteral("--state-dir DIR is needed when systemd sets no STATE_DIRECTORY");
    options.groupName = value("group");
    const auto group = updated::groupId(options.groupName);
    if (!group)
        return QStringLiteral("no group named '%1'").arg(options.groupName);
    options.askingGroup = *group;
    bool numeric = false;
    // toInt fails on an empty value or on text such as "10s". A negative number is refused too,
    // while 0 means the service never ends for being idle.
    options.idleSeconds = value("idle-exit").toInt(&numeric);
    if (!numeric || options.idleSeconds < 0)
        return QStringLiteral("--idle-exit takes a number of seconds");
    options.socketPath = value("socket");
    return options;
}

int runService(const ServiceCommandOptions& options, const sigset_t& stopping) {
    // A missing path, or a path that is a plain file, ends the run with 66 before anything is
    // listened on.
    if (!QFileInfo(options.folder).isDir())
        return fatal(
            ExitNoInput,
            QStringLiteral("the installation folder %1 is not a folder").arg(options.folder));

    // Relative paths are resolved once, against the current folder at start.
    update::TInstallationRecord::setStateFolder(QDir(options.stateDir).absolutePath());
    updated::ServiceSettings settings;
    settings.folder = QDir(options.folder).absolutePath();
    settings.askingGroup = options.askingGroup;
    settings.groupName = options.groupName;
    settings.idleExit = std::chrono::seconds(options.idleSeconds);
    updated::UpdateService service(settings);
    // On idle, quit() makes exec return 0, which is the "--idle-exit" stop the help describes.
    QObject::connect(&service, &updated::UpdateService::idle, QCoreApplication::instance(),
                     &QCoreApplication::quit);
    if (const int failed = listen(service, options.socketPath); failed != 0)
        return failed;

    // Stopping is read from a descriptor in the event loop, so that a run under
    // way ends before the process does.
    const int stopSignals = ::signalfd(-1, &stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopSignals < 0)
        return fatal(ExitUnavailable, QStringLiteral("cannot watch for SIGTERM"));
    QSocketNotifier stopNotifier(stopSignals, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &service, [&] {
        struct signalfd_siginfo received {};
        // The descriptor is non-blocking, so the loop empties every queued signal and ends once
        // read comes up short. Without it, the notifier would fire again for data left unread.
        while (::read(stopSignals, &received, sizeof received) == sizeof received) {
        }
        // A second SIGTERM stays blocked and pending, so it neither calls stop again nor kills the
        // process while a run is still under way.
        stopNotifier.setEnabled(false);
        ::sd_notify(0, "STOPPING=1");
        std::fprintf(stderr, "quorvia-updated: stopping once the run under way has ended\n");
        service.stop();
    });
    QObject::connect(&service, &updated::UpdateService::stopped, QCoreApplication::instance(),
                     &QCoreApplication::quit);
    ::sd_notify(0, "READY=1");
    std::fprintf(stderr, "quorvia-updated: updates %s for the group %s\n",
                 settings.folder.toLocal8Bit().constData(),
                 options.groupName.toLocal8Bit().constData());
    const int result = QCoreApplication::exec();
    ::close(stopSignals);
    return result;
}
