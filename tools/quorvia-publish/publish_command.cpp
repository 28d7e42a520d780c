/*
 * Makes, checks and signs the manifest of a central copy. readCentralCopy walks the folder twice
 * and keeps only files that read cleanly and did not change between the walks. runPublishCommand
 * then either compares them with the manifest in the folder (check) or hands them to
 * publishRelease. publishRelease settles the release number against ReleaseHistory and records it
 * there before publish writes the manifest, its pieces and the signature. Any problem found in the
 * folder stops both paths before anything is written.
 */
#include "publish_command.h"
#include "publish_pieces.h"

#include "release_history.h"

#include "catalogue/file_catalogue.h"
#include "catalogue/served_root.h"

#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "protocol/central_names.h"
#include "protocol/shared_file_names.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

#include <nlohmann/json.hpp>

#include <QSet>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Option names shared by addPublishOptions and publishOptionsFrom, so that declaring and reading
// an option cannot disagree; Program begins every message this command writes.
const QString RootOption = QStringLiteral("root");
const QString CheckOption = QStringLiteral("check");
const QString SignOption = QStringLiteral("sign");
const QString JsonOption = QStringLiteral("json");
const QString ReleaseOption = QStringLiteral("release");
const QString ValidDaysOption = QStringLiteral("valid-days");
const QString RenewOption = QStringLiteral("renew");
const QString SharedOption = QStringLiteral("shared");
const QString UnsharedOption = QStringLiteral("unshare");
const QString Program = QStringLiteral("quorvia-publish: ");

using catalogue::FileCatalogue;
using protocol::Manifest;

// Every path shown in a message is built here, through platform::childPath.
QString inRoot(const QString& root, const QString& name) {
    return platform::childPath(root, name);
}

// Why a file read from the catalogue cannot be listed, or empty.
QString problemOf(const FileCatalogue::File& file) {
    // readCentralCopy treats any non-empty result as a problem, and a single problem stops the
    // whole publish or check.
    switch (file.state) {
    case FileCatalogue::File::Digest::Changed:
        return QStringLiteral("changed while it was read");
    case FileCatalogue::File::Digest::Unsettled:
        return QStringLiteral("is being written (its change time is too recent to read it)");
    case FileCatalogue::File::Digest::Unreadable:
        return QStringLiteral("cannot be read");
    case FileCatalogue::File::Digest::Known:
        break;
    }
    return {};
}

