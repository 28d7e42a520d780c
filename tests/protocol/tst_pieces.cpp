// The pieces' rules: their names, where chunks end, the chunk index and the
// pieces file read strictly, which pieces a publish keeps, and zstd patches
// bounded on the way in.

#include "protocol/piece_codec.h"
#include "protocol/pieces.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

using namespace Qt::StringLiterals;
using protocol::ChunkRule;

namespace {

// A 32-byte value, the length of a SHA-256 digest, with every byte equal to fill, so two different
// fill characters give two different digests.
QByteArray digest(char fill) {
    return QByteArray(32, fill);
}

// The 64 hex digits of digest(fill), in lower case as QByteArray::toHex writes them; hex('\x11')
// is "11" repeated 32 times.
QByteArray hex(char fill) {
    return digest(fill).toHex();
}

// Bytes drawn from a generator seeded with from, so a given seed always yields the same content
// and every run chunks and patches the same data; bounded(256) gives each byte a value from 0 to
// 255.
QByteArray randomBytes(quint32 from, qsizetype size) {
    QRandomGenerator random(from);
    QByteArray out(size, Qt::Uninitialized);
    for (char& c : out)
        c = char(random.bounded(256));
    return out;
}

// The end offsets chunkEnds finds in data; going by the rows below, each end is exclusive and the
// last one equals data.size().
std::vector<qint64> endsOf(const QByteArray& data, const ChunkRule& rule) {
    return protocol::chunkEnds(reinterpret_cast<const unsigned char*>(data.constData()),
                               data.size(), rule);
}

// The chunks of data as their bytes.
QList<QByteArray> chunksOf(const QByteArray& data, const ChunkRule& rule) {
    // Each chunk runs from the previous end (0 for the first) up to the next end, so the chunks
    // placed one after another give back data.
    QList<QByteArray> chunks;
    qint64 at = 0;
    for (const qint64 end : endsOf(data, rule)) {
        chunks << data.mid(at, end - at);
        at = end;
    }
    return chunks;
}

// Decodes piece the way a download would arrive: it is fed in 1000-byte slices, so the decoder
// must carry its state from one feed to the next, and every byte it emits is appended to out.
// finish() comes only after the last slice. Any EPiecesError from feed or finish goes to the
// caller.
QByteArray decode(const QByteArray& piece, int windowLog, qint64 maxOutput,
                  const QByteArray& prefix = {}) {
    QByteArray out;
    protocol::PieceDecoder decoder(windowLog, maxOutput, prefix);
    // In small steps, as a network hands it over.
    for (qsizetype at = 0; at < piece.size(); at += 1000)
        decoder.feed(
            piece.constData() + at, std::size_t(std::min<qsizetype>(1000, piece.size() - at)),
            [&out](const char* data, std::size_t size) { out.append(data, qsizetype(size)); });
    decoder.finish();
    return out;
}

// Compresses data at level 3 into out through the sink; prefix is the earlier version a patch is
// made against, and windowLog is handed on unchanged, 0 unless the caller gives one.
QByteArray compress(const QByteArray& data, const QByteArray& prefix = {}, int windowLog = 0) {
    QByteArray out;
    protocol::compressPiece(
        data, 3,
        [&out](const char* bytes, std::size_t size) { out.append(bytes, qsizetype(size)); }, prefix,
        windowLog);
    return out;
}

} // namespace

// Data-driven Qt Test cases: each slot with a _data twin runs once per row that twin adds.
class PiecesTest : public QObject {
    Q_OBJECT
private slots:
    void pieceNames_data();
    void pieceNames();
    void namesOfPieces();
    void chunkBoundaries_data();
    void chunkBoundaries();
    void chunksFollowTheContent_data();
    void chunksFollowTheContent();
    void chunkIndex_data();
    void chunkIndex();
    void piecesFile_data();
    void piecesFile();
    void piecesFileRoundTrip();
    void keptReleases_data();
    void keptReleases();
    void pruned_data();
    void pruned();
    void patches_data();
    void patches();
};

