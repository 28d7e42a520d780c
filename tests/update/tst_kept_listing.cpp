// The listing a workstation keeps between runs: real quorvia-update runs
// against the real file server (directly and behind the shipped nginx site)
// and against servers that know nothing of tags.

#include "update_fixtures.h"

#include "client/rest_clients.h"
#include "http_client.h"
#include "nginx_site.h"
#include "protocol/file_list_json.h"
#include "raw_http_server.h"
#include "server_program.h"
#include "update/kept_listing.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

using namespace Qt::StringLiterals;
using fixtures::centralAge;
using fixtures::plusMs;
using fixtures::writeFile;

namespace {

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
    int fetched = -1;
};

// One real run of the shared files and the module, its state in stateHome.
Run runUpdate(const QString& dir, const QString& url, const QString& stateHome) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_STATE_HOME"_s, stateHome);
    process.setProcessEnvironment(environment);
    process.start(
        QStringLiteral(QUORVIA_UPDATE_BINARY),
        {u"--dir"_s, dir, u"--url"_s, url, u"--module"_s, u"SysAdmin.exe"_s, u"--shared-files"_s});
    if (!process.waitForFinished(60000))
        qFatal("quorvia-update did not finish");
    Run run{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
    static const QRegularExpression fetched(u"fetched (\\d+)"_s);
    if (const QRegularExpressionMatch m = fetched.match(run.out); m.hasMatch())
        run.fetched = m.captured(1).toInt();
    return run;
}

