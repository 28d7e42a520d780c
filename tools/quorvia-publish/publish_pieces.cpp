/*
 * Makes the pieces of one release in the root's pieces folder, then prunes that folder.
 * writePieces opens the root and a Folder, loads the earlier pieces files through earlierPieces
 * and hands them to a Maker. For each manifest file, the Maker either takes over what an earlier
 * publish made for the same content or maps the file and makes chunks, a compressed piece and
 * patches. Every piece goes through Folder::write, which fills a temporary name and renames it
 * into place. Only after a sync is the new pieces file written, synced again, and followed by
 * prune.
 */
#include "publish_pieces.h"

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/mapped_file.h"
#include "platform/paths.h"
#include "platform/random_bytes.h"
#include "platform/sha256.h"
#include "protocol/piece_codec.h"
#include "protocol/pieces.h"

#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace publish_pieces {

namespace {

using platform::FileDescriptor;
using protocol::ChunkEntry;
using protocol::FilePieces;
using protocol::PieceDigest;
using protocol::PiecesFile;

const QString Program = QStringLiteral("quorvia-publish: ");

// zstd's default level: what --patch-from and most tools use, fast enough for
// a module of hundreds of MB at every publish.
constexpr int Level = 3;
// A temporary piece: no piece name, so nobody serves it; left by an
// interrupted publish, the next one removes it.
constexpr char TemporaryPrefix[] = "tmp-";

// Thrown only from the sink inside Folder::write and caught there, so it never leaves write.
class TooLarge : public std::exception {};

// The returned SHA-256 bytes feed the piece names and every check in rebuild and describe.
QByteArray digestOf(QByteArrayView bytes) {
    platform::Sha256 sha;
    sha.update(bytes.data(), std::size_t(bytes.size()));
    return sha.finish();
}

// The pieces folder, opened once beneath the root, never through a link.
class Folder {
public:
    // An existing folder is accepted (EEXIST) and reused. O_NOFOLLOW makes a symbolic link in its
    // place fail the open and throw instead of being followed. Every later call works relative to
    // this descriptor.
    explicit Folder(int rootFd) {
        const QByteArray name = QFile::encodeName(protocol::piecesFolderName());
        if (::mkdirat(rootFd, name.constData(), 0755) != 0 && errno != EEXIST)
            throw platform::EInOutError(platform::systemErrorMessage(errno),
                                        protocol::piecesFolderName());
        m_fd = FileDescriptor(
            ::openat(rootFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!m_fd.valid())
            throw platform::EInOutError(platform::systemErrorMessage(errno),
                                        protocol::piecesFolderName());
    }

    bool has(const QByteArray& name) const { return sizeOf(name).has_value(); }

    // Only a regular file counts. A missing name, a directory or a link (never followed) gives
    // nothing, so has is false for them too.
    std::optional<qint64> sizeOf(const QByteArray& name) const {
        struct stat st {};
        if (::fstatat(m_fd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            return std::nullopt;
        return qint64(st.st_size);
    }

    // O_NONBLOCK keeps a pipe in the folder from blocking the open. Any problem readCapped
    // reports, such as passing limit or not being regular, gives nothing, the same as a missing
    // file.
    std::optional<QByteArray> read(const QByteArray& name, qint64 limit) const {
        const FileDescriptor fd(
            ::openat(m_fd.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            return std::nullopt;
        platform::CappedRead read = platform::readCapped(fd.get(), limit);
        if (read.problem != platform::CappedRead::Problem::None)
            return std::nullopt;
        return std::move(read.bytes);
    }

    // Writes what produce hands its sink under name, whole or not at all;
    // nothing when it passes limit bytes (-1: none). Returns the piece's digest.
    std::optional<PieceDigest> write(const QByteArray& name,
                                     const std::function<void(const protocol::PieceSink&)>& produce,
                                     qint64 limit = -1) {
        // The temporary name is "tmp-", 16 hex digits of 8 random bytes, '-' and the first 8 bytes
        // of name, for example "tmp-<16 hex>-abcdef01". It has no piece name, and O_EXCL turns a
        // clash into an error rather than an overwrite.
        char random[8];
        platform::randomBytes(random, sizeof random);
        const QByteArray temporary =
            TemporaryPrefix + QByteArray(random, sizeof random).toHex() + '-' + name.left(8);
        FileDescriptor fd(::openat(m_fd.get(), temporary.constData(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid())
            throw platform::EInOutError(platform::systemErrorMessage(errno),
                                        QString::fromLatin1(temporary));
        platform::Sha256 sha;
        qint64 written = 0;
        try {
            // The limit is checked before any byte of a block is written. With limit 99 and 60
            // bytes written, a 50-byte block gives 110 > 99, so TooLarge is thrown and that block
            // is not written. A limit of -1 never stops.
            produce([&](const char* data, std::size_t size) {
                if (limit >= 0 && written + qint64(size) > limit)
                    throw TooLarge();
                if (const int error = platform::writeAll(fd.get(), data, size); error != 0)
                    throw platform::EInOutError(platform::systemErrorMessage(error),
                                                QString::fromLatin1(name));
                sha.update(data, size);
                written += qint64(size);
            });
            // Fchmod: the folder is read by the server's own account.
            if (::fchmod(fd.get(), 0644) != 0 ||
                ::renameat(m_fd.get(), temporary.constData(), m_fd.get(), name.constData()) != 0)
                throw platform::EInOutError(platform::systemErrorMessage(errno),
                                            QString::fromLatin1(name));
        } catch (const TooLarge&) {
            ::unlinkat(m_fd.get(), temporary.constData(), 0);
            return std::nullopt;
        } catch (...) {
            ::unlinkat(m_fd.get(), temporary.constData(), 0);
            throw;
        }
        // Only pieces renamed into place count. Pieces refused as too large add nothing.
        made += written;
        return PieceDigest{sha.finish(), written};
    }

    // Has no limit, so it returns a digest unless it throws.
    std::optional<PieceDigest> writeBytes(const QByteArray& name, const QByteArray& bytes) {
        return write(name, [&bytes](const protocol::PieceSink& sink) {
            sink(bytes.constData(), std::size_t(bytes.size()));
        });
    }

    // A failed unlink is ignored.
    void remove(const QString& name) const {
        ::unlinkat(m_fd.get(), QFile::encodeName(name).constData(), 0);
    }

    // Reopens "." through the folder descriptor because listDirectory takes its descriptor by
    // move, which keeps m_fd open. If the listing cannot be opened, the list is empty.
    QStringList names() const {
        QStringList names;
        FileDescriptor again(::openat(m_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const platform::Directory dir = platform::listDirectory(std::move(again));
        if (!dir)
            return names;
        while (const dirent* entry = ::readdir(dir.get())) {
            const QString name = QFile::decodeName(entry->d_name);
            if (name != u'.' && name != QStringLiteral(".."))
                names << name;
        }
        return names;
    }

    // Everything written reaches the disk before the pieces file that names it.
    void sync() const { ::syncfs(m_fd.get()); }

    // The sum of the bytes of every piece this Folder has renamed into place; writePieces reports
    // it as madeBytes.
    qint64 made = 0;

private:
    FileDescriptor m_fd;
};

// The pieces files already in the folder, newest release first; those that
// cannot be read are left for the pruning.
std::vector<PiecesFile> earlierPieces(const Folder& folder, const QByteArray& current) {
    std::vector<PiecesFile> earlier;
    for (const QString& name : folder.names()) {
        const QByteArray bytes = name.toLatin1();
        // Only "m-" piece names that are not signatures count. The pieces file of the current
        // manifest is left out, so publishing the same manifest again does not treat its own
        // pieces file as earlier.
        if (!bytes.startsWith("m-") || bytes.endsWith(".minisig") ||
            !protocol::isPieceName(bytes) || bytes == current)
            continue;
        // A pieces file that cannot be read within MaxPiecesFileBytes, or that fromJson rejects,
        // is skipped without a word.
        const std::optional<QByteArray> read = folder.read(bytes, protocol::MaxPiecesFileBytes);
        if (!read)
            continue;
        try {
            earlier.push_back(PiecesFile::fromJson(*read));
        } catch (const protocol::EPiecesError&) {
        }
    }
    // Newest release first is what Maker relies on: m_known finds the newest record first, and
    // addPatches counts releases from the top. stable_sort keeps directory order among pieces
    // files of the same release.
    std::stable_sort(earlier.begin(), earlier.end(), [](const PiecesFile& a, const PiecesFile& b) {
        return a.release > b.release;
    });
    return earlier;
}

// An earlier version rebuilt from its chunks, checked against its digest;
// nothing when a piece is missing or damaged.
std::optional<QByteArray> rebuild(const Folder& folder, const FilePieces& old) {
    // Only a version with a chunk index and no larger than MaxPatchedFileBytes can be rebuilt.
    if (!old.chunks || old.size > protocol::MaxPatchedFileBytes)
        return std::nullopt;
    try {
        const std::optional<QByteArray> index =
            folder.read(protocol::chunkIndexPieceName(old.sha256), protocol::MaxPiecesFileBytes);
        // The index must still hash to the digest recorded for it.
        if (!index || digestOf(*index) != old.chunks->sha256)
            return std::nullopt;
        QByteArray out;
        out.reserve(qsizetype(old.size));
        // Each chunk piece is read with its stored size as the cap, decompressed to its recorded
        // size and hashed. After the loop, the joined result must hash to the version's own
        // digest.
        for (const ChunkEntry& entry : protocol::chunkIndexFromBytes(*index, old.size)) {
            const std::optional<QByteArray> piece =
                folder.read(protocol::chunkPieceName(entry.sha256), entry.stored);
            if (!piece)
                return std::nullopt;
            const QByteArray chunk = protocol::decompressChunk(*piece, entry.size);
            if (digestOf(chunk) != entry.sha256)
                return std::nullopt;
            out += chunk;
        }
        if (digestOf(out) != old.sha256)
            return std::nullopt;
        return out;
    } catch (const platform::Exception&) {
        return std::nullopt;
    }
}

class Maker {
public:
    // m_known maps each content digest to every earlier record of it, holding pointers into
    // m_earlier, which is not changed afterwards. A multimap keeps equal keys in insertion order,
    // and earlier is newest first, so find returns the newest record.
    Maker(Folder& folder, std::vector<PiecesFile> earlier)
        : m_folder(folder), m_earlier(std::move(earlier)) {
        for (const PiecesFile& pieces : m_earlier)
            for (const FilePieces& file : pieces.files)
                m_known.emplace(file.sha256, &file); // the newest release's first
    }

    // An empty file gets no chunks, compressed piece or patches. The file is opened and mapped
    // only when reuse fails. On the reuse path, addPatches gets an empty view.
    FilePieces describe(int rootFd, const protocol::ManifestFile& file, QTextStream& err) {
        FilePieces pieces;
        pieces.name = file.name;
        pieces.sha256 = file.sha256;
        pieces.size = file.size;
        if (file.size == 0)
            return pieces;
        std::optional<QByteArray> content; // mapped below only when something must be made
        if (!reuse(pieces)) {
            const FileDescriptor fd(platform::openBeneath(rootFd, QFile::encodeName(file.name),
                                                          O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            // Checking the size before mapping rejects a file that grew or shrank since the
            // manifest was made, without hashing it.
            if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_size != file.size) {
                err << Program << "no pieces for " << file.name
                    << ": it changed or cannot be read\n";
                return pieces;
            }
            const platform::MappedFile mapped(fd.get(), file.size, true);
            // The mapped bytes are hashed again, because the file can change after the manifest
            // was made while keeping its size.
            if (digestOf(mapped.view()) != file.sha256) {
                err << Program << "no pieces for " << file.name
                    << ": it no longer matches the manifest\n";
                return pieces;
            }
            // makeCompressed runs before addPatches because the patch limit depends on the size of
            // the compressed piece.
            makeChunks(pieces, mapped.view());
            makeCompressed(pieces, mapped.view());
            addPatches(pieces, mapped.view());
            return pieces;
        }
        // The empty view tells addPatches the content is not in memory; it rebuilds the content
        // from chunks only when a patch really has to be made.
        addPatches(pieces, {});
        return pieces;
    }

private:
    // What an earlier publish made of the same content, where its pieces are
    // all still there.
    bool reuse(FilePieces& pieces) const {
        // Looks only at the newest earlier record of this digest. It requires a chunk index and
        // checks that the index piece exists, and also the compressed piece when the record had
        // one. Patches are not copied here; addPatches fills them.
        const auto known = m_known.find(pieces.sha256);
        if (known == m_known.end())
            return false;
        const FilePieces& earlier = *known->second;
        if (!earlier.chunks || !m_folder.has(protocol::chunkIndexPieceName(pieces.sha256)) ||
            (earlier.compressed && !m_folder.has(protocol::compressedPieceName(pieces.sha256))))
            return false;
        pieces.chunks = earlier.chunks;
        pieces.compressed = earlier.compressed;
        return true;
    }

    void makeChunks(FilePieces& pieces, QByteArrayView content) {
        std::vector<ChunkEntry> entries;
        qint64 at = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
        // chunkEnds gives end offsets, and each chunk runs from the previous end. For ends {4096,
        // 9000}, the chunks are [0, 4096) and [4096, 9000).
        for (const qint64 end : protocol::chunkEnds(bytes, content.size())) {
            const QByteArrayView chunk = content.sliced(at, end - at);
            at = end;
            ChunkEntry entry{digestOf(chunk), quint32(chunk.size()), 0};
            const QByteArray name = protocol::chunkPieceName(entry.sha256);
            // A chunk already stored, by this publish or an earlier one, is
            // the same chunk: its name is its content.
            const std::optional<qint64> stored = m_folder.sizeOf(name);
            // An existing chunk piece is trusted only if its size lies between 1 and twice
            // ChunkRule's maxBytes. Otherwise (missing, empty or too large) the chunk is
            // compressed and written over it. The write's digest is not kept; the index records
            // only the stored size.
            if (stored && *stored > 0 && *stored <= qint64(2 * protocol::ChunkRule{}.maxBytes)) {
                entry.stored = quint32(*stored);
            } else {
                const QByteArray compressed = protocol::compressChunk(chunk, Level);
                entry.stored = quint32(compressed.size());
                m_folder.writeBytes(name, compressed);
            }
            entries.push_back(std::move(entry));
        }
        // The index is written after all its chunks, and its digest becomes pieces.chunks.
        pieces.chunks = m_folder.writeBytes(protocol::chunkIndexPieceName(pieces.sha256),
                                            protocol::chunkIndexToBytes(entries));
    }

    // The limit is one byte below the file: a 1000-byte file keeps a compressed piece only if it
    // is at most 999 bytes. Otherwise write returns nothing and pieces.compressed stays empty.
    void makeCompressed(FilePieces& pieces, QByteArrayView content) {
        // Only where it saves something: a file that does not shrink travels whole.
        pieces.compressed = m_folder.write(
            protocol::compressedPieceName(pieces.sha256),
            [&](const protocol::PieceSink& sink) {
                protocol::compressPiece(content, Level, sink, {}, protocol::CompressedWindowLog);
            },
            content.size() - 1);
    }

    // The versions this name had in the last releases, newest first, and the
    // patches an earlier publish made for this very content.
    void addPatches(FilePieces& pieces, QByteArrayView content) {
        // Collects distinct earlier versions of this name from pieces files covering at most
        // PatchedReleases distinct release numbers. Several pieces files of one release count
        // once. With releases 9, 9, 8, 7, 6 and a cap of 3, the loop stops at 6.
        std::vector<const FilePieces*> from;
        std::set<std::uint64_t> releases;
        for (const PiecesFile& earlier : m_earlier) {
            if (!releases.contains(earlier.release)) {
                if (int(releases.size()) == PatchedReleases)
                    break;
                releases.insert(earlier.release);
            }
            for (const FilePieces& file : earlier.files)
                if (file.name == pieces.name && file.sha256 != pieces.sha256 &&
                    std::none_of(from.begin(), from.end(),
                                 [&file](const FilePieces* f) { return f->sha256 == file.sha256; }))
                    from.push_back(&file);
        }
        std::optional<QByteArray> mappedLater; // the content, when it was not mapped
        for (const FilePieces* old : from) {
            // No more than PatchedReleases patches are made or kept.
            if (int(pieces.patches.size()) == PatchedReleases)
                return;
            if (pieces.size > protocol::MaxPatchedFileBytes ||
                old->size > protocol::MaxPatchedFileBytes)
                continue;
            const QByteArray name = protocol::patchPieceName(old->sha256, pieces.sha256);
            // A patch an earlier publish made between these same two digests is taken over without
            // rebuilding anything.
            if (const std::optional<protocol::PatchPiece> kept = keptPatch(pieces, *old, name)) {
                pieces.patches.push_back(*kept);
                continue;
            }
            const std::optional<QByteArray> base = rebuild(m_folder, *old);
            if (!base)
                continue;
            QByteArrayView now = content;
            // The current content is rebuilt from its chunks at most once. If that fails, no patch
            // can be made, and the loop returns before the earlier-patches tail below.
            if (now.isEmpty()) {
                if (!mappedLater)
                    mappedLater = rebuild(m_folder, pieces);
                if (!mappedLater)
                    return;
                now = *mappedLater;
            }
            // Worth it only below what the file costs compressed, and small
            // enough for a workstation to hold.
            const qint64 limit =
                std::min(protocol::MaxPatchBytes,
                         (pieces.compressed ? pieces.compressed->size : pieces.size) - 1);
            // The limit is the smaller of MaxPatchBytes and one byte below the compressed piece,
            // or below the whole file when there is none. With a 5000-byte compressed piece, a
            // patch larger than 4999 bytes is dropped. The patch compresses the current content
            // with the rebuilt old version as its base.
            const std::optional<PieceDigest> patch = m_folder.write(
                name,
                [&](const protocol::PieceSink& sink) {
                    protocol::compressPiece(now, Level, sink, *base,
                                            protocol::patchWindowLog(old->size, pieces.size));
                },
                limit);
            if (patch)
                pieces.patches.push_back({old->sha256, old->size, *patch});
        }
        // Patches made for this content by earlier publishes, from versions
        // before these releases: still good for a workstation that old.
        const auto known = m_known.find(pieces.sha256);
        if (known == m_known.end())
            return;
        // Carries over patches from the newest earlier record of this content whose source is not
        // covered yet and whose piece still exists, up to the cap.
        for (const protocol::PatchPiece& patch : known->second->patches) {
            if (int(pieces.patches.size()) == PatchedReleases)
                return;
            if (std::any_of(pieces.patches.begin(), pieces.patches.end(),
                            [&patch](const auto& p) { return p.from == patch.from; }))
                continue;
            if (m_folder.has(protocol::patchPieceName(patch.from, pieces.sha256)))
                pieces.patches.push_back(patch);
        }
    }

    // A patch an earlier publish already made between the same two versions.
    std::optional<protocol::PatchPiece> keptPatch(const FilePieces& pieces, const FilePieces& old,
                                                  const QByteArray& name) const {
        // Requires the patch piece on disk and the newest earlier record of this content listing a
        // patch from old's digest.
        const auto known = m_known.find(pieces.sha256);
        if (known == m_known.end() || !m_folder.has(name))
            return std::nullopt;
        for (const protocol::PatchPiece& patch : known->second->patches)
            if (patch.from == old.sha256)
                return patch;
        return std::nullopt;
    }

    // Held by reference: the Folder must outlive the Maker.
    Folder& m_folder;
    std::vector<PiecesFile> m_earlier;
    std::multimap<QByteArray, const FilePieces*> m_known;
};

// Deletes what the newest KeptReleases releases no longer name.
int prune(Folder& folder, const PiecesFile& current, const QByteArray& currentName) {
    // Rereads the folder so that the pieces file just written is left out by name, then appends it
    // as the current one. files and fileNames stay parallel; each name is derived from the file's
    // manifest digest.
    std::vector<PiecesFile> files = earlierPieces(folder, currentName);
    std::vector<QByteArray> fileNames;
    fileNames.reserve(files.size() + 1);
    for (const PiecesFile& pieces : files)
        fileNames.push_back(protocol::piecesFilePieceName(pieces.manifestSha256));
    files.push_back(current);
    fileNames.push_back(currentName);
    std::vector<std::uint64_t> releases;
    releases.reserve(files.size());
    for (const PiecesFile& pieces : files)
        releases.push_back(pieces.release);
    std::set<QByteArray> keep;
    // Each kept pieces file keeps its signature, the pieces it names, and every chunk listed by
    // its chunk indexes as read from disk. An index that cannot be read or decoded adds no chunks.
    for (const std::size_t i : protocol::piecesFilesToKeep(releases, KeptReleases)) {
        keep.insert(fileNames[i]);
        keep.insert(fileNames[i] + ".minisig");
        const std::set<QByteArray> named = protocol::piecesNamedBy(files[i]);
        keep.insert(named.begin(), named.end());
        for (const FilePieces& file : files[i].files) {
            if (!file.chunks)
                continue;
            const std::optional<QByteArray> index = folder.read(
                protocol::chunkIndexPieceName(file.sha256), protocol::MaxPiecesFileBytes);
            if (!index)
                continue;
            try {
                for (const ChunkEntry& entry : protocol::chunkIndexFromBytes(*index, file.size))
                    keep.insert(protocol::chunkPieceName(entry.sha256));
            } catch (const protocol::EPiecesError&) {
            }
        }
    }
    // The pieces file of the manifest just written is named by its manifest:
    // always kept, whatever release number it carries.
    keep.insert(currentName);
    // Kept even if piecesFilesToKeep left it out.
    keep.insert(currentName + ".minisig");
    const QStringList names = folder.names();
    // Leftover temporaries are added on top of what piecesToPrune returns.
    QStringList gone = protocol::piecesToPrune(names, keep);
    for (const QString& name : names)
        if (name.startsWith(QLatin1StringView(TemporaryPrefix)))
            gone << name;
    // A failed removal is ignored; the count is of the names that removal was tried on.
    for (const QString& name : std::as_const(gone))
        folder.remove(name);
    return int(gone.size());
}

} // namespace

// Any std::exception becomes outcome.problem, with the counts reached so far kept. piecesFile
// stays empty unless the pieces file was written.
Outcome writePieces(const QString& root, const protocol::Manifest& manifest,
                    const QByteArray& manifestBytes, QTextStream& err) {
    Outcome outcome;
    try {
        const FileDescriptor rootFd(
            ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!rootFd.valid())
            throw platform::EInOutError(platform::systemErrorMessage(errno), root);
        Folder folder(rootFd.get());
        PiecesFile pieces;
        // The pieces file is named after the digest of the manifest bytes, so the same bytes
        // always give the same name.
        pieces.manifestSha256 = digestOf(manifestBytes);
        pieces.release = manifest.release();
        const QByteArray name = protocol::piecesFilePieceName(pieces.manifestSha256);
        Maker maker(folder, earlierPieces(folder, name));
        for (const protocol::ManifestFile& file : manifest.files()) {
            pieces.files.push_back(maker.describe(rootFd.get(), file, err));
            outcome.patches += int(pieces.files.back().patches.size());
        }
        outcome.files = int(pieces.files.size());
        // The first sync puts every piece on disk before the pieces file that names it; the second
        // puts the pieces file on disk before pruning deletes anything.
        folder.sync();
        folder.writeBytes(name, pieces.toJson());
        folder.sync();
        outcome.madeBytes = folder.made;
        outcome.piecesFile = platform::childPath(
            platform::childPath(root, protocol::piecesFolderName()), QString::fromLatin1(name));
        outcome.pruned = prune(folder, pieces, name);
    } catch (const std::exception& e) {
        outcome.problem = platform::errorReport(e);
    }
    return outcome;
}

} // namespace publish_pieces