// minisign in place of this process's standard output, which stays the
// command's own: its prompt and messages go to standard error, the terminal
// stays its input for the password. Returns the error, or empty.
QString sign(const QString& secretKey, const QStringList& files) {
    // The path found on PATH goes to posix_spawn, which does not search again; when nothing is
    // found the message names the package to install.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("minisign"));
    if (tool.isEmpty())
        return QStringLiteral("minisign is not installed (Debian package minisign)");
    const QByteArray toolPath = QFile::encodeName(tool);
    const QByteArray key = QFile::encodeName(secretKey);
    // One minisign for every file: the password is asked once.
    std::vector<QByteArray> names;
    for (const QString& file : files)
        names.push_back(QFile::encodeName(file));
    // Builds "minisign -S -s KEY -m FILE...". The pointers refer to the buffers of key and names,
    // which live until the function returns, so they stay valid for the spawn.
    std::vector<char*> argv{const_cast<char*>("minisign"), const_cast<char*>("-S"),
                            const_cast<char*>("-s"), const_cast<char*>(key.constData()),
                            const_cast<char*>("-m")};
    for (QByteArray& name : names)
        argv.push_back(name.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 runs only in the child: whatever minisign prints on its standard output lands on
    // standard error, and this process's standard output stays free for the command's own result,
    // such as its JSON object.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, toolPath.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return QStringLiteral("minisign cannot be started: ") +
               platform::systemErrorMessage(spawned);
    int status = 0;
    pid_t waited = -1;
    // Retried when a signal interrupts the wait, so the child's status is not lost.
    do
        waited = ::waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    // Only a normal exit with status 0 counts as signed; a child ended by a signal shows exit
    // status -1 in the message.
    if (waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    return QStringLiteral("minisign did not sign %1 (exit status %2)")
        .arg(files.join(QStringLiteral(", ")))
        .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The manifest now in root, or why it cannot be read (errno's text included).
std::variant<Manifest, QString> readManifestIn(const QString& root) {
    const QString path = inRoot(root, protocol::manifestFileName());
    // Without waiting: a pipe in its place must not hang.
    const platform::FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // errno is read straight after the failed open, before anything else can change it.
    if (!file.valid())
        return QStringLiteral("cannot read the manifest ") + platform::pathDetail(path, errno);
    try {
        // Any EManifestError thrown while reading or parsing becomes a message that begins with
        // the manifest's path; the caller decides whether that message is fatal.
        return Manifest::fromJson(protocol::readManifestBytes(file.get()));
    } catch (const protocol::EManifestError& e) {
        return path + QStringLiteral(": ") + e.message();
    }
}

// Marks the shared support files among files: those the previous manifest
// marked, those options add, less those it takes off. Returns why not, or empty.
QString markShared(std::vector<protocol::ManifestFile>& files,
                   const std::optional<Manifest>& previous, const PublishOptions& options,
                   QTextStream& err) {
    QSet<QString> marked; // by file key, as a workstation tells its files apart
    // Marks carried over from the previous manifest let a publish without --shared keep them.
    if (previous)
        for (const protocol::ManifestFile& file : previous->files())
            if (file.shared)
                marked.insert(protocol::centralNameKey(file.name));
    // Each --shared name must match, by key, a file found in the folder. The first name that
    // matches none returns before any file's mark is set.
    for (const QString& name : options.shared) {
        const QString key = protocol::centralNameKey(name);
        const bool held = std::any_of(files.cbegin(), files.cend(), [&](const auto& file) {
            return protocol::centralNameKey(file.name) == key;
        });
        if (!held)
            return QStringLiteral("--shared names %1, which is not in the folder")
                .arg(inRoot(options.root, name));
        marked.insert(key);
    }
    // Applied after the carried-over marks and after --shared. publishOptionsFrom has already
    // refused a key named by both options, so their order cannot matter here; unsharing a name
    // that carries no mark changes nothing.
    for (const QString& name : options.unshared)
        marked.remove(protocol::centralNameKey(name));
    // Every file's mark is set again from the set, so a mark on a name that is no longer in the
    // folder simply goes away.
    for (protocol::ManifestFile& file : files) {
        file.shared = marked.contains(protocol::centralNameKey(file.name));
        // A mark an older manifest made by hand, say, on a name never fetched.
        if (const QString problem =
                file.shared ? protocol::sharedNameProblem(file.name) : QString();
            !problem.isEmpty()) {
            err << Program << "note: no longer marked shared: " << problem << '\n';
            file.shared = false;
        }
    }
    return {};
}

// Names of the shared files in manifest order, for the "shared" array of the JSON result.
std::vector<std::string> sharedNames(const Manifest& manifest) {
    std::vector<std::string> names;
    for (const protocol::ManifestFile& file : manifest.files())
        if (file.shared)
            names.push_back(file.name.toStdString());
    return names;
}

qsizetype sharedCount(const Manifest& manifest) {
    return std::count_if(manifest.files().cbegin(), manifest.files().cend(),
                         [](const protocol::ManifestFile& file) { return file.shared; });
}

// A manifest with no expiry is shown as time 0 in platform::utcText's form.
QString expiresText(const Manifest& manifest) {
    return platform::utcText(manifest.expires().value_or(0));
}

// Exits NotPossible when the folder's manifest cannot be read, Differs when any difference is
// found, and Done otherwise. The JSON object gives the manifest's path, how many files were found
// and each difference by name.
int check(const QString& root, const Manifest& found, bool json, QTextStream& out,
          QTextStream& err) {
    const QString path = inRoot(root, protocol::manifestFileName());
    const auto read = readManifestIn(root);
    if (const auto* problem = std::get_if<QString>(&read)) {
        err << Program << *problem << '\n';
        return publish_exit_codes::NotPossible;
    }
    const Manifest& listed = std::get<Manifest>(read);
    // The manifest read from the folder is the reference, and the files just read are what is
    // compared against it.
    const std::vector<protocol::ManifestDifference> differences =
        protocol::manifestDifferences(listed, found.files());
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const protocol::ManifestDifference& d : differences)
            list.push_back({{"name", d.name.toStdString()}, {"difference", d.what.toStdString()}});
        out << QString::fromStdString(nlohmann::ordered_json{
                   {"manifest", path.toStdString()},
                   {"files", found.files().size()},
                   {"differences", list}}.dump())
            << '\n';
    } else {
        for (const protocol::ManifestDifference& d : differences)
            out << d.name << ": " << d.what << '\n';
    }
    return differences.empty() ? publish_exit_codes::Done : publish_exit_codes::Differs;
}

// What the pieces step did, on standard error: the manifest stands without it.
void reportPieces(const publish_pieces::Outcome& pieces, bool notSigned, QTextStream& err) {
    // A pieces problem is only reported; the manifest is already written and the exit code does
    // not change.
    if (!pieces.problem.isEmpty()) {
        err << Program << "note: no pieces were made (" << pieces.problem
            << "): workstations fetch whole files\n";
        return;
    }
    // Given only when pieces were made but nothing is being signed.
    if (notSigned)
        err << Program << "note: sign " << pieces.piecesFile
            << " with the manifest (minisign -Sm MANIFEST PIECES): workstations use pieces only "
               "once it is signed\n";
}

// Writes the manifest, then the pieces, then signs both in one minisign run. Because writing comes
// first, a signing failure leaves a written and unsigned manifest, which the message says, and the
// exit is NotPossible.
int publish(const PublishOptions& options, const Manifest& found, QTextStream& out,
            QTextStream& err) {
    const QString path = inRoot(options.root, protocol::manifestFileName());
    // Serialised once: the same bytes are written to the file and handed to writePieces, so the
    // pieces are made from exactly the manifest on disk.
    const QByteArray bytes = found.toJson();
    try {
        platform::replaceFileContent(path, bytes);
    } catch (const std::exception& e) {
        err << Program << "cannot write " << path << ": " << platform::errorReport(e) << '\n';
        return publish_exit_codes::NotPossible;
    }
    // The signature path is used only for the stale-signature note; an old signature file is never
    // removed.
    const QString signature = inRoot(options.root, protocol::manifestSignatureFileName());
    const publish_pieces::Outcome pieces =
        publish_pieces::writePieces(options.root, found, bytes, err);
    reportPieces(pieces, options.secretKey.isEmpty(), err);
    QStringList toSign{path};
    // The pieces file is signed only when writePieces reports one.
    if (!pieces.piecesFile.isEmpty())
        toSign << pieces.piecesFile;
    if (!options.secretKey.isEmpty()) {
        if (const QString problem = sign(options.secretKey, toSign); !problem.isEmpty()) {
            err << Program << problem << "; " << path << " was written and is not signed\n";
            return publish_exit_codes::NotPossible;
        }
    } else if (QFile::exists(signature)) {
        err << Program << "note: " << signature
            << " was made for the previous manifest; sign the new one (--sign)\n";
    }
    const qsizetype shared = sharedCount(found);
    // Shown only when something is marked shared and no key was given.
    if (shared != 0 && options.secretKey.isEmpty())
        err << Program
            << "note: workstations fetch the files marked shared only once the "
               "manifest is signed with the key of their Quorvia.ini\n";
    // Either one JSON object or one summary line goes to standard output; notes and problems stay
    // on standard error.
    if (options.json)
        out << QString::fromStdString(
                   nlohmann::ordered_json{{"manifest", path.toStdString()},
                                          {"release", found.release()},
                                          {"expires", expiresText(found).toStdString()},
                                          {"files", found.files().size()},
                                          {"shared", sharedNames(found)},
                                          {"signed", !options.secretKey.isEmpty()}}
                       .dump())
            << '\n';
    else
        out << "wrote " << path << ": release " << found.release() << ", " << found.files().size()
            << " files" << (shared == 0 ? QString() : QStringLiteral(" (%1 shared)").arg(shared))
            << (options.secretKey.isEmpty() ? QString() : QStringLiteral(", signed"))
            << ", expires " << expiresText(found) << '\n';
    return publish_exit_codes::Done;
}

// Why release may not be written with these files (the digest of their list),
// or empty: a release is written again only with the files it was published
// with, and none below the highest published unless it was published with
// them. Sets lower when release is allowed but below the highest.
QString releaseProblem(const ReleaseHistory& history, std::uint64_t release,
                       const QByteArray& files, bool& lower) {
    // Example: with 3 and 5 recorded, release 4 sets lower and, since 4 was never published, is
    // refused as at or below 5; release 5 with the same file-list digest passes; release 6 passes.
    // With an empty history, lower stays false and only a recorded release can be refused.
    const std::optional<std::uint64_t> highest = history.highest();
    lower = highest && release < *highest;
    if (const PublishedRelease* before = history.find(release)) {
        // The same release may be written again only with the same file-list digest, as when
        // renewing or publishing again unchanged.
        if (before->files == files)
            return {};
        return QStringLiteral("release %1 was published on %2 with other files; the highest "
                              "release published is %3 (%4)")
            .arg(release)
            .arg(before->written)
            .arg(*highest)
            .arg(history.filePath());
    }
    if (highest && release <= *highest)
        return QStringLiteral("release %1 was not published with these files, and the highest "
                              "release published is %2 (%3)")
            .arg(release)
            .arg(*highest)
            .arg(history.filePath());
    return {};
}

// Writes the manifest of files under the next release (or the one asked for,
// or the one renewed), after recording it in the history of the releases
// published: a crash in between leaves a release recorded and not written,
// never one written and not recorded.
int publishRelease(const PublishOptions& options, std::vector<protocol::ManifestFile> files,
                   QTextStream& out, QTextStream& err) {
    // Held, with the history's lock, until the manifest is written and signed.
    std::optional<ReleaseHistory> history;
    // Opening the history can throw; nothing has been written at that point.
    try {
        history.emplace(options.root);
    } catch (const EHistoryError& e) {
        err << Program << "no manifest written: " << e.message() << '\n';
        return publish_exit_codes::NotPossible;
    }
    // Starting again from nothing would let a number be written twice: only
    // the administrator can say where to go on from.
    const bool damaged = !history->damage().isEmpty();
    // With --release the publish goes ahead on a damaged history, which then starts again from
    // that release.
    if (damaged && !options.release) {
        err << Program << "no manifest written: " << history->filePath() << " is damaged ("
            << history->damage()
            << "). It holds the releases published here, so that none is written twice with "
               "other files: publish with --release N, one above the highest release any "
               "workstation accepted (quorvia-fleet lists them), and it starts again from N "
               "(the damaged file is kept as "
            << history->damagedPath() << ")\n";
        return publish_exit_codes::NotPossible;
    }

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Example: the default of 90 days puts the expiry 7,776,000 seconds after now.
    const std::optional<qint64> expires = now + qint64{options.validDays} * 24 * 3600;
    // The previous manifest is read only when one exists or --renew asks for it; with --renew and
    // no manifest, the open error becomes the "nothing to renew" message.
    const bool manifestThere =
        QFileInfo::exists(inRoot(options.root, protocol::manifestFileName()));
    std::optional<Manifest> previous;
    QString previousProblem;
    if (manifestThere || options.renew) {
        auto read = readManifestIn(options.root);
        if (auto* problem = std::get_if<QString>(&read))
            previousProblem = std::move(*problem);
        else
            previous = std::move(std::get<Manifest>(read));
    }
    // A manifest published before there was a history, or by hand since, was
    // published with its files as far as anyone can tell. One from the past
    // (below the highest recorded) changes nothing.
    if (previous && previous->release() > history->highest().value_or(0))
        history->add(previous->release(), protocol::fileListDigest(*previous), now);

    std::uint64_t release = 0;
    // Renewing needs a readable previous manifest that the folder still matches exactly; its
    // release and its files, marks included, are reused.
    if (options.renew) {
        if (!previous) {
            err << Program << "nothing to renew: " << previousProblem << '\n';
            return publish_exit_codes::NotPossible;
        }
        const auto differences = protocol::manifestDifferences(*previous, files);
        if (!differences.empty()) {
            // Only the first difference is named.
            err << Program << "the folder no longer matches release " << previous->release() << " ("
                << differences.front().name << ": " << differences.front().what
                << "); publish a new release instead of renewing\n";
            return publish_exit_codes::Differs;
        }
        release = previous->release();
        // The same files with the same marks: what the workstations accepted.
        files = previous->files();
    } else {
        // On this path an unreadable manifest does not stop the publish: previous stays empty, so
        // only the --shared names are marked.
        if (!previousProblem.isEmpty()) {
            // Written all the same (a damaged manifest is replaced).
            err << Program << previousProblem;
            // The advice is added only when the release would fall back to 1, with no --release
            // given and nothing recorded.
            if (!options.release && !history->highest())
                err << "; writing release 1: give --release N, higher than any release "
                       "published, or workstations that took one refuse it";
            err << "; the files it marked shared are marked no more: give them again with "
                   "--shared\n";
        }
        // Above every release recorded, whatever manifest lies in the folder.
        release = options.release.value_or(history->highest().value_or(0) + 1);
        if (const QString problem = markShared(files, previous, options, err); !problem.isEmpty()) {
            err << Program << "no manifest written: " << problem << '\n';
            return publish_exit_codes::Differs;
        }
    }
    Manifest found;
    try {
        // The Manifest constructor may refuse the files; that is reported as Differs.
        found = Manifest(std::move(files), release, expires);
    } catch (const protocol::EManifestError& e) {
        err << Program << options.root << ": " << e.message() << '\n';
        return publish_exit_codes::Differs;
    }

    // This digest is both what releaseProblem compares and what the history records for the
    // release.
    const QByteArray digest = protocol::fileListDigest(found);
    bool lower = false;
    // A renewal can also be refused here: the history holds its release with another file-list
    // digest, so the manifest in the folder is not what was published under that number.
    if (const QString problem = releaseProblem(*history, release, digest, lower);
        !problem.isEmpty()) {
        err << Program << "no manifest written: " << problem;
        if (options.renew) {
            err << "; " << protocol::manifestFileName()
                << " is not what was published: publish a new release instead of renewing\n";
            return publish_exit_codes::Differs;
        }
        err << "; leave out --release to publish release " << *history->highest() + 1 << '\n';
        // A refused --release is a usage error (64); a refused renewal above is Differs.
        return publish_exit_codes::Usage;
    }
    if (lower)
        err << Program << "note: release " << release << " is below release " << *history->highest()
            << ", the highest published: workstations that accepted a higher one refuse it\n";
    history->add(release, digest, now);
    // The history is written only when it reports a change, or when it was damaged, so that the
    // damaged file is replaced from this release on.
    if (history->changed() || damaged) {
        try {
            // A failed write stops before the manifest is written, keeping the rule that a release
            // is recorded before it is written.
            history->write();
        } catch (const EHistoryError& e) {
            err << Program << "no manifest written: cannot record release " << release << ": "
                << e.message() << '\n';
            return publish_exit_codes::NotPossible;
        }
        if (damaged)
            err << Program << "note: the damaged history was kept as " << history->damagedPath()
                << "; the history starts again from release " << release << '\n';
    }
    return publish(options, found, out, err);
}

} // namespace

// Registers every option; the description's exit codes are the publish_exit_codes values returned
// below.
void addPublishOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral(
        "Writes the manifest of a central copy (quorvia-manifest.json: the name, size and\n"
        "SHA-256 of every file), checks a central copy against it, and signs it.\n"
        "\n"
        "Names the file server neither lists nor serves (one no workstation could\n"
        "hold, case twins) are left out, each named on standard error.\n"
        "\n"
        "A release number names one set of files for ever: the releases published are\n"
        "kept in DIR/.quorvia-publish (never served), and each publish takes one above\n"
        "the highest of them and of the manifest in the folder.\n"
        "\n"
        "Exit codes: 0 written, or no difference found; 1 a file changed while it was\n"
        "read or cannot be read, or differs from the manifest; 2 the folder, the\n"
        "manifest or the history of the releases cannot be read or written, or signing\n"
        "failed; 64 wrong usage, or a --release published before with other files or\n"
        "below the highest published."));
    parser.addOptions({
        {RootOption, QStringLiteral("The central copy's folder."), QStringLiteral("DIR")},
        {CheckOption, QStringLiteral("Compare the folder with its manifest; write nothing.")},
        {SignOption, QStringLiteral("Sign the manifest with minisign and this secret key."),
         QStringLiteral("SECRETKEYFILE")},
        {JsonOption, QStringLiteral("Print the result as one JSON object.")},
        {ReleaseOption,
         QStringLiteral("Write this release number (default: one above the highest "
                        "published); refused at or below the highest published unless it "
                        "was published with these files. Give it when the history of the "
                        "releases is damaged."),
         QStringLiteral("N")},
        {ValidDaysOption,
         QStringLiteral("The manifest expires this many days after it is written (default 90)."),
         QStringLiteral("DAYS"), QStringLiteral("90")},
        {RenewOption, QStringLiteral("Write the previous manifest's release and files again "
                                     "with a new expiry; the folder must still match them.")},
        {SharedOption,
         QStringLiteral("Mark this file as a shared support file, which every workstation "
                        "fetches with the built-in ones once the manifest is signed; the marks "
                        "are kept from one publish to the next (repeatable)."),
         QStringLiteral("NAME")},
        {UnsharedOption, QStringLiteral("No longer mark this file as shared (repeatable)."),
         QStringLiteral("NAME")},
    });
}

