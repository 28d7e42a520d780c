/*
 * Tests the update command in two ways: by calling its functions directly (option parsing, summary
 * line, exit code, problem lines, JSON summary, progress text) and by running the built update
 * binary as a child process and checking its exit code, standard output and standard error. Each
 * data function feeds rows to the slot of the same name through QFETCH and QTEST. An Installation
 * builds a fresh pair of temporary folders per row, a central share and an installation folder,
 * with one variation chosen by a setup string, and expands the {dir} and {share} placeholders in
 * the arguments. runBinary starts the binary, waits for it and returns what it printed. The server
 * rows put either the file-server binary or an in-process RawHttpServer in front of the command,
 * so that exact HTTP answers decide the verdict.
 */
#include "update_fixtures.h"

#include "raw_http_server.h"
#include "update_command.h"

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using fixtures::centralAge;
using fixtures::writeFile;

namespace {

const QString None = u"<none>"_s;

// Needed because the expected columns are plain QStrings; std::nullopt becomes None, and any
// present value, including an empty one, passes through unchanged.
QString orNone(const std::optional<QString>& value) {
    return value ? *value : None;
}

// The result of one run of the binary; exitCode keeps -1 unless the process exited normally.
struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

// The binary's path comes from a macro set at build time; the default empty working directory
// leaves the child in the test's own current folder.
Outcome runBinary(const QStringList& arguments, const QString& workingDirectory = QString()) {
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    process.start(QStringLiteral(QUORVIA_UPDATE_BINARY), arguments);
    // A run that takes longer than 60 s aborts the whole test program rather than reporting an
    // exit code, so a hung child cannot pass for any row.
    if (!process.waitForFinished(60000))
        qFatal("quorvia-update did not finish");
    // A crash maps to -1, a code no row expects; both streams are read after the process has
    // finished, so they hold everything it printed, decoded as UTF-8.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// A share with two shared support files and one module, and an installation.
struct Installation {
    // share plays the central copy and dir the installation folder; both folders are deleted when
    // the Installation goes out of scope.
    QTemporaryDir share;
    QTemporaryDir dir;

    // An empty setup gives the plain layout: three files in the share, all carrying centralAge(),
    // and nothing installed. Each if tests one exact string, so an unknown setup adds nothing to
    // the plain layout.
    explicit Installation(const QString& setup) {
        writeFile(share.path(), u"SysAdmin.exe"_s, "exe", centralAge());
        writeFile(share.path(), u"common.ini"_s, "ini", centralAge());
        writeFile(share.path(), u"Relatorio/RelSysAdmin.rav"_s, "rav", centralAge());
        // A settings file whose Local Exe key names the share, written with CRLF line ends, so
        // that rows without --share still find a source.
        if (setup == u"ini")
            writeFile(dir.path(), u"Quorvia.ini"_s,
                      "[Servidor]\r\nLocal Exe=" + share.path().toUtf8() + "\r\n");
        // Lower-case section and key naming a path that does not exist; the "settings point
        // nowhere" row expects that path in its error, so the lookup ignores case, and "--share
        // wins over the settings file" shows that --share is used in place of it.
        if (setup == u"ini to nowhere")
            writeFile(dir.path(), u"Quorvia.ini"_s, "[servidor]\nlocal exe=/nowhere/at/all\n");
        // A folder sits where common.ini must be installed, so writing that one file fails with
        // "Is a directory" while the rest of the run goes on.
        if (setup == u"folder in place")
            writeFile(dir.path(), u"common.ini/keep"_s, "keep");
        // A plain file takes the report folder's name, so the folder cannot be created and the
        // report file under it fails.
        if (setup == u"file named Relatorio")
            writeFile(dir.path(), u"Relatorio"_s, "not a folder");
        // A second share file whose name differs from common.ini only in letter case; the command
        // rows expect neither twin to be installed.
        if (setup == u"duplicates")
            writeFile(share.path(), u"COMMON.INI"_s, "twin");
        // Removes all three files, leaving an empty but existing share folder, which stands for a
        // share that failed to mount.
        if (setup == u"empty share")
            for (const QString& name :
                 {u"SysAdmin.exe"_s, u"common.ini"_s, u"Relatorio/RelSysAdmin.rav"_s})
                QFile::remove(share.filePath(name));
        // The settings file's name is taken by a folder, so reading the settings fails with the
        // system's "Is a directory".
        if (setup == u"settings file is a folder")
            QDir(dir.path()).mkpath(u"Quorvia.ini"_s);
    }

    // Each argument is taken by value, so the replace calls change a copy; surrounding blanks
    // survive, e.g. "--dir= {dir} " becomes "--dir= /tmp/abc " and the trimming of the command is
    // still exercised.
    QStringList expand(const QStringList& arguments) const {
        QStringList result;
        for (QString argument : arguments)
            result << argument.replace(u"{dir}"_s, dir.path()).replace(u"{share}"_s, share.path());
        return result;
    }
};

} // namespace

class UpdateCommandTest : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void summary_data();
    void summary();
    void command_data();
    void command();
    void jsonSummary();
    void jsonOnEveryExit_data();
    void jsonOnEveryExit();
    void urlWinsOverShare();
    void refusedListing_data();
    void refusedListing();
    void serverVerdicts_data();
    void serverVerdicts();
    void checkedDownloadNamesFileAndReason_data();
    void checkedDownloadNamesFileAndReason();
    void minRateOption_data();
    void minRateOption();
    void slowListingEndsTheRun_data();
    void slowListingEndsTheRun();
    void outageKeepsInstalledFiles_data();
    void outageKeepsInstalledFiles();
    void progressLineText_data();
    void progressLineText();
};

