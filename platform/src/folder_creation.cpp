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
// in it later keeps the group. Done through a descriptor of the new folder; a
// failure leaves the folder usable by its creator and is only traced.
void shareWithParentGroup(const QByteArray& path) {
    FileDescriptor folder(
        ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return;
    FileDescriptor parent(::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat own {};
    struct stat above {};
    if (!parent.valid() || ::fstat(folder.get(), &own) != 0 || ::fstat(parent.get(), &above) != 0)
        return;
    // The group first: a change of group by an ordinary user drops the setgid bit.
    if (own.st_gid != above.st_gid &&
        ::fchown(folder.get(), static_cast<uid_t>(-1), above.st_gid) != 0)
        traceLine(QStringLiteral("Cannot give the folder %1 its parent's group: %2")
                      .arg(QFile::decodeName(path), systemErrorMessage(errno)));
    const mode_t mode = (own.st_mode & 07777) | (above.st_mode & (S_IRWXG | S_ISGID));
    if (::fchmod(folder.get(), mode) != 0)
        traceLine(QStringLiteral("Cannot open the folder %1 to its group: %2")
                      .arg(QFile::decodeName(path), systemErrorMessage(errno)));
}

bool makeSharedFolder(const QByteArray& path) {
    if (::mkdir(path.constData(), 0777) != 0)
        return false;
    shareWithParentGroup(path);
    return true;
}

} // namespace

void createFolders(const QString& path) {
    if (path.isEmpty() || directoryExists(path))
        return;
    const QString clean = QDir::cleanPath(path);
    const qsizetype cut = clean.lastIndexOf(u'/');
    if (cut > 0)
        createFolders(clean.left(cut));
    if (makeSharedFolder(detail::encoded(clean)))
        return;
    const int error = errno;
    // Another run may make the same folder at the same moment.
    if (!directoryExists(clean))
        detail::throwSystemError(error, path);
}

bool createFolder(const QString& path) {
    return makeSharedFolder(detail::encoded(path));
}

} // namespace platform
