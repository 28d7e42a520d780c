/*
 * Moves file content between descriptors in bounded heap buffers, so memory stays flat whatever
 * the file size. It offers whole-file copies that never overwrite, copies capped at a byte limit
 * that stop as soon as the source holds more, and reading a small file into memory. writeAll sits
 * under every write and copes with interrupted and short writes. copyAtMost feeds each piece to a
 * sink, and its descriptor form and copyFileInto are built on it. The helpers return errno values,
 * and the public functions throw EInOutError or EFileNotFoundException.
 */
#include "platform/file_ops.h"

#include "file_ops_internal.h"

#include "platform/errors.h"
#include "platform/file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Copies everything readable from in to out in bounded pieces, so memory stays
// flat whatever the file size. Returns 0 or the errno of the failing call.
int copyContent(int in, int out) {
    // One mebibyte per read, on the heap rather than the stack.
    constexpr size_t BufferSize = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[BufferSize]);
    for (;;) {
        const ssize_t got = ::read(in, buffer.get(), BufferSize);
        if (got < 0) {
            // An interrupted read is retried; any other failure ends the copy with its errno.
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A read of zero bytes is end of file, so the copy is complete.
        if (got == 0)
            return 0;
        if (const int error = writeAll(out, buffer.get(), static_cast<size_t>(got)); error != 0)
            return error;
    }
}

// The status of a copy's source, links followed; a source that is missing or is
// a folder is a file not found.
struct stat statCopySource(const QString& source) {
    struct stat sourceStat {};
    // errno is saved at once, so nothing done while building the exception can overwrite it.
    if (!detail::statFollowingLinks(source, sourceStat)) {
        const int error = errno;
        throw EFileNotFoundException(messages::fileNotFound(), pathDetail(source, error));
    }
    // A folder gets the same not-found exception, with EISDIR in its detail.
    if (S_ISDIR(sourceStat.st_mode))
        throw EFileNotFoundException(messages::fileNotFound(), pathDetail(source, EISDIR));
    return sourceStat;
}

} // namespace

