// Feeds arbitrary bytes to the manifest reader, as a publisher's folder or a
// server might hold them: it must either read them or raise its own error, and
// what it read must write out and read back the same.
#include "protocol/manifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const protocol::Manifest read = protocol::Manifest::fromJson(text);
        const protocol::Manifest again = protocol::Manifest::fromJson(read.toJson());
        if (again.files() != read.files())
            __builtin_trap();
        for (const protocol::ManifestFile& file : read.files())
            if (read.find(file.name) != &file)
                __builtin_trap();
    } catch (const protocol::EManifestError&) {
    }
    return 0;
}
