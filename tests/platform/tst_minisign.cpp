// The verifier against signatures and keys the real minisign tool makes.

#include "platform/minisign.h"
#include "test_files.h"
#include "test_process.h"

#include <QDateTime>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

using test_files::readFile;
using test_files::writeFile;

namespace {

// What a case does to a good signature file or message before it is checked.
enum class Spoil {
    // Nothing and MessageByte leave the signature file exactly as minisign wrote it. spoiled()
    // returns the file unchanged for both, and the test itself changes the message for
    // MessageByte.
    Nothing,
    MessageByte,       // one byte of the message changed
    Truncated,         // the last line lost
    GarbledBase64,     // a character of the signature line that base64 does not have
    Algorithm,         // the signature line claims an unknown algorithm
    PrehashedAsLegacy, // "ED" turned into "Ed": the hash's signature checked over the message
    TrustedComment,    // the trusted comment's text changed
};

// The signature line of a .minisig re-encoded with its first two bytes replaced.
QByteArray withAlgorithm(const QByteArray& signatureFile, const QByteArray& algorithm) {
    // Splitting at '\n' makes index 1 the base64 signature line and index 2 the trusted comment.
    // The file must have at least two lines, or lines[1] is out of range.
    QList<QByteArray> lines = signatureFile.split('\n');
    QByteArray raw = QByteArray::fromBase64(lines[1]);
    // The first two decoded bytes are the algorithm tag. Only these change, so the key ID and
    // signature bytes stay as minisign made them.
    raw.replace(0, 2, algorithm);
    // Re-encoding the 74 bytes gives well-formed base64 of the same length. The verifier therefore
    // gets past decoding and reaches the algorithm check.
    lines[1] = raw.toBase64();
    // Joining restores the other lines, including the empty piece after the final newline, so the
    // file keeps its ending.
    return lines.join('\n');
}

// Returns the signature file altered for one Spoil case. The caller's copy is never touched
// because the file is taken by value.
QByteArray spoiled(QByteArray signatureFile, Spoil spoil) {
    QList<QByteArray> lines = signatureFile.split('\n');
    switch (spoil) {
    case Spoil::Truncated:
        // Keeps the untrusted comment, signature line and trusted comment, then adds the newline
        // back. The global signature line is dropped, which gives the "3 lines" in the expected
        // error.
        return lines.mid(0, 3).join('\n') + '\n';
    case Spoil::GarbledBase64:
        // Index 10 falls inside the signature line's base64, and '!' is outside the base64
        // alphabet. The row expects this to be rejected as not 74 bytes of base64.
        lines[1][10] = '!';
        return lines.join('\n');
    case Spoil::Algorithm:
        // The expected error prints the tag as hex: 'E' is 0x45 and 'X' is 0x58, which gives
        // 0x4558.
        return withAlgorithm(signatureFile, "EX");
    case Spoil::PrehashedAsLegacy:
        return withAlgorithm(signatureFile, "Ed");
    case Spoil::TrustedComment:
        // The trusted comment is covered by the global signature on the last line. Appending one
        // byte must therefore fail that check, while the main signature still matches.
        lines[2] += 'x';
        return lines.join('\n');
    case Spoil::Nothing:
    case Spoil::MessageByte:
        break;
    }
    return signatureFile;
}

} // namespace

// Every case reads the key pairs and the message that initTestCase creates in m_folder, so
// initTestCase must succeed before any row runs.
class tst_Minisign : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void verifiesWhatMinisignSigned_data();
    void verifiesWhatMinisignSigned();
    void readsPublicKeys_data();
    void readsPublicKeys();
    void keyIdAsMinisignPrintsIt();
    void timestampField_data();
    void timestampField();

