// quorvia-publish as the administrator runs it, on a central copy in a
// temporary folder: the manifest it writes, what --check finds, a file that
// changes while it is read, and signing with the real minisign.

#include "platform/file_descriptor.h"
#include "platform/minisign.h"
#include "protocol/central_names.h"
#include "protocol/manifest.h"
#include "test_files.h"
#include "test_process.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using protocol::Manifest;
using protocol::ManifestFile;
using test_files::readFile;
using test_files::writeFile;

namespace {

// Two minutes for each child process before it is taken as hung.
constexpr int TimeoutMs = 120000;

// Runs the quorvia-publish binary whose path the build passes in as QUORVIA_PUBLISH_BINARY, and
// returns its exit code and output.
test_process::Outcome publish(const QStringList& arguments) {
    return test_process::run(QStringLiteral(QUORVIA_PUBLISH_BINARY), arguments, TimeoutMs);
}

// The exit code and both outputs of a run, printed when a check about that run fails.
QString describe(const test_process::Outcome& outcome) {
    return u"exit %1\nout: %2\nerr: %3"_s.arg(outcome.exitCode).arg(outcome.out, outcome.err);
}

// The manifest entry a file on disk should get: its name relative to root, its size and the
// SHA-256 of its content.
ManifestFile expected(const QString& root, const QString& name) {
    const QByteArray content = readFile(root + u'/' + name);
    return {name, content.size(), QCryptographicHash::hash(content, QCryptographicHash::Sha256)};
}

// Where quorvia-publish keeps the releases it published, below the root.
QString historyFolder(const QString& root) {
    return root + u'/' + QString::fromLatin1(protocol::PublisherFolderName);
}
// The history file inside that folder.
QString historyFile(const QString& root) {
    return historyFolder(root) + u"/releases.json"_s;
}

// The history as written: each release with the digest of its file list
// (nothing when there is none).
QMap<qulonglong, QByteArray> historyReleases(const QString& root) {
    // parse is called with no callback and exceptions off, so a history that is not JSON gives a
    // discarded value and an empty map instead of throwing.
    QMap<qulonglong, QByteArray> releases;
    const nlohmann::json history =
        nlohmann::json::parse(readFile(historyFile(root)).toStdString(), nullptr, false);
    if (!history.is_object() || !history.contains("releases"))
        return releases;
    // Each entry's "release" and "files" are taken with at(), which throws when either one is
    // missing.
    for (const nlohmann::json& entry : history.at("releases"))
        releases.insert(entry.at("release").get<qulonglong>(),
                        QByteArray::fromStdString(entry.at("files").get<std::string>()));
    return releases;
}

// A small central copy: files at the top and below, and what is never listed.
void makeCentralCopy(const QString& root) {
    // 70000 bytes, so the copy holds at least one file larger than one chunk.
    writeFile(root + u"/SysAdmin.exe"_s, QByteArray(70000, 'x'));
    writeFile(root + u"/Relatorio/RelSysAdmin.rav"_s, "report");
    // A folder name and a file name with a blank and a non-ASCII letter.
    writeFile(root + u"/Manuais/relatório final.pdf"_s, "%PDF");
    // An empty file, which is still listed.
    writeFile(root + u"/empty.txt"_s, QByteArray());
    // A manifest below the top is an ordinary file of the copy.
    writeFile(root + u"/Relatorio/quorvia-manifest.json"_s, "{}");
}

// Runs command on a terminal of its own (script(1)), typing password at every
// prompt for one once the prompt is there: the terminal drops what is typed
// before its echo is turned off. Returns what the terminal showed, or empty
// when the command failed or hung.
QString runOnTerminal(const QString& command, const QByteArray& password) {
    // Output and errors arrive merged, in the order the terminal showed them.
    QProcess terminal;
    terminal.setProcessChannelMode(QProcess::MergedChannels);
    // script -q prints no start and end lines, -e makes its exit code the command's, -c runs
    // command, and /dev/null takes the typescript so no file is left.
    terminal.start(u"script"_s, {u"-qec"_s, command, u"/dev/null"_s});
    QByteArray shown;
    qsizetype answered = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    while (terminal.state() != QProcess::NotRunning && elapsed.elapsed() < TimeoutMs) {
        terminal.waitForReadyRead(100);
        shown += terminal.readAll();
        // Counts every "Password" shown so far; answered tracks how many have had their answer, so
        // each new prompt is answered exactly once.
        if (shown.count("Password") > answered) {
            ++answered;
            terminal.write(password + '\n');
        }
    }
    // Still running after TimeoutMs: killed and reported as a failure (empty).
    if (terminal.state() != QProcess::NotRunning) {
        terminal.kill();
        terminal.waitForFinished();
        return {};
    }
    // Picks up what the terminal showed between the last read and its exit.
    shown += terminal.readAll();
    return terminal.exitCode() == 0 ? QString::fromUtf8(shown) : QString();
}

} // namespace

// Each case runs quorvia-publish on its own temporary central copy and checks its exit code, its
// outputs and the files it leaves.
class tst_PublishCommand : public QObject {
    Q_OBJECT

private slots:
    void writesTheManifest();
    void raisesTheRelease_data();
    void raisesTheRelease();
    void releaseNumbering_data();
    void releaseNumbering();
    void historyIsThePublishersAlone_data();
    void historyIsThePublishersAlone();
    void expiresAndRenews();
    void releaseOptionIsChecked_data();
    void releaseOptionIsChecked();
    void sharedMarksAreKept_data();
    void sharedMarksAreKept();
    void sharedRefused_data();
    void sharedRefused();
    void checkFindsDifferences_data();
    void checkFindsDifferences();
    void checkNeedsAReadableManifest_data();
    void checkNeedsAReadableManifest();
    void skipsNamesTheServerDoesNotList_data();
    void skipsNamesTheServerDoesNotList();
    void refusesAFileChangingWhileRead();
    void signsWithMinisign();
    void asksForThePasswordOnTheTerminal();
    void reportsAFailedSigning();
};

