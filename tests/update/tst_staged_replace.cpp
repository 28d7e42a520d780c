/*
 * Exercises the update code's staged file replacement with Qt Test. replaceFileStaged and
 * replaceFileBeneath hand a fetch callback a TStagedFile beside the target. When the fetch
 * succeeds, that file is installed under the target's name with the given age and a computed mode.
 * The target is left untouched when the fetch fails, the temporary is swapped, the age cannot be
 * stored, or a link or escaping name is met. Further cases check leftover removal, the
 * case-insensitive twin dropping of TRemoteList, and readServerSettings with hasNoSource. Each
 * slot works in its own QTemporaryDir, and Qt Test runs each _data slot first to feed rows to its
 * namesake.
 */
#include "platform/errors.h"
#include "platform/file_ops.h"
#include "update/remote_list.h"
#include "update/server_settings.h"
#include "update/staged_replace.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "test_files.h"

#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using platform::TDateTime;
using test_files::readFile;
using test_files::writeFile;

namespace {

// Returns the permission bits of what the path names after following links, set-id and sticky bits
// included by the 07777 mask, or -1 when stat fails, so a missing file never equals a real mode.
int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// An age that the row named "whole milliseconds" expects to read back exactly; the fraction row
// adds less than a millisecond to it to show that such a time is refused.
const TDateTime CentralAge = platform::encodeDateTime(2022, 6, 23, 75'025'123);

} // namespace

// Staged replacement, the central list's keys and the settings file: the small
// shared pieces both update sources stand on.
class TestStagedReplace : public QObject {
    Q_OBJECT
private slots:
    void replacesAndStamps();
    void failedFetchKeepsTarget_data();
    void failedFetchKeepsTarget();
    void fileSwappedInForTheTemporaryIsNotInstalled_data();
    void fileSwappedInForTheTemporaryIsNotInstalled();
    void othersTemporariesAreLeftAlone();
    void overlappingFetchesKeepApart();
    void removesEveryLeftoverOfAFolder();
    void stampIsReadBack_data();
    void stampIsReadBack();
    void permissions_data();
    void permissions();
    void folderInPlaceOfTargetFails();
    void linkInsideTheInstallationIsRefused_data();
    void linkInsideTheInstallationIsRefused();
    void foldersInsideAreMade();
    void nameOutsideTheInstallationIsRefused_data();
    void nameOutsideTheInstallationIsRefused();
    void leftoversAreNotRemovedThroughALink();
    void remoteListDropsCaseTwins();
    void settings_data();
    void settings();
};

