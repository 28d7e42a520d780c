/*
 * Checks update::updateFileFromServer against a RawHttpServer that gives the same canned Reply to
 * every request. Each row runs twice: once with a central listing that carries size and SHA-256,
 * and once with one that carries only name and age. A run starts with an old SysAdmin.exe at
 * OldAge. It must then either install the expected bytes with CentralAge, or fail with a message
 * holding the reason while the old bytes and age stay. Either way, no staged temporary may be left
 * beside the target.
 */
#include "platform/errors.h"
#include "platform/sha256.h"
#include "raw_http_server.h"
#include "update/server_source.h"
#include "update/staged_replace.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "test_files.h"

using namespace Qt::StringLiterals;
using Reply = RawHttpServer::Reply;
using platform::TDateTime;
using test_files::ageOf;
using test_files::readFile;
using test_files::writeFile;

// Needed so that Reply can be a QTest data column.
Q_DECLARE_METATYPE(RawHttpServer::Reply)

namespace {

// Two distinct ages, so the checks can tell a target that kept its old age from one that took the
// central one.
const TDateTime CentralAge = platform::encodeDateTime(2022, 6, 23, 75'025'123);
const TDateTime OldAge = platform::encodeDateTime(2020, 1, 2, 3'000);

// Gives the same bytes on every call. The variant shifts every byte, so variant 2 gives other
// bytes of equal length. The i >> 9 term changes the pattern every 512 bytes.
QByteArray patterned(qsizetype size, int variant) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + variant) ^ (i >> 9));
    return bytes;
}

// 200,000 bytes. The sizes quoted in the reasons below (100,000 and 200,000) follow from this.
const QByteArray Central = patterned(200'000, 1);

Reply withMode(Reply reply, Reply::Mode mode, bool contentLength) {
    reply.mode = mode;
    reply.addContentLength = contentLength;
    return reply;
}

} // namespace

// A server that misbehaves, against a listing that gives the file's size and
// digest and one that does not (other servers): with them nothing but the
// central bytes is installed; without them what cannot be told from a good
// answer is taken as before, and what nobody asked for never.
class CheckedDownloadTest : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
};

