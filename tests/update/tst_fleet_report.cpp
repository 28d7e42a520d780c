// Workstations report to the fleet: the real quorvia-update from two
// installation folders against the real quorvia-fileserver with a state folder,
// what they report read back from /fleet.json and quorvia-fleet, kept across a
// restart; a report to a server that is down waits, bounded, for the next run;
// an offline start is reported as one.

#include "http_client.h"
#include "publisher.h"
#include "server_program.h"
#include "test_files.h"
#include "test_process.h"
#include "update/fleet_report.h"
#include "update/installation_record.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int TimeoutMs = 60000;

// One installation folder and the state folder of the person who runs it.
struct Workstation {
    QTemporaryDir dir;
    QTemporaryDir state;

    void configure(const QByteArray& lines) const {
        test_files::writeFile(dir.filePath(u"Quorvia.ini"_s), "[Servidor]\n" + lines + "\n");
    }
    test_process::Outcome update(const QStringList& arguments) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_STATE_HOME"_s, state.path());
        return test_process::run(QStringLiteral(QUORVIA_UPDATE_BINARY),
                                 QStringList{u"--dir"_s, dir.path()} + arguments, TimeoutMs,
                                 environment);
    }
    QString reportFolder() const {
        return state.filePath(u"quorvia/fleet/"_s +
                              update::TInstallationRecord::installationKey(dir.path()));
    }
    // The identity its runs made and kept, as the server knows it.
    QString identity() const {
        return QString::fromLatin1(test_files::readFile(reportFolder() + u"/identity"_s));
    }
    QStringList queued() const {
        return QDir(reportFolder() + u"/queue"_s).entryList({u"*.json"_s}, QDir::Files);
    }
};

QJsonArray fleetOf(int port) {
    const test_http::HttpAnswer answer = test_http::exchange(port, "GET", "/fleet.json");
    if (answer.status != 200)
        qWarning() << "fleet.json answered" << answer.status << answer.body;
    return QJsonDocument::fromJson(answer.body).array();
}

QJsonObject entryFor(const QJsonArray& fleet, const QString& folder) {
    const QString wanted = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    for (const QJsonValue& w : fleet)
        if (w.toObject().value(u"folder"_s).toString() == wanted)
            return w.toObject();
    return {};
}

// A loopback port nothing listens on (for now).
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        qFatal("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// A file server holding one module and taking reports, and a workstation
// that updates from it.
struct OneModuleSite {
    QTemporaryDir central;
    QTemporaryDir serverState;
    std::optional<ServerProgram> server;
    Workstation station;

    OneModuleSite() {
        test_files::writeFile(central.filePath(u"Prescricao.exe"_s), "MZ prescriptions");
        server.emplace(central.path(), QStringList{u"--state-dir"_s, serverState.path()});
        station.configure("url=" + server->url().toUtf8());
    }
};

} // namespace

class TestFleetReport : public QObject {
    Q_OBJECT

private slots:
    void twoInstallationsReport();
    void reportWaitsForTheServer();
    void longReportIsCutToFit();
    void identityIsRandomAndKept();
    void refusedForItsSecretWaitsForTheAdministrator();
    void checksReportNothing();
    void behindNamesTheFilesThatDiffer();
    void unlistedNameIsNoProblem();
};

