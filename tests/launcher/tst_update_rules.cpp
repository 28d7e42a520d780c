/*
 * Checks three rules of the update cycle that need no window or event loop: the elapsed-time
 * caption that formatUpdateElapsed builds with a locale's time separator, how UpdateRunQueue
 * admits and orders runs, and the texts MailResultText gives for mail result codes. Each data
 * function feeds rows to the test of the same name through QFETCH. Each queue test builds its own
 * queue, so no state passes between tests.
 */
#include "launcher/elapsed_format.h"
#include "launcher/support_mail.h"
#include "launcher/update_run_queue.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Registers Admission with the meta-type system so that queueAdmission_data can use it as a column
// type.
Q_DECLARE_METATYPE(UpdateRunQueue::Admission)

namespace {
// Builds a request from the module name, the additional-files flag and the starts-module flag, in
// that member order. The tests use an empty name for the start-up refresh, which starts no module.
UpdateRunRequest request(const QString& moduleName, bool additionalFiles, bool startsModule) {
    return {moduleName, additionalFiles, startsModule};
}
} // namespace

// The pure rules behind the update cycle: the caption's time, the run queue and
// the mail facility's result texts.
class TestUpdateRules : public QObject {
    Q_OBJECT
private slots:
    void elapsed_data();
    void elapsed();
    void timeSeparatorFollowsLocale_data();
    void timeSeparatorFollowsLocale();
    void queueRunsOneAtATimeInOrder();
    void queueAdmission_data();
    void queueAdmission();
    void mailTexts_data();
    void mailTexts();
};

void TestUpdateRules::elapsed_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a few milliseconds") << qint64(7) << u":"_s << u"00:00.007"_s;
    QTest::newRow("example") << qint64(1234) << u":"_s << u"00:01.234"_s;
    QTest::newRow("61.5 s") << qint64(61'500) << u":"_s << u"01:01.500"_s;
    // Minutes wrap at the hour. 3'602'000 ms is 1 h 0 min 2 s, the hour is dropped, and the result
    // is 00:02.000.
    QTest::newRow("1 h 2 s") << qint64(3'602'000) << u":"_s << u"00:02.000"_s;
    QTest::newRow("59:59.999") << qint64(3'599'999) << u":"_s << u"59:59.999"_s;
    // The separator only goes between minutes and seconds. The milliseconds keep their period, so
    // ':' gives 01:01.500 and '.' gives 01.01.500.
    QTest::newRow("locale separator") << qint64(61'500) << u"."_s << u"01.01.500"_s;
    // A negative duration shows as zero, not with a sign.
    QTest::newRow("negative clamps") << qint64(-5) << u":"_s << u"00:00.000"_s;
}

void TestUpdateRules::elapsed() {
    QFETCH(qint64, ms);
    QFETCH(QString, separator);
    QFETCH(QString, expected);
    // The formatter takes a single QChar, and each row's separator is one character long.
    QCOMPARE(formatUpdateElapsed(ms, separator.front()), expected);
}

void TestUpdateRules::timeSeparatorFollowsLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("separator");
    QTest::newRow("pt_BR") << u"pt_BR"_s << u":"_s;
    QTest::newRow("en_US") << u"en_US"_s << u":"_s;
    // fi_FI is the row whose time separator is a period rather than a colon.
    QTest::newRow("fi_FI") << u"fi_FI"_s << u"."_s;
}

void TestUpdateRules::timeSeparatorFollowsLocale() {
    QFETCH(QString, locale);
    QFETCH(QString, separator);
    QCOMPARE(localeTimeSeparator(QLocale(locale)), separator.front());
}