// Rows that expect a problem fill the other columns with defaults; parse returns before reading
// them, so they are never compared.
void UpdateCommandTest::parse_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("problem"); // the parser's or the command's; empty when valid
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("share");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("module");
    QTest::addColumn<bool>("sharedFiles");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("wait");

    // Shared by every row that gives neither --module nor --shared-files.
    const QString nothingToDo = u"nothing to do: give --module NAME, --shared-files or both"_s;
    // No --wait given, so the expected wait of 120 is the default the command fills in.
    QTest::newRow("everything") << QStringList{u"--dir"_s,    u"/inst"_s,     u"--share"_s,
                                               u"/sh"_s,      u"--url"_s,     u"http://h/"_s,
                                               u"--module"_s, u"Costs.exe"_s, u"--shared-files"_s,
                                               u"--json"_s}
                                << QString() << u"/inst"_s << u"/sh"_s << u"http://h/"_s
                                << u"Costs.exe"_s << true << true << 120;
    // The value after '=' keeps its inner blank ("/a b"); an absent --url gives None, while an
    // absent --dir gives an empty string, because dir is a plain string and not an optional.
    QTest::newRow("values after =")
        << QStringList{u"--share=/a b"_s, u"--module=Finance.exe"_s} << QString() << QString()
        << u"/a b"_s << None << u"Finance.exe"_s << false << false << 120;
    // Leading and trailing blanks, tabs and newlines are trimmed from every value; the url is kept
    // as given, without a scheme being added.
    QTest::newRow("values are trimmed")
        << QStringList{u"--dir"_s,      u" /inst\t"_s, u"--url=  127.0.0.1:8080  "_s,
                       u"--share"_s,    u"\n/sh "_s,   u"--module"_s,
                       u" Costs.exe "_s}
        << QString() << u"/inst"_s << u"/sh"_s << u"127.0.0.1:8080"_s << u"Costs.exe"_s << false
        << false << 120;
    // Empty values count as given: share and url are present and empty, not None, which the
    // command rows later treat as "no source" for a blank url.
    QTest::newRow("empty sources are values")
        << QStringList{u"--url="_s, u"--share"_s, u""_s, u"--shared-files"_s} << QString()
        << QString() << QString() << QString() << QString() << true << false << 120;
    // The parser accepts an empty list; the problem comes from updateOptionsFrom, the second
    // stage.
    QTest::newRow("nothing to do") << QStringList{} << nothingToDo << QString() << None << None
                                   << QString() << false << false << 120;
    // Neither --json nor a source counts as work to do.
    QTest::newRow("only --json is nothing to do")
        << QStringList{u"--json"_s, u"--share=/sh"_s} << nothingToDo << QString() << None << None
        << QString() << false << false << 120;
    // A module of blanks is empty after trimming and is refused, unlike an empty --share, which is
    // accepted.
    QTest::newRow("a blank module") << QStringList{u"--shared-files"_s, u"--module= "_s}
                                    << u"--module needs a value that is not blank"_s << QString()
                                    << None << None << QString() << false << false << 120;
    QTest::newRow("a blank folder") << QStringList{u"--shared-files"_s, u"--dir"_s, u""_s}
                                    << u"--dir needs a value that is not blank"_s << QString()
                                    << None << None << QString() << false << false << 120;
    // These three rows fail inside QCommandLineParser itself, so the expected text is its
    // errorText.
    QTest::newRow("unknown option")
        << QStringList{u"--force"_s} << u"Unknown option 'force'."_s << QString() << None << None
        << QString() << false << false << 120;
    QTest::newRow("missing value")
        << QStringList{u"--shared-files"_s, u"--module"_s} << u"Missing value after '--module'."_s
        << QString() << None << None << QString() << false << false << 120;
    QTest::newRow("value for a flag") << QStringList{u"--shared-files"_s, u"--json=yes"_s}
                                      << u"Unexpected value after '--json'."_s << QString() << None
                                      << None << QString() << false << false << 120;
    // A relative path that climbs out of the installation folder is refused, and the message
    // quotes the raw value.
    QTest::newRow("a module outside the folder")
        << QStringList{u"--module"_s, u"../../etc/passwd"_s}
        << u"--module names a file inside the installation folder, not '../../etc/passwd'"_s
        << QString() << None << None << QString() << false << false << 120;
    // An absolute path is refused the same way as one that climbs out.
    QTest::newRow("an absolute module")
        << QStringList{u"--module=/usr/bin/env"_s}
        << u"--module names a file inside the installation folder, not '/usr/bin/env'"_s
        << QString() << None << None << QString() << false << false << 120;
    // Zero is a valid wait and reaches waitSeconds as 0.
    QTest::newRow("wait in seconds")
        << QStringList{u"--shared-files"_s, u"--wait"_s, u"0"_s} << QString() << QString() << None
        << None << QString() << true << false << 0;
    // A non-number and a negative number share one message that quotes the raw value.
    QTest::newRow("wait not a number")
        << QStringList{u"--shared-files"_s, u"--wait=soon"_s}
        << u"--wait takes a number of seconds, not 'soon'"_s << QString() << None << None
        << QString() << false << false << 120;
    QTest::newRow("negative wait") << QStringList{u"--shared-files"_s, u"--wait"_s, u"-5"_s}
                                   << u"--wait takes a number of seconds, not '-5'"_s << QString()
                                   << None << None << QString() << false << false << 120;
}

// A problem at either stage, the parser or updateOptionsFrom, must equal the row's problem; when
// both stages succeed, the row must expect no problem at all.
void UpdateCommandTest::parse() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, problem);

    QCommandLineParser parser;
    addUpdateOptions(parser);
    // QCommandLineParser::parse takes the first element as the program name, so one is put in
    // front of the row's arguments.
    if (!parser.parse(QStringList{u"quorvia-update"_s} + arguments)) {
        QCOMPARE(parser.errorText(), problem);
        return;
    }
    // updateOptionsFrom yields either a QString problem or UpdateCommandOptions, read through
    // std::get_if and std::get.
    const auto parsed = updateOptionsFrom(parser);
    if (const auto* found = std::get_if<QString>(&parsed)) {
        QCOMPARE(*found, problem);
        return;
    }
    // Fails a row that expects a problem when parsing succeeded after all.
    QCOMPARE(QString(), problem);
    // The QString case returned above, so the variant holds options here.
    const auto& options = std::get<UpdateCommandOptions>(parsed);
    QTEST(options.dir, "dir");
    QTEST(orNone(options.share), "share");
    QTEST(orNone(options.url), "url");
    QTEST(options.module, "module");
    QTEST(options.sharedFiles, "sharedFiles");
    QTEST(options.json, "json");
    QTEST(options.waitSeconds, "wait");
}

// Each row fills a RunSummary by hand and expects the summary line, the exit code, the problem
// lines and the JSON keys that follow from it.
void UpdateCommandTest::summary_data() {
    QTest::addColumn<int>("checked");
    QTest::addColumn<int>("stale");
    QTest::addColumn<int>("fetched");
    QTest::addColumn<int>("failed");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("missingModule");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("exitCode");
    // {src} is replaced at the comparison by the source description given to problemLines.
    QTest::addColumn<QStringList>("problems"); // {src} is the source's description

    QTest::addColumn<bool>("centralHoldsNone");

    // All counters at zero still give exit 0; elapsed is printed in seconds with three decimals,
    // so 0 ms becomes "0.000 s".
    QTest::newRow("nothing")
        << 0 << 0 << 0 << 0 << qint64(0) << QString() << false
        << u"checked 0, stale 0, fetched 0, failed 0, missing 0, elapsed 0.000 s"_s << 0
        << QStringList{} << false;
    // 1234 ms prints as "1.234 s".
    QTest::newRow("all fetched")
        << 56 << 3 << 3 << 0 << qint64(1234) << QString() << false
        << u"checked 56, stale 3, fetched 3, failed 0, missing 0, elapsed 1.234 s"_s << 0
        << QStringList{} << false;
    // Any failure gives exit 1; 61005 ms prints as "61.005 s", with no split into minutes. The
    // second failure is stored with a backslash, "Relatorio\\b.rav", and comes out as
    // "/inst/Relatorio/b.rav", prefixed with the folder and written with a forward slash.
    QTest::newRow("some failed")
        << 55 << 5 << 3 << 2 << qint64(61005) << QString() << false
        << u"checked 55, stale 5, fetched 3, failed 2, missing 0, elapsed 61.005 s"_s << 1
        << QStringList{u"/inst/a.dll: boom"_s, u"/inst/Relatorio/b.rav: boom"_s} << false;
    // A module absent from both copies counts as missing 1 and gives exit 1, even with nothing
    // failed.
    QTest::newRow("module in neither copy")
        << 2 << 0 << 0 << 0 << qint64(5) << u"Costs.exe"_s << false
        << u"checked 2, stale 0, fetched 0, failed 0, missing 1, elapsed 0.005 s"_s << 1
        << QStringList{u"Costs.exe: not in the central copy {src}, nor in /inst"_s} << false;
    // A refused listing gives exit 2, and its problem line quotes status, error and detail from
    // the RefusedListing record.
    QTest::newRow("listing refused")
        << 1 << 0 << 0 << 0 << qint64(5) << QString() << true
        << u"checked 1, stale 0, fetched 0, failed 0, missing 0, elapsed 0.005 s"_s << 2
        << QStringList{u"{src} refused the listing: status 403, error \"Forbidden\", detail \"no\""_s}
        << true;
    // With centralHoldsNone set, the problem line names the checked count (55) and the exit is 2,
    // though no file failed.
    QTest::newRow("central copy holds none of the files")
        << 55 << 0 << 0 << 0 << qint64(5) << QString() << false
        << u"checked 55, stale 0, fetched 0, failed 0, missing 0, elapsed 0.005 s"_s << 2
        << QStringList{u"the {src} holds none of the 55 files asked for: is it mounted, or is it "
                       u"the right address?"_s}
        << true;
}

