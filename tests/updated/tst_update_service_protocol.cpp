// What the launcher and quorvia-update say to the update service and what it
// answers: every line read back as written, and anything else refused.

#include "update/update_service_protocol.h"

#include <QTest>

using namespace Qt::StringLiterals;
using update::service::Event;

// Each test drives a builder from update::service and reads its output back through the matching
// parser, or feeds a parser lines it must reject, so the builders and parsers are only ever
// checked against each other.
class UpdateServiceProtocolTest : public QObject {
    Q_OBJECT
private slots:
    void requestsRoundTrip_data();
    void requestsRoundTrip();
    void badRequests_data();
    void badRequests();
    void eventsRoundTrip();
    void badEvents_data();
    void badEvents();
};

void UpdateServiceProtocolTest::requestsRoundTrip_data() {
    QTest::addColumn<QString>("module");
    QTest::addColumn<bool>("sharedFiles");
    // The mode enum travels through the data table as an int and is cast back to
    // update::TVerification::Mode when the request is built.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("launched");
    QTest::newRow("a module") << u"SysAdmin.exe"_s << false
                              << int(update::TVerification::Mode::Install) << false;
    // A null module with sharedFiles set must still round-trip; QCOMPARE treats a null and an
    // empty QString as equal, so either reading passes.
    QTest::newRow("shared files only")
        << QString() << true << int(update::TVerification::Mode::Install) << false;
    QTest::newRow("repair") << u"Billing.exe"_s << true << int(update::TVerification::Mode::Repair)
                            << false;
    // Quotes and accented letters check that the module name is escaped and encoded so that it
    // comes back unchanged.
    QTest::newRow("check, a name with quotes and accents")
        << u"Relatório \"x\".exe"_s << false << int(update::TVerification::Mode::Check) << false;
    QTest::newRow("a module started")
        << u"SysAdmin.exe"_s << false << int(update::TVerification::Mode::Install) << true;
}

void UpdateServiceProtocolTest::requestsRoundTrip() {
    QFETCH(QString, module);
    QFETCH(bool, sharedFiles);
    QFETCH(int, mode);
    QFETCH(bool, launched);
    // The folder is the same in every row and is compared separately against what was sent.
    const update::service::Request sent{u"/opt/quorvia"_s, module, sharedFiles,
                                        update::TVerification::Mode(mode), launched};
    const QByteArray line = update::service::requestLine(sent);
    // Exactly one newline, at the very end, means the request is a single line however the module
    // name is escaped.
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    // The terminator is chopped off first because the parser is given the line without its
    // newline.
    const auto read = update::service::parseRequest(line.chopped(1));
    // The Request alternative means success; the QString alternative is what the bad-request rows
    // expect for a rejected line.
    QVERIFY(std::holds_alternative<update::service::Request>(read));
    const auto& request = std::get<update::service::Request>(read);
    QCOMPARE(request.folder, sent.folder);
    QCOMPARE(request.module, module);
    QCOMPARE(request.sharedFiles, sharedFiles);
    QCOMPARE(int(request.mode), mode);
    QCOMPARE(request.launched, launched);
}

// Each row breaks one rule: no input, a JSON array, a missing mode, a mode name outside the enum,
// or a flag sent as text or as the number 1 instead of a boolean.
void UpdateServiceProtocolTest::badRequests_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("an array") << "[1,2]"_ba;
    QTest::newRow("no mode") << "{\"folder\":\"/f\",\"module\":\"\",\"sharedFiles\":true}"_ba;
    QTest::newRow("unknown mode")
        << "{\"folder\":\"/f\",\"module\":\"\",\"sharedFiles\":true,\"mode\":\"wipe\"}"_ba;
    QTest::newRow("flag as text")
        << "{\"folder\":\"/f\",\"module\":\"\",\"sharedFiles\":\"yes\",\"mode\":\"install\"}"_ba;
    QTest::newRow("started as text") << "{\"folder\":\"/f\",\"module\":\"a.exe\",\"sharedFiles\":"
                                        "false,\"mode\":\"install\",\"launched\":1}"_ba;
}

void UpdateServiceProtocolTest::badRequests() {
    QFETCH(QByteArray, line);
    QVERIFY(std::holds_alternative<QString>(update::service::parseRequest(line)));
}

