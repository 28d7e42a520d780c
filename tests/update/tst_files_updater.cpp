/*
 * Runs TFilesUpdater end to end over temporary central and installation folders. startRun wires
 * every observer callback into a RunRecord shared with the callbacks under its mutex. It creates
 * the updater with a completion that counts itself and notes its thread, calls Execute, keeps only
 * a weak reference and copies LocalList. waitForCompletion then spins the event loop until the
 * completion has come. Each test plants files with fixtures::writeFile and checks the record, the
 * installed bytes and ages, and whether the updater's last reference is gone.
 */
#include "update_fixtures.h"

#include "platform/errors.h"
#include "update/files_updater.h"
#include "update/shared_files.h"
#include "update/staged_replace.h"

#include <QCoreApplication>
#include <QDir>
#include <QMap>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <mutex>

using namespace Qt::StringLiterals;
using fixtures::centralAge;
using fixtures::readFile;
using fixtures::writeFile;

namespace {

// Everything a run tells: its observer calls and its completions.
struct RunRecord {
    // Every callback in startRun takes this lock before it writes. Tests take it where they read
    // while callbacks may still run.
    std::mutex lock;
    int completions = 0;
    bool completedInMainThread = false;
    // Both stay -1 when filesQueued is never called.
    int checked = -1;
    int queued = -1;
    QStringList started;
    QStringList succeeded;
    QMap<QString, QString> failed;
    QStringList unreachable; // each listingFailed's reason
    // -1 means bytesQueued was never called. bytesDone sums every bytesDone call.
    qint64 bytesQueued = -1;
    qint64 bytesDone = 0;
};

// The record is shared with the callbacks, so it outlives the updater. The updater is held weakly,
// so a test can see it freed after completion.
struct Run {
    std::shared_ptr<RunRecord> record = std::make_shared<RunRecord>();
    std::weak_ptr<update::IFilesUpdater> updater;
    QList<protocol::TFileInfoDTO> localList;
};

// Creates an updater, executes it, drops the caller's reference at once (as the
// launcher does) and returns; Execute's exceptions pass on.
Run startRun(const QString& localPath, const QString& remotePath, const QString& url,
             const QString& module, bool additional,
             std::unique_ptr<update::TInstallationLock> lock = {}) {
    Run run;
    auto record = run.record;
    update::TUpdateObserver observer;
    observer.filesQueued = [record](int checked, int queued) {
        const std::lock_guard guard(record->lock);
        record->checked = checked;
        record->queued = queued;
    };
    observer.fileStarted = [record](const QString& name) {
        const std::lock_guard guard(record->lock);
        record->started.append(name);
    };
    observer.fileSucceeded = [record](const QString& name) {
        const std::lock_guard guard(record->lock);
        record->succeeded.append(name);
    };
    observer.fileFailed = [record](const QString& name, const QString& message) {
        const std::lock_guard guard(record->lock);
        record->failed.insert(name, message);
    };
    observer.listingFailed = [record](const QString& reason, bool) {
        const std::lock_guard guard(record->lock);
        record->unreachable.append(reason);
    };
    observer.bytesQueued = [record](qint64 bytes) {
        const std::lock_guard guard(record->lock);
        record->bytesQueued = bytes;
    };
    observer.bytesDone = [record](qint64 bytes) {
        const std::lock_guard guard(record->lock);
        record->bytesDone += bytes;
    };
    // The completion callback is given separately from the observer. The lock, empty unless given,
    // is moved into the updater.
    std::shared_ptr<update::IFilesUpdater> updater = update::TFilesUpdater::New(
        localPath, remotePath, url,
        [record] {
            const std::lock_guard guard(record->lock);
            ++record->completions;
            // Recorded for each completion, so the last one decides the flag.
            record->completedInMainThread =
                QThread::currentThread() == QCoreApplication::instance()->thread();
        },
        observer, std::move(lock));
    // After this function returns, only this weak reference remains with the caller.
    run.updater = updater;
    updater->Execute(module, additional);
    // LocalList is called on the concrete type, so New must return a TFilesUpdater.
    const auto concrete = std::dynamic_pointer_cast<update::TFilesUpdater>(updater);
    if (!concrete)
        qFatal("New returned another kind of updater");
    run.localList = concrete->LocalList();
    return run;
}

// qWaitFor processes events while it polls, so a completion delivered through the main thread's
// event loop can arrive. It gives false after 20 seconds.
bool waitForCompletion(const Run& run) {
    return QTest::qWaitFor(
        [&] {
            const std::lock_guard guard(run.record->lock);
            return run.record->completions > 0;
        },
        20000);
}

} // namespace

