#pragma once

#include <QtGlobal>

#include <cstddef>

#include <sys/stat.h>

namespace platform {

// One version of a file: what a change of content always changes. Writing
// sets the change time, which no caller can set back (touch -r puts back only
// the modification time); a replacement has another identity.
struct FileVersion {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    static FileVersion of(const struct stat& info);
    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct FileVersionHash {
    std::size_t operator()(const FileVersion& v) const noexcept;
};

} // namespace platform
