// quorvia-fileserver as its operators run it: health and metrics, the signals
// a service manager and log rotation send, readiness, a root that goes away,
// and the client address behind the shipped proxy site.

#include "http_client.h"
#include "nginx_site.h"
#include "server_program.h"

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

#include <chrono>
#include <thread>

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

// Creates the parent folders first. A file that cannot be written stops the whole test run,
// because every later check would depend on it.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// The value of one sample line of /metrics ("name{labels}"), or -1.
double sample(const QByteArray& metrics, const QByteArray& series) {
    // The series must be followed by a blank. This way a longer series name that starts with the
    // same text is not taken.
    for (const QByteArray& line : metrics.split('\n'))
        if (line.startsWith(series + ' '))
            return line.mid(series.size() + 1).toDouble();
    // -1 makes any comparison with a count or a value of at least 0 fail when the series is
    // missing.
    return -1;
}

const QByteArray downloads200 = R"(quorvia_http_requests_total{route="download",status="200"})";

} // namespace

// init() runs before each test and writes a new central copy. Each test then starts its own
// ServerProgram on it.
class ServerOperationsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void healthAndMetrics();
    void hangUpReopensTheLogAndKeepsServing();
    void terminateLetsATransferFinish();
    void readinessAndStoppingAreReported();
    void rootThatGoesAwayIsReportedThenServedAgain();
    void emptyRootIsNotAnEmptyCentralCopy();
    void whatIsListedIsWhatIsServed_data();
    void whatIsListedIsWhatIsServed();
    void clientBehindTheShippedProxySite();

private:
    std::unique_ptr<QTemporaryDir> m_work;
    QString m_root;
};

void ServerOperationsTest::init() {
    // Replacing the pointer deletes the folder used by the previous test.
    m_work = std::make_unique<QTemporaryDir>();
    m_root = m_work->filePath(u"central"_s);
    // 11 bytes. The byte checks below count on this: "200 11" in the log and at least 3 × 11 body
    // bytes.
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
    // This is the test server's one /healthz request; the /metrics requests are not in this
    // series.
    QTRY_COMPARE(sample(metrics(), R"(quorvia_http_requests_total{route="healthz",status="200"})"),
                 1.0);
    const QByteArray after = metrics();
    // At least the three 11-byte downloads, so at least 33 bytes. Other answers may add more.
    QVERIFY(sample(after, "quorvia_http_response_body_bytes_total") >= 3 * 11);
    QVERIFY(sample(after, "quorvia_http_connections_open") >= 1); // this one
    QCOMPARE(sample(after, "quorvia_root_up"), 1.0);
    // The tree is read at start-up by the server's care thread, soon after it serves.
    QTRY_VERIFY(sample(metrics(), "quorvia_listing_rebuilds_total") >= 1);
    // These two only have to be present: a missing series gives -1.
    QVERIFY(sample(after, "quorvia_listing_rebuild_seconds_total") >= 0);
    QVERIFY(sample(after, "quorvia_inotify_fallback") >= 0);

    // Neither is a file of the central copy.
    const HttpAnswer listing =
        exchange(server.port(), "GET", "/folderlist?folder=%5C&mask=*.*&recursive=");
    QCOMPARE(listing.status, 200);
    QVERIFY(!listing.body.contains("healthz"));
    QVERIFY(!listing.body.contains("metrics"));
}