// The plain path: the callback writes the temporary by name, and the target takes its content and
// CentralAge. The folder ends with one entry, hidden files included, so no temporary is left
// beside the target.
void TestStagedReplace::replacesAndStamps() {
    QTemporaryDir dir;
    const QString target = dir.filePath(u"SysAdmin.exe"_s);
    writeFile(target, "old");
    update::replaceFileStaged(target, CentralAge, [](const update::TStagedFile& staged) {
        writeFile(staged.path, "new");
    });
    QCOMPARE(readFile(target), QByteArray("new"));
    TDateTime age = -1;
    QVERIFY(platform::tryReadFileAge(target, age));
    QCOMPARE(age, CentralAge);
    QCOMPARE(update::stagedTemporariesOf(target), QStringList());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Three ways a fetch can fail: throwing with bytes already in the temporary, throwing with none,
// or deleting the temporary and returning normally. The last must still end in a
// platform::Exception, since there is nothing to install.
void TestStagedReplace::failedFetchKeepsTarget_data() {
    QTest::addColumn<bool>("writesPartially");
    QTest::addColumn<bool>("writesNothing");
    QTest::newRow("fetch throws after a partial write") << true << false;
    QTest::newRow("fetch throws before writing") << false << false;
    QTest::newRow("fetch removes its file and returns") << false << true;
}

void TestStagedReplace::failedFetchKeepsTarget() {
    QFETCH(bool, writesPartially);
    QFETCH(bool, writesNothing);
    QTemporaryDir dir;
    const QString target = dir.filePath(u"gds32.dll"_s);
    writeFile(target, "working library");
    const TDateTime oldAge = platform::encodeDateTime(2020, 1, 1, 0);
    // A distinct old age, so the later check can tell that the target's time was kept along with
    // its content.
    platform::stampFileAge(target, oldAge);

    bool raised = false;
    try {
        update::replaceFileStaged(target, CentralAge, [&](const update::TStagedFile& staged) {
            if (writesPartially)
                writeFile(staged.path, "half");
            // With writesNothing the callback returns without throwing, so the raise that the test
            // demands has to come from replaceFileStaged itself on finding its temporary gone.
            if (writesNothing)
                QFile::remove(staged.path);
            else
                throw platform::EInOutError(u"connection lost"_s);
        });
    } catch (const platform::Exception&) {
        raised = true;
    }
    QVERIFY(raised);
    QCOMPARE(readFile(target), QByteArray("working library"));
    TDateTime age = -1;
    QVERIFY(platform::tryReadFileAge(target, age));
    QVERIFY(age == oldAge);
    // A failure leaves no temporary behind, whichever of the three paths was taken.
    QCOMPARE(update::stagedTemporariesOf(target), QStringList());
}

// Whoever can write the folder may put another file under the temporary's name
// while it is written: the staging never installs that one, nor follows a link.
void TestStagedReplace::fileSwappedInForTheTemporaryIsNotInstalled_data() {
    QTest::addColumn<bool>("asLink");
    QTest::newRow("another file") << false;
    QTest::newRow("a link to a file of someone else") << true;
}

// The callback first writes through the staged file, then puts another entry under the temporary's
// path. replaceFileStaged must raise and leave both target and victim exactly as they were.
void TestStagedReplace::fileSwappedInForTheTemporaryIsNotInstalled() {
    QFETCH(bool, asLink);
    QTemporaryDir dir;
    const QString target = dir.filePath(u"qtintf70.dll"_s);
    const QString victim = dir.filePath(u"root-only.key"_s);
    writeFile(target, "old");
    writeFile(victim, "secret");
    // 0600 restricts the victim to its owner. Its mode, content and age are all compared
    // afterwards, so neither a chmod, a write nor a stamp may reach it through the link.
    QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0600) == 0);
    const TDateTime oldAge = test_files::ageOf(target);
    const TDateTime victimAge = test_files::ageOf(victim);
    bool raised = false;
    try {
        update::replaceFileStaged(target, CentralAge, [&](const update::TStagedFile& staged) {
            // The write goes through TStagedFile::append, the staged file's own handle, before the
            // name is removed and replaced.
            staged.append("fresh", 5);
            QVERIFY(QFile::remove(staged.path));
            if (asLink)
                QVERIFY(QFile::link(victim, staged.path));
            else
                writeFile(staged.path, "swapped in");
        });
    } catch (const platform::Exception&) {
        raised = true;
    }
    QVERIFY(raised);
    QCOMPARE(readFile(target), QByteArray("old"));
    QCOMPARE(test_files::ageOf(target), oldAge);
    QCOMPARE(readFile(victim), QByteArray("secret"));
    QCOMPARE(modeOf(victim), 0600);
    QCOMPARE(test_files::ageOf(victim), victimAge);
}

