#include "platform/file_ops.h"

#include "file_ops_internal.h"

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/trace.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A folder just made gets what its parent gives its group: the group itself, the
// group's permission bits (write included, whatever the umask) and the setgid
// bit, so any member of an installation's group can write in it and what is made
// in it later keeps the group. Done through the descriptors of both, never by
// name; a failure leaves the folder usable by its creator and is only traced.
void shareWithParentGroup(int folderFd, int parentFd, const QString& path) {
    struct stat own {};
    struct stat above {};
    if (::fstat(folderFd, &own) != 0 || ::fstat(parentFd, &above) != 0)
        return;
    // The group first: a change of group by an ordinary user drops the setgid bit.
    if (own.st_gid != above.st_gid && ::fchown(folderFd, static_cast<uid_t>(-1), above.st_gid) != 0)
        traceLine(QStringLiteral("Cannot give the folder %1 its parent's group: %2")
                      .arg(path, systemErrorMessage(errno)));
    const mode_t mode = (own.st_mode & 07777) | (above.st_mode & (S_IRWXG | S_ISGID));
    if (::fchmod(folderFd, mode) != 0)
        traceLine(QStringLiteral("Cannot open the folder %1 to its group: %2")
                      .arg(path, systemErrorMessage(errno)));
}

// Makes the folder name in the folder open at parentFd and shares it. False,
// with errno set, when it could not be made.
bool makeSharedFolder(int parentFd, const QByteArray& name, const QString& path) {
    if (::mkdirat(parentFd, name.constData(), 0777) != 0)
        return false;
    const FileDescriptor folder(
        ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid())
        shareWithParentGroup(folder.get(), parentFd, path);
    return true;
}

bool makeSharedFolder(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    const qsizetype cut = clean.lastIndexOf(u'/');
    const QString parent =
        cut < 0 ? QStringLiteral(".") : (cut == 0 ? QStringLiteral("/") : clean.left(cut));
    const FileDescriptor parentFd(
        ::open(detail::encoded(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return parentFd.valid() &&
           makeSharedFolder(parentFd.get(), detail::encoded(clean.mid(cut + 1)), clean);
}

} // namespace

void createFolders(const QString& path) {
    if (path.isEmpty() || directoryExists(path))
        return;
    const QString clean = QDir::cleanPath(path);
    const qsizetype cut = clean.lastIndexOf(u'/');
    if (cut > 0)
        createFolders(clean.left(cut));
    if (makeSharedFolder(clean))
        return;
    const int error = errno;
    // Another run may make the same folder at the same moment.
    if (!directoryExists(clean))
        detail::throwSystemError(error, path);
}

bool createFolder(const QString& path) {
    return makeSharedFolder(path);
}

int openFolderBeneath(int rootFd, const QByteArray& relative, bool create, QByteArray* failedAt) {
    constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    FileDescriptor folder(openBeneath(rootFd, QByteArray(), FolderFlags, BeneathLinks::Refuse));
    QByteArray walked;
    if (!folder.valid()) {
        if (failedAt)
            *failedAt = walked;
        return -1;
    }
    for (const QByteArray& part : relative.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        walked = walked.isEmpty() ? part : walked + '/' + part;
        FileDescriptor next(openBeneath(folder.get(), part, FolderFlags, BeneathLinks::Refuse));
        // Another run may make the same folder at the same moment.
        if (!next.valid() && errno == ENOENT && create &&
            (makeSharedFolder(folder.get(), part, QFile::decodeName(walked)) || errno == EEXIST))
            next =
                FileDescriptor(openBeneath(folder.get(), part, FolderFlags, BeneathLinks::Refuse));
        if (!next.valid()) {
            int error = errno;
            // A link reads as ELOOP or, opened as a folder, as ENOTDIR: say which it is.
            struct stat st {};
            if (error == ELOOP || error == ENOTDIR)
                error = ::fstatat(folder.get(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISLNK(st.st_mode)
                            ? ELOOP
                            : ENOTDIR;
            if (failedAt)
                *failedAt = walked;
            folder.reset();
            errno = error;
            return -1;
        }
        folder = std::move(next);
    }
    return folder.release();
}

} // namespace platform
