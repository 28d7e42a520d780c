#include "catalogue/served_root.h"

#include "platform/errors.h"
#include "platform/paths.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <climits>
#include <dirent.h>

#include <fcntl.h>
#include <unistd.h>

namespace catalogue {

namespace {

// Calls visit with each part of name between "\" and "/" separators, empty ones
// left out, until it returns false; whether every part was visited.
template <class Visit> bool forEachPart(std::string_view name, Visit visit) {
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = name.find_first_of("\\/", begin);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view part = name.substr(begin, end - begin);
        begin = end + 1;
        if (!part.empty() && !visit(part))
            return false;
    }
    return true;
}

void appendPart(QByteArray& path, std::string_view part) {
    if (!path.isEmpty())
        path += '/';
    path.append(part.data(), static_cast<qsizetype>(part.size()));
}

// The entry of the folder dirFd named like part without regard to case, by the
// central file key; an exact match wins. Empty when there is none, and when two
// entries share the key (case twins are served under no spelling). Names that
// cannot be central names are never found.
QByteArray findEntry(int dirFd, const QByteArray& part) {
    struct stat st {};
    if (::fstatat(dirFd, part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return part;
    FileDescriptor listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listFd.valid())
        return {};
    const Directory dir = listDirectory(std::move(listFd));
    if (!dir)
        return {};
    const QString wanted = protocol::centralNameKey(QString::fromUtf8(part));
    QByteArray found;
    while (const dirent* e = ::readdir(dir.get())) {
        const QByteArrayView entry(e->d_name);
        if (!protocol::centralNameProblem(entry, u'/').isEmpty() ||
            protocol::centralNameKey(QString::fromUtf8(entry)) != wanted)
            continue;
        if (!found.isEmpty())
            return {};
        found = e->d_name;
    }
    return found;
}

} // namespace

namespace {

// The path /proc gives the object open as fd; empty when it cannot tell.
QByteArray pathOfDescriptor(int fd) {
    char buffer[PATH_MAX + 1];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    return n > 0 && static_cast<size_t>(n) < sizeof buffer ? QByteArray(buffer, n) : QByteArray();
}

} // namespace

bool isHiddenName(std::string_view name, bool serveDotfiles) {
    bool atTop = true;
    return !forEachPart(name, [&](std::string_view part) {
        if (part == ".")
            return true;
        const bool hidden = isHiddenPart(part, atTop, serveDotfiles);
        atTop = false;
        return !hidden;
    });
}

bool reachesHiddenName(int rootFd, int fd, const QByteArray& onDisk, bool serveDotfiles) {
    const QByteArray root = pathOfDescriptor(rootFd);
    const QByteArray where = pathOfDescriptor(fd);
    if (root.isEmpty() || where.isEmpty())
        return isHiddenName(std::string_view(onDisk.constData(), std::size_t(onDisk.size())),
                            serveDotfiles) ||
               !reachedWithoutLinks(rootFd, onDisk, fd);
    if (where == root)
        return false;
    const QByteArray beneath = root == "/" ? root : root + '/';
    // Renamed or removed since it was opened: where it lies cannot be told.
    if (!where.startsWith(beneath))
        return true;
    return isHiddenName(std::string_view(where.constData() + beneath.size(),
                                         static_cast<std::size_t>(where.size() - beneath.size())),
                        serveDotfiles);
}

bool reachedWithoutLinks(int rootFd, const QByteArray& onDisk, int fd) {
    FileDescriptor at(::openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const QByteArray& part : onDisk.split('/')) {
        if (part.isEmpty() || !at.valid())
            continue;
        at = FileDescriptor(::openat(at.get(), part.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat reached {};
    struct stat opened {};
    return at.valid() && ::fstat(at.get(), &reached) == 0 && ::fstat(fd, &opened) == 0 &&
           reached.st_dev == opened.st_dev && reached.st_ino == opened.st_ino;
}

ServedRoot::ServedRoot(const QString& path, bool serveDotfiles)
    : m_path(path), m_serveDotfiles(serveDotfiles) {
    m_fd = FileDescriptor(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_fd.valid())
        throw std::runtime_error(platform::systemErrorText(errno).toStdString());
    // A folder that opens may still refuse a listing of its entries.
    const Directory dir = listDirectory(
        FileDescriptor(::openat(m_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!dir)
        throw std::runtime_error(platform::systemErrorText(errno).toStdString());
    errno = 0;
    const bool listed = ::readdir(dir.get()) != nullptr || errno == 0;
    const int readError = errno;
    if (!listed)
        throw std::runtime_error(platform::systemErrorText(readError).toStdString());
}

ResolvedName ServedRoot::resolve(const QString& name, NameKind kind) const {
    const QByteArray utf8 = name.toUtf8();
    return resolveBytes(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                        kind, true);
}

ResolvedName ServedRoot::resolveFile(std::string_view name) const {
    // Bytes that are not UTF-8 name nothing: read as text they would become
    // replacement characters, that is another name.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
        const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        if (text.toUtf8() != QByteArrayView(name.data(), static_cast<qsizetype>(name.size())))
            return {};
    }
    return resolveBytes(name, NameKind::File, false);
}

ResolvedName ServedRoot::resolveBytes(std::string_view name, NameKind kind, bool withNames) const {
    ResolvedName result;
    const bool network = name.starts_with("\\\\") || name.starts_with("//");
    const bool drive = name.size() >= 2 && name[1] == ':';
    if (network || drive || hasControlCharacters(name)) {
        result.outcome = ResolvedName::Outcome::Forbidden;
        return result;
    }
    if (name.starts_with('\\') || name.starts_with('/')) {
        if (kind == NameKind::File) {
            result.outcome = ResolvedName::Outcome::Forbidden;
            return result;
        }
        name.remove_prefix(1);
    }
    // Every part is checked, in order, before anything is opened; the name as
    // given is the first guess at its spelling on disk.
    QByteArray onDisk;
    const bool allowed = forEachPart(name, [&](std::string_view part) {
        // A colon names a stream or a drive on the servers this stands in for.
        if (part == ".." || part.find(':') != std::string_view::npos) {
            result.outcome = ResolvedName::Outcome::Forbidden;
            return false;
        }
        if (isHiddenPart(part, onDisk.isEmpty(), m_serveDotfiles))
            return false; // not found, as it is not listed
        // Nor is a name no workstation could hold.
        if (part != "." &&
            !protocol::centralNameProblem(
                 QByteArrayView(part.data(), static_cast<qsizetype>(part.size())), u'/')
                 .isEmpty())
            return false;
        if (part != ".")
            appendPart(onDisk, part);
        return true;
    });
    if (!allowed)
        return result;

    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    const int flags = kind == NameKind::File ? O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK
                                             : O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // Names mostly arrive spelled as on disk, with no link on the way: one open
    // settles them, and what it opens lies at a name already checked. Only a
    // name that passes a link is opened through it and looked at again.
    result.fd = FileDescriptor(openBeneath(m_fd.get(), onDisk, flags, BeneathLinks::Refuse));
    bool throughLink = false;
    if (!result.fd.valid() && errno == ELOOP) {
        throughLink = true;
        result.fd = FileDescriptor(openBeneath(m_fd.get(), onDisk, flags));
    }
    if (!result.fd.valid() && errno == ENOENT) {
        throughLink = true;
        // Else spell each part as it is on disk, folder by folder, each folder
        // opened beneath the root. The spelling only finds the name; the final
        // open is what is checked and served.
        onDisk = spellAsOnDisk(name, result);
        if (result.outcome == ResolvedName::Outcome::Forbidden || onDisk.isNull())
            return result;
        result.fd = FileDescriptor(openBeneath(m_fd.get(), onDisk, flags));
    }
    return checked(std::move(result), onDisk, kind, withNames, throughLink);
}

QByteArray ServedRoot::spellAsOnDisk(std::string_view name, ResolvedName& result) const {
    QByteArray onDisk("");
    const bool spelled = forEachPart(name, [&](std::string_view part) {
        if (part == ".")
            return true;
        FileDescriptor folder(openBeneath(m_fd.get(), onDisk, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid()) {
            if (errno == EXDEV || errno == ELOOP)
                result.outcome = ResolvedName::Outcome::Forbidden;
            return false;
        }
        const QByteArray entry =
            findEntry(folder.get(), QByteArray(part.data(), static_cast<qsizetype>(part.size())));
        if (entry.isEmpty())
            return false;
        appendPart(onDisk, std::string_view(entry.constData(), std::size_t(entry.size())));
        return true;
    });
    return spelled ? onDisk : QByteArray();
}

ResolvedName ServedRoot::checked(ResolvedName result, const QByteArray& onDisk, NameKind kind,
                                 bool withNames, bool throughLink) const {
    if (!result.fd.valid()) {
        if (errno == EXDEV || errno == ELOOP)
            result.outcome = ResolvedName::Outcome::Forbidden;
        else if (errno != ENOENT && errno != ENOTDIR)
            result.error = errno;
        return result;
    }
    if (::fstat(result.fd.get(), &result.info) != 0 ||
        (kind == NameKind::File ? !S_ISREG(result.info.st_mode) : !S_ISDIR(result.info.st_mode))) {
        result.fd.reset();
        return result;
    }
    // Not found, as it is not listed.
    // A name opened with no link on the way lies where its parts, each
    // checked above, say; only one that passed a link may reach a hidden name.
    if (throughLink && reachesHiddenName(m_fd.get(), result.fd.get(), onDisk, m_serveDotfiles)) {
        result.fd.reset();
        return result;
    }
    result.outcome = ResolvedName::Outcome::Found;
    result.onDisk = onDisk;
    if (!withNames)
        return result;
    result.relative = QFile::decodeName(onDisk);
    result.path = platform::childPath(m_path, result.relative);
    return result;
}

ResolvedName resolveName(const QString& root, const QString& name, NameKind kind) {
    try {
        return ServedRoot(root).resolve(name, kind);
    } catch (const std::runtime_error&) {
        return {};
    }
}

} // namespace catalogue