void TestStagedReplace::othersTemporariesAreLeftAlone() {
    QTemporaryDir dir;
    const QString target = dir.filePath(u"zlib1.dll"_s);
    // Another run's temporary, and the fixed name older versions used.
    const QString foreign = dir.filePath(u".zlib1.dll.4242-0badcafe.quorvia-part"_s);
    const QString older = dir.filePath(u".zlib1.dll.quorvia-part"_s);
    writeFile(foreign, "another run, still writing");
    writeFile(older, "interrupted run");
    QString used;
    update::replaceFileStaged(target, CentralAge, [&](const update::TStagedFile& staged) {
        used = staged.path;
        writeFile(staged.path, "fresh");
    });
    // The run's temporary lies in the target's own folder. Once the folder and its separator are
    // cut off with mid, the bare entry name must satisfy isStagedTemporaryName.
    QCOMPARE(platform::folderOf(used), dir.path());
    QVERIFY2(used != foreign && used != older, qPrintable(used));
    QVERIFY(update::isStagedTemporaryName(used.mid(dir.path().size() + 1)));
    QCOMPARE(readFile(target), QByteArray("fresh"));
    QCOMPARE(readFile(foreign), QByteArray("another run, still writing"));
    QCOMPARE(readFile(older), QByteArray("interrupted run"));
    // Both foreign names are still reported, in the order shown, since the run removed only the
    // temporary it made itself.
    QCOMPARE(update::stagedTemporariesOf(target), (QStringList{foreign, older}));
}

// Two fetches of one file at once, the second starting and ending inside the
// first: neither touches the other's temporary, and the target ends as one whole
// file with the time of that content.
void TestStagedReplace::overlappingFetchesKeepApart() {
    QTemporaryDir dir;
    const QString target = dir.filePath(u"SysAdmin.exe"_s);
    writeFile(target, "old", platform::encodeDateTime(2020, 1, 1, 0));
    const TDateTime firstAge = CentralAge;
    const TDateTime secondAge = platform::encodeDateTime(2023, 2, 3, 4'005'006);

    // Handshake between the two fetches: the thread first writes half, publishes its path and
    // waits. The main thread waits for that, runs the whole second fetch, then sets secondDone to
    // release first.
    std::mutex lock;
    std::condition_variable changed;
    bool firstHalfWritten = false;
    bool secondDone = false;
    QString firstPath;
    std::exception_ptr firstError;
    std::thread first([&] {
        try {
            update::replaceFileStaged(target, firstAge, [&](const update::TStagedFile& staged) {
                writeFile(staged.path, "first ");
                std::unique_lock guard(lock);
                firstPath = staged.path;
                firstHalfWritten = true;
                changed.notify_all();
                // Holds first inside its callback, with its temporary half written, until the main
                // thread has finished the second replacement entirely.
                changed.wait(guard, [&] { return secondDone; });
                // Still our own file, with what we wrote so far.
                QFile file(staged.path);
                if (!file.open(QIODevice::Append))
                    throw platform::EInOutError(u"temporary gone"_s);
                file.write("complete");
            });
        } catch (...) {
            firstError = std::current_exception();
        }
    });
    {
        std::unique_lock guard(lock);
        // Second does not start until first has half written its temporary, so second begins and
        // ends strictly within first's fetch.
        changed.wait(guard, [&] { return firstHalfWritten; });
    }
    QString secondPath;
    update::replaceFileStaged(target, secondAge, [&](const update::TStagedFile& staged) {
        secondPath = staged.path;
        writeFile(staged.path, "second complete");
    });
    QCOMPARE(readFile(target), QByteArray("second complete"));
    QCOMPARE(test_files::ageOf(target), secondAge);
    // Second has installed its own file while first's temporary still holds only its half, so
    // second never took or wrote over the other run's file.
    QCOMPARE(readFile(firstPath), QByteArray("first "));
    {
        const std::lock_guard guard(lock);
        // The flag is set under the lock so that first's predicate wait cannot miss it; the notify
        // follows once the lock is released.
        secondDone = true;
    }
    changed.notify_all();
    first.join();
    QVERIFY(!firstError);
    QVERIFY(firstPath != secondPath);
    // The later install wins. First finishes after second, so the target ends with first's whole
    // content and firstAge, not a mix of the two.
    QCOMPARE(readFile(target), QByteArray("first complete"));
    QCOMPARE(test_files::ageOf(target), firstAge);
    QCOMPARE(update::stagedTemporariesOf(target), QStringList());
}

