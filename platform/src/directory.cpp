/*
 * Hands an open folder descriptor to a listing that owns it, or closes it while keeping errno when
 * the listing fails.
 */
#include "platform/directory.h"

#include <cerrno>

namespace platform {

Directory listDirectory(FileDescriptor folder) {
    Directory dir(::fdopendir(folder.get()));
    if (dir) {
        folder.release(); // closed with the listing
    } else {
        const int error = errno;
        folder.reset();
        errno = error;
    }
    return dir;
}

} // namespace platform
