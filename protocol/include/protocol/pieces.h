#pragma once

#include "platform/errors.h"
#include "protocol/central_names.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

// The pieces of a central copy: what quorvia-publish prepares so that a
// workstation fetches only what changed. They live in a folder of their own at
// the root, which no listing shows, under names that say what they hold and
// never change meaning (each is named by the SHA-256 of what it rebuilds), so
// any cache may keep them for ever:
//   z-<file>          the file compressed (zstd), where that makes it smaller
//   p-<from>-<to>     the file <to> compressed against the file <from> (zstd
//                     with <from> as its prefix)
//   i-<file>          the chunk index of the file (see ChunkIndex)
//   c-<chunk>         one chunk compressed, named by the SHA-256 of its bytes
//   m-<manifest>      the pieces file of the manifest with that SHA-256
//   m-<manifest>.minisig  its signature, by the manifest's key
// Digests are 64 lower-case hex digits.
namespace protocol {

class EPiecesError : public platform::Exception {
public:
    using Exception::Exception;
};

inline QString piecesFolderName() {
    return QString::fromLatin1(PiecesFolderName);
}

// The largest piece a workstation fetches into memory: a patch above it is
// not made, a pieces file or an index above it is refused.
inline constexpr qint64 MaxPatchBytes = qint64{16} * 1024 * 1024;
inline constexpr qint64 MaxPiecesFileBytes = qint64{64} * 1024 * 1024;
// Files up to this size get patches: decoding one holds a window as large as
// the file. Larger files travel by chunks or compressed whole.
inline constexpr qint64 MaxPatchedFileBytes = qint64{128} * 1024 * 1024;
// The window of a file compressed whole: what decoding it holds in memory.
inline constexpr int CompressedWindowLog = 23;

QByteArray compressedPieceName(const QByteArray& sha256);
QByteArray patchPieceName(const QByteArray& from, const QByteArray& to);
QByteArray chunkIndexPieceName(const QByteArray& sha256);
QByteArray chunkPieceName(const QByteArray& sha256);
QByteArray piecesFilePieceName(const QByteArray& manifestSha256);
QByteArray piecesSignaturePieceName(const QByteArray& manifestSha256);

// Whether name is one of the names above, exactly: nothing else is served
// from the pieces folder, nor pruned from it.
bool isPieceName(QByteArrayView name);

// Where content-defined chunks end. A boundary depends only on the bytes
// before it (a gear hash over the last 64), so an insertion or a deletion
// moves the boundaries around it and no others: two versions of a file share
// the chunks of what they share. Chunks hold minBytes to maxBytes (the last
// may be shorter), a boundary being taken where the hash's high half falls
// below threshold.
struct ChunkRule {
    qint64 minBytes = qint64{16} * 1024;
    qint64 maxBytes = qint64{256} * 1024;
    // 2^32 / 48 KiB: about 64 KiB a chunk on average.
    std::uint64_t threshold = (std::uint64_t{1} << 32) / (std::uint64_t{48} * 1024);
};

// The end of the chunk starting at data[0], for size bytes on: at most size.
qint64 chunkEnd(const unsigned char* data, qint64 size, const ChunkRule& rule = {});

// Every chunk end of data, in order (the last is size; none for size 0).
std::vector<qint64> chunkEnds(const unsigned char* data, qint64 size, const ChunkRule& rule = {});

// One chunk of a file: the SHA-256 of its bytes, their count, and how many its
// compressed piece holds.
struct ChunkEntry {
    QByteArray sha256;
    quint32 size = 0;
    quint32 stored = 0;
    friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// A file's chunks in order: "QVCHUNK1", then per chunk its 32 digest bytes
// and two little-endian 32-bit counts (size, stored).
QByteArray chunkIndexToBytes(const std::vector<ChunkEntry>& chunks);
// Reads an index strictly: the header, whole entries, sizes from 1 to
// maxChunkBytes, stored counts from 1 to what zstd may take for such a chunk,
// and sizes adding up to fileSize. Throws EPiecesError.
std::vector<ChunkEntry> chunkIndexFromBytes(QByteArrayView bytes, qint64 fileSize,
                                            qint64 maxChunkBytes = ChunkRule{}.maxBytes);

// A piece as the pieces file vouches for it: the SHA-256 of its bytes as
// stored, and their count.
struct PieceDigest {
    QByteArray sha256;
    qint64 size = 0;
    friend bool operator==(const PieceDigest&, const PieceDigest&) = default;
};

struct PatchPiece {
    QByteArray from;     // SHA-256 of the file it starts from
    qint64 fromSize = 0; // and its size
    PieceDigest piece;
    friend bool operator==(const PatchPiece&, const PatchPiece&) = default;
};

// The pieces of one file of the manifest.
struct FilePieces {
    QString name;
    QByteArray sha256;
    qint64 size = 0;
    std::optional<PieceDigest> compressed; // none when compressing saves nothing
    std::optional<PieceDigest> chunks;     // the index; none for an empty file
    std::vector<PatchPiece> patches;       // newest first
    friend bool operator==(const FilePieces&, const FilePieces&) = default;
};

// The pieces file of one manifest: bound to it by its SHA-256, signed with it.
//   {"format":1,"manifest":"<hex>","release":7,"files":[{"name":"A.exe",
//    "sha256":"<hex>","size":123,"compressed":{"sha256":"<hex>","size":45},
//    "chunks":{...},"patches":[{"from":"<hex>","fromSize":120,"sha256":..,"size":..}]}]}
struct PiecesFile {
    QByteArray manifestSha256;
    std::uint64_t release = 0;
    std::vector<FilePieces> files;

    QByteArray toJson() const;
    // Strict: an unknown or missing field, a wrong type, a digest that is not
    // 64 lower-case hex digits, a negative size, more than MaxPiecesFileBytes
    // or deeper than a few levels throw EPiecesError.
    static PiecesFile fromJson(QByteArrayView utf8);

    // The entry of name (exactly as spelled) with that content, or null.
    const FilePieces* find(const QString& name, const QByteArray& sha256) const;
};

// Every piece name a pieces file names directly (its compressed files,
// patches and indexes; not the chunks, which only the indexes name).
std::set<QByteArray> piecesNamedBy(const PiecesFile& pieces);

// Which pieces files are kept: those of the newest keptReleases releases
// (several files of one release, as a renewal writes, count once). Returns
// the indexes into releases of the files to keep.
std::vector<std::size_t> piecesFilesToKeep(const std::vector<std::uint64_t>& releases,
                                           int keptReleases);

// The names of present to delete: piece names that keep does not hold.
// Anything that is no piece name is left alone.
QStringList piecesToPrune(const QStringList& present, const std::set<QByteArray>& keep);

} // namespace protocol
