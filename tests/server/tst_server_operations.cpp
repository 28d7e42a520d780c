// quorvia-fileserver as its operators run it: health and metrics, the signals
// a service manager and log rotation send, readiness, a root that goes away,
// the tree held to its published manifest, and the client address behind the
// shipped proxy site.

#include "http_client.h"
#include "nginx_site.h"
#include "protocol/manifest.h"
#include "server_program.h"
#include "test_process.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace test_http;

namespace {

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// The value of one sample line of /metrics ("name{labels}"), or -1.
double sample(const QByteArray& metrics, const QByteArray& series) {
    for (const QByteArray& line : metrics.split('\n'))
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    return -1;
}

bool hasSeries(const QByteArray& metrics, const QByteArray& series) {
    for (const QByteArray& line : metrics.split('\n'))
        if (line.startsWith(series + ' '))
            return true;
    return false;
}

const QByteArray downloads200 = R"(quorvia_http_requests_total{route="download",status="200"})";

// Writes the manifest of root as an administrator does. Returns what went wrong, or empty.
QString publish(const QString& root) {
    const test_process::Outcome outcome =
        test_process::run(QStringLiteral(QUORVIA_PUBLISH_BINARY), {u"--root"_s, root}, 60000);
    return outcome.exitCode == 0
               ? QString()
               : u"quorvia-publish: exit %1: %2"_s.arg(outcome.exitCode).arg(outcome.err);
}

// The server's lines about the tree and its manifest.
QList<QByteArray> manifestLines(const QByteArray& log) {
    QList<QByteArray> lines;
    for (const QByteArray& line : log.split('\n'))
        if (line.startsWith("quorvia-fileserver: the tree of ") &&
            line.contains("quorvia-manifest.json"))
            lines << line;
    return lines;
}

enum class StartWith {
    NoManifest,
    Published,
    SignatureAdded,
    DotfileAdded,
    FileChanged,
    FileRemoved,
    FileAdded,
    ManifestNotJson,
    ManifestOfAnotherFormat,
    ManifestNestedDeep
};

} // namespace

Q_DECLARE_METATYPE(StartWith)

class ServerOperationsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void healthAndMetrics();
    void hangUpReopensTheLogAndKeepsServing_data();
    void hangUpReopensTheLogAndKeepsServing();
    void terminateLetsATransferFinish();
    void readinessAndStoppingAreReported();
    void rootThatGoesAwayIsReportedThenServedAgain();
    void emptyRootIsNotAnEmptyCentralCopy();
    void manifestAtStartUp_data();
    void manifestAtStartUp();
    void manifestExpiryIsGaugedAndTold_data();
    void manifestExpiryIsGaugedAndTold();
    void manifestDifferenceIsReportedOnceUntilItMatchesAgain();
    void whatIsListedIsWhatIsServed_data();
    void whatIsListedIsWhatIsServed();
    void clientBehindTheShippedProxySite();

private:
    std::unique_ptr<QTemporaryDir> m_work;
    QString m_root;
};

void ServerOperationsTest::init() {
    m_work = std::make_unique<QTemporaryDir>();
    m_root = m_work->filePath(u"central"_s);
    writeFile(m_root + u"/SysAdmin.exe"_s, "MZ sysadmin");
    writeFile(m_root + u"/Relatorio/Rel.rav"_s, "report");
}

