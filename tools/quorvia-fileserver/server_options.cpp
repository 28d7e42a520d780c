/*
 * Declares the server's command-line options and turns a parsed command line into ServerOptions.
 * Most defaults are registered with the parser as text taken from default-constructed
 * ServerLimits, FleetOptions and ServerOptions, so the help and the value read when an option is
 * left out agree with those structs. checkServerOptions reads each option back, checks its range
 * with numberOption and copies it into the limits. Checking stops at the first wrong option and
 * returns only that option's message. The fleet's options are checked separately by
 * checkFleetOptions into limits.fleet.
 */
#include "server_options.h"

#include "server/http_rules.h"

#include "command_line/command_line.h"

#include <optional>

namespace server_command {

namespace {

// A whole number from min to max, or nothing.
std::optional<unsigned> numberOption(const QCommandLineParser& parser, const QString& name,
                                     unsigned min, unsigned max) {
    // Options with a registered default always have text here; threads is read only when set.
    bool ok = false;
    const unsigned value = command_line::trimmedValue(parser, name).toUInt(&ok);
    // Text that toUInt cannot read, or a number outside min to max, gives nothing. Example:
    // --threads 0 fails against min 1, and --threads 300 fails against max 256.
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace

void addServerOptions(QCommandLineParser& parser) {
    // Default-constructed limits supply the defaults that are shown in the help and registered
    // below.
    const server::ServerLimits defaults;
    parser.setApplicationDescription(
        QStringLiteral("Serves the central copy of the installation to the launchers over HTTP."));
    parser.addOption({QStringLiteral("root"),
                      QStringLiteral("The folder whose files are served (the central copy)."),
                      QStringLiteral("DIR")});
    // The default is registered as text, so checkServerOptions always has a HOST:PORT to split,
    // even when --listen is left out.
    parser.addOption({QStringLiteral("listen"),
                      QStringLiteral("Address and port to listen on; port 0 picks a free one "
                                     "(default 127.0.0.1:8080)."),
                      QStringLiteral("HOST:PORT"), QStringLiteral("127.0.0.1:8080")});
    // No default value is registered here, so the option is set only when given; without it,
    // checkServerOptions leaves limits.threads as ServerLimits has it.
    parser.addOption({QStringLiteral("threads"),
                      QStringLiteral("Event loops serving the connections (default: one per "
                                     "processor, at least 2)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("max-connections"),
                      QStringLiteral("Connections held at once, in all (default %1).")
                          .arg(defaults.maxConnections),
                      QStringLiteral("N"), QString::number(defaults.maxConnections)});
    parser.addOption({QStringLiteral("max-per-address"),
                      QStringLiteral("Connections held at once from one client address; 0 for no "
                                     "limit (default %1). Raise it behind a proxy or cache.")
                          .arg(defaults.maxPerAddress),
                      QStringLiteral("N"), QString::number(defaults.maxPerAddress)});
    parser.addOption({QStringLiteral("request-timeout"),
                      QStringLiteral("Seconds a client has to send a whole request, from its "
                                     "connection or previous answer on (default %1).")
                          .arg(defaults.requestTimeout),
                      QStringLiteral("SECONDS"), QString::number(defaults.requestTimeout)});
    parser.addOption({QStringLiteral("idle-timeout"),
                      QStringLiteral("Seconds of silence after which a connection is closed "
                                     "(default %1).")
                          .arg(defaults.idleTimeout),
                      QStringLiteral("SECONDS"), QString::number(defaults.idleTimeout)});
    parser.addOption({QStringLiteral("recheck"),
                      QStringLiteral("Seconds between re-checks of the files' sizes and times "
                                     "against the listing, for changes inotify cannot see (a "
                                     "file written through a hard link from outside, network "
                                     "file systems); 0 turns them off (default %1).")
                          .arg(defaults.recheckInterval),
                      QStringLiteral("SECONDS"), QString::number(defaults.recheckInterval)});
    // Takes no default; each repetition is appended by checkServerOptions to
    // limits.trustedProxies.
    parser.addOption({QStringLiteral("trusted-proxy"),
                      QStringLiteral("A proxy (an IP address; may be repeated) whose "
                                     "X-Forwarded-For names the client in the log and the "
                                     "metrics. None by default."),
                      QStringLiteral("ADDRESS")});
    // The default comes from ServerOptions, which holds the grace period, not from the server's
    // limits; with stopGrace at 10, the help reads default 10.
    parser.addOption({QStringLiteral("stop-grace"),
                      QStringLiteral("Seconds transfers under way get to finish when the server "
                                     "is asked to stop (SIGTERM, SIGINT); new connections are "
                                     "refused meanwhile (default %1).")
                          .arg(ServerOptions().stopGrace),
                      QStringLiteral("SECONDS"), QString::number(ServerOptions().stopGrace)});
    // A flag with no value: checkServerOptions only asks whether it is set.
    parser.addOption({QStringLiteral("serve-dotfiles"),
                      QStringLiteral("List and serve names that begin with a dot too (by default "
                                     "they are neither: .htpasswd, .git and the like).")});
    const server::FleetOptions fleet;
    // No default is registered; when left out, checkFleetOptions keeps fleet.stateDir as
    // FleetOptions has it.
    parser.addOption({QStringLiteral("state-dir"),
                      QStringLiteral("Keep the workstations' reports (POST /report) in a "
                                     "database in this folder and show them at /fleet; without "
                                     "it reports are not taken. systemd's $STATE_DIRECTORY."),
                      QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("admin-allow"),
                      QStringLiteral("An address (may be repeated) that may read /fleet, "
                                     "/fleet.json and the workstations' pages and reset a "
                                     "registration; behind a --trusted-proxy the client it "
                                     "names. Default 127.0.0.1 and ::1."),
                      QStringLiteral("ADDRESS")});
    // Shown and registered in whole days, by integer division of the seconds in FleetOptions:
    // 7,776,000 seconds shows as 90. checkFleetOptions multiplies the value back by 86400.
    parser.addOption({QStringLiteral("report-days"),
                      QStringLiteral("Days a report is kept (default %1).")
                          .arg(fleet.retention.maxAgeSeconds / 86400),
                      QStringLiteral("DAYS"),
                      QString::number(fleet.retention.maxAgeSeconds / 86400)});
    parser.addOption({QStringLiteral("report-runs"),
                      QStringLiteral("Reports kept per workstation, its newest (default %1).")
                          .arg(fleet.retention.perWorkstation),
                      QStringLiteral("N"), QString::number(fleet.retention.perWorkstation)});
    // The per-workstation rate is only shown in the help; this option sets only the per-address
    // rate.
    parser.addOption({QStringLiteral("report-rate"),
                      QStringLiteral("Reports a minute taken from one client address (default "
                                     "%1); one workstation sends at most %2.")
                          .arg(fleet.reportsPerMinutePerAddress)
                          .arg(fleet.reportsPerMinutePerWorkstation),
                      QStringLiteral("N"), QString::number(fleet.reportsPerMinutePerAddress)});
    // Registered in whole hours by integer division of offlineAfterSeconds; checkFleetOptions
    // multiplies the value back by 3600.
    parser.addOption({QStringLiteral("offline-hours"),
                      QStringLiteral("Hours without a report after which a workstation is shown "
                                     "offline (default %1).")
                          .arg(fleet.offlineAfterSeconds / 3600),
                      QStringLiteral("HOURS"), QString::number(fleet.offlineAfterSeconds / 3600)});
    parser.addOption({QStringLiteral("max-workstations"),
                      QStringLiteral("Workstations the fleet keeps at most: reports from new "
                                     "ones beyond are refused for now (503), known ones keep "
                                     "reporting (default %1).")
                          .arg(fleet.maxWorkstations),
                      QStringLiteral("N"), QString::number(fleet.maxWorkstations)});
    parser.addOption({QStringLiteral("log"),
                      QStringLiteral("Append the log to this file instead of standard error; "
                                     "SIGHUP opens it again (after a rotation)."),
                      QStringLiteral("FILE")});
}

namespace {

// Appends the IP addresses given to option name; the message for the first one
// that is not an address, or empty.
QString addressesOf(const QCommandLineParser& parser, const QString& name,
                    QList<QByteArray>& addresses) {
    // parser.values gives every repetition of the option. Each value is trimmed and turned into
    // Latin-1 before isIpAddress sees it. Addresses before the first bad one are already appended
    // when its message returns.
    for (const QString& given : parser.values(name)) {
        const QByteArray address = given.trimmed().toLatin1();
        if (!server::isIpAddress(address))
            return QStringLiteral("--%1 takes an IP address, not \"%2\"").arg(name, given);
        addresses.append(address);
    }
    return {};
}

// The options of the fleet's reports and pages; the message of the first wrong one.
QString checkFleetOptions(const QCommandLineParser& parser, server::FleetOptions& fleet) {
    // Only a given --state-dir changes the folder; an argument that is all blanks trims to empty
    // and is refused.
    if (parser.isSet(QStringLiteral("state-dir"))) {
        fleet.stateDir = command_line::trimmedValue(parser, QStringLiteral("state-dir"));
        if (fleet.stateDir.isEmpty())
            return (QStringLiteral("--state-dir needs a folder"));
    }
    if (parser.isSet(QStringLiteral("admin-allow"))) {
        // The given addresses replace the default list instead of being added to it.
        fleet.adminAllow.clear();
        if (QString problem = addressesOf(parser, QStringLiteral("admin-allow"), fleet.adminAllow);
            !problem.isEmpty())
            return problem;
    }
    // All five numbers are read before any is reported. Errors are then reported in the fixed
    // order below, and the numbers in fleet change only once every one of them is valid.
    const auto reportDays = numberOption(parser, QStringLiteral("report-days"), 1, 3650);
    const auto reportRuns = numberOption(parser, QStringLiteral("report-runs"), 1, 100'000);
    const auto reportRate = numberOption(parser, QStringLiteral("report-rate"), 1, 1'000'000);
    const auto offlineHours = numberOption(parser, QStringLiteral("offline-hours"), 1, 8760);
    // 0 would take no report at all: leaving --state-dir out says that.
    const auto maxWorkstations =
        numberOption(parser, QStringLiteral("max-workstations"), 1, 1'000'000);
    if (!reportDays)
        return (QStringLiteral("--report-days takes days from 1 to 3650"));
    if (!reportRuns)
        return (QStringLiteral("--report-runs takes a number from 1 to 100000"));
    if (!reportRate)
        return (QStringLiteral("--report-rate takes a number from 1 on"));
    if (!offlineHours)
        return (QStringLiteral("--offline-hours takes hours from 1 to 8760"));
    if (!maxWorkstations)
        return (QStringLiteral("--max-workstations takes a number from 1 to 1000000"));
    // Days and hours become seconds in 64 bits: --report-days 30 gives 2,592,000 and
    // --offline-hours 24 gives 86,400.
    fleet.retention.maxAgeSeconds = qint64{*reportDays} * 86400;
    fleet.maxWorkstations = *maxWorkstations;
    fleet.retention.perWorkstation = static_cast<int>(*reportRuns);
    fleet.reportsPerMinutePerAddress = *reportRate;
    fleet.offlineAfterSeconds = qint64{*offlineHours} * 3600;
    return {};
}

} // namespace

// Each failure goes through fail, which stores the message in out and returns that copy; any
// fields already filled in by then are not to be used.
CheckedOptions checkServerOptions(const QCommandLineParser& parser) {
    CheckedOptions out;
    const auto fail = [&out](const QString& message) {
        out.error = message;
        return out;
    };
    const QString root = command_line::trimmedValue(parser, QStringLiteral("root"));
    if (root.isEmpty())
        return fail(QStringLiteral("--root is required"));
    const QString listen = command_line::trimmedValue(parser, QStringLiteral("listen"));
    const qsizetype colon = listen.lastIndexOf(u':');
    bool portOk = false;
    const int port = colon > 0 ? listen.sliced(colon + 1).toInt(&portOk) : -1;
    // Port 0 passes, and asks the server to pick a free port.
    if (!portOk || port < 0 || port > 65535)
        return fail(QStringLiteral("--listen takes HOST:PORT, not \"%1\"").arg(listen));
    const QString host = listen.first(colon);

    server::ServerLimits& limits = out.options.limits;
    if (parser.isSet(QStringLiteral("threads"))) {
        const auto n = numberOption(parser, QStringLiteral("threads"), 1, 256);
        if (!n)
            return fail(QStringLiteral("--threads takes a number from 1 to 256"));
        limits.threads = static_cast<int>(*n);
    }
    // The limits are all read first and reported in this order; none of them reaches limits until
    // every check below has passed.
    const auto maxConnections =
        numberOption(parser, QStringLiteral("max-connections"), 1, 1'000'000);
    const auto maxPerAddress =
        numberOption(parser, QStringLiteral("max-per-address"), 0, 1'000'000);
    const auto requestTimeout = numberOption(parser, QStringLiteral("request-timeout"), 1, 3600);
    const auto idleTimeout = numberOption(parser, QStringLiteral("idle-timeout"), 1, 3600);
    const auto recheck = numberOption(parser, QStringLiteral("recheck"), 0, 86400);
    if (!maxConnections)
        return fail(QStringLiteral("--max-connections takes a number from 1 on"));
    if (!maxPerAddress)
        return fail(QStringLiteral("--max-per-address takes a number from 0 on"));
    if (!requestTimeout || !idleTimeout)
        return fail(
            QStringLiteral("--request-timeout and --idle-timeout take seconds from 1 to 3600"));
    if (!recheck)
        return fail(QStringLiteral("--recheck takes seconds from 0 to 86400"));
    // 0 is accepted here, unlike the timeouts, which start at 1.
    const auto stopGrace = numberOption(parser, QStringLiteral("stop-grace"), 0, 3600);
    if (!stopGrace)
        return fail(QStringLiteral("--stop-grace takes seconds from 0 to 3600"));
    if (const QString problem =
            addressesOf(parser, QStringLiteral("trusted-proxy"), limits.trustedProxies);
        !problem.isEmpty())
        return fail(problem);
    // A --log that trims to empty is refused; when --log is left out, logFile stays empty and the
    // log goes to standard error.
    if (parser.isSet(QStringLiteral("log"))) {
        out.options.logFile = command_line::trimmedValue(parser, QStringLiteral("log"));
        if (out.options.logFile.isEmpty())
            return fail(QStringLiteral("--log needs a file name"));
    }
    if (const QString problem = checkFleetOptions(parser, limits.fleet); !problem.isEmpty())
        return fail(problem);
    // Reached only when every option is valid; only now are the numbers checked above copied into
    // the options and limits.
    out.options.stopGrace = *stopGrace;
    limits.serveDotfiles = parser.isSet(QStringLiteral("serve-dotfiles"));
    limits.maxConnections = *maxConnections;
    limits.maxPerAddress = *maxPerAddress;
    limits.requestTimeout = *requestTimeout;
    limits.idleTimeout = *idleTimeout;
    limits.recheckInterval = *recheck;

    out.options.root = root;
    out.options.host = host;
    out.options.port = port;
    return out;
}

} // namespace server_command
