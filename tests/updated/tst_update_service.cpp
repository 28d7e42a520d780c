// The real update service as a workstation runs it: its own account owns the
// installation, people of the asking group ask through its socket with the
// real quorvia-update, each as a real second account (setpriv).

#include "http_client.h"
#include "publisher.h"
#include "raw_http_server.h"
#include "server_program.h"
#include "test_files.h"
#include "test_process.h"

#include "protocol/file_list_json.h"
#include "update/fleet_report.h"
#include "update/installation_record.h"
#include "update/remote_run.h"
#include "update/update_service_protocol.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using test_files::readFile;
using test_files::writeFile;

namespace {

constexpr uid_t ServiceUid = 4301;
constexpr uid_t AliceUid = 4302;  // in the asking group
constexpr uid_t BobUid = 4303;    // in the asking group
constexpr uid_t EveUid = 4304;    // not in it, until a test adds her
constexpr gid_t AskingGid = 4301; // the group "quorvia"
constexpr int RunTimeoutMs = 60000;
// More than the queue of connections not yet taken holds (50).
constexpr int FloodConnections = 60;
constexpr platform::TDateTime CentralAge = 46000.25; // 2025-12-09 06:00

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

struct stat statOf(const QString& path) {
    struct stat st {};
    ::lstat(native(path).constData(), &st);
    return st;
}

// A workstation's installation owned by the service's account, as the package
// makes it: the folder 1755, Quorvia.ini root's, the state folder the
// service's; a share as the central copy; an account database of the test's.
class ServiceInstallation {
public:
    ServiceInstallation() {
        m_ready = ::chmod(native(m_root.path()).constData(), 0755) == 0 &&
                  QDir().mkpath(install()) && QDir().mkpath(share()) && QDir().mkpath(state()) &&
                  QDir().mkpath(runFolder());
        for (const QString& owned : {install(), state(), runFolder()})
            m_ready = m_ready && ::chown(native(owned).constData(), ServiceUid, ServiceUid) == 0;
        m_ready = m_ready && ::chmod(native(install()).constData(), 01755) == 0;
        setSettings("Local Exe="_ba + native(share()));
        writeFile(m_root.filePath(u"passwd"_s),
                  "root:x:0:0:root:/root:/bin/sh\n"
                  "quorvia:x:4301:4301::/nonexistent:/usr/sbin/nologin\n"
                  "alice:x:4302:4302::/nonexistent:/bin/sh\n"
                  "bob:x:4303:4303::/nonexistent:/bin/sh\n"
                  "eve:x:4304:4304::/nonexistent:/bin/sh\n");
        setAskingGroup("alice,bob");
    }
    ~ServiceInstallation() { stopService(); }

    bool ready() const { return m_ready; }
    QString install() const { return m_root.filePath(u"install"_s); }
    QString share() const { return m_root.filePath(u"share"_s); }
    QString state() const { return m_root.filePath(u"state"_s); }
    // The workstation's identity the service made for the fleet.
    QString identity() const {
        return QString::fromLatin1(readFile(QDir(state()).filePath(
            u"fleet/"_s + update::TInstallationRecord::installationKey(install()) +
            u"/identity"_s)));
    }
    QString runFolder() const { return m_root.filePath(u"run"_s); }
    QString socket() const { return m_root.filePath(u"run/update.sock"_s); }

    void setSettings(const QByteArray& lines) {
        writeFile(QDir(install()).filePath(u"Quorvia.ini"_s), "[Servidor]\n" + lines + "\n");
    }
    // Who is in the group "quorvia", as the account database says from now on.
    void setAskingGroup(const QByteArray& members) {
        const QString path = m_root.filePath(u"group"_s);
        writeFile(path, "root:x:0:\nquorvia:x:4301:" + members +
                            "\nalice:x:4302:\nbob:x:4303:\neve:x:4304:\n");
        // The account database is read again when its file's time changes, to the second.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + ++m_changes, 0}};
        ::utimensat(AT_FDCWD, native(path).constData(), times, 0);
    }

    // Starts the service as its own account: listening itself, or started by
    // its socket as systemd does (systemd-socket-activate passes it in LISTEN_FDS).
    bool startService(bool socketActivated) {
        QStringList service{QStringLiteral(QUORVIA_UPDATED_BINARY),
                            u"--dir"_s,
                            install(),
                            u"--state-dir"_s,
                            state(),
                            u"--group"_s,
                            u"quorvia"_s};
        QString command;
        if (socketActivated) {
            // It passes on only the variables it is told to.
            QString passed;
            const QProcessEnvironment environment = accountDatabase();
            for (const QString& name : environment.keys())
                if (name.startsWith(u"NSS_WRAPPER"_s) || name == u"LD_PRELOAD"_s ||
                    name.endsWith(u"SAN_OPTIONS"_s))
                    passed += u" -E "_s + name;
            command = u"exec systemd-socket-activate"_s + passed + u" -l \"$0\" \"$@\""_s;
        } else
            command = u"exec \"$@\" --socket \"$0\""_s;
        m_service = std::make_unique<QProcess>();
        m_service->setProcessEnvironment(accountDatabase());
        m_service->setProcessChannelMode(QProcess::MergedChannels);
        m_service->start(
            u"setpriv"_s,
            QStringList{u"--reuid=%1"_s.arg(ServiceUid), u"--regid=%1"_s.arg(ServiceUid),
                        u"--clear-groups"_s, u"sh"_s, u"-c"_s, command, socket()} +
                (socketActivated
                     ? QStringList{QStringLiteral(QUORVIA_UPDATED_BINARY)} + service.mid(1)
                     : service));
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            // systemd makes its socket as the unit says: SocketGroup=quorvia, SocketMode=0660.
            if (S_ISSOCK(statOf(socket()).st_mode))
                return !socketActivated || openToTheGroupOnly();
            if (m_service->state() == QProcess::NotRunning)
                return false;
            QTest::qWait(20);
        }
        return false;
    }
    // The service's socket as its unit makes it: only root and the group may connect.
    bool openToTheGroupOnly() const {
        return ::chown(native(socket()).constData(), 0, AskingGid) == 0 &&
               ::chmod(native(socket()).constData(), 0660) == 0;
    }
    void stopService() {
        if (!m_service)
            return;
        test_process::signal(*m_service, SIGTERM);
        if (!m_service->waitForFinished(10000))
            m_service->kill();
        m_service->waitForFinished();
        m_service.reset();
    }
    bool signalService(int number) const {
        // setpriv and sh exec: the process is the service itself.
        return m_service && test_process::signal(*m_service, number);
    }
    bool waitForServiceEnd(int timeoutMs) const {
        return m_service && m_service->waitForFinished(timeoutMs);
    }
    int serviceExitCode() const {
        return m_service && m_service->exitStatus() == QProcess::NormalExit ? m_service->exitCode()
                                                                            : -1;
    }
    bool serviceRunning() const { return m_service && m_service->state() == QProcess::Running; }
    QString serviceLog() {
        if (m_service)
            m_log += QString::fromUtf8(m_service->readAll());
        return m_log;
    }
    // Waits until the service has logged a line holding text.
    bool waitForLog(const QString& text) {
        return QTest::qWaitFor([&] { return serviceLog().contains(text); }, RunTimeoutMs);
    }

