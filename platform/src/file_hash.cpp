#include "platform/file_hash.h"

#include "platform/file_ops.h"
#include "platform/sha256.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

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
// left to the caller to try again later.
constexpr auto settleWait = writeSettle + std::chrono::milliseconds(100);

qint64 nanoseconds(const timespec& t) {
    return static_cast<qint64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

std::chrono::nanoseconds untilSettled(const timespec& ctime, const timespec& now,
                                      bool observedLongEnough, bool ownClock) {
    if (observedLongEnough)
        return std::chrono::nanoseconds(0);
    // No write began after now; one that began before we looked has a change
    // time before now, or a little after it where the stamp is finer than the
    // coarse clock: further ahead, the clock was set back.
    const qint64 ahead = nanoseconds(ctime) - nanoseconds(now);
    if (ownClock && ahead > std::chrono::nanoseconds(writeSettle).count())
        return std::chrono::nanoseconds(0);
    // Else any write under way stamps another change time once it is this old
    // (file systems stamp changes from the coarse clock, so a change time before
    // its reading cannot recur).
    return std::chrono::nanoseconds(ahead + std::chrono::nanoseconds(writeSettle).count() + 1);
}

namespace {

bool cancelled(const HashLimits& limits) {
    return limits.cancelled && limits.cancelled->load();
}

// Waits until the version open at fd is settled. Known when it is.
VersionDigest::Outcome settle(int fd, const FileVersion& version, const HashLimits& limits) {
    using Outcome = VersionDigest::Outcome;
    const auto waitUntil = SteadyClock::now() + settleWait;
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        letTruncationsEnd(fd);
        struct stat before {};
        if (::fstat(fd, &before) != 0)
            return Outcome::Unreadable;
        if (!S_ISREG(before.st_mode) || !(FileVersion::of(before) == version) ||
            beingTruncated(before))
            return Outcome::Changed;
        const auto wait =
            untilSettled(before.st_ctim, now,
                         SteadyClock::now() - limits.firstSeen >= observedSettled, limits.ownClock);
        if (wait <= std::chrono::nanoseconds(0))
            return Outcome::Known;
        // Further ahead, the change time is another clock's (a file server's):
        // waiting here would not help, seeing the version unchanged later does.
        if (SteadyClock::now() + wait > waitUntil)
            return Outcome::Unsettled;
        // In short steps: a server that stops does not wait for it.
        const auto awake = SteadyClock::now() + wait;
        while (SteadyClock::now() < awake) {
            if (cancelled(limits))
                return Outcome::Cancelled;
            std::this_thread::sleep_for(std::min<SteadyClock::duration>(
                awake - SteadyClock::now(), std::chrono::milliseconds(10)));
        }
    }
}

} // namespace

VersionDigest hashDescriptor(int fd, const FileVersion& version, std::span<char> buffer,
                             const HashLimits& limits) {
    using Outcome = VersionDigest::Outcome;
    VersionDigest result;
    result.outcome = settle(fd, version, limits);
    if (result.outcome != Outcome::Known)
        return result;
    if (limits.readings)
        ++*limits.readings;
    if (version.size > static_cast<qint64>(buffer.size()))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 sha;
    qint64 total = 0;
    // Up to the version's size: a file that grew or shrank meanwhile shows
    // another version in the second look, so no read has to find the end.
    while (total < version.size) {
        if (cancelled(limits))
            return {Outcome::Cancelled, {}};
        const ssize_t got = ::read(fd, buffer.data(),
                                   static_cast<std::size_t>(std::min<qint64>(
                                       version.size - total, static_cast<qint64>(buffer.size()))));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return {Outcome::Unreadable, {}};
        }
        if (got == 0)
            break;
        sha.update(buffer.data(), static_cast<std::size_t>(got));
        total += got;
    }
    struct stat after {};
    letTruncationsEnd(fd);
    if (::fstat(fd, &after) != 0 || !(FileVersion::of(after) == version) || total != version.size)
        return {Outcome::Changed, {}};
    return {Outcome::Known, sha.finish()};
}

} // namespace platform
