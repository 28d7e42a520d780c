// The server's HTTP rules on their own, without a server: byte ranges,
// validators, dates and the text of log lines.

#include "server/access_log.h"
#include "server/http_rules.h"

#include <QTest>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using server::ByteRange;

// Drives the server's HTTP helpers directly with table-driven Qt tests: range parsing against a
// file size, If-None-Match matching, ETags built from stat fields, the digest header value, HTTP
// dates, log escaping, the client address behind trusted proxies and the access log line.
// ByteRange::Kind is registered as a metatype so that it can be a column in the QTest data tables.
// sampleInfo supplies one fixed stat record whose fields are all distinct, so each ETag part can
// be found in the expected text and changed on its own. The access-line checks end with a long
// randomized comparison against a gmtime_r and snprintf rendering of the same records.
Q_DECLARE_METATYPE(ByteRange::Kind)

namespace {

// Every field has a different value, so the hex form of each one can be picked out in the ETag.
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
    // Part rows give the resolved offset and length. Unsatisfiable rows are ranges that lie wholly
    // beyond the file. Whole rows mean the header is ignored and the full file is served.
    void parseRange_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<ByteRange::Kind>("kind");
        QTest::addColumn<quint64>("offset");
        QTest::addColumn<quint64>("length");
        using K = ByteRange::Kind;
        QTest::newRow("first bytes")
            << QByteArray("bytes=0-9") << 100ULL << K::Part << 0ULL << 10ULL;
        QTest::newRow("one byte") << QByteArray("bytes=5-5") << 100ULL << K::Part << 5ULL << 1ULL;
        QTest::newRow("to the end")
            << QByteArray("bytes=10-") << 100ULL << K::Part << 10ULL << 90ULL;
        // Range ends are inclusive and get clipped: 50-200 on 100 bytes becomes bytes 50 to 99, a
        // length of 100 - 50 = 50.
        QTest::newRow("end past the size is cut")
            << QByteArray("bytes=50-200") << 100ULL << K::Part << 50ULL << 50ULL;
        QTest::newRow("last byte")
            << QByteArray("bytes=99-99") << 100ULL << K::Part << 99ULL << 1ULL;
        // A suffix counts back from the end, so -10 on 100 bytes starts at 100 - 10 = 90.
        QTest::newRow("suffix") << QByteArray("bytes=-10") << 100ULL << K::Part << 90ULL << 10ULL;
        // A suffix longer than the file is clipped to the whole file, starting at offset 0.
        QTest::newRow("suffix longer than the file")
            << QByteArray("bytes=-200") << 100ULL << K::Part << 0ULL << 100ULL;
        QTest::newRow("blanks around the parts")
            << QByteArray("  bytes= 1 - 2 ") << 100ULL << K::Part << 1ULL << 2ULL;
        // A start equal to the size already lies past the last byte, which is index 99.
        QTest::newRow("start at the size")
            << QByteArray("bytes=100-") << 100ULL << K::Unsatisfiable << 0ULL << 0ULL;
        QTest::newRow("start past the size")
            << QByteArray("bytes=150-160") << 100ULL << K::Unsatisfiable << 0ULL << 0ULL;
        QTest::newRow("empty suffix")
            << QByteArray("bytes=-0") << 100ULL << K::Unsatisfiable << 0ULL << 0ULL;
        // With size 0 no range can be met, whatever form it takes.
        QTest::newRow("suffix of an empty file")
            << QByteArray("bytes=-5") << 0ULL << K::Unsatisfiable << 0ULL << 0ULL;
        QTest::newRow("any start of an empty file")
            << QByteArray("bytes=0-") << 0ULL << K::Unsatisfiable << 0ULL << 0ULL;
        // Anything other than exactly one well-formed byte range falls back to Whole rather than
        // to an error.
        QTest::newRow("no header") << QByteArray() << 100ULL << K::Whole << 0ULL << 0ULL;
        QTest::newRow("other unit")
            << QByteArray("items=0-9") << 100ULL << K::Whole << 0ULL << 0ULL;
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
        // Twenty digits are refused even though their value is 1, so the parser limits how many
        // digits it reads, not only the value.
        QTest::newRow("number too long")
            << QByteArray("bytes=00000000000000000001-") << 100ULL << K::Whole << 0ULL << 0ULL;
        // Nineteen nines still fit in 64 bits, and the end is then clipped to the size, giving a
        // length of 100.
        QTest::newRow("largest number")
            << QByteArray("bytes=0-9999999999999999999") << 100ULL << K::Part << 0ULL << 100ULL;
    }
    // Unsatisfiable and Whole carry no offset or length worth checking, so only Part rows compare
    // them.
    void parseRange() {
        QFETCH(QByteArray, header);
        QFETCH(quint64, size);
        QFETCH(ByteRange::Kind, kind);
        QFETCH(quint64, offset);
        QFETCH(quint64, length);
        const ByteRange r = server::parseRange(header, size);
        QCOMPARE(r.kind, kind);
        if (kind == ByteRange::Kind::Part) {
            QCOMPARE(r.offset, offset);
            QCOMPARE(r.length, length);
        }
    }

    // A W/ prefix still matches, * matches any tag even inside a list, and list items may have
    // blanks around the commas. The tag itself must match byte for byte, including quotes and
    // letter case.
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
        QCOMPARE(server::etagMatches(ifNoneMatch, QByteArray(R"("a-1")")), matches);
    }

    void fileEtagNamesEveryPart_data() {
        QTest::addColumn<qint64>("modifiedSeconds");
        QTest::addColumn<QByteArray>("etag");
        // The ETag joins hex parts with dashes: size, modification seconds.nanoseconds, change
        // seconds.nanoseconds, inode and device.
        QTest::newRow("after 1970")
            << qint64(0x5f000000) << QByteArray(R"("1234-5f000000.1f-5f000001.2e-abc-803")");
        // Seconds below zero keep the file system's nanoseconds, never a
        // negative count of them.
        QTest::newRow("before 1970")
            << qint64(-1) << QByteArray(R"("1234--1.1f-5f000001.2e-abc-803")");
    }
    void fileEtagNamesEveryPart() {
        QFETCH(qint64, modifiedSeconds);
        QFETCH(QByteArray, etag);
        struct stat info = sampleInfo();
        // Only the modification seconds vary; every other field keeps sampleInfo's value.
        info.st_mtim.tv_sec = static_cast<time_t>(modifiedSeconds);
        QCOMPARE(server::fileEtag(platform::FileVersion::of(info)), etag);
    }

    void fileEtagChangesWithEachPart_data() {
        QTest::addColumn<int>("part");
        QTest::newRow("size") << 0;
        QTest::newRow("modification seconds") << 1;
        QTest::newRow("modification nanoseconds") << 2;
        QTest::newRow("change time") << 3;
        QTest::newRow("inode") << 4;
        QTest::newRow("device") << 5;
    }
    // Each row raises exactly one stat field by one, and the tag must then differ, so no field is
    // left out of it.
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
            ++info.st_ctim.tv_nsec;
            break;
        case 4:
            ++info.st_ino;
            break;
        default:
            ++info.st_dev;
            break;
        }
        // The row is compared with a fresh sampleInfo rather than with an expected string, so it
        // checks only that the field takes part in the tag.
        QVERIFY(server::fileEtag(platform::FileVersion::of(info)) !=
                server::fileEtag(platform::FileVersion::of(sampleInfo())));
    }

    void reprDigest() {
        // The SHA-256 of no bytes at all.
        const QByteArray empty =
            QByteArray::fromBase64("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
        // The input is taken as the digest itself: its bytes come back base64-encoded between
        // colons after the sha-256= label.
        QCOMPARE(server::reprDigest(empty),
                 QByteArray("sha-256=:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=:"));
    }

    void httpDate_data() {
        QTest::addColumn<qint64>("time");
        QTest::addColumn<QByteArray>("text");
        // Each row pairs seconds since the epoch with the fixed-width GMT form: abbreviated
        // weekday, two-digit day, abbreviated month and four-digit year.
        QTest::newRow("the epoch") << qint64(0) << QByteArray("Thu, 01 Jan 1970 00:00:00 GMT");
        QTest::newRow("a Sunday in November")
            << qint64(784111777) << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT");
        QTest::newRow("a leap day")
            << qint64(951782400) << QByteArray("Tue, 29 Feb 2000 00:00:00 GMT");
        QTest::newRow("last second of 9999")
            << qint64(253402300799) << QByteArray("Fri, 31 Dec 9999 23:59:59 GMT");
    }
    void httpDate() {
        QFETCH(qint64, time);
        QFETCH(QByteArray, text);
        QCOMPARE(server::httpDate(static_cast<time_t>(time)), text);
    }

    // Printable ASCII from blank to tilde is kept, except the quote and the backslash. Every other
    // byte, including DEL, NUL and bytes above 0x7F, becomes \xHH with upper-case hex.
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
        // The explicit length 3 keeps the NUL inside the array instead of ending the literal
        // there.
        QTest::newRow("nul byte") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
        QTest::newRow("blank and tilde stay") << QByteArray(" ~") << QByteArray(" ~");
    }
    void logEscaped() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, logged);
        QCOMPARE(server::logEscaped(text), logged);
    }

    // The forwarded header is used only when the direct peer is a trusted proxy. It is then read
    // from the right, skipping trusted proxies, and the first untrusted entry is the client, so an
    // address a client puts in front is never taken.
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
        // With no header, or with an entry that is not an address, the peer itself is returned.
        QTest::newRow("no header")
            << QByteArray("10.0.0.1") << QByteArray() << proxy << QByteArray("10.0.0.1");
        QTest::newRow("not an address")
            << QByteArray("10.0.0.1") << QByteArray("unknown") << proxy << QByteArray("10.0.0.1");
        // Addresses are compared as parsed values: an IPv4-mapped IPv6 peer matches the plain IPv4
        // entry, and 0:0::1 matches ::1.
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
        QCOMPARE(server::forwardedClient(peer, forwardedFor, trusted), client);
    }

    // The rows run in this order on one thread: each asks for another second
    // than the row before or the same one again, as the formatter keeps the
    // date of the last second it wrote.
    void accessLine_data() {
        QTest::addColumn<qint64>("second");
        QTest::addColumn<qint64>("nanoseconds");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<quint64>("sentBytes");
        QTest::addColumn<qint64>("microseconds");
        QTest::addColumn<QByteArray>("note");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain")
            << qint64(1'700'000'000) << qint64(123'987'654) << QByteArray("/download?file=a") << 200
            << quint64(15) << qint64(250) << QByteArray()
            << uR"(2023-11-14T22:13:20.123Z 10.0.0.7 "GET /download?file=a" 200 15 0.250ms)"_s;
        // The quote and newline in the target are escaped by the logEscaped rules. The duration is
        // printed as milliseconds with three decimals, so 1,234,567 microseconds gives 1234.567ms.
        // The note is appended as given, with its own leading blank.
        QTest::newRow("target escaped, long, cut")
            << qint64(1'700'000'000) << qint64(123'987'654) << QByteArray("/a\"\nb") << 200
            << quint64(15) << qint64(1'234'567) << QByteArray(" cut: connection ended")
            << uR"(2023-11-14T22:13:20.123Z 10.0.0.7 "GET /a\x22\x0Ab" 200 15 1234.567ms cut: connection ended)"_s;
        // Milliseconds are truncated, not rounded, so 999,999 nanoseconds still print as .000.
        QTest::newRow("same second, first millisecond")
            << qint64(1'700'000'000) << qint64(999'999) << QByteArray("/healthz") << 200
            << quint64(3) << qint64(0) << QByteArray()
            << uR"(2023-11-14T22:13:20.000Z 10.0.0.7 "GET /healthz" 200 3 0.000ms)"_s;
        QTest::newRow("next second, last millisecond")
            << qint64(1'700'000'001) << qint64(999'999'999) << QByteArray("/folderlist") << 304
            << quint64(0) << qint64(1'000) << QByteArray()
            << uR"(2023-11-14T22:13:21.999Z 10.0.0.7 "GET /folderlist" 304 0 1.000ms)"_s;
        // Stepping back 86,400 seconds crosses a day boundary downwards, so the kept date must be
        // worked out again rather than advanced.
        QTest::newRow("a day earlier")
            << qint64(1'700'000'001 - 86'400) << qint64(5'000'000) << QByteArray("/x") << 404
            << quint64(98) << qint64(12'345'678'901) << QByteArray()
            << uR"(2023-11-13T22:13:21.005Z 10.0.0.7 "GET /x" 404 98 12345678.901ms)"_s;
        // The largest 64-bit byte count prints in full, and this second falls exactly on a year
        // boundary.
        QTest::newRow("new year's midnight")
            << qint64(1'704'067'200) << qint64(0) << QByteArray("/download?file=b") << 206
            << quint64(18'446'744'073'709'551'615ULL) << qint64(999) << QByteArray()
            << uR"(2024-01-01T00:00:00.000Z 10.0.0.7 "GET /download?file=b" 206 18446744073709551615 0.999ms)"_s;
        QTest::newRow("leap day, slow client")
            << qint64(1'709'251'199) << qint64(42'000'000) << QByteArray("/download?file=c") << 200
            << quint64(4096) << qint64(10'000'000) << QByteArray(" cut: client too slow")
            << uR"(2024-02-29T23:59:59.042Z 10.0.0.7 "GET /download?file=c" 200 4096 10000.000ms cut: client too slow)"_s;
        // An empty target still leaves the blank after the method.
        QTest::newRow("the epoch")
            << qint64(0) << qint64(1'000'000) << QByteArray("") << 400 << quint64(1) << qint64(7)
            << QByteArray() << uR"(1970-01-01T00:00:00.001Z 10.0.0.7 "GET " 400 1 0.007ms)"_s;
    }
    void accessLine() {
        QFETCH(qint64, second);
        QFETCH(qint64, nanoseconds);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(quint64, sentBytes);
        QFETCH(qint64, microseconds);
        QFETCH(QByteArray, note);
        QFETCH(QString, line);
        server::AccessRecord record;
        // The view fields point into the fetched arrays, which stay alive until the end of the
        // function.
        record.at = {static_cast<time_t>(second), static_cast<long>(nanoseconds)};
        record.address = "10.0.0.7";
        record.method = "GET";
        record.target =
            std::string_view(target.constData(), static_cast<std::size_t>(target.size()));
        record.status = status;
        record.sentBytes = sentBytes;
        record.took = std::chrono::microseconds(microseconds);
        record.note = std::string_view(note.constData(), static_cast<std::size_t>(note.size()));
        // A fresh buffer checks the line on its own; as the expected text shows, the line ends
        // without a newline.
        std::string alone;
        server::appendAccessLine(alone, record);
        QCOMPARE(QString::fromLatin1(alone.data(), static_cast<qsizetype>(alone.size())), line);
        // Appended after what the buffer holds, which stays.
        std::string appended = "before\n";
        // With a non-empty buffer, the line must be added after the existing text, which stays
        // intact.
        server::appendAccessLine(appended, record);
        QCOMPARE(QString::fromLatin1(appended.data(), static_cast<qsizetype>(appended.size())),
                 u"before\n"_s + line);
    }

    // Against the way the line used to be written, with printf and a calendar
    // conversion per line: times going forward and back, within one second and
    // across many, every millisecond and duration form.
    void accessLineAsPrintfWroteIt() {
        // A xorshift generator with a fixed seed, so every run replays the same 20,000 records and
        // a failure can be reproduced.
        std::uint64_t state = 0x9e3779b97f4a7c15ULL;
        const auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        time_t second = 1'600'000'000;
        for (int i = 0; i < 20'000; ++i) {
            // There are four moves of equal weight: repeat the second, step one ahead, step back
            // by up to 99,999 seconds, or jump anywhere below 4,102,444,800. This exercises both
            // the kept date and a full recalculation.
            switch (next() % 4) {
            case 0:
                break; // the same second again
            case 1:
                ++second;
                break;
            case 2:
                second -= static_cast<time_t>(next() % 100'000);
                break;
            default:
                second = static_cast<time_t>(next() % 4'102'444'800ULL); // up to 2100
            }
            server::AccessRecord record;
            record.at = {second, static_cast<long>(next() % 1'000'000'000)};
            record.address = "::1";
            record.method = "HEAD";
            record.target = "/download?file=f";
            // Status spans 100 to 599. The byte count is a random value shifted right by 0 to 63
            // bits, so numbers of every length appear. The duration keeps the top 40 bits, up to
            // about 1.1e12 microseconds.
            record.status = static_cast<int>(100 + next() % 500);
            record.sentBytes = next() >> (next() % 64);
            record.took = std::chrono::microseconds(static_cast<long long>(next() >> 24));

            // The expected text is built separately with gmtime_r and snprintf. Milliseconds are
            // truncated from the nanoseconds, and the duration is split into whole milliseconds
            // and a three-digit remainder.
            struct tm tm {};
            ::gmtime_r(&record.at.tv_sec, &tm);
            char expected[256];
            std::snprintf(expected, sizeof expected,
                          "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ::1 \"HEAD /download?file=f\" %d "
                          "%llu %lld.%03lldms",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec, static_cast<int>(record.at.tv_nsec / 1'000'000), record.status,
                          record.sentBytes, static_cast<long long>(record.took.count() / 1000),
                          static_cast<long long>(record.took.count() % 1000));
            std::string line;
            server::appendAccessLine(line, record);
            // QFAIL stops at the first mismatch and reports the second, the nanoseconds and both
            // texts.
            if (line != expected)
                QFAIL(qPrintable(
                    u"at %1.%2: \"%3\" instead of \"%4\""_s.arg(second)
                        .arg(record.at.tv_nsec)
                        .arg(QString::fromStdString(line), QString::fromLatin1(expected))));
        }
    }
};

QTEST_GUILESS_MAIN(TestHttpRules)
#include "tst_http_rules.moc"
