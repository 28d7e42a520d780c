// The signed manifest a workstation keeps between runs, asked for again with
// the server's tags: real quorvia-update runs with a publisher's key against
// the real file server (directly and behind the shipped nginx site), and
// against servers that know nothing of tags. What moved is read from the
// servers' access logs.

#include "update_fixtures.h"

#include "client/rest_clients.h"
#include "nginx_site.h"
#include "protocol/file_list_json.h"
#include "protocol/manifest.h"
#include "publisher.h"
#include "raw_http_server.h"
#include "server_program.h"
#include "test_process.h"
#include "update/kept_listing.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using fixtures::centralAge;
using fixtures::plusMs;
using fixtures::readFile;
using fixtures::writeFile;

namespace {

// One answer in an access log: '"GET TARGET" STATUS BYTES' (the server's),
// '"GET TARGET HTTP/1.1" STATUS BYTES' (nginx's).
struct Answer {
    QString target;
    int status = 0;
    qint64 bytes = 0;
};

// The answers of a log, run by run: each run starts with its listing request.
QList<QList<Answer>> runsIn(const QByteArray& log) {
    static const QRegularExpression line(u"\"[A-Z]+ ([^\" ]+)[^\"]*\" (\\d+) (\\d+)"_s);
    QList<QList<Answer>> runs;
    for (auto it = line.globalMatch(QString::fromUtf8(log)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const Answer answer{m.captured(1), m.captured(2).toInt(), m.captured(3).toLongLong()};
        if (answer.target.startsWith(u"/folderlist"_s) || runs.isEmpty())
            runs.append(QList<Answer>());
        runs.last().append(answer);
    }
    return runs;
}

const QString manifestTarget = u"/download?file=quorvia-manifest.json"_s;
const QString signatureTarget = u"/download?file=quorvia-manifest.json.minisig"_s;

// The statuses of a run's answers for the manifest (M) and its signature (S), in
// order: "M304 S304".
QString manifestAnswers(const QList<Answer>& run) {
    QStringList seen;
    for (const Answer& a : run) {
        if (a.target == manifestTarget)
            seen << u"M%1"_s.arg(a.status);
        else if (a.target == signatureTarget)
            seen << u"S%1"_s.arg(a.status);
    }
    return seen.join(u' ');
}

qint64 bodyBytes(const QList<Answer>& run) {
    qint64 sum = 0;
    for (const Answer& a : run)
        sum += a.bytes;
    return sum;
}

// A central copy with the module, a shared support file and a report, published.
struct Central {
    QTemporaryDir root;
    explicit Central(const Publisher& publisher) {
        writeFile(root.path(), u"SysAdmin.exe"_s, "MZ signed module", centralAge());
        writeFile(root.path(), u"common.ini"_s, "ini", centralAge());
        writeFile(root.path(), u"Relatorio/RelSysAdmin.rav"_s, "rav", centralAge());
        published = publisher.publish(root.path());
    }
    QString published; // minisign's complaint, or empty
};

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
    int fetched = -1;
};

// One workstation: its installation, holding to the publisher's key, and its
// state folder.
struct Workstation {
    QTemporaryDir dir;
    QTemporaryDir state;

    Workstation(const QString& url, const QByteArray& key) {
        writeFile(dir.path(), u"Quorvia.ini"_s,
                  "[Servidor]\nurl=" + url.toUtf8() + "\nChave Publica=" + key + "\n");
    }
    // A run of the module and the shared files; mode: "--repair", "--verify" or none.
    Run update(const QString& mode = {}) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_STATE_HOME"_s, state.path());
        QStringList arguments{u"--dir"_s, dir.path(), u"--module"_s, u"SysAdmin.exe"_s,
                              u"--shared-files"_s};
        if (!mode.isEmpty())
            arguments << mode;
        const test_process::Outcome outcome =
            test_process::run(QStringLiteral(QUORVIA_UPDATE_BINARY), arguments, 60000, environment);
        Run run{outcome.exitCode, outcome.out, outcome.err};
        static const QRegularExpression fetched(u"fetched (\\d+)"_s);
        if (const QRegularExpressionMatch m = fetched.match(run.out); m.hasMatch())
            run.fetched = m.captured(1).toInt();
        return run;
    }
    QString tagsPath() const {
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        return update::KeptManifestTags::pathFor(dir.path());
    }
    QString kept(const QString& name) const { return dir.filePath(name); }
};

} // namespace

class KeptManifestTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void signedNoOpAsksWithTags_data();
    void signedNoOpAsksWithTags();
    void changedManifestFetchedWhole_data();
    void changedManifestFetchedWhole();
    void keptCopyNotTrusted_data();
    void keptCopyNotTrusted();
    void serverWithoutValidators_data();
    void serverWithoutValidators();

private:
    Publisher m_publisher;
};

void KeptManifestTest::initTestCase() {
    QVERIFY2(m_publisher.ready(), "minisign (Debian package minisign) must be installed");
}

// Runs that need the manifest (--repair fetches it every run, --verify too)
// ask for it and its signature with the kept tags and get 304s: nothing but
// headers moves, directly and through the shipped nginx site.
void KeptManifestTest::signedNoOpAsksWithTags_data() {
    QTest::addColumn<bool>("throughNginx");
    QTest::addColumn<QString>("mode");
    QTest::newRow("direct, --repair") << false << u"--repair"_s;
    QTest::newRow("direct, --verify") << false << u"--verify"_s;
    QTest::newRow("through nginx, --repair") << true << u"--repair"_s;
}

void KeptManifestTest::signedNoOpAsksWithTags() {
    QFETCH(bool, throughNginx);
    QFETCH(QString, mode);
    if (throughNginx && ShippedNginxSite::program().isEmpty())
        QSKIP(ShippedNginxSite::missing);
    Central central(m_publisher);
    QCOMPARE(central.published, QString());
    ServerProgram server(central.root.path(), {u"--max-per-address"_s, u"0"_s});
    QVERIFY(server.port() > 0);
    std::optional<ShippedNginxSite> cache;
    QString url = server.url();
    if (throughNginx) {
        cache.emplace(server.port());
        QVERIFY2(cache->up(), cache->output().constData());
        url = u"http://127.0.0.1:%1"_s.arg(cache->port());
    }
    const Workstation station(url, m_publisher.publicKeyLine());

    const Run first = station.update();
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QCOMPARE(first.fetched, 3);
    QVERIFY(QFile::exists(station.tagsPath()));
    for (int i = 0; i < 2; ++i) {
        const Run noOp = station.update(mode);
        QVERIFY2(noOp.exitCode == 0, qPrintable(noOp.err + noOp.out));
        QCOMPARE(noOp.fetched, 0);
    }
    // The kept copy is still the central one, byte for byte.
    QCOMPARE(readFile(station.kept(u"quorvia-manifest.json"_s)),
             readFile(central.root.filePath(u"quorvia-manifest.json"_s)));

    if (throughNginx) {
        // nginx answered the workstation's runs: the first fetched both whole,
        // every later one was told they had not changed.
        const QList<QList<Answer>> runs = runsIn(cache->accessLog());
        QCOMPARE(runs.size(), 3);
        QCOMPARE(manifestAnswers(runs.at(0)), u"M200 S200"_s);
        for (int i = 1; i < 3; ++i) {
            QCOMPARE(manifestAnswers(runs.at(i)), u"M304 S304"_s);
            QVERIFY2(bodyBytes(runs.at(i)) < 4096, qPrintable(QString::number(bodyBytes(runs[i]))));
        }
        // The origin sent each file's bytes once.
        qint64 manifestBodies = 0;
        for (const QList<Answer>& run : runsIn(server.stop()))
            for (const Answer& a : run)
                if (a.target == manifestTarget && a.status == 200)
                    ++manifestBodies;
        QCOMPARE(manifestBodies, 1);
        return;
    }
    const QList<QList<Answer>> runs = runsIn(server.stop());
    QCOMPARE(runs.size(), 3);
    QCOMPARE(manifestAnswers(runs.at(0)), u"M200 S200"_s);
    QVERIFY(runs.at(0).size() > 2);
    for (int i = 1; i < 3; ++i) {
        QCOMPARE(manifestAnswers(runs.at(i)), u"M304 S304"_s);
        // A repair reads the listing afresh; a check is answered 304 for it
        // too, and moves no more than a fleet report's answer besides.
        const qint64 listing = runs.at(i).first().bytes;
        QCOMPARE(runs.at(i).first().status, mode == u"--repair"_s ? 200 : 304);
        QVERIFY2(bodyBytes(runs.at(i)) - listing < 4096,
                 qPrintable(QString::number(bodyBytes(runs.at(i)))));
        if (mode == u"--verify"_s)
            QVERIFY(bodyBytes(runs.at(i)) < 4096);
    }
}

// A manifest published again is fetched whole, though asked for with the tag,
// and held to the key: signed, it installs the change and is kept; with the
// old signature beside it, it is refused and nothing is installed.
void KeptManifestTest::changedManifestFetchedWhole_data() {
    QTest::addColumn<bool>("signedAgain");
    QTest::newRow("signed again") << true;
    QTest::newRow("old signature left beside it") << false;
}