// The fields are set in the order the columns are fetched; the values alone decide the expected
// outputs.
void UpdateCommandTest::summary() {
    update::RunSummary summary;
    QFETCH(int, checked);
    QFETCH(int, stale);
    QFETCH(int, fetched);
    QFETCH(int, failed);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, missingModule);
    QFETCH(bool, refused);
    QFETCH(QStringList, problems);
    QFETCH(bool, centralHoldsNone);
    summary.centralHoldsNone = centralHoldsNone;
    summary.checked = checked;
    summary.stale = stale;
    summary.fetched = fetched;
    summary.failed = failed;
    summary.elapsedMs = elapsedMs;
    // Builds exactly failed entries, so the JSON failures array can be compared with the count;
    // the first entry is "a.dll" and every later one "Relatorio\\b.rav".
    for (int i = 0; i < failed; ++i)
        summary.failures.append({i == 0 ? u"a.dll"_s : u"Relatorio\\b.rav"_s, u"boom"_s});
    summary.missingModule = missingModule;
    // RefusedListing is built as status, error and detail, matching the "status 403, error
    // \"Forbidden\", detail \"no\"" text the row expects.
    if (refused)
        summary.refused = update::RefusedListing{403, u"Forbidden"_s, u"no"_s};
    QTEST(summaryLine(summary), "line");
    QTEST(exitCodeFor(summary), "exitCode");

    // The same source description goes to problemLines and to runError, so the {src} text in the
    // rows is found in both outputs.
    const QString source = u"file server http://h:1"_s;
    // replaceInStrings changes the fetched list in place and returns it, so the comparison uses
    // the filled-in list.
    QCOMPARE(problemLines(summary, u"/inst/"_s, source),
             problems.replaceInStrings(u"{src}"_s, source));

    // JSON names the same problems; keys for them only when they apply.
    const QJsonObject json =
        QJsonDocument::fromJson(summaryJson(summary, runError(summary, source)).toUtf8()).object();
    QCOMPARE(json.value(u"failures"_s).toArray().size(), failed);
    // toInt(-1) makes a missing key fail, where a plain toInt() would read 0 and hide it.
    QCOMPARE(json.value(u"missing"_s).toInt(-1), missingModule.isEmpty() ? 0 : 1);
    // Scripts tell a run that went wrong by its error field.
    QCOMPARE(json.contains(u"error"_s), exitCodeFor(summary) != 0);
    QCOMPARE(json.value(u"missingModule"_s).toString(), missingModule);
    QCOMPARE(json.contains(u"missingModule"_s), !missingModule.isEmpty());
    // When there is no refused object, the chained value calls yield an empty object and 0, which
    // matches the expected 0.
    QCOMPARE(json.value(u"refused"_s).toObject().value(u"status"_s).toInt(), refused ? 403 : 0);
    QCOMPARE(json.contains(u"refused"_s), refused);
}