// Three of the entries made here are leftovers: a name with a run tag, one without, and one with
// raw bytes. A file with the suffix in the middle, a folder ending in the suffix without a leading
// dot, and the real library must all survive.
void TestStagedReplace::removesEveryLeftoverOfAFolder() {
    QTemporaryDir dir;
    writeFile(dir.filePath(u".gds32.dll.17-00ff00ff.quorvia-part"_s), "half");
    writeFile(dir.filePath(u".common.ini.quorvia-part"_s), "half");
    writeFile(dir.filePath(u"gds32.dll"_s), "library");
    writeFile(dir.filePath(u"notes.quorvia-part.txt"_s), "not a temporary");
    QVERIFY(QDir(dir.path()).mkdir(u"folder.quorvia-part"_s));
    // A name that does not decode is still a leftover to remove.
    const QByteArray raw = QFile::encodeName(dir.path()) + "/.bad\xff.1-2.quorvia-part";
    // O_EXCL makes the call fail if the path already exists, so the check that follows proves that
    // this run created the entry.
    const int fd = ::open(raw.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);

    // The result is the number of entries removed. A folder that does not exist gives 0 rather
    // than an exception, as the last line checks.
    QCOMPARE(update::removeStagedTemporaries(dir.path()), 3);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{u"folder.quorvia-part"_s, u"gds32.dll"_s, u"notes.quorvia-part.txt"_s}));
    QCOMPARE(update::removeStagedTemporaries(dir.filePath(u"missing"_s)), 0);
}

// outOfRange marks ages that a file system may refuse, and holds says whether the replacement must
// succeed. TDateTime counts days, so 0.4 / 86,400,000 is 0.4 ms, which is not kept exactly and
// must fail; NaN must fail too.
void TestStagedReplace::stampIsReadBack_data() {
    QTest::addColumn<TDateTime>("age");
    QTest::addColumn<bool>("outOfRange"); // holds only where the file system can hold it
    QTest::addColumn<bool>("holds");
    QTest::newRow("whole milliseconds") << CentralAge << false << true;
    QTest::newRow("a fraction of a millisecond")
        << CentralAge + 0.4 / 86'400'000.0 << false << false;
    QTest::newRow("year 0001") << platform::encodeDateTime(1, 1, 1, 0) << true << false;
    QTest::newRow("year 1900") << platform::encodeDateTime(1900, 6, 1, 0) << true << false;
    QTest::newRow("year 9999") << platform::encodeDateTime(9999, 12, 31, 0) << true << false;
    QTest::newRow("null age") << 0.0 << true << false;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << false << false;
}