    // quorvia-update of this installation, as uid, through the service.
    QStringList askArguments(uid_t uid, const QStringList& arguments) const {
        return QStringList{u"--reuid=%1"_s.arg(uid),
                           u"--regid=%1"_s.arg(uid),
                           uid == AliceUid || uid == BobUid ? u"--groups=%1"_s.arg(AskingGid)
                                                            : u"--clear-groups"_s,
                           QStringLiteral(QUORVIA_UPDATE_BINARY),
                           u"--dir"_s,
                           install(),
                           u"--json"_s} +
               arguments;
    }
    QProcessEnvironment askEnvironment() const {
        // The service's account database is the client's too.
        QProcessEnvironment environment = accountDatabase();
        environment.insert(QString::fromLatin1(update::service::SocketVariable), socket());
        environment.remove(u"HOME"_s);
        return environment;
    }
    // The same, left running.
    std::unique_ptr<QProcess> startAsking(uid_t uid, const QStringList& arguments) const {
        auto client = std::make_unique<QProcess>();
        client->setProcessEnvironment(askEnvironment());
        client->start(u"setpriv"_s, askArguments(uid, arguments));
        return client;
    }
    test_process::Outcome ask(uid_t uid, const QStringList& arguments) const {
        return test_process::run(u"setpriv"_s, askArguments(uid, arguments), RunTimeoutMs,
                                 askEnvironment());
    }

private:
    QProcessEnvironment accountDatabase() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"LD_PRELOAD"_s, QStringLiteral(NSS_WRAPPER_LIBRARY));
        environment.insert(u"NSS_WRAPPER_PASSWD"_s, m_root.filePath(u"passwd"_s));
        environment.insert(u"NSS_WRAPPER_GROUP"_s, m_root.filePath(u"group"_s));
        // A sanitizer build's runtime must come first unless told that the
        // preloaded account database may go before it.
        const QString asan = environment.value(u"ASAN_OPTIONS"_s);
        environment.insert(u"ASAN_OPTIONS"_s, (asan.isEmpty() ? QString() : asan + u':') +
                                                  u"verify_asan_link_order=0"_s);
        return environment;
    }

    QTemporaryDir m_root;
    bool m_ready = false;
    int m_changes = 0;
    std::unique_ptr<QProcess> m_service;
    QString m_log;
};

QJsonObject jsonOf(const test_process::Outcome& outcome) {
    return QJsonDocument::fromJson(outcome.out.trimmed().toUtf8()).object();
}

QString describe(const test_process::Outcome& outcome) {
    return u"exit %1\nout: %2\nerr: %3"_s.arg(outcome.exitCode).arg(outcome.out, outcome.err);
}

// Writes raw bytes to the service and returns what it answers until it closes
// (or timeoutMs passes).
QByteArray converse(const QString& socketPath, const QByteArray& bytes, int timeoutMs = 10000) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return "not connected: " + socket.errorString().toUtf8();
    socket.write(bytes);
    socket.waitForBytesWritten(timeoutMs);
    QByteArray answer;
    const QDeadlineTimer deadline(timeoutMs);
    while (socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    return answer + socket.readAll();
}

// The same as the account uid: what it is told, until the service closes.
QByteArray converseAs(uid_t uid, const QString& socketPath, const QByteArray& bytes) {
    const test_process::Outcome outcome =
        test_process::run(u"setpriv"_s,
                          {u"--reuid=%1"_s.arg(uid), u"--regid=%1"_s.arg(uid), u"--clear-groups"_s,
                           u"/usr/bin/python3"_s, u"-c"_s,
                           u"import socket,sys\n"
                           "s=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                           "s.sendall(sys.argv[2].encode())\ngot=b''\n"
                           "while True:\n part=s.recv(4096)\n if not part: break\n got+=part\n"
                           "sys.stdout.write(got.decode())\n"_s,
                           socketPath, QString::fromUtf8(bytes)},
                          RunTimeoutMs);
    return outcome.out.toUtf8() + outcome.err.toUtf8();
}

// A file server whose module download waits until the test lets it go, so that
// a run is surely under way while the test acts.
class GatedServer {
public:
    GatedServer()
        : m_release(m_released.get_future().share()),
          m_server([this](const RawHttpServer::Request& request) { return answer(request); }) {}
    ~GatedServer() { release(); }

    QByteArray baseUrl() const { return m_server.baseUrl(); }
    const QByteArray& module() const { return m_module; }
    bool downloadAsked() const { return m_askedOnce; }
    bool waitForDownload() {
        return m_downloadAsked.get_future().wait_for(std::chrono::seconds(30)) ==
               std::future_status::ready;
    }
    void release() {
        if (!m_releasedOnce.exchange(true))
            m_released.set_value();
    }

private:
    RawHttpServer::Reply answer(const RawHttpServer::Request& request) {
        if (request.target().startsWith("/folderlist")) {
            protocol::FileListWriter listing;
            listing.append(protocol::TFileInfoDTO(u"SysAdmin.exe"_s, CentralAge, m_module.size(),
                                                  test_files::sha256Of(m_module)));
            return RawHttpServer::reply("HTTP/1.1 200 OK", listing.finish(), "application/json");
        }
        if (!m_askedOnce.exchange(true))
            m_downloadAsked.set_value();
        m_release.wait();
        return RawHttpServer::reply("HTTP/1.1 200 OK", m_module);
    }

