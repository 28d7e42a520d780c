// The server's HTTP rules on their own, without a server: byte ranges,
// validators, dates and the text of log lines.

#include "access_log.h"
#include "http_rules.h"

#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using fileserver::ByteRange;

// Registers the enum so it can be a QTest data column and be read with QFETCH.
Q_DECLARE_METATYPE(ByteRange::Kind)

namespace {

// A zero-initialised stat, with a different value in each field the tag is built from, so that a
// change to any one of them shows.
struct stat sampleInfo() {
    struct stat info {};
    info.st_size = 0x1234;
    info.st_mtim = {0x5f000000, 0x1f};
    info.st_ctim = {0x5f000001, 0x2e};
    info.st_ino = 0xabc;
    info.st_dev = 0x803;
    return info;
}

} // namespace

class TestHttpRules : public QObject {
    Q_OBJECT

private slots:
    // Columns: the header, the file size, the expected kind, and the offset and length of a Part.
    // Unsatisfiable is a range that lies outside the file. Whole means the header is absent or not
    // understood, so the whole file is sent.
    void parseRange_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<ByteRange::Kind>("kind");
        QTest::addColumn<quint64>("offset");
        QTest::addColumn<quint64>("length");
        using K = ByteRange::Kind;
        // Both ends are inclusive: 0-9 is 10 bytes.
        QTest::newRow("first bytes")
            << QByteArray("bytes=0-9") << 100ULL << K::Part << 0ULL << 10ULL;
        QTest::newRow("one byte") << QByteArray("bytes=5-5") << 100ULL << K::Part << 5ULL << 1ULL;
        // An open end runs to the last byte: 100 - 10 = 90 bytes.
        QTest::newRow("to the end")
            << QByteArray("bytes=10-") << 100ULL << K::Part << 10ULL << 90ULL;
        // An end at or past the size is cut to the last byte: 50..99 is 50 bytes.
        QTest::newRow("end past the size is cut")
            << QByteArray("bytes=50-200") << 100ULL << K::Part << 50ULL << 50ULL;
        QTest::newRow("last byte")
            << QByteArray("bytes=99-99") << 100ULL << K::Part << 99ULL << 1ULL;
        // A suffix counts back from the end: the last 10 of 100 bytes start at offset 90.
        QTest::newRow("suffix") << QByteArray("bytes=-10") << 100ULL << K::Part << 90ULL << 10ULL;
        // A suffix longer than the file gives the whole file as a Part: offset 0, length 100.
        QTest::newRow("suffix longer than the file")
            << QByteArray("bytes=-200") << 100ULL << K::Part << 0ULL << 100ULL;
        QTest::newRow("blanks around the parts")
            << QByteArray("  bytes= 1 - 2 ") << 100ULL << K::Part << 1ULL << 2ULL;
        // Offset 100 of a 100-byte file is one past its last byte, so nothing can be sent.
        QTest::newRow("start at the size")
            << QByteArray("bytes=100-") << 100ULL << K::Unsatisfiable << 0ULL << 0ULL;
        QTest::newRow("start past the size")
            << QByteArray("bytes=150-160") << 100ULL << K::Unsatisfiable << 0ULL << 0ULL;
        QTest::newRow("empty suffix")
            << QByteArray("bytes=-0") << 100ULL << K::Unsatisfiable << 0ULL << 0ULL;
        // In an empty file no range can be satisfied, whether it is a suffix or starts at 0.
        QTest::newRow("suffix of an empty file")
            << QByteArray("bytes=-5") << 0ULL << K::Unsatisfiable << 0ULL << 0ULL;
        QTest::newRow("any start of an empty file")
            << QByteArray("bytes=0-") << 0ULL << K::Unsatisfiable << 0ULL << 0ULL;
        QTest::newRow("no header") << QByteArray() << 100ULL << K::Whole << 0ULL << 0ULL;
        QTest::newRow("other unit")
            << QByteArray("items=0-9") << 100ULL << K::Whole << 0ULL << 0ULL;
        // Several ranges are not served in parts; the answer is the whole file.
        QTest::newRow("several ranges")
            << QByteArray("bytes=0-1,5-6") << 100ULL << K::Whole << 0ULL << 0ULL;
        QTest::newRow("end before start")
            << QByteArray("bytes=9-5") << 100ULL << K::Whole << 0ULL << 0ULL;
        QTest::newRow("no dash") << QByteArray("bytes=5") << 100ULL << K::Whole << 0ULL << 0ULL;
        QTest::newRow("only a dash") << QByteArray("bytes=-") << 100ULL << K::Whole << 0ULL << 0ULL;
        QTest::newRow("not a number")
            << QByteArray("bytes=a-5") << 100ULL << K::Whole << 0ULL << 0ULL;
        QTest::newRow("signed number")
            << QByteArray("bytes=+1-5") << 100ULL << K::Whole << 0ULL << 0ULL;
        QTest::newRow("negative end")
            << QByteArray("bytes=1--5") << 100ULL << K::Whole << 0ULL << 0ULL;
        // This value is only 1, but 20 digits are refused. In the next row, 19 digits are accepted
        // and cut to the size, giving 100 bytes.
        QTest::newRow("number too long")
            << QByteArray("bytes=00000000000000000001-") << 100ULL << K::Whole << 0ULL << 0ULL;
        QTest::newRow("largest number")
            << QByteArray("bytes=0-9999999999999999999") << 100ULL << K::Part << 0ULL << 100ULL;
    }
    // Offset and length mean something only for a Part, so only those rows compare them.
    void parseRange() {
        QFETCH(QByteArray, header);
        QFETCH(quint64, size);
        QFETCH(ByteRange::Kind, kind);
        QFETCH(quint64, offset);
        QFETCH(quint64, length);
        const ByteRange r = fileserver::parseRange(header, size);
        QCOMPARE(r.kind, kind);
        if (kind == ByteRange::Kind::Part) {
            QCOMPARE(r.offset, offset);
            QCOMPARE(r.length, length);
        }
    }

    // Every row is tested against the tag "a-1", quotes included. Rows cover lists with blanks,
    // the weak W/ form and "*". The match is exact and case-sensitive, and needs the quotes.
    void etagMatches_data() {
        QTest::addColumn<QByteArray>("ifNoneMatch");
        QTest::addColumn<bool>("matches");
        QTest::newRow("same tag") << QByteArray(R"("a-1")") << true;
        QTest::newRow("another tag") << QByteArray(R"("a-2")") << false;
        QTest::newRow("in a list") << QByteArray(R"("x", "a-1" ,"y")") << true;
        QTest::newRow("weak form") << QByteArray(R"(W/"a-1")") << true;
        QTest::newRow("any") << QByteArray("*") << true;
        QTest::newRow("any in a list") << QByteArray(R"("x", *)") << true;
        QTest::newRow("without quotes") << QByteArray("a-1") << false;
        QTest::newRow("a prefix of it") << QByteArray(R"("a-")") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("other letter case") << QByteArray(R"("A-1")") << false;
    }
    void etagMatches() {
        QFETCH(QByteArray, ifNoneMatch);
        QFETCH(bool, matches);
        QCOMPARE(fileserver::etagMatches(ifNoneMatch, QByteArray(R"("a-1")")), matches);
    }

    // The tag is quoted and built from lowercase hex values without leading zeros. They are the
    // size, then mtime and ctime each as seconds.nanoseconds, then the inode and the device,
    // joined with dashes.
    void fileEtagNamesEveryPart() {
        QCOMPARE(fileserver::fileEtag(sampleInfo()),
                 QByteArray(R"("1234-5f000000.1f-5f000001.2e-abc-803")"));
    }

    // Each number selects one field for the switch below to bump by one; 5 falls to default, the
    // device.
    void fileEtagChangesWithEachPart_data() {
        QTest::addColumn<int>("part");
        QTest::newRow("size") << 0;
        QTest::newRow("modification seconds") << 1;
        QTest::newRow("modification nanoseconds") << 2;
        QTest::newRow("change time") << 3;
        QTest::newRow("inode") << 4;
        QTest::newRow("device") << 5;
    }
    void fileEtagChangesWithEachPart() {
        QFETCH(int, part);
        struct stat info = sampleInfo();
        switch (part) {
        case 0:
            ++info.st_size;
            break;
        case 1:
            ++info.st_mtim.tv_sec;
            break;
        case 2:
            ++info.st_mtim.tv_nsec;
            break;
        case 3:
            // Only the change time's nanoseconds change, so the tag must follow ctime and not just
            // mtime.
            ++info.st_ctim.tv_nsec;
            break;
        case 4:
            ++info.st_ino;
            break;
        default:
            ++info.st_dev;
            break;
        }
        QVERIFY(fileserver::fileEtag(info) != fileserver::fileEtag(sampleInfo()));
    }

    void reprDigest() {
        // The SHA-256 of no bytes at all.
        const QByteArray empty =
            QByteArray::fromBase64("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
        // The digest's Base64 goes between two colons after "sha-256=".
        QCOMPARE(fileserver::reprDigest(empty),
                 QByteArray("sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:"));
    }

    // Seconds since the epoch, and the date line expected for them, always in GMT with a weekday
    // and a two-digit day.
    void httpDate_data() {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("the epoch") << qint64(0) << QByteArray("Thu, 01 Jan 1970 00:00:00 GMT");
        QTest::newRow("a Sunday in November")
            << qint64(784111777) << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT");
        QTest::newRow("a leap day")
            << qint64(951782400) << QByteArray("Tue, 29 Feb 2000 00:00:00 GMT");
        // The largest value here; it checks that a four-digit year is formatted correctly up to
        // its last second.
        QTest::newRow("last second of 9999")
            << qint64(253402300799) << QByteArray("Fri, 31 Dec 9999 23:59:59 GMT");
    }
    void httpDate() {
        QFETCH(qint64, time);
        QFETCH(QByteArray, text);
        QCOMPARE(fileserver::httpDate(static_cast<time_t>(time)), text);
    }

    // Control bytes, DEL and above, the double quote and the backslash become \xHH with uppercase
    // hex digits. Other printable ASCII, percent signs included, is kept.
    void logEscaped_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("plain") << QByteArray("/download?file=a%5Cb")
                               << QByteArray("/download?file=a%5Cb");
        QTest::newRow("escape sequence") << QByteArray("\x1b[2J") << QByteArray("\\x1B[2J");
        QTest::newRow("line break") << QByteArray("a\r\nb") << QByteArray("a\\x0D\\x0Ab");
        QTest::newRow("quote and backslash") << QByteArray("\"\\") << QByteArray("\\x22\\x5C");
        QTest::newRow("delete and high bytes")
            << QByteArray("\x7f\xc3\xa9") << QByteArray("\\x7F\\xC3\\xA9");
        // The length is given so the NUL byte stays inside the array.
        QTest::newRow("nul byte") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
        QTest::newRow("blank and tilde stay") << QByteArray(" ~") << QByteArray(" ~");
    }
    void logEscaped() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, logged);
        QCOMPARE(fileserver::logEscaped(text), logged);
    }

    // Columns: the connected peer, the forwarded-for header, the trusted proxies and the expected
    // client. The peer counts unless it is trusted. Then the header is read from the right,
    // trusted entries are skipped, and the first valid untrusted entry is the client.
    void forwardedClient_data() {
        QTest::addColumn<QByteArray>("peer");
        QTest::addColumn<QByteArray>("forwardedFor");
        QTest::addColumn<QByteArrayList>("trusted");
        QTest::addColumn<QByteArray>("client");
        const QByteArrayList proxy{"10.0.0.1"};
        QTest::newRow("nothing trusted") << QByteArray("10.0.0.1") << QByteArray("192.168.5.7")
                                         << QByteArrayList{} << QByteArray("10.0.0.1");
        QTest::newRow("a client may not claim another address")
            << QByteArray("192.168.5.7") << QByteArray("10.9.9.9") << proxy
            << QByteArray("192.168.5.7");
        QTest::newRow("behind the proxy") << QByteArray("10.0.0.1") << QByteArray("192.168.5.7")
                                          << proxy << QByteArray("192.168.5.7");
        QTest::newRow("what the client wrote itself is ignored")
            << QByteArray("10.0.0.1") << QByteArray("1.2.3.4, 192.168.5.7") << proxy
            << QByteArray("192.168.5.7");
        QTest::newRow("two trusted proxies")
            << QByteArray("10.0.0.1") << QByteArray("192.168.5.7 , 10.0.0.2")
            << QByteArrayList{"10.0.0.1", "10.0.0.2"} << QByteArray("192.168.5.7");
        QTest::newRow("no header")
            << QByteArray("10.0.0.1") << QByteArray() << proxy << QByteArray("10.0.0.1");
        // An entry that is not an address leaves the peer as the client.
        QTest::newRow("not an address")
            << QByteArray("10.0.0.1") << QByteArray("unknown") << proxy << QByteArray("10.0.0.1");
        QTest::newRow("mapped address of a trusted proxy")
            << QByteArray("::ffff:10.0.0.1") << QByteArray("fe80::1") << proxy
            << QByteArray("fe80::1");
        QTest::newRow("IPv6 proxy") << QByteArray("::1") << QByteArray("10.1.1.1")
                                    << QByteArrayList{"0:0::1"} << QByteArray("10.1.1.1");
    }
    void forwardedClient() {
        QFETCH(QByteArray, peer);
        QFETCH(QByteArray, forwardedFor);
        QFETCH(QByteArrayList, trusted);
        QFETCH(QByteArray, client);
        QCOMPARE(fileserver::forwardedClient(peer, forwardedFor, trusted), client);
    }

    // The line holds UTC time with milliseconds, the address, the method and the escaped target in
    // quotes, the status, the bytes sent, and the time taken in milliseconds to three places. The
    // note is appended as given, starting with its own blank. 250 µs reads 0.250ms; 1,234,567 µs
    // reads 1234.567ms.
    void accessLine_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<qint64>("microseconds");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain")
            << QByteArray("/download?file=a") << qint64(250) << QString()
            << uR"(2023-11-14T22:13:20.123Z 10.0.0.7 "GET /download?file=a" 200 15 0.250ms)"_s;
        QTest::newRow("target escaped, long, cut")
            << QByteArray("/a\"\nb") << qint64(1'234'567) << u" cut: connection ended"_s
            << uR"(2023-11-14T22:13:20.123Z 10.0.0.7 "GET /a\x22\x0Ab" 200 15 1234.567ms cut: connection ended)"_s;
    }
    void accessLine() {
        QFETCH(QByteArray, target);
        QFETCH(qint64, microseconds);
        QFETCH(QString, note);
        QFETCH(QString, line);
        fileserver::AccessRecord record;
        // 123,987,654 ns is printed as .123: the milliseconds are truncated, not rounded.
        record.at = {1'700'000'000, 123'987'654};
        record.address = "10.0.0.7";
        record.method = "GET";
        record.target = target;
        record.status = 200;
        record.sentBytes = 15;
        record.took = std::chrono::microseconds(microseconds);
        record.note = note;
        QCOMPARE(fileserver::accessLine(record), line);
    }
};

QTEST_GUILESS_MAIN(TestHttpRules)
#include "tst_http_rules.moc"
