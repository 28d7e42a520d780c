// The listing request with a kept tag: what the client sends, and how it
// takes a 304, a tagged answer and a compressed one; and the same for a
// download asked for with the tag of a kept copy.

#include "client/rest_clients.h"
#include "raw_http_server.h"

#include <QTest>

#include <zlib.h>

using namespace Qt::StringLiterals;
using Reply = RawHttpServer::Reply;

// Registers Reply as a Qt metatype so that the data columns can hold whole replies through
// addColumn<Reply> and QFETCH.
Q_DECLARE_METATYPE(RawHttpServer::Reply)

namespace {

// Two entries, so every row that answers with this body expects two descriptors handed on.
const QByteArray listingBody =
    R"([{"fileName":"Appointments.exe","age":"2022-06-23T20:50:25.000"},)"
    R"({"fileName":"common.ini","age":"2022-06-20T08:15:00.000"}])";

// A windowBits of 15 + 16 makes deflate write a gzip wrapper rather than a zlib one. The buffer is
// sized by deflateBound, so one deflate call with Z_FINISH can take the whole body, and the result
// is then cut down to total_out.
QByteArray gzipStream(const QByteArray& body) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(body.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.constData()));
    stream.avail_in = uInt(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Each header string the rows pass begins with "\r\n", so the added headers start on lines of
// their own after the head already built.
Reply withHeaders(Reply reply, const QByteArray& headers) {
    reply.head += headers;
    return reply;
}

} // namespace

