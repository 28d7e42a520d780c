/*
 * Tests the server side of the update. An Installation holds a temporary local folder and a
 * central folder that a RunningFileServer serves over HTTP. runUpdate drives one TFilesUpdater
 * run, gathers the observer's callbacks into a RunOutcome and blocks in an event loop until the
 * completion callback fires. Other tests call updateFileFromServer and fillRemoteListFromServer
 * directly, either on that server or on a RawHttpServer with a scripted reply. They check
 * contents, file times, leftover staged temporaries and error messages.
 */
#include "client/rest_clients.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "raw_http_server.h"
#include "running_file_server.h"
#include "update/files_updater.h"
#include "update/server_source.h"
#include "update/shared_files.h"
#include "update/staged_replace.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include "test_files.h"

#include <csignal>
#include <mutex>

#include <sys/resource.h>

using namespace Qt::StringLiterals;
using platform::encodeDateTime;
using platform::TDateTime;
using test_files::ageOf;
using test_files::readFile;
using test_files::writeFile;

namespace {

// The installation folder and the central copy behind a running file server.
struct Installation {
    // Members are initialised in declaration order, so dir exists before local and central take
    // paths inside it; removing the fixture removes both folders.
    QTemporaryDir dir;
    QString local = dir.filePath(u"local"_s);
    QString central = dir.filePath(u"central"_s);
    std::unique_ptr<RunningFileServer> server;

    Installation() {
        QDir().mkpath(local + u"/Relatorio"_s);
        QDir().mkpath(central);
    }
    void centralFile(const QString& name, const QByteArray& content, TDateTime age) {
        writeFile(central + u'/' + name, content, age);
    }
    // The server starts on the first call and is kept, so a second run in the same test reaches
    // the same server.
    QString url() {
        if (!server)
            server = std::make_unique<RunningFileServer>(central);
        return server->url();
    }
};

// A -1 in checked or queued means filesQueued was never called. completed turns true only in the
// completion callback.
struct RunOutcome {
    int checked = -1;
    int queued = -1;
    QStringList fetched;
    QStringList failed;
    bool completed = false;
};

// One update run from the server through the files updater, waited for.
RunOutcome runUpdate(const QString& local, const QString& url, const QString& module,
                     bool sharedFiles) {
    RunOutcome outcome;
    // Appends to fetched and failed go through this mutex; filesQueued writes its two counts
    // without it.
    std::mutex mutex;
    QEventLoop loop;
    update::TUpdateObserver observer;
    observer.filesQueued = [&](int checked, int queued) {
        outcome.checked = checked;
        outcome.queued = queued;
    };
    observer.fileSucceeded = [&](const QString& name) {
        const std::lock_guard lock(mutex);
        outcome.fetched << name;
    };
    observer.fileFailed = [&](const QString& name, const QString& message) {
        const std::lock_guard lock(mutex);
        outcome.failed << name + u": "_s + message;
    };
    auto updater = update::TFilesUpdater::New(
        local + u'/', QString(), url,
        [&] {
            outcome.completed = true;
            loop.quit();
        },
        observer);
    updater->Execute(module, sharedFiles);
    updater.reset(); // as the update cycle does: the run keeps itself alive
    // The completion callback may already have run inside Execute; its quit would then come before
    // exec, and the loop would wait forever.
    if (!outcome.completed)
        loop.exec();
    // Sorted so comparisons do not depend on the order in which files finish.
    outcome.fetched.sort();
    return outcome;
}

// Two distinct file times, so a check can tell which source a file's time came from.
const TDateTime ageA = encodeDateTime(2022, 6, 23, 75'025'123);
const TDateTime ageB = encodeDateTime(2021, 2, 3, 4'005'006);

} // namespace

class TestServerSource : public QObject {
    Q_OBJECT

private slots:
    // Turns the debug trace category off, so test output stays readable.
    void initTestCase() { QLoggingCategory::setFilterRules(u"quorvia.trace.debug=false"_s); }