    const QByteArray m_module = QByteArray(256 * 1024, 'm');
    std::promise<void> m_released;
    std::shared_future<void> m_release;
    std::atomic<bool> m_releasedOnce{false};
    std::promise<void> m_downloadAsked;
    std::atomic<bool> m_askedOnce{false};
    RawHttpServer m_server; // last: its thread uses the members above
};

} // namespace

class UpdateServiceTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void whoMayAsk_data();
    void whoMayAsk();
    void addingToTheGroupTakesEffectAtOnce();
    void startedAsSystemdStartsIt();
    void twoAccountsAtOnce();
    void outageUsesWhatIsInstalled();
    void bytesReachTheClient();
    void clientKilledMidRun();
    void stopLetsTheRunUnderWayEnd();
    void refusedRequests_data();
    void refusedRequests();
    void floodFromOneAccount();
    void floodHoldsNoMemberBack_data();
    void floodHoldsNoMemberBack();
    void nobodyElseCanChangeTheInstallation_data();
    void nobodyElseCanChangeTheInstallation();
    void keyedRunsShareOneRecord();
    void installationFollowsTheRelease();
    void socketPathTakenByAFile();
    void startIsInTheRunsReport();
    void startToldOnlyByItsAsker_data();
    void startToldOnlyByItsAsker();
    void variantDoesNotJoinTheRun();
    void variantsAreNotInstalled();
    void mayNotAskIsToldAlike_data();
    void mayNotAskIsToldAlike();

private:
    // A module's run asked as the launcher asks it, saying it will start the
    // module after the run: the run's report waits for that start.
    QByteArray askToStart(uid_t uid, const QString& module) const {
        update::service::Request asked{m_station->install(), module, false, {}};
        asked.startFollows = true;
        return converseAs(uid, m_station->socket(), update::service::requestLine(asked));
    }
    // What the service answers the account uid that tells it started module.
    QByteArray tellStart(uid_t uid, const QString& module) const {
        update::service::Request told{m_station->install(), module, false, {}};
        told.launched = true;
        return converseAs(uid, m_station->socket(), update::service::requestLine(told));
    }

    std::unique_ptr<ServiceInstallation> m_station;
};

void UpdateServiceTest::init() {
    if (::geteuid() != 0)
        QSKIP("needs root to act as other accounts");
    if (QStandardPaths::findExecutable(u"setpriv"_s).isEmpty() ||
        !QFile::exists(QStringLiteral(NSS_WRAPPER_LIBRARY)))
        QSKIP("needs setpriv and nss_wrapper (scripts/install-deps.sh installs both)");
    m_station = std::make_unique<ServiceInstallation>();
    QVERIFY(m_station->ready());
    writeFile(QDir(m_station->share()).filePath(u"SysAdmin.exe"_s), "release 1");
    writeFile(QDir(m_station->share()).filePath(u"Billing.exe"_s), "billing 1");
}

void UpdateServiceTest::whoMayAsk_data() {
    QTest::addColumn<uint>("uid");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");
    QTest::newRow("a member") << uint(AliceUid) << 0 << QString();
    QTest::newRow("root") << 0u << 0 << QString();
    QTest::newRow("not in the group")
        << uint(EveUid) << 2 << u"the account eve is not in the group quorvia"_s;
}

// The service installs as itself what an account of the group asks for; the
// account gets the run's summary as if it had run it.
void UpdateServiceTest::whoMayAsk() {
    QFETCH(uint, uid);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    QVERIFY(m_station->startService(false));
    const test_process::Outcome outcome = m_station->ask(uid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(outcome.exitCode == exitCode, qPrintable(describe(outcome)));
    const QString installed = QDir(m_station->install()).filePath(u"SysAdmin.exe"_s);
    if (exitCode != 0) {
        QVERIFY2(jsonOf(outcome).value(u"error"_s).toString().contains(error),
                 qPrintable(describe(outcome)));
        QVERIFY(!QFile::exists(installed));
        return;
    }
    QCOMPARE(jsonOf(outcome).value(u"fetched"_s).toInt(), 1);
    QCOMPARE(readFile(installed), "release 1"_ba);
    const struct stat st = statOf(installed);
    QCOMPARE(st.st_uid, ServiceUid);
    QCOMPARE(st.st_mode & 07777, mode_t(0755));
}

void UpdateServiceTest::addingToTheGroupTakesEffectAtOnce() {
    QVERIFY(m_station->startService(false));
    QCOMPARE(m_station->ask(EveUid, {u"--module"_s, u"SysAdmin.exe"_s}).exitCode, 2);
    m_station->setAskingGroup("alice,bob,eve");
    const test_process::Outcome outcome =
        m_station->ask(EveUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
}

void UpdateServiceTest::startedAsSystemdStartsIt() {
    if (QStandardPaths::findExecutable(u"systemd-socket-activate"_s).isEmpty())
        QSKIP("systemd-socket-activate is part of the systemd package");
    QVERIFY(m_station->startService(true));
    for (uid_t uid : {AliceUid, BobUid}) {
        const test_process::Outcome outcome =
            m_station->ask(uid, {u"--module"_s, u"SysAdmin.exe"_s});
        QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome) + m_station->serviceLog()));
    }
    QCOMPARE(statOf(QDir(m_station->install()).filePath(u"SysAdmin.exe"_s)).st_uid, ServiceUid);
}