// out is matched as an anchored pattern against the whole output; err is a substring after
// placeholder expansion, and an empty err requires standard error to be empty.
void UpdateCommandTest::command_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // a pattern for the whole standard output
    QTest::addColumn<QString>("err"); // text standard error must contain ({dir}, {share} expanded)

    // Ends every out pattern: any whole seconds, exactly three decimals, then the newline.
    const QString elapsed = uR"(, elapsed \d+\.\d{3} s\n)"_s;
    // Follows the message of each usage error, i.e. the rows with exit 64.
    const QString tryHelp = u"\nTry 'quorvia-update --help' for more information.\n"_s;
    // Nothing is installed yet: 55 shared names plus the module make 56 checked, and only the
    // three names that exist in the share are stale and fetched.
    QTest::newRow("cold run") << QString()
                              << QStringList{u"--dir"_s,         u"{dir}"_s,    u"--share"_s,
                                             u"{share}"_s,       u"--module"_s, u"SysAdmin.exe"_s,
                                             u"--shared-files"_s}
                              << 0
                              << u"checked 56, stale 3, fetched 3, failed 0, missing 0"_s + elapsed
                              << QString();
    // No --share: the source comes from the settings file; 55 shared names, of which the share
    // holds two.
    QTest::newRow("share from the settings file")
        << u"ini"_s << QStringList{u"--dir"_s, u"{dir}"_s, u"--shared-files"_s} << 0
        << u"checked 55, stale 2, fetched 2, failed 0, missing 0"_s + elapsed << QString();
    // No --dir: runBinary runs in the installation folder, so the current folder is taken as the
    // installation.
    QTest::newRow("the current folder by default")
        << u"ini"_s << QStringList{u"--shared-files"_s} << 0
        << u"checked 55, stale 2, fetched 2, failed 0, missing 0"_s + elapsed << QString();
    // The settings file points nowhere, so exit 0 shows that --share was used in its place; only
    // the module is asked for, so 1 checked.
    QTest::newRow("--share wins over the settings file")
        << u"ini to nowhere"_s << QStringList{u"--dir"_s,   u"{dir}"_s,    u"--share"_s,
                                              u"{share}"_s, u"--module"_s, u"SysAdmin.exe"_s}
        << 0 << u"checked 1, stale 1, fetched 1, failed 0, missing 0"_s + elapsed << QString();
    // One name, one file: another spelling is not installed as a copy of its own
    // (this was the row above, which fetched it under the asked name before).
    QTest::newRow("module in another letter case")
        << QString() << QStringList{u"--dir"_s,   u"{dir}"_s,    u"--share"_s,
                                    u"{share}"_s, u"--module"_s, u"sysadmin.EXE"_s}
        << 2 << QString() << u"the central copy names the module SysAdmin.exe, not sysadmin.EXE"_s;
    // Blanks around paths and the module name are trimmed before use, both after '=' and as
    // separate arguments.
    QTest::newRow("paths and values with blanks around them")
        << QString()
        << QStringList{u"--dir= {dir} "_s, u"--share"_s, u"\t{share} "_s, u"--module"_s,
                       u" SysAdmin.exe"_s}
        << 0 << u"checked 1, stale 1, fetched 1, failed 0, missing 0"_s + elapsed << QString();
    // Exit 64 with nothing on standard output and the usage hint on standard error.
    QTest::newRow("nothing asked")
        << QString() << QStringList{u"--dir"_s, u"{dir}"_s, u"--share"_s, u"{share}"_s} << 64
        << QString()
        << u"quorvia-update: nothing to do: give --module NAME, --shared-files or both"_s + tryHelp;
    // The two shared files are still fetched while the module is missing, and exit 1 reports the
    // module; the share appears with a trailing slash in the message.
    QTest::newRow("module in neither copy")
        << QString() << QStringList{u"--dir"_s,    u"{dir}"_s,     u"--share"_s,       u"{share}"_s,
                                    u"--module"_s, u"Costs.exe"_s, u"--shared-files"_s}
        << 1 << u"checked 56, stale 2, fetched 2, failed 0, missing 1"_s + elapsed
        << u"Costs.exe: not in the central copy share folder {share}/, nor in {dir}"_s;
    // Only the module asked for, and the central copy, which holds other files,
    // does not have it: the module is in neither copy, not a share that failed.
    QTest::newRow("module alone in neither copy")
        << QString() << QStringList{u"--dir"_s,   u"{dir}"_s,    u"--share"_s,
                                    u"{share}"_s, u"--module"_s, u"Costs.exe"_s}
        << 1 << u"checked 1, stale 0, fetched 0, failed 0, missing 1"_s + elapsed
        << u"Costs.exe: not in the central copy share folder {share}/, nor in {dir}"_s;
    // One shared file fails and the module is missing at the same time; the exit stays 1.
    QTest::newRow("module in neither copy, a shared file failing")
        << u"folder in place"_s
        << QStringList{u"--dir"_s,    u"{dir}"_s,     u"--share"_s,       u"{share}"_s,
                       u"--module"_s, u"Costs.exe"_s, u"--shared-files"_s}
        << 1 << u"checked 56, stale 2, fetched 1, failed 1, missing 1"_s + elapsed
        << u"Costs.exe: not in the central copy share folder {share}/, nor in {dir}"_s;
    // A share that failed to mount is an empty folder: not "everything is current".
    QTest::newRow("empty share")
        << u"empty share"_s
        << QStringList{u"--dir"_s, u"{dir}"_s, u"--share"_s, u"{share}"_s, u"--shared-files"_s} << 2
        << u"checked 55, stale 0, fetched 0, failed 0, missing 0"_s + elapsed
        << u"the share folder {share}/ holds none of the 55 files asked for"_s;
    // Nor is a module absent from it "in neither copy": nothing can be said of it.
    QTest::newRow("module and an empty share")
        << u"empty share"_s << QStringList{u"--dir"_s,   u"{dir}"_s,    u"--share"_s,
                                           u"{share}"_s, u"--module"_s, u"Costs.exe"_s}
        << 2 << u"checked 1, stale 0, fetched 0, failed 0, missing 0"_s + elapsed
        << u"the share folder {share}/ holds none of the 1 files asked for"_s;
    // An unreadable settings file ends the run with exit 2 before any summary line, quoting the
    // system's reason.
    QTest::newRow("settings file that cannot be read")
        << u"settings file is a folder"_s
        << QStringList{u"--dir"_s, u"{dir}"_s, u"--shared-files"_s} << 2 << QString()
        << u"quorvia-update: cannot read the settings file {dir}/Quorvia.ini: Is a directory\n"_s;
    // The failure line names the target path and the reason, then repeats them in parentheses.
    QTest::newRow("one file fails")
        << u"folder in place"_s
        << QStringList{u"--dir"_s, u"{dir}"_s, u"--share"_s, u"{share}"_s, u"--shared-files"_s} << 1
        << u"checked 55, stale 2, fetched 1, failed 1, missing 0"_s + elapsed
        << u"{dir}/common.ini: Is a directory ({dir}/common.ini: Is a directory)"_s;
    // The report file under the blocked folder counts as failed, and standard error names the
    // folder that could not be created.
    QTest::newRow("report folder cannot be made")
        << u"file named Relatorio"_s
        << QStringList{u"--dir"_s, u"{dir}"_s, u"--share"_s, u"{share}"_s, u"--shared-files"_s} << 1
        << u"checked 55, stale 2, fetched 1, failed 1, missing 0"_s + elapsed
        << u"quorvia-update: cannot create the report folder {dir}/Relatorio: Not a directory\n"_s;
    // A share path that does not exist lists nothing: 0 stale, exit 2, and the system's reason
    // after the path with a trailing slash.
    QTest::newRow("missing share")
        << QString()
        << QStringList{u"--dir"_s, u"{dir}"_s, u"--share"_s, u"{share}/nowhere"_s,
                       u"--shared-files"_s}
        << 2 << u"checked 55, stale 0, fetched 0, failed 0, missing 0"_s + elapsed
        << u"{share}/nowhere/: No such file or directory"_s;
    // The same verdict as a missing share, reached through the path read from the settings file.
    QTest::newRow("settings point nowhere")
        << u"ini to nowhere"_s << QStringList{u"--dir"_s, u"{dir}"_s, u"--shared-files"_s} << 2
        << u"checked 55, stale 0, fetched 0, failed 0, missing 0"_s + elapsed
        << u"/nowhere/at/all/: No such file or directory"_s;
    // Two names that differ only in case ("common.ini", "COMMON.INI") are both left
    // out, as the server leaves them out; the run goes on with the rest.
    QTest::newRow("names equal but for case in the share")
        << u"duplicates"_s
        << QStringList{u"--dir"_s, u"{dir}"_s, u"--share"_s, u"{share}"_s, u"--shared-files"_s} << 0
        << u"checked 55, stale 1, fetched 1, failed 0, missing 0"_s + elapsed << QString();
    // A module name with '|' is refused with exit 2 and no summary line.
    QTest::newRow("bad module name")
        << QString() << QStringList{u"--dir"_s,   u"{dir}"_s,    u"--share"_s,
                                    u"{share}"_s, u"--module"_s, u"a|b.exe"_s}
        << 2 << QString() << u"Invalid characters in path (\"a|b.exe\")"_s;
    // The installation folder is checked before anything else runs: missing gives exit 2 with no
    // summary line.
    QTest::newRow("installation folder missing")
        << QString()
        << QStringList{u"--dir"_s, u"{dir}/nowhere"_s, u"--share"_s, u"{share}"_s,
                       u"--shared-files"_s}
        << 2 << QString()
        << u"quorvia-update: installation folder {dir}/nowhere: No such file or directory\n"_s;
    // A file given as the installation folder is refused with "Not a directory".
    QTest::newRow("installation folder is a file")
        << QString()
        << QStringList{u"--dir"_s, u"{share}/common.ini"_s, u"--share"_s, u"{share}"_s,
                       u"--shared-files"_s}
        << 2 << QString()
        << u"quorvia-update: installation folder {share}/common.ini: Not a directory\n"_s;
    // No --share, no --url and no settings file give exit 3.
    QTest::newRow("no source") << QString()
                               << QStringList{u"--dir"_s, u"{dir}"_s, u"--shared-files"_s} << 3
                               << QString() << u"No source configured"_s;
    // A url of blanks is trimmed to empty and counts as absent, so with no share it is the same as
    // no source.
    QTest::newRow("blank url is no source")
        << QString()
        << QStringList{u"--dir"_s, u"{dir}"_s, u"--url"_s, u"  "_s, u"--shared-files"_s} << 3
        << QString() << u"No source configured"_s;
    // A blank url does not displace the share, which then serves the run.
    QTest::newRow("blank url leaves the share in charge")
        << QString() << QStringList{u"--dir"_s, u"{dir}"_s, u"--share"_s,       u"{share}"_s,
                                    u"--url"_s, u" "_s,     u"--shared-files"_s}
        << 0 << u"checked 55, stale 2, fetched 2, failed 0, missing 0"_s + elapsed << QString();
}

// Each row gets fresh folders, and the binary runs in the installation folder so that rows without
// --dir use it.
void UpdateCommandTest::command() {
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    Installation installation(setup);
    const Outcome outcome = runBinary(installation.expand(arguments), installation.dir.path());

    QCOMPARE(outcome.exitCode, exitCode);
    // anchoredPattern forces a match of the whole output, so an empty out column demands an empty
    // standard output.
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(out));
    QVERIFY2(pattern.match(outcome.out).hasMatch(), qPrintable(outcome.out));
    if (err.isEmpty())
        QCOMPARE(outcome.err, QString());
    else
        QVERIFY2(outcome.err.contains(installation.expand({err}).constFirst()),
                 qPrintable(outcome.err));
    // The child's streams are pipes, not a terminal, so any carriage return would mean the
    // progress line was printed anyway.
    QVERIFY(!outcome.err.contains(u'\r')); // no progress line when not on a terminal
    // Case twins of common.ini in the share: neither is fetched.
    if (exitCode == 0 && arguments.contains(u"--shared-files"_s))
        QCOMPARE(fixtures::readFile(installation.dir.path() + u"/common.ini"_s),
                 setup == u"duplicates" ? QByteArray("<missing>") : QByteArray("ini"));
    // Only the plain layout is checked here, where SysAdmin.exe exists in the share with the
    // content "exe".
    if (setup.isEmpty() && exitCode == 0 && arguments.contains(u"--module"_s))
        QCOMPARE(fixtures::readFile(installation.dir.path() + u"/SysAdmin.exe"_s),
                 QByteArray("exe"));
    // Whatever else happened, a run that got going leaves the report folder as the
    // launcher would.
    if (exitCode == 0)
        QVERIFY(QFileInfo(installation.dir.path() + u"/Relatorio"_s).isDir());
}

