// The manifest of the central copy: what it accepts, what it refuses, the bytes
// it writes and how names are looked up.

#include "protocol/manifest.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using protocol::EManifestError;
using protocol::Manifest;
using protocol::ManifestFile;

namespace {

// 64 hex digits, all 'a'. fromHex turns them into 32 bytes, the digest length the constructor
// accepts; the "short digest" row shows that 31 bytes are refused.
const QByteArray HexA = QByteArray(64, 'a');
// A second well-formed digest that differs from HexA, so tests can tell a changed content or a
// swapped entry from an unchanged one.
const QByteArray HexB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The digest is given as hex text and decoded, so the struct holds 32 raw bytes while the manifest
// text holds the 64-digit hex form.
ManifestFile file(const QString& name, qint64 size, const QByteArray& hex = HexA) {
    return {name, size, QByteArray::fromHex(hex)};
}

// One file entry of a manifest text.
QByteArray entry(const QByteArray& name, const QByteArray& size = "1",
                 const QByteArray& sha = '"' + HexA + '"') {
    // Each part is pasted in raw, so the caller supplies the quotes for strings. This lets a row
    // put a number, null, a nested array or a bad digest in any field. Example: entry("\"a\"")
    // gives {"name":"a","size":1,"sha256":"aa…a"}.
    return "{\"name\":" + name + ",\"size\":" + size + ",\"sha256\":" + sha + '}';
}

QByteArray manifestOf(const QByteArray& entries) {
    // Entries are not checked here, so a row can plant any element in the files array.
    return "{\"format\":1,\"files\":[" + entries + "]}";
}

// An array nested depth deep, as a planted manifest may hold one.
QByteArray nested(int depth) {
    // nested(2) gives "[[]]"; nested(100'000) gives a 200,000-byte text that would be very deep if
    // it were built as a tree.
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

} // namespace

// Each slot with a _data partner runs once per row added there, and reads that row's columns with
// QFETCH.
class tst_Manifest : public QObject {
    Q_OBJECT

private slots:
    void nameRule_data();
    void nameRule();
    void refusesMalformed_data();
    void refusesMalformed();
    void refusesTextBeyondTheCap();
    void readsOnlyARegularFileWithinTheCap_data();
    void readsOnlyARegularFileWithinTheCap();
    void writesSortedDeterministicBytes();
    void readsWhatItWrites();
    void constructorRefuses_data();
    void constructorRefuses();
    void findsByFileKey_data();
    void findsByFileKey();
    void leavesOutOnlyItself_data();
    void leavesOutOnlyItself();
    void differences_data();
    void differences();
};

void tst_Manifest::nameRule_data() {
    QTest::addColumn<QString>("name");
    // An expected message is compared only by its start, so the rule's text may go on after the
    // reason.
    QTest::addColumn<QString>("problem"); // start of it; empty: the name is good
    QTest::newRow("plain") << u"SysAdmin.exe"_s << QString();
    QTest::newRow("in a folder") << u"Relatorio/RelSysAdmin.rav"_s << QString();
    QTest::newRow("blanks and accents") << u"Manuais/relatório final.pdf"_s << QString();
    // Dots are refused only as whole parts: "a..b" and "..c" are not "..", so this name passes.
    QTest::newRow("dots inside a part") << u"a..b/..c"_s << QString();
    QTest::newRow("empty") << QString() << u"the name is empty"_s;
    QTest::newRow("backslash") << u"Relatorio\\Rel.rav"_s << u"the name has a backslash"_s;
    QTest::newRow("absolute") << u"/etc/passwd"_s << u"the name is absolute"_s;
    // A letter and a colon count as absolute even without a slash, and this check is expected to
    // win over the colon check.
    QTest::newRow("drive") << u"C:Windows"_s << u"the name is absolute"_s;
    QTest::newRow("colon") << u"file.txt:stream"_s << u"the name has a colon"_s;
    QTest::newRow("control character") << u"a\nb"_s << u"the name has a character"_s;
    QTest::newRow("parent") << u"../outside"_s << u"the name has a \"..\" part"_s;
    QTest::newRow("parent inside") << u"a/../../b"_s << u"the name has a \"..\" part"_s;
    QTest::newRow("dot part") << u"./a"_s << u"the name has a \".\" part"_s;
    QTest::newRow("double slash") << u"a//b"_s << u"the name has an empty part"_s;
    QTest::newRow("trailing slash") << u"a/"_s << u"the name has an empty part"_s;
}

void tst_Manifest::nameRule() {
    QFETCH(QString, name);
    QFETCH(QString, problem);
    const QString found = protocol::manifestNameProblem(name);
    if (problem.isEmpty())
        QCOMPARE(found, QString());
    else
        QVERIFY2(found.startsWith(problem), qPrintable(found));
}

void tst_Manifest::refusesMalformed_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error"); // a part of the message
    const QByteArray good = entry("\"a\"");
    QTest::newRow("not JSON") << QByteArray("{\"format\":1,") << u"not JSON"_s;
    QTest::newRow("trailing text") << manifestOf(good) + "x" << u"not JSON"_s;
    // The string is never closed, so the parser fails after reading 100,000 bytes. The expected
    // text is the JSON library's own exception prefix, and refusesMalformed still holds the whole
    // message under 400 characters with no line break.
    QTest::newRow("a long string cut short")
        << "{\"format\":1,\"files\":[],\"x\":\"" + QByteArray(100'000, 's') + '\n'
        << u"not JSON ([json.exception.parse_error"_s;
    QTest::newRow("array") << QByteArray("[]") << u"the manifest is not an object"_s;
    QTest::newRow("format 2") << QByteArray("{\"format\":2,\"files\":[]}")
                              << u"unsupported manifest format 2"_s;
    QTest::newRow("format as text") << QByteArray("{\"format\":\"1\",\"files\":[]}")
                                    << u"unsupported manifest format (a string)"_s;
    QTest::newRow("release as text") << QByteArray("{\"format\":1,\"release\":\"2\",\"files\":[]}")
                                     << u"\"release\" is not a whole number"_s;
    // A negative number fails the same check as text, so a release must be a whole number of zero
    // or more.
    QTest::newRow("a negative release") << QByteArray("{\"format\":1,\"release\":-2,\"files\":[]}")
                                        << u"\"release\" is not a whole number"_s;
    // Only a UTC text form is taken: a time without the trailing Z and a bare number of seconds
    // are both refused.
    QTest::newRow("expiry in local time")
        << QByteArray("{\"format\":1,\"expires\":\"2027-03-13T20:30:00\",\"files\":[]}")
        << u"\"expires\" is not a UTC time"_s;
    QTest::newRow("expiry as a number")
        << QByteArray("{\"format\":1,\"expires\":1800000000,\"files\":[]}")
        << u"\"expires\" is not a UTC time"_s;
    // Refused as it opens: never built, never printed.
    QTest::newRow("format nested 100,000 deep")
        << "{\"format\":" + nested(100'000) + ",\"files\":[]}"
        << u"malformed manifest: arrays and objects nested deeper than 16 levels"_s;
    // Depth inside an entry's size field is refused with the same message, so the cap holds at any
    // position, not only at the top.
    QTest::newRow("an entry nested 100,000 deep")
        << manifestOf(entry("\"a\"", nested(100'000)))
        << u"arrays and objects nested deeper than 16 levels"_s;
    // The top object, the files array and the entry object are three levels; 13 arrays make 16,
    // and the inner {} makes 17, one past the cap. The next row uses 12 arrays and so stops at
    // exactly 16.
    QTest::newRow("objects nested 17 deep")
        << manifestOf(entry("\"a\"", "1", QByteArray(13, '[') + "{}" + QByteArray(13, ']')))
        << u"arrays and objects nested deeper than 16 levels"_s;
    // 16 levels are read, and refused for what they are.
    QTest::newRow("nested 16 deep")
        << manifestOf(entry("\"a\"", "1", QByteArray(12, '[') + "{}" + QByteArray(12, ']')))
        << u"64 lower-case hex digits"_s;
    // The message names the JSON kind found in place of the number, here "an object", as the row
    // above names "a string".
    QTest::newRow("format an object") << QByteArray("{\"format\":{\"v\":1},\"files\":[]}")
                                      << u"unsupported manifest format (an object)"_s;
    QTest::newRow("format missing")
        << QByteArray("{\"files\":[]}") << u"the manifest has no \"format\""_s;
    QTest::newRow("files missing")
        << QByteArray("{\"format\":1}") << u"the manifest has no \"files\""_s;
    QTest::newRow("unknown top field")
        << QByteArray("{\"format\":1,\"files\":[],\"x\":0}") << u"unknown field \"x\""_s;
    QTest::newRow("files not an array")
        << QByteArray("{\"format\":1,\"files\":{}}") << u"\"files\" is not an array"_s;
    // Repeated keys are caught while the text is read; one of the two would otherwise have to be
    // dropped in silence.
    QTest::newRow("field given twice") << QByteArray("{\"format\":1,\"files\":[],\"files\":[]}")
                                       << u"the field \"files\" is given twice"_s;
    // The repeat lies inside the unknown field "x", yet the message names "b", not "x": duplicates
    // are found across the whole text before the fields are judged.
    QTest::newRow("repeat deeper down")
        << QByteArray("{\"format\":1,\"files\":[],\"x\":[{\"a\":[{\"b\":1,\"b\":2}]}]}")
        << u"the field \"b\" is given twice"_s;
    // Files are counted from 1 in messages; the array is the second element, so it is "file 2".
    QTest::newRow("an array among the entries")
        << manifestOf(good + ",[]," + entry("\"b\"")) << u"file 2 is not an object"_s;
    QTest::newRow("element not an object") << manifestOf("1") << u"file 1 is not an object"_s;
    // Only the first bad element is reported: [1] is file 1, and the {} after it is never reached.
    QTest::newRow("element an array") << manifestOf("[[1],{}]") << u"file 1 is not an object"_s;
    QTest::newRow("name missing") << manifestOf("{\"size\":1,\"sha256\":\"" + HexA + "\"}")
                                  << u"file 1 has no \"name\""_s;
    QTest::newRow("unknown file field")
        << manifestOf("{\"name\":\"a\",\"size\":1,\"sha256\":\"" + HexA + "\",\"age\":0}")
        << u"file 1 has an unknown field \"age\""_s;
    QTest::newRow("name given twice")
        << manifestOf("{\"name\":\"a\",\"name\":\"b\",\"size\":1,\"sha256\":\"" + HexA + "\"}")
        << u"the field \"name\" is given twice"_s;
    QTest::newRow("name a number") << manifestOf(entry("7")) << u"\"name\" is not a string"_s;
    QTest::newRow("size as text") << manifestOf(entry("\"a\"", "\"1\""))
                                  << u"\"size\" is not a whole number"_s;
    QTest::newRow("size fraction")
        << manifestOf(entry("\"a\"", "1.5")) << u"\"size\" is not a whole number"_s;
    QTest::newRow("size negative") << manifestOf(entry("\"a\"", "-1")) << u"\"size\" is negative"_s;
    // 2^64-1 does not fit a signed 64-bit size; it is reported as not a whole number rather than
    // as too large.
    QTest::newRow("size beyond 64 bits") << manifestOf(entry("\"a\"", "18446744073709551615"))
                                         << u"\"size\" is not a whole number"_s;
    // Upper case, 63 digits, a 'g' and null all give one message: the digest must be exactly 64
    // lower-case hex digits in a string.
    QTest::newRow("digest upper case")
        << manifestOf(entry("\"a\"", "1", '"' + HexA.toUpper() + '"'))
        << u"64 lower-case hex digits"_s;
    QTest::newRow("digest short") << manifestOf(entry("\"a\"", "1", '"' + HexA.left(63) + '"'))
                                  << u"64 lower-case hex digits"_s;
    QTest::newRow("digest not hex") << manifestOf(entry("\"a\"", "1", '"' + HexA.left(63) + "g\""))
                                    << u"64 lower-case hex digits"_s;
    QTest::newRow("digest null") << manifestOf(entry("\"a\"", "1", "null"))
                                 << u"64 lower-case hex digits"_s;
    // Exact repeats are "listed twice"; names that differ only in case are refused on their own,
    // since find (see findsByFileKey) ignores case.
    QTest::newRow("listed twice") << manifestOf(good + ',' + good) << u"\"a\" is listed twice"_s;
    QTest::newRow("differ in case") << manifestOf(entry("\"A.dll\"") + ',' + entry("\"a.dll\""))
                                    << u"\"A.dll\" and \"a.dll\" differ only in letter case"_s;
    // The reader does not sort: entries must already be in ordinal order, and the first one out of
    // place is named.
    QTest::newRow("out of order") << manifestOf(entry("\"b\"") + ',' + entry("\"a\""))
                                  << u"\"a\" comes after \"b\""_s;
    // fromJson applies the same name rule as manifestNameProblem and puts the quoted name before
    // the reason.
    QTest::newRow("parent part") << manifestOf(entry("\"../Quorvia.ini\""))
                                 << u"\"../Quorvia.ini\": the name has a \"..\" part"_s;
    QTest::newRow("absolute") << manifestOf(entry("\"/etc/passwd\"")) << u"the name is absolute"_s;
    QTest::newRow("backslash") << manifestOf(entry("\"Relatorio\\\\Rel.rav\""))
                               << u"the name has a backslash"_s;
    // Text from the manifest in a message is cut short and shows no control
    // characters.
    QTest::newRow("long unknown field")
        << QByteArray("{\"format\":1,\"files\":[],\"" + QByteArray(100'000, 'k') + "\":0}")
        << u"unknown field \""_s + QString(120, u'k') + u"...\""_s;
    // The newline shows as \x0A inside the quoted name, so the message stays on one line.
    QTest::newRow("line break in a name")
        << manifestOf(entry("\"a\\nb\"")) << u"\"a\\x0Ab\": the name has a character"_s;
    // The shared mark is written only as true.
    const QByteArray unshared = "{\"name\":\"a\",\"size\":1,\"sha256\":\"" + HexA + "\",";
    // The unshared prefix is left open so each row adds its own "shared" field and the closing
    // brace.
    QTest::newRow("shared false") << manifestOf(unshared + "\"shared\":false}")
                                  << u"file 1: \"shared\" is not true"_s;
    QTest::newRow("shared as text")
        << manifestOf(unshared + "\"shared\":\"true\"}") << u"file 1: \"shared\" is not true"_s;
    QTest::newRow("shared given twice") << manifestOf(unshared + "\"shared\":true,\"shared\":true}")
                                        << u"the field \"shared\" is given twice"_s;
}

// fromJson must throw; QFAIL runs only if it returns. Every message must hold the row's text, stay
// under 400 characters and have no line break, whatever the size of the input.
void tst_Manifest::refusesMalformed() {
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    try {
        Manifest::fromJson(text);
        QFAIL("accepted");
    } catch (const EManifestError& e) {
        QVERIFY2(e.message().contains(error), qPrintable(e.message()));
        QVERIFY2(e.message().size() < 400, qPrintable(e.message().left(400)));
        QVERIFY2(!e.message().contains(u'\n'), qPrintable(e.message()));
    }
}

void tst_Manifest::refusesTextBeyondTheCap() {
    // Blanks after a good manifest: only the size is wrong.
    QByteArray text = manifestOf(entry("\"a\""));
    // Blanks fill the text to exactly MaxManifestBytes: a 100-byte manifest gets MaxManifestBytes
    // - 100 spaces.
    text += QByteArray(protocol::MaxManifestBytes - text.size(), ' ');
    // A text exactly at the cap is still read, so the cap is inclusive.
    QCOMPARE(Manifest::fromJson(text).files().size(), std::size_t(1));
    // One blank more is refused by its size alone, since the JSON itself is still valid.
    text += ' ';
    try {
        Manifest::fromJson(text);
        QFAIL("accepted");
    } catch (const EManifestError& e) {
        QCOMPARE(e.message(), u"the manifest is larger than 64 MiB"_s);
    }
}

void tst_Manifest::readsOnlyARegularFileWithinTheCap_data() {
    QTest::addColumn<QString>("kind");  // "file", "pipe", "folder" or "sparse" (past the cap)
    QTest::addColumn<QString>("error"); // empty: read
    QTest::newRow("a file") << u"file"_s << QString();
    QTest::newRow("a pipe") << u"pipe"_s << u"the manifest is not a regular file"_s;
    QTest::newRow("a folder") << u"folder"_s << u"the manifest is not a regular file"_s;
    QTest::newRow("one byte past the cap")
        << u"sparse"_s << u"the manifest is larger than 64 MiB"_s;
}

// Each row places a different kind of object at the same path, opens it read-only, and expects
// readManifestBytes either to return the written bytes or to throw exactly the row's message.
void tst_Manifest::readsOnlyARegularFileWithinTheCap() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QTemporaryDir dir;
    // Encoded to local 8-bit form for the POSIX calls below.
    const QByteArray path = QFile::encodeName(dir.filePath(u"quorvia-manifest.json"_s));
    const QByteArray content = manifestOf(entry("\"a\""));
    if (kind == u"file") {
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    } else if (kind == u"pipe") {
        // A FIFO with no writer; a plain read-only open of it would block.
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else if (kind == u"folder") {
        QCOMPARE(::mkdir(path.constData(), 0700), 0);
    } else {
        // ftruncate makes a sparse file one byte past the cap without writing 64 MiB of data, so
        // only its size can cause the refusal.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::ftruncate(fd, protocol::MaxManifestBytes + 1), 0);
        ::close(fd);
    }
    // As the server opens it: a pipe must not wait for a writer.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    QVERIFY(fd >= 0);
    // Closes the descriptor on every way out, including a thrown exception or an early return from
    // a failed QVERIFY.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    try {
        const QByteArray read = protocol::readManifestBytes(fd);
        // Reaching this line on a row that expects an error fails the test.
        QVERIFY2(error.isEmpty(), "read");
        QCOMPARE(read, content);
    } catch (const EManifestError& e) {
        // The whole message must match, not just its start.
        QCOMPARE(e.message(), error);
    }
}

// Unsorted entries go in; toJson must write them in ordinal name order, one per line, fields in a
// fixed order and digests as lower-case hex. In this data '.' (0x2e) sorts before '/' (0x2f), so
// "Relatorio.txt" comes before "Relatorio/Rel.rav", and capitals ('R' 0x52) come before 'a'
// (0x61).
void tst_Manifest::writesSortedDeterministicBytes() {
    // Ordinal order: capitals before small letters, "/" (0x2f) before ".".
    const Manifest manifest({file(u"b.txt"_s, 2, HexB), file(u"Relatorio/Rel.rav"_s, 0),
                             file(u"Relatorio.txt"_s, 10), file(u"aço.dll"_s, 123)});
    const QByteArray expected = "{\"format\":1,\"files\":[\n"
                                "{\"name\":\"Relatorio.txt\",\"size\":10,\"sha256\":\"" +
                                HexA +
                                "\"},\n"
                                "{\"name\":\"Relatorio/Rel.rav\",\"size\":0,\"sha256\":\"" +
                                HexA +
                                "\"},\n"
                                "{\"name\":\"a\xc3\xa7o.dll\",\"size\":123,\"sha256\":\"" +
                                HexA +
                                "\"},\n"
                                "{\"name\":\"b.txt\",\"size\":2,\"sha256\":\"" +
                                HexB + "\"}\n]}\n";
    QCOMPARE(manifest.toJson(), expected);
    // An empty manifest keeps the array on one line, with no line breaks inside it.
    QCOMPARE(Manifest().toJson(), QByteArray("{\"format\":1,\"files\":[]}\n"));
}

void tst_Manifest::readsWhatItWrites() {
    // 9,000,000,000 does not fit 32 bits, so the size must stay 64-bit both when written and when
    // read.
    const Manifest written({file(u"z/ü.bin"_s, 9'000'000'000, HexB), file(u"SysAdmin.exe"_s, 5),
                            file(u"Leia-me (versão 2).txt"_s, 1)});
    const Manifest read = Manifest::fromJson(written.toJson());
    QCOMPARE(read.files(), written.files());
    // Writing what was read gives the same bytes again, so the output depends only on the entries.
    QCOMPARE(read.toJson(), written.toJson());
    // Other whitespace and field order read the same.
    const Manifest spaced = Manifest::fromJson(" { \"files\" : [ {\"sha256\":\"" + HexB +
                                               "\", \"size\":3, \"name\":\"x\"} ], \"format\":1 }");
    // A different order of fields and different whitespace, with "files" before "format", read to
    // the same entry.
    QCOMPARE(spaced.files(), (std::vector<ManifestFile>{file(u"x"_s, 3, HexB)}));
    // A long list, every entry in its place.
    std::vector<ManifestFile> many;
    // 3000 entries are given in index order across seven folders, which is not name order, so the
    // constructor's sort and the reader's order check both meet a long list; i % 2 alternates the
    // two digests.
    for (int i = 0; i < 3000; ++i)
        many.push_back(file(u"Pasta%1/Arquivo%2.dll"_s.arg(i % 7).arg(i), i, i % 2 ? HexA : HexB));
    const Manifest long_(many);
    QCOMPARE(Manifest::fromJson(long_.toJson()).files(), long_.files());
    // The release and the expiry read back; without them, no field is written.
    const Manifest dated({file(u"x"_s, 3, HexB)}, 41, 1'800'000'000);
    const QByteArray bytes = dated.toJson();
    QVERIFY2(bytes.startsWith("{\"format\":1,\"release\":41,\"expires\":\"2027-01-15T08:00:00Z\","),
             bytes.constData());
    // release() gives an unsigned value, hence the 41u.
    QCOMPARE(Manifest::fromJson(bytes).release(), 41u);
    QCOMPARE(Manifest::fromJson(bytes).expires(), std::optional<qint64>(1'800'000'000));
    // A manifest built with no release and no expiry writes neither field.
    QVERIFY(!written.toJson().contains("release") && !written.toJson().contains("expires"));
    // A shared support file carries its mark; the others, as manifests written
    // before the mark, carry none.
    ManifestFile library = file(u"libextra.so"_s, 4, HexB);
    library.shared = true;
    const Manifest marked({file(u"SysAdmin.exe"_s, 5), library});
    const QByteArray markedBytes = marked.toJson();
    // Only the marked entry carries the mark, and it comes last in its object, after the digest.
    QCOMPARE(markedBytes.count("\"shared\":true"), 1);
    QVERIFY2(markedBytes.contains("\"name\":\"libextra.so\",\"size\":4,\"sha256\":\"" + HexB +
                                  "\",\"shared\":true}"),
             markedBytes.constData());
    const Manifest markedRead = Manifest::fromJson(markedBytes);
    QCOMPARE(markedRead.files(), marked.files());
    // The mark survives the round trip, and find ignores letter case.
    QVERIFY(markedRead.find(u"LIBEXTRA.SO"_s)->shared);
    QVERIFY(!markedRead.find(u"SysAdmin.exe"_s)->shared);
    // A text with no "shared" field reads as unmarked.
    QVERIFY(!Manifest::fromJson(manifestOf(entry("\"a\""))).files().front().shared);
}

void tst_Manifest::constructorRefuses_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<QString>("error");
    QTest::newRow("negative size")
        << u"a"_s << qint64(-1) << QByteArray(32, '\0') << u"\"a\": negative size"_s;
    QTest::newRow("short digest") << u"a"_s << qint64(1) << QByteArray(31, '\0')
                                  << u"\"a\": no SHA-256"_s;
    QTest::newRow("bad name") << u"a\\b"_s << qint64(1) << QByteArray(32, '\0')
                              << u"\"a\\b\": the name has a backslash"_s;
    // The names are quoted in ordinal order: 'Y' (0x59) comes before 'y' (0x79), as "A.dll" comes
    // before "a.dll" in the fromJson row.
    QTest::newRow("case twin") << u"SYSADMIN.EXE"_s << qint64(1) << QByteArray(32, '\0')
                               << u"\"SYSADMIN.EXE\" and \"SysAdmin.exe\" differ only"_s;
}

void tst_Manifest::constructorRefuses() {
    QFETCH(QString, name);
    QFETCH(qint64, size);
    QFETCH(QByteArray, digest);
    QFETCH(QString, error);
    try {
        // A good entry comes first, so each row is judged as a second file beside it.
        Manifest({file(u"SysAdmin.exe"_s, 1), {name, size, digest}});
        QFAIL("accepted");
    } catch (const EManifestError& e) {
        QVERIFY2(e.message().startsWith(error), qPrintable(e.message()));
    }
}

// find folds letter case and reads backslashes as slashes, but matches only whole file names.
void tst_Manifest::findsByFileKey_data() {
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("found"); // empty: not listed
    QTest::newRow("as listed") << u"Relatorio/RelSysAdmin.rav"_s << u"Relatorio/RelSysAdmin.rav"_s;
    QTest::newRow("other case") << u"RELATORIO/relsysadmin.RAV"_s << u"Relatorio/RelSysAdmin.rav"_s;
    QTest::newRow("backslashes") << u"relatorio\\RelSysAdmin.rav"_s
                                 << u"Relatorio/RelSysAdmin.rav"_s;
    // Case folding reaches accented letters: 'Ó' matches 'ó'.
    QTest::newRow("accented capitals") << u"MANUAIS/RELATÓRIO.PDF"_s << u"Manuais/relatório.pdf"_s;
    // A prefix of a name, or the name of a folder that holds files, finds nothing.
    QTest::newRow("prefix only") << u"Relatorio/RelSysAdmin.ra"_s << QString();
    QTest::newRow("folder") << u"Relatorio"_s << QString();
}

void tst_Manifest::findsByFileKey() {
    QFETCH(QString, asked);
    QFETCH(QString, found);
    const Manifest manifest({file(u"Relatorio/RelSysAdmin.rav"_s, 1),
                             file(u"Manuais/relatório.pdf"_s, 2), file(u"SysAdmin.exe"_s, 3)});
    // find returns a pointer into the manifest, or null when the name is not listed.
    const ManifestFile* listed = manifest.find(asked);
    QCOMPARE(listed ? listed->name : QString(), found);
}

// Only the manifest's own name and its signature at the top level are left out, compared in exact
// letter case.
void tst_Manifest::leavesOutOnlyItself_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("itself");
    QTest::newRow("the manifest") << u"quorvia-manifest.json"_s << true;
    QTest::newRow("its signature") << u"quorvia-manifest.json.minisig"_s << true;
    QTest::newRow("one below the top") << u"Relatorio/quorvia-manifest.json"_s << false;
    QTest::newRow("other letter case") << u"Quorvia-Manifest.json"_s << false;
    QTest::newRow("another signature") << u"SysAdmin.exe.minisig"_s << false;
}

void tst_Manifest::leavesOutOnlyItself() {
    QFETCH(QString, name);
    QFETCH(bool, itself);
    QCOMPARE(protocol::isManifestItself(name), itself);
}

void tst_Manifest::differences_data() {
    QTest::addColumn<std::vector<ManifestFile>>("found");
    QTest::addColumn<QStringList>("expected"); // "NAME: what", in name order
    // Listed: a.dll (1 byte, HexA), Relatorio/Rel.rav (2 bytes, HexB).
    const ManifestFile a = file(u"a.dll"_s, 1);
    const ManifestFile rel = file(u"Relatorio/Rel.rav"_s, 2, HexB);
    // The order of found files does not matter: rel before a still matches.
    QTest::newRow("the same") << std::vector{rel, a} << QStringList();
    QTest::newRow("other content")
        << std::vector{file(u"a.dll"_s, 1, HexB), rel} << QStringList{u"a.dll: changed"_s};
    QTest::newRow("other size") << std::vector{a, file(u"Relatorio/Rel.rav"_s, 3, HexB)}
                                << QStringList{u"Relatorio/Rel.rav: changed"_s};
    QTest::newRow("gone") << std::vector{a} << QStringList{u"Relatorio/Rel.rav: missing"_s};
    QTest::newRow("nothing found")
        << std::vector<ManifestFile>{}
        << QStringList{u"Relatorio/Rel.rav: missing"_s, u"a.dll: missing"_s};
    QTest::newRow("added") << std::vector{a, rel, file(u"New.dll"_s, 5)}
                           << QStringList{u"New.dll: not listed"_s};
    // Unlike find, this comparison keeps letter case: A.DLL is not listed, and a.dll is missing.
    QTest::newRow("other letter case") << std::vector{file(u"A.DLL"_s, 1), rel}
                                       << QStringList{u"A.DLL: not listed"_s, u"a.dll: missing"_s};
    // What the publisher marks is no file's content: the tree still matches.
    ManifestFile markedA = file(u"a.dll"_s, 1);
    markedA.shared = true;
    // A file marked shared with the same size and digest still counts as equal.
    QTest::newRow("a shared mark") << std::vector{markedA, rel} << QStringList();
    // Lines come in ordinal name order across all kinds: "B.exe", then "Relatorio/Rel.rav",
    // "a.dll", "z.txt".
    QTest::newRow("all at once, in name order")
        << std::vector{file(u"z.txt"_s, 0), file(u"a.dll"_s, 9), file(u"B.exe"_s, 0)}
        << QStringList{u"B.exe: not listed"_s, u"Relatorio/Rel.rav: missing"_s, u"a.dll: changed"_s,
                       u"z.txt: not listed"_s};
}

// Compares the row's found files with a fixed listed manifest of two files and turns each
// difference into "name: what" for one QCOMPARE against the expected list.
void tst_Manifest::differences() {
    QFETCH(std::vector<ManifestFile>, found);
    QFETCH(QStringList, expected);
    const Manifest listed({file(u"a.dll"_s, 1), file(u"Relatorio/Rel.rav"_s, 2, HexB)});
    QStringList lines;
    for (const protocol::ManifestDifference& d : protocol::manifestDifferences(listed, found))
        lines << d.name + u": "_s + d.what;
    QCOMPARE(lines, expected);
}

// Gives a main with a QCoreApplication and no GUI; the moc include supplies the Q_OBJECT code for
// a class declared in this .cpp.
QTEST_GUILESS_MAIN(tst_Manifest)
#include "tst_manifest.moc"