// Returns the first problem found, as usage text, in the order the checks run; a PublishOptions is
// returned only when every check passes.
std::variant<PublishOptions, QString> publishOptionsFrom(const QCommandLineParser& parser) {
    PublishOptions options;
    options.root = command_line::trimmedValue(parser, RootOption);
    if (options.root.isEmpty())
        return QStringLiteral("give the central copy's folder with --root DIR");
    options.check = parser.isSet(CheckOption);
    options.secretKey = command_line::trimmedValue(parser, SignOption);
    if (parser.isSet(SignOption) && options.secretKey.isEmpty())
        return QStringLiteral("--sign needs a value that is not blank");
    if (options.check && !options.secretKey.isEmpty())
        return QStringLiteral("--check writes nothing and signs nothing: leave out --sign");
    options.json = parser.isSet(JsonOption);
    if (parser.isSet(ReleaseOption)) {
        bool ok = false;
        options.release = command_line::trimmedValue(parser, ReleaseOption).toULongLong(&ok);
        // 0 is refused because releases start at 1, as the default numbering shows.
        if (!ok || *options.release == 0)
            return QStringLiteral("--release takes a whole number from 1 on, not '%1'")
                .arg(parser.value(ReleaseOption));
        if (options.check)
            return QStringLiteral("--check writes nothing: leave out --release");
    }
    bool daysOk = false;
    // --valid-days always has a value, its default "90", so only a bad or out-of-range value
    // fails; the largest, 3660 days, is 316,224,000 seconds.
    options.validDays = command_line::trimmedValue(parser, ValidDaysOption).toInt(&daysOk);
    if (!daysOk || options.validDays < 1 || options.validDays > 3660)
        return QStringLiteral("--valid-days takes a number of days from 1 to 3660, not '%1'")
            .arg(parser.value(ValidDaysOption));
    options.renew = parser.isSet(RenewOption);
    if (options.renew && (options.check || options.release))
        return QStringLiteral("--renew keeps the release it renews: leave out --check and "
                              "--release");
    // Names as a download asks for them; a backslash is the installation's way.
    const auto names = [&parser](const QString& option) {
        QStringList list;
        for (const QString& value : parser.values(option))
            list << QString(value.trimmed()).replace(u'\\', u'/');
        return list;
    };
    options.shared = names(SharedOption);
    options.unshared = names(UnsharedOption);
    // Only --shared names are checked against sharedNameProblem; an --unshare name needs only to
    // match a key.
    for (const QString& name : std::as_const(options.shared))
        if (const QString problem = protocol::sharedNameProblem(name); !problem.isEmpty())
            return QStringLiteral("--shared '%1' cannot be a shared support file: %2")
                .arg(name, problem);
    // By key, as a workstation tells its files apart: --shared A with
    // --unshare a would else leave the mark to whichever is applied last.
    for (const QString& unshared : std::as_const(options.unshared))
        for (const QString& shared : std::as_const(options.shared))
            if (protocol::centralNameKey(shared) == protocol::centralNameKey(unshared))
                return shared == unshared
                           ? QStringLiteral("--shared and --unshare both name '%1'").arg(shared)
                           : QStringLiteral("--shared '%1' and --unshare '%2' name the same file")
                                 .arg(shared, unshared);
    // --shared and --unshare are refused with --check, which writes nothing, and with --renew,
    // which keeps the marks it renews.
    if (!options.shared.isEmpty() || !options.unshared.isEmpty()) {
        if (options.check)
            return QStringLiteral("--check writes nothing: leave out --shared and --unshare");
        if (options.renew)
            return QStringLiteral("--renew signs the same files and marks again: leave out "
                                  "--shared and --unshare");
    }
    return options;
}

