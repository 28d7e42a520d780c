// The checking of quorvia-fileserver's own options, on a parsed command line.

#include "server_options.h"

#include <QCommandLineParser>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Runs the same two steps the server takes: registers its options on a fresh parser, parses the
// arguments, and returns what checkServerOptions decides, either an error text or filled options.
server_command::CheckedOptions check(const QStringList& arguments) {
    QCommandLineParser parser;
    server_command::addServerOptions(parser);
    // QCommandLineParser takes the first element as the program name, hence the prepended name; a
    // parse failure aborts the whole run, so every row must parse and only the checking may refuse
    // it.
    if (!parser.parse(QStringList{u"quorvia-fileserver"_s} + arguments))
        qFatal("the test's command line does not parse: %s", qPrintable(parser.errorText()));
    return server_command::checkServerOptions(parser);
}

} // namespace

class TestServerOptions : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs a command line with the exact expected error; rows sit on range edges, e.g.
    // threads 0 and 257 fall just outside 1 to 256.
    void refused_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        const QString needsRoot = u"--root is required"_s;
        const QString timeouts =
            u"--request-timeout and --idle-timeout take seconds from 1 to 3600"_s;
        QTest::newRow("nothing") << QStringList{} << needsRoot;
        // A root of only blanks counts as missing, so values are trimmed before being judged.
        QTest::newRow("blank root") << QStringList{u"--root= "_s} << needsRoot;
        // Even with a bad --listen the error names --root, so the root is checked first and only
        // one error is reported.
        QTest::newRow("root wins over a bad port") << QStringList{u"--listen=x"_s} << needsRoot;
        // The message quotes the rejected value as given; host and port must both be present and
        // the port a number, with 0 and 65535 accepted in the accepted rows.
        QTest::newRow("listen without port") << QStringList{u"--root=."_s, u"--listen=localhost"_s}
                                             << uR"(--listen takes HOST:PORT, not "localhost")"_s;
        QTest::newRow("listen without host") << QStringList{u"--root=."_s, u"--listen=:8080"_s}
                                             << uR"(--listen takes HOST:PORT, not ":8080")"_s;
        QTest::newRow("port out of range")
            << QStringList{u"--root=."_s, u"--listen=127.0.0.1:65536"_s}
            << uR"(--listen takes HOST:PORT, not "127.0.0.1:65536")"_s;
        QTest::newRow("negative port") << QStringList{u"--root=."_s, u"--listen=h:-1"_s}
                                       << uR"(--listen takes HOST:PORT, not "h:-1")"_s;
        QTest::newRow("port not a number") << QStringList{u"--root=."_s, u"--listen=h:http"_s}
                                           << uR"(--listen takes HOST:PORT, not "h:http")"_s;
        QTest::newRow("no threads") << QStringList{u"--root=."_s, u"--threads=0"_s}
                                    << u"--threads takes a number from 1 to 256"_s;
        QTest::newRow("too many threads") << QStringList{u"--root=."_s, u"--threads=257"_s}
                                          << u"--threads takes a number from 1 to 256"_s;
        QTest::newRow("no connections") << QStringList{u"--root=."_s, u"--max-connections=0"_s}
                                        << u"--max-connections takes a number from 1 on"_s;
        QTest::newRow("too many connections")
            << QStringList{u"--root=."_s, u"--max-connections=1000001"_s}
            << u"--max-connections takes a number from 1 on"_s;
        QTest::newRow("per address not a number")
            << QStringList{u"--root=."_s, u"--max-per-address=many"_s}
            << u"--max-per-address takes a number from 0 on"_s;
        // Both timeouts share one message and one range, 1 to 3600 seconds; the accepted rows take
        // 1 and 3600.
        QTest::newRow("no request time")
            << QStringList{u"--root=."_s, u"--request-timeout=0"_s} << timeouts;
        QTest::newRow("idle time past an hour")
            << QStringList{u"--root=."_s, u"--idle-timeout=3601"_s} << timeouts;
        QTest::newRow("re-check not a number") << QStringList{u"--root=."_s, u"--recheck=often"_s}
                                               << u"--recheck takes seconds from 0 to 86400"_s;
        // Re-check may be 0, as an accepted row shows, but a negative count is refused.
        QTest::newRow("negative re-check") << QStringList{u"--root=."_s, u"--recheck=-1"_s}
                                           << u"--recheck takes seconds from 0 to 86400"_s;
        // The per-address value is also bad, yet the connections error is reported though it comes
        // later on the line, so checks run in a fixed order, not argument order.
        QTest::newRow("connections before per address")
            << QStringList{u"--root=."_s, u"--max-per-address=x"_s, u"--max-connections=0"_s}
            << u"--max-connections takes a number from 1 on"_s;
        QTest::newRow("blank state folder")
            << QStringList{u"--root=."_s, u"--state-dir= "_s} << u"--state-dir needs a folder"_s;
        // The administrator list takes literal IP addresses only; a host name is refused with the
        // value quoted.
        QTest::newRow("administrator by name")
            << QStringList{u"--root=."_s, u"--admin-allow=admin.example"_s}
            << u"--admin-allow takes an IP address, not \"admin.example\""_s;
        QTest::newRow("no report days") << QStringList{u"--root=."_s, u"--report-days=0"_s}
                                        << u"--report-days takes days from 1 to 3650"_s;
        QTest::newRow("report runs not a number")
            << QStringList{u"--root=."_s, u"--report-runs=many"_s}
            << u"--report-runs takes a number from 1 to 100000"_s;
        QTest::newRow("no report rate") << QStringList{u"--root=."_s, u"--report-rate=0"_s}
                                        << u"--report-rate takes a number from 1 on"_s;
        QTest::newRow("offline past a year")
            << QStringList{u"--root=."_s, u"--offline-hours=8761"_s}
            << u"--offline-hours takes hours from 1 to 8760"_s;
        QTest::newRow("no workstations")
            << QStringList{u"--root=."_s, u"--max-workstations=0"_s}
            << u"--max-workstations takes a number from 1 to 1000000"_s;
    }
    // Only the error text is compared; the options are not looked at on refusal.
    void refused() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QCOMPARE(check(arguments).error, error);
    }

    // The defaults row takes its limits from a default-built ServerLimits, except threads, which
    // is expected to stay 0 when not given.
    void accepted_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QList<unsigned>>("limits"); // threads, connections, per address,
                                                     // request, idle, re-check
        const server::ServerLimits d;
        QTest::newRow("defaults") << QStringList{u"--root=/srv/central"_s} << u"/srv/central"_s
                                  << u"127.0.0.1"_s << 8080 << QList<unsigned>{0,
                                                                               d.maxConnections,
                                                                               d.maxPerAddress,
                                                                               d.requestTimeout,
                                                                               d.idleTimeout,
                                                                               d.recheckInterval};
        // --root comes as a separate argument, and blanks around " /srv/c " and the --listen value
        // are dropped; port 0, --max-per-address 0 and both timeout ends are accepted.
        QTest::newRow("every option, blanks around the values")
            << QStringList{u"--root"_s,
                           u" /srv/c "_s,
                           u"--listen= 0.0.0.0:0 "_s,
                           u"--threads=4"_s,
                           u"--max-connections=100"_s,
                           u"--max-per-address=0"_s,
                           u"--request-timeout=3600"_s,
                           u"--idle-timeout=1"_s,
                           u"--recheck=0"_s}
            << u"/srv/c"_s << u"0.0.0.0"_s << 0 << QList<unsigned>{4, 100, 0, 3600, 1, 0};
        // The host keeps its square brackets, "[::1]"; limits sit at their highest accepted values
        // while unset timeouts keep the defaults.
        QTest::newRow("IPv6 address, highest limits")
            << QStringList{u"--root=r"_s,
                           u"--listen=[::1]:65535"_s,
                           u"--threads=256"_s,
                           u"--max-connections=1000000"_s,
                           u"--max-per-address=1000000"_s,
                           u"--recheck=86400"_s}
            << u"r"_s << u"[::1]"_s << 65535
            << QList<unsigned>{256, 1'000'000, 1'000'000, d.requestTimeout, d.idleTimeout, 86400};
    }
    void accepted() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, root);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QList<unsigned>, limits);
        const server_command::CheckedOptions checked = check(arguments);
        // The empty error is checked first so a refusal shows its message rather than a mismatch
        // on some field.
        QCOMPARE(checked.error, QString());
        const server_command::ServerOptions& o = checked.options;
        QCOMPARE(o.root, root);
        QCOMPARE(o.host, host);
        QCOMPARE(o.port, port);
        // threads is cast to unsigned so all six limits compare as one list in the column's order.
        QCOMPARE((QList<unsigned>{unsigned(o.limits.threads), o.limits.maxConnections,
                                  o.limits.maxPerAddress, o.limits.requestTimeout,
                                  o.limits.idleTimeout, o.limits.recheckInterval}),
                 limits);
    }

    // The fleet's options: off and loopback-only by default, each one taken.
    void fleetOptions() {
        // With only --root the fleet keeps its defaults: no state folder, the two loopback
        // administrators, reports kept 30 days (2592000 seconds) and 30 per workstation, and up to
        // 20000 workstations.
        const server::FleetOptions& off = check({u"--root=."_s}).options.limits.fleet;
        QVERIFY(off.stateDir.isEmpty());
        QCOMPARE(off.adminAllow, (QList<QByteArray>{"127.0.0.1", "::1"}));
        QCOMPARE(off.retention.maxAgeSeconds, 30 * 86400);
        QCOMPARE(off.retention.perWorkstation, 30);
        QCOMPARE(off.maxWorkstations, std::size_t{20'000});
        // --admin-allow is given twice and both addresses are kept in command-line order with
        // blanks trimmed; an IPv4-mapped IPv6 address counts as an IP address.
        const server_command::CheckedOptions checked = check(
            {u"--root=."_s, u"--state-dir= /var/lib/q "_s, u"--admin-allow=10.0.0.7"_s,
             u"--admin-allow= ::ffff:10.0.0.8 "_s, u"--report-days=7"_s, u"--report-runs=100"_s,
             u"--report-rate=120"_s, u"--offline-hours=48"_s, u"--max-workstations=500"_s});
        QCOMPARE(checked.error, QString());
        const server::FleetOptions& on = checked.options.limits.fleet;
        QCOMPARE(on.stateDir, u"/var/lib/q"_s);
        QCOMPARE(on.adminAllow, (QList<QByteArray>{"10.0.0.7", "::ffff:10.0.0.8"}));
        // Days and hours are stored as seconds: 7 days gives 604800 and 48 hours gives 172800.
        QCOMPARE(on.retention.maxAgeSeconds, 7 * 86400);
        QCOMPARE(on.retention.perWorkstation, 100);
        QCOMPARE(on.reportsPerMinutePerAddress, 120.0);
        QCOMPARE(on.offlineAfterSeconds, 48 * 3600);
        QCOMPARE(on.maxWorkstations, std::size_t{500});
    }
};

QTEST_GUILESS_MAIN(TestServerOptions)
#include "tst_server_options.moc"
