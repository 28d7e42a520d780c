/*
 * Drives the listing and download REST clients against a scripted local HTTP server and checks
 * what they send and how they handle each answer. URL building is checked on its own first; then
 * the request line and headers seen on the wire, and how status codes, bodies, codings, charsets
 * and size limits turn into a return value, an error record or an exception. Further tests cover
 * transport failures, the stall and minimum-rate limits, and many threads sharing connections.
 * answer() builds the server's responder from one reply plus the reply for a redirect target, and
 * TraceCapture gathers the trace channel's lines for the duration of a test.
 */
#include "client/rest_clients.h"
#include "client/rest_url.h"
#include "client_calls.h"
#include "platform/file_ops.h"
#include "protocol/iso_date_time.h"
#include "raw_http_server.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include "test_files.h"

using client_calls::fetch;
using client_calls::Fetched;
using client_calls::list;
using client_calls::namesOf;
using Files = std::vector<protocol::TFileInfoDTO>;

#include <csignal>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using Reply = RawHttpServer::Reply;

// Lets the data columns carry Reply values for QFETCH.
Q_DECLARE_METATYPE(RawHttpServer::Reply)

namespace {

// The most connections, and exchanges at once, of one process.
constexpr int MostConnections = 16;

// In the JSON the second name holds an escaped backslash, so the decoded name is
// Relatorio\RelAppointments.rav, the form the tests compare against.
const QByteArray listingBody =
    R"([{"fileName":"Appointments.exe","age":"2022-06-23T20:50:25.000"},)"
    R"({"fileName":"Relatorio\\RelAppointments.rav","age":"2022-06-20T08:15:00.000"}])";

// A 200 JSON answer with the two-entry listing. It is also the default answer for a redirect
// target.
Reply okListing() {
    return RawHttpServer::reply("HTTP/1.1 200 OK", listingBody, "application/json");
}

// Answers every request with reply, except that a redirect sends the client on to
// "/next", which gets next.
RawHttpServer::Responder answer(const Reply& reply, const Reply& next = okListing()) {
    // Both replies are captured by value, so the responder outlives the caller's arguments. Only
    // targets beginning with "/next" get the second reply.
    return [reply, next](const RawHttpServer::Request& request) {
        return request.target().startsWith("/next") ? next : reply;
    };
}

// Takes the reply by value and returns a copy with only its delivery mode changed.
Reply withMode(Reply r, Reply::Mode mode) {
    r.mode = mode;
    return r;
}

// Collects the lines of the trace channel while it lives.
class TraceCapture {
public:
    // Clears the lines of any earlier capture, turns on debug output for quorvia.trace, and
    // installs a captureless lambda as the handler. A captureless lambda can convert to a plain
    // handler function, which is why the lines live in a static member, and why only one capture
    // should be alive at a time.
    TraceCapture() {
        s_lines.clear();
        QLoggingCategory::setFilterRules(u"quorvia.trace.debug=true"_s);
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& message) {
                // Only messages of the trace category are kept. Others are dropped and are not
                // passed on to the previous handler.
                if (qstrcmp(context.category, "quorvia.trace") == 0)
                    s_lines.append(message);
            });
    }
    // Puts the earlier handler back and switches the trace category off, rather than restoring
    // whatever filter rules were set before.
    ~TraceCapture() {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(u"quorvia.trace.debug=false"_s);
    }
    // Static so that the captureless handler can reach it; tests read it directly after the traced
    // call.
    static inline QStringList s_lines;

private:
    // The handler that was in place before construction, put back by the destructor.
    QtMessageHandler m_previous = nullptr;
};

} // namespace

// Each section is a data-driven pair: the _data slot builds named rows, and the test slot fetches
// one row per run.
class TestRestClients : public QObject {
    Q_OBJECT

private slots:
    // --- URLs as composed -------------------------------------------------