// Each row is a name and whether isPieceName accepts it: a known kind letter and '-', then exactly
// 64 lower-case hex digits (two joined by '-' for a patch), with ".minisig" allowed only after a
// pieces file name.
void PiecesTest::pieceNames_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("piece");
    QTest::newRow("compressed") << "z-" + hex('\x11') << true;
    QTest::newRow("index") << "i-" + hex('\x22') << true;
    QTest::newRow("chunk") << "c-" + hex('\x33') << true;
    QTest::newRow("patch") << "p-" + hex('\x11') + '-' + hex('\x22') << true;
    QTest::newRow("pieces file") << "m-" + hex('\x44') << true;
    QTest::newRow("its signature") << "m-" + hex('\x44') + ".minisig" << true;
    QTest::newRow("another kind") << "x-" + hex('\x11') << false;
    // The same digest in upper case is refused, so a name matches only one spelling.
    QTest::newRow("upper-case hex") << "z-" + hex('\xab').toUpper() << false;
    // 63 digits here and 65 in the next row: the digest length is exact.
    QTest::newRow("short digest") << "z-" + hex('\x11').chopped(1) << false;
    QTest::newRow("long digest") << "z-" + hex('\x11') + '0' << false;
    // A signature name is accepted only for an "m-" pieces file, not for a chunk.
    QTest::newRow("signature of a chunk") << "c-" + hex('\x33') + ".minisig" << false;
    QTest::newRow("patch with one digest") << "p-" + hex('\x11') << false;
    QTest::newRow("patch with a slash") << "p-" + hex('\x11') + '/' + hex('\x22') << false;
    // Any path part, such as a leading "../", makes the name invalid.
    QTest::newRow("leaving the folder") << "../z-" + hex('\x11') << false;
    // A temporary's name has a prefix before the kind letter, so it is never taken for a piece.
    QTest::newRow("a temporary") << "tmp-0011-z-" + hex('\x11') << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void PiecesTest::pieceNames() {
    QFETCH(QByteArray, name);
    QFETCH(bool, piece);
    QCOMPARE(protocol::isPieceName(name), piece);
}

// Checks that the name builders and isPieceName agree: every builder's output must be accepted.
void PiecesTest::namesOfPieces() {
    // Every name made is one the server serves, and says what it holds.
    const QByteArray a = digest('\x01'), b = digest('\x02');
    const QList<QByteArray> names{
        protocol::compressedPieceName(a), protocol::patchPieceName(a, b),
        protocol::chunkIndexPieceName(a), protocol::chunkPieceName(a),
        protocol::piecesFilePieceName(a), protocol::piecesSignaturePieceName(a)};
    for (const QByteArray& name : names)
        QVERIFY2(protocol::isPieceName(name), name.constData());
    // A patch name puts the digest of the version it starts from first and the one it produces
    // second, joined by '-'.
    QCOMPARE(protocol::patchPieceName(a, b), "p-" + a.toHex() + '-' + b.toHex());
    QCOMPARE(protocol::piecesSignaturePieceName(a), "m-" + a.toHex() + ".minisig");
}

// Going by the row names, a threshold of 0 finds no content boundary, so every chunk is cut at
// maxBytes, and 1 << 32 finds one at every position, so every chunk is cut at minBytes.
void PiecesTest::chunkBoundaries_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("minBytes");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<quint64>("threshold");
    QTest::addColumn<QList<qint64>>("ends");
    const QByteArray data = randomBytes(7, 1000);
    // Empty data has no chunks, so no ends at all.
    QTest::newRow("empty") << QByteArray() << qint64(16) << qint64(64) << quint64(1)
                           << QList<qint64>{};
    // Ten bytes, fewer than minBytes (16), still make one chunk that ends at 10.
    QTest::newRow("shorter than a chunk")
        << data.left(10) << qint64(16) << qint64(64) << quint64(0) << QList<qint64>{10};
    // 200 bytes with no boundary: cuts at 64, 128 and 192, and the 8 bytes left make a last chunk
    // below minBytes that ends at 200.
    QTest::newRow("no boundary: cut at the largest")
        << data.left(200) << qint64(16) << qint64(64) << quint64(0)
        << QList<qint64>{64, 128, 192, 200};
    // 50 bytes cut at every minimum: 16, 32, 48, and the last 2 bytes end at 50.
    QTest::newRow("a boundary everywhere: cut at the smallest")
        << data.left(50) << qint64(16) << qint64(64) << (quint64(1) << 32)
        << QList<qint64>{16, 32, 48, 50};
}