void KeptManifestTest::changedManifestFetchedWhole() {
    QFETCH(bool, signedAgain);
    Central central(m_publisher);
    QCOMPARE(central.published, QString());
    ServerProgram server(central.root.path());
    QVERIFY(server.port() > 0);
    const Workstation station(server.url(), m_publisher.publicKeyLine());
    QCOMPARE(station.update().fetched, 3);
    QCOMPARE(station.update(u"--repair"_s).exitCode, 0);

    const QByteArray oldSignature =
        readFile(central.root.filePath(u"quorvia-manifest.json.minisig"_s));
    writeFile(central.root.path(), u"common.ini"_s, "ini, changed", plusMs(centralAge(), 1000));
    QCOMPARE(m_publisher.publish(central.root.path()), QString());
    if (!signedAgain)
        writeFile(central.root.path(), u"quorvia-manifest.json.minisig"_s, oldSignature);
    const QByteArray manifest = readFile(central.root.filePath(u"quorvia-manifest.json"_s));

    const Run changed = station.update();
    if (signedAgain) {
        QVERIFY2(changed.exitCode == 0, qPrintable(changed.err));
        QCOMPARE(changed.fetched, 1);
        QCOMPARE(readFile(station.kept(u"common.ini"_s)), QByteArray("ini, changed"));
        QCOMPARE(readFile(station.kept(u"quorvia-manifest.json"_s)), manifest);
        QVERIFY2(station.update(u"--repair"_s).exitCode == 0, "the run after the change");
    } else {
        QVERIFY(changed.exitCode != 0);
        QVERIFY2(changed.err.contains(u"signature is not valid"_s), qPrintable(changed.err));
        QCOMPARE(readFile(station.kept(u"common.ini"_s)), QByteArray("ini"));
        QVERIFY(readFile(station.kept(u"quorvia-manifest.json"_s)) != manifest);
    }

    const QList<QList<Answer>> runs = runsIn(server.stop());
    QCOMPARE(runs.size(), signedAgain ? 4 : 3);
    // The new manifest came whole, its own size in the log; so did the
    // signature, written again either way.
    QCOMPARE(manifestAnswers(runs.at(2)), u"M200 S200"_s);
    for (const Answer& a : runs.at(2))
        if (a.target == manifestTarget)
            QCOMPARE(a.bytes, manifest.size());
    if (signedAgain)
        QCOMPARE(manifestAnswers(runs.at(3)), u"M304 S304"_s);
}

// A kept copy that is damaged or gone, or tags that are, is asked for whole;
// and bytes a 304 handed back are held to the key as downloaded ones are: a
// forged copy with tags made to fit is refused, and the files are fetched whole.
void KeptManifestTest::keptCopyNotTrusted_data() {
    QTest::addColumn<QString>("harm");
    QTest::addColumn<QString>("answers"); // of the harmed run
    QTest::newRow("a byte of the manifest changed") << u"manifest byte"_s << u"M200 S304"_s;
    QTest::newRow("a byte of the signature changed") << u"signature byte"_s << u"M304 S200"_s;
    QTest::newRow("the manifest removed") << u"manifest removed"_s << u"M200 S200"_s;
    QTest::newRow("the tags damaged") << u"tags byte"_s << u"M200 S200"_s;
    QTest::newRow("a forged copy, tags made to fit") << u"forged"_s << u"M304 S304 M200 S200"_s;
}

