#pragma once

#include "command_line/command_line.h"

#include "update/update_run.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

class QCommandLineParser;
class QTextStream;

// Exit codes of the command.
namespace exit_codes {
inline constexpr int AllReplaced = 0;
inline constexpr int SomeFailed = 1;
inline constexpr int NotPrepared = 2;
inline constexpr int NoSource = 3;
inline constexpr int Usage = command_line::exitUsage; // wrong usage, as every tool of ours
} // namespace exit_codes

// What the command line asks for. A plain struct: one field per option.
struct UpdateCommandOptions {
    QString dir; // empty: the current folder
    std::optional<QString> share;
    std::optional<QString> url;
    QString module;
    bool sharedFiles = false;
    bool json = false;
    int waitSeconds = 120; // for another run on the same folder to end
    // Bytes a second a file server must at least send, in place of "Velocidade
    // Minima" of Quorvia.ini; 0 for no minimum.
    std::optional<qint64> minRate;
    // With a publisher's key: only check the files against the signed manifest
    // (Check), or fetch again every file that differs from it (Repair).
    update::TVerification::Mode verification = update::TVerification::Mode::Install;
};

// Declares the command's options on the parser (--help and --version are added
// by command_line::parse).
void addUpdateOptions(QCommandLineParser& parser);

// The options of a parsed command line, values trimmed. Returns the wrong-usage
// message instead when the line asks for nothing to do.
std::variant<UpdateCommandOptions, QString> updateOptionsFrom(const QCommandLineParser& parser);

// "checked N, stale N, fetched N, failed N, missing N, elapsed S.SSS s", with
// ", differ N" before the time when the files were held to a signed manifest.
QString summaryLine(const update::RunSummary& summary, bool verified = false);
// The progress line's text: "3 of 5 files, 12 of 60 MB".
QString progressText(const update::RunSummary& summary);
// One JSON object on one line; error (when not empty) as its "error" field.
QString summaryJson(const update::RunSummary& summary, const QString& error);
// The JSON object of a run that ended before it got going.
QString errorJson(const QString& error);
// From the run's verdict, the one the launcher starts a module by: a central
// copy that could not be listed (an outage, a refused listing) or without any of
// the files asked for 2, a
// failed file, a missing module, a file that differs from the signed manifest
// or a manifest that could not be used 1, else 0. A check that had no manifest
// to check against is 2.
int exitCodeFor(const update::RunSummary& summary,
                update::TVerification::Mode mode = update::TVerification::Mode::Install);
// What went wrong in a run, in one line; empty when nothing did.
QString runError(const update::RunSummary& summary, const QString& source);
// The lines standard error carries after a run: one per failure, the missing
// module, the refused listing, the manifest that could not be used, one per
// file that differs from the signed manifest.
QStringList problemLines(const update::RunSummary& summary, const QString& installFolder,
                         const QString& source);

// Runs one update run with the settings of the installation folder, waiting for
// its completion in the application's event loop (a QCoreApplication must exist).
// Writes the summary to out and failures, errors and (when progress is true) a
// progress line to err. Returns the exit code.
int runUpdateCommand(const UpdateCommandOptions& options, QTextStream& out, QTextStream& err,
                     bool progress);
