#pragma once

#include "platform/file_hash.h"
#include "platform/file_version.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

namespace catalogue {

using platform::FileVersion;
using platform::FileVersionHash;

// The SHA-256 digests (32 raw bytes) of the versions a catalogue has read and
// found unchanged while it read them.
using DigestMap = std::unordered_map<FileVersion, QByteArray, FileVersionHash>;

// One file version to read for its digest, and what came of it.
struct HashJob {
    QByteArray onDisk; // beneath the root, "/" separators
    FileVersion version;
    std::chrono::steady_clock::time_point firstSeen;
    using Outcome = platform::VersionDigest::Outcome;
    Outcome outcome = Outcome::Cancelled;
    QByteArray digest;
};

// Reads the file of every job beneath rootFd for its digest, on a few threads.
// A digest is kept only when the descriptor shows the job's version before and
// after the reading, and that version was settled before the reading began: a
// change during the reading then shows in the second look.
void runHashJobs(int rootFd, std::vector<HashJob>& jobs, const std::atomic<bool>& cancelled,
                 std::atomic<quint64>& hashed);

// Threads that read files for their digests when several are owed.
unsigned hashThreads();

} // namespace catalogue
