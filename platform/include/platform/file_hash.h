#pragma once

#include "platform/file_version.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <span>

#include <ctime>

namespace platform {

// What reading a file version for its digest came to.
struct VersionDigest {
    // Changed: another version was there before or after the reading;
    // Unsettled: it may still be under a write (its change time is too recent).
    enum class Outcome { Known, Unreadable, Changed, Unsettled, Cancelled };
    Outcome outcome = Outcome::Cancelled;
    QByteArray digest; // the SHA-256 (32 raw bytes) when Known
};

// How a hashing may wait and stop.
struct HashLimits {
    // When the version was first seen: one seen unchanged for long enough is
    // taken as settled whatever its change time says.
    std::chrono::steady_clock::time_point firstSeen = std::chrono::steady_clock::now();
    const std::atomic<bool>* cancelled = nullptr; // stops the hashing when set
    std::atomic<quint64>* readings = nullptr;     // counts the readings begun
    // The change times were stamped by this machine's clock (a local folder):
    // one well ahead of it means the clock was set back since, not a write
    // under way, and the version is settled. Else they may be another clock's
    // (a share's server), and one ahead waits to be seen unchanged.
    bool ownClock = false;
};

// How long until a version with change time ctime is settled at now (zero or
// less: it is): no write that began before can still be under way.
// observedLongEnough: it has been seen unchanged for long enough to be taken
// as settled whatever its change time says.
std::chrono::nanoseconds untilSettled(const timespec& ctime, const timespec& now,
                                      bool observedLongEnough, bool ownClock);

// The digest of the file open at fd as version. It is kept only when the
// descriptor shows that version before and after the reading, no truncation is
// under way, and the version was settled before the reading began (no write
// that began earlier can still be under way): a change during the reading then
// shows in the second look. buffer is where the reading goes.
VersionDigest hashDescriptor(int fd, const FileVersion& version, std::span<char> buffer,
                             const HashLimits& limits = {});

} // namespace platform
