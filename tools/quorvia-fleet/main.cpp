// quorvia-fleet: the fleet of a Quorvia file server in a terminal.

#include "command_line/command_line.h"
#include "fleet_table.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <QUrl>

#include <curl/curl.h>

#include <cstdio>
#include <memory>

namespace {

constexpr int exitServer = 69; // unreachable, or an answer other than 200

struct Answer {
    long status = 0;
    QByteArray body;
    QString error;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<QByteArray*>(out);
    const size_t bytes = size * count;
    // The table of a very large fleet is a few MB; more is no fleet.
    if (body->size() + static_cast<qsizetype>(bytes) > (qsizetype{256} << 20))
        return 0;
    body->append(data, static_cast<qsizetype>(bytes));
    return bytes;
}

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

Answer ask(const QByteArray& method, const QString& url) {
    Answer answer;
    const std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) {
        answer.error = QStringLiteral("libcurl could not start");
        return answer;
    }
    const QByteArray address = url.toUtf8();
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl.get(), CURLOPT_URL, address.constData());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.constData());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    if (curl_easy_perform(curl.get()) != CURLE_OK)
        answer.error = QString::fromLocal8Bit(error);
    else
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

int failed(QTextStream& err, const QString& url, const Answer& answer) {
    err << "quorvia-fleet: " << url << ": "
        << (answer.error.isEmpty() ? QStringLiteral("status %1: %2")
                                         .arg(answer.status)
                                         .arg(QString::fromUtf8(answer.body.left(500)).trimmed())
                                   : answer.error)
        << '\n';
    return exitServer;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvia-fleet"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Prints the workstations that report to a Quorvia file server: host, "
                       "release, status, last seen, last problem. The server must allow this "
                       "address (--admin-allow)."));
    parser.addPositionalArgument(QStringLiteral("URL"),
                                 QStringLiteral("The file server, such as http://central:8080"));
    parser.addOption({QStringLiteral("status"),
                      QStringLiteral("Only workstations of this status: current, behind, "
                                     "failing or offline."),
                      QStringLiteral("STATUS")});
    parser.addOption({QStringLiteral("reset"),
                      QStringLiteral("Forget the registration of this workstation (reinstalled): "
                                     "its next report registers it again."),
                      QStringLiteral("WORKSTATION")});
    parser.addOption({QStringLiteral("json"), QStringLiteral("Print the server's JSON as it is.")});
    if (const auto exit = command_line::parse(parser, QCoreApplication::arguments(), true))
        return *exit;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return command_line::usageError(QStringLiteral("give the server's URL, once"));
    QString base = positional.first().trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    const QUrl parsed(base);
    if (!parsed.isValid() || (parsed.scheme() != u"http" && parsed.scheme() != u"https"))
        return command_line::usageError(
            QStringLiteral("the URL must be http:// or https://, not \"%1\"").arg(base));
    const QString status = command_line::trimmedValue(parser, QStringLiteral("status"));
    if (parser.isSet(QStringLiteral("status")) &&
        !QStringList{QStringLiteral("current"), QStringLiteral("behind"), QStringLiteral("failing"),
                     QStringLiteral("offline")}
             .contains(status))
        return command_line::usageError(
            QStringLiteral("--status is current, behind, failing or offline"));

    QTextStream out(stdout);
    QTextStream err(stderr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (parser.isSet(QStringLiteral("reset"))) {
        const QString workstation = command_line::trimmedValue(parser, QStringLiteral("reset"));
        const QString url = base + QStringLiteral("/fleet/") +
                            QString::fromLatin1(QUrl::toPercentEncoding(workstation));
        const Answer answer = ask("DELETE", url);
        if (answer.status != 200)
            return failed(err, url, answer);
        out << "quorvia-fleet: the registration of " << workstation << " is reset\n";
        return 0;
    }
    const QString url = base + QStringLiteral("/fleet.json") +
                        (status.isEmpty() ? QString() : QStringLiteral("?status=") + status);
    const Answer answer = ask("GET", url);
    if (answer.status != 200)
        return failed(err, url, answer);
    if (parser.isSet(QStringLiteral("json"))) {
        out << QString::fromUtf8(answer.body) << '\n';
        return 0;
    }
    try {
        out << fleet_command::fleetTable(answer.body);
    } catch (const fleet_command::EFleetAnswer& e) {
        err << "quorvia-fleet: " << url << ": " << e.what() << '\n';
        return exitServer;
    }
    return 0;
}