private:
    // Returns an empty string when minisign exits with 0. Otherwise it returns a message holding
    // stderr and then stdout, which is ready to pass to QVERIFY2.
    QString minisign(const QStringList& arguments);
    QString path(const QString& name) const { return m_folder.filePath(name); }

    // Full path of the minisign executable as found on PATH. It stays empty only when the test
    // case is skipped.
    QString m_tool;
    // Holds main.pub/.key, other.pub/.key, the message and each case's message.minisig.
    // QTemporaryDir deletes it when the test object goes away.
    QTemporaryDir m_folder;
    // The exact bytes signed in every verification row.
    QByteArray m_message;
};

QString tst_Minisign::minisign(const QStringList& arguments) {
    // The 60000 ms limit caps each minisign run, including key generation.
    const test_process::Outcome outcome = test_process::run(m_tool, arguments, 60000);
    return outcome.exitCode == 0 ? QString() : u"minisign failed: "_s + outcome.err + outcome.out;
}

void tst_Minisign::initTestCase() {
    // An empty result means minisign is not on PATH. QSKIP then skips every test in the class
    // instead of failing them.
    m_tool = QStandardPaths::findExecutable(u"minisign"_s);
    if (m_tool.isEmpty())
        QSKIP("minisign is not installed (Debian package minisign)");
    QVERIFY(m_folder.isValid());
    for (const QString& key : {u"main"_s, u"other"_s}) {
        // -W creates keys without a password, so the later -S runs never prompt. "main" is the
        // only key the verifier is given; "other" signs the "another key" row.
        const QString problem = minisign(
            {u"-G"_s, u"-W"_s, u"-p"_s, path(key + u".pub"_s), u"-s"_s, path(key + u".key"_s)});
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
    m_message = QByteArrayLiteral("{\"format\":1,\"files\":[]}\n");
    // The message starts with {"format", so index 5 holds 'm'. The MessageByte case turns it into
    // 'F'.
    writeFile(path(u"message"_s), m_message);
}

void tst_Minisign::verifiesWhatMinisignSigned_data() {
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QStringList>("options"); // of minisign -S
    QTest::addColumn<Spoil>("spoil");
    QTest::addColumn<QString>("error");   // empty: verifies
    QTest::addColumn<QString>("comment"); // the trusted comment it returns, when fixed
    QTest::addColumn<bool>("timestamped");

    // No option gives minisign's default prehashed signature, and -l asks for a legacy one. Both
    // carry minisign's own trusted comment with its timestamp.
    const QStringList prehashed;
    const QStringList legacy{u"-l"_s};
    const QStringList comment{u"-t"_s, u"release 2022.1 of the central copy"_s};
    QTest::newRow("good prehashed")
        << u"main"_s << prehashed << Spoil::Nothing << QString() << QString() << true;
    QTest::newRow("good legacy") << u"main"_s << legacy << Spoil::Nothing << QString() << QString()
                                 << true;
    // Setting the comment with -t replaces minisign's default text, so no timestamp field is
    // present.
    QTest::newRow("custom comment has no timestamp")
        << u"main"_s << comment << Spoil::Nothing << QString()
        << u"release 2022.1 of the central copy"_s << false;
    QTest::newRow("message changed, prehashed")
        << u"main"_s << prehashed << Spoil::MessageByte << u"signature does not match"_s
        << QString() << false;
    QTest::newRow("message changed, legacy") << u"main"_s << legacy << Spoil::MessageByte
                                             << u"signature does not match"_s << QString() << false;
    // The expected error is only a prefix. The test appends the signer's key ID, then ", expected
    // " and main's ID.
    QTest::newRow("another key") << u"other"_s << prehashed << Spoil::Nothing
                                 << u"the manifest's signature was made by key ID "_s << QString()
                                 << false;
    QTest::newRow("truncated") << u"main"_s << prehashed << Spoil::Truncated
                               << u"malformed signature file: 3 lines"_s << QString() << false;
    QTest::newRow("garbled base64")
        << u"main"_s << prehashed << Spoil::GarbledBase64
        << u"malformed signature file: the signature line is not 74 bytes of base64"_s << QString()
        << false;
    QTest::newRow("unknown algorithm")
        << u"main"_s << prehashed << Spoil::Algorithm
        << u"malformed signature file: unknown signature algorithm 0x4558"_s << QString() << false;
    QTest::newRow("prehashed passed off as legacy")
        << u"main"_s << prehashed << Spoil::PrehashedAsLegacy << u"signature does not match"_s
        << QString() << false;
    QTest::newRow("trusted comment altered")
        << u"main"_s << comment << Spoil::TrustedComment
        << u"trusted comment signature does not match"_s << QString() << false;
}

void tst_Minisign::verifiesWhatMinisignSigned() {
    QFETCH(QString, signer);
    QFETCH(QStringList, options);
    QFETCH(Spoil, spoil);
    QFETCH(QString, error);
    QFETCH(QString, comment);
    QFETCH(bool, timestamped);

    const QString signature = path(u"message.minisig"_s);
    // Removing the file first means a signature left by the previous row can never be read in
    // place of a fresh one.
    QFile::remove(signature);
    // before and after bracket the signing run in whole seconds. A timestamp taken from minisign's
    // comment must fall between them.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QString problem = minisign(QStringList{u"-S"_s, u"-s"_s, path(signer + u".key"_s),
                                                 u"-m"_s, path(u"message"_s), u"-x"_s, signature} +
                                     options);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    // Verification always uses main.pub, whichever key signed.
    const platform::minisign::PublicKey key =
        platform::minisign::parsePublicKey(readFile(path(u"main.pub"_s)));
    QByteArray message = m_message;
    if (spoil == Spoil::MessageByte)
        message[5] = 'F';
    const QByteArray signatureFile = spoiled(readFile(signature), spoil);
    try {
        const platform::minisign::TrustedComment trusted =
            platform::minisign::verify(key, signatureFile, message);
        // Reaching this line means the signature verified, which is right only for rows with an
        // empty error.
        QVERIFY2(error.isEmpty(), qPrintable(u"verified, expected: "_s + error));
        if (!comment.isEmpty())
            QCOMPARE(trusted.text, comment);
        QCOMPARE(trusted.timestamp.has_value(), timestamped);
        if (timestamped)
            QVERIFY2(*trusted.timestamp >= before && *trusted.timestamp <= after,
                     qPrintable(trusted.text));
    } catch (const platform::ESignatureError& e) {
        // A prefix match is used because the "another key" message continues with key IDs.
        QVERIFY2(!error.isEmpty() && e.message().startsWith(error), qPrintable(e.message()));
        if (signer != u"main"_s) {
            // keyIdText of main's key is the ID the verifier expected. The signer's own .pub gives
            // the ID it found.
            const QString expected = platform::minisign::keyIdText(key.keyId);
            const QString made = platform::minisign::keyIdText(
                platform::minisign::parsePublicKey(readFile(path(signer + u".pub"_s))).keyId);
            QCOMPARE(e.message(), error + made + u", expected "_s + expected);
        }
    }
}

