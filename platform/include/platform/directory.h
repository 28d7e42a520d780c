#pragma once

#include "platform/file_descriptor.h"

#include <memory>

#include <dirent.h>

namespace platform {

struct CloseDirectory {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
// A folder's listing with one owner; closed, with its descriptor, with it.
using Directory = std::unique_ptr<DIR, CloseDirectory>;

// The entries of the folder open as folder, which the listing then owns; null
// with errno set when it cannot be listed (the descriptor is closed then).
Directory listDirectory(FileDescriptor folder);

} // namespace platform
