/*
 * Defines how a release's pieces are named, cut into chunks and listed. A piece name is a kind
 * letter, a dash and lower-case hex digests, and isPieceName recognizes these names again when
 * deciding what to prune. Files are cut at content-defined boundaries found by a gear rolling
 * hash. A file's chunk index is a magic header followed by fixed-size binary entries. The pieces
 * file is JSON listing, per file, its compressed piece, its chunk index and its patches; fromJson
 * reads it strictly, and piecesNamedBy, piecesFilesToKeep and piecesToPrune turn the kept pieces
 * files into the stored pieces to delete.
 */
#include "protocol/pieces.h"

#include "platform/sha256.h"

#include <zstd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>

namespace protocol {

namespace {

using Json = nlohmann::json;

constexpr int Format = 1;
constexpr char IndexMagic[] = "QVCHUNK1";
constexpr qsizetype IndexMagicBytes = 8;
// Each entry holds the 32-byte raw digest, then the chunk's size and stored size as little-endian
// 32-bit words; three chunks make an index of 8 + 3 * 40 = 128 bytes.
constexpr qsizetype IndexEntryBytes = 32 + 4 + 4;
// A pieces file nests an object of files, each with arrays of objects.
constexpr int MaxPiecesDepth = 6;

[[noreturn]] void refuse(const QString& what) {
    throw EPiecesError(QStringLiteral("malformed pieces file: ") + what);
}

QByteArray hexOf(const QByteArray& digest) {
    return digest.toHex();
}

// With a 32-byte digest this gives a kind, a dash and 64 hex digits, 66 characters in all, which
// is the shortest form isPieceName accepts.
QByteArray named(const char* kind, const QByteArray& digest) {
    return QByteArray(kind) + '-' + hexOf(digest);
}

// The gear table: 256 fixed random-looking words (splitmix64 of the byte),
// the same in every program that chunks, for ever: the chunks of a file must
// come out the same on the publisher's machine and on every workstation.
std::array<std::uint64_t, 256> makeGear() {
    std::array<std::uint64_t, 256> gear{};
    std::uint64_t state = 0x51f15eedbadc0ffeULL;
    for (std::uint64_t& word : gear) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    return gear;
}

const std::array<std::uint64_t, 256>& gear() {
    static const std::array<std::uint64_t, 256> table = makeGear();
    return table;
}

// Only lower-case digits count, matching what toHex writes, so a name that differs only in case is
// not taken as a piece name.
bool isHexDigest(QByteArrayView text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

quint32 readLe32(const char* p) {
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void appendLe32(QByteArray& out, quint32 v) {
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// --- the pieces file's JSON ---

const Json& field(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end())
        refuse(QStringLiteral("\"%1\" is missing").arg(QLatin1StringView(name)));
    return *it;
}

// Every key must be among known, so a field this code does not read is refused rather than
// ignored; only the first 40 characters of a bad key go into the message.
void onlyFields(const Json& object, std::initializer_list<const char*> known) {
    if (!object.is_object())
        refuse(QStringLiteral("an object was expected"));
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        if (std::none_of(known.begin(), known.end(), [&key](const char* k) { return key == k; }))
            refuse(QStringLiteral("unknown field \"%1\"")
                       .arg(QString::fromStdString(key.substr(0, 40))));
    }
}

QByteArray digestField(const Json& object, const char* name) {
    const Json& value = field(object, name);
    if (!value.is_string() || !isHexDigest(QByteArrayView(value.get_ref<const std::string&>())))
        refuse(
            QStringLiteral("\"%1\" is not 64 lower-case hex digits").arg(QLatin1StringView(name)));
    return QByteArray::fromHex(QByteArray::fromStdString(value.get<std::string>()));
}

// Accepts only non-negative integers that fit in qint64; a negative, fractional or string value is
// refused.
qint64 sizeField(const Json& object, const char* name) {
    const Json& value = field(object, name);
    if (!value.is_number_unsigned() ||
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        refuse(QStringLiteral("\"%1\" is not a size").arg(QLatin1StringView(name)));
    return qint64(value.get<std::uint64_t>());
}

PieceDigest pieceOf(const Json& object) {
    onlyFields(object, {"sha256", "size"});
    return PieceDigest{digestField(object, "sha256"), sizeField(object, "size")};
}

Json pieceJson(const PieceDigest& piece) {
    Json out = Json::object();
    out["sha256"] = hexOf(piece.sha256).toStdString();
    out["size"] = piece.size;
    return out;
}

} // namespace

QByteArray compressedPieceName(const QByteArray& sha256) {
    return named("z", sha256);
}

QByteArray patchPieceName(const QByteArray& from, const QByteArray& to) {
    return named("p", from) + '-' + hexOf(to);
}

QByteArray chunkIndexPieceName(const QByteArray& sha256) {
    return named("i", sha256);
}

QByteArray chunkPieceName(const QByteArray& sha256) {
    return named("c", sha256);
}

QByteArray piecesFilePieceName(const QByteArray& manifestSha256) {
    return named("m", manifestSha256);
}

QByteArray piecesSignaturePieceName(const QByteArray& manifestSha256) {
    return piecesFilePieceName(manifestSha256) + ".minisig";
}

// Accepts exactly the forms the name functions above make. z-, i- and c- carry one digest. p-
// carries two digests joined by a dash, 131 characters in all. m- carries a digest alone or
// followed by .minisig.
bool isPieceName(QByteArrayView name) {
    if (name.size() < 66 || name[1] != '-')
        return false;
    const char kind = name[0];
    const QByteArrayView rest = name.sliced(2);
    switch (kind) {
    case 'z':
    case 'i':
    case 'c':
        return isHexDigest(rest);
    case 'p':
        return rest.size() == 129 && rest[64] == '-' && isHexDigest(rest.first(64)) &&
               isHexDigest(rest.sliced(65));
    case 'm':
        return isHexDigest(rest) ||
               (rest.size() == 72 && rest.sliced(64) == ".minisig" && isHexDigest(rest.first(64)));
    default:
        return false;
    }
}

// Returns the length of the next chunk. When the rest is no longer than minBytes, the whole rest
// is returned; with minBytes 100 and 50 bytes left, the result is 50. Otherwise the cut falls
// after the first byte at or past minBytes where the top 32 bits of the hash are below threshold,
// and never past maxBytes.
qint64 chunkEnd(const unsigned char* data, qint64 size, const ChunkRule& rule) {
    if (size <= rule.minBytes)
        return size;
    const qint64 end = std::min(size, rule.maxBytes);
    const std::array<std::uint64_t, 256>& table = gear();
    std::uint64_t hash = 0;
    // The hash starts where a boundary may first fall: what came before it
    // never decides one.
    for (qint64 i = std::max<qint64>(rule.minBytes - 64, 0); i < end; ++i) {
        // Each step shifts earlier bytes one bit further left, so a byte's part of the hash is
        // gone after 64 steps. Starting 64 bytes before minBytes therefore gives, at every
        // possible cut, the same hash as hashing from the start.
        hash = (hash << 1) + table[data[i]];
        if (i + 1 >= rule.minBytes && (hash >> 32) < rule.threshold)
            return i + 1;
    }
    return end;
}

// Cuts the whole buffer and returns the running end offsets, so the last equals size and an empty
// buffer gives none. Chunks of 4000, 5000 and 500 bytes come out as 4000, 9000 and 9500.
std::vector<qint64> chunkEnds(const unsigned char* data, qint64 size, const ChunkRule& rule) {
    std::vector<qint64> ends;
    for (qint64 at = 0; at < size;) {
        at += chunkEnd(data + at, size - at, rule);
        ends.push_back(at);
    }
    return ends;
}

QByteArray chunkIndexToBytes(const std::vector<ChunkEntry>& chunks) {
    QByteArray out;
    out.reserve(IndexMagicBytes + qsizetype(chunks.size()) * IndexEntryBytes);
    out.append(IndexMagic, IndexMagicBytes);
    for (const ChunkEntry& chunk : chunks) {
        // The digest is written as it is held; chunkIndexFromBytes reads back exactly 32 bytes per
        // entry.
        out.append(chunk.sha256);
        appendLe32(out, chunk.size);
        appendLe32(out, chunk.stored);
    }
    return out;
}

std::vector<ChunkEntry> chunkIndexFromBytes(QByteArrayView bytes, qint64 fileSize,
                                            qint64 maxChunkBytes) {
    const auto bad = [](const QString& what) {
        throw EPiecesError(QStringLiteral("malformed chunk index: ") + what);
    };
    if (bytes.size() < IndexMagicBytes ||
        bytes.first(IndexMagicBytes) != QByteArrayView(IndexMagic))
        bad(QStringLiteral("no header"));
    if ((bytes.size() - IndexMagicBytes) % IndexEntryBytes != 0)
        bad(QStringLiteral("a partial entry"));
    const qsizetype count = (bytes.size() - IndexMagicBytes) / IndexEntryBytes;
    const auto maxStored = static_cast<quint32>(ZSTD_compressBound(std::size_t(maxChunkBytes)));
    std::vector<ChunkEntry> chunks;
    chunks.reserve(std::size_t(count));
    qint64 total = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const char* p = bytes.data() + IndexMagicBytes + i * IndexEntryBytes;
        ChunkEntry entry{QByteArray(p, 32), readLe32(p + 32), readLe32(p + 36)};
        if (entry.size == 0 || entry.size > maxChunkBytes)
            bad(QStringLiteral("chunk %1 has %2 bytes").arg(i).arg(entry.size));
        if (entry.stored == 0 || entry.stored > maxStored)
            bad(QStringLiteral("chunk %1 is stored in %2 bytes").arg(i).arg(entry.stored));
        // Checked at every entry, so an index that lists too much stops at the first chunk past
        // the file's end; the final check then catches one that lists too little.
        total += entry.size;
        if (total > fileSize)
            bad(QStringLiteral("the chunks hold more than the file's %1 bytes").arg(fileSize));
        chunks.push_back(std::move(entry));
    }
    if (total != fileSize)
        bad(QStringLiteral("the chunks hold %1 bytes, the file %2").arg(total).arg(fileSize));
    return chunks;
}

// Writes compact JSON ending in a newline. patches is written even when empty, since fromJson
// requires it; compressed and chunks appear only when present.
QByteArray PiecesFile::toJson() const {
    Json list = Json::array();
    for (const FilePieces& file : files) {
        Json entry = Json::object();
        entry["name"] = file.name.toStdString();
        entry["sha256"] = hexOf(file.sha256).toStdString();
        entry["size"] = file.size;
        if (file.compressed)
            entry["compressed"] = pieceJson(*file.compressed);
        if (file.chunks)
            entry["chunks"] = pieceJson(*file.chunks);
        Json patches = Json::array();
        for (const PatchPiece& patch : file.patches) {
            Json p = pieceJson(patch.piece);
            p["from"] = hexOf(patch.from).toStdString();
            p["fromSize"] = patch.fromSize;
            patches.push_back(std::move(p));
        }
        entry["patches"] = std::move(patches);
        list.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["format"] = Format;
    out["manifest"] = hexOf(manifestSha256).toStdString();
    out["release"] = release;
    out["files"] = std::move(list);
    return QByteArray::fromStdString(out.dump()) + '\n';
}

PiecesFile PiecesFile::fromJson(QByteArrayView utf8) {
    // The size is bounded before parsing, and the parser callback refuses nesting past
    // MaxPiecesDepth, so an oversized or deeply nested file is refused before it is built in
    // memory.
    if (utf8.size() > MaxPiecesFileBytes)
        refuse(QStringLiteral("larger than %1 MiB").arg(MaxPiecesFileBytes >> 20));
    Json root;
    try {
        root = Json::parse(utf8.begin(), utf8.end(), [](int depth, Json::parse_event_t, Json&) {
            if (depth > MaxPiecesDepth)
                throw EPiecesError(QStringLiteral("malformed pieces file: nested too deep"));
            return true;
        });
    } catch (const Json::exception& e) {
        // Parser errors become the same malformed-file error, with the message cut to 200
        // characters.
        refuse(QString::fromUtf8(e.what()).left(200));
    }
    onlyFields(root, {"format", "manifest", "release", "files"});
    const Json& format = field(root, "format");
    // format must be exactly 1 as an unsigned number; 1.0 or a string is refused.
    if (!format.is_number_unsigned() || format.get<std::uint64_t>() != Format)
        refuse(QStringLiteral("an unknown format"));
    PiecesFile pieces;
    pieces.manifestSha256 = digestField(root, "manifest");
    pieces.release = std::uint64_t(sizeField(root, "release"));
    const Json& files = field(root, "files");
    if (!files.is_array())
        refuse(QStringLiteral("\"files\" is not an array"));
    for (const Json& entry : files) {
        onlyFields(entry, {"name", "sha256", "size", "compressed", "chunks", "patches"});
        FilePieces file;
        const Json& name = field(entry, "name");
        if (!name.is_string() || name.get_ref<const std::string&>().empty())
            refuse(QStringLiteral("a file without a name"));
        file.name = QString::fromStdString(name.get<std::string>());
        file.sha256 = digestField(entry, "sha256");
        file.size = sizeField(entry, "size");
        if (entry.contains("compressed"))
            file.compressed = pieceOf(entry["compressed"]);
        if (entry.contains("chunks"))
            file.chunks = pieceOf(entry["chunks"]);
        const Json& patches = field(entry, "patches");
        if (!patches.is_array())
            refuse(QStringLiteral("\"patches\" is not an array"));
        for (const Json& patch : patches) {
            onlyFields(patch, {"from", "fromSize", "sha256", "size"});
            file.patches.push_back(
                PatchPiece{digestField(patch, "from"), sizeField(patch, "fromSize"),
                           PieceDigest{digestField(patch, "sha256"), sizeField(patch, "size")}});
        }
        pieces.files.push_back(std::move(file));
    }
    return pieces;
}

// Searches linearly for the first entry matching both name and digest; returns null when none
// does.
const FilePieces* PiecesFile::find(const QString& name, const QByteArray& sha256) const {
    for (const FilePieces& file : files)
        if (file.sha256 == sha256 && file.name == name)
            return &file;
    return nullptr;
}

// Each file adds its compressed piece and chunk index under its own digest, and each patch adds a
// name pairing the patch's base with the file's digest. The chunks an index lists are not added
// here.
std::set<QByteArray> piecesNamedBy(const PiecesFile& pieces) {
    std::set<QByteArray> names;
    for (const FilePieces& file : pieces.files) {
        if (file.compressed)
            names.insert(compressedPieceName(file.sha256));
        if (file.chunks)
            names.insert(chunkIndexPieceName(file.sha256));
        for (const PatchPiece& patch : file.patches)
            names.insert(patchPieceName(patch.from, file.sha256));
    }
    return names;
}

// Returns the positions of all entries whose release is among the keptReleases highest distinct
// numbers. Releases 5, 7, 7, 3 with keptReleases 2 keep 7 and 5, so positions 0, 1 and 2 are
// returned; a keptReleases of 0 or less keeps nothing.
std::vector<std::size_t> piecesFilesToKeep(const std::vector<std::uint64_t>& releases,
                                           int keptReleases) {
    std::set<std::uint64_t, std::greater<>> distinct(releases.begin(), releases.end());
    std::set<std::uint64_t> kept;
    for (const std::uint64_t release : distinct) {
        if (int(kept.size()) >= keptReleases)
            break;
        kept.insert(release);
    }
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < releases.size(); ++i)
        if (kept.contains(releases[i]))
            keep.push_back(i);
    return keep;
}

// Only names that parse as piece names can be pruned, so any other file present is left alone.
QStringList piecesToPrune(const QStringList& present, const std::set<QByteArray>& keep) {
    QStringList prune;
    for (const QString& name : present) {
        const QByteArray bytes = name.toLatin1();
        if (isPieceName(bytes) && !keep.contains(bytes))
            prune << name;
    }
    return prune;
}

} // namespace protocol
