// A simulated month of the fleet's reports straight into the store the server
// uses: WORKSTATIONS reports every hour for HOURS hours, with the server's
// default retention (or --report-days / --report-runs), then the size of the
// database. Usage: fleet-month STATE-DIR [WORKSTATIONS] [HOURS] [RUNS-KEPT] [DAYS-KEPT]

#include "server/fleet.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: fleet-month STATE-DIR [WORKSTATIONS] [HOURS] [RUNS] [DAYS]\n");
        // 64 is the usage-error exit status of the BSD sysexits convention.
        return 64;
    }
    // Defaults give 5000 workstations over 720 hours (30 days of 24); a non-numeric argument makes
    // atoi return 0, so no reports are sent.
    const int workstations = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int hours = argc > 3 ? std::atoi(argv[3]) : 720;
    server::FleetOptions options;
    options.stateDir = QString::fromLocal8Bit(argv[1]);
    if (argc > 4)
        options.retention.perWorkstation = std::atoi(argv[4]);
    if (argc > 5)
        options.retention.maxAgeSeconds = qint64{std::atoi(argv[5])} * 86400;
    const auto started = std::chrono::steady_clock::now();
    server::Fleet fleet(options, [](const QString& line) {
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    });
    // One secret per workstation, empty until the server hands one back; every later report from
    // that workstation carries it.
    std::vector<std::string> secrets(static_cast<std::size_t>(workstations));
    // The first hour lies `hours` back, so 720 hours start 2,592,000 seconds ago and the last
    // report falls an hour before now.
    const qint64 first = static_cast<qint64>(std::time(nullptr)) - qint64{hours} * 3600;
    quint64 refused = 0;
    for (int hour = 0; hour < hours; ++hour) {
        const qint64 now = first + qint64{hour} * 3600;
        for (int w = 0; w < workstations; ++w) {
            // Adding the hour staggers the failures: each workstation fails once every 50 hours,
            // and about one report in fifty fails in any hour.
            const bool failing = (w + hour) % 50 == 0; // one run in fifty refuses a file
            char id[40];
            // "bench" plus 27 zero-padded digits makes each id 32 characters long.
            std::snprintf(id, sizeof id, "bench%027d", w);
            // The release rises by one every 168 hours: hours 0–167 send 40, and hour 168 sends
            // 41.
            std::string body = std::string("{\"workstation\":\"") + id + "\",\"hostname\":\"desk-" +
                               std::to_string(w) +
                               "\",\"folder\":\"/opt/quorvia\",\"version\":\"2022.1.0\","
                               "\"release\":" +
                               std::to_string(40 + hour / 168) +
                               ",\"signedAt\":\"2026-12-01T08:00:00Z\",\"ranAt\":\"2026-12-13T08:"
                               "00:00Z\",\"checked\":97,\"stale\":1,\"fetched\":1,"
                               "\"offline\":false,\"launch\":{\"module\":\"Prescriptions.exe\","
                               "\"sha256\":\"" +
                               std::string(64, 'a') + "\"}";
            body += failing ? ",\"failed\":1" : ",\"failed\":0";
            if (failing)
                body += ",\"failures\":[{\"file\":\"Relatorio/RelBilling.rav\","
                        "\"reason\":\"SHA-256 differs from the signed manifest\"}]";
            if (!secrets[static_cast<std::size_t>(w)].empty())
                body += ",\"secret\":\"" + secrets[static_cast<std::size_t>(w)] + "\"";
            body += "}";
            // The same moment is passed both in seconds and in milliseconds.
            server::ReportAnswer answer = fleet.accept(body, now, now * 1000);
            if (answer.status == 503) { // the writer is behind: a real workstation sends it later
                // Flushing lets the writer catch up before the single retry; a second 503 is
                // counted as refused.
                fleet.store().flush();
                answer = fleet.accept(body, now, now * 1000);
            }
            if (answer.status != 200) {
                ++refused;
                continue;
            }
            const auto at = answer.body.find("\"secret\":\"");
            // Adding 10 skips the key and its opening quote, then 64 characters are kept as the
            // secret.
            if (at != std::string::npos)
                secrets[static_cast<std::size_t>(w)] = answer.body.substr(at + 10, 64);
        }
    }
    // Flushing makes stored() and the file sizes include the last writes.
    fleet.store().flush();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const QString db = fleet.store().path();
    // The size also counts the file beside the database named with "-wal" appended.
    const qint64 size = QFileInfo(db).size() + QFileInfo(db + QStringLiteral("-wal")).size();
    // The report total is hours × workstations computed in 64 bits: 720 × 5000 = 3,600,000.
    std::printf("reports %llu stored %llu refused %llu dropped %llu seconds %.1f "
                "database_bytes %lld kept_runs %d kept_days %lld\n",
                static_cast<unsigned long long>(qint64{hours} * workstations),
                static_cast<unsigned long long>(fleet.store().stored()),
                static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(fleet.store().dropped()), took,
                static_cast<long long>(size), options.retention.perWorkstation,
                static_cast<long long>(options.retention.maxAgeSeconds / 86400));
    return 0;
}
