// What reaches the system journal of a run: the real quorvia-update in a
// private mount namespace whose journal socket is a stand-in that keeps every
// entry (no journald runs on a test machine).
#include "update_fixtures.h"

#include "publisher.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using fixtures::centralAge;
using fixtures::writeFile;

namespace {

// Outcome of one run inside the namespace: the exit code (-1 when the process did not exit
// normally), each journal entry as parsed from the listener's output, and the run's standard
// error, which is shown when the entry count is wrong.
struct Journal {
    int exitCode = -1;
    QList<QJsonObject> entries;
    QString err;
};

// The mount namespace's /run is a fresh tmpfs, so neither a journald nor an
// update service of this machine is reached from inside.
const QString InNamespace =
    u"mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && exec \"$@\""_s;

// Tries the same private mount namespace with the same tmpfs mount over /run. A missing unshare, a
// refused mount or a probe that runs past 30 seconds all return false, and the whole test is then
// skipped.
bool namespacesUsable() {
    QProcess probe;
    probe.start(u"unshare"_s, {u"-m"_s, u"--propagation"_s, u"private"_s, u"sh"_s, u"-c"_s,
                               u"mount -t tmpfs tmpfs /run"_s});
    return probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

// Runs sh inside the namespace with InNamespace as its script, "sh" as $0 and the listener, the
// quorvia-update binary and the arguments as "$@". The script mounts /run, creates the journal
// folder and execs the listener with the rest. A run that takes longer than 60 seconds aborts the
// whole test binary.
Journal journalOf(const QStringList& arguments) {
    QProcess process;
    process.start(u"unshare"_s,
                  QStringList{u"-m"_s, u"--propagation"_s, u"private"_s, u"sh"_s, u"-c"_s,
                              InNamespace, u"sh"_s, QStringLiteral(JOURNAL_LISTENER_BINARY),
                              QStringLiteral(QUORVIA_UPDATE_BINARY)} +
                      arguments);
    if (!process.waitForFinished(60000))
        qFatal("the run in its namespace did not finish");
    Journal journal;
    journal.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    journal.err = QString::fromUtf8(process.readAllStandardError());
    // Each non-empty output line is read as one JSON object. A line that is not valid JSON becomes
    // an empty object, so its field checks fail instead of the line being dropped.
    for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            journal.entries.append(QJsonDocument::fromJson(line).object());
    return journal;
}

// Gives an empty string when the field is absent or not a string, so a missing field fails a
// comparison rather than throwing.
QString field(const QJsonObject& entry, const char* name) {
    return entry.value(QLatin1String(name)).toString();
}

} // namespace

class RunJournalTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void entriesOfARun_data();
    void entriesOfARun();

private:
    Publisher m_publisher;
};

// The namespace check comes before the minisign check, so a machine without root skips the test
// even if minisign is missing.
void RunJournalTest::initTestCase() {
    if (!namespacesUsable())
        QSKIP("no private mount namespace can be made here (unshare -m needs root)");
    QVERIFY2(m_publisher.ready(), "minisign (Debian package minisign) must be installed");
}

void RunJournalTest::entriesOfARun_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");   // QUORVIA_RESULT of the run's entry
    QTest::addColumn<QString>("priority"); // its PRIORITY
    QTest::addColumn<QString>("reason");   // in its QUORVIA_REASON
    QTest::addColumn<QString>("release");  // its QUORVIA_RELEASE
    QTest::addColumn<QString>("file");     // the one failed or refused file, or none
    QTest::addColumn<QString>("why");      // in that file's QUORVIA_REASON
    QTest::newRow("everything current") << u"fine"_s << 0 << u"current"_s << u"6"_s << QString()
                                        << QString() << QString() << QString();
    QTest::newRow("a file fails alone")
        << u"folder in place"_s << 1 << u"older-version"_s << u"4"_s << u"1 of 2 files failed"_s
        << QString() << u"common.ini"_s << u"Is a directory"_s;
    QTest::newRow("the share is not mounted")
        << u"share missing"_s << 2 << u"offline"_s << u"4"_s
        << u"the central copy could not be listed: The specified path was not found"_s << QString()
        << QString() << QString();
    QTest::newRow("the central module is not what was signed")
        << u"unsigned"_s << 1 << u"not-started"_s << u"4"_s << u"1 of 2 files failed"_s << u"7"_s
        << u"SysAdmin.exe"_s << u"the signed manifest has"_s;
}