// The statuses and body sizes of the listing requests in a server's log, in order.
QList<QPair<int, qint64>> listingAnswers(const QByteArray& log) {
    static const QRegularExpression line(u"\"GET /folderlist[^\"]*\" (\\d+) (\\d+)"_s);
    QList<QPair<int, qint64>> answers;
    for (auto it = line.globalMatch(QString::fromUtf8(log)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        answers.append({m.captured(1).toInt(), m.captured(2).toLongLong()});
    }
    return answers;
}

// Waits until the server lists content under name (a file just written is
// listed once the server has read and hashed it).
bool waitUntilListed(int port, const QByteArray& content) {
    const QByteArray hex = QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
    for (int i = 0; i < 100; ++i) {
        if (test_http::exchange(port, "GET", "/folderlist?folder=%5C&recursive=")
                .body.contains(hex))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Where runs with their state in stateHome keep the listing of install.
QString keptPathIn(const QTemporaryDir& stateHome, const QTemporaryDir& install) {
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
    return update::KeptListing::pathFor(install.path());
}

// A central copy with the module, a shared support file and a report.
struct Central {
    QTemporaryDir root;
    Central() {
        writeFile(root.path(), u"SysAdmin.exe"_s, "exe", centralAge());
        writeFile(root.path(), u"common.ini"_s, "ini", centralAge());
        writeFile(root.path(), u"Relatorio/RelSysAdmin.rav"_s, "rav", centralAge());
    }
};

} // namespace

class KeptListingTest : public QObject {
    Q_OBJECT

private slots:
    void unchangedListingIsNotSentAgain();
    void keptListingIgnored_data();
    void keptListingIgnored();
    void serverWithoutTags_data();
    void serverWithoutTags();
    void throughNginxSite();
};

// A second run asks with the tag and gets a 304; a change brings a new tag and
// a compressed listing, and the changed file; then 304 again.
void KeptListingTest::unchangedListingIsNotSentAgain() {
    Central central;
    QTemporaryDir install, state;
    ServerProgram server(central.root.path());
    QVERIFY(server.port() > 0);

    const Run first = runUpdate(install.path(), server.url(), state.path());
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(first.fetched, 3);
    const QString kept = keptPathIn(state, install);
    QVERIFY2(kept.startsWith(state.path()) && QFile::exists(kept), qPrintable(kept));

    const Run second = runUpdate(install.path(), server.url(), state.path());
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.fetched, 0);

    // The plain listing's size, to compare the compressed one with.
    const test_http::HttpAnswer plain =
        test_http::exchange(server.port(), "GET", "/folderlist?folder=%5C&mask=*.*&recursive=");
    QCOMPARE(plain.status, 200);
    QVERIFY(plain.header("content-encoding").isEmpty());

    const QByteArray changed(4000, 'x'); // long enough for the listing to be worth compressing
    writeFile(central.root.path(), u"common.ini"_s, changed, plusMs(centralAge(), 1000));
    QVERIFY(waitUntilListed(server.port(), changed));
    const Run third = runUpdate(install.path(), server.url(), state.path());
    QCOMPARE(third.exitCode, 0);
    QCOMPARE(third.fetched, 1);
    QCOMPARE(fixtures::readFile(install.path() + u"/common.ini"_s), changed);
    const Run fourth = runUpdate(install.path(), server.url(), state.path());
    QCOMPARE(fourth.fetched, 0);

    const QList<QPair<int, qint64>> answers = listingAnswers(server.stop());
    // first run, second run, the test's own plain requests, third run, fourth run
    QVERIFY2(answers.size() >= 5, qPrintable(QString::number(answers.size())));
    QCOMPARE(answers.at(0).first, 200);
    QCOMPARE(answers.at(1), qMakePair(304, qint64(0)));
    QCOMPARE(answers.at(answers.size() - 2).first, 200);
    const qint64 compressed = answers.at(answers.size() - 2).second;
    QVERIFY2(compressed > 0 && compressed < plain.body.size() + 4000 - 3,
             qPrintable(u"%1 against %2"_s.arg(compressed).arg(plain.body.size())));
    QCOMPARE(answers.last(), qMakePair(304, qint64(0)));
}

// A kept listing that is damaged, gone or from another server is not used:
// the whole listing is asked for and the run installs what the server lists.
void KeptListingTest::keptListingIgnored_data() {
    QTest::addColumn<QString>("harm");
    QTest::newRow("missing") << u"missing"_s;
    QTest::newRow("a byte changed") << u"flip"_s;
    QTest::newRow("cut short") << u"cut"_s;
    QTest::newRow("not a kept listing") << u"garbage"_s;
    QTest::newRow("another server") << u"another server"_s;
}

void KeptListingTest::keptListingIgnored() {
    QFETCH(QString, harm);
    Central central;
    QTemporaryDir install, state;
    ServerProgram server(central.root.path());
    QVERIFY(server.port() > 0);
    QCOMPARE(runUpdate(install.path(), server.url(), state.path()).fetched, 3);
    const QString kept = keptPathIn(state, install);
    QVERIFY(QFile::exists(kept));

    // The other server lists other content under the same names, and the same age.
    Central other;
    writeFile(other.root.path(), u"common.ini"_s, "other ini", centralAge());
    ServerProgram otherServer(other.root.path());
    QVERIFY(otherServer.port() > 0);
    QString url = server.url();
    QByteArray bytes = fixtures::readFile(kept);
    if (harm == u"missing")
        QVERIFY(QFile::remove(kept));
    else if (harm == u"flip")
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
    else if (harm == u"cut")
        bytes.chop(40);
    else if (harm == u"garbage")
        bytes = "[{\"fileName\":\"common.ini\"}]";
    else
        url = otherServer.url();
    if (harm != u"missing" && harm != u"another server")
        writeFile(QFileInfo(kept).path(), QFileInfo(kept).fileName(), bytes);
    // Each run of the same installation checks its files anew.
    writeFile(install.path(), u"common.ini"_s, "local", plusMs(centralAge(), -1000));

    const Run run = runUpdate(install.path(), url, state.path());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.fetched, 1);
    QCOMPARE(fixtures::readFile(install.path() + u"/common.ini"_s),
             harm == u"another server" ? QByteArray("other ini") : QByteArray("ini"));
    const QList<QPair<int, qint64>> answers =
        listingAnswers(harm == u"another server" ? otherServer.stop() : server.stop());
    QVERIFY(!answers.isEmpty());
    QCOMPARE(answers.last().first, 200);
    // Kept again, whole: the next run is answered 304.
    QVERIFY(update::KeptListing::read(kept, url).has_value());
}