void tst_PublishCommand::writesTheManifest() {
    QTemporaryDir folder;
    const QString root = folder.path();
    makeCentralCopy(root);
    // Neither the manifest nor its signature lists itself; a link that leads
    // out of the copy and a FIFO are not served, so not listed either.
    writeFile(root + u"/quorvia-manifest.json"_s, "old");
    writeFile(root + u"/quorvia-manifest.json.minisig"_s, "old signature");
    // A symbolic link to a file outside the copy.
    QVERIFY(QFile::link(u"/etc/hostname"_s, root + u"/outside"_s));
    QCOMPARE(::mkfifo(QFile::encodeName(root + u"/pipe"_s).constData(), 0600), 0);

    const test_process::Outcome outcome = publish({u"--root"_s, root, u"--json"_s});
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
    const nlohmann::json result = nlohmann::json::parse(outcome.out.toStdString());
    // The five files makeCentralCopy wrote, and nothing of the six entries added above.
    QCOMPARE(result["files"].get<int>(), 5);
    QCOMPARE(result["signed"].get<bool>(), false);
    // A publish run without --sign says the signature left in the folder now belongs to the
    // manifest before.
    QVERIFY2(outcome.err.contains(u"quorvia-manifest.json.minisig was made for the previous"_s),
             qPrintable(outcome.err));

    const QByteArray written = readFile(root + u"/quorvia-manifest.json"_s);
    const Manifest manifest = Manifest::fromJson(written);
    // Ordered by name as bytes, so upper-case initials come before lower-case ones: "Manuais",
    // "Relatorio", "SysAdmin.exe", then "empty.txt".
    const std::vector<ManifestFile> files{
        expected(root, u"Manuais/relatório final.pdf"_s),
        expected(root, u"Relatorio/RelSysAdmin.rav"_s),
        expected(root, u"Relatorio/quorvia-manifest.json"_s),
        expected(root, u"SysAdmin.exe"_s),
        expected(root, u"empty.txt"_s),
    };
    QCOMPARE(manifest.files(), files);
    // The damaged manifest before it gives no release to follow: the first.
    QVERIFY2(outcome.err.contains(u"writing release 1"_s), qPrintable(outcome.err));
    QVERIFY(manifest.expires().has_value());
    // The written bytes equal a fresh manifest of the same files, release and expiry, so the
    // output depends on nothing else.
    QCOMPARE(written, Manifest(files, 1, manifest.expires()).toJson());
    // Nothing of the writing is left behind; the release's pieces are in a
    // folder of their own, no temporary among them.
    QCOMPARE(
        QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDir::Name),
        (QStringList{u".quorvia-pieces"_s, QString::fromLatin1(protocol::PublisherFolderName),
                     u"Manuais"_s, u"Relatorio"_s, u"SysAdmin.exe"_s, u"empty.txt"_s, u"outside"_s,
                     u"pipe"_s, u"quorvia-manifest.json"_s, u"quorvia-manifest.json.minisig"_s}));
    // The history folder holds releases.json and nothing else, no lock or temporary.
    QCOMPARE(QDir(historyFolder(root))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{u"releases.json"_s});
    QVERIFY(QDir(root + u"/.quorvia-pieces"_s).entryList({u"tmp-*"_s}, QDir::Files).isEmpty());

    // Published again unchanged: the same files, the next release.
    QCOMPARE(publish({u"--root"_s, root}).exitCode, 0);
    const QByteArray again = readFile(root + u"/quorvia-manifest.json"_s);
    // A publish with no change still takes the next release, 2.
    QCOMPARE(again, Manifest(files, 2, Manifest::fromJson(again).expires()).toJson());
}

void tst_PublishCommand::raisesTheRelease_data() {
    // One publish per entry; an empty entry runs it with no option.
    QTest::addColumn<QStringList>("options"); // of each publish in turn
    QTest::addColumn<QList<qulonglong>>("releases");
    QTest::newRow("one after another")
        << QStringList{u""_s, u""_s, u""_s} << QList<qulonglong>{1, 2, 3};
    QTest::newRow("set when the previous manifest is lost, then raised from there")
        << QStringList{u""_s, u"--release=40"_s, u""_s} << QList<qulonglong>{1, 40, 41};
}

// Every publish raises the release number, read from the manifest before it:
// a workstation takes no lower one than it has, whatever the signing clock said.
void tst_PublishCommand::raisesTheRelease() {
    QFETCH(QStringList, options);
    QFETCH(QList<qulonglong>, releases);
    QTemporaryDir folder;
    makeCentralCopy(folder.path());
    for (qsizetype i = 0; i < options.size(); ++i) {
        QStringList arguments{u"--root"_s, folder.path()};
        // An empty option is left out instead of passed as an empty argument.
        if (!options[i].isEmpty())
            arguments << options[i];
        const test_process::Outcome outcome = publish(arguments);
        QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
        // The one line on standard output names the release followed by a comma.
        QVERIFY2(outcome.out.contains(u"release %1,"_s.arg(releases[i])), qPrintable(outcome.out));
        QCOMPARE(
            Manifest::fromJson(readFile(folder.path() + u"/quorvia-manifest.json"_s)).release(),
            releases[i]);
    }
}