void tst_Minisign::readsPublicKeys_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("valid");
    QTest::newRow("whole file") << u"file"_s << true;
    QTest::newRow("base64 line") << u"line"_s << true;
    QTest::newRow("line with blanks and CRLF") << u"padded"_s << true;
    QTest::newRow("two keys") << u"two"_s << false;
    QTest::newRow("line cut short") << u"short"_s << false;
    QTest::newRow("a signature line") << u"signature"_s << false;
    QTest::newRow("empty") << u"empty"_s << false;
}

void tst_Minisign::readsPublicKeys() {
    QFETCH(QString, form);
    QFETCH(bool, valid);
    const QByteArray file = readFile(path(u"main.pub"_s));
    // value(1) is the base64 key line after the comment line. It returns an empty array if the
    // file has fewer lines.
    const QByteArray line = file.split('\n').value(1);
    QVERIFY(line.startsWith("RW"));
    QByteArray text;
    // The "empty" form matches no branch, so text stays empty.
    if (form == u"file"_s)
        text = file;
    else if (form == u"line"_s)
        text = line;
    else if (form == u"padded"_s)
        text = "  " + line + " \r\n";
    else if (form == u"two"_s)
        text = file + readFile(path(u"other.pub"_s)).split('\n').value(1);
    else if (form == u"short"_s)
        text = line.left(line.size() - 4);
    else if (form == u"signature"_s)
        text = QByteArray(74, 'A').toBase64();
    try {
        const platform::minisign::PublicKey key = platform::minisign::parsePublicKey(text);
        QVERIFY(valid);
        // A key read from any accepted form must have the same key ID as the whole file.
        QCOMPARE(key.keyId, platform::minisign::parsePublicKey(file).keyId);
    } catch (const platform::ESignatureError& e) {
        QVERIFY2(!valid, qPrintable(e.message()));
        // Every rejection, whatever the form, must start with this wording.
        QVERIFY(e.message().startsWith(u"the public key is not"_s));
    }
}