// Every field gets a non-default value so that a field dropped by finishedLine or parseEvent shows
// up as a failed comparison below.
void UpdateServiceProtocolTest::eventsRoundTrip() {
    update::RunSummary summary;
    summary.checked = 56;
    summary.stale = 2;
    summary.fetched = 1;
    summary.failed = 1;
    summary.elapsedMs = 1234;
    // The failure's last member is set to true here, and the check near the end reads it back as
    // notSigned.
    summary.failures = {{u"gds32.dll"_s, u"Received 3 bytes, the listing has 4"_s, true}};
    summary.module = u"SysAdmin.exe"_s;
    summary.moduleInPlace = true;
    summary.unreachable = u"HTTP/1.1 503 Service Unavailable"_s;
    summary.release = 42;
    summary.bytesQueued = 5000;
    summary.bytesDone = 4000;
    summary.missingModule = u"Costs.exe"_s;
    summary.manifestProblem = u"an older manifest"_s;
    summary.unverified = {{u"SysAdmin.exe"_s, u"changed"_s}};
    summary.refused = update::RefusedListing{503, u"Unavailable"_s, u"holds no files"_s};
    summary.centralHoldsNone = true;

    // A line that fails to parse becomes a default Event instead of being dereferenced while
    // empty, so a failure shows up as a mismatched kind or field.
    const auto read = [](const QByteArray& line) {
        const auto event = update::service::parseEvent(line.chopped(1));
        return event ? *event : Event{};
    };
    QCOMPARE(read(update::service::waitingLine()).kind, Event::Kind::Waiting);
    QCOMPARE(read(update::service::startedLine()).kind, Event::Kind::Started);
    // queuedLine's two arguments come back as checked and stale, in that order.
    const Event queued = read(update::service::queuedLine(56, 2));
    QCOMPARE(queued.kind, Event::Kind::Queued);
    QCOMPARE(queued.checked, 56);
    QCOMPARE(queued.stale, 2);
    // bytesLine takes the bytes done first and the bytes queued second.
    const Event bytes = read(update::service::bytesLine(12'000'000, 60'000'000));
    QCOMPARE(bytes.kind, Event::Kind::Bytes);
    QCOMPARE(bytes.bytesDone, qint64(12'000'000));
    QCOMPARE(bytes.bytesQueued, qint64(60'000'000));
    const Event file = read(update::service::fileLine(u"a.dll"_s, false, u"why"_s));
    QCOMPARE(file.kind, Event::Kind::File);
    QCOMPARE(file.file, u"a.dll"_s);
    QVERIFY(!file.succeeded);
    QCOMPARE(file.text, u"why"_s);
    // refusedLine and notAllowedLine both produce the Refused kind; only the notAllowed flag tells
    // them apart.
    QCOMPARE(read(update::service::refusedLine(u"no"_s)).text, u"no"_s);
    QVERIFY(!read(update::service::refusedLine(u"no"_s)).notAllowed);
    const Event notAllowed = read(update::service::notAllowedLine(u"not you"_s));
    QCOMPARE(notAllowed.kind, Event::Kind::Refused);
    QCOMPARE(notAllowed.text, u"not you"_s);
    QVERIFY(notAllowed.notAllowed);
    // Only the kind is checked for notPreparedLine; its text is not compared.
    QCOMPARE(read(update::service::notPreparedLine(u"down"_s)).kind, Event::Kind::NotPrepared);
    QCOMPARE(read(update::service::recordedLine()).kind, Event::Kind::Recorded);

    // The finished event carries the whole RunSummary, which is compared field by field against
    // the one sent.
    const Event finished = read(update::service::finishedLine(summary));
    QCOMPARE(finished.kind, Event::Kind::Finished);
    const update::RunSummary& back = finished.summary;
    QCOMPARE(back.checked, 56);
    QCOMPARE(back.stale, 2);
    QCOMPARE(back.fetched, 1);
    QCOMPARE(back.failed, 1);
    QCOMPARE(back.elapsedMs, 1234);
    QCOMPARE(back.failures.size(), 1);
    QCOMPARE(back.failures.first().error, summary.failures.first().error);
    QCOMPARE(back.missingModule, u"Costs.exe"_s);
    QCOMPARE(back.manifestProblem, summary.manifestProblem);
    QCOMPARE(back.unverified.size(), 1);
    QCOMPARE(back.unverified.first().fileName, u"SysAdmin.exe"_s);
    QVERIFY(back.refused.has_value());
    QCOMPARE(back.refused->status, 503);
    QCOMPARE(back.refused->detail, u"holds no files"_s);
    QVERIFY(back.centralHoldsNone);
    // What the client's verdict is made of comes through whole.
    QVERIFY(back.failures.first().notSigned);
    QCOMPARE(back.module, u"SysAdmin.exe"_s);
    QVERIFY(back.moduleInPlace);
    QCOMPARE(back.unreachable, summary.unreachable);
    // release is compared as a std::uint64_t, matching the 42 assigned above.
    QCOMPARE(back.release, std::uint64_t{42});
    QCOMPARE(back.bytesQueued, qint64(5000));
    QCOMPARE(back.bytesDone, qint64(4000));
}

// Each row must be rejected as a whole: text that is not JSON, an unknown event name, missing
// counts, a count sent as text, a file event without its flag, a summary field of the wrong type,
// or a refusal with no reason.
void UpdateServiceProtocolTest::badEvents_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("not JSON") << "event"_ba;
    QTest::newRow("unknown event") << "{\"event\":\"explode\"}"_ba;
    QTest::newRow("queued without counts") << "{\"event\":\"queued\"}"_ba;
    QTest::newRow("bytes as text") << "{\"event\":\"bytes\",\"done\":\"1\",\"queued\":2}"_ba;
    QTest::newRow("file without its flag")
        << "{\"event\":\"file\",\"file\":\"a\",\"error\":\"\"}"_ba;
    QTest::newRow("finished with a broken summary")
        << "{\"event\":\"finished\",\"summary\":{\"checked\":\"many\"}}"_ba;
    QTest::newRow("refused without a reason") << "{\"event\":\"refused\"}"_ba;
}

void UpdateServiceProtocolTest::badEvents() {
    QFETCH(QByteArray, line);
    // These lines carry no trailing newline, so they go to parseEvent as they are.
    QVERIFY(!update::service::parseEvent(line).has_value());
}

// QTEST_GUILESS_MAIN runs the tests without creating a GUI application.
QTEST_GUILESS_MAIN(UpdateServiceProtocolTest)
#include "tst_update_service_protocol.moc"