void TestUpdateRules::queueRunsOneAtATimeInOrder() {
    UpdateRunQueue queue;
    QVERIFY(!queue.busy());
    // On an idle queue the first admission starts at once, even the unnamed start-up refresh.
    // Later admissions wait behind it.
    QCOMPARE(queue.admit(request(QString(), true, false)), UpdateRunQueue::Admission::StartNow);
    QCOMPARE(queue.admit(request(u"Billing.exe"_s, true, true)), UpdateRunQueue::Admission::Queued);
    QCOMPARE(queue.admit(request(u"Supremo.exe"_s, false, true)),
             UpdateRunQueue::Admission::Queued);
    // A module that is already waiting is not added a second time.
    QCOMPARE(queue.admit(request(u"Billing.exe"_s, true, true)),
             UpdateRunQueue::Admission::AlreadyQueued);
    QVERIFY(queue.hasWaiting());

    // finishCurrent ends the running item and returns the next waiting one, which becomes current,
    // so the queue stays busy. Runs come out in the order they were admitted.
    auto next = queue.finishCurrent();
    QVERIFY(next);
    QCOMPARE(next->moduleName, u"Billing.exe"_s);
    QVERIFY(queue.busy());
    next = queue.finishCurrent();
    QVERIFY(next);
    QCOMPARE(next->moduleName, u"Supremo.exe"_s);
    QVERIFY(!queue.hasWaiting());
    // With nothing left waiting, finishCurrent returns an empty result and the queue goes idle.
    QVERIFY(!queue.finishCurrent());
    QVERIFY(!queue.busy());
    // Once idle, the same module starts a fresh run.
    QCOMPARE(queue.admit(request(u"Billing.exe"_s, true, true)),
             UpdateRunQueue::Admission::StartNow);
}

void TestUpdateRules::queueAdmission_data() {
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("clicked");
    QTest::addColumn<UpdateRunQueue::Admission>("admission");
    // A module clicked while that same module runs counts as already queued.
    QTest::newRow("same module while it runs")
        << u"Billing.exe"_s << u"Billing.exe"_s << UpdateRunQueue::Admission::AlreadyQueued;
    QTest::newRow("another module")
        << u"Billing.exe"_s << u"Finance.exe"_s << UpdateRunQueue::Admission::Queued;
    // Names are the files' own: another spelling is another run, whose own
    // check refuses it, never one that stands in for the file's.
    QTest::newRow("another letter case")
        << u"Billing.exe"_s << u"billing.EXE"_s << UpdateRunQueue::Admission::Queued;
    // The start-up refresh has an empty name, so a clicked module never matches it and waits its
    // turn.
    QTest::newRow("module during the start-up refresh")
        << QString() << u"Billing.exe"_s << UpdateRunQueue::Admission::Queued;
}

void TestUpdateRules::queueAdmission() {
    QFETCH(QString, running);
    QFETCH(QString, clicked);
    QFETCH(UpdateRunQueue::Admission, admission);
    UpdateRunQueue queue;
    // The starts-module flag is true only when a name is given. On a fresh queue this first
    // admission always starts at once.
    QCOMPARE(queue.admit(request(running, true, !running.isEmpty())),
             UpdateRunQueue::Admission::StartNow);
    QCOMPARE(queue.admit(request(clicked, true, true)), admission);
}

void TestUpdateRules::mailTexts_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("text");
    // Code 0 is success and has no text.
    QTest::newRow("success has none") << 0u << QString();
    QTest::newRow("user abort")
        << 1u << u"The user canceled one of the dialog boxes; no message was sent."_s;
    QTest::newRow("logon failure")
        << 3u
        << u"There was no default logon, and the user failed to log on successfully when the logon dialog box was displayed. No message was sent."_s;
    QTest::newRow("bad recipient type")
        << 15u
        << u"The type of a recipient was not MAPI_TO, MAPI_CC, or MAPI_BCC. No message was sent."_s;
    QTest::newRow("ambiguous recipient")
        << 21u
        << u"A recipient matched more than one of the recipient descriptor structures and MAPI_DIALOG was not set. No message was sent."_s;
    // A code with no entry, such as 4 or 999, gives an empty string rather than a generic text.
    QTest::newRow("outside the table") << 4u << QString();
    QTest::newRow("large code") << 999u << QString();
}

void TestUpdateRules::mailTexts() {
    QFETCH(uint, code);
    QFETCH(QString, text);
    QCOMPARE(MailResultText(code), text);
}

// The rules under test need no widgets, so a GUI-less main is enough.
QTEST_GUILESS_MAIN(TestUpdateRules)
#include "tst_update_rules.moc"