    void coldRefreshThenNothingToFetch() {
        Installation inst;
        // The first shared file is fetched only because sharedFiles is true in the runs below.
        const QString shared = update::AdditionalFiles[0];
        inst.centralFile(u"Appointments.exe"_s, "MZ app", ageA);
        inst.centralFile(shared, "[shared]", ageB);
        inst.centralFile(u"Relatorio/RelAppointments.rav"_s, "report", ageB);
        // Present centrally but neither the module nor a shared file, so it must not be fetched
        // (checked below).
        inst.centralFile(u"Unrelated.exe"_s, "not asked for", ageA);

        const RunOutcome cold = runUpdate(inst.local, inst.url(), u"Appointments.exe"_s, true);
        QVERIFY(cold.completed);
        QCOMPARE(cold.failed, QStringList{});
        QVERIFY(cold.fetched.contains(u"Appointments.exe"_s));
        QVERIFY(cold.fetched.contains(shared));
        QCOMPARE(readFile(inst.local + u"/Appointments.exe"_s), QByteArray("MZ app"));
        QCOMPARE(ageOf(inst.local + u"/Appointments.exe"_s), ageA);
        QCOMPARE(readFile(inst.local + u'/' + shared), QByteArray("[shared]"));
        QCOMPARE(ageOf(inst.local + u'/' + shared), ageB);
        QVERIFY(!QFile::exists(inst.local + u"/Unrelated.exe"_s));
        // The module is new locally: it gets the execute bits so it can be started.
        QVERIFY(QFileInfo(inst.local + u"/Appointments.exe"_s).isExecutable());

        // Local copies now match central content and times, so nothing is queued.
        const RunOutcome warm = runUpdate(inst.local, inst.url(), u"Appointments.exe"_s, true);
        QVERIFY(warm.completed);
        QCOMPARE(warm.queued, 0);
        QCOMPARE(warm.fetched, QStringList{});
        QCOMPARE(warm.failed, QStringList{});
    }

    void staleFileIsReplacedUnderItsLocalName() {
        Installation inst;
        inst.centralFile(u"Appointments.exe"_s, "MZ new", ageA);
        // The local copy differs in letter case and is one millisecond off.
        writeFile(inst.local + u"/appointments.EXE"_s, "MZ old", ageA - 1.0 / 86'400'000.0);
        // The module is asked for under its local spelling. The run replaces that file under that
        // name and does not create a second file with the central spelling.
        const RunOutcome run = runUpdate(inst.local, inst.url(), u"appointments.EXE"_s, false);
        QCOMPARE(run.failed, QStringList{});
        QCOMPARE(run.fetched, QStringList{u"appointments.EXE"_s});
        QCOMPARE(readFile(inst.local + u"/appointments.EXE"_s), QByteArray("MZ new"));
        QCOMPARE(ageOf(inst.local + u"/appointments.EXE"_s), ageA);
        QVERIFY(!QFile::exists(inst.local + u"/Appointments.exe"_s));
    }

    void failedDownloadKeepsTheOldFile() {
        Installation inst;
        const QString target = inst.local + u"/Gone.exe"_s;
        writeFile(target, "MZ working", ageB);
        // The server starts on a central folder without Gone.exe, so the download answers 404.
        const QString url = inst.url(); // the central copy no longer has the file
        try {
            // The file info claims the newer ageA, so the local copy counts as stale and a fetch
            // is tried.
            update::updateFileFromServer(url, inst.local + u'/', u"Gone.exe"_s,
                                         protocol::TFileInfoDTO(u"Gone.exe"_s, ageA), false);
            QFAIL("the update should have failed");
        } catch (const platform::Exception& e) {
            QVERIFY2(e.message().contains(u"404"_s), qPrintable(e.message()));
        }
        QCOMPARE(readFile(target), QByteArray("MZ working"));
        QCOMPARE(ageOf(target), ageB);
        // A failed fetch leaves no staged temporary beside the target.
        QCOMPARE(update::stagedTemporariesOf(target), QStringList());
    }