// Servers that send no tag, or ignore If-None-Match, work as before: every
// run reads the whole listing and nothing current is fetched again.
void KeptListingTest::serverWithoutTags_data() {
    QTest::addColumn<bool>("sendsTag");
    QTest::newRow("no tag") << false;
    QTest::newRow("tag, If-None-Match ignored") << true;
}

void KeptListingTest::serverWithoutTags() {
    QFETCH(bool, sendsTag);
    protocol::FileListWriter writer;
    for (const QString& name : {u"SysAdmin.exe"_s, u"common.ini"_s})
        writer.append(protocol::TFileInfoDTO(name, centralAge()));
    const QByteArray listing = writer.finish();
    RawHttpServer server([&](const RawHttpServer::Request& request) {
        if (request.target().startsWith("/folderlist")) {
            RawHttpServer::Reply reply =
                RawHttpServer::reply("HTTP/1.1 200 OK", listing, "application/json");
            if (sendsTag)
                reply.head += "\r\nETag: \"fixed\"";
            return reply;
        }
        const QByteArray name = request.target().sliced(request.target().indexOf('=') + 1);
        return RawHttpServer::reply("HTTP/1.1 200 OK", "bytes of " + name);
    });
    QTemporaryDir install, state;
    const QString url = QString::fromLatin1(server.baseUrl());
    const Run first = runUpdate(install.path(), url, state.path());
    QCOMPARE(first.exitCode, 0);
    QCOMPARE(first.fetched, 2);
    const Run second = runUpdate(install.path(), url, state.path());
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.fetched, 0);
    QCOMPARE(fixtures::readFile(install.path() + u"/common.ini"_s),
             QByteArray("bytes of common.ini"));

    QList<RawHttpServer::Request> listings;
    for (const RawHttpServer::Request& r : server.requests())
        if (r.target().startsWith("/folderlist"))
            listings.append(r);
    QCOMPARE(listings.size(), 2);
    QVERIFY(listings.first().header("If-None-Match").isEmpty());
    QCOMPARE(listings.last().header("If-None-Match"),
             sendsTag ? QByteArray("\"fixed\"") : QByteArray());
    QVERIFY(listings.last().header("Accept-Encoding").contains("gzip"));
}

// Behind the shipped nginx site: the cache revalidates its copy with the
// server, and the workstation still gets a 304 for the listing it kept.
void KeptListingTest::throughNginxSite() {
    if (ShippedNginxSite::program().isEmpty())
        QSKIP(ShippedNginxSite::missing);
    Central central;
    QTemporaryDir install, state;
    ServerProgram server(central.root.path(), {u"--max-per-address"_s, u"0"_s});
    QVERIFY(server.port() > 0);
    ShippedNginxSite cache(server.port());
    QVERIFY2(cache.up(), cache.output().constData());
    const QString url = u"http://127.0.0.1:%1"_s.arg(cache.port());

    QCOMPARE(runUpdate(install.path(), url, state.path()).fetched, 3);
    const Run second = runUpdate(install.path(), url, state.path());
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(second.fetched, 0);

    // What the second run asked for, as the workstation's client sees the answer.
    const std::optional<update::KeptListing> kept =
        update::KeptListing::read(keptPathIn(state, install), url);
    QVERIFY(kept.has_value());
    QCOMPARE(kept->count(), 3);
    TRESTClientFileList client(url);
    client.setKeptETag(kept->etag());
    int read = 0;
    QVERIFY(client.Execute(u"\\"_s, u"*.*"_s, true, [&read](protocol::TFileInfoDTO&&) { ++read; }));
    QVERIFY(client.NotModified());
    QCOMPARE(read, 0);

    // The origin sent the listing once and confirmed the cache's copy since.
    const QList<QPair<int, qint64>> answers = listingAnswers(server.stop());
    QVERIFY(answers.size() >= 2);
    QCOMPARE(answers.first().first, 200);
    for (qsizetype i = 1; i < answers.size(); ++i)
        QCOMPARE(answers.at(i), qMakePair(304, qint64(0)));
}

QTEST_GUILESS_MAIN(KeptListingTest)
#include "tst_kept_listing.moc"
