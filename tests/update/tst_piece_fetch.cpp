// A file installed through the pieces the real quorvia-publish made and the
// real file server serves, with keys and signatures by the real minisign:
// from the previous release, from several releases back, from a file of no
// release, and with pieces missing, cut, damaged or of another file. Every
// case ends with the signed bytes, through pieces or through the whole file;
// and eight workstations behind the shipped nginx site cost the origin the
// pieces of one.

#include "nginx_site.h"
#include "publisher.h"
#include "running_file_server.h"
#include "test_files.h"
#include "test_process.h"

#include "platform/datetime.h"
#include "protocol/manifest.h"
#include "protocol/pieces.h"
#include "update/piece_fetch.h"
#include "update/signed_manifest.h"

#include <QDir>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using test_files::readFile;
using test_files::writeFile;
using update::PieceRoute;

Q_DECLARE_METATYPE(update::PieceRoute)

namespace {

const QString Module = u"Mod.exe"_s;
constexpr int Releases = 7; // v0 .. v6; v6 is served
constexpr qsizetype ModuleBytes = qsizetype{1} << 20;

// Text-like bytes that compress as a module does, the same on every run.
QByteArray moduleBytes() {
    static const char* words[] = {
        "CALL ",    "MOV ",     "PUSH ", "ret\n", "Relatorio", "Paciente", "\x00\x00\x00\x00",
        "\xff\xfe", "Quorvia ", "jmp 0x"};
    QRandomGenerator random(20240611);
    QByteArray out;
    while (out.size() < ModuleBytes) {
        out += words[random.bounded(10)];
        if (random.bounded(8) == 0)
            out += QByteArray::number(random.generate(), 16);
    }
    out.truncate(ModuleBytes);
    return out;
}

QByteArray randomBytes(QRandomGenerator& random, int size) {
    QByteArray out(size, Qt::Uninitialized);
    for (char& c : out)
        c = char(random.bounded(256));
    return out;
}

// The next release of a module: a few scattered edits, an insertion, a deletion.
QByteArray nextRelease(QByteArray content, int release) {
    QRandomGenerator random(quint32(1000 + release));
    for (int i = 0; i < 4; ++i)
        content.replace(random.bounded(int(content.size()) - 256), 256, randomBytes(random, 256));
    content.insert(random.bounded(int(content.size())), randomBytes(random, 1500));
    content.remove(random.bounded(int(content.size()) - 500), 500);
    return content;
}

QString piecesIn(const QString& root) {
    return root + u'/' + protocol::piecesFolderName();
}

QString pieceFile(const QString& root, const QByteArray& name) {
    return piecesIn(root) + u'/' + QString::fromLatin1(name);
}

QByteArray sha(const QByteArray& bytes) {
    return test_files::sha256Of(bytes);
}

void copyTree(const QString& from, const QString& to) {
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + u'/' + QDir(from).relativeFilePath(path);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::copy(path, target);
    }
}

// Bytes of the /piece/ answers in a server log ("... 200 BYTES DURATION").
QPair<int, qint64> pieceTraffic(const QStringList& log) {
    QPair<int, qint64> traffic{0, 0};
    for (const QString& line : log) {
        if (!line.contains(u"\"GET /piece/"_s))
            continue;
        const QStringList fields = line.split(u' ');
        ++traffic.first;
        traffic.second += fields.value(fields.size() - 2).toLongLong();
    }
    return traffic;
}

} // namespace

class PieceFetchTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void installs_data();
    void installs();
    void eightWorkstationsThroughNginx();

private:
    // Installs the served release into a folder holding installed (none when
    // empty) from root served as it is; returns the route taken.
    PieceRoute install(const QString& root, const QString& url, const QString& folder,
                       const QByteArray& installed);

    Publisher m_publisher;
    QTemporaryDir m_central;
    QList<QByteArray> m_versions;
};

void PieceFetchTest::initTestCase() {
    QVERIFY2(m_publisher.ready(), "minisign is needed (scripts/install-deps.sh)");
    QByteArray content = moduleBytes();
    for (int release = 0; release < Releases; ++release) {
        if (release > 0)
            content = nextRelease(content, release);
        m_versions << content;
        writeFile(m_central.filePath(Module), content);
        writeFile(m_central.filePath(u"Leia-me.txt"_s), "release " + QByteArray::number(release));
        const test_process::Outcome published = test_process::run(
            QStringLiteral(QUORVIA_PUBLISH_BINARY),
            {u"--root"_s, m_central.path(), u"--sign"_s, m_publisher.secretFile()}, 120000);
        QVERIFY2(published.exitCode == 0, qPrintable(published.err));
    }
    // The pieces folder is no file of the release, and holds the pieces files
    // of the newest five releases only, each signed.
    const protocol::Manifest manifest =
        protocol::Manifest::fromJson(readFile(m_central.filePath(protocol::manifestFileName())));
    QCOMPARE(manifest.files().size(), std::size_t(2));
    const QDir pieces(piecesIn(m_central.path()));
    QCOMPARE(pieces.entryList({u"m-*"_s}, QDir::Files).size(), 10);
    QCOMPARE(pieces.entryList({u"m-*.minisig"_s}, QDir::Files).size(), 5);
    QCOMPARE(pieces.entryList({u"z-*"_s}, QDir::Files).size(), 5);
    QVERIFY(pieces.entryList({u"tmp-*"_s}, QDir::Files).isEmpty());
}

