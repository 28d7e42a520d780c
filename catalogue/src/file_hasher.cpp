#include "catalogue/file_hasher.h"

#include "platform/file_descriptor.h"
#include "platform/file_hash.h"
#include "platform/file_ops.h"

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
constexpr std::size_t hashBufferBytes = std::size_t{128} * 1024;

// Reads the file of job beneath rootFd for its digest (see runHashJobs).
HashJob::Outcome hashOne(int rootFd, HashJob& job, char* buffer, const std::atomic<bool>& cancelled,
                         std::atomic<quint64>& hashed) {
    const FileDescriptor fd(
        openBeneath(rootFd, job.onDisk, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return errno == EACCES || errno == EPERM ? HashJob::Outcome::Unreadable
                                                 : HashJob::Outcome::Changed;
    platform::VersionDigest read =
        platform::hashDescriptor(fd.get(), job.version, std::span<char>(buffer, hashBufferBytes),
                                 {job.firstSeen, &cancelled, &hashed});
    job.digest = std::move(read.digest);
    return read.outcome;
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