void ServerOperationsTest::hangUpReopensTheLogAndKeepsServing() {
    const QString log = m_work->filePath(u"server.log"_s);
    ServerProgram server(m_root, {u"--log"_s, log});
    QVERIFY(server.port() > 0);
    // Opened before the signal and left idle, so that a connection made before the reopen can be
    // checked later.
    const int keptOpen = connectTo(server.port());
    const auto closeKept = qScopeGuard([&] { ::close(keptOpen); });

    // A rotation moves the file away, then asks for a new one.
    QVERIFY(QFile::rename(log, log + u".1"_s));
    QCOMPARE(::kill(static_cast<pid_t>(server.pid()), SIGHUP), 0);
    QTRY_VERIFY(QFile::exists(log));
    QVERIFY(server.running());
    QCOMPARE(exchange(server.port(), "GET", "/download?file=SysAdmin.exe").status, 200);
    // The connection made before is still served.
    QVERIFY(sendAll(keptOpen, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    QCOMPARE(readAnswer(keptOpen).status, 200);

    QCOMPARE(::kill(static_cast<pid_t>(server.pid()), SIGTERM), 0);
    // A clean stop after SIGTERM exits with 0.
    QCOMPARE(server.waitForExit(20000), 0);
    QFile rotated(log + u".1"_s);
    QVERIFY(rotated.open(QIODevice::ReadOnly));
    // The start-up line written before the rotation stays in the renamed file.
    QVERIFY(rotated.readAll().contains("serving"));
    const QByteArray fresh = server.output();
    QVERIFY2(fresh.contains("log reopened"), fresh.constData());
    QVERIFY2(fresh.contains("\"GET /download?file=SysAdmin.exe\" 200 11"), fresh.constData());
    // The server is stopped first so that the lines checked here are complete when output() is
    // read.
    QVERIFY2(fresh.contains("stopped"), fresh.constData()); // the last lines are not lost
}

// Stopping does not cut a download that is under way; new connections are refused.
void ServerOperationsTest::terminateLetsATransferFinish() {
    // 6 MiB, 6,291,456 bytes: the byte count the access line must show at the end.
    const QByteArray big(6 * 1024 * 1024, 'q');
    writeFile(m_root + u"/Big.dll"_s, big);
    ServerProgram server(m_root, {u"--stop-grace"_s, u"20"_s});
    QVERIFY(server.port() > 0);

    const int fd = connectTo(server.port());
    const auto closeFd = qScopeGuard([&] { ::close(fd); });
    // A small receive buffer keeps the server from handing over the whole file at once, so the
    // transfer is still under way at SIGTERM.
    int small = 32 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    QVERIFY(sendAll(fd, "GET /download?file=Big.dll HTTP/1.1\r\nHost: x\r\n\r\n"));
    QByteArray received;
    char buffer[16 * 1024];
    // Waits up to one second for data. It returns false on a timeout, an error or an end of
    // stream.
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
    // The first bytes have arrived, so the download started before the stop was asked for.
    QVERIFY(readSome());
    QCOMPARE(::kill(static_cast<pid_t>(server.pid()), SIGTERM), 0);
    // Slowly: the transfer outlasts the moment the stop was asked for.
    QTRY_VERIFY(!accepting(server.port()));
    // Reads with short pauses. It stops at the end of the stream, at a one-second gap, or once
    // more than the file plus 100 bytes has arrived.
    while (received.size() < big.size() + 100 && readSome())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The body starts after the blank line that ends the headers.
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
    // A datagram socket at a path stands in for a service manager. NOTIFY_SOCKET below tells the
    // server where to send its state messages.
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto closeListener = qScopeGuard([&] { ::close(listener); });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    // Strictly smaller, so the zeroed sun_path keeps a terminating NUL after the copy.
    QVERIFY(path.size() < qsizetype(sizeof address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Waits up to 20 seconds; an empty array means no message came.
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
    // READY=1 must arrive, and /healthz must answer 200 right after it.
    const QByteArray ready = nextMessage();
    QVERIFY2(ready.contains("READY=1"), ready.constData());
    QCOMPARE(exchange(server.port(), "GET", "/healthz").status, 200); // serving when it said so
    QCOMPARE(::kill(static_cast<pid_t>(server.pid()), SIGTERM), 0);
    // STOPPING=1 is sent after SIGTERM and before the process exits.
    const QByteArray stopping = nextMessage();
    QVERIFY2(stopping.contains("STOPPING=1"), stopping.constData());
    QCOMPARE(server.waitForExit(20000), 0);
}

// A root that is removed (a share that went away, a volume not mounted) is not
// an empty central copy: the listing says 503 until it is back.
void ServerOperationsTest::rootThatGoesAwayIsReportedThenServedAgain() {
    ServerProgram server(m_root);
    QVERIFY(server.port() > 0);
    const QByteArray list = "/folderlist?folder=%5C&mask=*.*&recursive=";
    QCOMPARE(exchange(server.port(), "GET", list).status, 200);

    const QString away = m_work->filePath(u"away"_s);
    // The root path no longer exists; its files are kept in "away".
    QVERIFY(QDir().rename(m_root, away));
    // QTRY is used because the server finds the change only on a later look at the root.
    QTRY_COMPARE(exchange(server.port(), "GET", list).status, 503);
    const HttpAnswer refused = exchange(server.port(), "GET", list);
    const QJsonObject record = QJsonDocument::fromJson(refused.body).object();
    QCOMPARE(record.value(u"status"_s).toInt(), 503);
    QVERIFY2(record.value(u"detail"_s).toString().contains(m_root),
             qPrintable(record.value(u"detail"_s).toString()));
    // Health and the root_up gauge report the loss as well as the listing does.
    QCOMPARE(exchange(server.port(), "GET", "/healthz").status, 503);
    QCOMPARE(sample(exchange(server.port(), "GET", "/metrics").body, "quorvia_root_up"), 0.0);
    // After about 1.2 seconds of repeated looks at the missing root, the log still holds the
    // message only once.
    QTest::qWait(1200); // several looks at the root: still one line
    QCOMPARE(server.output().count("cannot be looked up"), 1);

    QVERIFY(QDir().rename(away, m_root));
    // Renaming the folder back is enough; the server picks it up again without a restart.
    QTRY_COMPARE(exchange(server.port(), "GET", list).status, 200);
    QVERIFY(exchange(server.port(), "GET", list).body.contains("SysAdmin.exe"));
    QCOMPARE(exchange(server.port(), "GET", "/healthz").status, 200);
    QVERIFY(server.output().contains("is served again"));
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
    // Not retried: the very first listing of an empty root is already refused.
    QCOMPARE(refused.status, 503);
    QVERIFY2(refused.body.contains("holds no files"), refused.body.constData());
    QTRY_COMPARE(exchange(server.port(), "GET", "/healthz").status, 503);

    // A single file makes the root count as a central copy again.
    writeFile(empty + u"/SysAdmin.exe"_s, "MZ");
    QTRY_COMPARE(exchange(server.port(), "GET", list).status, 200);
    QTRY_COMPARE(exchange(server.port(), "GET", "/healthz").status, 200);
}

void ServerOperationsTest::whatIsListedIsWhatIsServed_data() {
    QTest::addColumn<QString>("name");        // "/" separators
    QTest::addColumn<QStringList>("options"); // of the server
    QTest::addColumn<bool>("otherUser");      // the server runs as a user who cannot read it
    QTest::addColumn<bool>("served");
    // Dotfiles and files in dot folders are hidden unless --serve-dotfiles is given. A dot inside
    // a name is fine, and a file the server cannot read is hidden too.
    QTest::newRow("a dotfile") << u".htpasswd"_s << QStringList{} << false << false;
    QTest::newRow("in a dot folder") << u".git/config"_s << QStringList{} << false << false;
    QTest::newRow("a dotfile asked for")
        << u".htpasswd"_s << QStringList{u"--serve-dotfiles"_s} << false << true;
    QTest::newRow("a dot in the middle")
        << u"Relatorio/a.b.rav"_s << QStringList{} << false << true;
    QTest::newRow("a file the server cannot read")
        << u"secret.dll"_s << QStringList{} << true << false;
}

// The listing offers exactly what a download serves.
void ServerOperationsTest::whatIsListedIsWhatIsServed() {
    QFETCH(QString, name);
    QFETCH(QStringList, options);
    QFETCH(bool, otherUser);
    QFETCH(bool, served);
    writeFile(m_root + u'/' + name, "content");
    QStringList runAs;
    if (otherUser) {
        // Only root can start the server as another user, so the row is skipped otherwise.
        if (::geteuid() != 0)
            QSKIP("needs root to run the server as another user");
        const QString setpriv = QStandardPaths::findExecutable(u"setpriv"_s);
        if (setpriv.isEmpty())
            QSKIP("setpriv is not installed");
        // The server runs as user and group 4243 with no extra groups. The runAs words are put in
        // front of the server's own command line.
        runAs = {setpriv, u"--reuid=4243"_s, u"--regid=4243"_s, u"--clear-groups"_s};
        // Others may enter and read the work folder. This lets user 4243 reach the central copy.
        QVERIFY(QFile::setPermissions(m_work->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                          QFile::ExeOwner | QFile::ReadOther |
                                                          QFile::ExeOther));
        // Only the owner may read this file, so user 4243 can read every file but this one.
        QVERIFY(QFile::setPermissions(m_root + u'/' + name, QFile::ReadOwner | QFile::WriteOwner));
    }
    ServerProgram server(m_root, options, QProcessEnvironment::systemEnvironment(), runAs);
    QVERIFY2(server.port() > 0, server.standardError().constData());

    const HttpAnswer listing =
        exchange(server.port(), "GET", "/folderlist?folder=%5C&mask=*.*&recursive=");
    QCOMPARE(listing.status, 200);
    QVERIFY(listing.body.contains("SysAdmin.exe")); // the listing itself works
    // Listed names use "\" separators, written in JSON as two backslashes: "Relatorio/a.b.rav" is
    // listed as "Relatorio\\a.b.rav".
    const QByteArray listedName = QByteArray(name.toUtf8()).replace('/', "\\\\");
    // The quotes make the match the whole name, not part of a longer name.
    QCOMPARE(listing.body.contains('"' + listedName + '"'), served);
    // Downloads also take "\" separators, percent-encoded: ".git/config" becomes ".git%5Cconfig".
    const QByteArray target =
        "/download?file=" + QUrl::toPercentEncoding(QString(name).replace(u'/', u'\\'));
    const HttpAnswer download = exchange(server.port(), "GET", target);
    // A file counts as served only if it answers 200. Any other status means it is not served.
    QCOMPARE(download.status == 200, served);
    if (served)
        QCOMPARE(download.body, QByteArray("content"));
}

// Behind the shipped nginx site, a trusted proxy: the log names the workstation,
// not nginx.
void ServerOperationsTest::clientBehindTheShippedProxySite() {
    // The test is skipped when nginx is not installed.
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
    // The blanks around the address keep it from matching part of a longer address.
    QTRY_VERIFY2(server.output().contains(" 127.0.0.2 \"GET /download?file=SysAdmin.exe\" 200"),
                 server.output().constData());
}

QTEST_GUILESS_MAIN(ServerOperationsTest)
#include "tst_server_operations.moc"