void TestFleetReport::twoInstallationsReport() {
    Publisher publisher;
    QVERIFY2(publisher.ready(), "minisign (Debian package minisign) must be installed");
    QTemporaryDir central;
    test_files::writeFile(central.filePath(u"Prescricao.exe"_s), "MZ prescriptions, release 3");
    test_files::writeFile(central.filePath(u"Estoque.exe"_s), "MZ stock, release 3");
    QCOMPARE(publisher.publish(central.path(), {}, 3), QString());
    // Changed after it was signed: every workstation refuses it.
    test_files::writeFile(central.filePath(u"Estoque.exe"_s), "MZ stock, rebuilt unsigned");
    QTemporaryDir state;
    std::optional<ServerProgram> server;
    server.emplace(central.path(), QStringList{u"--state-dir"_s, state.path()});
    QVERIFY2(server->port() > 0, server->output().constData());

    Workstation good, refusing;
    for (const Workstation* w : {&good, &refusing})
        w->configure("url=" + server->url().toUtf8() +
                     "\nChave Publica=" + publisher.publicKeyLine());
    const test_process::Outcome first = good.update({u"--module"_s, u"Prescricao.exe"_s});
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    const test_process::Outcome second = refusing.update({u"--module"_s, u"Estoque.exe"_s});
    QCOMPARE(second.exitCode, 1);

    QJsonArray fleet = fleetOf(server->port());
    QCOMPARE(fleet.size(), 2);
    QJsonObject a = entryFor(fleet, good.dir.path());
    QJsonObject b = entryFor(fleet, refusing.dir.path());
    QCOMPARE(a.value(u"hostname"_s).toString(), QSysInfo::machineHostName());
    QCOMPARE(a.value(u"release"_s).toInt(), 3);
    QCOMPARE(a.value(u"status"_s).toString(), u"current"_s);
    QVERIFY(a.value(u"signedAt"_s).toString().endsWith(u'Z'));
    QCOMPARE(a.value(u"workstation"_s).toString(), good.identity());
    QCOMPARE(b.value(u"status"_s).toString(), u"failing"_s);
    const QJsonArray failures = b.value(u"failures"_s).toArray();
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.at(0).toObject().value(u"file"_s).toString(), u"Estoque.exe"_s);
    QVERIFY(!failures.at(0).toObject().value(u"reason"_s).toString().isEmpty());
    QVERIFY(b.value(u"lastProblem"_s).toString().startsWith(u"Estoque.exe: "_s));
    QVERIFY(a.value(u"workstation"_s) != b.value(u"workstation"_s));

    // The secret the server issued is kept for its owner alone.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(good.reportFolder() + u"/secret"_s).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600U);
    QVERIFY(good.queued().isEmpty());

    // A second run carries it: the server takes it, and the count grows.
    QCOMPARE(good.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    const QByteArray metrics = test_http::exchange(server->port(), "GET", "/metrics").body;
    QVERIFY2(metrics.contains("quorvia_fleet_reports_received_total 3\n"), metrics.constData());
    QVERIFY(metrics.contains("quorvia_fleet_workstations{status=\"failing\"} 1\n"));
    QVERIFY(metrics.contains("quorvia_fleet_workstations_by_release{release=\"3\"} 2\n"));

    // quorvia-fleet prints the same.
    const test_process::Outcome table =
        test_process::run(QStringLiteral(QUORVIA_FLEET_BINARY), {server->url()}, TimeoutMs);
    QCOMPARE(table.exitCode, 0);
    QVERIFY(table.out.startsWith(u"HOST"_s));
    QVERIFY2(table.out.contains(u"2 workstations: current 1, failing 1"_s), qPrintable(table.out));
    QVERIFY(table.out.contains(u"Estoque.exe: "_s));

    // A restart keeps them.
    const int port = server->port();
    server.reset();
    server.emplace(central.path(), QStringList{u"--state-dir"_s, state.path(), u"--listen"_s,
                                               u"127.0.0.1:%1"_s.arg(port)});
    QCOMPARE(server->port(), port);
    fleet = fleetOf(server->port());
    QCOMPARE(fleet.size(), 2);
    QCOMPARE(entryFor(fleet, good.dir.path()).value(u"release"_s).toInt(), 3);
    QCOMPARE(entryFor(fleet, refusing.dir.path()).value(u"status"_s).toString(), u"failing"_s);
    QCOMPARE(good.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    QVERIFY(good.queued().isEmpty()); // the secret is still known after the restart

    // Reset from the terminal: the next report registers again, with a new secret.
    const QByteArray secret = test_files::readFile(good.reportFolder() + u"/secret"_s);
    const test_process::Outcome reset =
        test_process::run(QStringLiteral(QUORVIA_FLEET_BINARY),
                          {u"--reset"_s, good.identity(), server->url()}, TimeoutMs);
    QVERIFY2(reset.exitCode == 0, qPrintable(reset.err));
    QCOMPARE(good.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    QVERIFY(test_files::readFile(good.reportFolder() + u"/secret"_s) != secret);
}

void TestFleetReport::reportWaitsForTheServer() {
    QTemporaryDir share;
    test_files::writeFile(share.filePath(u"Prescricao.exe"_s), "MZ prescriptions");
    const int port = closedPort();
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8() +
                      "\nurl relatorios=http://127.0.0.1:" + QByteArray::number(port) + "/");
    // From the share, the server down: each run's report waits, the oldest
    // going once the queue is full.
    for (int run = 0; run < update::MaxQueuedReports + 3; ++run) {
        const test_process::Outcome outcome = station.update({u"--module"_s, u"Prescricao.exe"_s});
        QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.err));
        QCOMPARE(station.queued().size(), std::min(run + 1, update::MaxQueuedReports));
    }

    QTemporaryDir central, state;
    test_files::writeFile(central.filePath(u"Outro.exe"_s), "served, not used here");
    ServerProgram server(central.path(), {u"--state-dir"_s, state.path(), u"--listen"_s,
                                          u"127.0.0.1:%1"_s.arg(port)});
    QCOMPARE(server.port(), port);
    QCOMPARE(station.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    QVERIFY(station.queued().isEmpty());
    const QByteArray metrics = test_http::exchange(port, "GET", "/metrics").body;
    QVERIFY2(metrics.contains("quorvia_fleet_reports_received_total 21\n"), metrics.constData());
    const QJsonArray fleet = fleetOf(port);
    QCOMPARE(fleet.size(), 1);
    QCOMPARE(fleet.at(0).toObject().value(u"release"_s), QJsonValue());
    QCOMPARE(fleet.at(0).toObject().value(u"status"_s).toString(), u"current"_s);

    // The share gone: the module starts as installed, and the report says so.
    station.configure("Local Exe=" + share.filePath(u"gone"_s).toUtf8() +
                      "\nurl relatorios=http://127.0.0.1:" + QByteArray::number(port) + "/");
    const test_process::Outcome offline = station.update({u"--module"_s, u"Prescricao.exe"_s});
    QVERIFY2(offline.exitCode == 2, qPrintable(offline.err));
    QVERIFY(station.queued().isEmpty());
    const QJsonObject entry = fleetOf(port).at(0).toObject();
    QCOMPARE(entry.value(u"status"_s).toString(), u"offline"_s);
}