void tst_PublishCommand::releaseNumbering_data() {
    // Steps in turn: "files X" writes SysAdmin.exe anew with X, "keep" copies
    // the manifest aside and "put back" brings that copy back, "lose" removes
    // the manifest, "forget" the history (a central copy published before
    // there was one), "damage" writes a history that is not JSON, and
    // "publish ..." runs quorvia-publish with the options that follow.
    QTest::addColumn<QStringList>("steps");
    // Of each publish: "EXIT RELEASE" (the manifest's release afterwards),
    // then after "|" words its standard error holds.
    QTest::addColumn<QStringList>("outcomes");
    // The message when --release asks for a number that the history or manifest has already gone
    // beyond.
    const QString highest = u"the highest release published is %1"_s;
    // --release=1 with other files than release 1's is refused with exit 64, and the manifest of
    // release 2 stays; the plain publish after it writes 3.
    QTest::newRow("lower than the highest, with other files")
        << QStringList{u"files A"_s, u"publish"_s, u"files B"_s,
                       u"publish"_s, u"files C"_s, u"publish --release=1"_s,
                       u"publish"_s}
        << QStringList{u"0 1"_s, u"0 2"_s, u"64 2|release 1 was published on |"_s + highest.arg(2),
                       u"0 3"_s};
    // --release=1 with release 1's own files is accepted with a warning and writes release 1
    // again; the plain publish after it still goes on from the highest, 2, to 3.
    QTest::newRow("lower than the highest, with that release's files")
        << QStringList{u"files A"_s, u"publish"_s, u"files B"_s,
                       u"publish"_s, u"files A"_s, u"publish --release=1"_s,
                       u"publish"_s}
        << QStringList{u"0 1"_s, u"0 2"_s, u"0 1|release 1 is below release 2"_s, u"0 3"_s};
    QTest::newRow("equal to the highest, with other files")
        << QStringList{u"files A"_s, u"publish"_s, u"files B"_s, u"publish --release=1"_s,
                       u"publish"_s}
        << QStringList{u"0 1"_s, u"64 1|"_s + highest.arg(1), u"0 2"_s};
    // The same files as release 1 may take number 1 again, and --renew keeps it; only the last
    // plain publish moves on to 2.
    QTest::newRow("equal to the highest, with the same files (signed again, renewed)")
        << QStringList{u"files A"_s, u"publish"_s, u"publish --release=1"_s, u"publish --renew"_s,
                       u"publish"_s}
        << QStringList{u"0 1"_s, u"0 1"_s, u"0 1"_s, u"0 2"_s};
    QTest::newRow("above the highest") << QStringList{u"files A"_s, u"publish"_s, u"files B"_s,
                                                      u"publish --release=7"_s, u"publish"_s}
                                       << QStringList{u"0 1"_s, u"0 7"_s, u"0 8"_s};
    // The manifest of release 1 put back in the folder does not lower the next number: the history
    // says 2 was published, so 3 follows.
    QTest::newRow("a manifest put back from the past")
        << QStringList{u"files A"_s, u"publish"_s,  u"keep"_s,   u"files B"_s,
                       u"publish"_s, u"put back"_s, u"publish"_s}
        << QStringList{u"0 1"_s, u"0 2"_s, u"0 3"_s};
    QTest::newRow("a manifest put back, then the number after it")
        << QStringList{u"files A"_s, u"publish"_s,  u"keep"_s,    u"files B"_s,
                       u"publish"_s, u"put back"_s, u"files C"_s, u"publish --release=2"_s,
                       u"publish"_s}
        << QStringList{u"0 1"_s, u"0 2"_s, u"64 1|"_s + highest.arg(2), u"0 3"_s};
    QTest::newRow("the manifest lost") << QStringList{u"files A"_s, u"publish"_s, u"files B"_s,
                                                      u"publish"_s, u"lose"_s,    u"publish"_s}
                                       << QStringList{u"0 1"_s, u"0 2"_s, u"0 3"_s};
    // With the history gone, the manifest in the folder gives the highest release, so --release=2
    // with other files is refused.
    QTest::newRow("no history yet, a manifest there")
        << QStringList{u"files A"_s,
                       u"publish"_s,
                       u"files B"_s,
                       u"publish"_s,
                       u"forget"_s,
                       u"files C"_s,
                       u"publish --release=2"_s,
                       u"publish"_s}
        << QStringList{u"0 1"_s, u"0 2"_s, u"64 2|"_s + highest.arg(2), u"0 3"_s};
    // --renew works without a history, keeping release 1.
    QTest::newRow("no history yet, renewed")
        << QStringList{u"files A"_s, u"publish"_s, u"forget"_s, u"publish --renew"_s, u"publish"_s}
        << QStringList{u"0 1"_s, u"0 1"_s, u"0 2"_s};
    // With the history not JSON, a plain publish and --renew both stop with exit 2 and leave
    // release 1; --release=5 goes ahead and the words "kept as" appear on standard error; after it
    // plain numbering resumes at 6.
    QTest::newRow("a damaged history")
        << QStringList{u"files A"_s,
                       u"publish"_s,
                       u"damage"_s,
                       u"publish"_s,
                       u"publish --renew"_s,
                       u"files B"_s,
                       u"publish --release=5"_s,
                       u"publish"_s}
        << QStringList{u"0 1"_s, u"2 1|releases.json is damaged (not JSON)|--release N"_s,
                       u"2 1|is damaged"_s, u"0 5|kept as"_s, u"0 6"_s};
    // With the history damaged, the manifest of release 2 still refuses --release=2 with other
    // files, and --release=3 is accepted.
    QTest::newRow("a damaged history, then a release already published")
        << QStringList{u"files A"_s,
                       u"publish"_s,
                       u"files B"_s,
                       u"publish"_s,
                       u"damage"_s,
                       u"files C"_s,
                       u"publish --release=2"_s,
                       u"publish --release=3"_s}
        << QStringList{u"0 1"_s, u"0 2"_s, u"64 2|"_s + highest.arg(2), u"0 3"_s};
}

