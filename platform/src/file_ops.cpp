#include "platform/file_ops.h"

#include "file_ops_internal.h"

#include "platform/errors.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace detail {

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

bool statFollowingLinks(const QString& path, struct stat& st) {
    return !path.isEmpty() && ::stat(encoded(path).constData(), &st) == 0;
}

void throwSystemError(int errorNumber, const QString& path) {
    throw EInOutError(systemErrorMessage(errorNumber), pathDetail(path, errorNumber));
}

} // namespace detail

bool fileExists(const QString& path) {
    struct stat st {};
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
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return cut < 0 ? QString() : path.left(cut);
}

void letTruncationsEnd(int descriptor) {
    (void)::lseek(descriptor, 0, SEEK_DATA);
    (void)::lseek(descriptor, 0, SEEK_SET);
}

bool beingTruncated(const struct stat& info) {
    return info.st_size == 0 && info.st_blocks != 0;
}

} // namespace platform
