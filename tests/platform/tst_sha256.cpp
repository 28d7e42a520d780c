/*
 * Checks platform::Sha256 against known digests, against the same data fed in uneven pieces, and
 * after a finish() that starts over. It also checks that sha256FromHex accepts only 64-digit hex
 * text in the allowed letter case. Digests are compared as raw bytes or through Sha256::hex.
 */
#include "platform/sha256.h"

#include <QTest>

#include <optional>

// Registers the enum so it can be a data column read with QFETCH.
Q_DECLARE_METATYPE(platform::HexLetters)

class tst_Sha256 : public QObject {
    Q_OBJECT
private slots:
    void knownDigests_data();
    void knownDigests();
    void piecesGiveTheWholeDigest();
    void finishStartsOver();
    void fromHex_data();
    void fromHex();
};

void tst_Sha256::knownDigests_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("hex");
    QTest::newRow("empty")
        << QByteArray()
        << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc")
                         << QByteArray(
                                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This input is 56 bytes long. Its padding (one marker byte plus an 8-byte length) cannot fit
    // in the same 64-byte block, since 56 + 1 + 8 = 65, so finishing takes a second block.
    QTest::newRow("two blocks")
        << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
        << QByteArray("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 1,000,000 bytes is exactly 15,625 blocks of 64, so the padding needs a block of its own.
    QTest::newRow("a million a")
        << QByteArray(1'000'000, 'a')
        << QByteArray("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

void tst_Sha256::knownDigests() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, hex);
    platform::Sha256 sha;
    sha.update(input.constData(), std::size_t(input.size()));
    const QByteArray digest = sha.finish();
    // The digest is DigestBytes long, and the expected hex text is all lower case.
    QCOMPARE(digest.size(), qsizetype(platform::Sha256::DigestBytes));
    QCOMPARE(platform::Sha256::hex(digest), hex);
}

void tst_Sha256::piecesGiveTheWholeDigest() {
    QByteArray data(300'001, '\0');
    // The byte pattern keeps changing from block to block, so a piece joined at the wrong offset
    // would change the digest.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 251);
    platform::Sha256 whole;
    whole.update(data.constData(), std::size_t(data.size()));
    platform::Sha256 pieces;
    // Each piece size is three times the last plus one, modulo 65521: 1, 4, 13, 40, 121, 364 and
    // so on. Early pieces are shorter than a 64-byte block and later ones span many. qMin cuts the
    // last piece to the bytes that are left.
    for (qsizetype at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 65521 + 1)
        pieces.update(data.constData() + at, std::size_t(qMin(step, data.size() - at)));
    QCOMPARE(pieces.finish(), whole.finish());
}

void tst_Sha256::finishStartsOver() {
    platform::Sha256 sha;
    sha.update("junk", 4);
    // The digest of "junk" is thrown away, and the next update starts from a fresh state. The
    // result therefore equals the digest of "abc" alone.
    sha.finish();
    sha.update("abc", 3);
    QCOMPARE(platform::Sha256::hex(sha.finish()),
             QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

void tst_Sha256::fromHex_data() {
    const QByteArray lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<platform::HexLetters>("letters");
    QTest::addColumn<bool>("valid");
    using L = platform::HexLetters;
    QTest::newRow("lower case") << lower << L::LowerCase << true;
    QTest::newRow("lower case, any case allowed") << lower << L::AnyCase << true;
    QTest::newRow("upper case") << lower.toUpper() << L::LowerCase << false;
    QTest::newRow("upper case, any case allowed") << lower.toUpper() << L::AnyCase << true;
    QTest::newRow("one digit short") << lower.chopped(1) << L::AnyCase << false;
    QTest::newRow("one digit more") << lower + '0' << L::AnyCase << false;
    QTest::newRow("empty") << QByteArray() << L::AnyCase << false;
    QTest::newRow("a letter past f") << "g" + lower.mid(1) << L::AnyCase << false;
    QTest::newRow("a blank") << " " + lower.mid(1) << L::AnyCase << false;
    QTest::newRow("a sign") << "+" + lower.mid(1) << L::AnyCase << false;
    QTest::newRow("a NUL") << QByteArray(1, '\0') + lower.mid(1) << L::AnyCase << false;
}

void tst_Sha256::fromHex() {
    QFETCH(QByteArray, text);
    QFETCH(platform::HexLetters, letters);
    QFETCH(bool, valid);
    const std::optional<QByteArray> digest = platform::sha256FromHex(text, letters);
    QCOMPARE(digest.has_value(), valid);
    if (valid) {
        platform::Sha256 sha;
        sha.update("abc", 3);
        // Every valid row holds the digest of "abc", so the parsed bytes must equal that digest
        // computed directly.
        QCOMPARE(*digest, sha.finish());
    }
}

QTEST_APPLESS_MAIN(tst_Sha256)
#include "tst_sha256.moc"