class FilesUpdaterTest : public QObject {
    Q_OBJECT

private slots:
    void staleness_data();
    void staleness();
    void secondRunFetchesNothing();
    void caseTwinsDoNotStopTheRun();
    void sharedFilesListedInOrderAndFetchedOnce();
    void unreplaceableTargetFailsAlone();
    void failedCopyKeepsOldFile();
    void leftoversAreCleanedUnderTheLock_data();
    void leftoversAreCleanedUnderTheLock();
    void nothingAskedStillCompletes();
    void preparationFailures_data();
    void preparationFailures();
    void unlistableCentralCopyFailsOpen_data();
    void unlistableCentralCopyFailsOpen();
    void bytesAddUpToTheFilesDealtWith();
    void blankUrlSelectsServer();
};

void FilesUpdaterTest::staleness_data() {
    // The central copy holds only SysAdmin.exe and Other.exe, so Billing.exe rows ask for a module
    // it lacks.
    QTest::addColumn<QString>("module");       // name passed to Execute
    QTest::addColumn<QByteArray>("local");     // local content, empty: no local file
    QTest::addColumn<qint64>("localOffsetMs"); // local age relative to the central one
    QTest::addColumn<bool>("fetched");

    QTest::newRow("missing") << u"SysAdmin.exe"_s << QByteArray() << qint64(0) << true;
    QTest::newRow("same age") << u"SysAdmin.exe"_s << QByteArray("local") << qint64(0) << false;
    QTest::newRow("older by a day")
        << u"SysAdmin.exe"_s << QByteArray("local") << qint64(-86'400'000) << true;
    QTest::newRow("older by 1 ms")
        << u"SysAdmin.exe"_s << QByteArray("local") << qint64(-1) << true;
    // Any difference in age fetches, a newer local copy included, not only an older one.
    QTest::newRow("newer by 1 ms") << u"SysAdmin.exe"_s << QByteArray("local") << qint64(1) << true;
    QTest::newRow("not central, missing") << u"Billing.exe"_s << QByteArray() << qint64(0) << false;
    QTest::newRow("not central, present")
        << u"Billing.exe"_s << QByteArray("local") << qint64(-5) << false;
}

void FilesUpdaterTest::staleness() {
    QFETCH(QString, module);
    QFETCH(QByteArray, local);
    QFETCH(qint64, localOffsetMs);
    QFETCH(bool, fetched);

    QTemporaryDir central;
    QTemporaryDir installation;
    writeFile(central.path(), u"SysAdmin.exe"_s, "central", centralAge());
    writeFile(central.path(), u"Other.exe"_s, "other", centralAge());
    const QString target = installation.path() + u'/' + module;
    const platform::TDateTime localAge = fixtures::plusMs(centralAge(), localOffsetMs);
    if (!local.isEmpty())
        writeFile(installation.path(), module, local, localAge);

    // additional is false, so only the module itself is dealt with.
    Run run = startRun(installation.path(), central.path(), QString(), module, false);
    QVERIFY(waitForCompletion(run));

    QCOMPARE(run.record->completions, 1);
    QVERIFY(run.record->completedInMainThread);
    QVERIFY(run.record->failed.isEmpty());
    // Exactly one file is checked in every row, even when the central copy lacks the module.
    QCOMPARE(run.record->checked, 1);
    QCOMPARE(run.record->queued, fetched ? 1 : 0);
    QCOMPARE(run.record->succeeded, fetched ? QStringList{module} : QStringList());
    QVERIFY(run.updater.expired()); // the keep-alive went with the completion
    if (fetched) {
        QCOMPARE(readFile(target), QByteArray("central"));
        QCOMPARE(fixtures::ageOf(target), centralAge());
    } else if (local.isEmpty()) {
        QVERIFY(!QFileInfo::exists(target));
    } else {
        QCOMPARE(readFile(target), local);
        QCOMPARE(fixtures::ageOf(target), localAge);
    }
    // Only the asked file is touched.
    QVERIFY(!QFileInfo::exists(installation.path() + u"/Other.exe"_s));
}