// In the "folder in place" layout common.ini fails while the report file is fetched, so the run
// exits 1 and the JSON carries one failure.
void UpdateCommandTest::jsonSummary() {
    Installation installation(u"folder in place"_s);
    const Outcome outcome = runBinary(installation.expand(
        {u"--dir"_s, u"{dir}"_s, u"--share"_s, u"{share}"_s, u"--shared-files"_s, u"--json"_s}));

    QCOMPARE(outcome.exitCode, 1);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(outcome.out.toUtf8(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject summary = document.object();
    // The full key list is compared, so any key added to or dropped from this summary breaks the
    // check; QJsonObject returns its keys sorted, which fixes the expected order.
    QCOMPARE(summary.keys(), (QStringList{u"bytesDone"_s, u"bytesQueued"_s, u"checked"_s,
                                          u"elapsedMs"_s, u"error"_s, u"failed"_s, u"failures"_s,
                                          u"fetched"_s, u"missing"_s, u"stale"_s}));
    // Both stale files were dealt with: the failed one counts whole.
    QCOMPARE(summary.value(u"bytesQueued"_s).toInteger(), qint64(3 + 3)); // rav and ini
    // Each stale file holds three bytes; the failed common.ini still counts in bytesDone, so done
    // equals queued at 6.
    QCOMPARE(summary.value(u"bytesDone"_s).toInteger(), qint64(3 + 3));
    // The error field counts the failures against the stale files.
    QCOMPARE(summary.value(u"error"_s).toString(), u"1 of 2 stale files failed"_s);
    QCOMPARE(summary.value(u"checked"_s).toInt(), 55);
    QCOMPARE(summary.value(u"stale"_s).toInt(), 2);
    QCOMPARE(summary.value(u"fetched"_s).toInt(), 1);
    QCOMPARE(summary.value(u"failed"_s).toInt(), 1);
    // QJsonValue keeps every JSON number as a double, so isDouble only checks that elapsedMs is a
    // number.
    QVERIFY(summary.value(u"elapsedMs"_s).isDouble());
    const QJsonArray failures = summary.value(u"failures"_s).toArray();
    QCOMPARE(failures.size(), 1);
    // The failure names the file relative to the installation folder, not its full path.
    QCOMPARE(failures[0].toObject().value(u"file"_s).toString(), u"common.ini"_s);
    const QString message = failures[0].toObject().value(u"error"_s).toString();
    QVERIFY(!message.isEmpty());
    // Ties both outputs together: the same message follows the file name on standard error.
    QVERIFY(outcome.err.contains(u"common.ini: "_s + message));
}

// error is a substring the JSON error field must contain.
void UpdateCommandTest::jsonOnEveryExit_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error"); // text the error field must contain

    // Arguments shared by several rows, which then add the part that decides their exit.
    const QStringList share{u"--dir"_s, u"{dir}"_s, u"--share"_s, u"{share}"_s};
    // Even a parser error, met before any folder is looked at, must print a JSON object.
    QTest::newRow("unknown option")
        << QString() << QStringList{u"--force"_s} << 64 << u"Unknown option 'force'."_s;
    QTest::newRow("nothing to do") << QString() << share << 64 << u"nothing to do"_s;
    QTest::newRow("module outside the folder")
        << QString() << share + QStringList{u"--module"_s, u"../x.exe"_s} << 64
        << u"inside the installation folder"_s;
    // No source configured gives exit 3 in JSON mode as in plain mode.
    QTest::newRow("no source") << QString()
                               << QStringList{u"--dir"_s, u"{dir}"_s, u"--shared-files"_s} << 3
                               << u"No source configured"_s;
    // Only the installation folder is given, and it is missing, so the run ends with exit 2.
    QTest::newRow("folder missing")
        << QString() << QStringList{u"--dir"_s, u"{dir}/nowhere"_s, u"--shared-files"_s} << 2
        << u"installation folder"_s;
    // A missing share is reported in the JSON as "could not be listed".
    QTest::newRow("share missing") << QString()
                                   << QStringList{u"--dir"_s, u"{dir}"_s, u"--share"_s,
                                                  u"{share}/nowhere"_s, u"--shared-files"_s}
                                   << 2 << u"could not be listed"_s;
    // The empty-share layout reports that none of the 55 files were found.
    QTest::newRow("empty share") << u"empty share"_s << share + QStringList{u"--shared-files"_s}
                                 << 2 << u"holds none of the 55 files asked for"_s;
    // The module missing alongside the shared files and missing alone give the same error field.
    QTest::newRow("module in neither copy")
        << QString() << share + QStringList{u"--module"_s, u"Costs.exe"_s, u"--shared-files"_s} << 1
        << u"Costs.exe is in neither copy"_s;
    QTest::newRow("module alone in neither copy")
        << QString() << share + QStringList{u"--module"_s, u"Costs.exe"_s} << 1
        << u"Costs.exe is in neither copy"_s;
}

// Scripts read standard output: with --json it holds one object on every exit,
// with an error field whenever the exit is not 0.
void UpdateCommandTest::jsonOnEveryExit() {
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, error);

    Installation installation(setup);
    // --json goes at the end of every row's arguments; the installation folder is the working
    // directory.
    const Outcome outcome = runBinary(installation.expand(arguments + QStringList{u"--json"_s}),
                                      installation.dir.path());
    QCOMPARE(outcome.exitCode, exitCode);
    // Exactly one line: the output ends in a newline and holds no other, so the whole output is a
    // single JSON document.
    QVERIFY2(outcome.out.endsWith(u'\n') && outcome.out.count(u'\n') == 1, qPrintable(outcome.out));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(outcome.out.toUtf8(), &parseError);
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QString field = document.object().value(u"error"_s).toString();
    QVERIFY2(field.contains(error), qPrintable(field));
    QVERIFY(!outcome.err.isEmpty()); // people still read the reason there
}

// Starts the file-server binary on the share, reads its address from its output, then runs the
// command with both a share that does not exist and a padded url.
void UpdateCommandTest::urlWinsOverShare() {
    // A fresh folder: the server path creates no folders, so the command must make
    // the report folder itself as the launcher does at start-up.
    Installation installation{QString()};
    QProcess server;
    // Merging the channels finds the address whichever stream the server prints it on.
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(QStringLiteral(QUORVIA_FILESERVER_BINARY),
                 {u"--root"_s, installation.share.path(), u"--listen"_s, u"127.0.0.1:0"_s});
    QVERIFY(server.waitForStarted());
    // The guard stops the server on every return, including a failed check.
    const auto stopServer = qScopeGuard([&] {
        server.terminate();
        server.waitForFinished();
    });
    // It names its address on its first line.
    const QRegularExpression address(uR"(http://127\.0\.0\.1:\d+)"_s);
    QString banner;
    // Output may arrive in pieces, so it is gathered until the address matches or 20 s pass with
    // nothing new.
    while (!address.match(banner).hasMatch() && server.waitForReadyRead(20000))
        banner += QString::fromUtf8(server.readAll());
    // captured() is empty when there is no match, so the check below fails and prints what
    // arrived.
    const QString url = address.match(banner).captured();
    QVERIFY2(!url.isEmpty(), qPrintable(banner));

    // The share points nowhere, so exit 0 can only come from the url, which must also be trimmed
    // of the blanks around it.
    const Outcome outcome = runBinary(installation.expand(
        {u"--dir"_s, u"{dir}"_s, u"--share"_s, u"{share}/nowhere"_s, u"--url"_s,
         u"  "_s + url + u"  "_s, u"--module"_s, u"SysAdmin.exe"_s, u"--shared-files"_s}));
    QCOMPARE(outcome.exitCode, 0);
    // Only the start is compared, because the elapsed time varies.
    QVERIFY2(
        outcome.out.startsWith(u"checked 56, stale 3, fetched 3, failed 0, missing 0, elapsed "_s),
        qPrintable(outcome.out));
    QCOMPARE(outcome.err, QString()); // the download trace is off by default
    // The report file lands under Relatorio, which the command had to create in the fresh folder.
    QCOMPARE(fixtures::readFile(installation.dir.path() + u"/Relatorio/RelSysAdmin.rav"_s),
             QByteArray("rav"));
    // The installed module carries the central copy's age, not the time of the download.
    QCOMPARE(fixtures::ageOf(installation.dir.path() + u"/SysAdmin.exe"_s), centralAge());
}