CentralCopy readCentralCopy(const QString& root) {
    // The catalogue reads through the descriptor that ServedRoot holds for root; either may throw,
    // which runPublishCommand reports as an unreadable folder.
    const catalogue::ServedRoot served(root);
    FileCatalogue catalogue(root, served.fd());
    CentralCopy copy;
    // The names the server would neither list nor serve are in no manifest.
    catalogue.setSkipObserver([&copy](const QString& line) { copy.skipped << line; });
    const std::vector<FileCatalogue::File> read = catalogue.everyFile();
    // Once more: the versions already read keep their digests, so this costs a
    // walk, and anything that changed after it was read shows.
    std::map<QByteArray, platform::FileVersion> again;
    // Keyed by the name's bytes on disk, so the two walks are matched name by name.
    for (const FileCatalogue::File& file : catalogue.everyFile())
        again.emplace(file.onDisk, file.version);

    for (const FileCatalogue::File& file : read) {
        // The manifest is never listed in itself.
        if (protocol::isManifestItself(QFile::decodeName(file.onDisk)))
            continue;
        const QString name = QFile::decodeName(file.onDisk);
        const auto now = again.find(file.onDisk);
        QString problem = problemOf(file);
        // A file that is gone in the second walk, or whose version differs there, is a problem
        // even when its digest was read cleanly.
        if (problem.isEmpty() && (now == again.end() || !(now->second == file.version)))
            problem = QStringLiteral("changed while the folder was read");
        // Matched entries are removed, so what is left afterwards is only what the first walk did
        // not see.
        if (now != again.end())
            again.erase(now);
        if (problem.isEmpty())
            copy.files.push_back({name, file.version.size, file.digest});
        else
            copy.problems << inRoot(root, name) + QStringLiteral(": ") + problem;
    }
    // Example: a file created between the two walks exists only in again and is reported as having
    // appeared.
    for (const auto& [onDisk, version] : again)
        if (!protocol::isManifestItself(QFile::decodeName(onDisk)))
            copy.problems << inRoot(root, QFile::decodeName(onDisk)) +
                                 QStringLiteral(": appeared while the folder was read");
    return copy;
}

