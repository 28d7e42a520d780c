/*
 * Implements the quorvia-update command: it declares the options, turns parsed options into
 * UpdateCommandOptions or a usage message, and carries a run through to an exit code.
 * runUpdateCommand first checks the installation folder and its Quorvia.ini in settingsFor. It
 * then runs either in this process under the folder's lock, or through the update service when
 * that service answers for the folder. Both paths yield a RunResult: a RunFailure ends at once
 * with its reason, while a RunSummary goes through reportRun and the shared run verdict. Progress
 * is one rewritten line on standard error.
 */
#include "update_command.h"
#include "platform/datetime.h"

#include "command_line/command_line.h"

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "update/fleet_report.h"
#include "update/remote_run.h"
#include "update/run_summary_json.h"
#include "update/run_verdict.h"
#include "update/server_settings.h"
#include "update/server_source.h"

#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Long option names, used both when declaring the options and when reading them back, so each name
// must match in the two places.
const QString DirOption = QStringLiteral("dir");
const QString ShareOption = QStringLiteral("share");
const QString UrlOption = QStringLiteral("url");
const QString ModuleOption = QStringLiteral("module");
const QString SharedFilesOption = QStringLiteral("shared-files");
const QString JsonOption = QStringLiteral("json");
const QString WaitOption = QStringLiteral("wait");
const QString VerifyOption = QStringLiteral("verify");
const QString RepairOption = QStringLiteral("repair");
const QString MinRateOption = QStringLiteral("min-rate");

} // namespace

// Only --wait has a default value, "120". That is why updateOptionsFrom can parse it without first
// asking isSet.
void addUpdateOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral(
        "Refreshes an installation folder from its central copy: the module executable\n"
        "and/or the shared support files whose central copy differs in time.\n"
        "\n"
        "Exit codes: 0 everything asked for is current, 1 some file failed or the module\n"
        "is in neither copy (whatever else is asked), 2 the run could not be prepared\n"
        "(folder missing, listing failed or refused by the server, a central copy that\n"
        "lists no file at all, another run held the folder past --wait), 3 no source\n"
        "configured, 64 wrong usage. With --json, standard output holds one JSON object\n"
        "on every exit, with an \"error\" field when the exit is not 0.\n"
        "\n"
        "With \"Chave Publica\" in Quorvia.ini only what the publisher signed (the\n"
        "central copy's quorvia-manifest.json and its minisign signature) is installed;\n"
        "a file that differs from it, or a manifest that cannot be used, exits 1. The\n"
        "shared support files are then the built-in list and the files the signed\n"
        "manifest marks shared (quorvia-publish --shared), installed as data files."));
    parser.addOptions({
        {DirOption, QStringLiteral("The installation folder (default: the current folder)."),
         QStringLiteral("DIR")},
        {ShareOption, QStringLiteral("The share folder, in place of \"Local Exe\" of Quorvia.ini."),
         QStringLiteral("PATH")},
        {UrlOption, QStringLiteral("The file-server address, in place of \"url\" of Quorvia.ini."),
         QStringLiteral("URL")},
        {ModuleOption, QStringLiteral("Refresh this module executable (name relative to DIR)."),
         QStringLiteral("NAME")},
        {SharedFilesOption, QStringLiteral("Refresh the shared support files.")},
        {JsonOption, QStringLiteral("Print the summary as one JSON object.")},
        {WaitOption,
         QStringLiteral("Wait this long for another run on the folder to end (default 120)."),
         QStringLiteral("SECONDS"), QStringLiteral("120")},
        {VerifyOption, QStringLiteral("Only hash the files against the signed manifest and list "
                                      "those that differ; fetch nothing.")},
        {RepairOption, QStringLiteral("Hash every file again and fetch those that differ from "
                                      "the signed manifest.")},
        {MinRateOption,
         QStringLiteral("End the run when the file server sends a listing or a file slower than "
                        "this, averaged over \"Tempo Velocidade Minima\" (default 30 s); in "
                        "place of \"Velocidade Minima\" of Quorvia.ini (default 1024, 0 for no "
                        "minimum)."),
         QStringLiteral("BYTES_PER_SECOND")},
    });
}