void PiecesTest::chunkBoundaries() {
    QFETCH(QByteArray, data);
    QFETCH(qint64, minBytes);
    QFETCH(qint64, maxBytes);
    QFETCH(quint64, threshold);
    QFETCH(QList<qint64>, ends);
    // ChunkRule is built in the order minBytes, maxBytes, threshold; the std::vector is copied
    // into a QList only so QCOMPARE can print both sides.
    const std::vector<qint64> found = endsOf(data, ChunkRule{minBytes, maxBytes, threshold});
    QCOMPARE(QList<qint64>(found.begin(), found.end()), ends);
}

void PiecesTest::chunksFollowTheContent_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<qint64>("at");
    // Offsets into the 2 MiB buffer below, spread out so the change falls among other chunks; the
    // last row changes the very first chunk.
    QTest::newRow("insertion") << u"insert"_s << qint64(300000);
    QTest::newRow("deletion") << u"delete"_s << qint64(500000);
    QTest::newRow("overwrite") << u"overwrite"_s << qint64(700000);
    QTest::newRow("at the start") << u"insert"_s << qint64(0);
}

// One change moves the boundaries around it and no others: nearly every
// chunk of the old version is a chunk of the new one, and every chunk is
// within its bounds, about 64 KiB on average.
void PiecesTest::chunksFollowTheContent() {
    QFETCH(QString, change);
    QFETCH(qint64, at);
    // A default ChunkRule: the bounds and threshold used for real files.
    const ChunkRule rule;
    // 2 << 20 is 2 MiB (2097152 bytes), about 32 chunks at a 64 KiB average.
    const QByteArray old = randomBytes(11, 2 << 20);
    QByteArray now = old;
    // Insert puts 3000 new bytes at at, delete drops 1000 bytes there, and overwrite replaces 512
    // bytes with new random ones, keeping the size.
    if (change == u"insert"_s)
        now.insert(at, randomBytes(12, 3000));
    else if (change == u"delete"_s)
        now.remove(at, 1000);
    else
        now.replace(at, 512, randomBytes(13, 512));
    const QList<QByteArray> before = chunksOf(old, rule), after = chunksOf(now, rule);
    // The last chunk is skipped: it is whatever is left of the data and may be shorter than
    // minBytes.
    for (qsizetype i = 0; i + 1 < after.size(); ++i) {
        QVERIFY(after.at(i).size() >= rule.minBytes);
        QVERIFY(after.at(i).size() <= rule.maxBytes);
    }
    // Bytes per chunk over the whole new version, which must fall between 40000 and 100000.
    const double average = double(now.size()) / double(after.size());
    QVERIFY2(average > 40000 && average < 100000, qPrintable(QString::number(average)));
    // Chunks are compared by their bytes, so a chunk counts as shared when the old version had one
    // with exactly the same content anywhere.
    const QSet<QByteArray> kept(before.begin(), before.end());
    qsizetype shared = 0;
    for (const QByteArray& chunk : after)
        shared += kept.contains(chunk) ? 1 : 0;
    // At most two chunks may be new: the change itself, plus one neighbour when the change moves a
    // boundary.
    QVERIFY2(after.size() - shared <= 2,
             qPrintable(u"%1 of %2 chunks new"_s.arg(after.size() - shared).arg(after.size())));
}