// A release number names one set of files for ever: quorvia-publish keeps what
// it published and never writes a number again with other files, whatever
// manifest lies in the folder.
void tst_PublishCommand::releaseNumbering() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, outcomes);
    QTemporaryDir folder;
    QTemporaryDir aside;
    const QString root = folder.path();
    const QString manifestPath = root + u"/quorvia-manifest.json"_s;
    makeCentralCopy(root);
    qsizetype published = 0;
    // Steps run in order in one folder, so each publish sees what the steps before it left.
    for (const QString& step : std::as_const(steps)) {
        if (step.startsWith(u"files "_s)) {
            // "MZ " followed by the word after "files ", so each word gives SysAdmin.exe different
            // content.
            writeFile(root + u"/SysAdmin.exe"_s, "MZ " + step.mid(6).toUtf8());
        } else if (step == u"keep"_s) {
            QVERIFY(QFile::copy(manifestPath, aside.filePath(u"kept"_s)));
        } else if (step == u"put back"_s) {
            QVERIFY(QFile::remove(manifestPath));
            QVERIFY(QFile::copy(aside.filePath(u"kept"_s), manifestPath));
        } else if (step == u"lose"_s) {
            QVERIFY(QFile::remove(manifestPath));
        } else if (step == u"forget"_s) {
            QVERIFY(QDir(historyFolder(root)).removeRecursively());
        } else if (step == u"damage"_s) {
            writeFile(historyFile(root), "{\"format\":1,\"releases\":[");
        } else {
            QVERIFY2(step.startsWith(u"publish"_s), qPrintable(step));
            QStringList arguments{u"--root"_s, root};
            // Whatever follows "publish" in the step is passed on as separate arguments.
            arguments << step.split(u' ', Qt::SkipEmptyParts).mid(1);
            const QStringList expected = outcomes.value(published++).split(u'|');
            const QStringList codes = expected.first().split(u' ');
            const test_process::Outcome outcome = publish(arguments);
            const QString context = step + u'\n' + describe(outcome);
            QVERIFY2(outcome.exitCode == codes.value(0).toInt(), qPrintable(context));
            // Checked after a failed publish too: the manifest must still carry the release from
            // before.
            QCOMPARE(Manifest::fromJson(readFile(manifestPath)).release(),
                     codes.value(1).toULongLong());
            for (const QString& words : expected.mid(1))
                QVERIFY2(outcome.err.contains(words), qPrintable(context));
            // Only a publish that succeeded writes to the history, so only then is it checked.
            if (outcome.exitCode != 0)
                continue;
            // Recorded with the files written, which the manifest never lists.
            const Manifest written = Manifest::fromJson(readFile(manifestPath));
            // The history records, for each release, the hex SHA-256 of the JSON of a Manifest
            // built from only the listed files, so the release number and expiry do not affect it.
            const QByteArray files = QCryptographicHash::hash(Manifest(written.files()).toJson(),
                                                              QCryptographicHash::Sha256)
                                         .toHex();
            QCOMPARE(historyReleases(root).value(written.release()), files);
            // Names beginning with a dot, such as the pieces folder and the publisher's folder,
            // must never be listed.
            for (const ManifestFile& file : written.files())
                QVERIFY2(!file.name.startsWith(u'.'), qPrintable(file.name));
        }
    }
    QCOMPARE(published, outcomes.size());
    // The publisher's alone.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(historyFolder(root)).constData(), &info), 0);
    // & 07777 keeps only the permission bits: the folder must be 0700 and the file 0600, open to
    // the owner alone.
    QCOMPARE(info.st_mode & 07777, 0700u);
    QCOMPARE(::stat(QFile::encodeName(historyFile(root)).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, 0600u);
}

void tst_PublishCommand::historyIsThePublishersAlone_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("error");
    QTest::newRow("its folder a link")
        << u"folder link"_s << u"is a symbolic link, which is never followed"_s;
    QTest::newRow("its file a link")
        << u"file link"_s << u"is damaged (a symbolic link, not a file)"_s;
    QTest::newRow("its folder writable by others")
        << u"group writes"_s << u"can be written by other accounts than its owner"_s;
    QTest::newRow("another publish under way")
        << u"locked"_s << u"another quorvia-publish is publishing"_s;
}

// The history decides the next release: one that another account could
// change, or that a link leads elsewhere, is not used, and nothing is written.
void tst_PublishCommand::historyIsThePublishersAlone() {
    QFETCH(QString, setup);
    QFETCH(QString, error);
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    const QString root = folder.path();
    makeCentralCopy(root);
    // A valid history elsewhere, so that following a link would find something readable.
    writeFile(elsewhere.filePath(u"releases.json"_s), "{\"format\":1,\"releases\":[]}");
    const QByteArray folderName = QFile::encodeName(historyFolder(root));
    // Closed when the test ends, so the lock taken below is held for the whole publish.
    platform::FileDescriptor held;
    if (setup == u"folder link"_s) {
        QVERIFY(QFile::link(elsewhere.path(), historyFolder(root)));
    } else {
        QCOMPARE(::mkdir(folderName.constData(), 0700), 0);
        if (setup == u"file link"_s) {
            QVERIFY(QFile::link(elsewhere.filePath(u"releases.json"_s), historyFile(root)));
        } else if (setup == u"group writes"_s) {
            QCOMPARE(::chmod(folderName.constData(), 0770), 0);
        } else if (setup == u"locked"_s) {
            // The exclusive lock is taken on the history folder itself, which is what another
            // quorvia-publish would hold.
            held = platform::FileDescriptor(
                ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // LOCK_NB makes this fail instead of wait if anything else already holds the lock.
            QCOMPARE(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        }
    }
    const test_process::Outcome outcome = publish({u"--root"_s, root});
    // Every setup stops the run with exit 2 and its own message.
    QVERIFY2(outcome.exitCode == 2 && outcome.err.contains(error), qPrintable(describe(outcome)));
    // The message names the history folder.
    QVERIFY(outcome.err.contains(historyFolder(root)));
    QVERIFY(!QFile::exists(root + u"/quorvia-manifest.json"_s));
    // The folder a link pointed to is left with only its own releases.json, so nothing was written
    // through the link.
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{u"releases.json"_s});
}

// The manifest expires --valid-days after it is written (90 by default);
// --renew writes the same release and files with a new expiry, and only while
// the folder still matches them.
void tst_PublishCommand::expiresAndRenews() {
    QTemporaryDir folder;
    const QString root = folder.path();
    makeCentralCopy(root);
    const auto written = [&] {
        return Manifest::fromJson(readFile(root + u"/quorvia-manifest.json"_s));
    };
    // Read before the publish, so the expected expiry may differ from the real one by the run's
    // length; the checks allow 120 seconds.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(publish({u"--root"_s, root}).exitCode, 0);
    QVERIFY(written().expires().has_value());
    // 86400 seconds a day, 90 days by default.
    QVERIFY(qAbs(*written().expires() - (now + 90 * 86400)) < 120);

    QCOMPARE(publish({u"--root"_s, root, u"--renew"_s, u"--valid-days=7"_s}).exitCode, 0);
    QCOMPARE(written().release(), 1u);
    // The new expiry is counted from the renewal, 7 days on, while the release stays 1.
    QVERIFY(qAbs(*written().expires() - (now + 7 * 86400)) < 120);

    writeFile(root + u"/SysAdmin.exe"_s, "MZ rebuilt");
    const test_process::Outcome changed = publish({u"--root"_s, root, u"--renew"_s});
    // Exit 1 when the files no longer match, and the line names the file that changed.
    QCOMPARE(changed.exitCode, 1);
    QVERIFY2(changed.err.contains(u"no longer matches release 1 (SysAdmin.exe: changed)"_s),
             qPrintable(changed.err));
    // A plain publish takes the changed file as release 2.
    QCOMPARE(publish({u"--root"_s, root}).exitCode, 0);
    QCOMPARE(written().release(), 2u);
}

// Each row is an option that must be refused before anything is read or written.
void tst_PublishCommand::releaseOptionIsChecked_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("zero") << QStringList{u"--release=0"_s};
    QTest::newRow("not a number") << QStringList{u"--release=seven"_s};
    QTest::newRow("with --check") << QStringList{u"--check"_s, u"--release=3"_s};
    QTest::newRow("renewing a release of one's choosing")
        << QStringList{u"--renew"_s, u"--release=3"_s};
    QTest::newRow("valid for no day") << QStringList{u"--valid-days=0"_s};
}

