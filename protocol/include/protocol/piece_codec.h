#pragma once

#include "protocol/pieces.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <functional>
#include <memory>

// zstd for the pieces of a central copy: a file compressed whole, a file
// compressed against an earlier version of it (the earlier one as the
// compressor's prefix, with long-distance matching and a window that spans
// the file), a chunk on its own.
struct ZSTD_inBuffer_s;
struct ZSTD_outBuffer_s;

namespace protocol {

using PieceSink = std::function<void(const char* data, std::size_t size)>;

// The window log that lets a patch reach across the larger of both files.
int patchWindowLog(qint64 fromSize, qint64 toSize);

// Compresses data whole into sink. prefix, when not empty, is the earlier
// version the result is relative to (a patch); windowLog 0 leaves zstd's own.
// Throws EPiecesError.
void compressPiece(QByteArrayView data, int level, const PieceSink& sink,
                   QByteArrayView prefix = {}, int windowLog = 0);

// One chunk compressed: at most zstd's bound for its size.
QByteArray compressChunk(QByteArrayView chunk, int level = 3);

// A chunk's piece decoded: exactly size bytes, or EPiecesError.
QByteArray decompressChunk(QByteArrayView piece, quint32 size);

// Decodes one zstd frame as it arrives, the output handed on in blocks. A
// frame asking for a window above maxWindowLog, a second frame, bytes after
// the frame, or output past maxOutput throw EPiecesError, as does a frame
// that has not ended when finish() is called.
class PieceDecoder {
public:
    PieceDecoder(int maxWindowLog, qint64 maxOutput, QByteArrayView prefix = {});
    ~PieceDecoder();
    PieceDecoder(const PieceDecoder&) = delete;
    PieceDecoder& operator=(const PieceDecoder&) = delete;

    void feed(const char* data, std::size_t size, const PieceSink& sink);
    void finish();
    qint64 produced() const { return m_produced; }

private:
    struct Context;
    std::size_t decompress(ZSTD_inBuffer_s& in, ZSTD_outBuffer_s& out, const PieceSink& sink);

    std::unique_ptr<Context> m_context;
    qint64 m_maxOutput;
    qint64 m_produced = 0;
    bool m_ended = false;
};

} // namespace protocol