void PiecesTest::chunkIndex_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("fileSize");
    // An empty problem means the bytes must be read and must write back to the same bytes.
    QTest::addColumn<QString>("problem"); // empty: read
    // An index entry is the 32-byte digest followed by the chunk's size and its stored size, each
    // as 4 bytes with the lowest byte first, 40 bytes in all.
    const auto entry = [](char fill, quint32 size, quint32 stored) {
        QByteArray out = digest(fill);
        for (const quint32 v : {size, stored})
            for (int i = 0; i < 4; ++i)
                out.append(char((v >> (8 * i)) & 0xff));
        return out;
    };
    // Every index starts with this 8-byte header; a different last character counts as no header.
    const QByteArray header = "QVCHUNK1";
    // The two sizes, 70000 and 5, add up to the file's 70005 bytes.
    QTest::newRow("two chunks") << header + entry('a', 70000, 300) + entry('b', 5, 14)
                                << qint64(70005) << QString();
    QTest::newRow("no header") << entry('a', 5, 14) << qint64(5) << u"no header"_s;
    QTest::newRow("another header")
        << "QVCHUNK2" + entry('a', 5, 14) << qint64(5) << u"no header"_s;
    // One byte short of a whole 40-byte entry.
    QTest::newRow("partial entry")
        << header + entry('a', 5, 14).chopped(1) << qint64(5) << u"partial entry"_s;
    // Zero-byte chunks are refused even when the file itself has 0 bytes.
    QTest::newRow("empty chunk") << header + entry('a', 0, 14) << qint64(0) << u"has 0 bytes"_s;
    QTest::newRow("chunk too large")
        << header + entry('a', 300000, 14) << qint64(300000) << u"has 300000 bytes"_s;
    QTest::newRow("stored in nothing")
        << header + entry('a', 5, 0) << qint64(5) << u"stored in 0 bytes"_s;
    // 5 bytes can never take 1000000 once compressed, so the stored size is checked against the
    // compressor's bound for the chunk's size.
    QTest::newRow("stored beyond zstd's bound")
        << header + entry('a', 5, 1000000) << qint64(5) << u"stored in 1000000 bytes"_s;
    // The chunks must add up to the file size exactly: 5 is short of 6 here, and in the next row 5
    // + 5 goes past 6.
    QTest::newRow("short of the file")
        << header + entry('a', 5, 14) << qint64(6) << u"hold 5 bytes, the file 6"_s;
    QTest::newRow("past the file") << header + entry('a', 5, 14) + entry('b', 5, 14) << qint64(6)
                                   << u"more than the file's 6 bytes"_s;
}

void PiecesTest::chunkIndex() {
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, fileSize);
    QFETCH(QString, problem);
    try {
        const std::vector<protocol::ChunkEntry> chunks =
            protocol::chunkIndexFromBytes(bytes, fileSize);
        // Reaching this line means the bytes were read, which is right only for rows with no
        // problem.
        QVERIFY2(problem.isEmpty(), "read");
        // A read index must write back to the same bytes, so nothing in it is lost or reordered.
        QCOMPARE(protocol::chunkIndexToBytes(chunks), bytes);
    } catch (const protocol::EPiecesError& e) {
        // A refusal is right only when the row expects one and the message contains its words.
        QVERIFY2(!problem.isEmpty() && e.message().contains(problem), qPrintable(e.message()));
    }
}

