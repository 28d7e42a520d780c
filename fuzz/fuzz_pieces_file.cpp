// Feeds arbitrary bytes to the reader of the pieces file, as a server or a
// cache might hand them out before the signature is checked: it must either
// read them or raise its own error, and what it read must write out and read
// back the same.
#include "protocol/pieces.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const protocol::PiecesFile read = protocol::PiecesFile::fromJson(text);
        const protocol::PiecesFile again = protocol::PiecesFile::fromJson(read.toJson());
        if (again.files != read.files || again.manifestSha256 != read.manifestSha256 ||
            again.release != read.release)
            __builtin_trap();
        (void)protocol::piecesNamedBy(read);
    } catch (const protocol::EPiecesError&) {
    }
    return 0;
}