void ServerOperationsTest::healthAndMetrics() {
    ServerProgram server(m_root);
    QVERIFY(server.port() > 0);
    const HttpAnswer health = exchange(server.port(), "GET", "/healthz");
    QCOMPARE(health.status, 200);
    QCOMPARE(QJsonDocument::fromJson(health.body).object().value(u"status"_s).toString(), u"ok"_s);

    const HttpAnswer before = exchange(server.port(), "GET", "/metrics");
    QCOMPARE(before.status, 200);
    QVERIFY(before.header("content-type").startsWith("text/plain; version=0.0.4"));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(exchange(server.port(), "GET", "/download?file=SysAdmin.exe").status, 200);
    QCOMPARE(exchange(server.port(), "GET", "/download?file=none").status, 404);
    // A request is counted once it has ended, which may be just after its answer arrived.
    const double downloadsBefore = std::max(0.0, sample(before.body, downloads200));
    const auto metrics = [&] {
        return exchange(server.port(), "GET", "/metrics").body;
    };
    QTRY_COMPARE(sample(metrics(), downloads200), downloadsBefore + 3);
    QTRY_COMPARE(sample(metrics(), R"(quorvia_http_requests_total{route="download",status="404"})"),
                 1.0);
    QTRY_COMPARE(sample(metrics(), R"(quorvia_http_requests_total{route="healthz",status="200"})"),
                 1.0);
    const QByteArray after = metrics();
    QVERIFY(sample(after, "quorvia_http_response_body_bytes_total") >= 3 * 11);
    QVERIFY(sample(after, "quorvia_http_connections_open") >= 1); // this one
    QCOMPARE(sample(after, "quorvia_root_up"), 1.0);
    // The tree is read at start-up by the server's care thread, soon after it serves.
    QTRY_VERIFY(sample(metrics(), "quorvia_listing_rebuilds_total") >= 1);
    QVERIFY(sample(after, "quorvia_listing_rebuild_seconds_total") >= 0);
    QVERIFY(sample(after, "quorvia_inotify_fallback") >= 0);

    // Neither is a file of the central copy.
    const HttpAnswer listing =
        exchange(server.port(), "GET", "/folderlist?folder=%5C&mask=*.*&recursive=");
    QCOMPARE(listing.status, 200);
    QVERIFY(!listing.body.contains("healthz"));
    QVERIFY(!listing.body.contains("metrics"));
}

void ServerOperationsTest::hangUpReopensTheLogAndKeepsServing_data() {
    QTest::addColumn<bool>("blockedByParent");
    QTest::newRow("as a service manager starts it") << false;
    // A blocked mask is kept across exec: a starter that blocks them would
    // otherwise leave a server that neither rotates nor stops.
    QTest::newRow("started with the signals blocked") << true;
}