int writeAll(int descriptor, const char* data, std::size_t size) {
    // A write may take fewer bytes than asked: 10 put out of 25 move data on by 10 and leave 15
    // for the next call.
    while (size > 0) {
        const ssize_t put = ::write(descriptor, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

void copyFileNoOverwrite(const QString& source, const QString& target) {
    const struct stat sourceStat = statCopySource(source);
    const QString targetFolder = folderOf(target);
    // The folder is checked first, so a missing folder reports path not found rather than a failed
    // create.
    if (!targetFolder.isEmpty() && !directoryExists(targetFolder))
        throw EDirectoryNotFoundException(messages::pathNotFound(),
                                          pathDetail(targetFolder, ENOENT));
    struct stat targetStat {};
    // lstat, not stat, so a dangling link at the target still counts as an existing file.
    if (::lstat(detail::encoded(target).constData(), &targetStat) == 0)
        throw EInOutError(messages::fileAlreadyExists(), pathDetail(target, EEXIST));

    FileDescriptor in(::open(detail::encoded(source).constData(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        detail::throwSystemError(errno, source);
    // Permission bits and the setuid, setgid and sticky bits only; the umask may narrow them at
    // creation.
    const mode_t mode = sourceStat.st_mode & 07777;
    // O_EXCL refuses a target that appeared after the lstat, and that case is reported as already
    // existing below.
    FileDescriptor out(
        ::open(detail::encoded(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out.valid()) {
        if (errno == EEXIST)
            throw EInOutError(messages::fileAlreadyExists(), pathDetail(target, EEXIST));
        detail::throwSystemError(errno, target);
    }

    // The partial target is closed and unlinked, so a failed copy leaves nothing behind.
    if (const int error = copyContent(in.get(), out.get()); error != 0) {
        out.close();
        ::unlink(detail::encoded(target).constData());
        throw EInOutError(systemErrorMessage(error), pathDetail(target, error));
    }
    // The umask may have narrowed the bits; the copy keeps the source's attributes.
    ::fchmod(out.get(), mode);
    // A failing close may report a delayed write error, and it is treated like a failed copy.
    if (!out.close()) {
        const int error = errno;
        ::unlink(detail::encoded(target).constData());
        throw EInOutError(systemErrorMessage(error), pathDetail(target, error));
    }
}

qint64 copyAtMost(int in, const std::function<void(const char* data, std::size_t size)>& sink,
                  qint64 limit) {
    constexpr qint64 BufferSize = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[BufferSize]);
    qint64 done = 0;
    for (;;) {
        // One byte more than may still come: a source longer than limit shows
        // before anything past limit is written.
        const qint64 wanted = std::min(BufferSize, limit - done + 1);
        const ssize_t got = ::read(in, buffer.get(), static_cast<size_t>(wanted));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw EInOutError(systemErrorMessage(errno));
        }
        if (got == 0)
            return done;
        // With limit 100 and 100 bytes done, wanted is 1: a read of 0 returns 100, while a read of
        // 1 byte throws here before the sink sees it.
        if (got > limit - done)
            throw EInOutError(QStringLiteral("The file grew while it was copied"),
                              QStringLiteral("more than %1 bytes").arg(limit));
        // The sink may throw; done counts only the bytes already handed to it.
        sink(buffer.get(), static_cast<size_t>(got));
        done += got;
    }
}

qint64 copyAtMost(int in, int out, qint64 limit) {
    return copyAtMost(
        in,
        [out](const char* data, std::size_t size) {
            // writeAll's errno becomes an EInOutError, which stops copyAtMost.
            if (const int error = writeAll(out, data, size); error != 0)
                throw EInOutError(systemErrorMessage(error));
        },
        limit);
}

CappedRead readCapped(int fd, qint64 limit) {
    CappedRead read;
    // Each failure clears bytes, so a problem never comes with partial content.
    const auto failed = [&read](CappedRead::Problem problem, int error = 0) {
        read.bytes.clear();
        read.problem = problem;
        read.error = error;
        return read;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return failed(CappedRead::Problem::CannotLook, errno);
    if (!S_ISREG(info.st_mode))
        return failed(CappedRead::Problem::NotRegular);
    // The size is refused up front, so nothing is reserved for a file that is already too large.
    if (info.st_size > limit)
        return failed(CappedRead::Problem::TooLarge);
    read.bytes.reserve(qsizetype(info.st_size));
    std::vector<char> buffer(std::size_t{64} * 1024);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed(CappedRead::Problem::ReadFailed, errno);
        if (got == 0)
            return read;
        // It may have grown since it was looked at.
        if (read.bytes.size() + got > limit)
            return failed(CappedRead::Problem::Grew);
        // Reading goes on to end of file rather than stopping at the size fstat gave.
        read.bytes.append(buffer.data(), qsizetype(got));
    }
}

void copyFileInto(const QString& source, int descriptor) {
    // Opened first and then looked at, so what is checked is what is read.
    FileDescriptor in(
        ::open(detail::encoded(source).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // A missing file or a path component that is not a folder counts as not found; other errors
    // keep the system's message.
    if (!in.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            throw EFileNotFoundException(messages::fileNotFound(), pathDetail(source, error));
        detail::throwSystemError(error, source);
    }
    struct stat sourceStat {};
    if (::fstat(in.get(), &sourceStat) != 0)
        detail::throwSystemError(errno, source);
    if (S_ISDIR(sourceStat.st_mode))
        throw EFileNotFoundException(messages::fileNotFound(), pathDetail(source, EISDIR));
    // Pipes, sockets and devices are refused here. The size of the regular file then caps the
    // copy, so a source that grows fails instead of copying more.
    if (!S_ISREG(sourceStat.st_mode))
        throw EInOutError(QStringLiteral("Not a regular file: %1").arg(source));
    // Either end may fail (a full disk is the target's); the caller names the target.
    copyAtMost(in.get(), descriptor, sourceStat.st_size);
}

} // namespace platform
