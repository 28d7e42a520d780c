// quorvia-fleet: the fleet of a Quorvia file server in a terminal.

#include "command_line/command_line.h"
#include "fleet_table.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <QUrl>

#include "client/small_exchange.h"

#include <chrono>

namespace {

// Exit code for any failed exchange, and also for a 200 answer whose body fleetTable rejects;
// wrong arguments end through command_line::usageError instead.
constexpr int exitServer = 69; // unreachable, or an answer other than 200

// Both the reset and the listing go through this one exchange, with a 30-second limit and a
// ceiling on the answer of 256 shifted left by 20, which is 268,435,456 bytes (256 MiB).
client::SmallAnswer ask(const QByteArray& method, const QString& url) {
    client::SmallRequest request;
    request.method = method;
    request.limit = std::chrono::seconds(30);
    // The table of a very large fleet is a few MB; more is no fleet.
    request.maxAnswerBytes = qsizetype{256} << 20;
    return client::exchangeSmall(url, request);
}

// Prints the exchange's own error text when it has one; otherwise the HTTP status with at most the
// first 500 bytes of the body, trimmed, so a long error page stays one short line. Always returns
// exitServer.
int failed(QTextStream& err, const QString& url, const client::SmallAnswer& answer) {
    err << "quorvia-fleet: " << url << ": "
        << (answer.error.isEmpty() ? QStringLiteral("status %1: %2")
                                         .arg(answer.status)
                                         .arg(QString::fromUtf8(answer.body.left(500)).trimmed())
                                   : answer.error)
        << '\n';
    return exitServer;
}

} // namespace

// Checks the arguments, then sends exactly one request: a DELETE of /fleet/<workstation> with
// --reset, otherwise a GET of /fleet.json, filtered by ?status= when given, and printed raw with
// --json or as a table.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvia-fleet"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Prints the workstations that report to a Quorvia file server: host, "
                       "release, status, last seen, last problem (or how many installed files "
                       "differ), and those waiting to be let back in. The server must allow "
                       "this address (--admin-allow)."));
    parser.addPositionalArgument(QStringLiteral("URL"),
                                 QStringLiteral("The file server, such as http://central:8080"));
    parser.addOption({QStringLiteral("status"),
                      QStringLiteral("Only workstations of this status: current, behind, "
                                     "failing, offline or waiting."),
                      QStringLiteral("STATUS")});
    parser.addOption({QStringLiteral("reset"),
                      QStringLiteral("Forget the registration of a workstation (reinstalled): "
                                     "its identity, the first 8 or more characters of one, or a "
                                     "host name (every workstation of that host waiting to be "
                                     "let back in). Its next report registers it again."),
                      QStringLiteral("WORKSTATION")});
    parser.addOption({QStringLiteral("json"), QStringLiteral("Print the server's JSON as it is.")});
    // When parse hands back an exit code, the process ends with it before any server is contacted.
    if (const auto exit = command_line::parse(parser, QCoreApplication::arguments(), true))
        return *exit;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return command_line::usageError(QStringLiteral("give the server's URL, once"));
    QString base = positional.first().trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    // Only http and https pass; any other scheme, or a URL QUrl finds invalid, is a usage error
    // that names the value given.
    const QUrl parsed(base);
    if (!parsed.isValid() || (parsed.scheme() != u"http" && parsed.scheme() != u"https"))
        return command_line::usageError(
            QStringLiteral("the URL must be http:// or https://, not \"%1\"").arg(base));
    // The list check below runs only when --status is given, so a blank value is refused there;
    // without the option status stays empty and no query is added to the URL.
    const QString status = command_line::trimmedValue(parser, QStringLiteral("status"));
    if (parser.isSet(QStringLiteral("status")) &&
        !QStringList{QStringLiteral("current"), QStringLiteral("behind"), QStringLiteral("failing"),
                     QStringLiteral("offline"), QStringLiteral("waiting")}
             .contains(status))
        return command_line::usageError(
            QStringLiteral("--status is current, behind, failing, offline or waiting"));

    QTextStream out(stdout);
    QTextStream err(stderr);
    // --reset takes this path alone: --status and --json play no part in it.
    if (parser.isSet(QStringLiteral("reset"))) {
        const QString workstation = command_line::trimmedValue(parser, QStringLiteral("reset"));
        // Percent-encoding keeps an identity or host name one path segment even with '/', '?' or
        // spaces in it: "a b" becomes "/fleet/a%20b".
        const QString url = base + QStringLiteral("/fleet/") +
                            QString::fromLatin1(QUrl::toPercentEncoding(workstation));
        const client::SmallAnswer answer = ask("DELETE", url);
        if (answer.status != 200)
            return failed(err, url, answer);
        const QStringList reset = fleet_command::resetWorkstations(answer.body);
        // When the answer names no identities, the value given on the command line is echoed
        // instead, so one line is always printed.
        for (const QString& id : reset.isEmpty() ? QStringList{workstation} : reset)
            out << "quorvia-fleet: the registration of " << id << " is reset\n";
        return 0;
    }
    const QString url = base + QStringLiteral("/fleet.json") +
                        (status.isEmpty() ? QString() : QStringLiteral("?status=") + status);
    const client::SmallAnswer answer = ask("GET", url);
    if (answer.status != 200)
        return failed(err, url, answer);
    // The body is printed as received, so the replacement of control characters that fleetTable
    // makes does not happen on this path.
    if (parser.isSet(QStringLiteral("json"))) {
        out << QString::fromUtf8(answer.body) << '\n';
        return 0;
    }
    // A 200 answer that is not the expected array is reported like a failing server, with
    // exitServer.
    try {
        out << fleet_command::fleetTable(answer.body);
    } catch (const fleet_command::EFleetAnswer& e) {
        err << "quorvia-fleet: " << url << ": " << e.what() << '\n';
        return exitServer;
    }
    return 0;
}
