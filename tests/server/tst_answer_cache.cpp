// The answers kept in memory for small files: found only for the very version
// they were made from, bounded in bytes, and kept only for files that cannot
// be written again without a new version.

#include "server/answer_cache.h"

#include <QByteArray>
#include <QTest>

#include <memory>

using platform::FileVersion;

namespace {

// A fixed version with every field set, so each test can derive a different version by changing
// one field and compare against this one.
FileVersion sampleVersion() {
    FileVersion v;
    v.device = 0x803;
    v.inode = 4711;
    v.size = 4096;
    v.modifiedNs = 1'700'000'000'123'456'789;
    v.changedNs = 1'700'000'001'987'654'321;
    return v;
}

// The answer is handed over as a shared pointer to const data, so a caller that got it from find
// can keep using it after the cache lets go of its own copy.
std::shared_ptr<const QByteArray> answerOf(const char* text) {
    return std::make_shared<const QByteArray>(text);
}

} // namespace

class TestAnswerCache : public QObject {
    Q_OBJECT

private slots:
    // Each row names which FileVersion field is raised by one before the lookup; -1 changes
    // nothing and so must still find the answer.
    void foundOnlyForTheSameVersion_data() {
        QTest::addColumn<int>("field");
        QTest::addColumn<bool>("found");
        QTest::newRow("same version") << -1 << true;
        QTest::newRow("other device") << 0 << false;
        QTest::newRow("other inode (replaced by rename)") << 1 << false;
        QTest::newRow("other size") << 2 << false;
        QTest::newRow("other modification time") << 3 << false;
        QTest::newRow("other change time (rewritten, time put back)") << 4 << false;
    }
    void foundOnlyForTheSameVersion() {
        QFETCH(int, field);
        QFETCH(bool, found);
        // A capacity of 1 << 20 = 1048576 bytes is far above the 4 bytes stored, so making room
        // can play no part in whether the answer is found.
        server::AnswerCache<QByteArray> cache(1 << 20);
        cache.put(sampleVersion(), answerOf("kept"), 4);
        FileVersion asked = sampleVersion();
        switch (field) {
        case 0:
            ++asked.device;
            break;
        case 1:
            ++asked.inode;
            break;
        case 2:
            ++asked.size;
            break;
        case 3:
            ++asked.modifiedNs;
            break;
        case 4:
            ++asked.changedNs;
            break;
        default:
            break;
        }
        const auto answer = cache.find(asked);
        QCOMPARE(answer != nullptr, found);
        if (answer)
            QCOMPARE(*answer, QByteArray("kept"));
    }

    // Same device and inode but a later change time and new size, as when a file is written over
    // in place.
    void aNewVersionTakesThePlaceOfTheOld() {
        server::AnswerCache<QByteArray> cache(1 << 20);
        const FileVersion old = sampleVersion();
        FileVersion rewritten = old;
        rewritten.changedNs += 1'000'000;
        rewritten.size = 10;
        cache.put(old, answerOf("old"), 4096);
        cache.put(rewritten, answerOf("new"), 10);
        // Only one entry may stay for the file, and the byte count must be 10, not 4096 + 10 =
        // 4106, so the old entry's bytes are given back when it is replaced.
        QCOMPARE(cache.count(), std::size_t{1});
        QCOMPARE(cache.bytes(), std::size_t{10});
        QVERIFY(!cache.find(old));
        const auto found = cache.find(rewritten);
        QVERIFY(found);
        QCOMPARE(*found, QByteArray("new"));
    }

    void boundedInBytes_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("bytesEach");
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("keptAtMost");
        // With 100-byte answers and 1000 bytes of room at most 10 fit at once; 2000-byte answers
        // exceed the capacity, so none can be kept.
        QTest::newRow("all fit") << 10 << 100 << 1000 << 10;
        QTest::newRow("room made for the newest") << 25 << 100 << 1000 << 10;
        QTest::newRow("larger than the capacity") << 3 << 2000 << 1000 << 0;
        QTest::newRow("many small ones") << 50 << 1 << 10 << 10;
    }
    void boundedInBytes() {
        QFETCH(int, files);
        QFETCH(int, bytesEach);
        QFETCH(int, capacity);
        QFETCH(int, keptAtMost);
        server::AnswerCache<QByteArray> cache(static_cast<std::size_t>(capacity));
        FileVersion last = sampleVersion();
        for (int i = 0; i < files; ++i) {
            // A new inode on each pass makes every put a different file, so entries pile up
            // instead of replacing one another.
            last.inode = static_cast<quint64>(1000 + i);
            cache.put(last, answerOf("x"), static_cast<std::size_t>(bytesEach));
            // The bound is checked after every put, not just at the end.
            QVERIFY(cache.bytes() <= static_cast<std::size_t>(capacity));
        }
        QVERIFY(cache.count() <= static_cast<std::size_t>(keptAtMost));
        // The newest answer must be found whenever it fits on its own, so room is made by dropping
        // older entries rather than refusing the new one.
        QCOMPARE(cache.find(last) != nullptr, bytesEach <= capacity);
    }

    void aHeldAnswerOutlivesItsEntry() {
        // Room for exactly one 100-byte answer, so the second put has to drop the first.
        server::AnswerCache<QByteArray> cache(100);
        cache.put(sampleVersion(), answerOf("being sent"), 100);
        const auto held = cache.find(sampleVersion());
        QVERIFY(held);
        FileVersion other = sampleVersion();
        ++other.inode;
        cache.put(other, answerOf("other"), 100); // makes room: the first entry goes
        QVERIFY(!cache.find(sampleVersion()));
        QCOMPARE(*held, QByteArray("being sent"));
    }

    void settledForKeeping_data() {
        QTest::addColumn<qint64>("changedSecond");
        QTest::addColumn<qint64>("changedNanoseconds");
        QTest::addColumn<bool>("settled");
        // now is 1000.5 s
        QTest::newRow("changed long ago") << qint64(10) << qint64(0) << true;
        // Now is 1000.5 s; 999.5 s is exactly one second earlier and counts as settled, while
        // 999.500000001 s is only 0.999999999 s earlier and does not.
        QTest::newRow("changed exactly a second ago") << qint64(999) << qint64(500'000'000) << true;
        QTest::newRow("a nanosecond short of a second")
            << qint64(999) << qint64(500'000'001) << false;
        QTest::newRow("changed in the same tick") << qint64(1000) << qint64(500'000'000) << false;
        // A change time later than now never counts as settled.
        QTest::newRow("change time ahead of the clock") << qint64(2000) << qint64(0) << false;
    }
    void settledForKeeping() {
        QFETCH(qint64, changedSecond);
        QFETCH(qint64, changedNanoseconds);
        QFETCH(bool, settled);
        // Zero-initialised, so only the times set below carry meaning.
        struct stat info {};
        info.st_ctim = {static_cast<time_t>(changedSecond), static_cast<long>(changedNanoseconds)};
        // The modification time plays no part: anyone may set it.
        info.st_mtim = {0, 0};
        const timespec now{1000, 500'000'000};
        QCOMPARE(server::settledForKeeping(info, now), settled);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestAnswerCache)
#include "tst_answer_cache.moc"