// One entry for the run with its result, one for each file that failed, each
// with the program's name and the module.
void RunJournalTest::entriesOfARun() {
    QFETCH(QString, setup);
    QTemporaryDir share;
    QTemporaryDir dir;
    QTemporaryDir state;
    // The state home is pointed at a fresh folder, which the child inherits. The guard unsets it
    // however the function returns, including a failed check that returns early.
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const auto unset = qScopeGuard([] { qunsetenv("XDG_STATE_HOME"); });
    writeFile(share.path(), u"SysAdmin.exe"_s, "exe", centralAge());
    writeFile(share.path(), u"common.ini"_s, "ini", centralAge());
    QString source = share.path();
    // A directory named common.ini in the local folder, so installing that one shared file fails
    // with "Is a directory" while SysAdmin.exe still succeeds.
    if (setup == u"folder in place")
        writeFile(dir.path(), u"common.ini/keep"_s, "keep");
    if (setup == u"share missing")
        source = share.filePath(u"nowhere"_s);
    // Publishes release 7 with a signature, then overwrites the module with bytes that were never
    // signed. The local Quorvia.ini carries the publisher's public key line, so the run checks the
    // module against the signed manifest.
    if (setup == u"unsigned") {
        QCOMPARE(m_publisher.publish(share.path(), {}, 7), QString());
        writeFile(share.path(), u"SysAdmin.exe"_s, "rebuilt, never signed", centralAge());
        writeFile(dir.path(), u"Quorvia.ini"_s,
                  "[Servidor]\nChave Publica=" + m_publisher.publicKeyLine() + "\n");
    }

    const Journal journal = journalOf({u"--dir"_s, dir.path(), u"--share"_s, source, u"--module"_s,
                                       u"SysAdmin.exe"_s, u"--shared-files"_s});
    QTEST(journal.exitCode, "exitCode");
    QFETCH(QString, file);
    // One entry for the run, plus one more only when a failed or refused file is expected.
    QVERIFY2(journal.entries.size() == (file.isEmpty() ? 1 : 2), qPrintable(journal.err));
    for (const QJsonObject& entry : journal.entries) {
        QCOMPARE(field(entry, "SYSLOG_IDENTIFIER"), u"quorvia-update"_s);
        QCOMPARE(field(entry, "QUORVIA_MODULE"), u"SysAdmin.exe"_s);
        QTEST(field(entry, "QUORVIA_RELEASE"), "release");
    }
    // The run's entry is expected first and a file's entry last; the checks depend on this order.
    const QJsonObject& run = journal.entries.front();
    QTEST(field(run, "QUORVIA_RESULT"), "result");
    QTEST(field(run, "PRIORITY"), "priority");
    QFETCH(QString, reason);
    QVERIFY2(field(run, "QUORVIA_REASON").contains(reason),
             qPrintable(field(run, "QUORVIA_REASON")));
    QVERIFY(field(run, "MESSAGE").startsWith(u"update run of SysAdmin.exe: "_s));
    // The run's entry names no file; only a file's own entry carries QUORVIA_FILE.
    QVERIFY(!run.contains(u"QUORVIA_FILE"_s));
    if (file.isEmpty())
        return;
    const QJsonObject& failed = journal.entries.back();
    QCOMPARE(field(failed, "QUORVIA_FILE"), file);
    QFETCH(QString, why);
    QVERIFY2(field(failed, "QUORVIA_REASON").contains(why),
             qPrintable(field(failed, "QUORVIA_REASON")));
}

QTEST_GUILESS_MAIN(RunJournalTest)
#include "tst_run_journal.moc"