// Returns the first usage problem in a fixed order of checks. A blank --dir is therefore reported
// before a bad --wait, and a bad --wait before a missing target.
std::variant<UpdateCommandOptions, QString> updateOptionsFrom(const QCommandLineParser& parser) {
    // A variable that expanded to nothing must not turn into the current folder
    // or into "no module".
    for (const QString& name : {DirOption, ModuleOption})
        if (parser.isSet(name) && command_line::trimmedValue(parser, name).isEmpty())
            return QStringLiteral("--%1 needs a value that is not blank").arg(name);
    UpdateCommandOptions options;
    options.dir = command_line::trimmedValue(parser, DirOption);
    // share and url stay unset unless given. An empty --share still reaches settingsFor, which
    // then clears the remote path, whereas leaving the option out keeps the value from
    // Quorvia.ini.
    if (parser.isSet(ShareOption))
        options.share = command_line::trimmedValue(parser, ShareOption);
    if (parser.isSet(UrlOption))
        options.url = command_line::trimmedValue(parser, UrlOption);
    options.module = command_line::trimmedValue(parser, ModuleOption);
    // staysInside rejects a module name that would leave the installation folder. The message
    // quotes the trimmed name.
    if (!options.module.isEmpty() && !platform::staysInside(options.module))
        return QStringLiteral("--module names a file inside the installation folder, not '%1'")
            .arg(options.module);
    options.sharedFiles = parser.isSet(SharedFilesOption);
    options.json = parser.isSet(JsonOption);
    bool waitOk = false;
    // toInt fails on empty or non-numeric text, so "--wait abc" and "--wait -1" are both refused
    // while 0 is accepted. The message quotes the untrimmed value.
    options.waitSeconds = command_line::trimmedValue(parser, WaitOption).toInt(&waitOk);
    if (!waitOk || options.waitSeconds < 0)
        return QStringLiteral("--wait takes a number of seconds, not '%1'")
            .arg(parser.value(WaitOption));
    // minRate stays empty unless given, so the ini's "Velocidade Minima" applies. A given 0 is
    // accepted and passed on.
    if (parser.isSet(MinRateOption)) {
        bool rateOk = false;
        options.minRate = command_line::trimmedValue(parser, MinRateOption).toLongLong(&rateOk);
        if (!rateOk || *options.minRate < 0)
            return QStringLiteral("--min-rate takes a whole number of bytes per second, not '%1'")
                .arg(parser.value(MinRateOption));
    }
    // Checked after the values are parsed, so a malformed value is reported even when no target
    // was named.
    if (options.module.isEmpty() && !options.sharedFiles)
        return QStringLiteral("nothing to do: give --module NAME, --shared-files or both");
    if (parser.isSet(VerifyOption) && parser.isSet(RepairOption))
        return QStringLiteral("--verify and --repair do not go together");
    // Without either flag, verification keeps the default that UpdateCommandOptions sets.
    if (parser.isSet(VerifyOption))
        options.verification = update::TVerification::Mode::Check;
    else if (parser.isSet(RepairOption))
        options.verification = update::TVerification::Mode::Repair;
    return options;
}

// "missing" is 0 or 1, since only the one named module can be missing. Example: elapsedMs 1250
// ends the line with "elapsed 1.250 s". The "differ" count appears only when verified, which
// reportRun sets when a public key is configured.
QString summaryLine(const update::RunSummary& summary, bool verified) {
    QString line = QStringLiteral("checked %1, stale %2, fetched %3, failed %4, missing %5, ")
                       .arg(summary.checked)
                       .arg(summary.stale)
                       .arg(summary.fetched)
                       .arg(summary.failed)
                       .arg(summary.missingModule.isEmpty() ? 0 : 1);
    if (verified)
        line += QStringLiteral("differ %1, ").arg(summary.unverified.size());
    return line + QStringLiteral("elapsed %1 s")
                      .arg(static_cast<double>(summary.elapsedMs) / 1000.0, 0, 'f', 3);
}