// Exit 64, with a message that names the option at fault.
void tst_PublishCommand::releaseOptionIsChecked() {
    QFETCH(QStringList, arguments);
    QTemporaryDir folder;
    makeCentralCopy(folder.path());
    const test_process::Outcome outcome =
        publish(QStringList{u"--root"_s, folder.path()} + arguments);
    QCOMPARE(outcome.exitCode, 64);
    QVERIFY2(outcome.err.contains(u"--release"_s) || outcome.err.contains(u"--valid-days"_s),
             qPrintable(outcome.err));
}

void tst_PublishCommand::sharedMarksAreKept_data() {
    // The options given to each publish in turn; a row may give none.
    QTest::addColumn<QList<QStringList>>("publishes"); // the options of each in turn
    // The names marked shared in the manifest after each publish, in manifest order.
    QTest::addColumn<QList<QStringList>>("marked");    // the shared names after each

    const QString library = u"libextra.so"_s;
    const QString report = u"Relatorio/RelSysAdmin.rav"_s;
    QTest::newRow("marked, then kept") << QList<QStringList>{{u"--shared"_s, library}, {}, {}}
                                       << QList<QStringList>{{library}, {library}, {library}};
    // Both option forms in one run; the blanks and the backslash of the second name are dropped
    // and turned into the listed name Relatorio/RelSysAdmin.rav.
    QTest::newRow("several, as the installation writes them")
        << QList<QStringList>{{u"--shared=libextra.so"_s, u"--shared"_s,
                               u" Relatorio\\RelSysAdmin.rav "_s}}
        << QList<QStringList>{{report, library}};
    // The name is matched to the file on disk regardless of letter case, and the manifest lists it
    // as it is spelled on disk.
    QTest::newRow("by file key") << QList<QStringList>{{u"--shared"_s, u"LIBEXTRA.SO"_s}}
                                 << QList<QStringList>{{library}};
    // Each publish keeps the marks before it, adds those given with --shared and drops those given
    // with --unshare.
    QTest::newRow("added to, then taken off")
        << QList<QStringList>{{u"--shared"_s, library},
                              {u"--shared"_s, report},
                              {u"--unshare"_s, library}}
        << QList<QStringList>{{library}, {report, library}, {report}};
    QTest::newRow("kept through --release and --renew")
        << QList<QStringList>{{u"--shared"_s, library}, {u"--release=40"_s}, {u"--renew"_s}}
        << QList<QStringList>{{library}, {library}, {library}};
    QTest::newRow("none") << QList<QStringList>{{}, {}} << QList<QStringList>{{}, {}};
}

// The publisher names the shared support files beyond the built-in list: the
// marks go into the manifest and stay there from one publish to the next.
void tst_PublishCommand::sharedMarksAreKept() {
    QFETCH(QList<QStringList>, publishes);
    QFETCH(QList<QStringList>, marked);
    QTemporaryDir folder;
    const QString root = folder.path();
    makeCentralCopy(root);
    // The literal is split so the escape \x7f ends before "ELF", since E is a hex digit and would
    // otherwise join the escape.
    writeFile(root + u"/libextra.so"_s, "\x7f"
                                        "ELF library");
    for (qsizetype i = 0; i < publishes.size(); ++i) {
        const test_process::Outcome outcome =
            publish(QStringList{u"--root"_s, root, u"--json"_s} + publishes[i]);
        QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
        QStringList names;
        const Manifest written = Manifest::fromJson(readFile(root + u"/quorvia-manifest.json"_s));
        for (const ManifestFile& file : written.files())
            if (file.shared)
                names << file.name;
        // Collected in manifest order, the same order as marked.
        QCOMPARE(names, marked[i]);
        QStringList reported;
        const nlohmann::json result = nlohmann::json::parse(outcome.out.toStdString());
        // The JSON result reports the same shared names as the manifest.
        for (const auto& name : result["shared"])
            reported << QString::fromStdString(name.get<std::string>());
        QCOMPARE(reported, marked[i]);
        // Unsigned, the marks reach no workstation: the administrator is told.
        QCOMPARE(outcome.err.contains(u"only once the manifest is signed"_s), !names.isEmpty());
    }
}

