/*
 * Captures a file's identity and state from stat (device, inode, size, and modification and change
 * times in nanoseconds) and hashes these five fields for use as a key in hashed containers.
 */
#include "platform/file_version.h"

namespace platform {

namespace {

// Whole seconds times 1e9 plus the nanoseconds: {2 s, 5 ns} gives 2000000005.
qint64 nanoseconds(const timespec& t) {
    return static_cast<qint64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

FileVersion FileVersion::of(const struct stat& info) {
    FileVersion v;
    v.device = static_cast<quint64>(info.st_dev);
    v.inode = static_cast<quint64>(info.st_ino);
    v.size = static_cast<qint64>(info.st_size);
    v.modifiedNs = nanoseconds(info.st_mtim);
    v.changedNs = nanoseconds(info.st_ctim);
    return v;
}

std::size_t FileVersionHash::operator()(const FileVersion& v) const noexcept {
    quint64 h = 0x9e3779b97f4a7c15ULL;
    for (const quint64 part :
         {v.device, v.inode, static_cast<quint64>(v.size), static_cast<quint64>(v.modifiedNs),
          static_cast<quint64>(v.changedNs)}) {
        // Each field is mixed into the running value and then multiplied; the final xor-shift
        // folds the high bits into the low ones.
        h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h *= 0xff51afd7ed558ccdULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 33));
}

} // namespace platform