namespace {

// Bytes in the unit that suits total: "512 of 900 KB", "12 of 60 MB".
QString byteCounts(qint64 done, qint64 total) {
    // Below 1024 bytes the counts are whole bytes. Otherwise they are in KB or MB according to
    // total, with one decimal under 10 units. Example: 524288 of 921600 gives "512 of 900 KB";
    // 1572864 of 5242880 gives "1.5 of 5.0 MB".
    constexpr qint64 Kilo = 1024;
    constexpr qint64 Mega = Kilo * 1024;
    if (total < Kilo)
        return QStringLiteral("%1 of %2 bytes").arg(done).arg(total);
    const bool mega = total >= Mega;
    const double unit = double(mega ? Mega : Kilo);
    const int decimals = total < 10 * (mega ? Mega : Kilo) ? 1 : 0;
    return QStringLiteral("%1 of %2 %3")
        .arg(double(done) / unit, 0, 'f', decimals)
        .arg(double(total) / unit, 0, 'f', decimals)
        .arg(mega ? QStringLiteral("MB") : QStringLiteral("KB"));
}

} // namespace

QString progressText(const update::RunSummary& summary) {
    // A failed file counts as dealt with, so the first figure reaches stale once every stale file
    // is fetched or failed. Example: fetched 3, failed 1, stale 10 gives "4 of 10 files".
    QString text = QStringLiteral("%1 of %2 %3")
                       .arg(summary.fetched + summary.failed)
                       .arg(summary.stale)
                       .arg(summary.stale == 1 ? QStringLiteral("file") : QStringLiteral("files"));
    // bytesDone is capped at bytesQueued, so the line never shows more done than queued. With
    // nothing queued, the byte part is left out.
    if (summary.bytesQueued > 0)
        text += QStringLiteral(", ") +
                byteCounts(std::min(summary.bytesDone, summary.bytesQueued), summary.bytesQueued);
    return text;
}

QString summaryJson(const update::RunSummary& summary, const QString& error) {
    return QString::fromUtf8(update::runSummaryJson(summary, error));
}

// nlohmann escapes quotes and control characters in the message, so any error text yields valid
// JSON with a single "error" key.
QString errorJson(const QString& error) {
    return QString::fromStdString(nlohmann::ordered_json{{"error", error.toStdString()}}.dump());
}

// Outcomes where the run could not compare (Unreachable, NoneCentrally, CannotCheck) give
// NotPrepared. NotInstalled, NotStarted and OlderVersion give SomeFailed. Only Current falls
// through to AllReplaced.
int exitCodeFor(const update::RunSummary& summary, update::TVerification::Mode mode) {
    // The launcher decides from the same verdict whether the module starts.
    switch (update::runVerdict(summary, mode).outcome) {
    case update::RunOutcome::Unreachable:
    case update::RunOutcome::NoneCentrally:
    case update::RunOutcome::CannotCheck:
        return exit_codes::NotPrepared;
    case update::RunOutcome::NotInstalled:
    case update::RunOutcome::NotStarted:
    case update::RunOutcome::OlderVersion:
        return exit_codes::SomeFailed;
    case update::RunOutcome::Current:
        break;
    }
    return exit_codes::AllReplaced;
}

