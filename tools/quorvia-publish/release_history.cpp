/*
 * Keeps the list of published releases in releases.json, in the publisher folder under root. The
 * constructor makes or opens that folder without following links, checks its owner and mode, takes
 * an exclusive lock for as long as the object lives, and then reads the file. read either fills
 * the list or records why the file is damaged. add inserts a release in order and marks the list
 * changed. write replaces the file whole, first moving a damaged one aside.
 */
#include "release_history.h"

#include "platform/datetime.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "protocol/central_names.h"

#include <QFile>
#include <QRandomGenerator>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const FileName = "releases.json";
const char* const DamagedName = "releases.json.damaged";
// Thousands of releases take a few hundred KiB; anything near this is no history.
constexpr qint64 MaxHistoryBytes = qint64{16} * 1024 * 1024;
// Both parse and toJson use it; parse refuses any other value.
constexpr int Format = 1;

[[noreturn]] void fail(const QString& path, int error) {
    throw EHistoryError(platform::pathDetail(path, error));
}

// Only the publishing account may change what decides the next release.
QString ownershipProblem(const struct stat& info) {
    // The owner must be the effective user, and no group or other write bit may be set.
    if (info.st_uid != ::geteuid())
        return QStringLiteral(
                   "belongs to another account (uid %1) than the one publishing (uid %2)")
            .arg(info.st_uid)
            .arg(::geteuid());
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("can be written by other accounts than its owner");
    return {};
}

// Strict: the top level has exactly the two keys and each entry exactly three. Release numbers
// must rise strictly, so 3 after 3 is refused; that keeps the list sorted and free of duplicates.
std::vector<PublishedRelease> parse(const QByteArray& bytes) {
    const auto refuse = [](const QString& why) {
        throw EHistoryError(why);
    };
    // With exceptions off, broken JSON becomes a discarded value instead of a throw.
    const nlohmann::json top = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr,
                                                     /*allow_exceptions=*/false);
    if (top.is_discarded())
        refuse(QStringLiteral("not JSON"));
    if (!top.is_object() || top.size() != 2 || !top.contains("format") || !top.contains("releases"))
        refuse(QStringLiteral("not an object of \"format\" and \"releases\""));
    if (top["format"] != Format)
        refuse(QStringLiteral("not format %1").arg(Format));
    if (!top["releases"].is_array())
        refuse(QStringLiteral("\"releases\" is not a list"));
    std::vector<PublishedRelease> releases;
    for (const nlohmann::json& entry : top["releases"]) {
        const QString which = QStringLiteral("entry %1").arg(releases.size() + 1);
        if (!entry.is_object() || entry.size() != 3 || !entry.contains("release") ||
            !entry.contains("files") || !entry.contains("written"))
            refuse(which + QStringLiteral(" is not an object of \"release\", \"files\" and "
                                          "\"written\""));
        // nlohmann stores non-negative integers as unsigned, so -1 and 2.5 both fail here, and 0
        // is refused separately.
        if (!entry["release"].is_number_unsigned() || entry["release"].get<std::uint64_t>() == 0)
            refuse(which + QStringLiteral(": \"release\" is not a whole number from 1 on"));
        PublishedRelease release;
        release.release = entry["release"].get<std::uint64_t>();
        if (!releases.empty() && release.release <= releases.back().release)
            refuse(which + QStringLiteral(": release %1 does not follow release %2")
                               .arg(release.release)
                               .arg(releases.back().release));
        // A string that sha256FromHex does not accept gives nothing, and so does a value that is
        // not a string.
        const auto files = entry["files"].is_string()
                               ? platform::sha256FromHex(
                                     QByteArray::fromStdString(entry["files"].get<std::string>()))
                               : std::nullopt;
        if (!files)
            refuse(which + QStringLiteral(": \"files\" is not a SHA-256 in lower-case hex"));
        release.files = *files;
        if (!entry["written"].is_string())
            refuse(which + QStringLiteral(": \"written\" is not a time"));
        // Only checked to be a string, not parsed as a time.
        release.written = QString::fromStdString(entry["written"].get<std::string>());
        releases.push_back(std::move(release));
    }
    return releases;
}