// A run with more, and longer, failures than a report may carry (accented text
// counts twice in bytes): the report is cut to fit, and the server takes it.
void TestFleetReport::longReportIsCutToFit() {
    QTemporaryDir central, serverState;
    test_files::writeFile(central.filePath(u"Prescricao.exe"_s), "MZ prescriptions");
    ServerProgram server(central.path(), {u"--state-dir"_s, serverState.path()});
    QVERIFY2(server.port() > 0, server.output().constData());
    Workstation station;
    qputenv("XDG_STATE_HOME", QFile::encodeName(station.state.path()));
    const auto restored = qScopeGuard([] { qunsetenv("XDG_STATE_HOME"); });

    update::ServerSettings settings;
    settings.localPath = station.dir.path() + u'/';
    settings.url = server.url();
    update::RunSummary summary;
    const QString longText = QString(3000, u'ã'); // 6,000 bytes of UTF-8
    for (int i = 0; i < 300; ++i)
        summary.failures.append({u"Relatório%1.rav"_s.arg(i), longText, false});
    summary.failed = 300;
    update::sendFleetReport(settings, summary, {{}, u"Falha: "_s + longText});
    QVERIFY(station.queued().isEmpty());

    const QJsonObject entry = entryFor(fleetOf(server.port()), station.dir.path());
    QCOMPARE(entry.value(u"status"_s).toString(), u"failing"_s);
    const QJsonArray failures = entry.value(u"failures"_s).toArray();
    QVERIFY(!failures.isEmpty());
    QCOMPARE(failures.at(0).toObject().value(u"file"_s).toString(), u"Relatório0.rav"_s);
    // Cut between characters, never inside one.
    const QString reason = failures.at(0).toObject().value(u"reason"_s).toString();
    QVERIFY(reason.size() > 1000);
    QVERIFY(longText.startsWith(reason));
}