// Text for the JSON error field. A refused listing is returned alone, and so is an unreachable one
// unless the central copy held none. Otherwise every problem found is joined with "; ", and the
// result is empty when there is none.
QString runError(const update::RunSummary& summary, const QString& source) {
    if (summary.refused)
        return QStringLiteral("%1 refused the listing (status %2)")
            .arg(source)
            .arg(summary.refused->status);
    if (!summary.unreachable.isEmpty() && !summary.centralHoldsNone)
        return QStringLiteral("the %1 could not be listed: %2").arg(source, summary.unreachable);
    QStringList parts;
    if (summary.centralHoldsNone)
        parts << QStringLiteral("the %1 holds none of the %2 files asked for")
                     .arg(source)
                     .arg(summary.checked);
    if (summary.failed != 0)
        parts
            << QStringLiteral("%1 of %2 stale files failed").arg(summary.failed).arg(summary.stale);
    if (!summary.missingModule.isEmpty())
        parts << QStringLiteral("%1 is in neither copy").arg(summary.missingModule);
    if (!summary.manifestProblem.isEmpty())
        parts << QStringLiteral("the signed manifest could not be used: %1")
                     .arg(summary.manifestProblem);
    if (summary.manifestExpired)
        parts << QStringLiteral("the signed manifest expired on %1")
                     .arg(platform::utcText(*summary.manifestExpired));
    if (!summary.unverified.isEmpty())
        parts << QStringLiteral("%1 files differ from the signed manifest")
                     .arg(summary.unverified.size());
    return parts.join(QStringLiteral("; "));
}

// The detailed counterpart of runError, one line per problem for standard error. Failed and
// unverified files appear as paths in the installation folder, with backslashes turned to "/"
// before QDir joins them: "lib\a.dll" in /srv/app gives "/srv/app/lib/a.dll: <error>".
QStringList problemLines(const update::RunSummary& summary, const QString& installFolder,
                         const QString& source) {
    QStringList lines;
    const QDir folder(installFolder);
    for (const update::FileFailure& failure : summary.failures)
        lines << folder.filePath(QString(failure.file).replace(u'\\', u'/')) +
                     QStringLiteral(": ") + failure.error;
    if (!summary.missingModule.isEmpty())
        lines << QStringLiteral("%1: not in the central copy %2, nor in %3")
                     .arg(summary.missingModule, source, folder.path());
    if (!summary.manifestProblem.isEmpty())
        lines << QStringLiteral("the signed manifest of the %1 could not be used: %2")
                     .arg(source, summary.manifestProblem);
    if (summary.manifestExpired)
        lines << QStringLiteral("the signed manifest of the %1 expired on %2: nothing is "
                                "installed until the publisher renews it")
                     .arg(source, platform::utcText(*summary.manifestExpired));
    for (const update::TUnverifiedFile& file : summary.unverified)
        lines << folder.filePath(QString(file.fileName).replace(u'\\', u'/')) +
                     QStringLiteral(": ") + file.problem;
    // The three listing cases exclude each other, and refused comes first. Unreachable is passed
    // over when centralHoldsNone is set, so that case gets the hint about mounting or the address.
    if (summary.refused)
        lines << QStringLiteral("%1 refused the listing: status %2, error \"%3\", detail \"%4\"")
                     .arg(source)
                     .arg(summary.refused->status)
                     .arg(summary.refused->error, summary.refused->detail);
    else if (!summary.unreachable.isEmpty() && !summary.centralHoldsNone)
        lines << QStringLiteral("the %1 could not be listed, the installed files were used as "
                                "they are: %2")
                     .arg(source, summary.unreachable);
    else if (summary.centralHoldsNone)
        // An empty share (one that failed to mount) or an empty listing must not
        // pass for "everything is current".
        lines << QStringLiteral("the %1 holds none of the %2 files asked for: is it mounted, "
                                "or is it the right address?")
                     .arg(source)
                     .arg(summary.checked);
    return lines;
}

namespace {

// The progress line on standard error: files and bytes as they go, cleared at the end.
class ProgressLine {
public:
    // When show is false nothing is ever written. clear then writes nothing either, since m_shown
    // stays false.
    ProgressLine(QTextStream& err, bool show) : m_err(err), m_show(show) {}

    void fileDone(const update::RunSummary& summary, const QString& file) {
        m_file = file;
        show(summary);
    }
    void bytesDone(const update::RunSummary& summary) { show(summary); }
    void clear() {
        // "\r" goes back to the start of the line and ESC [K erases to its end. Each update
        // therefore overwrites the previous one, and clear leaves the cursor on an empty line.
        if (m_shown)
            m_err << "\r\033[K" << Qt::flush;
    }

private:
    void show(const update::RunSummary& summary) {
        if (!m_show)
            return;
        m_shown = true;
        m_err << "\r\033[K" << progressText(summary);
        // bytesDone does not touch m_file, so byte updates keep naming the last file finished.
        if (!m_file.isEmpty())
            m_err << ' ' << m_file;
        m_err << Qt::flush;
    }

