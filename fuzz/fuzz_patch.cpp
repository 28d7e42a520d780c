// Feeds arbitrary bytes to the decoder of a patch, with a fixed earlier
// version as its prefix, as a hostile server might send a piece before its
// digest is checked: it must decode at most the bytes allowed within the
// window allowed, or raise its own error. The first byte picks the window and
// the output allowed, so that both bounds are tried.
#include "protocol/piece_codec.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    static const QByteArray prefix = [] {
        QByteArray bytes;
        for (int i = 0; i < 70000; ++i)
            bytes.append(char((i * 7) ^ (i >> 5)));
        return bytes;
    }();
    const int windowLog = 10 + (data[0] & 0x0f);
    const qint64 maxOutput = qint64(data[0] >> 4) * 20000;
    qint64 out = 0;
    try {
        protocol::PieceDecoder decoder(windowLog, maxOutput, prefix);
        decoder.feed(reinterpret_cast<const char*>(data) + 1, size - 1,
                     [&out](const char*, std::size_t n) { out += qint64(n); });
        decoder.finish();
    } catch (const protocol::EPiecesError&) {
    }
    if (out > maxOutput)
        __builtin_trap();
    return 0;
}
