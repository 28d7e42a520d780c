#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <cstddef>

namespace platform {

// The first size bytes of the file open at fd, mapped read-only for as long as
// this object lives: a large file read whole without copying it into memory.
// A size of 0 maps nothing. Throws EInOutError when it cannot be mapped.
class MappedFile {
public:
    MappedFile(int fd, qint64 size, bool sequential = false);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    QByteArrayView view() const { return {static_cast<const char*>(m_data), qsizetype(m_size)}; }

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace platform