    QTextStream& m_err;
    const bool m_show;
    bool m_shown = false;
    QString m_file; // the last file dealt with
};

} // namespace

namespace {

// The installation folder must exist: a mistyped folder must not become a fresh
// installation. Returns the errno that tells why it is not a folder, or 0.
int folderProblem(const QString& dir) {
    // stat follows links, so a link to a folder is accepted. Anything that exists but is not a
    // folder gives ENOTDIR.
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// A settings file that is there but cannot be read must not pass for one that
// configures nothing. Returns the errno that tells why, or 0 (also when there
// is no file at all).
int settingsProblem(const QString& path) {
    // O_NONBLOCK keeps open from hanging on a FIFO. After fstat only a directory is refused; other
    // file types pass here.
    const platform::FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid())
        return errno == ENOENT ? 0 : errno;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

} // namespace

namespace {

// A run that ended before its summary: the exit code and why.
struct RunFailure {
    // Defaults to NotPrepared; only settingsFor's missing-source case uses another code.
    int exitCode = exit_codes::NotPrepared;
    QString error;
    bool reported = false; // a run that failed to start, which the fleet report names
};
using RunResult = std::variant<update::RunSummary, RunFailure>;

// The run made here, under the installation's lock.
RunResult runInProcess(const UpdateCommandOptions& options, const update::ServerSettings& settings,
                       const QString& dir, QTextStream& err, ProgressLine& progressLine) {
    // The wait is capped at one day, so the millisecond product stays within int: 24*3600*1000 is
    // 86,400,000, far below the int limit, whereas a huge --wait times 1000 would not be.
    update::UpdateRun run(settings);
    const QString source = run.sourceDescription();
    // One run at a time on a folder, whichever process runs it.
    switch (run.takeLock(std::min(options.waitSeconds, 24 * 3600) * 1000)) {
    case update::UpdateRun::Lock::Taken:
        break;
    case update::UpdateRun::Lock::Held: {
        const QString holder = run.lockHolder();
        return RunFailure{exit_codes::NotPrepared,
                          QStringLiteral("another update run holds the installation folder %1 "
                                         "(%2); gave up after %3 s.")
                              .arg(QDir(dir).absolutePath(),
                                   holder.isEmpty() ? QStringLiteral("holder unknown") : holder)
                              .arg(options.waitSeconds)};
    }
    case update::UpdateRun::Lock::Unavailable:
        return RunFailure{exit_codes::NotPrepared, run.lockError()};
    }

    // Signals are connected before start because start may already emit them. completed catches a
    // run that finishes inside start: finished then fires before loop.exec, and a quit sent before
    // the loop runs would be lost, leaving exec waiting forever.
    QObject::connect(&run, &update::UpdateRun::fileDone, &run,
                     [&](const QString& file) { progressLine.fileDone(run.summary(), file); });
    QObject::connect(&run, &update::UpdateRun::bytesProgress, &run,
                     [&] { progressLine.bytesDone(run.summary()); });
    QEventLoop loop;
    bool completed = false;
    QObject::connect(&run, &update::UpdateRun::finished, &loop, [&] {
        completed = true;
        loop.quit();
    });
    // A throw from start means the run never began. The failure is marked reported, so
    // runUpdateCommand sends it in the fleet report.
    try {
        run.start(options.module, options.sharedFiles, options.verification);
    } catch (const std::exception& e) {
        return RunFailure{exit_codes::NotPrepared,
                          QStringLiteral("the run could not be prepared from the ") + source +
                              QStringLiteral(": ") + platform::errorReport(e),
                          true};
    }
    // A report folder that cannot be created is only a warning; the run continues.
    if (!run.reportFolderProblem().isEmpty())
        err << "quorvia-update: cannot create the report folder " << run.reportFolderProblem()
            << '\n';
    if (!completed)
        loop.exec();
    return run.summary();
}

// The run asked of the update service that owns the installation.
RunResult runThroughService(const UpdateCommandOptions& options, const QString& dir,
                            ProgressLine& progressLine) {
    // The service reads its own Quorvia.ini: nobody points it elsewhere.
    if (options.share || options.url || options.minRate)
        return RunFailure{exit_codes::NotPrepared,
                          QStringLiteral("--share, --url and --min-rate cannot be given for %1: "
                                         "the update service updates it from its own Quorvia.ini")
                              .arg(QDir(dir).absolutePath())};
    // The request carries the absolute folder path, since the service does not share this
    // process's current folder.
    update::RemoteRun run(update::service::socketPath());
    QEventLoop loop;
    std::optional<QString> failure;
    // patience starts on the first waiting signal and is not restarted by later ones. filesQueued
    // stops it, so --wait bounds only the time spent waiting for the folder, not the transfer
    // itself.
    QTimer patience;
    patience.setSingleShot(true);
    patience.setInterval(std::chrono::seconds(std::min(options.waitSeconds, 24 * 3600)));
    QObject::connect(&run, &update::RemoteRun::waiting, &patience, [&] {
        if (!patience.isActive())
            patience.start();
    });
    QObject::connect(&run, &update::RemoteRun::filesQueued, &patience, &QTimer::stop);
    QObject::connect(&patience, &QTimer::timeout, &loop, [&] {
        failure = QStringLiteral("another update run holds the installation folder %1 (the "
                                 "update service's); gave up after %2 s.")
                      .arg(QDir(dir).absolutePath())
                      .arg(options.waitSeconds);
        loop.quit();
    });
    QObject::connect(&run, &update::RemoteRun::fileDone, &run,
                     [&](const QString& file) { progressLine.fileDone(run.summary(), file); });
    QObject::connect(&run, &update::RemoteRun::bytesProgress, &run,
                     [&] { progressLine.bytesDone(run.summary()); });
    // finished only quits the loop, while failed and the timeout set failure first. After exec,
    // failure alone tells a good end from a bad one.
    QObject::connect(&run, &update::RemoteRun::finished, &loop, &QEventLoop::quit);
    QObject::connect(&run, &update::RemoteRun::failed, &loop, [&](const QString& message) {
        failure = message;
        loop.quit();
    });
    run.start(
        {QDir(dir).absolutePath(), options.module, options.sharedFiles, options.verification});
    loop.exec();
    if (failure)
        return RunFailure{exit_codes::NotPrepared, *failure};
    return run.summary();
}

// The settings of the run: the folder's Quorvia.ini and what the command line
// puts in their place; why there can be no run otherwise.
std::variant<update::ServerSettings, RunFailure> settingsFor(const UpdateCommandOptions& options,
                                                             const QString& dir) {
    // Checks run in order: folder, then readability of the settings file, then reading the
    // settings. Command-line values replace those from the file only when given.
    if (const int problem = folderProblem(dir); problem != 0)
        return RunFailure{exit_codes::NotPrepared, QStringLiteral("installation folder ") +
                                                       platform::pathDetail(dir, problem)};
    const QString settingsFile = QDir(dir).filePath(update::SettingsFileName);
    if (const int problem = settingsProblem(settingsFile); problem != 0)
        return RunFailure{exit_codes::NotPrepared,
                          QStringLiteral("cannot read the settings file ") +
                              platform::pathDetail(settingsFile, problem)};
    update::ServerSettings settings = update::readServerSettings(dir);
    // A given but empty --share clears remotePath, leaving only the url as a source. Otherwise the
    // path gets a trailing separator.
    if (options.share)
        settings.remotePath =
            options.share->isEmpty() ? QString() : platform::withTrailingSeparator(*options.share);
    if (options.url)
        settings.url = *options.url;
    if (options.minRate)
        settings.minRate = *options.minRate;
    // Checked before the source, so --verify without a key is reported even when no source is
    // configured either.
    if (options.verification != update::TVerification::Mode::Install &&
        settings.publicKey.isEmpty())
        return RunFailure{exit_codes::NotPrepared,
                          QStringLiteral("--verify and --repair need the publisher's key: \"Chave "
                                         "Publica\" in section \"Servidor\" of %1")
                              .arg(settingsFile)};
    // hasNoSource is tested after the overrides, so --share or --url can supply the source the
    // file lacks. This case alone exits NoSource instead of NotPrepared.
    if (update::hasNoSource(settings))
        return RunFailure{exit_codes::NoSource,
                          QStringLiteral("No source configured: neither a share folder (\"Local "
                                         "Exe\") nor a server address (\"url\") in section "
                                         "\"Servidor\" of %1, and no --share or --url given.")
                              .arg(settingsFile)};
    return settings;
}

// The run's problems on standard error, its summary on standard output.
int reportRun(const UpdateCommandOptions& options, const update::ServerSettings& settings,
              const update::RunSummary& summary, QTextStream& out, QTextStream& err) {
    // Problems are written and flushed on standard error before the summary reaches standard
    // output. The JSON form carries runError's text, while the plain line shows "differ" only when
    // a public key is set, whatever the mode.
    const QString source = update::sourceDescription(settings);
    for (const QString& line : problemLines(summary, settings.localPath, source))
        err << line << '\n';
    err.flush();
    const bool verified = !settings.publicKey.isEmpty();
    out << (options.json ? summaryJson(summary, runError(summary, source))
                         : summaryLine(summary, verified))
        << '\n';
    out.flush();
    return exitCodeFor(summary, options.verification);
}

} // namespace

int runUpdateCommand(const UpdateCommandOptions& options, QTextStream& out, QTextStream& err,
                     bool progress) {
    // Every early end writes its reason on standard error and, for scripts, as
    // the one JSON object of standard output.
    const auto fail = [&](const RunFailure& failure) {
        err << "quorvia-update: " << failure.error << '\n';
        err.flush();
        if (options.json) {
            out << errorJson(failure.error) << '\n';
            out.flush();
        }
        return failure.exitCode;
    };
    // updateOptionsFrom refuses a blank --dir, so empty here means not given, and the current
    // folder is used.
    const QString dir = options.dir.isEmpty() ? QDir::currentPath() : options.dir;
    const std::variant<update::ServerSettings, RunFailure> prepared = settingsFor(options, dir);
    if (const auto* failure = std::get_if<RunFailure>(&prepared))
        return fail(*failure);
    const update::ServerSettings& settings = std::get<update::ServerSettings>(prepared);

    ProgressLine progressLine(err, progress);
    // The service reports the runs it makes; a run made here is reported here,
    // unless it only looked: a check is no event in the workstation's life.
    const bool inProcess = !update::service::answersFor(dir);
    const bool reported = inProcess && options.verification != update::TVerification::Mode::Check;
    const RunResult result = inProcess ? runInProcess(options, settings, dir, err, progressLine)
                                       : runThroughService(options, dir, progressLine);
    // Cleared before any failure or summary text, so those messages begin on an empty line of
    // standard error.
    progressLine.clear();
    if (const auto* failure = std::get_if<RunFailure>(&result)) {
        const int code = fail(*failure);
        // Only a start that threw is sent to the fleet, and only for in-process runs that are not
        // checks. Lock failures are not sent. The report carries an empty summary with the error
        // text.
        if (reported && failure->reported)
            update::sendFleetReport(settings, update::RunSummary{}, {{}, failure->error});
        return code;
    }
    const update::RunSummary& summary = std::get<update::RunSummary>(result);
    const int code = reportRun(options, settings, summary, out, err);
    // After the summary is out: a script waits for the report, never a person.
    if (reported)
        update::sendFleetReport(settings, summary, {});
    return code;
}
