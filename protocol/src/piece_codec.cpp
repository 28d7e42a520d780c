/*
 * Wraps zstd for the pieces: one-shot compression of chunks, size-checked decompression of them,
 * streaming compression of a whole piece into a sink, and PieceDecoder, which unpacks one frame
 * fed in slices of any length. A prefix given to compressPiece must be given again to the decoder
 * for the frame to decode. A PieceDecoder is built for one frame, fed any number of times, then
 * finished. Between calls it keeps its zstd context and output buffer, the bytes produced so far
 * and whether the frame has ended.
 */
#include "protocol/piece_codec.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <vector>

namespace protocol {

namespace {

struct FreeCCtx {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDCtx {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

void check(std::size_t result, const char* what) {
    if (ZSTD_isError(result))
        throw EPiecesError(QStringLiteral("%1: %2").arg(
            QLatin1StringView(what), QLatin1StringView(ZSTD_getErrorName(result))));
}

} // namespace

// Picks a window large enough to hold both versions at once: bit_width(larger - 1) is the smallest
// k with 2^k >= larger, and adding one doubles that. For sizes 1000 and 3000, bit_width(2999) is
// 12, so the log is 13, a window of 8192 bytes; two empty files give a log of 1, which is raised
// to 10.
int patchWindowLog(qint64 fromSize, qint64 toSize) {
    const auto larger = std::uint64_t(std::max<qint64>({fromSize, toSize, 1}));
    const int log = int(std::bit_width(larger - 1)) + 1;
    // zstd's own bounds for a window (ZSTD_WINDOWLOG_MIN and _MAX_64).
    return std::clamp(log, 10, 31);
}

void compressPiece(QByteArrayView data, int level, const PieceSink& sink, QByteArrayView prefix,
                   int windowLog) {
    const std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx(ZSTD_createCCtx());
    if (!cctx)
        throw EPiecesError(QStringLiteral("zstd: out of memory"));
    ZSTD_CCtx* c = cctx.get();
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), "zstd level");
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0), "zstd checksum");
    if (windowLog != 0)
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog), "zstd window");
    if (!prefix.isEmpty()) {
        // What --patch-from does: matches reach back into the earlier version
        // however far apart they are.
        check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "zstd long");
        // The prefix is referenced, so its bytes must stay where they are until the loop below has
        // ended.
        check(ZSTD_CCtx_refPrefix(c, prefix.data(), std::size_t(prefix.size())), "zstd prefix");
    }
    check(ZSTD_CCtx_setPledgedSrcSize(c, std::size_t(data.size())), "zstd size");
    std::vector<char> out(ZSTD_CStreamOutSize());
    ZSTD_inBuffer in{data.data(), std::size_t(data.size()), 0};
    for (;;) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        // With ZSTD_e_end each call compresses and flushes as much as fits in out and returns how
        // much is still to flush, so the loop runs until that is 0, handing each filled slice to
        // the sink.
        const std::size_t left = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
        check(left, "zstd");
        if (o.pos > 0)
            sink(out.data(), o.pos);
        if (left == 0)
            return;
    }
}

QByteArray compressChunk(QByteArrayView chunk, int level) {
    QByteArray out(qsizetype(ZSTD_compressBound(std::size_t(chunk.size()))), Qt::Uninitialized);
    const std::size_t made = ZSTD_compress(out.data(), std::size_t(out.size()), chunk.data(),
                                           std::size_t(chunk.size()), level);
    check(made, "zstd");
    out.truncate(qsizetype(made));
    return out;
}

QByteArray decompressChunk(QByteArrayView piece, quint32 size) {
    // The frame must say its own size, and that must be the index's.
    const unsigned long long said =
        ZSTD_getFrameContentSize(piece.data(), std::size_t(piece.size()));
    // A frame without a readable size gives one of zstd's reserved values, far above any quint32,
    // so it is refused here too, before any memory is set aside.
    if (said != size)
        throw EPiecesError(QStringLiteral("the chunk's piece does not hold %1 bytes").arg(size));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    const std::size_t made =
        ZSTD_decompress(out.data(), size, piece.data(), std::size_t(piece.size()));
    check(made, "zstd chunk");
    if (made != size)
        throw EPiecesError(QStringLiteral("the chunk's piece does not hold %1 bytes").arg(size));
    return out;
}

struct PieceDecoder::Context {
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx{ZSTD_createDCtx()};
    std::vector<char> out = std::vector<char>(ZSTD_DStreamOutSize());
};

PieceDecoder::PieceDecoder(int maxWindowLog, qint64 maxOutput, QByteArrayView prefix)
    : m_context(std::make_unique<Context>()), m_maxOutput(maxOutput) {
    ZSTD_DCtx* d = m_context->dctx.get();
    if (!d)
        throw EPiecesError(QStringLiteral("zstd: out of memory"));
    check(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, maxWindowLog), "zstd window");
    if (!prefix.isEmpty())
        check(ZSTD_DCtx_refPrefix(d, prefix.data(), std::size_t(prefix.size())), "zstd prefix");
}

PieceDecoder::~PieceDecoder() = default;

// One step of the decoder: what it gives is handed on, never more than expected.
std::size_t PieceDecoder::decompress(ZSTD_inBuffer_s& in, ZSTD_outBuffer_s& out,
                                     const PieceSink& sink) {
    const std::size_t left = ZSTD_decompressStream(m_context->dctx.get(), &out, &in);
    check(left, "zstd");
    if (out.pos > 0) {
        // Compared against the room left rather than by forming m_produced + out.pos; a piece of
        // exactly m_maxOutput bytes passes, and the sink never receives more than that in total.
        if (qint64(out.pos) > m_maxOutput - m_produced)
            throw EPiecesError(
                QStringLiteral("the piece holds more than the %1 bytes expected").arg(m_maxOutput));
        m_produced += qint64(out.pos);
        sink(m_context->out.data(), out.pos);
    }
    return left;
}

void PieceDecoder::feed(const char* data, std::size_t size, const PieceSink& sink) {
    ZSTD_inBuffer in{data, size, 0};
    while (in.pos < in.size) {
        if (m_ended)
            throw EPiecesError(QStringLiteral("bytes after the end of the piece's frame"));
        ZSTD_outBuffer o{m_context->out.data(), m_context->out.size(), 0};
        const std::size_t left = decompress(in, o, sink);
        // A result of 0 means the frame is complete and flushed, so any further input byte is
        // refused on the next turn. When no output came and all input is used, the decoder is
        // waiting for the next slice.
        if (left == 0)
            m_ended = true;
        else if (o.pos == 0 && in.pos == in.size)
            break;
    }
    // A frame whose last block has come may still hold output in the decoder.
    while (!m_ended) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        ZSTD_outBuffer o{m_context->out.data(), m_context->out.size(), 0};
        const std::size_t left = decompress(none, o, sink);
        if (left == 0)
            m_ended = true;
        // A buffer left partly empty means the decoder had nothing more to give for now; a full
        // one may mean more is held, so it is asked again.
        if (o.pos < o.size)
            break;
    }
}

void PieceDecoder::finish() {
    if (!m_ended)
        throw EPiecesError(QStringLiteral("the piece ends before its frame does"));
}

} // namespace protocol