// Two releases give "{\"format\":1,\"releases\":[", then "\n{...}", ",\n{...}", then "\n]}\n". An
// empty list gives "[\n]}\n". ordered_json keeps the key order release, files, written.
QByteArray toJson(const std::vector<PublishedRelease>& releases) {
    // One release a line, for whoever looks at it.
    QByteArray out = "{\"format\":" + QByteArray::number(Format) + ",\"releases\":[";
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const nlohmann::ordered_json entry{
            {"release", releases[i].release},
            {"files", platform::Sha256::hex(releases[i].files).toStdString()},
            {"written", releases[i].written.toStdString()}};
        out += (i == 0 ? "\n" : ",\n") + QByteArray::fromStdString(entry.dump());
    }
    return out + "\n]}\n";
}

} // namespace

ReleaseHistory::ReleaseHistory(const QString& root)
    : m_folderPath(platform::childPath(root, QString::fromLatin1(protocol::PublisherFolderName))),
      m_filePath(platform::childPath(m_folderPath, QString::fromLatin1(FileName))) {
    const platform::FileDescriptor rootFd(
        ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid())
        fail(root, errno);
    const std::string folderName(protocol::PublisherFolderName);
    // An existing folder is accepted; a new one is made 0700.
    if (::mkdirat(rootFd.get(), folderName.c_str(), 0700) != 0 && errno != EEXIST)
        fail(m_folderPath, errno);
    m_folder = platform::FileDescriptor(::openat(rootFd.get(), folderName.c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // errno is saved before fstatat, so a symbolic link gets its own message and any other error
    // reports the open's own cause.
    if (!m_folder.valid()) {
        const int error = errno;
        struct stat link {};
        if (::fstatat(rootFd.get(), folderName.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(link.st_mode))
            throw EHistoryError(m_folderPath +
                                QStringLiteral(" is a symbolic link, which is never followed"));
        fail(m_folderPath, error);
    }
    struct stat info {};
    if (::fstat(m_folder.get(), &info) != 0)
        fail(m_folderPath, errno);
    // Owner and mode are checked on the opened descriptor, the same folder the later file
    // operations go through.
    if (const QString problem = ownershipProblem(info); !problem.isEmpty())
        throw EHistoryError(m_folderPath + QStringLiteral(" ") + problem);
    // Made by hand, say: nobody else needs to read it.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(m_folder.get(), 0700) != 0)
        fail(m_folderPath, errno);
    // LOCK_NB makes a second publisher fail at once instead of waiting. The lock stays held while
    // m_folder is open.
    if (::flock(m_folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throw EHistoryError(QStringLiteral("another quorvia-publish is publishing %1 (it holds "
                                               "the lock of %2)")
                                    .arg(root, m_folderPath));
        fail(m_folderPath, errno);
    }
    // Reading happens only after the lock is held.
    read();
}

void ReleaseHistory::read() {
    // Without waiting: a pipe in its place must not hang.
    const platform::FileDescriptor file(::openat(
        m_folder.get(), FileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // No file leaves the history empty with m_exists false. A link (ELOOP from O_NOFOLLOW) counts
    // as damage; any other error throws.
    if (!file.valid()) {
        if (errno == ENOENT)
            return;
        if (errno != ELOOP)
            fail(m_filePath, errno);
        m_exists = true;
        m_damage = QStringLiteral("a symbolic link, not a file");
        return;
    }
    m_exists = true;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        fail(m_filePath, errno);
    // Ownership is checked only for a regular file; other kinds reach readCapped's NotRegular and
    // become damage.
    if (S_ISREG(info.st_mode))
        if (const QString problem = ownershipProblem(info); !problem.isEmpty())
            throw EHistoryError(m_filePath + QStringLiteral(" ") + problem);
    const platform::CappedRead read = platform::readCapped(file.get(), MaxHistoryBytes);
    // Damage is recorded so that write can move the file aside and replace it; a failed stat or
    // read throws instead.
    switch (read.problem) {
    case platform::CappedRead::Problem::None:
        break;
    case platform::CappedRead::Problem::NotRegular:
        m_damage = QStringLiteral("not a regular file");
        return;
    case platform::CappedRead::Problem::TooLarge:
    case platform::CappedRead::Problem::Grew:
        m_damage = QStringLiteral("larger than %1 MiB").arg(MaxHistoryBytes / 1024 / 1024);
        return;
    case platform::CappedRead::Problem::CannotLook:
    case platform::CappedRead::Problem::ReadFailed:
        fail(m_filePath, read.error);
    }
    // A parse error becomes damage, and m_releases is left as it was, so highest gives nothing.
    try {
        m_releases = parse(read.bytes);
    } catch (const EHistoryError& e) {
        m_damage = e.message();
    }
}

// The last entry is the highest, because parse requires rising numbers and add inserts in order.
std::optional<std::uint64_t> ReleaseHistory::highest() const {
    if (m_releases.empty())
        return std::nullopt;
    return m_releases.back().release;
}

const PublishedRelease* ReleaseHistory::find(std::uint64_t release) const {
    const auto it = std::find_if(m_releases.cbegin(), m_releases.cend(),
                                 [release](const auto& r) { return r.release == release; });
    return it == m_releases.cend() ? nullptr : &*it;
}

// A release already listed is left alone, even if files differs, and m_changed is not set.
// Insertion goes before the first higher number: adding 4 to 1, 2, 5 gives 1, 2, 4, 5.
void ReleaseHistory::add(std::uint64_t release, const QByteArray& files, qint64 when) {
    if (find(release))
        return;
    const auto at = std::find_if(m_releases.cbegin(), m_releases.cend(),
                                 [release](const auto& r) { return r.release > release; });
    m_releases.insert(at, {release, files, platform::utcText(when)});
    m_changed = true;
}

QString ReleaseHistory::damagedPath() const {
    return platform::childPath(m_folderPath, QString::fromLatin1(DamagedName));
}

// A random 64-bit hex name with O_EXCL keeps the temporary from clashing with another file. The
// temporary is written, set to exactly 0600 regardless of umask, synced and closed, with each
// failure checked. Then a damaged file is renamed aside (a missing one is fine), and the temporary
// is renamed over releases.json. On failure the temporary is removed and the error thrown.
void ReleaseHistory::write() {
    const QByteArray temporary = QByteArray(FileName) + '.' +
                                 QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
                                 ".tmp";
    platform::FileDescriptor fd(::openat(m_folder.get(), temporary.constData(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600));
    if (!fd.valid())
        fail(m_filePath, errno);
    const QByteArray bytes = toJson(m_releases);
    int failed = platform::writeAll(fd.get(), bytes.constData(), std::size_t(bytes.size()));
    if (failed == 0 && ::fchmod(fd.get(), 0600) != 0)
        failed = errno;
    if (failed == 0 && ::fsync(fd.get()) != 0)
        failed = errno;
    if (!fd.close() && failed == 0)
        failed = errno;
    // The damaged file stays for whoever wants to see what it held.
    if (failed == 0 && !m_damage.isEmpty() &&
        ::renameat(m_folder.get(), FileName, m_folder.get(), DamagedName) != 0 && errno != ENOENT)
        failed = errno;
    if (failed == 0 &&
        ::renameat(m_folder.get(), temporary.constData(), m_folder.get(), FileName) != 0)
        failed = errno;
    if (failed != 0) {
        ::unlinkat(m_folder.get(), temporary.constData(), 0);
        fail(m_filePath, failed);
    }
    // Syncing the folder makes the renames durable before the state is reset.
    if (::fsync(m_folder.get()) != 0)
        fail(m_folderPath, errno);
    m_damage.clear();
    m_exists = true;
    m_changed = false;
}