    void folderListUrl_data() {
        // The folder list query leaves out a parameter that is empty, except recursive, which when
        // true is sent as "recursive=" with an empty value.
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("mask");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<QByteArray>("expected");
        // A short base reused by most rows, so each expected URL differs only in its query.
        const QString h = u"http://h:1"_s;
        QTest::newRow("the system's call")
            << h << u"\\"_s << u"*.*"_s << true
            << QByteArray("http://h:1/folderlist?folder=%5C&mask=*.*&recursive=");
        QTest::newRow("nothing applies")
            << h << QString() << QString() << false << QByteArray("http://h:1/folderlist");
        QTest::newRow("recursive alone") << h << QString() << QString() << true
                                         << QByteArray("http://h:1/folderlist?recursive=");
        QTest::newRow("mask alone") << h << QString() << u"*.exe"_s << false
                                    << QByteArray("http://h:1/folderlist?mask=*.exe");
        // In the folder list a blank becomes '+'. The downloadUrl rows below show a blank in a
        // file name becoming %20 instead.
        QTest::newRow("space as plus") << h << u"My Files"_s << QString() << false
                                       << QByteArray("http://h:1/folderlist?folder=My+Files");
        QTest::newRow("one blank is sent")
            << h << u" "_s << QString() << false << QByteArray("http://h:1/folderlist?folder=+");
        QTest::newRow("reserved characters")
            << h << u"a!#$&'()+,/:;<=>?@[]^{}~\"|`b"_s << QString() << false
            << QByteArray("http://h:1/"
                          "folderlist?folder=a%21%23%24%26%27%28%29%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%"
                          "5B%5D%5E%7B%7D%7E%22%7C%60b");
        // Here '*', '.', '-', '_' and even '%' pass unchanged, and "é" is sent as its UTF-8 bytes
        // %C3%A9.
        QTest::newRow("unreserved pass, non-ASCII as UTF-8")
            << h << u"*.-_%Aé"_s << QString() << false
            << QByteArray("http://h:1/folderlist?folder=*.-_%A%C3%A9");
        QTest::newRow("control characters") << h << u"a\tb"_s << QString() << false
                                            << QByteArray("http://h:1/folderlist?folder=a%09b");
        // Slashes at the end of the base are dropped before "/folderlist" is added; downloadUrl
        // keeps them, as its rows show.
        QTest::newRow("trailing slashes removed") << u"http://h:1///"_s << QString() << QString()
                                                  << false << QByteArray("http://h:1/folderlist");
        QTest::newRow("no scheme, blanks around")
            << u"  h:1/api  "_s << QString() << QString() << false
            << QByteArray("http://h:1/api/folderlist");
        // A backslash in the base counts as a path separator and is turned into '/'.
        QTest::newRow("backslashes of the base")
            << u"http://h:1\\api"_s << QString() << QString() << false
            << QByteArray("http://h:1/api/folderlist");
        QTest::newRow("https kept") << u"https://h"_s << QString() << QString() << false
                                    << QByteArray("https://h/folderlist");
    }
    void folderListUrl() {
        QFETCH(QString, base);
        QFETCH(QString, folder);
        QFETCH(QString, mask);
        QFETCH(bool, recursive);
        QFETCH(QByteArray, expected);
        // A pure function of its four inputs; no server is involved.
        QCOMPARE(client::folderListUrl(base, folder, mask, recursive), expected);
    }