// With additional set, the first run takes the module and the two other central files, so 3 are
// queued. Each install takes the central age (+17 ms and -3 ms here), so the second run finds all
// three current.
void FilesUpdaterTest::secondRunFetchesNothing() {
    QTemporaryDir central;
    QTemporaryDir installation;
    writeFile(central.path(), u"Billing.exe"_s, "exe", centralAge());
    writeFile(central.path(), u"common.ini"_s, "ini", fixtures::plusMs(centralAge(), 17));
    writeFile(central.path(), u"Relatorio/RelBilling.rav"_s, "rav",
              fixtures::plusMs(centralAge(), -3));

    Run first = startRun(installation.path(), central.path(), QString(), u"Billing.exe"_s, true);
    QVERIFY(waitForCompletion(first));
    QCOMPARE(first.record->queued, 3);
    QCOMPARE(first.record->succeeded.size(), 3);

    Run second = startRun(installation.path(), central.path(), QString(), u"Billing.exe"_s, true);
    QVERIFY(waitForCompletion(second));
    QCOMPARE(second.record->queued, 0);
    QVERIFY(second.record->started.isEmpty());
    QCOMPARE(second.record->completions, 1);
}

// Two central names that one local file cannot tell apart: neither is installed
// (picking one could install another file than the one meant), and the rest of
// the run goes on.
void FilesUpdaterTest::caseTwinsDoNotStopTheRun() {
    QTemporaryDir central;
    QTemporaryDir installation;
    writeFile(central.path(), u"SysAdmin.exe"_s, "exe", centralAge());
    // These two names differ only in letter case, folder included, so they need one local path.
    writeFile(central.path(), u"Relatorio/RelSysAdmin.rav"_s, "later", centralAge());
    writeFile(central.path(), u"RELATORIO/RELSYSADMIN.RAV"_s, "earlier", centralAge());
    writeFile(central.path(), u"common.ini"_s, "ini", centralAge());

    Run run = startRun(installation.path(), central.path(), QString(), u"SysAdmin.exe"_s, true);
    QVERIFY(waitForCompletion(run));
    QVERIFY2(run.record->failed.isEmpty(), qPrintable(run.record->failed.keys().join(u',')));
    QCOMPARE(readFile(installation.path() + u"/SysAdmin.exe"_s), QByteArray("exe"));
    QCOMPARE(readFile(installation.path() + u"/common.ini"_s), QByteArray("ini"));
    // Neither twin is installed under the lower-case spelling...
    QCOMPARE(readFile(installation.path() + u"/Relatorio/RelSysAdmin.rav"_s),
             QByteArray("<missing>"));
    // ...nor under the upper-case one.
    QVERIFY(!QFileInfo::exists(installation.path() + u"/RELATORIO"_s));
}