void TestStagedReplace::stampIsReadBack() {
    QFETCH(TDateTime, age);
    QFETCH(bool, outOfRange);
    QFETCH(bool, holds);
    QTemporaryDir dir;
    if (outOfRange) {
        // Some file systems keep any time; there the stamp is simply right.
        const QString probe = dir.filePath(u"probe"_s);
        writeFile(probe, "");
        platform::stampFileAge(probe, age);
        // A probe that reads back equal means failure cannot be observed on this file system, so
        // the row is skipped rather than reported wrong.
        if (test_files::ageOf(probe) == age)
            QSKIP("this file system holds the time");
    }
    const QString target = dir.filePath(u"Finance.exe"_s);
    const TDateTime oldAge = platform::encodeDateTime(2021, 5, 6, 7'000);
    writeFile(target, "old", oldAge);
    QString message;
    try {
        update::replaceFileStaged(
            target, age, [](const update::TStagedFile& staged) { writeFile(staged.path, "new"); });
    } catch (const platform::Exception& e) {
        message = e.message();
    }
    // On success the exact age reads back. On failure the message names the age via describeAge,
    // and the target keeps its old content and oldAge, so an age that cannot hold is refused
    // before the old file is replaced.
    if (holds) {
        QCOMPARE(message, QString());
        QCOMPARE(readFile(target), QByteArray("new"));
        QCOMPARE(test_files::ageOf(target), age);
    } else {
        QVERIFY2(message.contains(platform::describeAge(age)), qPrintable(message));
        QCOMPARE(readFile(target), QByteArray("old"));
        QCOMPARE(test_files::ageOf(target), oldAge);
    }
    QCOMPARE(update::stagedTemporariesOf(target), QStringList());
}

// Rows give the folder mode, the old file's mode, the mode the fetch set, the executable flag and
// the required result. A support file over a 0750 file ends 0755, keeping the execute bits of what
// ran before. Fetched modes never pass: 06777 still gives 0755. In a 02775 folder the group also
// gains write, giving 0775 or 0664.
void TestStagedReplace::permissions_data() {
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("existingMode"); // -1: no local file yet
    QTest::addColumn<int>("fetchedMode");  // what the fetch left on its file
    QTest::addColumn<bool>("executable");
    QTest::addColumn<int>("expectedMode");
    QTest::newRow("new module") << 0755 << -1 << 0600 << true << 0755;
    QTest::newRow("new support file") << 0755 << -1 << 0600 << false << 0644;
    QTest::newRow("module without execute bits gets them") << 0755 << 0640 << 0600 << true << 0755;
    QTest::newRow("what ran before keeps running") << 0755 << 0750 << 0600 << false << 0755;
    QTest::newRow("support file open to all is narrowed") << 0755 << 0666 << 0666 << false << 0644;
    QTest::newRow("set-id bits of the source never pass") << 0755 << -1 << 06777 << true << 0755;
    QTest::newRow("group folder: module") << 02775 << -1 << 0600 << true << 0775;
    QTest::newRow("group folder: support file") << 02775 << 0644 << 0600 << false << 0664;
}

void TestStagedReplace::permissions() {
    QFETCH(int, folderMode);
    QFETCH(int, existingMode);
    QFETCH(int, fetchedMode);
    QFETCH(bool, executable);
    QFETCH(int, expectedMode);
    QTemporaryDir dir;
    // The folder mode is set before replacing because the expected result depends on it, as the
    // 02775 rows show.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), mode_t(folderMode)) == 0);
    const QString target = dir.filePath(u"Billing.exe"_s);
    if (existingMode >= 0) {
        writeFile(target, "old");
        QVERIFY(::chmod(QFile::encodeName(target).constData(), mode_t(existingMode)) == 0);
    }
    update::replaceFileStaged(
        target, CentralAge,
        [fetchedMode](const update::TStagedFile& staged) {
            staged.append("new", 3);
            // fchmod on the staged descriptor gives the temporary its own mode, which the
            // installed file must not inherit.
            QVERIFY(::fchmod(staged.descriptor, mode_t(fetchedMode)) == 0);
        },
        executable);
    QCOMPARE(readFile(target), QByteArray("new"));
    QCOMPARE(modeOf(target), expectedMode);
}

// A folder under the target's name makes the replacement throw EInOutError, with the folder's
// contents kept and no temporary left.
void TestStagedReplace::folderInPlaceOfTargetFails() {
    QTemporaryDir dir;
    const QString target = dir.filePath(u"Relatorio"_s);
    QVERIFY(QDir(dir.path()).mkdir(u"Relatorio"_s));
    writeFile(target + u"/keep.rav"_s, "report");
    QVERIFY_THROWS_EXCEPTION(
        platform::EInOutError,
        update::replaceFileStaged(target, CentralAge, [](const update::TStagedFile& staged) {
            writeFile(staged.path, "file");
        }));
    QCOMPARE(readFile(target + u"/keep.rav"_s), QByteArray("report"));
    QCOMPARE(update::stagedTemporariesOf(target), QStringList());
}

// Names use backslash separators, while links are made with slashes. message is the required end
// of errorReport. A leadsTo starting with "outside" becomes an absolute path under the temporary
// folder, and any other leadsTo is kept relative.
void TestStagedReplace::linkInsideTheInstallationIsRefused_data() {
    QTest::addColumn<QString>("name");    // the file to install
    QTest::addColumn<QString>("link");    // a link inside the installation
    QTest::addColumn<QString>("leadsTo"); // "outside", "outside/victim" or a name inside
    QTest::addColumn<QString>("message");
    QTest::newRow("the report folder, to a folder outside")
        << u"Relatorio\\RelCosts.rav"_s << u"Relatorio"_s << u"outside"_s
        << u"/Relatorio is a link, not a folder: not followed"_s;
    QTest::newRow("a deeper folder")
        << u"Modulos\\Estoque\\Estoque.exe"_s << u"Modulos/Estoque"_s << u"outside"_s
        << u"/Modulos/Estoque is a link, not a folder: not followed"_s;
    QTest::newRow("a folder, to a folder inside")
        << u"Relatorio\\RelCosts.rav"_s << u"Relatorio"_s << u"Other"_s
        << u"/Relatorio is a link, not a folder: not followed"_s;
    QTest::newRow("the file, to a file outside")
        << u"common.ini"_s << u"common.ini"_s << u"outside/victim"_s
        << u"/common.ini is a link, not a file: not followed nor replaced"_s;
    QTest::newRow("the file, to a file inside")
        << u"common.ini"_s << u"common.ini"_s << u"Other/common.ini"_s
        << u"/common.ini is a link, not a file: not followed nor replaced"_s;
}

// A link where a folder or the file belongs is neither followed nor replaced,
// whoever made it and wherever it leads: nothing is fetched, written or made.
void TestStagedReplace::linkInsideTheInstallationIsRefused() {
    QFETCH(QString, name);
    QFETCH(QString, link);
    QFETCH(QString, leadsTo);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString installation = dir.filePath(u"install"_s);
    writeFile(dir.filePath(u"outside/victim"_s), "someone else's");
    writeFile(installation + u"/Other/common.ini"_s, "kept");
    QVERIFY(QDir().mkpath(QFileInfo(installation + u'/' + link).path()));
    // A relative link resolves from its own folder, so "Other" and "Other/common.ini" lead to
    // entries inside install.
    QVERIFY(QFile::link(leadsTo.startsWith(u"outside"_s) ? dir.filePath(leadsTo) : leadsTo,
                        installation + u'/' + link));
    // Sorted list of every path under the temporary folder, links included. Equal snapshots before
    // and after show that nothing was made, written or removed.
    const auto everything = [&dir] {
        QStringList found;
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        found.sort();
        return found;
    };
    const QStringList before = everything();

    bool fetched = false;
    QString error;
    try {
        update::replaceFileBeneath(installation, name, CentralAge,
                                   [&fetched](const update::TStagedFile& staged) {
                                       fetched = true;
                                       writeFile(staged.path, "new");
                                   });
    } catch (const platform::EInOutError& e) {
        error = platform::errorReport(e);
    }
    // The report must begin with the installation path and end with the row's message; the text
    // between them is not checked.
    QVERIFY2(error.startsWith(installation) && error.endsWith(message), qPrintable(error));
    QVERIFY(!fetched);
    QCOMPARE(everything(), before);
    QCOMPARE(readFile(dir.filePath(u"outside/victim"_s)), QByteArray("someone else's"));
    QCOMPARE(readFile(installation + u"/Other/common.ini"_s), QByteArray("kept"));
}

// The folders a file needs are made beneath the installation, each in the one
// made before; an installation folder named through a link is still used.
void TestStagedReplace::foldersInsideAreMade() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(u"real"_s));
    QVERIFY(QFile::link(dir.filePath(u"real"_s), dir.filePath(u"install"_s)));
    // The backslash name is split into folder steps, so Modulos and Estoque appear as real folders
    // under real, reached through the install link.
    update::replaceFileBeneath(
        dir.filePath(u"install"_s), u"Modulos\\Estoque\\Estoque.exe"_s, CentralAge,
        [](const update::TStagedFile& staged) { writeFile(staged.path, "module"); });
    QCOMPARE(readFile(dir.filePath(u"real/Modulos/Estoque/Estoque.exe"_s)), QByteArray("module"));
    TDateTime age = -1;
    QVERIFY(platform::tryReadFileAge(dir.filePath(u"real/Modulos/Estoque/Estoque.exe"_s), age));
    QCOMPARE(age, CentralAge);
}