    void downloadUrl_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("expected");
        // The download URL encodes the name differently from the folder list: a blank becomes %20,
        // and '*' and '%' are escaped, as the rows below show.
        QTest::newRow("plain") << u"http://h:1"_s << u"Appointments.exe"_s
                               << QByteArray("http://h:1/download?file=Appointments.exe");
        QTest::newRow("backslash")
            << u"http://h:1"_s << u"Relatorio\\RelAppointments.rav"_s
            << QByteArray("http://h:1/download?file=Relatorio%5CRelAppointments.rav");
        QTest::newRow("blank") << u"http://h:1"_s << u"My File.exe"_s
                               << QByteArray("http://h:1/download?file=My%20File.exe");
        // The trailing slash of the base is kept, so the path starts with "//download".
        QTest::newRow("trailing slash of the base kept")
            << u"http://h:1/"_s << u"a.exe"_s << QByteArray("http://h:1//download?file=a.exe");
        QTest::newRow("no scheme")
            << u" h:1"_s << u"a.exe"_s << QByteArray("http://h:1/download?file=a.exe");
        QTest::newRow("unsafe characters")
            << u"http://h"_s << u"*<>%{}^[]'\"|`"_s
            << QByteArray("http://h/download?file=%2A%3C%3E%25%7B%7D%5E%5B%5D%27%22%7C%60");
        // '+', '#', '&' and '=' are escaped so that the query still carries a single file
        // parameter, "C++ #1 a&b=c.txt".
        QTest::newRow("characters that would split the name")
            << u"http://h"_s << u"C++ #1 a&b=c.txt"_s
            << QByteArray("http://h/download?file=C%2B%2B%20%231%20a%26b%3Dc.txt");
        // These characters are left as they are in the download URL.
        QTest::newRow("others pass") << u"http://h"_s << u"a!$(),;@~-_.txt"_s
                                     << QByteArray("http://h/download?file=a!$(),;@~-_.txt");
        QTest::newRow("UTF-8") << u"http://h"_s << u"Relatório.rav"_s
                               << QByteArray("http://h/download?file=Relat%C3%B3rio.rav");
    }
    void downloadUrl() {
        QFETCH(QString, base);
        QFETCH(QString, name);
        QFETCH(QByteArray, expected);
        QCOMPARE(client::downloadUrl(base, name), expected);
    }

    // --- the requests on the wire ------------------------------------------

    void listingRequestOnTheWire_data() {
        // The suffix is appended to a base without a scheme; each row expects the same request
        // line once the suffix's slashes are handled.
        QTest::addColumn<QString>("baseSuffix");
        QTest::addColumn<QByteArray>("expectedLine");
        QTest::newRow("plain") << QString()
                               << QByteArray(
                                      "GET /folderlist?folder=%5C&mask=*.*&recursive= HTTP/1.1");
        QTest::newRow("trailing slashes")
            << u"///"_s << QByteArray("GET /folderlist?folder=%5C&mask=*.*&recursive= HTTP/1.1");
        QTest::newRow("path prefix")
            << u"/central/"_s
            << QByteArray("GET /central/folderlist?folder=%5C&mask=*.*&recursive= HTTP/1.1");
    }
    void listingRequestOnTheWire() {
        QFETCH(QString, baseSuffix);
        QFETCH(QByteArray, expectedLine);
        RawHttpServer server(answer(okListing()));
        // Without scheme: reached over http://.
        TRESTClientFileList client(u"127.0.0.1:"_s + QString::number(server.port()) + baseSuffix);
        Files files;
        QVERIFY(list(client, files));
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 1);
        // The request line holds only the path and query, so the trailing slashes of the base do
        // not show up as "//".
        QCOMPARE(requests[0].requestLine, expectedLine);
        QCOMPARE(requests[0].header("Accept"), QByteArray("application/json"));
        QCOMPARE(requests[0].header("Accept-Charset"), QByteArray("UTF-8, *;q=0.8"));
        // A GET listing carries no body, so neither a length nor a transfer coding may be
        // declared.
        QVERIFY(requests[0].header("Content-Length").isEmpty());
        QVERIFY(requests[0].header("Transfer-Encoding").isEmpty());
        // The codings the client undoes, named so that none other is sent.
        QVERIFY(requests[0].header("Accept-Encoding").contains("gzip"));
    }

    void downloadRequestOnTheWire() {
        RawHttpServer server(answer(RawHttpServer::reply("HTTP/1.1 200 OK", "x")));
        TraceCapture trace;
        // The base ends in '/', and the download keeps that slash, so the request line begins "GET
        // //download".
        TRESTClientDownload client(QString::fromLatin1(server.baseUrl()) + u'/');
        const Fetched fetched = fetch(client, u"Relatorio\\Rel Appointments.rav"_s);
        QVERIFY2(fetched.ok, qPrintable(fetched.error));
        QCOMPARE(fetched.body, QByteArray("x"));
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].requestLine,
                 QByteArray("GET //download?file=Relatorio%5CRel%20Appointments.rav HTTP/1.1"));
        // No header of the client's own: what the HTTP layer sends by default only.
        QVERIFY(requests[0].header("Accept") != "application/json");
        QVERIFY(requests[0].header("Accept-Charset").isEmpty());
        QVERIFY(requests[0].header("Accept-Encoding").contains("gzip"));
        // The trace gets exactly one line: 92 '>' characters followed by the file name as given,
        // not percent-encoded.
        QCOMPARE(TraceCapture::s_lines,
                 QStringList{QString(92, u'>') + u"Relatorio\\Rel Appointments.rav"_s});
    }

    // --- listing answers ---------------------------------------------------

    void listingAnswers_data() {
        // result is what list returns, errorStatus is the status held by the client's error record
        // afterwards, and exception is the start of the message of any platform::Exception thrown.
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("errorStatus");
        QTest::addColumn<QString>("exception"); // message start; empty when none

        const QByteArray json = "application/json";
        QTest::newRow("200 listing")
            << okListing() << true
            << QStringList{u"Appointments.exe"_s, u"Relatorio\\RelAppointments.rav"_s} << 0
            << QString();
        QTest::newRow("200 empty array") << RawHttpServer::reply("HTTP/1.1 200 OK", "[]", json)
                                         << true << QStringList{} << 0 << QString();
        // A 404 whose JSON carries a status makes list return false and fills the error record
        // with that status.
        QTest::newRow("404 with status")
            << RawHttpServer::reply("HTTP/1.1 404 Not Found",
                                    R"({"status":404,"error":"Not Found","detail":"no folder"})",
                                    json)
            << false << QStringList{} << 404 << QString();
        // Without a status field, or with status 0 as in the next row, the error answer is taken
        // as an empty success: list returns true and the record keeps status 0.
        QTest::newRow("404 without status")
            << RawHttpServer::reply("HTTP/1.1 404 Not Found", R"({"error":"Not Found"})", json)
            << true << QStringList{} << 0 << QString();
        QTest::newRow("400 with status 0")
            << RawHttpServer::reply("HTTP/1.1 400 Bad Request", R"({"status":0})", json) << true
            << QStringList{} << 0 << QString();
        // A body that is not JSON on a 503 throws, and the message is the server's status line.
        QTest::newRow("503") << RawHttpServer::reply("HTTP/1.1 503 Service Unavailable", "down")
                             << false << QStringList{} << 0
                             << u"HTTP/1.1 503 Service Unavailable"_s;
        // At 500 and above the status line is thrown even when the JSON carries a status; the line
        // is quoted as sent, here in HTTP/1.0.
        QTest::newRow("500 over HTTP/1.0")
            << RawHttpServer::reply("HTTP/1.0 500 Internal Server Error", R"({"status":500})", json)
            << false << QStringList{} << 0 << u"HTTP/1.0 500 Internal Server Error"_s;
        // An HTML body below 500 is handed to the JSON reader, and its conversion error is what
        // surfaces.
        QTest::newRow("HTML 404") << RawHttpServer::reply("HTTP/1.1 404 Not Found",
                                                          "<html><body>Not Found</body></html>",
                                                          "text/html")
                                  << false << QStringList{} << 0
                                  << u"The input value is not a valid Object"_s;
        // An empty body, text after the array, or an object in place of an array each fail in the
        // listing's JSON conversion.
        QTest::newRow("200 empty body") << RawHttpServer::reply("HTTP/1.1 200 OK", "") << false
                                        << QStringList{} << 0 << u"TFilesInfoDTOHelper.FromJSON"_s;
        QTest::newRow("200 trailing garbage")
            << RawHttpServer::reply("HTTP/1.1 200 OK", listingBody + "<!-- -->", json) << false
            << QStringList{} << 0 << u"TFilesInfoDTOHelper.FromJSON"_s;
        QTest::newRow("200 an object")
            << RawHttpServer::reply("HTTP/1.1 200 OK", "{}", json) << false << QStringList{} << 0
            << u"Invalid class typecast"_s;
        // The Location target begins with /next, so the responder from answer() gives the followed
        // request the ordinary listing.
        QTest::newRow("redirect followed")
            << RawHttpServer::reply("HTTP/1.1 302 Found\r\nLocation: /next/folderlist", "moved")
            << true << QStringList{u"Appointments.exe"_s, u"Relatorio\\RelAppointments.rav"_s} << 0
            << QString();
        // The name's byte \xF3 is read as "ó" because the answer declares ISO-8859-1.
        QTest::newRow("declared charset")
            << RawHttpServer::reply("HTTP/1.1 200 OK", "[{\"fileName\":\"Relat\xF3rio.rav\"}]",
                                    "application/json; charset=ISO-8859-1")
            << true << QStringList{u"Relatório.rav"_s} << 0 << QString();
        QTest::newRow("UTF-8 without charset")
            << RawHttpServer::reply("HTTP/1.1 200 OK", "[{\"fileName\":\"Relat\xC3\xB3rio.rav\"}]",
                                    json)
            << true << QStringList{u"Relatório.rav"_s} << 0 << QString();
        const QByteArray accented = R"({"fileName":"Relatório.rav"},)";
        // Each entry is 30 bytes (the "ó" takes two), so the body is 900,004 bytes, under the 1
        // MiB limit these rows run with. The closing {} yields one more descriptor with an empty
        // name, hence the extra empty string.
        QTest::newRow("UTF-8 read in pieces")
            << RawHttpServer::reply("HTTP/1.1 200 OK", "[" + accented.repeated(30'000) + "{}]",
                                    json)
            << true << (QStringList(30'000, u"Relatório.rav"_s) << QString()) << 0 << QString();
        // A lone \xC3 after the array starts a UTF-8 sequence that never ends, and this fails the
        // conversion.
        QTest::newRow("character cut off after the array")
            << RawHttpServer::reply("HTTP/1.1 200 OK", "[{\"fileName\":\"a\"}]\xC3", json) << false
            << QStringList{} << 0 << u"TFilesInfoDTOHelper.FromJSON"_s;
        // A connection closed partway through the body is a transport failure, reported with the
        // "REST request failed: " prefix.
        QTest::newRow("connection cut in the body")
            << withMode(okListing(), Reply::Mode::CutMidBody) << false << QStringList{} << 0
            << u"REST request failed: "_s;
        QTest::newRow("gzip listing decoded")
            << RawHttpServer::reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip",
                                    gzipped(listingBody), json)
            << true << QStringList{u"Appointments.exe"_s, u"Relatorio\\RelAppointments.rav"_s} << 0
            << QString();
        // A gzip error body is decoded before its status is read, so the record still gets 404.
        QTest::newRow("gzip error body decoded")
            << RawHttpServer::reply("HTTP/1.1 404 Not Found\r\nContent-Encoding: gzip",
                                    gzipped(R"({"status":404})"), json)
            << false << QStringList{} << 404 << QString();
        // A coding the client did not offer, or a body marked gzip that is not gzip, ends as a
        // transport failure rather than as undecoded data.
        QTest::newRow("coding not asked for refused")
            << RawHttpServer::reply("HTTP/1.1 200 OK\r\nContent-Encoding: x-squash", listingBody,
                                    json)
            << false << QStringList{} << 0 << u"REST request failed: "_s;
        QTest::newRow("broken gzip refused")
            << RawHttpServer::reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip", listingBody, json)
            << false << QStringList{} << 0 << u"REST request failed: "_s;
        // The rows run with a limit of 1 MiB (listingAnswers below): a body of
        // exactly 1 MiB is read, one byte more is refused.
        const QByteArray entry =
            R"({"fileName":"Relatorio\\RelAppointments.rav","age":"2022-06-20"},)";
        // The entry is 65 bytes, and 3 bytes are kept for "[" and "{}]": (1,048,576 − 3) / 65 =
        // 16,131 entries, i.e. 1,048,518 bytes. Padding then fills it to exactly 1,048,576, and
        // big is one byte more.
        const qsizetype entries = ((1 << 20) - 3) / entry.size();
        QByteArray atTheCap = "[" + entry.repeated(entries) + "{}]";
        atTheCap += QByteArray((1 << 20) - atTheCap.size(), ' ');
        const QByteArray big = atTheCap + ' ';
        const QString overTheCap = u"REST request failed: the answer is larger than 1 MiB"_s;
        // The trailing {} gives an unnamed descriptor after the 16,131 named ones.
        QTest::newRow("at the cap")
            << RawHttpServer::reply("HTTP/1.1 200 OK", atTheCap, json) << true
            << (QStringList(entries, u"Relatorio\\RelAppointments.rav"_s) << QString()) << 0
            << QString();
        QTest::newRow("over the cap") << RawHttpServer::reply("HTTP/1.1 200 OK", big, json) << false
                                      << QStringList{} << 0 << overTheCap;
        // Without Content-Length the size only shows while the body is read, yet the same limit
        // message is expected.
        Reply noLength = RawHttpServer::reply("HTTP/1.1 200 OK", big, json);
        noLength.addContentLength = false;
        QTest::newRow("over the cap, no length given")
            << noLength << false << QStringList{} << 0 << overTheCap;
        // The compressed body is small on the wire, so the limit has to apply to the decoded
        // bytes.
        QTest::newRow("over the cap once decoded")
            << RawHttpServer::reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip", gzipped(big), json)
            << false << QStringList{} << 0 << overTheCap;
        // A 2 MiB error detail is refused as well, so the limit also covers error bodies.
        QTest::newRow("error body over the cap")
            << RawHttpServer::reply(
                   "HTTP/1.1 404 Not Found",
                   R"({"status":404,"detail":")" + QByteArray(2 << 20, 'd') + R"("})", json)
            << false << QStringList{} << 0 << overTheCap;
    }
    // The 1 MiB limit is set on every row. The names are checked only when no exception was
    // expected, while the record's status is checked for every row, exceptions included.
    void listingAnswers() {
        QFETCH(Reply, reply);
        QFETCH(bool, result);
        QFETCH(QStringList, names);
        QFETCH(int, errorStatus);
        QFETCH(QString, exception);

        RawHttpServer server(answer(reply));
        TRESTClientFileList client(QString::fromLatin1(server.baseUrl()));
        client.setMaxBodyBytes(1 << 20);
        Files files;
        try {
            QCOMPARE(list(client, files), result);
            QVERIFY2(exception.isEmpty(), "an exception was expected");
        } catch (const platform::Exception& e) {
            QVERIFY2(!exception.isEmpty(), qPrintable(e.message()));
            QVERIFY2(e.message().startsWith(exception), qPrintable(e.message()));
        }
        if (exception.isEmpty())
            QCOMPARE(namesOf(files), names);
        QCOMPARE(client.Error().Status(), errorStatus);
    }

    // A listing answered 500 or above fails with the status line, and with the
    // server's own record as the detail, which says why.
    void serverErrorRecord_data() {
        // A message ending in a blank is a prefix to match, used for transport failures; any other
        // message must equal the whole exception message.
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("message"); // the status line, or how a transport failure begins
        QTest::addColumn<QString>("detail");

        const QByteArray json = "application/json; charset=UTF-8";
        const QString unavailable = u"HTTP/1.1 503 Service Unavailable"_s;
        // Here error equals the reason phrase "Service Unavailable", and the detail is the
        // record's detail alone.
        QTest::newRow("our 503") << RawHttpServer::reply(
                                        "HTTP/1.1 503 Service Unavailable",
                                        R"({"status":503,"error":"Service Unavailable",)"
                                        R"("detail":"the root /srv/q holds no files"})",
                                        json)
                                 << unavailable << u"the root /srv/q holds no files"_s;
        // When error differs from the reason phrase, the detail joins them as "error: detail",
        // giving "catalogue: disk".
        QTest::newRow("error beside the reason")
            << RawHttpServer::reply("HTTP/1.1 500 Internal Server Error",
                                    R"({"status":500,"error":"catalogue","detail":"disk"})", json)
            << u"HTTP/1.1 500 Internal Server Error"_s << u"catalogue: disk"_s;
        QTest::newRow("gzip record")
            << RawHttpServer::reply("HTTP/1.1 503 Service Unavailable\r\nContent-Encoding: gzip",
                                    gzipped(R"({"status":503,"detail":"not mounted"})"), json)
            << unavailable << u"not mounted"_s;
        // A body that is not the server's JSON record leaves the detail empty, but the status line
        // is still the message.
        QTest::newRow("a proxy's page")
            << RawHttpServer::reply("HTTP/1.1 502 Bad Gateway", "<html>bad</html>", "text/html")
            << u"HTTP/1.1 502 Bad Gateway"_s << QString();
        QTest::newRow("no body") << RawHttpServer::reply("HTTP/1.1 503 Service Unavailable", "")
                                 << unavailable << QString();
        // A record of 70,000 bytes is past 64 KiB, so no detail is taken from it.
        QTest::newRow("record past 64 KiB")
            << RawHttpServer::reply("HTTP/1.1 503 Service Unavailable",
                                    R"({"detail":")" + QByteArray(70'000, 'd') + R"("})", json)
            << unavailable << QString();
        // A cut connection is reported as a transport failure with no detail, even though the part
        // that arrived began a record.
        QTest::newRow("cut in the body")
            << withMode(RawHttpServer::reply("HTTP/1.1 503 Service Unavailable",
                                             R"({"status":503,"detail":"half of it"})", json),
                        Reply::Mode::CutMidBody)
            << u"REST request failed: "_s << QString();
    }
    // ERESTException carries both the message and the detail. Other exception types escape this
    // catch and fail the test.
    void serverErrorRecord() {
        QFETCH(Reply, reply);
        QFETCH(QString, message);
        QFETCH(QString, detail);
        RawHttpServer server(answer(reply));
        TRESTClientFileList client(QString::fromLatin1(server.baseUrl()));
        Files files;
        try {
            list(client, files);
            QFAIL("the listing did not fail");
        } catch (const ERESTException& e) {
            if (message.endsWith(u' '))
                QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
            else
                QCOMPARE(e.message(), message);
            QCOMPARE(e.detail(), detail);
        }
    }

    // call counts the requests, so each list below meets the next answer in this order: a 404
    // record, an HTML 404, a 503, then the listing for every later call.
    void errorRecordIsKeptAndNeverReset() {
        int call = 0;
        RawHttpServer server([&call](const RawHttpServer::Request&) {
            switch (call++) {
            case 0:
                return RawHttpServer::reply("HTTP/1.1 404 Not Found",
                                            R"({"status":7,"error":"e","detail":"d"})");
            case 1:
                return RawHttpServer::reply("HTTP/1.1 404 Not Found", "<html></html>");
            case 2:
                return RawHttpServer::reply("HTTP/1.1 503 Service Unavailable", "");
            default:
                return okListing();
            }
        });
        TRESTClientFileList client(QString::fromLatin1(server.baseUrl()));
        Files files;
        QVERIFY(!list(client, files));
        // The first 404 carries status 7, so list returns false and the record holds 7, "e" and
        // "d".
        QCOMPARE(client.Error().Status(), 7);
        // A body that does not convert leaves the previous record.
        QVERIFY_THROWS_EXCEPTION(platform::EConversionError, list(client, files));
        QCOMPARE(client.Error().Status(), 7);
        // The 503 throws, and the record still names error "e" from the first answer.
        QVERIFY_THROWS_EXCEPTION(ERESTException, list(client, files));
        QCOMPARE(client.Error().Error(), u"e"_s);
        // A later success still reports the old error, with the new descriptors.
        QVERIFY(!list(client, files));
        QCOMPARE(files.size(), std::size_t(2));
    }

    // The client keeps no descriptor: a failing listing after a good one hands
    // over nothing of either.
    void failingListingHandsOverNothing() {
        // The first call gets the listing and every later call gets an empty 503.
        int call = 0;
        RawHttpServer server([&call](const RawHttpServer::Request&) {
            return call++ == 0 ? okListing()
                               : RawHttpServer::reply("HTTP/1.1 503 Service Unavailable", "");
        });
        TRESTClientFileList client(QString::fromLatin1(server.baseUrl()));
        Files files;
        QVERIFY(list(client, files));
        QCOMPARE(files.size(), std::size_t(2));
        QVERIFY_THROWS_EXCEPTION(ERESTException, list(client, files));
        // After the throw the vector holds none of the first call's two descriptors.
        QCOMPARE(files.size(), std::size_t(0));
    }

    // Two ways for a transfer to fail: no listener on the port, or a server that stops sending
    // partway through the body.
    void transportFailures_data() {
        QTest::addColumn<bool>("stall");
        QTest::newRow("connection refused") << false;
        QTest::newRow("stalled body") << true;
    }
    void transportFailures() {
        QFETCH(bool, stall);
        std::unique_ptr<RawHttpServer> server;
        // With stall false nothing listens on this port, so the connection is refused; with stall
        // true the URL is replaced by the stalling server's.
        QString url = u"http://127.0.0.1:"_s + QString::number(unusedLoopbackPort());
        if (stall) {
            server = std::make_unique<RawHttpServer>(
                answer(withMode(okListing(), Reply::Mode::StallMidBody)));
            url = QString::fromLatin1(server->baseUrl());
        }
        client::TransferLimits limits;
        // 300 ms without data ends the transfer, which keeps the stalled row short.
        limits.stallMs = 300;
        TRESTClientFileList listing(url);
        listing.setLimits(limits);
        Files files;
        try {
            list(listing, files);
            QFAIL("the listing should have failed");
        } catch (const ERESTException& e) {
            QVERIFY2(e.message().startsWith(u"REST request failed: "_s), qPrintable(e.message()));
            // The prefix "REST request failed: " is 21 characters, so more than 22 means at least
            // two characters of reason follow it.
            QVERIFY(e.message().size() > 22);
        }
        // What arrived before the stall may have been handed over, never the
        // whole listing (two descriptors).
        QVERIFY2(files.size() < 2, qPrintable(QString::number(files.size())));

        // The download gets the same URL and limits and must fail with the same prefix.
        TRESTClientDownload download(url);
        download.setLimits(limits);
        const Fetched fetched = fetch(download, u"a.exe"_s);
        QVERIFY(!fetched.ok);
        QVERIFY2(fetched.error.startsWith(u"REST request failed: "_s), qPrintable(fetched.error));
    }

    // A server that sends a byte now and then never stalls: the exchange ends
    // when it comes slower than the minimum rate over the window, and the
    // message names what came too slowly.
    void slowTransfersEnd_data() {
        // At 1 byte every 300 ms about 3 bytes/s arrive, far below 1024. At 512 bytes every 50 ms
        // about 10,240 bytes/s arrive, so the file completes. A minimum of 0 sets no rate limit,
        // so 160 bytes/s still completes.
        QTest::addColumn<bool>("listing"); // else a download of "a.exe"
        QTest::addColumn<qsizetype>("dripBytes");
        QTest::addColumn<int>("dripEveryMs");
        QTest::addColumn<long>("minBytesPerSecond"); // over a window of 1 s
        QTest::addColumn<QString>("error");          // empty: the transfer completes
        // %1 stands for the server's URL, which is known only once the server runs; the comparison
        // below fills it in.
        const QString listingTooSlow = u"REST request failed: the listing of %1 came slower than "
                                       "1024 bytes/s over 1 s"_s;
        QTest::newRow("a listing a byte at a time")
            << true << qsizetype(1) << 300 << 1024L << listingTooSlow;
        QTest::newRow("a file a byte at a time")
            << false << qsizetype(1) << 300 << 1024L
            << u"REST request failed: the file \"a.exe\" came slower than 1024 bytes/s over 1 s"_s;
        QTest::newRow("a file faster than the minimum")
            << false << qsizetype(512) << 50 << 1024L << QString();
        QTest::newRow("a slow listing without a minimum")
            << true << qsizetype(16) << 100 << 0L << QString();
    }
    void slowTransfersEnd() {
        QFETCH(bool, listing);
        QFETCH(qsizetype, dripBytes);
        QFETCH(int, dripEveryMs);
        QFETCH(long, minBytesPerSecond);
        QFETCH(QString, error);
        // At 512 bytes per 50 ms the 6000 bytes take 12 drips, about 600 ms.
        const QByteArray file(6000, 'f');
        Reply reply = listing ? okListing() : RawHttpServer::reply("HTTP/1.1 200 OK", file);
        reply.mode = Reply::Mode::Drip;
        reply.dripBytes = dripBytes;
        reply.dripEvery = std::chrono::milliseconds(dripEveryMs);
        RawHttpServer server(answer(reply));
        const QString url = QString::fromLatin1(server.baseUrl());
        client::TransferLimits limits;
        limits.minBytesPerSecond = minBytesPerSecond;
        limits.rateWindowSeconds = 1;
        QString failure;
        try {
            if (listing) {
                TRESTClientFileList lister(url);
                lister.setLimits(limits);
                Files files;
                QVERIFY(list(lister, files));
                QCOMPARE(files.size(), std::size_t(2));
            } else {
                TRESTClientDownload download(url);
                download.setLimits(limits);
                QByteArray received;
                download.DownloadTo(u"a.exe"_s, [&](const char* data, std::size_t size) {
                    received.append(data, qsizetype(size));
                });
                QCOMPARE(received, file);
            }
        } catch (const ERESTException& e) {
            failure = e.message();
        }
        // failure stays empty when the transfer completes, matching the rows whose error column is
        // empty.
        QCOMPARE(failure, error.contains(u"%1"_s) ? error.arg(url) : error);
    }

    // --- download answers ----------------------------------------------------

    void downloadAnswers_data() {
        // next is served to any target beginning with /next, that is, the end of a redirect.
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<Reply>("next"); // the answer at the end of a redirect
        QTest::addColumn<bool>("result");
        QTest::addColumn<QByteArray>("content"); // when result is true
        QTest::addColumn<QString>("error");      // the error's message start when false

        const Reply listing = RawHttpServer::reply("HTTP/1.1 200 OK", listingBody);
        // All 256 byte values: the declared charset must not change a downloaded body.
        QByteArray allBytes;
        for (int i = 0; i < 256; ++i)
            allBytes.append(char(i));
        QTest::newRow("200") << RawHttpServer::reply("HTTP/1.1 200 OK", "MZ content") << listing
                             << true << QByteArray("MZ content") << QString();
        QTest::newRow("200 empty") << RawHttpServer::reply("HTTP/1.1 200 OK", "") << listing << true
                                   << QByteArray() << QString();
        QTest::newRow("bytes taken as they are")
            << RawHttpServer::reply("HTTP/1.1 200 OK", allBytes, "text/plain; charset=ISO-8859-1")
            << listing << true << allBytes << QString();
        // No size limit is set on this client, and all 3,000,000 bytes arrive.
        QTest::newRow("large body")
            << RawHttpServer::reply("HTTP/1.1 200 OK", QByteArray(3'000'000, 'q')) << listing
            << true << QByteArray(3'000'000, 'q') << QString();
        // The redirect leads to /next, whose answer is the listing; its bytes come back as the
        // file's contents.
        QTest::newRow("redirect") << RawHttpServer::reply(
                                         "HTTP/1.1 301 Moved Permanently\r\nLocation: /next",
                                         "moved")
                                  << listing << true << listingBody << QString();
        // After a redirect the final 404 decides, and its body "gone" is the error.
        QTest::newRow("redirect to a 404")
            << RawHttpServer::reply("HTTP/1.1 302 Found\r\nLocation: /next", "moved")
            << RawHttpServer::reply("HTTP/1.1 404 Not Found", "gone") << false << QByteArray()
            << u"gone"_s;
        QTest::newRow("404 with body")
            << RawHttpServer::reply("HTTP/1.1 404 Not Found", "no such file") << listing << false
            << QByteArray() << u"no such file"_s;
        // With an empty body the 404's reason phrase becomes the error.
        QTest::newRow("404 without body") << RawHttpServer::reply("HTTP/1.1 404 Not Found", "")
                                          << listing << false << QByteArray() << u"Not Found"_s;
        // At 503 the status line is the error, not the body "busy".
        QTest::newRow("503") << RawHttpServer::reply("HTTP/1.1 503 Service Unavailable", "busy")
                             << listing << false << QByteArray()
                             << u"HTTP/1.1 503 Service Unavailable"_s;
        QTest::newRow("cut in the body")
            << withMode(RawHttpServer::reply("HTTP/1.1 200 OK", QByteArray(100'000, 'z')),
                        Reply::Mode::CutMidBody)
            << listing << false << QByteArray() << u"REST request failed: "_s;
        const QByteArray exe = "MZ\x90\0\x03\0\0\0" + QByteArray(5000, 'e');
        QTest::newRow("gzip decoded")
            << RawHttpServer::reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip", gzipped(exe))
            << listing << true << exe << QString();
        QTest::newRow("coding not asked for refused")
            << RawHttpServer::reply("HTTP/1.1 200 OK\r\nContent-Encoding: x-squash", exe) << listing
            << false << QByteArray() << u"REST request failed: "_s;
        // The last 8 bytes, where the gzip trailer's CRC-32 and length sit, are replaced with
        // garbage, so decoding fails at the end.
        QTest::newRow("broken gzip refused")
            << RawHttpServer::reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip",
                                    gzipped(exe).chopped(8) + "garbage!")
            << listing << false << QByteArray() << u"REST request failed: "_s;
    }
    // fetch turns the download into ok, body and error, so success and failure rows are checked
    // without a try block.
    void downloadAnswers() {
        QFETCH(Reply, reply);
        QFETCH(Reply, next);
        QFETCH(bool, result);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);

        RawHttpServer server(answer(reply, next));
        TRESTClientDownload client(QString::fromLatin1(server.baseUrl()));
        const Fetched fetched = fetch(client, u"Appointments.exe"_s);
        QCOMPARE(fetched.ok, result);
        if (result)
            QCOMPARE(fetched.body, content);
        else
            QVERIFY2(fetched.error.startsWith(error), qPrintable(fetched.error));
    }

    // --- connections shared between exchanges -------------------------------

    // Each client object is used once, as the update run's tasks do: what they
    // share is the process's connections, at most 16 of them at once.
    void connectionsAreShared_data() {
        // mostConnections bounds the number of connections the server saw. With one thread every
        // exchange, the listing included, must reuse a single connection.
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("downloadsEach");
        QTest::addColumn<bool>("listingFirst");
        QTest::addColumn<int>("mostConnections");
        QTest::newRow("one after another") << 1 << 6 << false << 1;
        QTest::newRow("a listing, then downloads") << 1 << 3 << true << 1;
        QTest::newRow("48 threads at once") << 48 << 2 << false << MostConnections;
    }

    void connectionsAreShared() {
        QFETCH(int, threads);
        QFETCH(int, downloadsEach);
        QFETCH(bool, listingFirst);
        QFETCH(int, mostConnections);
        // A listing for /folderlist; any other target gets its own text repeated 200 times, so
        // each file's bytes differ and can be checked.
        const auto bodyOf = [](const QByteArray& target) {
            return target.startsWith("/folderlist") ? listingBody : target.repeated(200);
        };
        KeepAliveHttpServer server(bodyOf, std::chrono::milliseconds(threads > 1 ? 40 : 0));
        const QString url = QString::fromLatin1(server.baseUrl());

        if (listingFirst) {
            TRESTClientFileList listing(url);
            Files files;
            QVERIFY(list(listing, files));
            QCOMPARE(files.size(), std::size_t(2));
        }
        std::mutex lock;
        QStringList wrong;
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] {
                for (int d = 0; d < downloadsEach; ++d) {
                    const QString name = u"f%1_%2.dll"_s.arg(t).arg(d);
                    QByteArray got;
                    try {
                        TRESTClientDownload client(url);
                        client.DownloadTo(name, [&got](const char* data, std::size_t size) {
                            got.append(data, qsizetype(size));
                        });
                    } catch (const platform::Exception& e) {
                        const std::lock_guard guard(lock);
                        wrong.append(name + u": "_s + e.message());
                        continue;
                    }
                    // The expected bytes come from the path after the base: for thread 0 and
                    // download 0 that is "/download?file=f0_0.dll" repeated 200 times.
                    if (got != bodyOf(client::downloadUrl(url, name).sliced(url.size()))) {
                        const std::lock_guard guard(lock);
                        wrong.append(name + u": other bytes"_s);
                    }
                }
            });
        for (std::thread& thread : running)
            thread.join();

        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u"; "_s)));
        // One request per download plus the listing: 6, 3 + 1 = 4, and 48 × 2 = 96 for the rows
        // above.
        QCOMPARE(server.requests(), threads * downloadsEach + (listingFirst ? 1 : 0));
        QVERIFY2(server.connections() <= mostConnections,
                 qPrintable(u"%1 connections"_s.arg(server.connections())));
        // However many threads run, no more than 16 exchanges are in progress at the server at
        // once.
        QVERIFY(server.peakExchanges() <= MostConnections);
        // Shared, not taken in turn: several run at once.
        if (threads > 1)
            QVERIFY2(server.peakExchanges() > 1,
                     qPrintable(u"at most %1 at once"_s.arg(server.peakExchanges())));
    }
};

QTEST_GUILESS_MAIN(TestRestClients)
#include "tst_rest_clients.moc"
