// How the server sends its listing: compressed to clients that accept gzip,
// under a tag of its own, and not at all to clients that hold it already.

#include "http_client.h"
#include "running_file_server.h"
#include "server/listing_encoding.h"
#include "test_files.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

#include <zlib.h>

using namespace Qt::StringLiterals;

namespace {

// Inflates a gzip stream in one pass and returns its content. It returns an empty array if zlib
// cannot start, and "<broken>" if the stream stops early or has bytes after its end, so a
// comparison with a real body fails.
QByteArray gunzip(const QByteArray& compressed) {
    z_stream stream{};
    // Window bits of 15 plus 16 tell zlib to expect the gzip header and trailer rather than a raw
    // zlib stream.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    QByteArray out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    // Each pass refills the 16 KB buffer. The loop ends on Z_STREAM_END, or on an error such as
    // Z_BUF_ERROR when the input runs out before the end.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        // Appends only the bytes produced by this pass: a pass that left 1000 bytes of room adds
        // 16384 - 1000 = 15384 bytes.
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    // The stream must both reach its end and use up all its input.
    return result == Z_STREAM_END && stream.avail_in == 0 ? out : QByteArray("<broken>");
}

// %5C is a percent-encoded backslash; with mask *.* this listing is expected to hold every file
// written at the top of the root.
constexpr const char* listingTarget = "/folderlist?folder=%5C&mask=*.*&recursive=";

} // namespace

