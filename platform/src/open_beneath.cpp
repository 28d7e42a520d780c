#include "platform/file_ops.h"

#include "platform/file_descriptor.h"

#include <QList>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// Each component opened on its own, never through a link: for kernels without
// openat2, where the kernel cannot keep a whole walk beneath a folder.
int openEachComponent(int rootFd, const QByteArray& relative, int flags) {
    QList<QByteArray> parts = relative.split('/');
    parts.removeAll(QByteArray());
    parts.removeAll(QByteArray("."));
    if (parts.isEmpty())
        return ::openat(rootFd, ".", flags);
    FileDescriptor folder;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const int at = folder.valid() ? folder.get() : rootFd;
        const bool last = i + 1 == parts.size();
        const int fd =
            ::openat(at, parts[i].constData(),
                     last ? flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && !last && errno == ENOTDIR) {
            // A link on the way reads as "not a folder" here: say it is a link.
            struct stat st {};
            if (::fstatat(at, parts[i].constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                errno = ELOOP;
            else
                errno = ENOTDIR;
        }
        if (fd < 0 || last)
            return fd;
        folder = FileDescriptor(fd);
    }
    return -1; // not reached: the last part returns
}

QByteArray pathOfDescriptor(int fd) {
    char buffer[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    return n > 0 && static_cast<size_t>(n) < sizeof buffer ? QByteArray(buffer, n) : QByteArray();
}

// For a walk the kernel refused at an absolute link: the links are followed
// without opening anything (O_PATH), and only an object that really lies below
// the root is then opened, through that very descriptor.
int openThroughAbsoluteLink(int rootFd, const QByteArray& relative, int flags) {
    FileDescriptor found(
        ::openat(rootFd, relative.constData(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)));
    if (!found.valid())
        return -1;
    const QByteArray root = pathOfDescriptor(rootFd);
    const QByteArray where = pathOfDescriptor(found.get());
    const bool inside = !root.isEmpty() && !where.isEmpty() &&
                        (where == root || where.startsWith(root == "/" ? root : root + '/'));
    if (!inside) {
        errno = EXDEV;
        return -1;
    }
    if (flags & O_PATH)
        return found.release();
    struct stat st {};
    if (::fstat(found.get(), &st) != 0)
        return -1;
    if (S_ISLNK(st.st_mode)) { // the last step is a link and was not to be followed
        errno = ELOOP;
        return -1;
    }
    return ::open(("/proc/self/fd/" + QByteArray::number(found.get())).constData(),
                  flags & ~O_NOFOLLOW);
}

// The status of a copy's source, links followed; a source that is missing or is
} // namespace

namespace {

// Whether one of the "/"-separated parts of path is "..". Looked at in place:
// this runs for every file a server answers.
bool hasParentPart(const QByteArray& path) {
    const char* part = path.constData();
    const char* const end = part + path.size();
    while (part <= end) {
        const char* next =
            static_cast<const char*>(std::memchr(part, '/', std::size_t(end - part)));
        if (!next)
            next = end;
        if (next - part == 2 && part[0] == '.' && part[1] == '.')
            return true;
        part = next + 1;
    }
    return false;
}

} // namespace

namespace {

std::atomic<bool> haveOpenat2 = true;

// openat2 with resolve; ENOSYS (and haveOpenat2 false) where the kernel lacks it.
long openat2Retried(int rootFd, const QByteArray& path, int flags, quint64 resolve) {
    open_how how{};
    how.flags = static_cast<quint64>(flags);
    how.resolve = resolve;
    for (int attempt = 0;; ++attempt) {
        const long fd = ::syscall(SYS_openat2, rootFd, path.constData(), &how, sizeof how);
        // EAGAIN: a rename elsewhere raced the walk and the kernel asks to retry.
        if (fd >= 0 || !((errno == EAGAIN || errno == EINTR) && attempt < 16)) {
            if (fd < 0 && errno == ENOSYS)
                haveOpenat2 = false;
            return fd;
        }
    }
}

} // namespace

int openBeneath(int rootFd, const QByteArray& relative, int flags) {
    if (hasParentPart(relative)) {
        errno = EXDEV;
        return -1;
    }
    if (haveOpenat2) {
        const QByteArray path = relative.isEmpty() ? QByteArray(".") : relative;
        const long fd =
            openat2Retried(rootFd, path, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0)
            return static_cast<int>(fd);
        // EXDEV: the walk met an absolute link, which may still lead inside.
        if (errno == EXDEV)
            return openThroughAbsoluteLink(rootFd, path, flags);
        if (errno != ENOSYS)
            return -1;
    }
    return openEachComponent(rootFd, relative, flags);
}

int openBeneathWithoutLinks(int rootFd, const QByteArray& relative, int flags) {
    if (hasParentPart(relative)) {
        errno = EXDEV;
        return -1;
    }
    if (haveOpenat2) {
        const long fd = openat2Retried(rootFd, relative.isEmpty() ? QByteArray(".") : relative,
                                       flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
    }
    return openEachComponent(rootFd, relative, flags);
}

} // namespace platform
