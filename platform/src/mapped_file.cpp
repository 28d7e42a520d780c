/*
 * Maps a file read-only and privately for the object's lifetime and unmaps it in the destructor.
 */
#include "platform/mapped_file.h"

#include "platform/errors.h"

#include <cerrno>

#include <sys/mman.h>

namespace platform {

MappedFile::MappedFile(int fd, qint64 size, bool sequential) : m_size(std::size_t(size)) {
    // A size of zero or less maps nothing, because mmap rejects a zero length.
    if (size <= 0) {
        m_size = 0;
        return;
    }
    m_data = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m_data == MAP_FAILED) {
        // MAP_FAILED is not null, so it is cleared before throwing.
        m_data = nullptr;
        throw EInOutError(systemErrorMessage(errno));
    }
    if (sequential)
        ::madvise(m_data, m_size, MADV_SEQUENTIAL);
}

MappedFile::~MappedFile() {
    if (m_data)
        ::munmap(m_data, m_size);
}

} // namespace platform