void tst_PublishCommand::sharedRefused_data() {
    // The exit code and words the refusal must show; no manifest may be written in any row.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");
    const QString kept = u"is kept by the installation itself"_s;
    // Files the installation keeps for itself cannot be marked shared, in any letter case.
    QTest::newRow("the launcher") << QStringList{u"--shared"_s, u"quorvia-arvento"_s} << 64
                                  << u"--shared 'quorvia-arvento' cannot be a shared support file: "
                                     u"quorvia-arvento is kept by the installation itself (the "
                                     u"launcher is updated by its package)"_s;
    QTest::newRow("the settings") << QStringList{u"--shared=Quorvia.ini"_s} << 64 << kept;
    QTest::newRow("the settings in another case")
        << QStringList{u"--shared"_s, u"QUORVIA.INI"_s} << 64 << kept;
    QTest::newRow("the manifest") << QStringList{u"--shared"_s, u"quorvia-manifest.json"_s} << 64
                                  << kept;
    QTest::newRow("the lock") << QStringList{u"--shared"_s, u".quorvia-update.lock"_s} << 64
                              << kept;
    QTest::newRow("a dot file") << QStringList{u"--shared"_s, u".hidden"_s} << 64
                                << u"begins with a dot"_s;
    QTest::newRow("another folder") << QStringList{u"--shared"_s, u"Manuais/relatório final.pdf"_s}
                                    << 64 << u"in a folder the installation does not have"_s;
    QTest::newRow("out of the folder")
        << QStringList{u"--shared"_s, u"../libextra.so"_s} << 64 << u"the name has a \"..\" part"_s;
    // The same file named for both --shared and --unshare is refused, also when the letter cases
    // differ (next row).
    QTest::newRow("both ways") << QStringList{u"--shared=empty.txt"_s, u"--unshare=empty.txt"_s}
                               << 64 << u"--shared and --unshare both name 'empty.txt'"_s;
    QTest::newRow("both ways, in other letter cases")
        << QStringList{u"--shared=Empty.TXT"_s, u"--unshare=empty.txt"_s} << 64
        << u"--shared 'Empty.TXT' and --unshare 'empty.txt' name the same file"_s;
    QTest::newRow("with --check") << QStringList{u"--check"_s, u"--shared=empty.txt"_s} << 64
                                  << u"--check writes nothing"_s;
    QTest::newRow("with --renew") << QStringList{u"--renew"_s, u"--shared=empty.txt"_s} << 64
                                  << u"--renew signs the same files and marks again"_s;
    // A name missing from the folder is not a usage error: exit 1, after the folder was looked at.
    QTest::newRow("not in the folder") << QStringList{u"--shared"_s, u"libmissing.so"_s} << 1
                                       << u"no manifest written: --shared names "_s;
}

void tst_PublishCommand::sharedRefused() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    QTemporaryDir folder;
    makeCentralCopy(folder.path());
    const test_process::Outcome outcome =
        publish(QStringList{u"--root"_s, folder.path()} + arguments);
    QVERIFY2(outcome.exitCode == exitCode, qPrintable(describe(outcome)));
    QVERIFY2(outcome.err.contains(error), qPrintable(outcome.err));
    // Exit 64 or 1, no manifest is left behind.
    QVERIFY(!QFile::exists(folder.path() + u"/quorvia-manifest.json"_s));
}

void tst_PublishCommand::checkFindsDifferences_data() {
    // The change made to the folder after publishing, and the lines --check must print for it.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("nothing") << u"nothing"_s << QStringList();
    // The content changes while the size and the times stay as before, so --check has to read the
    // content to see it.
    QTest::newRow("same size, time put back")
        << u"same size"_s << QStringList{u"Relatorio/RelSysAdmin.rav: changed"_s};
    QTest::newRow("appended") << u"appended"_s << QStringList{u"SysAdmin.exe: changed"_s};
    QTest::newRow("removed") << u"removed"_s << QStringList{u"empty.txt: missing"_s};
    QTest::newRow("added") << u"added"_s << QStringList{u"Relatorio/new.dll: not listed"_s};
    // A rename that changes only letter case counts as one file not listed and one missing.
    QTest::newRow("renamed in case")
        << u"case"_s << QStringList{u"SYSADMIN.EXE: not listed"_s, u"SysAdmin.exe: missing"_s};
}

void tst_PublishCommand::checkFindsDifferences() {
    QFETCH(QString, change);
    QFETCH(QStringList, lines);
    QTemporaryDir folder;
    const QString root = folder.path();
    makeCentralCopy(root);
    // Publishes once first so --check has a manifest to compare the folder with.
    QCOMPARE(publish({u"--root"_s, root}).exitCode, 0);
    const QByteArray manifest = readFile(root + u"/quorvia-manifest.json"_s);

    if (change == u"same size"_s) {
        const QString path = root + u"/Relatorio/RelSysAdmin.rav"_s;
        // A copy made just before the rewrite, so touch -r can give the rewritten file the copy's
        // times.
        QVERIFY(QFile::copy(path, root + u"/reference"_s));
        // "REPORT" has the same six bytes as "report".
        writeFile(path, "REPORT");
        const test_process::Outcome touched =
            test_process::run(u"touch"_s, {u"-r"_s, root + u"/reference"_s, path}, TimeoutMs);
        QVERIFY2(touched.exitCode == 0, qPrintable(touched.err));
        QVERIFY(QFile::remove(root + u"/reference"_s));
    } else if (change == u"appended"_s) {
        QFile file(root + u"/SysAdmin.exe"_s);
        QVERIFY(file.open(QIODevice::Append));
        // The QFile is closed when it leaves scope, so the byte is on disk before --check runs.
        file.write("y");
    } else if (change == u"removed"_s) {
        QVERIFY(QFile::remove(root + u"/empty.txt"_s));
    } else if (change == u"added"_s) {
        writeFile(root + u"/Relatorio/new.dll"_s, "new");
    } else if (change == u"case"_s) {
        QVERIFY(QFile::rename(root + u"/SysAdmin.exe"_s, root + u"/SYSADMIN.EXE"_s));
    }

    const test_process::Outcome outcome = publish({u"--root"_s, root, u"--check"_s});
    // Exit 0 with nothing found, 1 with any difference.
    QVERIFY2(outcome.exitCode == (lines.isEmpty() ? 0 : 1), qPrintable(describe(outcome)));
    // One line per difference on standard output, in the expected order.
    QCOMPARE(outcome.out.split(u'\n', Qt::SkipEmptyParts), lines);
    // --check writes nothing.
    QCOMPARE(readFile(root + u"/quorvia-manifest.json"_s), manifest);

    const test_process::Outcome json = publish({u"--root"_s, root, u"--check"_s, u"--json"_s});
    QCOMPARE(json.exitCode, outcome.exitCode);
    const nlohmann::json result = nlohmann::json::parse(json.out.toStdString());
    // With --json the same differences come as an array, one element per line.
    QCOMPARE(qsizetype(result["differences"].size()), lines.size());
}