void PiecesTest::piecesFile_data() {
    QTest::addColumn<QByteArray>("json");
    // An empty problem means the JSON must be read as release 3 with the one file A.exe.
    QTest::addColumn<QString>("problem"); // empty: read
    // A quoted JSON string of 64 lower-case hex digits, used for every digest field.
    const QByteArray d = '"' + hex('\x0a') + '"';
    // The smallest accepted file entry: name, sha256 and size, with an empty patches list.
    const QByteArray file = R"({"name":"A.exe","sha256":)" + d + R"(,"size":5,"patches":[]})";
    // Puts the given file entries into a format-1 pieces file for release 3.
    const auto with = [&](const QByteArray& files) {
        return R"({"format":1,"manifest":)" + d + R"(,"release":3,"files":[)" + files + "]}";
    };
    QTest::newRow("one file") << with(file) << QString();
    // Every optional part at once: the compressed piece, the chunk index and one patch, each with
    // a digest and size.
    QTest::newRow("every piece") << with(R"({"name":"A.exe","sha256":)" + d +
                                         R"(,"size":5,"compressed":{"sha256":)" + d +
                                         R"(,"size":3},"chunks":{"sha256":)" + d +
                                         R"(,"size":48},"patches":[{"from":)" + d +
                                         R"(,"fromSize":4,"sha256":)" + d + R"(,"size":2}]})")
                                 << QString();
    // Unknown fields are refused both in a file entry and at the top level (next row).
    QTest::newRow("unknown field")
        << with(R"({"name":"A.exe","sha256":)" + d + R"(,"size":5,"patches":[],"x":1})")
        << u"unknown field \"x\""_s;
    QTest::newRow("unknown top field")
        << R"({"format":1,"manifest":)" + d + R"(,"release":3,"files":[],"more":[]})"
        << u"unknown field \"more\""_s;
    QTest::newRow("another format")
        << R"({"format":2,"manifest":)" + d + R"(,"release":3,"files":[]})" << u"unknown format"_s;
    QTest::newRow("digest in upper case")
        << with(R"({"name":"A.exe","sha256":")" + hex('\xab').toUpper() +
                R"(","size":5,"patches":[]})")
        << u"\"sha256\" is not 64 lower-case hex digits"_s;
    QTest::newRow("negative size")
        << with(R"({"name":"A.exe","sha256":)" + d + R"(,"size":-5,"patches":[]})")
        << u"\"size\" is not a size"_s;
    // "patches" must be present even when it is empty.
    QTest::newRow("missing patches") << with(R"({"name":"A.exe","sha256":)" + d + R"(,"size":5})")
                                     << u"\"patches\" is missing"_s;
    QTest::newRow("no name") << with(R"({"name":"","sha256":)" + d + R"(,"size":5,"patches":[]})")
                             << u"without a name"_s;
    QTest::newRow("files not an array")
        << R"({"format":1,"manifest":)" + d + R"(,"release":3,"files":{}})"
        << u"\"files\" is not an array"_s;
    // Twenty nested arrays inside "files" must hit the depth limit before any entry is looked at.
    QTest::newRow("nested deep") << with(QByteArray(20, '[') + QByteArray(20, ']'))
                                 << u"nested too deep"_s;
    // The JSON stops after its first key.
    QTest::newRow("not JSON") << QByteArray("{\"format\":") << u"malformed pieces file"_s;
}

void PiecesTest::piecesFile() {
    QFETCH(QByteArray, json);
    QFETCH(QString, problem);
    try {
        const protocol::PiecesFile read = protocol::PiecesFile::fromJson(json);
        QVERIFY2(problem.isEmpty(), "read");
        QCOMPARE(read.release, 3u);
        QCOMPARE(read.files.size(), std::size_t(1));
        // find takes both the name and the digest.
        QVERIFY(read.find(u"A.exe"_s, digest('\x0a')));
        // Names are matched with their letter case: "a.exe" is not "A.exe".
        QVERIFY(!read.find(u"a.exe"_s, digest('\x0a')));
    } catch (const protocol::EPiecesError& e) {
        QVERIFY2(!problem.isEmpty() && e.message().contains(problem), qPrintable(e.message()));
    }
}