void CheckedDownloadTest::answers_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("listed");          // the listing gives size and sha256
    QTest::addColumn<QByteArray>("installed"); // empty: the old file stays
    QTest::addColumn<QString>("reason");       // part of the failure's message

    // half is the first 100,000 bytes. That matches the 206 row's range 0-99999/200000 and the
    // "Received 100000 bytes" reason.
    const QByteArray other = patterned(Central.size(), 2);
    const QByteArray half = Central.first(Central.size() / 2);
    // Builds the status line plus a Repr-Digest header with the base64 SHA-256 of bytes between
    // colons. It can then announce a digest that matches or does not match the body sent.
    const auto digestHeader = [](const QByteArray& bytes) {
        return "HTTP/1.1 200 OK\r\nRepr-Digest: sha-256=:" +
               test_files::sha256Of(bytes).toBase64() + ":";
    };
    // whenListed and whenNot are the bytes expected to be installed, where empty means the old
    // file stays. reasonListed and reasonNot are parts of the expected failure message.
    struct Row {
        const char* name;
        Reply reply;
        QByteArray whenListed, whenNot;
        QString reasonListed, reasonNot;
    };
    // In the endless row, 16 << 20 is 16,777,216. Divided by 200,000 that gives 83, plus one makes
    // 84 copies, that is 16,800,000 bytes.
    const Row rows[] = {
        {"the central bytes",
         RawHttpServer::reply("HTTP/1.1 200 OK", Central),
         Central,
         Central,
         {},
         {}},
        {"other bytes of the same length",
         RawHttpServer::reply("HTTP/1.1 200 OK", other),
         {},
         other,
         u"Received SHA-256 "_s,
         {}},
        {"half a body without a length",
         withMode(RawHttpServer::reply("HTTP/1.1 200 OK", Central), Reply::Mode::CutMidBody, false),
         {},
         half,
         u"Received 100000 bytes, the central copy has 200000"_s,
         {}},
        {"a length larger than the body",
         withMode(RawHttpServer::reply("HTTP/1.1 200 OK", Central), Reply::Mode::CutMidBody, true),
         {},
         {},
         u"REST request failed"_s,
         u"REST request failed"_s},
        {"204 No Content",
         RawHttpServer::reply("HTTP/1.1 204 No Content", {}),
         {},
         {},
         u"204 No Content instead of the file"_s,
         u"204 No Content instead of the file"_s},
        {"206 nobody asked for",
         RawHttpServer::reply("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99999/200000",
                              half),
         {},
         {},
         u"status 206 instead of the file"_s,
         u"status 206 instead of the file"_s},
        {"an endless body",
         withMode(RawHttpServer::reply("HTTP/1.1 200 OK", Central), Reply::Mode::Endless, false),
         {},
         // Without a size the client cannot tell: what the fixture sent before its bound.
         Central.repeated(qsizetype(16 << 20) / Central.size() + 1),
         u"Received more than the 200000 bytes"_s,
         {}},
        {"an announced digest of other bytes",
         RawHttpServer::reply(digestHeader(other), Central),
         {},
         {},
         u"the server announced"_s,
         u"the server announced"_s},
        {"an announced digest of the bytes",
         RawHttpServer::reply(digestHeader(Central), Central),
         Central,
         Central,
         {},
         {}},
    };
    // Every row yields a "listed" and a "not listed" case, each with its own expectation.
    for (const Row& row : rows) {
        QTest::addRow("%s, listed", row.name)
            << row.reply << true << row.whenListed << row.reasonListed;
        QTest::addRow("%s, not listed", row.name)
            << row.reply << false << row.whenNot << row.reasonNot;
    }
}

void CheckedDownloadTest::answers() {
    QFETCH(Reply, reply);
    QFETCH(bool, listed);
    QFETCH(QByteArray, installed);
    QFETCH(QString, reason);

    // The lambda holds its own copy of the row's reply and gives it to every request.
    RawHttpServer server([reply](const RawHttpServer::Request&) { return reply; });
    QTemporaryDir dir;
    const QString target = dir.filePath(u"SysAdmin.exe"_s);
    writeFile(target, "MZ the old build", OldAge);

    // Only the listed form carries a size and a digest that the download can be checked against.
    const protocol::TFileInfoDTO central =
        listed ? protocol::TFileInfoDTO(u"SysAdmin.exe"_s, CentralAge, Central.size(),
                                        test_files::sha256Of(Central))
               : protocol::TFileInfoDTO(u"SysAdmin.exe"_s, CentralAge);
    QString message;
    // Any std::exception becomes the message. A run that does not throw leaves the message empty.
    try {
        update::updateFileFromServer(QString::fromLatin1(server.baseUrl()), dir.path(),
                                     u"SysAdmin.exe"_s, central, true);
    } catch (const std::exception& e) {
        message = platform::errorMessage(e);
    }
    if (installed.isEmpty()) {
        // A failure must name its reason, and it must leave the old bytes and the old age as they
        // were.
        QVERIFY2(!reason.isEmpty() && message.contains(reason), qPrintable(message));
        QCOMPARE(readFile(target), QByteArray("MZ the old build"));
        QCOMPARE(ageOf(target), OldAge);
    } else {
        QCOMPARE(message, QString());
        QVERIFY(readFile(target) == installed);
        QCOMPARE(ageOf(target), CentralAge);
    }
    // Checked on both paths: neither success nor failure may leave a staged temporary behind.
    QCOMPARE(update::stagedTemporariesOf(target), QStringList());
}

QTEST_GUILESS_MAIN(CheckedDownloadTest)
#include "tst_checked_download.moc"