// Only the 403 row turns on --json; its JSON branch compares the exact values of that row's
// record.
void UpdateCommandTest::refusedListing_data() {
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("err");

    QTest::newRow("401")
        << QByteArray("HTTP/1.1 401 Unauthorized")
        << QByteArray(R"({"status":401,"error":"Unauthorized","detail":"token"})") << false
        << u"refused the listing: status 401, error \"Unauthorized\", detail \"token\""_s;
    QTest::newRow("403 as JSON")
        << QByteArray("HTTP/1.1 403 Forbidden")
        << QByteArray(R"({"status":403,"error":"Forbidden","detail":"outside the root"})") << true
        << u"refused the listing: status 403, error \"Forbidden\", detail \"outside the root\""_s;
    QTest::newRow("404") << QByteArray("HTTP/1.1 404 Not Found")
                         << QByteArray(R"({"status":404,"error":"Not Found","detail":""})") << false
                         << u"refused the listing: status 404, error \"Not Found\", detail \"\""_s;
}

// One server answers every request with the row's status line and record as JSON.
void UpdateCommandTest::refusedListing() {
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, record);
    QFETCH(bool, json);
    QFETCH(QString, err);

    RawHttpServer server([&](const RawHttpServer::Request&) {
        return RawHttpServer::reply(statusLine, record, "application/json");
    });
    Installation installation{QString()};
    // A module present locally: a refused listing must not pass for "up to date".
    writeFile(installation.dir.path(), u"SysAdmin.exe"_s, "old");
    const QString url = QString::fromLatin1(server.baseUrl());
    QStringList arguments{u"--dir"_s, installation.dir.path(), u"--url"_s,
                          url,        u"--module"_s,           u"SysAdmin.exe"_s};
    // With --json the summary goes to standard output as an object, checked below instead of the
    // summary line.
    if (json)
        arguments << u"--json"_s;
    const Outcome outcome = runBinary(arguments);

    // Every refusal, whatever its status, gives exit 2.
    QCOMPARE(outcome.exitCode, 2);
    // The message is the source description, "file server " followed by the base url, then the
    // refusal text.
    QVERIFY2(outcome.err.contains(u"file server "_s + url + u' ' + err), qPrintable(outcome.err));
    if (json) {
        const QJsonObject summary = QJsonDocument::fromJson(outcome.out.toUtf8()).object();
        const QJsonObject refused = summary.value(u"refused"_s).toObject();
        QCOMPARE(refused.value(u"status"_s).toInt(), 403);
        QCOMPARE(refused.value(u"error"_s).toString(), u"Forbidden"_s);
        QCOMPARE(refused.value(u"detail"_s).toString(), u"outside the root"_s);
    } else {
        // Without --json the summary line still appears, counting the one module as checked and
        // nothing as stale.
        QVERIFY2(outcome.out.startsWith(u"checked 1, stale 0, fetched 0, failed 0"_s),
                 qPrintable(outcome.out));
    }
    // The locally installed module is left untouched after a refusal.
    QCOMPARE(fixtures::readFile(installation.dir.path() + u"/SysAdmin.exe"_s), QByteArray("old"));
}

// What a file server answers, against the exit codes and messages of the README:
// 1 for a module in neither copy, 2 for a listing that failed or was refused
// (with the server's own record) and for a central copy that lists nothing.
void UpdateCommandTest::serverVerdicts_data() {
    // An empty status line selects the row where no server is listening.
    QTest::addColumn<QByteArray>("statusLine"); // empty: nobody listens
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");       // standard error contains it; %1 is the address
    QTest::addColumn<QString>("jsonError"); // --json's error field contains it

    // A listing with one entry, common.ini, which is not the module asked for.
    const QByteArray listing = R"([{"fileName":"common.ini","age":"2022-06-23T20:50:25.000"}])";
    const QString unavailable = u"HTTP/1.1 503 Service Unavailable"_s;
    // The detail of the server's JSON record is appended in parentheses after the status line.
    QTest::newRow("503 with the server's record")
        << QByteArray("HTTP/1.1 503 Service Unavailable")
        << QByteArray(R"({"status":503,"error":"Service Unavailable","detail":"the root /srv/q )"
                      R"x(holds no files (a volume that is not mounted?)"})x")
        << 2
        << u"the file server %1 could not be listed, the installed files were used as they "
           u"are: "_s +
               unavailable + u" (the root /srv/q holds no files (a volume that is not mounted?))"_s
        << u"holds no files (a volume that is not mounted?)"_s;
    // A body that is not JSON adds nothing after the status line, so the expected text ends right
    // after it, with the newline.
    QTest::newRow("502 of a proxy")
        << QByteArray("HTTP/1.1 502 Bad Gateway") << QByteArray("<html>down</html>") << 2
        << u"the file server %1 could not be listed, the installed files were used as they "
           u"are: HTTP/1.1 502 Bad Gateway\n"_s
        << u"HTTP/1.1 502 Bad Gateway"_s;
    // The refusal names the server's status, error and detail, while the JSON error keeps the
    // status only.
    QTest::newRow("refused")
        << QByteArray("HTTP/1.1 403 Forbidden")
        << QByteArray(R"({"status":403,"error":"Forbidden","detail":"not yours"})") << 2
        << u"file server %1 refused the listing: status 403, error \"Forbidden\", detail \"not yours\""_s
        << u"refused the listing (status 403)"_s;
    // A 200 answer with an empty list counts as a central copy that holds none of the one file
    // asked for, which is exit 2.
    QTest::newRow("empty listing") << QByteArray("HTTP/1.1 200 OK") << QByteArray("[]") << 2
                                   << u"the file server %1 holds none of the 1 files asked for"_s
                                   << u"holds none of the 1 files asked for"_s;
    // A listing that lacks the module gives exit 1, the module being in neither copy.
    QTest::newRow("module not listed")
        << QByteArray("HTTP/1.1 200 OK") << listing << 1
        << u"Costs.exe: not in the central copy file server %1, nor in "_s
        << u"Costs.exe is in neither copy"_s;
    // With no listener the request itself fails, and the message starts with "REST request failed:
    // ".
    QTest::newRow("nobody listens") << QByteArray() << QByteArray() << 2
                                    << u"the file server %1 could not be listed, the installed "
                                       u"files were used as they are: REST request failed: "_s
                                    << u"REST request failed: "_s;
}