QTEST_GUILESS_MAIN(TestFleetReport)
// The identity is made at random and kept, readable by its owner alone: the
// same installation folder on the same machine gets another one in another
// state folder, so nobody can work it out from what everyone may read.
void TestFleetReport::identityIsRandomAndKept() {
    OneModuleSite site;
    QVERIFY2(site.server->port() > 0, site.server->output().constData());
    ServerProgram& server = *site.server;
    Workstation& station = site.station;
    QCOMPARE(station.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    const QString first = station.identity();
    QVERIFY2(QRegularExpression(u"^[0-9a-f]{64}$"_s).match(first).hasMatch(), qPrintable(first));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(station.reportFolder() + u"/identity"_s).constData(), &info),
             0);
    QCOMPARE(info.st_mode & 0777, 0600U);
    QCOMPARE(station.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    QCOMPARE(station.identity(), first);
    QCOMPARE(entryFor(fleetOf(server.port()), station.dir.path()).value(u"workstation"_s),
             QJsonValue(first));

    // The same folder seen from another state folder: another workstation.
    QTemporaryDir otherState;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_STATE_HOME"_s, otherState.path());
    QCOMPARE(test_process::run(QStringLiteral(QUORVIA_UPDATE_BINARY),
                               {u"--dir"_s, station.dir.path(), u"--module"_s, u"Prescricao.exe"_s},
                               TimeoutMs, environment)
                 .exitCode,
             0);
    const QString other = QString::fromLatin1(test_files::readFile(otherState.filePath(
        u"quorvia/fleet/"_s + update::TInstallationRecord::installationKey(station.dir.path()) +
        u"/identity"_s)));
    QCOMPARE(other.size(), 64);
    QVERIFY(other != first);
}