    // The local side of a download: a name no file may have, a folder that
    // cannot be made, a name too long for the file system and a write cut short
    // by a file-size limit each fail the file with the system's reason, before
    // or after the transfer, and leave the old file (if any) and no half-written one.
    void localSideFailures_data() {
        QTest::addColumn<QString>("folder"); // below the installation
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("shortWrite");
        QTest::addColumn<QString>("message"); // empty for any
        QTest::newRow("invalid characters")
            << QString() << u"a|b.exe"_s << false << u"Invalid characters in path"_s;
        // A missing folder is made, as on the share; a file in its way is not removed.
        QTest::newRow("a file where a folder should be")
            << u"blocker/sub"_s << u"a.exe"_s << false << QString();
        // 300 characters, longer than a single name may be on common Linux file systems.
        QTest::newRow("too long") << QString() << QString(300, u'x') << false << QString();
        QTest::newRow("short write") << QString() << u"big.bin"_s << true << QString();
    }
    void localSideFailures() {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(bool, shortWrite);
        QFETCH(QString, message);
        Installation inst;
        inst.centralFile(u"a.exe"_s, "MZ", ageA);
        inst.centralFile(u"big.bin"_s, QByteArray(200'000, 'w'), ageA);
        // folder is relative to the local installation; empty means its root.
        const QString local = folder.isEmpty() ? inst.local : inst.local + u'/' + folder;
        // A plain file named blocker keeps blocker/sub from being created.
        if (folder.startsWith(u"blocker/"_s))
            writeFile(inst.local + u"/blocker"_s, "in the way");
        const QString target = local + u'/' + name;
        // Only the short-write row starts with an old file, so only there can the old content be
        // checked.
        const bool hadFile = shortWrite;
        if (hadFile)
            writeFile(target, "old", ageB);
        const QString url = inst.url();
        // A file-size limit makes the write store fewer bytes than received.
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        // Ignoring SIGXFSZ makes a write past the limit fail or come up short instead of killing
        // the test process.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = previous;
        // big.bin has 200,000 bytes and the limit stops it at 50,000. Other rows set the current
        // limit again, which changes nothing.
        small.rlim_cur = shortWrite ? 50'000 : previous.rlim_cur;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        QString raised;
        try {
            update::updateFileFromServer(url, local + u'/', name,
                                         protocol::TFileInfoDTO(name, ageA), false);
        } catch (const platform::Exception& e) {
            raised = e.message();
        }
        // Restored before any QVERIFY can leave the function early; otherwise later tests would
        // run under the 50,000-byte limit.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
        QVERIFY2(!raised.isEmpty(), "the update should have failed");
        if (!message.isEmpty())
            QCOMPARE(raised, message);
        if (hadFile)
            QCOMPARE(readFile(target), QByteArray("old"));
        else
            QVERIFY(!QFileInfo::exists(target));
        // When the folder could not be made there is nowhere a temporary could be, so the check is
        // skipped.
        if (QFileInfo::exists(local))
            QCOMPARE(update::stagedTemporariesOf(target), QStringList());
    }

    void failedFileFailsAloneInARun() {
        Installation inst;
        const QString shared = update::AdditionalFiles[0];
        inst.centralFile(u"Appointments.exe"_s, "MZ app", ageA);
        inst.centralFile(shared, "[shared]", ageB);
        // The local installation has a folder where the module should be.
        QDir().mkpath(inst.local + u"/Appointments.exe/inside"_s);
        const RunOutcome run = runUpdate(inst.local, inst.url(), u"Appointments.exe"_s, true);
        QVERIFY(run.completed);
        QCOMPARE(run.failed.size(), 1);
        QVERIFY(run.failed[0].startsWith(u"Appointments.exe: "_s));
        QCOMPARE(readFile(inst.local + u'/' + shared), QByteArray("[shared]"));
    }

    void remoteListFromServer() {
        Installation inst;
        inst.centralFile(u"Appointments.exe"_s, "a", ageA);
        inst.centralFile(u"Relatorio/RelAppointments.rav"_s, "r", ageB);
        update::TRemoteList list;
        update::fillRemoteListFromServer(inst.url(), list);
        QCOMPARE(list.size(), 2);
        // Lookups ignore letter case and use backslash separators, while FileName keeps the
        // server's spelling with a backslash.
        const protocol::TFileInfoDTO* rel = list.find(u"relatorio\\relappointments.rav"_s);
        QVERIFY(rel);
        QCOMPARE(rel->FileName(), u"Relatorio\\RelAppointments.rav"_s);
        QCOMPARE(rel->Age(), ageB);
        QVERIFY(list.find(u"APPOINTMENTS.EXE"_s));
        QCOMPARE(list.find(u"APPOINTMENTS.EXE"_s)->Age(), ageA);
    }

    // One stray name must not stop every workstation: case twins are left
    // out, the rest is listed.
    void remoteListLeavesOutCaseTwins() {
        Installation inst;
        inst.centralFile(u"Appointments.exe"_s, "a", ageA);
        // Names that differ only in case. Both are dropped, and common.ini alone remains, so the
        // list has one entry.
        inst.centralFile(u"APPOINTMENTS.EXE"_s, "b", ageB);
        inst.centralFile(u"common.ini"_s, "c", ageB);
        update::TRemoteList list;
        update::fillRemoteListFromServer(inst.url(), list);
        QCOMPARE(list.size(), 1);
        QVERIFY(!list.find(u"appointments.exe"_s));
        QVERIFY(!list.find(u"APPOINTMENTS.EXE"_s));
        QVERIFY(list.find(u"COMMON.INI"_s));
        QCOMPARE(list.find(u"COMMON.INI"_s)->Age(), ageB);
    }

    void remoteListFromErrorAnswers_data() {
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error"); // empty: an empty list, no error
        // A 404 with a JSON body counts as an empty listing. A 503 raises its status line, and a
        // 404 with HTML raises the JSON parser's message.
        QTest::newRow("error body without status")
            << QByteArray("HTTP/1.1 404 Not Found") << QByteArray(R"({"error":"none"})")
            << QString();
        QTest::newRow("error body with status")
            << QByteArray("HTTP/1.1 404 Not Found") << QByteArray(R"({"status":404})") << QString();
        QTest::newRow("server failure") << QByteArray("HTTP/1.1 503 Service Unavailable")
                                        << QByteArray() << u"HTTP/1.1 503 Service Unavailable"_s;
        QTest::newRow("HTML error page")
            << QByteArray("HTTP/1.1 404 Not Found") << QByteArray("<html></html>")
            << u"The input value is not a valid Object"_s;
    }
    void remoteListFromErrorAnswers() {
        QFETCH(QByteArray, statusLine);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // Every request gets the same reply, whatever its path.
        RawHttpServer server([&](const RawHttpServer::Request&) {
            return RawHttpServer::reply(statusLine, body, "application/json");
        });
        update::TRemoteList list;
        try {
            update::fillRemoteListFromServer(QString::fromLatin1(server.baseUrl()), list);
            // Reaching this line means no exception was thrown, which is correct only for rows
            // with no expected error.
            QVERIFY2(error.isEmpty(), "an error was expected");
        } catch (const platform::Exception& e) {
            QCOMPARE(e.message(), error);
        }
        // Whether the listing throws or not, nothing is added.
        QCOMPARE(list.size(), 0);
    }

    void unreachableServerFailsTheListing() {
        update::TRemoteList list;
        // Nothing listens on this port, so the connection fails. The listing throws ERESTException
        // instead of returning an empty list.
        const QString url = u"http://127.0.0.1:"_s + QString::number(unusedLoopbackPort());
        QVERIFY_THROWS_EXCEPTION(ERESTException, update::fillRemoteListFromServer(url, list));
    }
};

// Runs the private slots as tests without a GUI application, and initTestCase comes first.
QTEST_GUILESS_MAIN(TestServerSource)
#include "tst_server_source.moc"