// Each name either leaves the installation or names nothing. The cases are a leading parent step,
// parent steps that climb past the root midway, a rooted name and an empty string.
void TestStagedReplace::nameOutsideTheInstallationIsRefused_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("a step up") << u"..\\escaped.dll"_s;
    QTest::newRow("a step up inside") << u"Relatorio\\..\\..\\escaped.dll"_s;
    QTest::newRow("rooted") << u"/escaped.dll"_s;
    QTest::newRow("empty") << QString();
}

void TestStagedReplace::nameOutsideTheInstallationIsRefused() {
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString installation = dir.filePath(u"install"_s);
    QVERIFY(QDir().mkpath(installation));
    bool fetched = false;
    // The refusal is EArgumentException, raised before any fetch; afterwards the temporary folder
    // holds only install, so nothing was created beside it.
    QVERIFY_THROWS_EXCEPTION(
        platform::EArgumentException,
        update::replaceFileBeneath(installation, name, CentralAge,
                                   [&fetched](const update::TStagedFile&) { fetched = true; }));
    QVERIFY(!fetched);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{u"install"_s});
}

// A run's cleaning of the report folder does not reach through a link in its
// place: the leftovers there are someone else's files.
void TestStagedReplace::leftoversAreNotRemovedThroughALink() {
    QTemporaryDir dir;
    writeFile(dir.filePath(u"outside/.x.1-2.quorvia-part"_s), "not ours");
    QVERIFY(QDir().mkpath(dir.filePath(u"install"_s)));
    QVERIFY(QFile::link(dir.filePath(u"outside"_s), dir.filePath(u"install/Relatorio"_s)));
    // Relatorio is a link to outside, so the file there that looks like a leftover is neither
    // counted nor removed.
    QCOMPARE(update::removeStagedTemporaries(dir.filePath(u"install/Relatorio"_s)), 0);
    QCOMPARE(readFile(dir.filePath(u"outside/.x.1-2.quorvia-part"_s)), QByteArray("not ours"));
}

