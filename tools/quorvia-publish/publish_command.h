#pragma once

#include "command_line/command_line.h"

#include "protocol/manifest.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <variant>

class QCommandLineParser;
class QTextStream;

// Exit codes of the command.
namespace publish_exit_codes {
inline constexpr int Done = 0;        // written (and signed), or the folder matches its manifest
inline constexpr int Differs = 1;     // a file changed while read or cannot be read, or
                                      // --check found differences
inline constexpr int NotPossible = 2; // the folder, the manifest or the history of the releases
                                      // cannot be read or written, or signing failed
inline constexpr int Usage = command_line::exitUsage; // also a --release that would write a
                                                      // number again with other files
} // namespace publish_exit_codes

struct PublishOptions {
    QString root;
    bool check = false;
    QString secretKey; // empty: not signed
    bool json = false;
    // The release number to write; without it, one above the highest
    // published (the history's and the manifest's in the folder; 1 for the
    // first).
    std::optional<std::uint64_t> release;
    int validDays = 90; // the manifest expires this long after it is written
    // Write the previous manifest's release and files again with a new expiry
    // (the folder must still match them).
    bool renew = false;
    // Files to mark, or no longer mark, as shared support files ("/"
    // separators); the previous manifest's marks are kept otherwise.
    QStringList shared;
    QStringList unshared;
};

void addPublishOptions(QCommandLineParser& parser);

// The options of a parsed command line, or the wrong-usage message.
std::variant<PublishOptions, QString> publishOptionsFrom(const QCommandLineParser& parser);

// What was found in the folder, or why it cannot be listed: a file that changed
// while it was read, one that cannot be read. Names that cannot be central
// names and case twins are left out, as the server leaves them out.
struct CentralCopy {
    std::vector<protocol::ManifestFile> files;
    QStringList problems; // one line each, naming the file
    QStringList skipped;  // one line each, naming the name and why
};

// Reads every file below root with the file server's catalogue (the manifest
// and its signature are left out), then walks the tree once more: a file whose
// version changed since it was read is a problem too. Throws std::runtime_error
// when the folder cannot be read.
CentralCopy readCentralCopy(const QString& root);

// Runs the command; writes the result to out and the problems to err. Returns
// the exit code.
int runPublishCommand(const PublishOptions& options, QTextStream& out, QTextStream& err);
