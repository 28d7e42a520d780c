// When a file version is settled enough to be read for its digest: by its
// change time against the clock, whose clock stamped it, and how long it has
// been seen unchanged.

#include "platform/file_hash.h"

#include <QTest>

#include <chrono>

using namespace std::chrono_literals;

namespace {

timespec at(std::chrono::nanoseconds sinceEpoch) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1'000'000'000);
    t.tv_nsec = static_cast<long>(sinceEpoch.count() % 1'000'000'000);
    return t;
}

const std::chrono::nanoseconds Now = 1'765'000'000s;

} // namespace

class tst_FileHash : public QObject {
    Q_OBJECT
private slots:
    void untilSettled_data();
    void untilSettled();
};

void tst_FileHash::untilSettled_data() {
    QTest::addColumn<qint64>("ctimeFromNowMs"); // the change time against now
    QTest::addColumn<bool>("observedLongEnough");
    QTest::addColumn<bool>("ownClock");
    QTest::addColumn<bool>("settled");
    QTest::addColumn<qint64>("atMostMs"); // when not settled: the wait is at most this

    QTest::newRow("changed an hour ago")
        << qint64(-3'600'000) << false << false << true << qint64(0);
    QTest::newRow("changed just now") << qint64(0) << false << false << false << qint64(251);
    QTest::newRow("changed just now, own clock")
        << qint64(0) << false << true << false << qint64(251);
    QTest::newRow("changed 100 ms ago") << qint64(-100) << false << true << false << qint64(151);
    QTest::newRow("a share's clock ahead by a minute")
        << qint64(60'000) << false << false << false << qint64(60'251);
    QTest::newRow("seen unchanged long enough")
        << qint64(60'000) << true << false << true << qint64(0);
    QTest::newRow("own clock set back a minute")
        << qint64(60'000) << false << true << true << qint64(0);
    QTest::newRow("own clock set back years")
        << qint64(20LL * 365 * 86'400'000) << false << true << true << qint64(0);
    QTest::newRow("own clock, a finer stamp just ahead")
        << qint64(5) << false << true << false << qint64(256);
}

void tst_FileHash::untilSettled() {
    QFETCH(qint64, ctimeFromNowMs);
    QFETCH(bool, observedLongEnough);
    QFETCH(bool, ownClock);
    QFETCH(bool, settled);
    QFETCH(qint64, atMostMs);

    const std::chrono::nanoseconds wait = platform::untilSettled(
        at(Now + std::chrono::milliseconds(ctimeFromNowMs)), at(Now), observedLongEnough, ownClock);
    QCOMPARE(wait <= 0ns, settled);
    QVERIFY2(wait <= std::chrono::milliseconds(atMostMs),
             qPrintable(QString::number(wait.count())));
}

QTEST_GUILESS_MAIN(tst_FileHash)
#include "tst_file_hash.moc"