void tst_Minisign::keyIdAsMinisignPrintsIt() {
    // minisign names the key in the comment of the file it wrote. One key in
    // sixteen has a zero first digit, which minisign leaves out: a key made
    // here until one does shows that too.
    bool leadingZeroSeen = false;
    // With one key in sixteen losing a digit, 200 attempts miss it with a chance of (15/16)^200,
    // about 2.5e-6.
    for (int attempt = 0; attempt < 200 && !leadingZeroSeen; ++attempt) {
        const QString pub = path(u"id.pub"_s);
        const QString problem =
            minisign({u"-G"_s, u"-f"_s, u"-W"_s, u"-p"_s, pub, u"-s"_s, path(u"id.key"_s)});
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QByteArray file = readFile(pub);
        const QByteArray comment = file.split('\n').value(0);
        // The printed ID is the last space-separated word of the first line.
        const QByteArray printed = comment.mid(comment.lastIndexOf(' ') + 1);
        QVERIFY2(printed.size() >= 1 && printed.size() <= 16, comment.constData());
        QCOMPARE(platform::minisign::keyIdText(platform::minisign::parsePublicKey(file).keyId),
                 QString::fromLatin1(printed));
        // Fewer than 16 digits means minisign dropped a leading zero, which ends the loop.
        leadingZeroSeen = printed.size() < 16;
    }
    QVERIFY2(leadingZeroSeen, "200 keys, none with a leading zero digit");
}

void tst_Minisign::timestampField_data() {
    // Only a field named exactly "timestamp", at any position among tab-separated fields, counts.
    // Its value must be plain digits that fit a qint64.
    QTest::addColumn<QString>("comment");
    QTest::addColumn<qint64>("timestamp"); // -1: none
    QTest::newRow("minisign's own")
        << u"timestamp:1797004104\tfile:m.json\thashed"_s << qint64(1797004104);
    QTest::newRow("not first") << u"file:m.json\ttimestamp:42"_s << qint64(42);
    QTest::newRow("none") << u"release 7"_s << qint64(-1);
    QTest::newRow("empty value") << u"timestamp:\tfile:m"_s << qint64(-1);
    QTest::newRow("not a number") << u"timestamp:12a"_s << qint64(-1);
    QTest::newRow("negative") << u"timestamp:-5"_s << qint64(-1);
    QTest::newRow("inside another field") << u"mytimestamp:5"_s << qint64(-1);
    // 20 digits exceeds qint64's maximum of about 9.22e18, so no timestamp is returned rather than
    // a wrapped one.
    QTest::newRow("too large") << u"timestamp:99999999999999999999"_s << qint64(-1);
}

void tst_Minisign::timestampField() {
    QFETCH(QString, comment);
    QFETCH(qint64, timestamp);
    const std::optional<qint64> found = platform::minisign::timestampOf(comment);
    // value_or(-1) maps "no timestamp" onto the column's -1.
    QCOMPARE(found.value_or(-1), timestamp);
}

QTEST_GUILESS_MAIN(tst_Minisign)
#include "tst_minisign.moc"