// A pieces file with every optional part must come back from its JSON equal, and piecesNamedBy
// must name exactly the pieces its entries offer.
void PiecesTest::piecesFileRoundTrip() {
    protocol::PiecesFile pieces;
    pieces.manifestSha256 = digest('\x01');
    pieces.release = 9;
    // The fields in order: name (non-ASCII here), sha256, size, compressed piece, chunk index,
    // patches (from digest, from size, then the patch's own digest and size).
    pieces.files.push_back({u"Relatório/A.exe"_s,
                            digest('\x02'),
                            100,
                            protocol::PieceDigest{digest('\x03'), 40},
                            protocol::PieceDigest{digest('\x04'), 48},
                            {{digest('\x05'), 90, {digest('\x06'), 7}}}});
    // An empty file with no compressed piece, no chunk index and no patches.
    pieces.files.push_back({u"empty.txt"_s, digest('\x07'), 0, std::nullopt, std::nullopt, {}});
    const protocol::PiecesFile again = protocol::PiecesFile::fromJson(pieces.toJson());
    QVERIFY(again.files == pieces.files);
    QCOMPARE(again.manifestSha256, pieces.manifestSha256);
    // The compressed and chunk-index names use the file's sha256 (digest 2), not the pieces' own
    // digests (3 and 4), and the patch runs from digest 5 to digest 2; the empty file adds no
    // name.
    const std::set<QByteArray> named = protocol::piecesNamedBy(again);
    QCOMPARE(named,
             (std::set<QByteArray>{protocol::compressedPieceName(digest('\x02')),
                                   protocol::chunkIndexPieceName(digest('\x02')),
                                   protocol::patchPieceName(digest('\x05'), digest('\x02'))}));
}

// Given the release number of each pieces file in list order, the indexes of those to keep: the
// files of the newest kept distinct releases, returned in ascending index order.
void PiecesTest::keptReleases_data() {
    QTest::addColumn<QList<quint64>>("releases");
    QTest::addColumn<int>("kept");
    QTest::addColumn<QList<int>>("keep");
    QTest::newRow("fewer than kept") << QList<quint64>{1, 2} << 5 << QList<int>{0, 1};
    // The five newest releases are 7, 6, 5, 4 and 3, at indexes 0, 6, 5, 4 and 3, listed in
    // ascending order.
    QTest::newRow("the newest five")
        << QList<quint64>{7, 1, 2, 3, 4, 5, 6} << 5 << QList<int>{0, 3, 4, 5, 6};
    // Two files of release 3 count as one release, so keeping 2 releases keeps indexes 0 and 1
    // (release 3) and 2 (release 2).
    QTest::newRow("a renewal counts once")
        << QList<quint64>{3, 3, 2, 1} << 2 << QList<int>{0, 1, 2};
    QTest::newRow("none") << QList<quint64>{} << 5 << QList<int>{};
}

void PiecesTest::keptReleases() {
    QFETCH(QList<quint64>, releases);
    QFETCH(int, kept);
    QFETCH(QList<int>, keep);
    // The QList of release numbers is copied into the std::vector piecesFilesToKeep takes, and the
    // indexes it returns are turned into ints to compare.
    const std::vector<std::size_t> found = protocol::piecesFilesToKeep(
        std::vector<std::uint64_t>(releases.begin(), releases.end()), kept);
    QList<int> indexes;
    for (const std::size_t i : found)
        indexes << int(i);
    QCOMPARE(indexes, keep);
}

// Given the names in a folder and the piece names still named, the ones to delete: piece names not
// kept, in the order they were found.
void PiecesTest::pruned_data() {
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("keep");
    QTest::addColumn<QStringList>("pruned");
    const QString z1 = QString::fromLatin1("z-" + hex('\x01')),
                  z2 = QString::fromLatin1("z-" + hex('\x02'));
    const QString c1 = QString::fromLatin1("c-" + hex('\x03'));
    QTest::newRow("unnamed pieces go")
        << QStringList{z1, z2, c1} << QStringList{z1} << QStringList{z2, c1};
    // README and tmp-1 are not piece names, so they stay even though nothing is kept.
    QTest::newRow("what is no piece stays")
        << QStringList{u"README"_s, u"tmp-1"_s, z1} << QStringList{} << QStringList{z1};
    QTest::newRow("all kept") << QStringList{z1, c1} << QStringList{z1, c1} << QStringList{};
}