// A workstation whose secret was lost is refused (403): its reports are kept,
// the journal and the trace say why, and once the administrator lets it back
// in they all go, oldest first.
void TestFleetReport::refusedForItsSecretWaitsForTheAdministrator() {
    OneModuleSite site;
    QVERIFY2(site.server->port() > 0, site.server->output().constData());
    ServerProgram& server = *site.server;
    Workstation& station = site.station;
    QCOMPARE(station.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    QVERIFY(QFile::remove(station.reportFolder() + u"/secret"_s));

    for (int run = 1; run <= 2; ++run) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_STATE_HOME"_s, station.state.path());
        environment.insert(u"QT_LOGGING_RULES"_s, u"quorvia.trace=true"_s);
        const test_process::Outcome refused =
            test_process::run(QStringLiteral(QUORVIA_UPDATE_BINARY),
                              {u"--dir"_s, station.dir.path(), u"--module"_s, u"Prescricao.exe"_s},
                              TimeoutMs, environment);
        QCOMPARE(refused.exitCode, 0);
        QVERIFY2(refused.err.contains(u"for its secret"_s), qPrintable(refused.err));
        QVERIFY2(refused.err.contains(u"quorvia-fleet --reset"_s), qPrintable(refused.err));
        QCOMPARE(station.queued().size(), qsizetype(run));
    }
    const QByteArray before = test_http::exchange(server.port(), "GET", "/metrics").body;
    QVERIFY2(before.contains("quorvia_fleet_reports_received_total 1\n"), before.constData());

    const test_process::Outcome reset =
        test_process::run(QStringLiteral(QUORVIA_FLEET_BINARY),
                          {u"--reset"_s, station.identity(), server.url()}, TimeoutMs);
    QVERIFY2(reset.exitCode == 0, qPrintable(reset.err));
    QCOMPARE(station.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    QVERIFY(station.queued().isEmpty());
    const QByteArray after = test_http::exchange(server.port(), "GET", "/metrics").body;
    QVERIFY2(after.contains("quorvia_fleet_reports_received_total 4\n"), after.constData());
}

// A check only looks: it changes nothing the fleet shows and sends nothing.
void TestFleetReport::checksReportNothing() {
    Publisher publisher;
    QVERIFY2(publisher.ready(), "minisign (Debian package minisign) must be installed");
    QTemporaryDir central, serverState;
    test_files::writeFile(central.filePath(u"Prescricao.exe"_s), "MZ prescriptions, release 1");
    QCOMPARE(publisher.publish(central.path(), {}, 1), QString());
    ServerProgram server(central.path(), {u"--state-dir"_s, serverState.path()});
    QVERIFY2(server.port() > 0, server.output().constData());
    Workstation station;
    station.configure("url=" + server.url().toUtf8() +
                      "\nChave Publica=" + publisher.publicKeyLine());
    QCOMPARE(station.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    test_files::writeFile(central.filePath(u"Prescricao.exe"_s), "MZ prescriptions, release 2");
    QCOMPARE(publisher.publish(central.path(), {}, 2), QString());
    QCOMPARE(station.update({u"--verify"_s, u"--module"_s, u"Prescricao.exe"_s}).exitCode, 1);
    QVERIFY(station.queued().isEmpty());
    const QByteArray metrics = test_http::exchange(server.port(), "GET", "/metrics").body;
    QVERIFY2(metrics.contains("quorvia_fleet_reports_received_total 1\n"), metrics.constData());
    // Behind once the server has read the new manifest, which it does on its own time.
    QTRY_COMPARE_WITH_TIMEOUT(
        entryFor(fleetOf(server.port()), station.dir.path()).value(u"status"_s).toString(),
        u"behind"_s, TimeoutMs);
}

// "current" means every installed file is the served release's: a release
// accepted by a run of the shared files alone, with a module still of the
// release before, is behind, and the fleet names the module; once the module
// follows, the workstation is current.
void TestFleetReport::behindNamesTheFilesThatDiffer() {
    Publisher publisher;
    QVERIFY2(publisher.ready(), "minisign (Debian package minisign) must be installed");
    QTemporaryDir central, serverState;
    test_files::writeFile(central.filePath(u"Prescricao.exe"_s), "MZ prescriptions, release 1");
    test_files::writeFile(central.filePath(u"Estoque.exe"_s), "MZ stock, release 1");
    QCOMPARE(publisher.publish(central.path(), {}, 1), QString());
    ServerProgram server(central.path(), {u"--state-dir"_s, serverState.path()});
    QVERIFY2(server.port() > 0, server.output().constData());
    Workstation station;
    station.configure("url=" + server.url().toUtf8() +
                      "\nChave Publica=" + publisher.publicKeyLine());
    for (const QString& module : {u"Prescricao.exe"_s, u"Estoque.exe"_s})
        QCOMPARE(station.update({u"--module"_s, module}).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(
        entryFor(fleetOf(server.port()), station.dir.path()).value(u"status"_s).toString(),
        u"current"_s, TimeoutMs);

    test_files::writeFile(central.filePath(u"Estoque.exe"_s), "MZ stock, release 2");
    QCOMPARE(publisher.publish(central.path(), {}, 2), QString());
    const test_process::Outcome shared = station.update({u"--shared-files"_s});
    QVERIFY2(shared.exitCode == 0, qPrintable(shared.err));
    QJsonObject entry;
    QTRY_VERIFY_WITH_TIMEOUT((entry = entryFor(fleetOf(server.port()), station.dir.path()))
                                     .value(u"release"_s)
                                     .toInt() == 2,
                             TimeoutMs);
    QCOMPARE(entry.value(u"status"_s).toString(), u"behind"_s);
    QCOMPARE(entry.value(u"differing"_s).toInt(), 1);
    QCOMPARE(entry.value(u"differingFiles"_s).toArray(), QJsonArray{u"Estoque.exe"_s});

    QCOMPARE(station.update({u"--module"_s, u"Estoque.exe"_s}).exitCode, 0);
    // Current once the server, too, has read release 2 (on its own time).
    QTRY_COMPARE_WITH_TIMEOUT(
        entryFor(fleetOf(server.port()), station.dir.path()).value(u"status"_s).toString(),
        u"current"_s, TimeoutMs);
    QCOMPARE(entryFor(fleetOf(server.port()), station.dir.path()).value(u"differing"_s).toInt(), 0);
}

// A name the central copy does not list is answered (exit 1), and is no
// problem of the workstation's: anyone may ask for any name.
void TestFleetReport::unlistedNameIsNoProblem() {
    OneModuleSite site;
    QVERIFY2(site.server->port() > 0, site.server->output().constData());
    ServerProgram& server = *site.server;
    Workstation& station = site.station;
    QCOMPARE(station.update({u"--module"_s, u"Prescricao.exe"_s}).exitCode, 0);
    const test_process::Outcome unlisted = station.update({u"--module"_s, u"Nenhum.exe"_s});
    QCOMPARE(unlisted.exitCode, 1);
    QVERIFY2(unlisted.err.contains(u"Nenhum.exe"_s), qPrintable(unlisted.err));
    const QJsonObject entry = entryFor(fleetOf(server.port()), station.dir.path());
    QCOMPARE(entry.value(u"status"_s).toString(), u"current"_s);
    QCOMPARE(entry.value(u"lastProblem"_s), QJsonValue());
}

#include "tst_fleet_report.moc"
