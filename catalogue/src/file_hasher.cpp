#include "catalogue/file_hasher.h"

#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/sha256.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace catalogue {

namespace {

using platform::FileDescriptor;
using platform::openBeneath;
using SteadyClock = std::chrono::steady_clock;

// A write stamps the change time when it begins, not when it ends: a file
// whose change time is this recent may still be under a write that began
// before we looked (one large write, or one held back while the system writes
// dirty pages out, which pauses a writer up to 200 ms at a time), and is read
// only once it is older.
constexpr auto writeSettle = std::chrono::milliseconds(250);
// A version seen unchanged for this long is taken as settled whatever its
// change time says (a file server whose clock runs ahead of ours).
constexpr auto observedSettled = std::chrono::seconds(2);
// How long a hashing waits for a version just made to settle; beyond, it is
// left owed and tried again later.
constexpr auto settleWait = writeSettle + std::chrono::milliseconds(100);
constexpr std::size_t hashBufferBytes = std::size_t{128} * 1024;

qint64 nanoseconds(const timespec& t) {
    return static_cast<qint64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// How long until the version of info is settled at now (0 or less: it is):
// no write is under way any more, and one that begins later gets another
// change time (file systems stamp changes from the coarse clock, so a change
// time before its reading cannot recur).
qint64 nanosecondsToSettle(const struct stat& info, const timespec& now, const HashJob& job) {
    if (SteadyClock::now() - job.firstSeen >= observedSettled)
        return 0;
    return nanoseconds(info.st_ctim) + std::chrono::nanoseconds(writeSettle).count() -
           nanoseconds(now) + 1;
}

// Reads the file of job beneath rootFd for its digest. A digest is kept only
// when the descriptor shows the job's version before and after the reading, and
// that version was settled before the reading began: a change during the
// reading then shows in the second look.
HashJob::Outcome hashOne(int rootFd, HashJob& job, char* buffer, const std::atomic<bool>& cancelled,
                         std::atomic<quint64>& hashed) {
    using Outcome = HashJob::Outcome;
    const FileDescriptor fd(
        openBeneath(rootFd, job.onDisk, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return errno == EACCES || errno == EPERM ? Outcome::Unreadable : Outcome::Changed;
    const auto waitUntil = SteadyClock::now() + settleWait;
    struct stat before {};
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        platform::letTruncationsEnd(fd.get());
        if (::fstat(fd.get(), &before) != 0)
            return Outcome::Unreadable;
        if (!S_ISREG(before.st_mode) || !(FileVersion::of(before) == job.version) ||
            platform::beingTruncated(before))
            return Outcome::Changed;
        const auto wait = std::chrono::nanoseconds(nanosecondsToSettle(before, now, job));
        if (wait <= std::chrono::nanoseconds(0))
            break;
        // Further ahead, the change time is another clock's (a file server's):
        // waiting here would not help, seeing the version unchanged later does.
        if (SteadyClock::now() + wait > waitUntil)
            return Outcome::Unsettled;
        // In short steps: a server that stops does not wait for it.
        const auto awake = SteadyClock::now() + wait;
        while (SteadyClock::now() < awake) {
            if (cancelled)
                return Outcome::Cancelled;
            std::this_thread::sleep_for(std::min<SteadyClock::duration>(
                awake - SteadyClock::now(), std::chrono::milliseconds(10)));
        }
    }
    ++hashed;
    if (job.version.size > static_cast<qint64>(hashBufferBytes))
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    platform::Sha256 sha;
    qint64 total = 0;
    // Up to the version's size: a file that grew or shrank meanwhile shows
    // another version in the second look, so no read has to find the end.
    while (total < job.version.size) {
        if (cancelled)
            return Outcome::Cancelled;
        const ssize_t got = ::read(
            fd.get(), buffer,
            static_cast<std::size_t>(std::min<qint64>(job.version.size - total, hashBufferBytes)));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Outcome::Unreadable;
        }
        if (got == 0)
            break;
        sha.update(buffer, static_cast<std::size_t>(got));
        total += got;
    }
    struct stat after {};
    platform::letTruncationsEnd(fd.get());
    if (::fstat(fd.get(), &after) != 0 || !(FileVersion::of(after) == job.version) ||
        total != job.version.size)
        return Outcome::Changed;
    job.digest = sha.finish();
    return Outcome::Known;
}

} // namespace

unsigned hashThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
}

// The jobs on a few threads: reading from the page cache is bound by the
// processor, from a disk by the waiting, and several readers help both.
void runHashJobs(int rootFd, std::vector<HashJob>& jobs, const std::atomic<bool>& cancelled,
                 std::atomic<quint64>& hashed) {
    std::atomic<std::size_t> next = 0;
    const auto work = [&] {
        try {
            const std::unique_ptr<char[]> buffer(new char[hashBufferBytes]);
            for (std::size_t i; (i = next++) < jobs.size();) {
                if (cancelled)
                    return;
                try {
                    jobs[i].outcome = hashOne(rootFd, jobs[i], buffer.get(), cancelled, hashed);
                } catch (const std::exception&) {
                    jobs[i].outcome = HashJob::Outcome::Unreadable;
                }
            }
        } catch (const std::bad_alloc&) {
            // No buffer: the jobs left stay owed.
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t threads = std::min<std::size_t>(hashThreads(), jobs.size());
    try {
        for (std::size_t t = 1; t < threads; ++t)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: the ones there take all the jobs.
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
}

} // namespace catalogue