// find ignores case and returns the entry as first spelled. A second spelling of a held name drops
// both entries, and that name stays dropped until clear. Names unfit to be central names are not
// stored.
void TestStagedReplace::remoteListDropsCaseTwins() {
    update::TRemoteList list;
    list.add(protocol::TFileInfoDTO(u"Relatorio\\RelSysAdmin.rav"_s, 1.0));
    QVERIFY(list.find(u"RELATORIO\\RELSYSADMIN.RAV"_s));
    QCOMPARE(list.find(u"RELATORIO\\RELSYSADMIN.RAV"_s)->FileName(),
             u"Relatorio\\RelSysAdmin.rav"_s);
    list.add(protocol::TFileInfoDTO(u"SysAdmin.exe"_s, 3.0));
    // Neither twin is kept, nor a third spelling that comes later.
    list.add(protocol::TFileInfoDTO(u"relatorio\\relsysadmin.RAV"_s, 2.0, 7, QByteArray(32, 'x')));
    QVERIFY(!list.find(u"Relatorio\\RelSysAdmin.rav"_s));
    list.add(protocol::TFileInfoDTO(u"RELATORIO\\RelSysAdmin.rav"_s, 4.0));
    QVERIFY(!list.find(u"relatorio\\relsysadmin.rav"_s));
    QCOMPARE(list.size(), 1);
    // Iteration must agree with size, so dropped entries are gone from begin to end, not merely
    // hidden from find.
    QCOMPARE(std::distance(list.begin(), list.end()), 1);
    QCOMPARE(list.begin()->FileName(), u"SysAdmin.exe"_s);
    // Names that cannot be central names are not kept at all.
    list.add(protocol::TFileInfoDTO(u"x.dll "_s, 5.0));
    list.add(protocol::TFileInfoDTO(u"a/b.dll"_s, 5.0));
    list.add(protocol::TFileInfoDTO(u"..\\up.dll"_s, 5.0));
    // A trailing space, a forward slash and a parent step each make a name unfit; size stays 1, so
    // none of the three was stored.
    QVERIFY(!list.find(u"x.dll "_s));
    QVERIFY(!list.find(u"a/b.dll"_s));
    QCOMPARE(list.size(), 1);

    // A moved list still finds what it holds, twins still dropped; the one it
    // came from is empty.
    list.add(protocol::TFileInfoDTO(u"common.ini"_s, 6.0));
    update::TRemoteList moved = std::move(list);
    QVERIFY(moved.find(u"sysadmin.exe"_s));
    QCOMPARE(moved.find(u"sysadmin.exe"_s)->Age(), 3.0);
    QCOMPARE(moved.size(), 2);
    moved.add(protocol::TFileInfoDTO(u"Relatorio\\relSysAdmin.rav"_s, 7.0));
    QVERIFY(!moved.find(u"Relatorio\\relSysAdmin.rav"_s));
    QCOMPARE(std::distance(moved.begin(), moved.end()), 2);
    // clear gives the moved-from list a defined state before it is used; find on it then fails.
    list.clear();
    QVERIFY(!list.find(u"sysadmin.exe"_s));
    // After a clear the twins are forgotten: a new listing starts afresh.
    moved.clear();
    moved.add(protocol::TFileInfoDTO(u"Relatorio\\RelSysAdmin.rav"_s, 8.0));
    QVERIFY(moved.find(u"relatorio\\relsysadmin.rav"_s));
}