PieceRoute PieceFetchTest::install(const QString& root, const QString& url, const QString& folder,
                                   const QByteArray& installed) {
    if (!installed.isNull())
        writeFile(folder + u'/' + Module, installed);
    const QByteArray manifest = readFile(root + u'/' + protocol::manifestFileName());
    update::PieceSource source(
        url, update::publisherKeys(QString::fromLatin1(m_publisher.publicKeyLine())), manifest);
    const QByteArray served = m_versions.constLast();
    const platform::TDateTime age = test_files::ageOf(root + u'/' + Module);
    const protocol::TFileInfoDTO central(Module, age, served.size(), sha(served));
    PieceRoute route = PieceRoute::Whole;
    update::updateFileFromPieces(source, folder, Module, central, true,
                                 update::TExpectedContent{served.size(), sha(served), true},
                                 &route);
    return route;
}

void PieceFetchTest::installs_data() {
    QTest::addColumn<int>("installed"); // the release installed; -1 none, -2 one of no release
    QTest::addColumn<QString>("damage");
    QTest::addColumn<PieceRoute>("route");
    const int previous = Releases - 2;
    QTest::newRow("cold: compressed") << -1 << QString() << PieceRoute::Compressed;
    QTest::newRow("previous release: patch") << previous << QString() << PieceRoute::Patch;
    QTest::newRow("three releases back: patch") << Releases - 4 << QString() << PieceRoute::Patch;
    QTest::newRow("five releases back: chunks") << Releases - 6 << QString() << PieceRoute::Chunks;
    QTest::newRow("a file of no release: chunks") << -2 << QString() << PieceRoute::Chunks;
    // A patch that fails is followed by the chunks; any other failure by the whole file.
    QTest::newRow("patch cut") << previous << u"cut patch"_s << PieceRoute::Chunks;
    QTest::newRow("patch damaged") << previous << u"flip patch"_s << PieceRoute::Chunks;
    QTest::newRow("patch missing") << previous << u"remove patch"_s << PieceRoute::Chunks;
    QTest::newRow("another file's patch") << previous << u"other patch"_s << PieceRoute::Chunks;
    QTest::newRow("compressed cut") << -1 << u"cut compressed"_s << PieceRoute::Whole;
    QTest::newRow("compressed damaged") << -1 << u"flip compressed"_s << PieceRoute::Whole;
    QTest::newRow("compressed missing") << -1 << u"remove compressed"_s << PieceRoute::Whole;
    QTest::newRow("chunks damaged") << Releases - 6 << u"flip chunks"_s << PieceRoute::Whole;
    QTest::newRow("another file's index") << Releases - 6 << u"other index"_s << PieceRoute::Whole;
    QTest::newRow("pieces file not signed") << previous << u"bad signature"_s << PieceRoute::Whole;
    QTest::newRow("another release's pieces file")
        << previous << u"other pieces file"_s << PieceRoute::Whole;
}