void ServerOperationsTest::hangUpReopensTheLogAndKeepsServing() {
    QFETCH(bool, blockedByParent);
    const QString log = m_work->filePath(u"server.log"_s);
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGTERM);
    sigset_t before;
    QCOMPARE(::pthread_sigmask(blockedByParent ? SIG_BLOCK : SIG_UNBLOCK, &handled, &before), 0);
    std::optional<ServerProgram> started;
    started.emplace(m_root, QStringList{u"--log"_s, log});
    QCOMPARE(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ServerProgram& server = *started;
    QVERIFY(server.port() > 0);
    const int keptOpen = connectTo(server.port());
    const auto closeKept = qScopeGuard([&] { ::close(keptOpen); });

    // A rotation moves the file away, then asks for a new one.
    QVERIFY(QFile::rename(log, log + u".1"_s));
    QVERIFY(server.signal(SIGHUP));
    const auto rotatedLog = [&] {
        QFile f(log + u".1"_s);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(log), rotatedLog().constData(), 20000);
    QVERIFY(server.running());
    QCOMPARE(exchange(server.port(), "GET", "/download?file=SysAdmin.exe").status, 200);
    // The connection made before is still served.
    QVERIFY(sendAll(keptOpen, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    QCOMPARE(readAnswer(keptOpen).status, 200);

    QVERIFY(server.signal(SIGTERM));
    QCOMPARE(server.waitForExit(20000), 0);
    QVERIFY(rotatedLog().contains("serving"));
    const QByteArray fresh = server.output();
    QVERIFY2(fresh.contains("log reopened"), fresh.constData());
    QVERIFY2(fresh.contains("\"GET /download?file=SysAdmin.exe\" 200 11"), fresh.constData());
    QVERIFY2(fresh.contains("stopped"), fresh.constData()); // the last lines are not lost
}

// Stopping does not cut a download that is under way; new connections are refused.
void ServerOperationsTest::terminateLetsATransferFinish() {
    const QByteArray big(6 * 1024 * 1024, 'q');
    writeFile(m_root + u"/Big.dll"_s, big);
    ServerProgram server(m_root, {u"--stop-grace"_s, u"20"_s});
    QVERIFY(server.port() > 0);

    const int fd = connectTo(server.port());
    const auto closeFd = qScopeGuard([&] { ::close(fd); });
    int small = 32 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    QVERIFY(sendAll(fd, "GET /download?file=Big.dll HTTP/1.1\r\nHost: x\r\n\r\n"));
    QByteArray received;
    char buffer[16 * 1024];
    const auto readSome = [&] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        received.append(buffer, n);
        return true;
    };
    QVERIFY(readSome());
    QVERIFY(server.signal(SIGTERM));
    // Slowly: the transfer outlasts the moment the stop was asked for.
    QTRY_VERIFY(!accepting(server.port()));
    while (received.size() < big.size() + 100 && readSome())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const qsizetype bodyAt = received.indexOf("\r\n\r\n") + 4;
    QVERIFY(received.startsWith("HTTP/1.1 200"));
    QCOMPARE(received.size() - bodyAt, big.size());
    QVERIFY(received.mid(bodyAt) == big);
    QCOMPARE(server.waitForExit(20000), 0);
    QVERIFY2(server.output().contains("\"GET /download?file=Big.dll\" 200 6291456"),
             server.output().constData());
}

void ServerOperationsTest::readinessAndStoppingAreReported() {
    const QString socketPath = m_work->filePath(u"notify"_s);
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto closeListener = qScopeGuard([&] { ::close(listener); });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    QVERIFY(path.size() < qsizetype(sizeof address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto nextMessage = [&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return QByteArray();
        char text[512];
        const ssize_t n = ::recv(listener, text, sizeof text, 0);
        return n > 0 ? QByteArray(text, n) : QByteArray();
    };

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"NOTIFY_SOCKET"_s, socketPath);
    ServerProgram server(m_root, {}, environment);
    QVERIFY(server.port() > 0);
    const QByteArray ready = nextMessage();
    QVERIFY2(ready.contains("READY=1"), ready.constData());
    QCOMPARE(exchange(server.port(), "GET", "/healthz").status, 200); // serving when it said so
    QVERIFY(server.signal(SIGTERM));
    const QByteArray stopping = nextMessage();
    QVERIFY2(stopping.contains("STOPPING=1"), stopping.constData());
    QCOMPARE(server.waitForExit(20000), 0);
}

// A root that is removed (a share that went away, a volume not mounted) is not
// an empty central copy: the listing says 503 until it is back, the reason is
// this system's own text, and no gauge vouches for a tree nobody can see.
void ServerOperationsTest::rootThatGoesAwayIsReportedThenServedAgain() {
    const QString published = publish(m_root);
    QVERIFY2(published.isEmpty(), qPrintable(published));
    ServerProgram server(m_root);
    QVERIFY(server.port() > 0);
    const QByteArray list = "/folderlist?folder=%5C&mask=*.*&recursive=";
    QCOMPARE(exchange(server.port(), "GET", list).status, 200);
    const auto metrics = [&] {
        return exchange(server.port(), "GET", "/metrics").body;
    };
    QTRY_COMPARE(sample(metrics(), "quorvia_manifest_matches"), 1.0);

    const QString away = m_work->filePath(u"away"_s);
    QVERIFY(QDir().rename(m_root, away));
    QTRY_COMPARE(exchange(server.port(), "GET", list).status, 503);
    const HttpAnswer refused = exchange(server.port(), "GET", list);
    const QJsonObject record = QJsonDocument::fromJson(refused.body).object();
    QCOMPARE(record.value(u"status"_s).toInt(), 503);
    QVERIFY2(record.value(u"detail"_s).toString().contains(m_root),
             qPrintable(record.value(u"detail"_s).toString()));
    const HttpAnswer health = exchange(server.port(), "GET", "/healthz");
    QCOMPARE(health.status, 503);
    const QByteArray linuxReason = ::strerror(ENOENT); // as the server, in this environment
    QVERIFY2(health.body.contains(linuxReason), health.body.constData());
    const QByteArray down = metrics();
    QCOMPARE(sample(down, "quorvia_root_up"), 0.0);
    QVERIFY2(!hasSeries(down, "quorvia_manifest_matches"), down.constData());
    QVERIFY2(!hasSeries(down, "quorvia_manifest_differences"), down.constData());
    QTest::qWait(1200); // several looks at the root: still one line
    QCOMPARE(server.output().count("cannot be looked up"), 1);
    QVERIFY2(server.output().contains("cannot be looked up: " + linuxReason),
             server.output().constData());

    QVERIFY(QDir().rename(away, m_root));
    QTRY_COMPARE(exchange(server.port(), "GET", list).status, 200);
    QVERIFY(exchange(server.port(), "GET", list).body.contains("SysAdmin.exe"));
    QCOMPARE(exchange(server.port(), "GET", "/healthz").status, 200);
    QTRY_COMPARE(sample(metrics(), "quorvia_manifest_matches"), 1.0);
    // The log goes out in batches: the line may follow the answer by a moment.
    QTRY_VERIFY(server.output().contains("is served again"));
}

// A volume that failed to mount leaves an empty mount point: the listing must
// not tell every workstation that nothing is central.
void ServerOperationsTest::emptyRootIsNotAnEmptyCentralCopy() {
    const QString empty = m_work->filePath(u"empty"_s);
    QVERIFY(QDir().mkpath(empty));
    ServerProgram server(empty);
    QVERIFY(server.port() > 0);
    const QByteArray list = "/folderlist?folder=%5C&mask=*.*&recursive=";
    const HttpAnswer refused = exchange(server.port(), "GET", list);
    QCOMPARE(refused.status, 503);
    QVERIFY2(refused.body.contains("holds no files"), refused.body.constData());
    QTRY_COMPARE(exchange(server.port(), "GET", "/healthz").status, 503);

    writeFile(empty + u"/SysAdmin.exe"_s, "MZ");
    QTRY_COMPARE(exchange(server.port(), "GET", list).status, 200);
    QTRY_COMPARE(exchange(server.port(), "GET", "/healthz").status, 200);
}

void ServerOperationsTest::manifestAtStartUp_data() {
    QTest::addColumn<StartWith>("startWith");
    QTest::addColumn<QStringList>("options"); // of the server
    QTest::addColumn<double>("matches");      // quorvia_manifest_matches
    QTest::addColumn<double>("differences");  // quorvia_manifest_differences
    QTest::addColumn<QString>("line");        // what the one line says; empty: no line
    const QString differs = u"no longer matches quorvia-manifest.json (1 file differs, first: "_s;
    const QString unreadable = u"cannot be compared with quorvia-manifest.json: "_s;
    const QStringList none;
    QTest::newRow("no manifest") << StartWith::NoManifest << none << -1.0 << 0.0 << QString();
    QTest::newRow("published") << StartWith::Published << none << 1.0 << 0.0 << QString();
    QTest::newRow("signed") << StartWith::SignatureAdded << none << 1.0 << 0.0 << QString();
    // quorvia-publish never lists a dot name: serving one is no difference.
    QTest::newRow("a dotfile served")
        << StartWith::DotfileAdded << QStringList{u"--serve-dotfiles"_s} << 1.0 << 0.0 << QString();
    QTest::newRow("a file changed") << StartWith::FileChanged << none << 0.0 << 1.0
                                    << differs + u"SysAdmin.exe changed); run quorvia-publish"_s;
    QTest::newRow("a file removed") << StartWith::FileRemoved << none << 0.0 << 1.0
                                    << differs + u"Relatorio/Rel.rav missing)"_s;
    QTest::newRow("a file added") << StartWith::FileAdded << none << 0.0 << 1.0
                                  << differs + u"Novo.dll not listed)"_s;
    QTest::newRow("a manifest that is not JSON") << StartWith::ManifestNotJson << none << 0.0 << 0.0
                                                 << unreadable + u"malformed manifest: not JSON"_s;
    QTest::newRow("a manifest of another format")
        << StartWith::ManifestOfAnotherFormat << none << 0.0 << 0.0
        << unreadable + u"unsupported manifest format 2"_s;
    // About 200 KB whose "format" is an array nested 100,000 deep: the server
    // keeps serving and says why the manifest cannot be read.
    QTest::newRow("a manifest nested deep")
        << StartWith::ManifestNestedDeep << none << 0.0 << 0.0
        << unreadable + u"malformed manifest: arrays and objects nested deeper than 16 levels"_s;
}

// What the tree looks like against its manifest when the server starts: one
// line when it differs or cannot be compared, none otherwise; once the
// administrator publishes, the tree matches, and a line says so only after a
// warning.
void ServerOperationsTest::manifestAtStartUp() {
    QFETCH(StartWith, startWith);
    QFETCH(QStringList, options);
    QFETCH(double, matches);
    QFETCH(double, differences);
    QFETCH(QString, line);
    const QString manifest = m_root + u"/quorvia-manifest.json"_s;
    if (startWith != StartWith::NoManifest) {
        const QString failed = publish(m_root);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    switch (startWith) {
    case StartWith::NoManifest:
    case StartWith::Published:
        break;
    case StartWith::SignatureAdded:
        writeFile(manifest + u".minisig"_s, "untrusted comment: signature\n");
        break;
    case StartWith::DotfileAdded:
        writeFile(m_root + u"/Relatorio/.notas"_s, "the administrator's");
        break;
    case StartWith::FileChanged:
        writeFile(m_root + u"/SysAdmin.exe"_s, "MZ sysadmin, rebuilt");
        break;
    case StartWith::FileRemoved:
        QVERIFY(QFile::remove(m_root + u"/Relatorio/Rel.rav"_s));
        break;
    case StartWith::FileAdded:
        writeFile(m_root + u"/Novo.dll"_s, "MZ");
        break;
    case StartWith::ManifestNotJson:
        writeFile(manifest, "{\"format\":1,");
        break;
    case StartWith::ManifestOfAnotherFormat:
        writeFile(manifest, "{\"format\":2,\"files\":[]}\n");
        break;
    case StartWith::ManifestNestedDeep:
        writeFile(manifest, "{\"format\":" + QByteArray(100'000, '[') + QByteArray(100'000, ']') +
                                ",\"files\":[]}\n");
        break;
    }
    ServerProgram server(m_root, options);
    QVERIFY(server.port() > 0);
    const auto metrics = [&] {
        return exchange(server.port(), "GET", "/metrics").body;
    };
    // Reported from the first comparison on, which follows the start-up reading.
    QTRY_VERIFY(hasSeries(metrics(), "quorvia_manifest_matches"));
    const QByteArray first = metrics();
    QCOMPARE(sample(first, "quorvia_manifest_matches"), matches);
    QCOMPARE(sample(first, "quorvia_manifest_differences"), differences);
    // The log is written a little after the metrics change.
    const qsizetype warnings = line.isEmpty() ? 0 : 1;
    QTRY_COMPARE(manifestLines(server.output()).size(), warnings);
    const QByteArray tree = "quorvia-fileserver: the tree of " + QFile::encodeName(m_root) + ' ';
    if (warnings != 0)
        QVERIFY2(manifestLines(server.output())[0].startsWith(tree + line.toUtf8()),
                 server.output().constData());

    const QString failed = publish(m_root);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QTRY_COMPARE(sample(metrics(), "quorvia_manifest_matches"), 1.0);
    QCOMPARE(sample(metrics(), "quorvia_manifest_differences"), 0.0);
    QTRY_COMPARE(manifestLines(server.output()).size(), warnings * 2);
    if (warnings != 0)
        QCOMPARE(manifestLines(server.output()).last(),
                 tree + "matches quorvia-manifest.json again");
}

void ServerOperationsTest::manifestExpiryIsGaugedAndTold_data() {
    QTest::addColumn<qint64>("expiresIn"); // seconds from now
    QTest::addColumn<QString>("told");     // in the one line about it; empty: none
    QTest::newRow("months ahead") << qint64{90} * 86400 << QString();
    QTest::newRow("within two weeks") << qint64{5} * 86400 - 60 << u"(in 5 days); renew it"_s;
    QTest::newRow("expired") << qint64{-3600} << u"workstations install nothing from it"_s;
}

// How long the published manifest has left, for the operators' dashboards,
// and one line in the log from two weeks before it expires and once it has.
void ServerOperationsTest::manifestExpiryIsGaugedAndTold() {
    QFETCH(qint64, expiresIn);
    QFETCH(QString, told);
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + expiresIn;
    writeFile(m_root + u"/quorvia-manifest.json"_s, protocol::Manifest({}, 3, expires).toJson());
    ServerProgram server(m_root);
    QVERIFY(server.port() > 0);
    const auto metrics = [&] {
        return exchange(server.port(), "GET", "/metrics").body;
    };
    QTRY_VERIFY(hasSeries(metrics(), "quorvia_manifest_expires_seconds"));
    const double left = sample(metrics(), "quorvia_manifest_expires_seconds");
    QVERIFY2(left <= double(expiresIn) && left > double(expiresIn - 60),
             qPrintable(QString::number(left)));
    const QByteArray line =
        "quorvia-fileserver: quorvia-manifest.json of " + QFile::encodeName(m_root);
    if (told.isEmpty()) {
        QTest::qWait(1500); // a few turns of the server's look at its tree
        QVERIFY2(!server.output().contains(line), server.output().constData());
        return;
    }
    QTRY_VERIFY2(server.output().contains(line), server.output().constData());
    QVERIFY2(server.output().contains(told.toUtf8()), server.output().constData());
    QTest::qWait(1500);
    QCOMPARE(server.output().count(line), 1);
}

// Files changed after a publish: one warning however the differences grow,
// none while a file is only being written, one line when it matches again.
void ServerOperationsTest::manifestDifferenceIsReportedOnceUntilItMatchesAgain() {
    const QString big = m_root + u"/Grande.dll"_s;
    QByteArray content(96 * 1024, '\0');
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 % 251);
    writeFile(big, content);
    const QString failed = publish(m_root);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    ServerProgram server(m_root);
    QVERIFY(server.port() > 0);
    const auto metrics = [&] {
        return exchange(server.port(), "GET", "/metrics").body;
    };
    QTRY_COMPARE(sample(metrics(), "quorvia_manifest_matches"), 1.0);

    // The same bytes written over themselves, a little at a time, while
    // listings make the server read the tree: the file is under a write at each
    // reading, its digest owed, yet it is no missing file.
    std::atomic<bool> written = false;
    std::thread writer([&] {
        QFile file(big);
        if (file.open(QIODevice::ReadWrite))
            for (qsizetype at = 0; at < content.size(); at += 1024) {
                file.seek(at);
                file.write(content.mid(at, 1024));
                file.flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(12));
            }
        written = true;
    });
    int listings = 0;
    while (!written) {
        QCOMPARE(
            exchange(server.port(), "GET", "/folderlist?folder=%5C&mask=*.*&recursive=").status,
            200);
        ++listings;
    }
    writer.join();
    QVERIFY(listings >= 2);

    writeFile(m_root + u"/Relatorio/Rel.rav"_s, "report, edited");
    QTRY_COMPARE(sample(metrics(), "quorvia_manifest_differences"), 1.0);
    QCOMPARE(sample(metrics(), "quorvia_manifest_matches"), 0.0);
    const QByteArray warning = "quorvia-fileserver: the tree of " + QFile::encodeName(m_root) +
                               " no longer matches quorvia-manifest.json (1 file differs, first: "
                               "Relatorio/Rel.rav changed); run quorvia-publish";
    QTRY_COMPARE(manifestLines(server.output()), QList<QByteArray>{warning});

    writeFile(m_root + u"/Novo.dll"_s, "MZ");
    QVERIFY(QFile::remove(m_root + u"/SysAdmin.exe"_s));
    QTRY_COMPARE(sample(metrics(), "quorvia_manifest_differences"), 3.0);
    QCOMPARE(manifestLines(server.output()), QList<QByteArray>{warning});

    writeFile(m_root + u"/Relatorio/Rel.rav"_s, "report");
    writeFile(m_root + u"/SysAdmin.exe"_s, "MZ sysadmin");
    QVERIFY(QFile::remove(m_root + u"/Novo.dll"_s));
    QTRY_COMPARE(sample(metrics(), "quorvia_manifest_matches"), 1.0);
    QTRY_COMPARE(
        manifestLines(server.output()),
        (QList<QByteArray>{warning, "quorvia-fileserver: the tree of " + QFile::encodeName(m_root) +
                                        " matches quorvia-manifest.json again"}));
}

void ServerOperationsTest::whatIsListedIsWhatIsServed_data() {
    QTest::addColumn<QString>("name");        // "/" separators
    QTest::addColumn<QStringList>("options"); // of the server
    QTest::addColumn<bool>("otherUser");      // the server runs as a user who cannot read it
    QTest::addColumn<bool>("served");
    // The file written, when name reaches it through a link ("LINK -> TARGET",
    // the target relative to the link, or absolute below "<root>"); empty:
    // name itself.
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("link");
    QTest::newRow("a dotfile") << u".htpasswd"_s << QStringList{} << false << false << QString()
                               << QString();
    QTest::newRow("in a dot folder")
        << u".git/config"_s << QStringList{} << false << false << QString() << QString();
    QTest::newRow("a dotfile asked for") << u".htpasswd"_s << QStringList{u"--serve-dotfiles"_s}
                                         << false << true << QString() << QString();
    QTest::newRow("a dot in the middle")
        << u"Relatorio/a.b.rav"_s << QStringList{} << false << true << QString() << QString();
    QTest::newRow("the manifest") << u"quorvia-manifest.json"_s << QStringList{} << false << true
                                  << QString() << QString();
    QTest::newRow("its signature") << u"quorvia-manifest.json.minisig"_s << QStringList{} << false
                                   << true << QString() << QString();
    QTest::newRow("a file the server cannot read")
        << u"secret.dll"_s << QStringList{} << true << false << QString() << QString();
    QTest::newRow("a link to a dotfile") << u"senhas"_s << QStringList{} << false << false
                                         << u".htpasswd"_s << u"senhas -> .htpasswd"_s;
    QTest::newRow("through a link to a dot folder")
        << u"gitdir/config"_s << QStringList{} << false << false << u".git/config"_s
        << u"gitdir -> .git"_s;
    QTest::newRow("a link into a dot folder")
        << u"Relatorio/config"_s << QStringList{} << false << false << u".git/config"_s
        << u"Relatorio/config -> ../.git/config"_s;
    QTest::newRow("an absolute link into a dot folder")
        << u"config"_s << QStringList{} << false << false << u".git/config"_s
        << u"config -> <root>/.git/config"_s;
    QTest::newRow("a link to a dotfile asked for")
        << u"senhas"_s << QStringList{u"--serve-dotfiles"_s} << false << true << u".htpasswd"_s
        << u"senhas -> .htpasswd"_s;
    QTest::newRow("a link to a plain file")
        << u"atalho.rav"_s << QStringList{} << false << true << u"Relatorio/a.rav"_s
        << u"atalho.rav -> Relatorio/a.rav"_s;
}

// The listing offers exactly what a download serves.
void ServerOperationsTest::whatIsListedIsWhatIsServed() {
    QFETCH(QString, name);
    QFETCH(QStringList, options);
    QFETCH(bool, otherUser);
    QFETCH(bool, served);
    QFETCH(QString, written);
    QFETCH(QString, link);
    writeFile(m_root + u'/' + (written.isEmpty() ? name : written), "content");
    if (!link.isEmpty()) {
        const QStringList parts = link.split(u" -> "_s);
        QString target = parts.value(1);
        target.replace(u"<root>"_s, m_root);
        QVERIFY(QFile::link(target, m_root + u'/' + parts.value(0)));
    }
    QStringList runAs;
    if (otherUser) {
        if (::geteuid() != 0)
            QSKIP("needs root to run the server as another user");
        const QString setpriv = QStandardPaths::findExecutable(u"setpriv"_s);
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed");
        runAs = {setpriv, u"--reuid=4243"_s, u"--regid=4243"_s, u"--clear-groups"_s};
        QVERIFY(QFile::setPermissions(m_work->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                          QFile::ExeOwner | QFile::ReadOther |
                                                          QFile::ExeOther));
        QVERIFY(QFile::setPermissions(m_root + u'/' + name, QFile::ReadOwner | QFile::WriteOwner));
    }
    ServerProgram server(m_root, options, QProcessEnvironment::systemEnvironment(), runAs);
    QVERIFY2(server.port() > 0, server.standardError().constData());

    const HttpAnswer listing =
        exchange(server.port(), "GET", "/folderlist?folder=%5C&mask=*.*&recursive=");
    QCOMPARE(listing.status, 200);
    QVERIFY(listing.body.contains("SysAdmin.exe")); // the listing itself works
    const QByteArray listedName = QByteArray(name.toUtf8()).replace('/', "\\\\");
    QCOMPARE(listing.body.contains('"' + listedName + '"'), served);
    const QByteArray target =
        "/download?file=" + QUrl::toPercentEncoding(QString(name).replace(u'/', u'\\'));
    const HttpAnswer download = exchange(server.port(), "GET", target);
    QCOMPARE(download.status == 200, served);
    if (served)
        QCOMPARE(download.body, QByteArray("content"));
}

// Behind the shipped nginx site, a trusted proxy: the log names the workstation,
// not nginx.
void ServerOperationsTest::clientBehindTheShippedProxySite() {
    if (ShippedNginxSite::program().isEmpty())
        QSKIP(ShippedNginxSite::missing);
    ServerProgram server(m_root, {u"--trusted-proxy"_s, u"127.0.0.1"_s});
    QVERIFY(server.port() > 0);
    ShippedNginxSite proxy(server.port());
    QVERIFY2(proxy.up(), proxy.output().constData());
    const int proxyPort = proxy.port();

    // The workstation is 127.0.0.2; nginx reaches the server from 127.0.0.1.
    const int fd = connectTo(proxyPort, "127.0.0.2");
    QVERIFY(sendAll(fd, "GET /download?file=SysAdmin.exe HTTP/1.1\r\nHost: x\r\n"
                        "Connection: close\r\n\r\n"));
    const HttpAnswer answer = readAnswer(fd);
    ::close(fd);
    QCOMPARE(answer.status, 200);
    QTRY_VERIFY2(server.output().contains(" 127.0.0.2 \"GET /download?file=SysAdmin.exe\" 200"),
                 server.output().constData());
}

QTEST_GUILESS_MAIN(ServerOperationsTest)
#include "tst_server_operations.moc"