void FilesUpdaterTest::sharedFilesListedInOrderAndFetchedOnce() {
    QTemporaryDir central;
    QTemporaryDir installation;
    QSet<QString> distinct;
    // Table names use "\" separators, and they are planted with "/". The set counts each name
    // once, since the table repeats some.
    for (const QString& name : update::AdditionalFiles) {
        QString relative = name;
        relative.replace(u'\\', u'/');
        writeFile(central.path(), relative, name.toUtf8(), centralAge());
        distinct.insert(name);
    }
    writeFile(central.path(), u"SysAdmin.exe"_s, "exe", centralAge());
    QCOMPARE(distinct.size(), 55);

    Run run = startRun(installation.path(), central.path(), QString(), u"SysAdmin.exe"_s, true);
    QVERIFY(waitForCompletion(run));

    // 60 entries: the module first, then the table in its order with repeats kept. Each table
    // entry has age -1.0, since none is present locally.
    QCOMPARE(run.localList.size(), 60);
    QCOMPARE(run.localList.first().FileName(), u"SysAdmin.exe"_s);
    for (int i = 0; i < update::AdditionalFilesCount; ++i) {
        QCOMPARE(run.localList[i + 1].FileName(), update::AdditionalFiles[static_cast<size_t>(i)]);
        QCOMPARE(run.localList[i + 1].Age(), -1.0);
    }
    // Repeated names are fetched once each.
    QCOMPARE(run.record->checked, 56);
    QCOMPARE(run.record->queued, 56);
    QCOMPARE(run.record->started.size(), 56);
    // No name was started twice.
    QCOMPARE(QSet<QString>(run.record->started.begin(), run.record->started.end()).size(), 56);
    QVERIFY(run.record->failed.isEmpty());
    QCOMPARE(readFile(installation.path() + u"/Relatorio/RelClaimsXml.rav"_s),
             QByteArray("Relatorio\\RelClaimsXml.rav"));
    // The module executable gets execute bits when it is new; other files do not.
    QVERIFY(QFileInfo(installation.path() + u"/SysAdmin.exe"_s).permissions() & QFile::ExeOwner);
    QVERIFY(!(QFileInfo(installation.path() + u"/common.ini"_s).permissions() & QFile::ExeOwner));
}

void FilesUpdaterTest::unreplaceableTargetFailsAlone() {
    QTemporaryDir central;
    QTemporaryDir installation;
    writeFile(central.path(), u"common.ini"_s, "ini", centralAge());
    writeFile(central.path(), u"gds32.dll"_s, "dll", centralAge());
    writeFile(central.path(), u"Relatorio/RelSysAdmin.rav"_s, "rav", centralAge());
    // A folder where a file should be: it cannot be replaced.
    writeFile(installation.path(), u"common.ini/keep.txt"_s, "keep");

    // An empty module with additional set deals only with the shared files. All three central
    // files here are among them, so 3 are queued.
    Run run = startRun(installation.path(), central.path(), QString(), QString(), true);
    QVERIFY(waitForCompletion(run));

    QCOMPARE(run.record->completions, 1);
    QCOMPARE(run.record->queued, 3);
    QCOMPARE(run.record->failed.keys(), QStringList{u"common.ini"_s});
    QVERIFY(!run.record->failed.value(u"common.ini"_s).isEmpty());
    QCOMPARE(run.record->succeeded.size(), 2);
    QCOMPARE(readFile(installation.path() + u"/gds32.dll"_s), QByteArray("dll"));
    QCOMPARE(readFile(installation.path() + u"/Relatorio/RelSysAdmin.rav"_s), QByteArray("rav"));
    // The folder blocking common.ini and its content are left as they were.
    QCOMPARE(readFile(installation.path() + u"/common.ini/keep.txt"_s), QByteArray("keep"));
}