// Rows give the file content, the remotePath and url expected back, and whether hasNoSource holds.
// A share without a trailing separator gains "/", and one ending in a backslash or slash is kept.
// The url keeps its slash but loses the trailing space, and values of only spaces count as empty,
// leaving no source.
void TestStagedReplace::settings_data() {
    QTest::addColumn<QByteArray>("ini"); // empty: no settings file
    QTest::addColumn<QString>("remotePath");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("noSource");
    QTest::newRow("no file") << QByteArray() << QString() << QString() << true;
    QTest::newRow("share without separator")
        << QByteArray("[Servidor]\nLocal Exe=\\\\srv\\share\\Quorvia\n")
        << u"\\\\srv\\share\\Quorvia/"_s << QString() << false;
    QTest::newRow("share with backslash") << QByteArray("[Servidor]\nLocal Exe=\\\\srv\\q\\\n")
                                          << u"\\\\srv\\q\\"_s << QString() << false;
    QTest::newRow("share with slash")
        << QByteArray("[Servidor]\nLocal Exe=/mnt/q/\n") << u"/mnt/q/"_s << QString() << false;
    QTest::newRow("url kept as read") << QByteArray("[Servidor]\nurl=central:8080/ \n") << QString()
                                      << u"central:8080/"_s << false;
    QTest::newRow("empty values") << QByteArray("[Servidor]\nLocal Exe=\nurl=   \n") << QString()
                                  << QString() << true;
}

void TestStagedReplace::settings() {
    QFETCH(QByteArray, ini);
    QFETCH(QString, remotePath);
    QFETCH(QString, url);
    QFETCH(bool, noSource);
    QTemporaryDir dir;
    if (!ini.isEmpty())
        writeFile(dir.filePath(update::SettingsFileName), ini);
    const update::ServerSettings settings = update::readServerSettings(dir.path());
    // In every row localPath is the folder that was read, with a slash appended, whether or not a
    // settings file exists.
    QCOMPARE(settings.localPath, dir.path() + u'/');
    QCOMPARE(settings.remotePath, remotePath);
    QCOMPARE(settings.url, url);
    QCOMPARE(update::hasNoSource(settings), noSource);
}

// Expands to a main that creates a QCoreApplication and runs each private slot of
// TestStagedReplace in declaration order.
QTEST_GUILESS_MAIN(TestStagedReplace)
#include "tst_staged_replace.moc"