void PieceFetchTest::installs() {
    QFETCH(int, installed);
    QFETCH(QString, damage);
    QFETCH(PieceRoute, route);
    QTemporaryDir root, folder;
    copyTree(m_central.path(), root.path());
    const QByteArray served = m_versions.constLast();
    const QByteArray previous = m_versions.at(Releases - 2);
    const QByteArray patch = protocol::patchPieceName(sha(previous), sha(served));
    const QByteArray compressed = protocol::compressedPieceName(sha(served));
    const QByteArray manifestSha = sha(readFile(root.filePath(protocol::manifestFileName())));
    const auto flip = [](const QString& path) {
        QByteArray bytes = readFile(path);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
        writeFile(path, bytes);
    };
    if (damage == u"cut patch"_s)
        writeFile(pieceFile(root.path(), patch), readFile(pieceFile(root.path(), patch)).left(100));
    else if (damage == u"flip patch"_s)
        flip(pieceFile(root.path(), patch));
    else if (damage == u"remove patch"_s)
        QVERIFY(QFile::remove(pieceFile(root.path(), patch)));
    else if (damage == u"other patch"_s)
        writeFile(
            pieceFile(root.path(), patch),
            readFile(pieceFile(root.path(), protocol::patchPieceName(
                                                sha(m_versions.at(Releases - 3)), sha(served)))));
    else if (damage == u"cut compressed"_s)
        writeFile(pieceFile(root.path(), compressed),
                  readFile(pieceFile(root.path(), compressed)).chopped(10));
    else if (damage == u"flip compressed"_s)
        flip(pieceFile(root.path(), compressed));
    else if (damage == u"remove compressed"_s)
        QVERIFY(QFile::remove(pieceFile(root.path(), compressed)));
    else if (damage == u"flip chunks"_s) {
        for (const QString& name : QDir(piecesIn(root.path())).entryList({u"c-*"_s}))
            flip(piecesIn(root.path()) + u'/' + name);
    } else if (damage == u"other index"_s)
        writeFile(pieceFile(root.path(), protocol::chunkIndexPieceName(sha(served))),
                  readFile(pieceFile(root.path(), protocol::chunkIndexPieceName(sha(previous)))));
    else if (damage == u"bad signature"_s)
        writeFile(pieceFile(root.path(), protocol::piecesSignaturePieceName(manifestSha)),
                  readFile(root.filePath(protocol::manifestSignatureFileName())));
    else if (damage == u"other pieces file"_s) {
        // A release's own pieces file and signature, under this manifest's name.
        const QStringList others =
            QDir(piecesIn(root.path())).entryList({u"m-*.minisig"_s}, QDir::Files, QDir::Time);
        QString other;
        for (const QString& name : others)
            if (!name.contains(QString::fromLatin1(manifestSha.toHex())))
                other = name.chopped(8);
        QVERIFY(!other.isEmpty());
        const QString folderPath = piecesIn(root.path()) + u'/';
        writeFile(pieceFile(root.path(), protocol::piecesFilePieceName(manifestSha)),
                  readFile(folderPath + other));
        writeFile(pieceFile(root.path(), protocol::piecesSignaturePieceName(manifestSha)),
                  readFile(folderPath + other + u".minisig"_s));
    }
    QByteArray held;
    if (installed >= 0)
        held = m_versions.at(installed);
    else if (installed == -2) // the served release with edits of its own, never published
        held = nextRelease(served, 99);

    RunningFileServer server(root.path(), 4);
    const PieceRoute taken = install(root.path(), server.url(), folder.path(), held);
    QCOMPARE(readFile(folder.filePath(Module)), served);
    QCOMPARE(taken, route);
    server.stop();
    const QPair<int, qint64> traffic = pieceTraffic(server.log());
    // What each way may cost, pieces file and signature included.
    if (route == PieceRoute::Patch)
        QVERIFY2(traffic.second < ModuleBytes / 50, qPrintable(QString::number(traffic.second)));
    else if (route == PieceRoute::Chunks)
        QVERIFY2(traffic.second < ModuleBytes / 2, qPrintable(QString::number(traffic.second)));
    else if (route == PieceRoute::Compressed)
        QVERIFY2(traffic.second < ModuleBytes * 3 / 4, qPrintable(QString::number(traffic.second)));
}

// Eight workstations on the previous release take the new one through the
// shipped nginx site: the origin sends each piece once.
void PieceFetchTest::eightWorkstationsThroughNginx() {
    if (ShippedNginxSite::program().isEmpty())
        QSKIP(ShippedNginxSite::missing);
    server::ServerLimits limits;
    limits.threads = 4;
    limits.maxPerAddress = 0;
    RunningFileServer origin(m_central.path(), limits);
    ShippedNginxSite cache(origin.port());
    QVERIFY2(cache.up(), cache.output().constData());
    const QString url = u"http://127.0.0.1:%1"_s.arg(cache.port());
    for (int workstation = 0; workstation < 8; ++workstation) {
        QTemporaryDir folder;
        QCOMPARE(install(m_central.path(), url, folder.path(), m_versions.at(Releases - 2)),
                 PieceRoute::Patch);
        QCOMPARE(readFile(folder.filePath(Module)), m_versions.constLast());
    }
    origin.stop();
    // One workstation's pieces: the pieces file, its signature, the patch.
    const QPair<int, qint64> traffic = pieceTraffic(origin.log());
    QCOMPARE(traffic.first, 3);
    const QByteArray patch = readFile(
        pieceFile(m_central.path(), protocol::patchPieceName(sha(m_versions.at(Releases - 2)),
                                                             sha(m_versions.constLast()))));
    QVERIFY(traffic.second >= patch.size());
    QVERIFY(traffic.second < patch.size() + 8192);
}

QTEST_GUILESS_MAIN(PieceFetchTest)
#include "tst_piece_fetch.moc"
