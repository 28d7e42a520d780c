/*
 * Wraps POSIX file calls for Qt paths and turns their failures into EInOutError through
 * detail::throwSystemError. Existence checks stat the path with links followed. replaceFileContent
 * writes a uniquely named temporary beside the target, flushes it, renames it over the target and
 * then flushes the containing folder, so the target holds either the old bytes or the new ones.
 * letTruncationsEnd and beingTruncated work on an open descriptor and its stat.
 */
#include "platform/file_ops.h"

#include "file_ops_internal.h"

#include "platform/errors.h"
#include "platform/file_descriptor.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace detail {

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// An empty path is false without any system call; links are followed, so a link to a folder counts
// as a folder.
bool statFollowingLinks(const QString& path, struct stat& st) {
    return !path.isEmpty() && ::stat(encoded(path).constData(), &st) == 0;
}

void throwSystemError(int errorNumber, const QString& path) {
    throw EInOutError(systemErrorMessage(errorNumber), pathDetail(path, errorNumber));
}

} // namespace detail

bool fileExists(const QString& path) {
    struct stat st {};
    // True for anything that is not a folder, including devices and pipes.
    return detail::statFollowingLinks(path, st) && !S_ISDIR(st.st_mode);
}

bool directoryExists(const QString& path) {
    struct stat st {};
    return detail::statFollowingLinks(path, st) && S_ISDIR(st.st_mode);
}

void deleteFile(const QString& path) {
    if (::unlink(detail::encoded(path).constData()) != 0)
        detail::throwSystemError(errno, path);
}

QString folderOf(const QString& path) {
    // Either separator counts: "a/b\\c" cuts at 3 and gives "a/b". With no separator the result is
    // an empty string, and "/x" also gives an empty string.
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return cut < 0 ? QString() : path.left(cut);
}

// Both seek results are ignored; the descriptor is left at offset zero, so the next read starts at
// the beginning.
void letTruncationsEnd(int descriptor) {
    (void)::lseek(descriptor, 0, SEEK_DATA);
    (void)::lseek(descriptor, 0, SEEK_SET);
}

bool beingTruncated(const struct stat& info) {
    return info.st_size == 0 && info.st_blocks != 0;
}

// An empty folder means the current directory.
bool syncFolder(const QString& folder) {
    const FileDescriptor fd(
        ::open(detail::encoded(folder.isEmpty() ? QStringLiteral(".") : folder).constData(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
}

void replaceFileContent(const QString& path, const QByteArray& bytes) {
    // The name is the target plus a dot, 16 zero-padded hex digits and ".tmp", e.g.
    // "a.conf.0123456789abcdef.tmp", in the target's folder so the rename stays on one file
    // system.
    const QString temporary =
        path + QStringLiteral(".%1.tmp").arg(QRandomGenerator::system()->generate64(), 16, 16,
                                             QLatin1Char('0'));
    const QByteArray name = detail::encoded(temporary);
    FileDescriptor fd(
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid())
        detail::throwSystemError(errno, temporary);
    // failed keeps the first errno; every later step is skipped once it is set.
    int failed = writeAll(fd.get(), bytes.constData(), std::size_t(bytes.size()));
    // Sets 0644 explicitly, since the mode given to open is reduced by the umask.
    if (failed == 0 && ::fchmod(fd.get(), 0644) != 0)
        failed = errno;
    if (failed == 0 && ::fsync(fd.get()) != 0)
        failed = errno;
    // The close result is checked as well, but it only counts when no earlier step failed.
    if (!fd.close() && failed == 0)
        failed = errno;
    if (failed == 0 && ::rename(name.constData(), detail::encoded(path).constData()) != 0)
        failed = errno;
    // On any failure the temporary is removed and the error names the target path, not the
    // temporary.
    if (failed != 0) {
        ::unlink(name.constData());
        detail::throwSystemError(failed, path);
    }
    // Flushing the folder makes the rename durable; if it fails, the throw comes after the content
    // was already replaced.
    if (!syncFolder(folderOf(path)))
        detail::throwSystemError(errno, folderOf(path));
}

} // namespace platform