void FilesUpdaterTest::failedCopyKeepsOldFile() {
    QTemporaryDir central;
    QTemporaryDir installation;
    // Listed centrally but unreadable: a link whose target is gone.
    QVERIFY(QFile::link(central.path() + u"/gone.dll"_s, central.path() + u"/gds32.dll"_s));
    writeFile(central.path(), u"zlib1.dll"_s, "new zlib", centralAge());
    const platform::TDateTime oldAge = fixtures::plusMs(centralAge(), -60'000);
    const QString target = writeFile(installation.path(), u"gds32.dll"_s, "old gds", oldAge);

    Run run = startRun(installation.path(), central.path(), QString(), QString(), true);
    QVERIFY(waitForCompletion(run));

    QCOMPARE(run.record->failed.keys(), QStringList{u"gds32.dll"_s});
    QCOMPARE(readFile(target), QByteArray("old gds"));
    QCOMPARE(fixtures::ageOf(target), oldAge);
    // The failed copy leaves no staged temporary, and zlib1.dll is still installed after it.
    QCOMPARE(update::stagedTemporariesOf(target), QStringList());
    QCOMPARE(readFile(installation.path() + u"/zlib1.dll"_s), QByteArray("new zlib"));
}

void FilesUpdaterTest::leftoversAreCleanedUnderTheLock_data() {
    QTest::addColumn<bool>("holdsLock");
    QTest::newRow("run holding the installation's lock") << true;
    QTest::newRow("run without it leaves them") << false;
}

// Leftovers of interrupted runs go, whether their file is stale now or not, but
// only when the run holds the lock and so knows that nobody is writing them.
void FilesUpdaterTest::leftoversAreCleanedUnderTheLock() {
    QFETCH(bool, holdsLock);
    QTemporaryDir central;
    QTemporaryDir installation;
    writeFile(central.path(), u"Costs.exe"_s, "costs", centralAge());
    writeFile(central.path(), u"common.ini"_s, "ini", centralAge());
    writeFile(central.path(), u"Relatorio/RelCosts.rav"_s, "rav", centralAge());
    // common.ini and the report are current: nothing of theirs is fetched.
    writeFile(installation.path(), u"common.ini"_s, "ini", centralAge());
    writeFile(installation.path(), u"Relatorio/RelCosts.rav"_s, "rav", centralAge());
    // Leftovers are planted beside a stale file (Costs.exe), beside two current ones and for
    // qtintf70.dll, which the central copy does not hold. The last one lacks the numbered part of
    // the others.
    const QStringList leftovers = {
        writeFile(installation.path(), u".Costs.exe.311-0a0b0c0d.quorvia-part"_s, "half"),
        writeFile(installation.path(), u".common.ini.312-01020304.quorvia-part"_s, "half"),
        writeFile(installation.path(), u"Relatorio/.RelCosts.rav.313-aabbccdd.quorvia-part"_s,
                  "half"),
        writeFile(installation.path(), u".qtintf70.dll.quorvia-part"_s, "older version's"),
    };

    // The lock is taken here and moved into the run. Without it the run gets an empty pointer.
    std::unique_ptr<update::TInstallationLock> lock;
    if (holdsLock) {
        lock = std::make_unique<update::TInstallationLock>(installation.path());
        QVERIFY(lock->tryLock());
    }
    Run run = startRun(installation.path(), central.path(), QString(), u"Costs.exe"_s, true,
                       std::move(lock));
    QVERIFY(waitForCompletion(run));

    QVERIFY(run.record->failed.isEmpty());
    QCOMPARE(run.record->succeeded, QStringList{u"Costs.exe"_s});
    QCOMPARE(readFile(installation.path() + u"/Costs.exe"_s), QByteArray("costs"));
    // With the lock every leftover is gone; without it every one remains.
    for (const QString& leftover : leftovers)
        QVERIFY2(QFileInfo::exists(leftover) != holdsLock, qPrintable(leftover));
    // The run let go of the lock before its completion.
    update::TInstallationLock next(installation.path());
    QVERIFY(next.tryLock());
}

void FilesUpdaterTest::nothingAskedStillCompletes() {
    QTemporaryDir central;
    QTemporaryDir installation;
    writeFile(central.path(), u"common.ini"_s, "ini", centralAge());

    Run run = startRun(installation.path(), central.path(), QString(), QString(), false);
    // The completion comes later through the event loop, even when nothing is to be done.
    QCOMPARE(run.record->completions, 0); // never inside Execute
    QVERIFY(waitForCompletion(run));
    // An empty module with additional false checks nothing and lists nothing.
    QCOMPARE(run.record->checked, 0);
    QCOMPARE(run.record->queued, 0);
    QVERIFY(run.record->completedInMainThread);
    QVERIFY(run.localList.isEmpty());
    QVERIFY(!QFileInfo::exists(installation.path() + u"/common.ini"_s));
    // Once only.
    QTest::qWait(300);
    QCOMPARE(run.record->completions, 1);
}

void FilesUpdaterTest::preparationFailures_data() {
    // Every row here uses "fine"; the other values are handled by the code below.
    QTest::addColumn<QString>("share"); // "" none, "missing", "fine"
    QTest::addColumn<QString>("module");
    QTest::addColumn<QString>("message");

    // "|" in the module name is refused before anything is listed.
    QTest::newRow("bad module name")
        << u"fine"_s << u"Sys|Admin.exe"_s << u"Invalid characters in path"_s;
    // One name, one file: another spelling is never installed as a second copy
    // (these rows were fetched under the asked spelling before).
    for (const QString& spelling : {u"sysadmin.EXE"_s, u"SYSADMIN.exe"_s})
        QTest::addRow("module in another letter case, %s", qPrintable(spelling))
            << u"fine"_s << spelling
            << u"the central copy names the module SysAdmin.exe, not %1: ask for it as "
               "SysAdmin.exe"_s.arg(spelling);
}

void FilesUpdaterTest::preparationFailures() {
    QFETCH(QString, share);
    QFETCH(QString, module);
    QFETCH(QString, message);

    QTemporaryDir central;
    QTemporaryDir installation;
    writeFile(central.path(), u"SysAdmin.exe"_s, "exe", centralAge());
    writeFile(central.path(), u"common.ini"_s, "ini", centralAge());
    QString remotePath;
    if (share == u"missing")
        remotePath = central.path() + u"/nowhere"_s;
    else if (!share.isEmpty())
        remotePath = central.path();

    // A counter shared with the completion lambda, which keeps it alive on its own.
    auto completions = std::make_shared<int>(0);
    std::weak_ptr<update::IFilesUpdater> weak;
    QString raised;
    {
        std::shared_ptr<update::IFilesUpdater> updater = update::TFilesUpdater::New(
            installation.path(), remotePath, QString(), [completions] { ++*completions; });
        weak = updater;
        try {
            updater->Execute(module, true);
        } catch (const platform::Exception& e) {
            raised = e.message();
        }
    }
    // Also fails when Execute did not throw, since raised then stays empty.
    QCOMPARE(raised, message);
    // The keep-alive was given up before the error left Execute.
    QVERIFY(weak.expired());
    // A completion that came late would still show up as a count here. None may come.
    QTest::qWait(300);
    QCOMPARE(*completions, 0);
    QVERIFY(!QFileInfo::exists(installation.path() + u"/common.ini"_s));
    QVERIFY(!QFileInfo::exists(installation.path() + u'/' + module));
}

void FilesUpdaterTest::unlistableCentralCopyFailsOpen_data() {
    // "none" leaves remotePath empty. With an empty url too, there is neither share nor server.
    QTest::addColumn<QString>("share"); // "missing", "empty", "none"
    QTest::addColumn<QString>("url");   // "stopped": a loopback port nobody listens on
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing share")
        << u"missing"_s << QString() << u"The specified path was not found"_s;
    QTest::newRow("no share at all")
        << u"none"_s << QString() << u"The specified path was not found"_s;
    QTest::newRow("share holds no files") << u"empty"_s << QString() << u"holds no files"_s;
    QTest::newRow("file server stopped")
        << u"none"_s << u"stopped"_s << u"REST request failed: Failed to connect to 127.0.0.1"_s;
}

// A central copy that cannot be listed prepares a run all the same: nothing is
// fetched, what is installed stays, and the observer hears why, once.
void FilesUpdaterTest::unlistableCentralCopyFailsOpen() {
    QFETCH(QString, share);
    QFETCH(QString, url);
    QFETCH(QString, reason);
    QTemporaryDir central;
    QTemporaryDir installation;
    // The empty folder used by the "empty" row.
    QDir(central.path()).mkpath(u"empty"_s);
    writeFile(installation.path(), u"SysAdmin.exe"_s, "old");
    QString remotePath;
    if (share == u"missing")
        remotePath = central.path() + u"/nowhere"_s;
    else if (share == u"empty")
        remotePath = central.path() + u"/empty"_s;
    QString address;
    if (url == u"stopped") {
        // Port 0 takes a free port. Closing at once leaves an address that refuses connections.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        address = u"http://127.0.0.1:%1"_s.arg(probe.serverPort());
        probe.close(); // nobody listens there now
    }

    Run run = startRun(installation.path(), remotePath, address, u"SysAdmin.exe"_s, true);
    QVERIFY(waitForCompletion(run));
    // Held for the checks, because callbacks write under this lock.
    const std::lock_guard guard(run.record->lock);
    // The reason is heard exactly once.
    QCOMPARE(run.record->unreachable.size(), 1);
    QVERIFY2(run.record->unreachable.front().contains(reason),
             qPrintable(run.record->unreachable.front()));
    QCOMPARE(run.record->queued, 0);
    QVERIFY(run.record->started.isEmpty());
    QCOMPARE(readFile(installation.path() + u"/SysAdmin.exe"_s), QByteArray("old"));
}

// The bytes told add up to those of the files to fetch, a failed file's included.
void FilesUpdaterTest::bytesAddUpToTheFilesDealtWith() {
    QTemporaryDir central;
    QTemporaryDir installation;
    // 300,000 + 1,000 = 301,000 bytes to fetch.
    writeFile(central.path(), u"SysAdmin.exe"_s, QByteArray(300'000, 'x'), centralAge());
    writeFile(central.path(), u"common.ini"_s, QByteArray(1000, 'i'), centralAge());
    writeFile(installation.path(), u"common.ini/keep"_s, "a folder in its place fails");
    Run run = startRun(installation.path(), central.path(), QString(), u"SysAdmin.exe"_s, true);
    QVERIFY(waitForCompletion(run));
    const std::lock_guard guard(run.record->lock);
    QCOMPARE(run.record->failed.keys(), QStringList{u"common.ini"_s});
    // common.ini fails, but its 1,000 bytes still count in both totals.
    QCOMPARE(run.record->bytesQueued, qint64(301'000));
    QCOMPARE(run.record->bytesDone, qint64(301'000));
}

void FilesUpdaterTest::blankUrlSelectsServer() {
    QTemporaryDir central;
    QTemporaryDir installation;
    writeFile(central.path(), u"common.ini"_s, "ini", centralAge());

    // Blanks are a (bad) server address, never a fallback to the share: the
    // listing fails, and says so.
    Run run = startRun(installation.path(), central.path(), u"  "_s, QString(), true);
    QVERIFY(waitForCompletion(run));
    {
        const std::lock_guard guard(run.record->lock);
        QCOMPARE(run.record->unreachable.size(), 1);
        QVERIFY2(run.record->unreachable.front().startsWith(u"REST request failed"_s),
                 qPrintable(run.record->unreachable.front()));
        QCOMPARE(run.record->queued, 0);
    }
    QTest::qWait(300);
    // Only one completion, even after the failed listing.
    QCOMPARE(run.record->completions, 1);
    QVERIFY(!QFileInfo::exists(installation.path() + u"/common.ini"_s));
}

QTEST_GUILESS_MAIN(FilesUpdaterTest)
#include "tst_files_updater.moc"