void PiecesTest::pruned() {
    QFETCH(QStringList, present);
    QFETCH(QStringList, keep);
    QFETCH(QStringList, pruned);
    std::set<QByteArray> kept;
    // The kept set holds bytes, so each name is turned into Latin-1, which is enough for piece
    // names since they are ASCII.
    for (const QString& name : keep)
        kept.insert(name.toLatin1());
    QCOMPARE(protocol::piecesToPrune(present, kept), pruned);
}

void PiecesTest::patches_data() {
    QTest::addColumn<QString>("fault");
    // An empty problem means the patch must decode to the new version; otherwise problem is words
    // its error message must contain.
    QTest::addColumn<QString>("problem"); // empty: decodes to the new version
    QTest::newRow("a patch") << QString() << QString();
    QTest::newRow("a window too large") << u"window"_s << u"zstd"_s;
    QTest::newRow("more output than allowed") << u"output"_s << u"more than the"_s;
    QTest::newRow("cut short") << u"cut"_s << u"ends before its frame"_s;
    QTest::newRow("bytes after the frame") << u"trailing"_s << u"after the end"_s;
    QTest::newRow("another base") << u"base"_s << u"differs"_s;
}

// A patch made against an earlier version is small, and its decoder holds
// the window and the output it is given, or says why not.
void PiecesTest::patches() {
    QFETCH(QString, fault);
    QFETCH(QString, problem);
    // 3 << 20 is 3 MiB of old content; the new version inserts 3000 bytes at 1 MiB and replaces
    // 512 bytes at 2 MiB.
    const QByteArray old = randomBytes(21, 3 << 20);
    QByteArray now = old;
    now.insert(1 << 20, randomBytes(22, 3000));
    now.replace(2 << 20, 512, randomBytes(23, 512));
    // The window is chosen from both sizes so that the matches a patch refers back to in old can
    // lie within it.
    const int window = protocol::patchWindowLog(old.size(), now.size());
    QByteArray patch = compress(now, old, window);
    // Only about 3.5 KB of the new version is new random bytes, which do not compress, so a patch
    // that refers back to old for the rest stays below 8000 bytes.
    QVERIFY2(patch.size() < 8000, qPrintable(QString::number(patch.size())));
    int windowAllowed = window;
    qint64 outputAllowed = now.size();
    QByteArray base = old;
    // Each fault changes one thing: two less window than the frame needs, one byte less output
    // than it makes, the last 5 bytes cut off, the first 10 bytes repeated after the end, or a
    // different base of the same size.
    if (fault == u"window"_s)
        windowAllowed = window - 2;
    else if (fault == u"output"_s)
        outputAllowed = now.size() - 1;
    else if (fault == u"cut"_s)
        patch.chop(5);
    else if (fault == u"trailing"_s)
        patch += patch.left(10);
    else if (fault == u"base"_s)
        base = randomBytes(24, old.size());
    try {
        const QByteArray out = decode(patch, windowAllowed, outputAllowed, base);
        // A wrong base need not make the decoder fail, so output that differs is raised as the
        // same error type and checked like the others.
        if (out != now)
            throw protocol::EPiecesError(u"the output differs"_s);
        QVERIFY2(problem.isEmpty(), "decoded");
    } catch (const protocol::EPiecesError& e) {
        QVERIFY2(!problem.isEmpty() && e.message().contains(problem), qPrintable(e.message()));
    }
    // A chunk on its own, and one that claims another size.
    const QByteArray chunk = now.left(70000);
    const QByteArray piece = protocol::compressChunk(chunk);
    // decompressChunk is given the size the index records for the chunk.
    QCOMPARE(protocol::decompressChunk(piece, quint32(chunk.size())), chunk);
    // A recorded size one byte smaller than the real one must be refused.
    QVERIFY_THROWS_EXCEPTION(protocol::EPiecesError,
                             protocol::decompressChunk(piece, quint32(chunk.size() - 1)));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(PiecesTest)
#include "tst_pieces.moc"