// Covers the listing and the download when the client holds a kept ETag: which If-None-Match it
// sends, and what it reports for each answer.
class ListingValidatorsTest : public QObject {
    Q_OBJECT

private slots:
    // Columns, in order: the tag the client keeps, the server's answer, the expected NotModified
    // flag, how many descriptors reach the callback, and the ETag the client reports afterwards.
    void answers_data() {
        QTest::addColumn<QByteArray>("keptTag"); // empty: none kept
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("notModified");
        QTest::addColumn<int>("read"); // descriptors handed on
        QTest::addColumn<QByteArray>("tag");

        const Reply plain =
            RawHttpServer::reply("HTTP/1.1 200 OK", listingBody, "application/json");
        QTest::newRow("no tag kept, none sent")
            << QByteArray() << plain << false << 2 << QByteArray();
        QTest::newRow("no tag kept, one sent")
            << QByteArray() << withHeaders(plain, "\r\nETag: \"L1-2\"") << false << 2
            << QByteArray("\"L1-2\"");
        // A 304 that repeats the kept tag hands on no descriptors, but NotModified is set and the
        // tag is still reported.
        QTest::newRow("kept tag, not modified")
            << QByteArray("\"L1-2\"")
            << withHeaders(RawHttpServer::reply("HTTP/1.1 304 Not Modified", QByteArray()),
                           "\r\nETag: \"L1-2\"")
            << true << 0 << QByteArray("\"L1-2\"");
        // A plain 200 without an ETag header leaves the reported tag empty. The kept tag is only
        // sent, never reported back as the new one.
        QTest::newRow("kept tag ignored by the server")
            << QByteArray("\"L1-2\"") << plain << false << 2 << QByteArray();
        // A gzip body with its own tag is decoded into the same two entries, and the client then
        // reports the server's new tag.
        QTest::newRow("kept tag, changed and compressed")
            << QByteArray("\"L1-2\"")
            << withHeaders(
                   RawHttpServer::reply("HTTP/1.1 200 OK", gzipStream(listingBody),
                                        "application/json"),
                   "\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\nETag: \"L3-4-gzip\"")
            << false << 2 << QByteArray("\"L3-4-gzip\"");
    }
    // Each row makes exactly one request. Its If-None-Match header must equal the kept tag, which
    // is empty when none is kept, and Accept-Encoding must always name gzip.
    void answers() {
        QFETCH(QByteArray, keptTag);
        QFETCH(Reply, reply);
        QFETCH(bool, notModified);
        QFETCH(int, read);
        QFETCH(QByteArray, tag);
        RawHttpServer server([&](const RawHttpServer::Request&) { return reply; });
        TRESTClientFileList client(QString::fromLatin1(server.baseUrl()));
        client.setKeptETag(keptTag);
        int handed = 0;
        // Every descriptor handed on must carry a name; the count is compared with the read column
        // afterwards.
        QVERIFY(client.Execute(u"\\"_s, u"*.*"_s, true, [&handed](protocol::TFileInfoDTO&& file) {
            QVERIFY(!file.FileName().isEmpty());
            ++handed;
        }));
        QCOMPARE(client.NotModified(), notModified);
        QCOMPARE(handed, read);
        QCOMPARE(client.ETag(), tag);

        const QList<RawHttpServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().header("If-None-Match"), keptTag);
        QVERIFY(requests.first().header("Accept-Encoding").contains("gzip"));
    }

    // A 304 to a request that named no tag leaves nothing to use: it fails.
    void unaskedNotModifiedFails() {
        RawHttpServer server([](const RawHttpServer::Request&) {
            return RawHttpServer::reply("HTTP/1.1 304 Not Modified", QByteArray());
        });
        TRESTClientFileList client(QString::fromLatin1(server.baseUrl()));
        QVERIFY_THROWS_EXCEPTION(ERESTException, client.Execute(u"\\"_s, u"*.*"_s, true,
                                                                [](protocol::TFileInfoDTO&&) {}));
        // After the throw the client still does not report NotModified, so a caller cannot mistake
        // the failure for "nothing changed".
        QVERIFY(!client.NotModified());
    }

    // A download with a kept tag: a 304 hands nothing on and says so; a 304
    // nobody asked for is no file.
    void downloadAnswers_data() {
        // The fails column picks the exception path. The notModified, body and tag columns are
        // read only when the download succeeds.
        QTest::addColumn<QByteArray>("keptTag"); // empty: none kept
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("notModified");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("tag");

        const Reply tagged =
            withHeaders(RawHttpServer::reply("HTTP/1.1 200 OK", "signed"), "\r\nETag: \"M2\"");
        const Reply notModified = withHeaders(
            RawHttpServer::reply("HTTP/1.1 304 Not Modified", QByteArray()), "\r\nETag: \"M1\"");
        // With no tag kept, a tagged 200 gives the body and the server's tag "M2".
        QTest::newRow("no tag kept, one sent") << QByteArray() << tagged << false << false
                                               << QByteArray("signed") << QByteArray("\"M2\"");
        // A 304 to the kept tag "M1" writes nothing to the sink and reports both NotModified and
        // "M1".
        QTest::newRow("kept tag, not modified") << QByteArray("\"M1\"") << notModified << false
                                                << true << QByteArray() << QByteArray("\"M1\"");
        QTest::newRow("kept tag, changed") << QByteArray("\"M1\"") << tagged << false << false
                                           << QByteArray("signed") << QByteArray("\"M2\"");
        // An untagged 200 to a request that did carry a kept tag reports no tag at all.
        QTest::newRow("kept tag ignored, none sent")
            << QByteArray("\"M1\"") << RawHttpServer::reply("HTTP/1.1 200 OK", "signed") << false
            << false << QByteArray("signed") << QByteArray();
        // A 304 with no tag asked for is no file, so the download throws.
        QTest::newRow("not modified, not asked")
            << QByteArray() << notModified << true << false << QByteArray() << QByteArray();
    }
    void downloadAnswers() {
        QFETCH(QByteArray, keptTag);
        QFETCH(Reply, reply);
        QFETCH(bool, fails);
        RawHttpServer server([&](const RawHttpServer::Request&) { return reply; });
        TRESTClientDownload client(QString::fromLatin1(server.baseUrl()));
        QByteArray body;
        const auto sink = [&body](const char* data, std::size_t size) {
            body.append(data, qsizetype(size));
        };
        // QTEST reads each expected value from the current row's column of that name, so the
        // success path needs no further QFETCH.
        if (fails) {
            QVERIFY_THROWS_EXCEPTION(ERESTException,
                                     client.DownloadTo(u"quorvia-manifest.json"_s, sink, keptTag));
        } else {
            const TRESTClientDownload::Announced announced =
                client.DownloadTo(u"quorvia-manifest.json"_s, sink, keptTag);
            QTEST(announced.notModified, "notModified");
            QTEST(body, "body");
            QTEST(announced.etag, "tag");
        }
        // Even a failing download has sent exactly one request, carrying the kept tag or no
        // If-None-Match at all.
        const QList<RawHttpServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().header("If-None-Match"), keptTag);
    }
};

QTEST_GUILESS_MAIN(ListingValidatorsTest)
#include "tst_listing_validators.moc"