void tst_PublishCommand::checkNeedsAReadableManifest_data() {
    // "<none>": no manifest at all; "<pipe>": a named pipe in its place;
    // "<past the cap>": a file one byte larger than any manifest may be.
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("error");
    // Each row must stop --check with exit 2 and a message containing error.
    QTest::newRow("none") << QByteArray("<none>") << u"cannot read the manifest"_s;
    QTest::newRow("not JSON") << QByteArray("{") << u"malformed manifest: not JSON"_s;
    QTest::newRow("unknown format")
        << QByteArray("{\"format\":9,\"files\":[]}") << u"unsupported manifest format 9"_s;
    // 100,000 nested arrays, refused at the 16-level limit.
    QTest::newRow("format nested 100,000 deep")
        << "{\"format\":" + QByteArray(100'000, '[') + QByteArray(100'000, ']') + ",\"files\":[]}"
        << u"arrays and objects nested deeper than 16 levels"_s;
    QTest::newRow("a pipe") << QByteArray("<pipe>") << u"the manifest is not a regular file"_s;
    QTest::newRow("past the cap") << QByteArray("<past the cap>")
                                  << u"the manifest is larger than 64 MiB"_s;
}

void tst_PublishCommand::checkNeedsAReadableManifest() {
    QFETCH(QByteArray, manifest);
    QFETCH(QString, error);
    QTemporaryDir folder;
    makeCentralCopy(folder.path());
    const QByteArray path = QFile::encodeName(folder.filePath(u"quorvia-manifest.json"_s));
    if (manifest == "<pipe>") {
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else if (manifest == "<past the cap>") {
        // Created empty and then extended with truncate to one byte past MaxManifestBytes, without
        // writing that many bytes.
        writeFile(QFile::decodeName(path), QByteArray());
        QCOMPARE(::truncate(path.constData(), protocol::MaxManifestBytes + 1), 0);
    } else if (manifest != "<none>") {
        writeFile(QFile::decodeName(path), manifest);
    }
    const test_process::Outcome outcome = publish({u"--root"_s, folder.path(), u"--check"_s});
    // Exit 2 means --check could not compare at all, unlike 1 for differences found.
    QVERIFY2(outcome.exitCode == 2 && outcome.err.contains(error), qPrintable(describe(outcome)));
}

// A name the server would neither list nor serve is left out with a line on
// standard error; the rest of the copy is published all the same.
void tst_PublishCommand::skipsNamesTheServerDoesNotList_data() {
    QTest::addColumn<QStringList>("names");
    // The lines' content after the fixed prefix; the check also requires a newline right after
    // each.
    QTest::addColumn<QStringList>("lines"); // on standard error, after "quorvia-publish: skipped "
    QTest::newRow("backslash") << QStringList{u"Relatorio\\Rel.rav"_s}
                               << QStringList{
                                      u"\"Relatorio\\Rel.rav\": the name has a backslash"_s};
    QTest::newRow("colon") << QStringList{u"notes.txt:stream"_s}
                           << QStringList{u"\"notes.txt:stream\": the name has a colon"_s};
    QTest::newRow("trailing dot in a folder")
        << QStringList{u"Old./a.dll"_s}
        << QStringList{u"\"Old.\": the name has a part that ends in a blank or a dot"_s};
    // Both names are skipped, not just one, and the line names them sorted.
    QTest::newRow("names differing in case")
        << QStringList{u"Common.ini"_s, u"COMMON.INI"_s}
        << QStringList{u"\"COMMON.INI\", \"Common.ini\": the names differ only in letter case"_s};
}

void tst_PublishCommand::skipsNamesTheServerDoesNotList() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, lines);
    QTemporaryDir folder;
    makeCentralCopy(folder.path());
    for (const QString& name : names)
        writeFile(folder.path() + u'/' + name, "x");
    const test_process::Outcome outcome = publish({u"--root"_s, folder.path()});
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
    for (const QString& line : lines)
        QVERIFY2(outcome.err.contains(u"quorvia-publish: skipped "_s + line + u'\n'),
                 qPrintable(describe(outcome)));
    const Manifest written =
        Manifest::fromJson(readFile(folder.filePath(u"quorvia-manifest.json"_s)));
    // Only the five files of makeCentralCopy are listed; every name in the row was left out.
    QCOMPARE(written.files().size(), std::size_t(5)); // the copy's own, nothing more
    for (const QString& name : names)
        QVERIFY2(!written.find(name), qPrintable(name));
    // And --check finds the folder as it was published.
    const test_process::Outcome check = publish({u"--root"_s, folder.path(), u"--check"_s});
    QVERIFY2(check.exitCode == 0, qPrintable(describe(check)));
}