int runPublishCommand(const PublishOptions& options, QTextStream& out, QTextStream& err) {
    CentralCopy copy;
    try {
        copy = readCentralCopy(options.root);
    } catch (const std::exception& e) {
        err << Program << "cannot read the folder " << options.root << ": "
            << platform::errorReport(e) << '\n';
        return publish_exit_codes::NotPossible;
    }
    for (const QString& line : std::as_const(copy.skipped))
        err << Program << "skipped " << line << '\n';
    // Every problem is printed before the single summary line; any one of them ends both check and
    // publish with Differs.
    for (const QString& line : copy.problems)
        err << line << '\n';
    if (!copy.problems.isEmpty()) {
        err << Program << (options.check ? "nothing compared: " : "no manifest written: ")
            << copy.problems.size() << " file(s) could not be listed\n";
        return publish_exit_codes::Differs;
    }
    if (options.check) {
        Manifest found;
        try {
            // For a comparison the manifest is built from the files alone, with no release or
            // expiry.
            found = Manifest(std::move(copy.files));
        } catch (const protocol::EManifestError& e) {
            err << Program << options.root << ": " << e.message() << '\n';
            return publish_exit_codes::Differs;
        }
        return check(options.root, found, options.json, out, err);
    }
    // Files are moved into publishRelease, which may still change their shared marks before the
    // manifest is made.
    return publishRelease(options, std::move(copy.files), out, err);
}