void KeptManifestTest::keptCopyNotTrusted() {
    QFETCH(QString, harm);
    QFETCH(QString, answers);
    Central central(m_publisher);
    QCOMPARE(central.published, QString());
    ServerProgram server(central.root.path());
    QVERIFY(server.port() > 0);
    const Workstation station(server.url(), m_publisher.publicKeyLine());
    QCOMPARE(station.update().fetched, 3);

    const QString manifestPath = station.kept(u"quorvia-manifest.json"_s);
    const QString signaturePath = station.kept(u"quorvia-manifest.json.minisig"_s);
    const QString tagsPath = station.tagsPath();
    const auto flipByte = [](const QString& path) {
        QByteArray bytes = readFile(path);
        QVERIFY(!bytes.isEmpty());
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
        writeFile(QFileInfo(path).path(), QFileInfo(path).fileName(), bytes);
    };
    if (harm == u"manifest byte")
        flipByte(manifestPath);
    else if (harm == u"signature byte")
        flipByte(signaturePath);
    else if (harm == u"manifest removed")
        QVERIFY(QFile::remove(manifestPath));
    else if (harm == u"tags byte")
        flipByte(tagsPath);
    else {
        // Another manifest under the same signature, and tags that say it is
        // the one the server sent.
        std::optional<update::KeptManifestTags> tags =
            update::KeptManifestTags::read(tagsPath, server.url());
        QVERIFY(tags.has_value());
        const QByteArray forged = protocol::Manifest({{u"SysAdmin.exe"_s, 5, QByteArray(32, 'f')},
                                                      {u"common.ini"_s, 3, QByteArray(32, 'f')}})
                                      .toJson();
        writeFile(station.dir.path(), u"quorvia-manifest.json"_s, forged);
        tags->manifest.sha256 = QCryptographicHash::hash(forged, QCryptographicHash::Sha256);
        QVERIFY(tags->write(tagsPath, server.url()));
    }

    const Run repaired = station.update(u"--repair"_s);
    QVERIFY2(repaired.exitCode == 0, qPrintable(repaired.err + repaired.out));
    QCOMPARE(repaired.fetched, 0);
    // The kept copy is the central one again; the next run is answered 304.
    QCOMPARE(readFile(manifestPath), readFile(central.root.filePath(u"quorvia-manifest.json"_s)));
    QCOMPARE(readFile(signaturePath),
             readFile(central.root.filePath(u"quorvia-manifest.json.minisig"_s)));
    QCOMPARE(station.update(u"--repair"_s).exitCode, 0);

    const QList<QList<Answer>> runs = runsIn(server.stop());
    QCOMPARE(runs.size(), 3);
    QCOMPARE(manifestAnswers(runs.at(1)), answers);
    QCOMPARE(manifestAnswers(runs.at(2)), u"M304 S304"_s);
}

// A server that sends no tags, or ignores If-None-Match, works as before: the
// manifest and its signature come whole every time.
void KeptManifestTest::serverWithoutValidators_data() {
    QTest::addColumn<bool>("sendsTags");
    QTest::newRow("no tags") << false;
    QTest::newRow("tags, If-None-Match ignored") << true;
}

void KeptManifestTest::serverWithoutValidators() {
    QFETCH(bool, sendsTags);
    QTemporaryDir root;
    writeFile(root.path(), u"SysAdmin.exe"_s, "MZ signed module", centralAge());
    QCOMPARE(m_publisher.publish(root.path()), QString());
    protocol::FileListWriter writer;
    writer.append(protocol::TFileInfoDTO(u"SysAdmin.exe"_s, centralAge()));
    const QByteArray listing = writer.finish();
    RawHttpServer server([&](const RawHttpServer::Request& request) {
        if (request.target().startsWith("/folderlist"))
            return RawHttpServer::reply("HTTP/1.1 200 OK", listing, "application/json");
        if (!request.target().startsWith("/download"))
            return RawHttpServer::reply("HTTP/1.1 404 Not Found", "not here");
        const QByteArray name = QByteArray::fromPercentEncoding(
            request.target().sliced(request.target().indexOf('=') + 1));
        RawHttpServer::Reply reply = RawHttpServer::reply(
            "HTTP/1.1 200 OK", readFile(root.filePath(QString::fromUtf8(name))));
        if (sendsTags)
            reply.head += "\r\nETag: \"" + name + "\"";
        return reply;
    });
    const Workstation station(QString::fromLatin1(server.baseUrl()), m_publisher.publicKeyLine());
    const Run first = station.update();
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QCOMPARE(first.fetched, 1);
    for (int i = 0; i < 2; ++i) {
        const Run again = station.update(u"--repair"_s);
        QVERIFY2(again.exitCode == 0, qPrintable(again.err + again.out));
        QCOMPARE(again.fetched, 0);
    }

    QList<RawHttpServer::Request> manifests;
    for (const RawHttpServer::Request& r : server.requests())
        if (r.target() == manifestTarget.toUtf8())
            manifests.append(r);
    QCOMPARE(manifests.size(), 3);
    QVERIFY(manifests.first().header("If-None-Match").isEmpty());
    for (qsizetype i = 1; i < manifests.size(); ++i)
        QCOMPARE(manifests.at(i).header("If-None-Match"),
                 sendsTags ? QByteArray("\"quorvia-manifest.json\"") : QByteArray());
    QCOMPARE(QFile::exists(station.tagsPath()), sendsTags);
}

QTEST_GUILESS_MAIN(KeptManifestTest)
#include "tst_kept_manifest.moc"