class ListingEncodingTest : public QObject {
    Q_OBJECT

private slots:
    void acceptsGzip_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("gzip") << QByteArray("gzip") << true;
        QTest::newRow("libcurl's list") << QByteArray("deflate, gzip, br, zstd") << true;
        QTest::newRow("upper case, weight") << QByteArray("GZIP;q=0.5") << true;
        QTest::newRow("x-gzip") << QByteArray("x-gzip") << true;
        QTest::newRow("any") << QByteArray("*") << true;
        // A weight of zero refuses gzip even though it is named.
        QTest::newRow("refused by weight") << QByteArray("gzip;q=0, br") << false;
        QTest::newRow("refused, three decimals") << QByteArray("gzip; q=0.000") << false;
        // A named entry outweighs the "*" wildcard, so q=0 on gzip refuses it.
        QTest::newRow("named beats any") << QByteArray("*, gzip;q=0") << false;
        QTest::newRow("any refused") << QByteArray("*;q=0") << false;
        QTest::newRow("identity only") << QByteArray("identity") << false;
        QTest::newRow("other codings") << QByteArray("br, zstd, deflate") << false;
        // The name must match whole: a longer name that starts with gzip is not accepted.
        QTest::newRow("a longer name") << QByteArray("gzipped") << false;
        QTest::newRow("empty") << QByteArray("") << false;
    }
    void acceptsGzip() {
        QFETCH(QByteArray, header);
        QFETCH(bool, accepted);
        // The header is passed with its explicit size, so no terminating zero is relied on.
        QCOMPARE(server::acceptsGzip(std::string_view(header.constData(), header.size())),
                 accepted);
    }

    void compressedFormRoundTrips_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty listing") << QByteArray("[]");
        QByteArray big;
        for (int i = 0; i < 20000; ++i)
            big += "{\"fileName\":\"filler\\\\f" + QByteArray::number(i) +
                   "\",\"age\":\"2024-03-15T12:34:56.789\"},";
        QTest::newRow("20,000 entries") << big;
    }
    void compressedFormRoundTrips() {
        QFETCH(QByteArray, body);
        const QByteArray compressed = server::gzipCompressed(body);
        QCOMPARE(gunzip(compressed), body);
        // The size check is for large bodies only: gzip adds a header and trailer, so "[]" grows
        // when compressed.
        if (body.size() > 1000)
            QVERIFY(compressed.size() < body.size() / 4);
        // One form per listing version, made once and kept with it.
        catalogue::Listing listing;
        listing.body = body;
        const QByteArray& kept = server::gzipOf(listing);
        QCOMPARE(gunzip(kept), body);
        // The same data pointer on a second call shows that gzipOf hands back the form it keeps
        // rather than compressing again.
        QCOMPARE(server::gzipOf(listing).constData(), kept.constData());
    }

    void tagOfCompressedForm() {
        // The suffix goes inside the quotes, so the result is still a quoted tag.
        QCOMPARE(server::gzipEtag("\"L12ab-3f\""), QByteArray("\"L12ab-3f-gzip\""));
        QVERIFY(server::gzipEtag("\"a\"") != "\"a\"");
    }

    // The real server: each form under its own tag, Vary on every answer, a
    // 304 for either tag, whichever form is asked for.
    void serverAnswers_data() {
        QTest::addColumn<QByteArray>("acceptEncoding"); // empty: no header
        QTest::addColumn<bool>("compressed");
        QTest::newRow("no Accept-Encoding") << QByteArray() << false;
        QTest::newRow("gzip") << QByteArray("gzip") << true;
        QTest::newRow("gzip refused") << QByteArray("gzip;q=0, identity") << false;
    }
    void serverAnswers() {
        QFETCH(QByteArray, acceptEncoding);
        QFETCH(bool, compressed);
        QTemporaryDir root;
        for (int i = 0; i < 200; ++i)
            test_files::writeFile(root.filePath(u"f%1.dll"_s.arg(i)), QByteArray::number(i), -1.0);
        RunningFileServer running(root.path());
        // An empty value means the request carries no Accept-Encoding header at all.
        const QByteArray ask =
            acceptEncoding.isEmpty() ? QByteArray() : "Accept-Encoding: " + acceptEncoding + "\r\n";

        // Files just written are listed once the server has hashed them.
        test_http::HttpAnswer plain;
        // Tries up to 100 times, 50 ms apart, which is about five seconds for the server to list
        // all 200 files.
        for (int i = 0; i < 100; ++i) {
            plain = test_http::exchange(running.port(), "GET", listingTarget);
            if (plain.body.count("\"fileName\"") == 200)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        QCOMPARE(plain.body.count("\"fileName\""), 200);
        // This tag belongs to the uncompressed form, because the request sent no Accept-Encoding.
        const QByteArray plainTag = plain.header("etag");
        QVERIFY(plainTag.startsWith("\"L"));

        const test_http::HttpAnswer answer =
            test_http::exchange(running.port(), "GET", listingTarget, ask);
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.header("vary"), QByteArray("Accept-Encoding"));
        QCOMPARE(answer.header("content-encoding"), compressed ? QByteArray("gzip") : QByteArray());
        QCOMPARE(compressed ? gunzip(answer.body) : answer.body, plain.body);
        // The compressed form's tag is derived from the plain tag, so a cache never mixes up the
        // two bodies.
        QCOMPARE(answer.header("etag"), compressed ? server::gzipEtag(plainTag) : plainTag);
        if (compressed)
            QVERIFY(answer.body.size() < plain.body.size() / 2);

        // Either tag gives a 304. The tag in the answer is still that of the form this request
        // would receive.
        for (const QByteArray& held : {plainTag, server::gzipEtag(plainTag)}) {
            const test_http::HttpAnswer again = test_http::exchange(
                running.port(), "GET", listingTarget, ask + "If-None-Match: " + held + "\r\n");
            QCOMPARE(again.status, 304);
            QVERIFY(again.body.isEmpty());
            QCOMPARE(again.header("etag"), answer.header("etag"));
            QCOMPARE(again.header("vary"), QByteArray("Accept-Encoding"));
        }
        // Another content: a tag of another listing is answered in full.
        const test_http::HttpAnswer other = test_http::exchange(
            running.port(), "GET", listingTarget, ask + "If-None-Match: \"L00-1\"\r\n");
        // A tag matching neither form of the current listing gets the full body.
        QCOMPARE(other.status, 200);

        // A change of the tree gives another tag.
        test_files::writeFile(root.filePath(u"f0.dll"_s), "changed", -1.0);
        QByteArray newTag = plainTag;
        // Waits until the listing shows the SHA-256 hex digest of the new content, then takes that
        // listing's tag. It tries up to 100 times, 50 ms apart.
        for (int i = 0; i < 100 && newTag == plainTag; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const test_http::HttpAnswer changed =
                test_http::exchange(running.port(), "GET", listingTarget);
            if (changed.body.contains(
                    QCryptographicHash::hash("changed", QCryptographicHash::Sha256).toHex()))
                newTag = changed.header("etag");
        }
        QVERIFY(newTag != plainTag);
    }
};

// Runs the test without creating a GUI application, since no window is used.
QTEST_GUILESS_MAIN(ListingEncodingTest)
#include "tst_listing_encoding.moc"