void tst_PublishCommand::refusesAFileChangingWhileRead() {
    QTemporaryDir folder;
    const QString root = folder.path();
    makeCentralCopy(root);
    const QString growing = root + u"/Relatorio/growing.log"_s;
    // A 1 MiB file, so reading it takes long enough for the writer to change it in between.
    writeFile(growing, QByteArray(1 << 20, 'g'));
    // Written to for the whole run: every look at it finds a write under way
    // or another version than the last look.
    std::atomic<bool> stop = false;
    // Appends one byte per millisecond and flushes each, so the file changes all through the
    // publish.
    std::thread writer([&] {
        QFile file(growing);
        // If the file cannot be opened, the thread returns and nothing is written.
        if (!file.open(QIODevice::Append))
            return;
        while (!stop) {
            file.write("g");
            file.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const test_process::Outcome outcome = publish({u"--root"_s, root});
    // The writer stops only after the publish has returned, and is joined before any check.
    stop = true;
    writer.join();
    QVERIFY2(outcome.exitCode == 1, qPrintable(describe(outcome)));
    // Either message may come first: it depends on when the publish looked at the file.
    QVERIFY2(outcome.err.startsWith(growing + u": changed while it was read\n"_s) ||
                 outcome.err.startsWith(growing + u": is being written"_s),
             qPrintable(outcome.err));
    // One such file is enough for the whole run to write no manifest.
    QVERIFY(outcome.err.contains(u"no manifest written: 1 file(s) could not be listed"_s));
    QVERIFY(!QFile::exists(root + u"/quorvia-manifest.json"_s));
}

void tst_PublishCommand::signsWithMinisign() {
    const QString minisign = QStandardPaths::findExecutable(u"minisign"_s);
    if (minisign.isEmpty())
        QSKIP("minisign is not installed (Debian package minisign)");
    QTemporaryDir keys;
    QTemporaryDir folder;
    const QString root = folder.path();
    makeCentralCopy(root);
    const QString pub = keys.filePath(u"minisign.pub"_s);
    const QString key = keys.filePath(u"minisign.key"_s);
    // -G makes a key pair and -W gives the secret key no password, so signing below asks for none.
    QCOMPARE(test_process::run(minisign, {u"-G"_s, u"-W"_s, u"-p"_s, pub, u"-s"_s, key}, TimeoutMs)
                 .exitCode,
             0);

    // --sign takes the secret key's path.
    const test_process::Outcome outcome = publish({u"--root"_s, root, u"--sign"_s, key});
    QVERIFY2(outcome.exitCode == 0, qPrintable(describe(outcome)));
    // minisign's own words stay off standard output, which is the command's.
    QVERIFY2(outcome.out.startsWith(u"wrote "_s + root +
                                    u"/quorvia-manifest.json: release 1, 5 files, signed, "
                                    "expires "_s) &&
                 outcome.out.count(u'\n') == 1,
             qPrintable(outcome.out));

    const QString manifest = root + u"/quorvia-manifest.json"_s;
    // Checked with the platform's own parser, and the trusted comment must carry a timestamp.
    const platform::minisign::TrustedComment comment =
        platform::minisign::verify(platform::minisign::parsePublicKey(readFile(pub)),
                                   readFile(manifest + u".minisig"_s), readFile(manifest));
    QVERIFY2(comment.timestamp.has_value(), qPrintable(comment.text));
    // Checked by minisign itself too, which looks for the signature at the manifest's path plus
    // .minisig.
    const test_process::Outcome verified =
        test_process::run(minisign, {u"-V"_s, u"-p"_s, pub, u"-m"_s, manifest}, TimeoutMs);
    QVERIFY2(verified.exitCode == 0, qPrintable(verified.out + verified.err));
    // The signature is left out of the manifest it signs.
    QCOMPARE(publish({u"--root"_s, root, u"--check"_s}).exitCode, 0);
}

void tst_PublishCommand::asksForThePasswordOnTheTerminal() {
    const QString minisign = QStandardPaths::findExecutable(u"minisign"_s);
    if (minisign.isEmpty() || QStandardPaths::findExecutable(u"script"_s).isEmpty())
        QSKIP("minisign or script is not installed (Debian packages minisign, util-linux)");
    QTemporaryDir keys;
    QTemporaryDir folder;
    makeCentralCopy(folder.path());
    const QString pub = keys.filePath(u"minisign.pub"_s);
    const QString key = keys.filePath(u"minisign.key"_s);
    const QByteArray password = "correct horse";
    // Makes a key with the password typed on the terminal; empty output would mean the command
    // failed or hung.
    QVERIFY(
        !runOnTerminal(u"'%1' -G -p '%2' -s '%3'"_s.arg(minisign, pub, key), password).isEmpty());

    // The publish asks for the key's password on the terminal, and the same password is typed for
    // each prompt.
    const QString shown =
        runOnTerminal(u"'%1' --root '%2' --sign '%3'"_s.arg(QStringLiteral(QUORVIA_PUBLISH_BINARY),
                                                            folder.path(), key),
                      password);
    // The prompt was shown and the manifest was signed.
    QVERIFY2(shown.contains(u"Password: "_s) && shown.contains(u"5 files, signed"_s),
             qPrintable(shown));
    const QString manifest = folder.filePath(u"quorvia-manifest.json"_s);
    // The returned trusted comment goes unused here.
    platform::minisign::verify(platform::minisign::parsePublicKey(readFile(pub)),
                               readFile(manifest + u".minisig"_s), readFile(manifest));
}

void tst_PublishCommand::reportsAFailedSigning() {
    QTemporaryDir folder;
    makeCentralCopy(folder.path());
    const test_process::Outcome outcome =
        publish({u"--root"_s, folder.path(), u"--sign"_s, folder.filePath(u"no-such.key"_s)});
    // Exit 2, with a message that the manifest is not signed.
    QVERIFY2(outcome.exitCode == 2 && outcome.err.contains(u"is not signed"_s),
             qPrintable(describe(outcome)));
    // The manifest stays written even though signing failed, and no signature file is left.
    QVERIFY(QFile::exists(folder.filePath(u"quorvia-manifest.json"_s)));
    QVERIFY(!QFile::exists(folder.filePath(u"quorvia-manifest.json.minisig"_s)));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_PublishCommand)
#include "tst_publish_command.moc"