void UpdateCommandTest::serverVerdicts() {
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, body);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    QFETCH(QString, jsonError);

    // std::optional holds a server only for the rows that have a status line.
    std::optional<RawHttpServer> server;
    QString url;
    if (statusLine.isEmpty()) {
        // A port that was just let go: nobody listens there.
        const RawHttpServer gone([](const RawHttpServer::Request&) {
            return RawHttpServer::reply("HTTP/1.1 200 OK", "[]");
        });
        url = QString::fromLatin1(gone.baseUrl());
    } else {
        // The handler captures statusLine and body by reference; both live until the function
        // returns, after the binary has finished.
        server.emplace([&](const RawHttpServer::Request&) {
            return RawHttpServer::reply(statusLine, body, "application/json");
        });
        url = QString::fromLatin1(server->baseUrl());
    }
    Installation installation{QString()};
    const QStringList arguments{u"--dir"_s, installation.dir.path(), u"--url"_s,
                                url,        u"--module"_s,           u"Costs.exe"_s};
    // Run once plain and once with --json; both runs must give the same exit code.
    const Outcome outcome = runBinary(arguments);
    QCOMPARE(outcome.exitCode, exitCode);
    // arg fills %1 with the server's address.
    QVERIFY2(outcome.err.contains(err.arg(url)), qPrintable(outcome.err));

    const Outcome json = runBinary(arguments + QStringList{u"--json"_s});
    QCOMPARE(json.exitCode, exitCode);
    const QJsonObject object = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QVERIFY2(object.value(u"error"_s).toString().contains(jsonError), qPrintable(json.out));
}

// "MZ new" is 6 bytes against the 12 listed, so the size check fails; the other body has the right
// length but different bytes, so the SHA-256 check fails.
void UpdateCommandTest::checkedDownloadNamesFileAndReason_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reason");
    QTest::newRow("cut short") << QByteArray("MZ new")
                               << u"Received 6 bytes, the central copy has 12"_s;
    QTest::newRow("other bytes") << QByteArray("MZ new BUILX") << u"Received SHA-256 "_s;
}

// A file whose bytes are not the listed ones fails alone, and both the line on
// standard error and the JSON summary say which file and why.
void UpdateCommandTest::checkedDownloadNamesFileAndReason() {
    QFETCH(QByteArray, body);
    QFETCH(QString, reason);
    // The listing announces this content's size and hash, while the server sends the row's body
    // instead.
    const QByteArray central = "MZ new BUILD";
    const QByteArray digest = QCryptographicHash::hash(central, QCryptographicHash::Sha256).toHex();
    const QByteArray listing =
        R"([{"fileName":"SysAdmin.exe","age":"2022-06-23T20:50:25.000","size":12,"sha256":")" +
        digest + R"("}])";
    // Requests for the listing path get the listing; every other request, i.e. the download, gets
    // the row's body.
    RawHttpServer server([&](const RawHttpServer::Request& request) {
        if (request.target().startsWith("/folderlist"))
            return RawHttpServer::reply("HTTP/1.1 200 OK", listing, "application/json");
        return RawHttpServer::reply("HTTP/1.1 200 OK", body);
    });
    Installation installation{QString()};
    writeFile(installation.dir.path(), u"SysAdmin.exe"_s, "old");
    const Outcome outcome = runBinary({u"--dir"_s, installation.dir.path(), u"--url"_s,
                                       QString::fromLatin1(server.baseUrl()), u"--module"_s,
                                       u"SysAdmin.exe"_s, u"--json"_s});

    // One failed file gives exit 1, and the failure line carries the full installation path.
    QCOMPARE(outcome.exitCode, 1);
    QVERIFY2(outcome.err.contains(installation.dir.path() + u"/SysAdmin.exe: "_s + reason),
             qPrintable(outcome.err));
    const QJsonObject summary = QJsonDocument::fromJson(outcome.out.toUtf8()).object();
    QCOMPARE(summary.value(u"failed"_s).toInt(), 1);
    const QJsonObject failure = summary.value(u"failures"_s).toArray().at(0).toObject();
    QCOMPARE(failure.value(u"file"_s).toString(), u"SysAdmin.exe"_s);
    // The JSON error starts with the same reason as standard error.
    QVERIFY2(failure.value(u"error"_s).toString().startsWith(reason),
             qPrintable(failure.value(u"error"_s).toString()));
    // The failed download leaves the installed "old" file in place.
    QCOMPARE(fixtures::readFile(installation.dir.path() + u"/SysAdmin.exe"_s), QByteArray("old"));
}

// minRate -1 stands for "not given", since the option is an optional read with value_or(-1).
void UpdateCommandTest::minRateOption_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("problem"); // empty when valid
    QTest::addColumn<qint64>("minRate");  // -1: not given
    // The message quotes the raw value, blanks trimmed.
    const QString notARate = u"--min-rate takes a whole number of bytes per second, not '%1'"_s;
    QTest::newRow("not given") << QStringList{} << QString() << qint64(-1);
    QTest::newRow("bytes per second")
        << QStringList{u"--min-rate"_s, u"2048"_s} << QString() << qint64(2048);
    QTest::newRow("trimmed, after =")
        << QStringList{u"--min-rate= 512 "_s} << QString() << qint64(512);
    // Zero is accepted as a rate and reaches minRate as 0, unlike an absent option.
    QTest::newRow("no minimum") << QStringList{u"--min-rate"_s, u"0"_s} << QString() << qint64(0);
    // A negative number and a number with a unit are both refused with the same message.
    QTest::newRow("negative") << QStringList{u"--min-rate=-1"_s} << notARate.arg(u"-1"_s)
                              << qint64(-1);
    QTest::newRow("with a unit") << QStringList{u"--min-rate"_s, u"1k"_s} << notARate.arg(u"1k"_s)
                                 << qint64(-1);
}

void UpdateCommandTest::minRateOption() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, problem);
    QFETCH(qint64, minRate);
    QCommandLineParser parser;
    addUpdateOptions(parser);
    // --shared-files goes in front so that no row stops at "nothing to do", and the parser must
    // accept every row.
    QVERIFY(parser.parse(QStringList{u"quorvia-update"_s, u"--shared-files"_s} + arguments));
    const auto parsed = updateOptionsFrom(parser);
    if (const auto* found = std::get_if<QString>(&parsed)) {
        QCOMPARE(*found, problem);
        return;
    }
    QCOMPARE(QString(), problem);
    const auto& options = std::get<UpdateCommandOptions>(parsed);
    // value_or(-1) turns an absent minRate into -1 to match the column.
    QCOMPARE(options.minRate.value_or(-1), minRate);
}

// Each row writes its rate keys into the settings file, drips the listing one byte at a time and
// expects exit 2 with the given message.
void UpdateCommandTest::slowListingEndsTheRun_data() {
    QTest::addColumn<QByteArray>("settings"); // the rate keys of Quorvia.ini
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("listing"); // sent a byte at a time
    QTest::addColumn<int>("dripEveryMs");
    QTest::addColumn<QString>("error"); // on standard error; "%1" is the server's address
    // The 1 in this key comes back as "over 1 s" in the message.
    const QByteArray window = "Tempo Velocidade Minima=1\r\n";
    // An empty listing behind enough blanks to take minutes at this pace.
    const QByteArray endless = QByteArray(300, ' ') + "[]";
    // One byte every 300 ms is about 3 bytes/s, far below 1024; the 302 bytes would take about 90
    // s, so the run must stop on the rate.
    QTest::newRow("the minimum of Quorvia.ini")
        << "Velocidade Minima=1024\r\n" + window << QStringList{} << endless << 300
        << u"REST request failed: the listing of %1 came slower than 1024 bytes/s over 1 s"_s;
    // The settings file asks for no minimum, and --min-rate 2048 is the rate named in the message.
    QTest::newRow("--min-rate in place of Quorvia.ini")
        << "Velocidade Minima=0\r\n" + window << QStringList{u"--min-rate"_s, u"2048"_s} << endless
        << 300
        << u"REST request failed: the listing of %1 came slower than 2048 bytes/s over 1 s"_s;
    // Two bytes over three seconds, then the listing ends by itself.
    QTest::newRow("--min-rate 0: no minimum")
        << window << QStringList{u"--min-rate=0"_s} << QByteArray("[]") << 1500
        << u"the file server %1 holds none of the 1 files asked for"_s;
}