// Two people clicking at once, one the same module as the other and one another:
// each gets its own summary, and every file is installed once.
void UpdateServiceTest::twoAccountsAtOnce() {
    QVERIFY(m_station->startService(false));
    std::vector<std::unique_ptr<QProcess>> clients;
    const QList<QPair<uid_t, QString>> asks = {
        {AliceUid, u"SysAdmin.exe"_s}, {BobUid, u"SysAdmin.exe"_s}, {BobUid, u"Billing.exe"_s}};
    for (const auto& [uid, module] : asks)
        clients.push_back(m_station->startAsking(uid, {u"--module"_s, module}));
    for (const auto& client : clients) {
        QVERIFY(client->waitForFinished(RunTimeoutMs));
        QVERIFY2(client->exitCode() == 0, client->readAllStandardError().constData());
    }
    QCOMPARE(readFile(QDir(m_station->install()).filePath(u"SysAdmin.exe"_s)), "release 1"_ba);
    QCOMPARE(readFile(QDir(m_station->install()).filePath(u"Billing.exe"_s)), "billing 1"_ba);
}

// The share not mounted: the service's run fetches nothing, leaves what is
// installed, and its client hears of an outage (quorvia-update: exit 2).
void UpdateServiceTest::outageUsesWhatIsInstalled() {
    QVERIFY(m_station->startService(false));
    const test_process::Outcome installed =
        m_station->ask(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(installed.exitCode == 0, qPrintable(describe(installed)));
    QVERIFY(QDir().rename(m_station->share(), m_station->share() + u"-unmounted"_s));

    const test_process::Outcome outage =
        m_station->ask(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QCOMPARE(outage.exitCode, 2);
    const QJsonObject summary = jsonOf(outage);
    QVERIFY2(summary.value(u"offline"_s).toBool(), qPrintable(describe(outage)));
    QVERIFY(summary.value(u"moduleInPlace"_s).toBool());
    QVERIFY2(summary.value(u"unreachable"_s).toString().contains(u"not found"_s),
             qPrintable(describe(outage)));
    QCOMPARE(readFile(QDir(m_station->install()).filePath(u"SysAdmin.exe"_s)), "release 1"_ba);
}

// The bytes of a run reach whoever asked while they arrive, up to the whole.
void UpdateServiceTest::bytesReachTheClient() {
    const QByteArray module(300'000, 'b');
    writeFile(QDir(m_station->share()).filePath(u"SysAdmin.exe"_s), module);
    QVERIFY(m_station->startService(false));
    const QByteArray answer =
        converse(m_station->socket(),
                 update::service::requestLine({m_station->install(), u"SysAdmin.exe"_s, false, {}}),
                 RunTimeoutMs);
    std::optional<update::service::Event> last;
    for (const QByteArray& line : answer.split('\n'))
        if (const auto event = update::service::parseEvent(line);
            event && event->kind == update::service::Event::Kind::Bytes)
            last = event;
    QVERIFY2(last.has_value(), answer.constData());
    QCOMPARE(last->bytesQueued, qint64(module.size()));
    QVERIFY(last->bytesDone > 0 && last->bytesDone <= last->bytesQueued);
}

// A person who closes the launcher (or whose process is killed) in the middle
// of a run does not stop it: the module is installed whole, and the next ask
// finds the service answering.
void UpdateServiceTest::clientKilledMidRun() {
    GatedServer server;
    m_station->setSettings("url="_ba + server.baseUrl());
    QVERIFY(m_station->startService(false));
    const auto victim = m_station->startAsking(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY(server.waitForDownload());
    victim->kill();
    QVERIFY(victim->waitForFinished(10000));
    server.release();
    // The next ask waits for nothing it should not and finds the module in place.
    const QDeadlineTimer deadline(30000);
    while (!QFile::exists(QDir(m_station->install()).filePath(u"SysAdmin.exe"_s)) &&
           !deadline.hasExpired())
        QTest::qWait(50);
    QCOMPARE(readFile(QDir(m_station->install()).filePath(u"SysAdmin.exe"_s)), server.module());
    QVERIFY(m_station->serviceRunning());
    const test_process::Outcome next = m_station->ask(BobUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(next.exitCode == 0, qPrintable(describe(next)));
    QCOMPARE(jsonOf(next).value(u"stale"_s).toInt(), 0);
}

// Stopped (an upgrade, a shutdown) in the middle of a run, the service lets the
// run end and its client have the summary, turns away the asks still waiting,
// then ends.
void UpdateServiceTest::stopLetsTheRunUnderWayEnd() {
    GatedServer server;
    m_station->setSettings("url="_ba + server.baseUrl());
    QVERIFY(m_station->startService(false));
    const auto first = m_station->startAsking(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY(server.waitForDownload());
    const auto waiting = m_station->startAsking(BobUid, {u"--shared-files"_s});
    QVERIFY(m_station->waitForLog(u"asks for the shared files"_s));
    QVERIFY(m_station->signalService(SIGTERM));
    QVERIFY(waiting->waitForFinished(RunTimeoutMs));
    QCOMPARE(waiting->exitCode(), 2);
    QVERIFY2(waiting->readAllStandardError().contains("stopping"), "the waiting ask is told why");
    QVERIFY(m_station->serviceRunning());
    server.release();
    QVERIFY(first->waitForFinished(RunTimeoutMs));
    QVERIFY2(first->exitCode() == 0, first->readAllStandardError().constData());
    QCOMPARE(readFile(QDir(m_station->install()).filePath(u"SysAdmin.exe"_s)), server.module());
    QVERIFY(m_station->waitForServiceEnd(10000));
    QCOMPARE(m_station->serviceExitCode(), 0);
}

void UpdateServiceTest::refusedRequests_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::newRow("larger than a request may be")
        << QByteArray(8192, 'x') << u"larger than 4096 bytes"_s;
    QTest::newRow("not JSON") << "hello\n"_ba << u"not a JSON object"_s;
    QTest::newRow("a field of the wrong type")
        << "{\"folder\":1,\"module\":\"\",\"sharedFiles\":true,\"mode\":\"install\"}\n"_ba
        << u"wrong type"_s;
    QTest::newRow("another folder")
        << "{\"folder\":\"/tmp\",\"module\":\"SysAdmin.exe\",\"sharedFiles\":false,"
           "\"mode\":\"install\"}\n"_ba
        << u"not /tmp"_s;
    QTest::newRow("the settings file as a module")
        << "{\"folder\":\"@\",\"module\":\"quorvia.ini\",\"sharedFiles\":false,"
           "\"mode\":\"install\"}\n"_ba
        << u"kept by the installation itself"_s;
    QTest::newRow("a module outside the folder")
        << "{\"folder\":\"@\",\"module\":\"../x\",\"sharedFiles\":false,\"mode\":\"install\"}\n"_ba
        << u"not a file inside the installation folder"_s;
    QTest::newRow("silence") << QByteArray() << u"no request within"_s;
}

// Whatever a client sends, the answer is one refusal naming why, and the
// connection is closed; the service goes on.
void UpdateServiceTest::refusedRequests() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    bytes.replace("\"@\"", "\"" + QFile::encodeName(m_station->install()) + "\"");
    QVERIFY(m_station->startService(false));
    const QByteArray answer = converse(m_station->socket(), bytes);
    const auto event = update::service::parseEvent(answer.trimmed());
    QVERIFY2(event && event->kind == update::service::Event::Kind::Refused, answer.constData());
    QVERIFY2(event->text.contains(reason), qPrintable(event->text));
    QVERIFY(m_station->serviceRunning());
    QCOMPARE(m_station->ask(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s}).exitCode, 0);
}

// One account holding many connections open, silent or sending garbage, does
// not keep another account from its run; its connections past the limit are
// refused at once.
void UpdateServiceTest::floodFromOneAccount() {
    QVERIFY(m_station->startService(false));
    std::vector<std::unique_ptr<QProcess>> flood;
    for (int i = 0; i < 12; ++i) {
        auto client = std::make_unique<QProcess>();
        // Keeps its connection open, silent, for 20 s.
        client->start(u"setpriv"_s, {u"--reuid=%1"_s.arg(BobUid), u"--regid=%1"_s.arg(BobUid),
                                     u"--clear-groups"_s, u"/usr/bin/python3"_s, u"-c"_s,
                                     u"import socket,sys,time\n"
                                     "s=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
                                     "s.settimeout(3)\n"
                                     "try:\n print(s.recv(4096).decode(), flush=True)\n"
                                     "except socket.timeout:\n print('held', flush=True)\n"
                                     "s.sendall(b'{' * 100)\ntime.sleep(20)\n"_s,
                                     m_station->socket()});
        flood.push_back(std::move(client));
    }
    // Those past the limit are answered at once: the flood is in.
    QVERIFY(QTest::qWaitFor(
        [&flood] {
            return std::count_if(flood.begin(), flood.end(), [](const auto& client) {
                       return client->canReadLine();
                   }) >= 12 - 4;
        },
        10000));
    const test_process::Outcome alice =
        m_station->ask(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(alice.exitCode == 0, qPrintable(describe(alice)));
    int refusedAtOnce = 0;
    for (const auto& client : flood) {
        client->waitForReadyRead(5000);
        refusedAtOnce += client->readAllStandardOutput().contains("too many asks") ? 1 : 0;
        client->kill();
        client->waitForFinished();
    }
    // Four may wait for their request; the rest are turned away at once.
    QVERIFY2(refusedAtOnce >= 12 - 4, qPrintable(QString::number(refusedAtOnce)));
}

void UpdateServiceTest::floodHoldsNoMemberBack_data() {
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QByteArray>("answer"); // what each of its connections is told
    QTest::newRow("an account outside the group") << uint(EveUid) << "not in the group"_ba;
    QTest::newRow("another member") << uint(BobUid) << "\"event\":\"refused\""_ba;
}

// An account that keeps many connections open, silent, reconnecting as soon as
// one is closed (more than the queue of connections not yet taken holds), holds
// no member back: every run the member asks for is made. An account outside
// the group is turned away by who it is, without waiting for a request.
void UpdateServiceTest::floodHoldsNoMemberBack() {
    QFETCH(uint, uid);
    QFETCH(QByteArray, answer);
    QVERIFY(m_station->startService(false));
    QProcess flood;
    flood.start(u"setpriv"_s,
                {u"--reuid=%1"_s.arg(uid), u"--regid=%1"_s.arg(uid), u"--clear-groups"_s,
                 u"/usr/bin/python3"_s, u"-c"_s,
                 u"import socket,sys,threading\n"
                 "stop=threading.Event()\nlock=threading.Lock()\nanswers=[]\n"
                 "def hold():\n"
                 " while not stop.is_set():\n"
                 "  s=socket.socket(socket.AF_UNIX)\n"
                 "  try:\n"
                 "   s.connect(sys.argv[1])\n"
                 "   got=b''\n"
                 "   while True:\n"
                 "    part=s.recv(4096)\n"
                 "    if not part: break\n"
                 "    got+=part\n"
                 "   with lock: answers.append(got)\n"
                 "  except OSError as e:\n"
                 "   with lock: answers.append(str(e).encode())\n"
                 "  finally:\n"
                 "   s.close()\n"
                 "threads=[threading.Thread(target=hold) for _ in range(int(sys.argv[2]))]\n"
                 "for t in threads: t.start()\n"
                 "print('holding',flush=True)\n"
                 "sys.stdin.read()\n"
                 "stop.set()\n"
                 "for t in threads: t.join()\n"
                 "told=sum(1 for a in answers if sys.argv[3].encode() in a)\n"
                 "print(len(answers),told,flush=True)\n"
                 "for a in answers:\n"
                 " if sys.argv[3].encode() not in a: print(a,flush=True)\n"_s,
                 m_station->socket(), QString::number(FloodConnections),
                 QString::fromUtf8(answer)});
    QVERIFY(QTest::qWaitFor([&flood] { return flood.canReadLine(); }, 10000));
    QCOMPARE(flood.readLine().trimmed(), "holding"_ba);
    QStringList failures;
    for (int i = 0; i < 20; ++i) {
        const test_process::Outcome outcome =
            m_station->ask(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s});
        if (outcome.exitCode != 0)
            failures.append(jsonOf(outcome).value(u"error"_s).toString());
    }
    flood.closeWriteChannel();
    QVERIFY(flood.waitForFinished(30000));
    QVERIFY2(failures.isEmpty(),
             qPrintable(u"%1 of 20 failed: "_s.arg(failures.size()) + failures.join(u"; "_s)));
    // Every connection of the flood was answered with the refusal that names why.
    const QByteArray tally = flood.readLine();
    const QList<QByteArray> counts = tally.trimmed().split(' ');
    QVERIFY2(counts.size() == 2, (tally + flood.readAllStandardError()).constData());
    QVERIFY2(counts[0].toInt() >= FloodConnections, counts[0].constData());
    QVERIFY2(counts[1] == counts[0], flood.readAll().left(2000).constData());
}

void UpdateServiceTest::nobodyElseCanChangeTheInstallation_data() {
    QTest::addColumn<QString>("attack");
    QTest::newRow("settings swapped by rename")
        << u"printf '[Servidor]\\nurl=http://127.0.0.1:9/\\n' > /tmp/q.$$ && mv -f /tmp/q.$$ Quorvia.ini"_s;
    QTest::newRow("settings written in place") << u"printf 'url=x' >> Quorvia.ini"_s;
    QTest::newRow("launcher replaced") << u"printf evil > quorvia-arvento"_s;
    QTest::newRow("module replaced by rename")
        << u"printf evil > /tmp/m.$$ && mv -f /tmp/m.$$ SysAdmin.exe"_s;
    QTest::newRow("module written in place") << u"printf evil >> SysAdmin.exe"_s;
    QTest::newRow("module removed") << u"rm -f SysAdmin.exe"_s;
    QTest::newRow("qt.conf planted") << u"printf '[Paths]\\nPlugins=/tmp\\n' > qt.conf"_s;
    QTest::newRow("plugin folder planted") << u"mkdir platforms"_s;
    QTest::newRow("lock planted as a link") << u"ln -s /etc/shadow .quorvia-update.lock"_s;
    QTest::newRow("report written") << u"printf evil > Relatorio/RelSysAdmin.rav"_s;
}

// A member of the asking group, at the desk, tries to change what the next
// person runs: nothing in the installation changes.
void UpdateServiceTest::nobodyElseCanChangeTheInstallation() {
    QFETCH(QString, attack);
    QVERIFY(m_station->startService(false));
    QCOMPARE(
        m_station->ask(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s, u"--shared-files"_s}).exitCode,
        0); // the shared files absent centrally are left alone
    writeFile(QDir(m_station->install()).filePath(u"quorvia-arvento"_s), "launcher");
    // Every name, mode, owner, time and byte of the installation.
    const auto snapshot = [this] {
        return test_process::run(u"sh"_s,
                                 {u"-c"_s,
                                  u"cd \"$0\" && ls -laR --time-style=full-iso . "
                                  "&& cat Quorvia.ini quorvia-arvento SysAdmin.exe"_s,
                                  m_station->install()},
                                 10000)
            .out;
    };
    const QString before = snapshot();
    const test_process::Outcome tried = test_process::run(
        u"setpriv"_s,
        {u"--reuid=%1"_s.arg(BobUid), u"--regid=%1"_s.arg(BobUid), u"--clear-groups"_s, u"sh"_s,
         u"-c"_s, u"cd \"$0\" && "_s + attack, m_station->install()},
        10000);
    QVERIFY2(tried.exitCode != 0, qPrintable(describe(tried)));
    QVERIFY(!before.isEmpty());
    const QString after = snapshot();
    QCOMPARE(after, before);
}

// With the publisher's key, what the service accepted holds for every person
// alike: a person who never asked before is not shown an older signed release.
void UpdateServiceTest::keyedRunsShareOneRecord() {
    Publisher publisher;
    if (!publisher.ready())
        QSKIP("minisign is not installed");
    m_station->setSettings("Local Exe="_ba + QFile::encodeName(m_station->share()) +
                           "\nChave Publica=" + publisher.publicKeyLine());
    QVERIFY(publisher.publish(m_station->share()).isEmpty());
    const QByteArray olderManifest =
        readFile(QDir(m_station->share()).filePath(u"quorvia-manifest.json"_s));
    const QByteArray olderSignature =
        readFile(QDir(m_station->share()).filePath(u"quorvia-manifest.json.minisig"_s));
    QTest::qWait(1100); // the next signature is a second newer
    writeFile(QDir(m_station->share()).filePath(u"SysAdmin.exe"_s), "release 2");
    QVERIFY(publisher.publish(m_station->share()).isEmpty());
    QVERIFY(m_station->startService(false));
    test_process::Outcome outcome = m_station->ask(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));

    // The share is put back to release 1, signed as it was; Bob asks for the
    // first time.
    writeFile(QDir(m_station->share()).filePath(u"SysAdmin.exe"_s), "release 1");
    writeFile(QDir(m_station->share()).filePath(u"quorvia-manifest.json"_s), olderManifest);
    writeFile(QDir(m_station->share()).filePath(u"quorvia-manifest.json.minisig"_s),
              olderSignature);
    outcome = m_station->ask(BobUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(outcome.exitCode == 1, qPrintable(describe(outcome)));
    QVERIFY2(outcome.err.contains(u"older manifest"_s), qPrintable(describe(outcome)));
    QCOMPARE(readFile(QDir(m_station->install()).filePath(u"SysAdmin.exe"_s)), "release 2"_ba);
    QVERIFY(!QDir(m_station->state()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot));
}

// A run that accepts a release brings every module installed here to it
// without a click, in the background; a module never installed stays absent.
void UpdateServiceTest::installationFollowsTheRelease() {
    Publisher publisher;
    if (!publisher.ready())
        QSKIP("minisign is not installed");
    const QDir share(m_station->share());
    const QDir install(m_station->install());
    m_station->setSettings("Local Exe="_ba + QFile::encodeName(m_station->share()) +
                           "\nChave Publica=" + publisher.publicKeyLine());
    for (const QString& module : {u"SysAdmin.exe"_s, u"Billing.exe"_s, u"Costs.exe"_s})
        writeFile(share.filePath(module), module.toUtf8() + " release 1");
    QVERIFY(publisher.publish(share.path(), {}, 1).isEmpty());
    QVERIFY(m_station->startService(false));
    for (const QString& module : {u"SysAdmin.exe"_s, u"Billing.exe"_s}) {
        const test_process::Outcome outcome = m_station->ask(AliceUid, {u"--module"_s, module});
        QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
    }

    for (const QString& module : {u"SysAdmin.exe"_s, u"Billing.exe"_s, u"Costs.exe"_s})
        writeFile(share.filePath(module), module.toUtf8() + " release 2", CentralAge + 1.0);
    QVERIFY(publisher.publish(share.path(), {}, 2).isEmpty());
    const test_process::Outcome shared = m_station->ask(BobUid, {u"--shared-files"_s});
    QVERIFY2(shared.exitCode == 0, qPrintable(describe(shared)));
    for (const QString& module : {u"SysAdmin.exe"_s, u"Billing.exe"_s})
        QTRY_COMPARE_WITH_TIMEOUT(readFile(install.filePath(module)),
                                  module.toUtf8() + " release 2", RunTimeoutMs);
    QVERIFY(!QFile::exists(install.filePath(u"Costs.exe"_s)));
    // Caught up: a click now fetches nothing.
    const test_process::Outcome click =
        m_station->ask(AliceUid, {u"--module"_s, u"Billing.exe"_s, u"--json"_s});
    QVERIFY2(click.exitCode == 0, qPrintable(describe(click)));
    QVERIFY2(click.out.contains(u"\"fetched\":0"_s), qPrintable(click.out));
}

// A mistyped --socket naming a file of someone's: the service does not start,
// and the file stays.
void UpdateServiceTest::socketPathTakenByAFile() {
    const QString taken = QDir(m_station->runFolder()).filePath(u"notes.txt"_s);
    writeFile(taken, "keep me");
    const test_process::Outcome outcome =
        test_process::run(QStringLiteral(QUORVIA_UPDATED_BINARY),
                          {u"--dir"_s, m_station->install(), u"--socket"_s, taken, u"--state-dir"_s,
                           m_station->state(), u"--group"_s, u"root"_s},
                          RunTimeoutMs);
    QCOMPARE(outcome.exitCode, 69);
    QVERIFY2(outcome.err.contains(u"something other than a socket"_s), qPrintable(outcome.err));
    QCOMPARE(readFile(taken), "keep me"_ba);
}

// A module's run is reported once, with the start its client tells of: the
// service names the module and hashes what it installed itself. A run whose
// start is never told is reported without it.
void UpdateServiceTest::startIsInTheRunsReport() {
    QTemporaryDir central;
    QTemporaryDir fleetState;
    ServerProgram server(central.path(), {u"--state-dir"_s, fleetState.path()});
    QVERIFY2(server.port() > 0, server.output().constData());
    m_station->setSettings("Local Exe="_ba + native(m_station->share()) +
                           "\nurl relatorios=" + server.url().toUtf8());
    QVERIFY(m_station->startService(false));
    // Told by Alice, who asks for every run of SysAdmin.exe below.
    const auto tell = [this](const QString& module) {
        return tellStart(AliceUid, module);
    };
    const auto received = [&server] {
        static const QRegularExpression count(
            u"\\nquorvia_fleet_reports_received_total (\\d+)\\n"_s);
        const QByteArray metrics = test_http::exchange(server.port(), "GET", "/metrics").body;
        const QRegularExpressionMatch match = count.match(QString::fromUtf8(metrics));
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };

    QVERIFY(tell(u"SysAdmin.exe"_s).contains("no run of SysAdmin.exe waits for its start"));
    const QByteArray run = askToStart(AliceUid, u"SysAdmin.exe"_s);
    QVERIFY2(run.contains("\"event\":\"finished\""), run.constData());
    QVERIFY(tell(u"Billing.exe"_s).contains("no run of Billing.exe waits for its start"));
    const QByteArray recorded = tell(u"SysAdmin.exe"_s);
    QVERIFY2(recorded.contains("\"event\":\"recorded\""), recorded.constData());

    const QByteArray page = "/fleet/" + m_station->identity().toUtf8();
    test_http::HttpAnswer answer;
    QTRY_VERIFY_WITH_TIMEOUT(
        (answer = test_http::exchange(server.port(), "GET", page)).status == 200, 20000);
    QVERIFY2(answer.body.contains("SysAdmin.exe"), answer.body.constData());
    QVERIFY2(answer.body.contains(test_files::sha256Of("release 1").toHex()),
             answer.body.constData());
    QCOMPARE(received(), 1);

    // Its client never says it started Billing.exe, and the service stops: the
    // report waits in the service's state folder and goes with the next run's.
    QVERIFY(askToStart(BobUid, u"Billing.exe"_s).contains("\"event\":\"finished\""));
    QCOMPARE(received(), 1);
    m_station->stopService();
    QVERIFY(m_station->startService(false));
    QVERIFY(askToStart(AliceUid, u"SysAdmin.exe"_s).contains("\"event\":\"finished\""));
    QVERIFY(tell(u"SysAdmin.exe"_s).contains("\"event\":\"recorded\""));
    QTRY_COMPARE_WITH_TIMEOUT(received(), 3, 20000);

    // A run asked with no start to follow (quorvia-update, the timer) is
    // reported when it ends: nothing waits 30 s for a start that never comes.
    QCOMPARE(m_station->ask(BobUid, {u"--module"_s, u"Billing.exe"_s}).exitCode, 0);
    QTRY_COMPARE_WITH_TIMEOUT(received(), 4, 20000);
    QVERIFY(tellStart(BobUid, u"Billing.exe"_s).contains("no run of Billing.exe waits"));
}

void UpdateServiceTest::startToldOnlyByItsAsker_data() {
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("module");
    QTest::addColumn<bool>("recorded");
    QTest::newRow("the account that asked") << uint(AliceUid) << u"SysAdmin.exe"_s << true;
    QTest::newRow("another member") << uint(BobUid) << u"SysAdmin.exe"_s << false;
    QTest::newRow("root") << 0u << u"SysAdmin.exe"_s << false;
    QTest::newRow("another letter case") << uint(AliceUid) << u"sysadmin.EXE"_s << false;
}

// Only the account that asked for a module's run tells of its start, by the
// module's own name; any other tell is refused and leaves the run's report
// waiting for its own.
void UpdateServiceTest::startToldOnlyByItsAsker() {
    QFETCH(uint, uid);
    QFETCH(QString, module);
    QFETCH(bool, recorded);
    QVERIFY(m_station->startService(false));
    const QByteArray run = askToStart(AliceUid, u"SysAdmin.exe"_s);
    QVERIFY2(run.contains("\"event\":\"finished\""), run.constData());
    const QByteArray answer = tellStart(uid, module);
    if (recorded) {
        QVERIFY2(answer.contains("\"event\":\"recorded\""), answer.constData());
        return;
    }
    QVERIFY2(answer.contains("waits for its start told by the account"), answer.constData());
    QVERIFY2(tellStart(AliceUid, u"SysAdmin.exe"_s).contains("\"event\":\"recorded\""),
             "the run's own start is still recorded");
}

// A run asked in another letter case is a run of its own, refused by the
// files it names: an ask for the module's own name neither joins it nor is
// told what it found.
void UpdateServiceTest::variantDoesNotJoinTheRun() {
    GatedServer server;
    m_station->setSettings("url="_ba + server.baseUrl());
    QVERIFY(m_station->startService(false));
    const auto variant = m_station->startAsking(AliceUid, {u"--module"_s, u"sYsAdMiN.exe"_s});
    // Under way (its download held) or over.
    QVERIFY(QTest::qWaitFor(
        [&] { return server.downloadAsked() || variant->state() == QProcess::NotRunning; },
        RunTimeoutMs));
    const auto own = m_station->startAsking(BobUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY(m_station->waitForLog(u"bob (pid %1) asks for SysAdmin.exe"_s.arg(own->processId())));
    server.release();
    // waitForFinished says false for a process that has already ended.
    for (QProcess* client : {variant.get(), own.get()})
        QVERIFY(client->state() == QProcess::NotRunning || client->waitForFinished(RunTimeoutMs));
    const QByteArray variantOut = variant->readAllStandardOutput();
    QCOMPARE(variant->exitCode(), 2);
    QVERIFY2(variantOut.contains("names the module SysAdmin.exe, not sYsAdMiN.exe"),
             variantOut.constData());
    const QByteArray ownOut = own->readAllStandardOutput();
    QVERIFY2(own->exitCode() == 0, ownOut.constData());
    const QJsonObject summary = QJsonDocument::fromJson(ownOut.trimmed()).object();
    QCOMPARE(summary.value(u"fetched"_s).toInt(), 1);
    QCOMPARE(readFile(QDir(m_station->install()).filePath(u"SysAdmin.exe"_s)), server.module());
    QVERIFY(!QFile::exists(QDir(m_station->install()).filePath(u"sYsAdMiN.exe"_s)));
}

// Every other spelling of a module is refused, naming the central copy's, and
// installs nothing: one module is one file on the disk.
void UpdateServiceTest::variantsAreNotInstalled() {
    QVERIFY(m_station->startService(false));
    const auto billingFiles = [this] {
        QStringList found;
        for (const QString& name : QDir(m_station->install()).entryList(QDir::Files))
            if (name.compare(u"Billing.exe"_s, Qt::CaseInsensitive) == 0)
                found.append(name);
        return found;
    };
    for (const QString& variant : {u"bIlLInG.exe"_s, u"BILLING.EXE"_s, u"billing.exe"_s}) {
        const test_process::Outcome outcome = m_station->ask(AliceUid, {u"--module"_s, variant});
        QVERIFY2(outcome.exitCode == 2, qPrintable(describe(outcome)));
        QVERIFY2(jsonOf(outcome)
                     .value(u"error"_s)
                     .toString()
                     .contains(u"names the module Billing.exe, not %1"_s.arg(variant)),
                 qPrintable(describe(outcome)));
    }
    QCOMPARE(billingFiles(), QStringList());
    const test_process::Outcome own = m_station->ask(AliceUid, {u"--module"_s, u"Billing.exe"_s});
    QVERIFY2(own.exitCode == 0, qPrintable(describe(own)));
    QCOMPARE(billingFiles(), QStringList{u"Billing.exe"_s});
}

void UpdateServiceTest::mayNotAskIsToldAlike_data() {
    QTest::addColumn<bool>("groupOnly");
    QTest::newRow("the service refuses") << false;
    QTest::newRow("the socket denies the connection") << true;
}

// An account outside the group is told the same whether the service refuses
// it or the socket, open to the group only as its unit makes it, denies the
// connection; the client knows it from any other failure.
void UpdateServiceTest::mayNotAskIsToldAlike() {
    QFETCH(bool, groupOnly);
    QVERIFY(m_station->startService(false));
    if (groupOnly)
        QVERIFY(m_station->openToTheGroupOnly());
    const test_process::Outcome outcome =
        m_station->ask(EveUid, {u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(outcome.exitCode == 2, qPrintable(describe(outcome)));
    QCOMPARE(jsonOf(outcome).value(u"error"_s).toString(),
             u"the update service at %1 refused the run: the account eve is not in the group "
             "quorvia, whose members may ask for updates of %2"_s.arg(m_station->socket(),
                                                                      m_station->install()));
    QVERIFY(!QFile::exists(QDir(m_station->install()).filePath(u"SysAdmin.exe"_s)));

    // The same in this process, as Eve.
    QVERIFY(::seteuid(EveUid) == 0);
    update::RemoteRun run(m_station->socket());
    QSignalSpy failed(&run, &update::RemoteRun::failed);
    run.start({m_station->install(), u"SysAdmin.exe"_s, false, {}});
    const bool answered = failed.wait(RunTimeoutMs);
    QVERIFY(::seteuid(0) == 0);
    QVERIFY(answered);
    QCOMPARE(run.failure(), update::RemoteRun::Failure::NotAllowed);
    QVERIFY2(failed.first().first().toString().contains(u"is not in the group"_s),
             qPrintable(failed.first().first().toString()));

    // A member's run is made all the same.
    QCOMPARE(m_station->ask(AliceUid, {u"--module"_s, u"SysAdmin.exe"_s}).exitCode, 0);
}

QTEST_GUILESS_MAIN(UpdateServiceTest)
#include "tst_update_service.moc"
