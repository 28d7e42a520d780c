// Feeds arbitrary bytes to the reader of a chunk index: the first eight bytes
// give the file's size it must add up to, the rest is the index. It must read
// them or raise its own error, and what it read must write out to the same
// bytes.
#include "protocol/pieces.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8)
        return 0;
    std::uint64_t fileSize = 0;
    std::memcpy(&fileSize, data, 8);
    const QByteArrayView index(reinterpret_cast<const char*>(data) + 8,
                               static_cast<qsizetype>(size - 8));
    try {
        const auto chunks = protocol::chunkIndexFromBytes(index, qint64(fileSize >> 1));
        if (protocol::chunkIndexToBytes(chunks) != index)
            __builtin_trap();
    } catch (const protocol::EPiecesError&) {
    }
    return 0;
}