// A server that drips its listing, a byte now and then, never stalls: the run
// ends once the listing comes slower than the minimum rate, and says so.
void UpdateCommandTest::slowListingEndsTheRun() {
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, listing);
    QFETCH(int, dripEveryMs);
    QFETCH(QString, error);
    // The reply is built once and copied into the handler, which then hands the same drip reply to
    // every request.
    RawHttpServer::Reply reply =
        RawHttpServer::reply("HTTP/1.1 200 OK", listing, "application/json");
    reply.mode = RawHttpServer::Reply::Mode::Drip;
    reply.dripEvery = std::chrono::milliseconds(dripEveryMs);
    RawHttpServer server([reply](const RawHttpServer::Request&) { return reply; });
    Installation installation{QString()};
    const QString url = QString::fromLatin1(server.baseUrl());
    // No --url is given, so the server's address reaches the command only through the url key of
    // the settings file.
    writeFile(installation.dir.path(), u"Quorvia.ini"_s,
              "[Servidor]\r\nurl=" + url.toUtf8() + "\r\n" + settings);
    const Outcome outcome = runBinary(
        QStringList{u"--dir"_s, installation.dir.path(), u"--module"_s, u"SysAdmin.exe"_s} +
        arguments);
    // A slow listing and an empty listing both end with exit 2.
    QCOMPARE(outcome.exitCode, 2);
    QVERIFY2(outcome.err.contains(error.arg(url)), qPrintable(outcome.err));
}

// The source column picks one of four outages in the function's if chain; the other columns are
// substrings.
void UpdateCommandTest::outageKeepsInstalledFiles_data() {
    QTest::addColumn<QString>("source"); // "stopped", "503", "share missing", "share empty"
    QTest::addColumn<QString>("reason"); // in the JSON's "unreachable" field
    QTest::addColumn<QString>("err");    // on standard error
    QTest::newRow("file server stopped")
        << u"stopped"_s << u"Couldn't connect to server"_s << u"could not be listed"_s;
    QTest::newRow("file server answers 503")
        << u"503"_s << u"HTTP/1.1 503 Service Unavailable"_s << u"could not be listed"_s;
    QTest::newRow("share missing")
        << u"share missing"_s << u"The specified path was not found"_s << u"could not be listed"_s;
    QTest::newRow("share holds no files (not mounted)")
        << u"share empty"_s << u"holds no files (is it mounted?)"_s
        << u"holds none of the 1 files asked for: is it mounted"_s;
}

// An outage is exit 2 with "offline": true, and what is installed stays as it is.
void UpdateCommandTest::outageKeepsInstalledFiles() {
    QFETCH(QString, source);
    QFETCH(QString, reason);
    QFETCH(QString, err);
    // Constructed for every row but put in the arguments only by the "503" row.
    RawHttpServer unavailable([](const RawHttpServer::Request&) {
        return RawHttpServer::reply(
            "HTTP/1.1 503 Service Unavailable",
            R"({"status":503,"error":"Service Unavailable","detail":"holds no files"})",
            "application/json");
    });
    Installation installation{QString()};
    writeFile(installation.dir.path(), u"SysAdmin.exe"_s, "old");
    QStringList arguments{u"--dir"_s, installation.dir.path(), u"--module"_s, u"SysAdmin.exe"_s,
                          u"--json"_s};
    // The "stopped" row points the url at the port unusedLoopbackPort returns and expects the
    // connection to fail.
    if (source == u"stopped")
        arguments << u"--url"_s << u"http://127.0.0.1:%1"_s.arg(unusedLoopbackPort());
    else if (source == u"503")
        arguments << u"--url"_s << QString::fromLatin1(unavailable.baseUrl());
    else if (source == u"share missing")
        arguments << u"--share"_s << installation.share.filePath(u"nowhere"_s);
    else
        arguments << u"--share"_s << installation.share.filePath(u"mnt"_s);
    // Made for every row, but only the last branch points the share at this folder, which stays
    // empty.
    QDir(installation.share.path()).mkpath(u"mnt"_s);

    const Outcome outcome = runBinary(arguments);
    // Each outage gives exit 2, with the source's reason in "unreachable" and on standard error.
    QCOMPARE(outcome.exitCode, 2);
    QVERIFY2(outcome.err.contains(err), qPrintable(outcome.err));
    const QJsonObject summary = QJsonDocument::fromJson(outcome.out.toUtf8()).object();
    QCOMPARE(summary.value(u"offline"_s).toBool(), true);
    QVERIFY2(summary.value(u"unreachable"_s).toString().contains(reason),
             qPrintable(summary.value(u"unreachable"_s).toString()));
    // moduleInPlace is true because SysAdmin.exe is already installed, and its content stays
    // "old".
    QCOMPARE(summary.value(u"moduleInPlace"_s).toBool(), true);
    QVERIFY(summary.contains(u"error"_s));
    QCOMPARE(fixtures::readFile(installation.dir.path() + u"/SysAdmin.exe"_s), QByteArray("old"));
}

// The unit follows from the total: 512 of 2048 bytes prints as "0.5 of 2.0 KB". The rows show one
// decimal for 6 MB and 2 KB and none for 12 and 60 MB.
void UpdateCommandTest::progressLineText_data() {
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("stale");
    QTest::addColumn<qint64>("bytesDone");
    QTest::addColumn<qint64>("bytesQueued");
    QTest::addColumn<QString>("text");
    constexpr qint64 Mega = 1024 * 1024;
    // With no bytes queued the byte part is left out, and a total of one takes "file" in the
    // singular.
    QTest::newRow("one file, no sizes") << 0 << 1 << qint64(0) << qint64(0) << u"0 of 1 file"_s;
    // Totals under 1 KB are printed as plain bytes.
    QTest::newRow("bytes") << 0 << 2 << qint64(100) << qint64(300)
                           << u"0 of 2 files, 100 of 300 bytes"_s;
    QTest::newRow("kilobytes") << 1 << 2 << qint64(512) << qint64(2048)
                               << u"1 of 2 files, 0.5 of 2.0 KB"_s;
    QTest::newRow("megabytes") << 3 << 5 << 12 * Mega << 60 * Mega
                               << u"3 of 5 files, 12 of 60 MB"_s;
    // A done count above the total prints as the total: 7 MB of 6 MB shows "6.0 of 6.0 MB".
    QTest::newRow("never past the total")
        << 1 << 1 << 7 * Mega << 6 * Mega << u"1 of 1 file, 6.0 of 6.0 MB"_s;
}

// progressText reads fetched as the files done, stale as the file total, and the two byte
// counters.
void UpdateCommandTest::progressLineText() {
    QFETCH(int, done);
    update::RunSummary summary;
    summary.fetched = done;
    QFETCH(int, stale);
    summary.stale = stale;
    QFETCH(qint64, bytesDone);
    QFETCH(qint64, bytesQueued);
    summary.bytesDone = bytesDone;
    summary.bytesQueued = bytesQueued;
    QTEST(progressText(summary), "text");
}

// A QCoreApplication without GUI runs the slots, which is enough for QProcess and the local
// servers.
QTEST_GUILESS_MAIN(UpdateCommandTest)
#include "tst_update_command.moc"
