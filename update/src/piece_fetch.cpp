/*
 * Installs one file from smaller pieces that a signed pieces file offers: a patch against the
 * installed version, the chunks the installed file lacks, or the whole file compressed, and
 * otherwise fetches it plainly. PieceSource loads and checks the pieces file on first use under
 * its mutex, and find merges the entries for one digest. updateFileFromPieces first tries each
 * patch whose base size matches the installed file, then the route that plan picks. Each route
 * writes into a staged file through replaceFileStaged, given the expected content. A throw from
 * any route is traced and the next way is tried, ending in the plain fetch.
 */
#include "update/piece_fetch.h"

#include "client/piece_client.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/mapped_file.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/trace.h"
#include "protocol/piece_codec.h"
#include "update/server_source.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update {

namespace {

using platform::FileDescriptor;
using protocol::EPiecesError;

QByteArray digestOf(QByteArrayView bytes) {
    platform::Sha256 sha;
    sha.update(bytes.data(), std::size_t(bytes.size()));
    return sha.finish();
}

QString hexOf(const QByteArray& digest) {
    return QString::fromLatin1(digest.toHex());
}

// A piece fetched whole, of the size and SHA-256 the signed pieces file gives.
QByteArray fetchChecked(client::PieceClient& client, const QByteArray& name,
                        const protocol::PieceDigest& digest) {
    // The signed size is also the fetch limit; a piece of the right length but another digest is
    // rejected before its bytes are used.
    QByteArray bytes = client.fetch(name, digest.size);
    if (bytes.size() != digest.size || digestOf(bytes) != digest.sha256)
        throw EPiecesError(QStringLiteral("the piece %1 is not the one the pieces file signs")
                               .arg(QString::fromLatin1(name)));
    return bytes;
}

// The installed version of the file, read-only: the base of a patch or the
// source of chunks. Whatever it holds, only the built file's check decides.
struct OldFile {
    FileDescriptor fd;
    qint64 size = -1;

    static OldFile open(const QString& path) {
        OldFile old;
        // O_NOFOLLOW refuses a symbolic link at the path, and O_NONBLOCK keeps the open of a FIFO
        // from waiting for a writer.
        old.fd = FileDescriptor(::open(QFile::encodeName(path).constData(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        // Only a regular file is kept; anything else, or a failed open, leaves the descriptor
        // reset and size at -1, so usable() is false.
        if (old.fd.valid() && ::fstat(old.fd.get(), &st) == 0 && S_ISREG(st.st_mode))
            old.size = st.st_size;
        else
            old.fd.reset();
        return old;
    }
    // An empty file is not usable: it can be neither a patch base nor a source of chunks.
    bool usable() const { return fd.valid() && size > 0; }
};

// Reads exactly size bytes at offset, looping because pread may return fewer; EINTR retries, while
// end of file before size or any other error throws.
void readAt(int fd, char* into, qint64 size, qint64 offset) {
    qint64 got = 0;
    while (got < size) {
        // Each pass resumes at offset + got, so a partial read continues where it stopped.
        const ssize_t n = ::pread(fd, into + got, std::size_t(size - got), off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw platform::EInOutError(n < 0 ? platform::systemErrorMessage(errno)
                                              : QStringLiteral("The installed file got shorter"));
        got += n;
    }
}

// Where each chunk of the old file lies, by its SHA-256: read in steps, never
// all of it at once.
QHash<QByteArray, qint64> localChunks(int fd, qint64 size) {
    const protocol::ChunkRule rule;
    const qint64 step = qint64{4} * 1024 * 1024;
    QHash<QByteArray, qint64> at;
    QByteArray buffer;
    qint64 bufferAt = 0; // file offset of buffer[0]
    qint64 pos = 0;      // within buffer
    while (bufferAt + pos < size) {
        // Refills when fewer than one maximal chunk's bytes remain past pos and the file has more,
        // so chunkEnd sees a whole chunk's worth unless the file ends; consumed bytes are dropped
        // first, keeping the buffer under one step plus maxBytes.
        if (buffer.size() - pos < rule.maxBytes && bufferAt + buffer.size() < size) {
            buffer.remove(0, pos);
            bufferAt += pos;
            pos = 0;
            // The last read takes only what is left: with 1 MiB of the file unread, more is 1 MiB,
            // not 4.
            const qint64 more = std::min(step, size - bufferAt - buffer.size());
            const qsizetype before = buffer.size();
            buffer.resize(before + more);
            readAt(fd, buffer.data() + before, more, bufferAt + before);
            continue;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.constData()) + pos;
        // Bounds come from the content under the rule, so an unchanged stretch of the old file
        // gives the same digests as the fetched index only when both use that rule.
        const qint64 length = protocol::chunkEnd(bytes, buffer.size() - pos, rule);
        // A repeated chunk keeps the last offset seen, since insert replaces; any copy holds the
        // same bytes.
        at.insert(digestOf(QByteArrayView(buffer.constData() + pos, length)), bufferAt + pos);
        pos += length;
    }
    return at;
}

// How a file is to come when no patch served: the chunks it lacks, or the
// file compressed, whichever costs less; worked out before anything is written.
struct Plan {
    PieceRoute route = PieceRoute::Whole;
    std::vector<protocol::ChunkEntry> chunks;
    QHash<QByteArray, qint64> local;
};

Plan plan(const protocol::FilePieces& entry, const OldFile& old, client::PieceClient& client) {
    Plan chosen;
    // Chunks are weighed only with a usable old file and a chunk index in the entry; the index
    // itself is checked against its signed size and digest first.
    if (old.usable() && entry.chunks) {
        const QByteArray index =
            fetchChecked(client, protocol::chunkIndexPieceName(entry.sha256), *entry.chunks);
        std::vector<protocol::ChunkEntry> chunks = protocol::chunkIndexFromBytes(index, entry.size);
        QHash<QByteArray, qint64> local = localChunks(old.fd.get(), old.size);
        // missing sums the stored size, the bytes to fetch, of each index chunk not found locally;
        // a chunk named twice in the index counts twice.
        qint64 missing = 0;
        for (const protocol::ChunkEntry& chunk : chunks)
            if (!local.contains(chunk.sha256))
                missing += chunk.stored;
        // Measured against the compressed piece, or the plain size when there is none: 3 MB
        // missing against a 10 MB compressed piece picks chunks, while 12 MB falls through.
        const qint64 whole = entry.compressed ? entry.compressed->size : entry.size;
        if (missing < whole) {
            chosen.route = PieceRoute::Chunks;
            chosen.chunks = std::move(chunks);
            chosen.local = std::move(local);
            return chosen;
        }
    }
    // Otherwise the compressed piece when listed, else Whole, which the caller takes as the plain
    // fetch.
    if (entry.compressed)
        chosen.route = PieceRoute::Compressed;
    return chosen;
}

void buildFromPatch(const protocol::FilePieces& entry, const protocol::PatchPiece& patch,
                    const OldFile& old, client::PieceClient& client, const TStagedFile& staged) {
    const QByteArray piece =
        fetchChecked(client, protocol::patchPieceName(patch.from, entry.sha256), patch.piece);
    // The old file is mapped as the decoder's reference, so the patch can copy from any part of
    // it.
    const platform::MappedFile mapped(old.fd.get(), old.size);
    // The window a patch may ask for is the one its publisher used for these sizes.
    protocol::PieceDecoder decoder(protocol::patchWindowLog(old.size, entry.size), entry.size,
                                   mapped.view());
    // Decoded bytes go straight to the staged file as they come out.
    decoder.feed(piece.constData(), std::size_t(piece.size()),
                 [&staged](const char* data, std::size_t size) { staged.append(data, size); });
    decoder.finish();
}

void buildFromChunks(const Plan& chosen, const OldFile& old, client::PieceClient& client,
                     const TStagedFile& staged) {
    QByteArray buffer;
    for (const protocol::ChunkEntry& chunk : chosen.chunks) {
        // A local chunk is reread from its recorded offset; a missing one is fetched and
        // decompressed to its listed size.
        const auto local = chosen.local.constFind(chunk.sha256);
        if (local != chosen.local.cend()) {
            buffer.resize(chunk.size);
            readAt(old.fd.get(), buffer.data(), chunk.size, *local);
        } else {
            const QByteArray piece =
                client.fetch(protocol::chunkPieceName(chunk.sha256), chunk.stored);
            buffer = protocol::decompressChunk(piece, chunk.size);
        }
        // Local or fetched, a chunk is its digest: the old file may have
        // changed since it was read.
        if (digestOf(buffer) != chunk.sha256)
            throw EPiecesError(QStringLiteral("the chunk %1 is not the one the index names")
                                   .arg(hexOf(chunk.sha256)));
        // Appending in index order rebuilds the file from start to end.
        staged.append(buffer.constData(), std::size_t(buffer.size()));
    }
}

void buildFromCompressed(const protocol::FilePieces& entry, client::PieceClient& client,
                         const TStagedFile& staged) {
    // Unlike a patch, the compressed piece has no reference to decode against.
    protocol::PieceDecoder decoder(protocol::CompressedWindowLog, entry.size);
    platform::Sha256 sha;
    // Decoded as it arrives, into the staged file only: its digest is checked
    // at the end, and the file's before it is renamed into place.
    client.stream(protocol::compressedPieceName(entry.sha256), entry.compressed->size,
                  [&](const char* data, std::size_t size) {
                      // The digest is taken over the compressed bytes as received, not the decoded
                      // output.
                      sha.update(data, size);
                      decoder.feed(data, size, [&staged](const char* out, std::size_t n) {
                          staged.append(out, n);
                      });
                  });
    decoder.finish();
    // The check comes only after all bytes were streamed and decoded; a mismatch throws, so the
    // route fails.
    if (sha.finish() != entry.compressed->sha256)
        throw EPiecesError(
            QStringLiteral("the compressed piece is not the one the pieces file signs"));
}

const char* routeName(PieceRoute route) {
    switch (route) {
    case PieceRoute::Whole:
        return "whole";
    case PieceRoute::Compressed:
        return "compressed";
    case PieceRoute::Patch:
        return "patch";
    case PieceRoute::Chunks:
        return "chunks";
    }
    // Reached only for a value outside the listed cases.
    return "whole";
}

} // namespace

PieceSource::PieceSource(QString url, TPublisherKeys keys, QByteArray manifest)
    : m_url(std::move(url)), m_keys(std::move(keys)), m_manifest(std::move(manifest)) {}

void PieceSource::load() {
    // The pieces file and its signature are named by the manifest's digest, so each release has
    // its own.
    const QByteArray manifestSha = digestOf(m_manifest);
    try {
        client::PieceClient client(m_url);
        client.setLimits(serverTransferLimits());
        const QByteArray bytes =
            client.fetch(protocol::piecesFilePieceName(manifestSha), protocol::MaxPiecesFileBytes);
        const QByteArray signature =
            client.fetch(protocol::piecesSignaturePieceName(manifestSha), MaxSignatureBytes);
        // The signature is checked over the raw bytes before they are parsed at all.
        verifySigned(m_keys, signature, bytes, QStringLiteral("the pieces file"));
        protocol::PiecesFile pieces = protocol::PiecesFile::fromJson(bytes);
        // Signed, but for this manifest? An older release's would name older digests.
        if (pieces.manifestSha256 != manifestSha)
            throw EPiecesError(QStringLiteral("the pieces file is another manifest's"));
        m_pieces = std::move(pieces);
    } catch (const std::exception& error) {
        platform::traceLine(
            QStringLiteral("no pieces for this release, whole files are fetched: ") +
            platform::errorReport(error));
    }
}

std::optional<protocol::FilePieces> PieceSource::find(const QByteArray& sha256) {
    // The first caller loads under the lock while others wait; m_loaded is set before loading, so
    // a failed load is not tried again.
    const std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_loaded) {
        m_loaded = true;
        load();
    }
    // An empty digest matches no entry.
    if (!m_pieces || sha256.isEmpty())
        return std::nullopt;
    std::optional<protocol::FilePieces> found;
    for (const protocol::FilePieces& file : m_pieces->files) {
        if (file.sha256 != sha256)
            continue;
        // Entries for one digest merge: the first is kept whole and later ones only add their
        // patches, so two entries with one patch each give one entry with both.
        if (!found)
            found = file;
        else
            for (const protocol::PatchPiece& patch : file.patches)
                found->patches.push_back(patch);
    }
    return found;
}

TInstalled updateFileFromPieces(PieceSource& pieces, const QString& localPath,
                                const QString& localName, const protocol::TFileInfoDTO& central,
                                bool executable, const TExpectedContent& expected,
                                PieceRoute* route) {
    // The fallback: records Whole in route when asked, and fetches the file plainly.
    const auto whole = [&] {
        if (route)
            *route = PieceRoute::Whole;
        return updateFileFromServer(pieces.url(), localPath, localName, central, executable,
                                    expected);
    };
    // Only what the publisher signed says which pieces make the file.
    if (!expected.signedByPublisher || expected.sha256.isEmpty())
        return whole();
    const std::optional<protocol::FilePieces> entry = pieces.find(expected.sha256);
    // A size the signed expectation does not confirm, or an empty file, is sent whole.
    if (!entry || entry->size != expected.size || entry->size == 0)
        return whole();
    const QString target = platform::joinPath(localPath, localName);
    const auto failed = [&localName](const std::exception& error) {
        platform::traceLine(QStringLiteral("a piece of %1 could not be used: %2")
                                .arg(localName, platform::errorReport(error)));
    };
    try {
        client::PieceClient client(pieces.url());
        client.setLimits(serverTransferLimits());
        // A missing or unreadable installed file just gives an unusable OldFile, which rules out
        // patches and chunks.
        const OldFile old = OldFile::open(target);
        platform::createFolders(platform::folderOf(target));
        // route is set only after replaceFileStaged returns, so a failed route leaves it for
        // whole() to set.
        const auto install = [&](PieceRoute via,
                                 const std::function<void(const TStagedFile&)>& build) {
            platform::traceLine(
                QStringLiteral("%1 comes as %2").arg(localName, QLatin1StringView(routeName(via))));
            TInstalled installed =
                replaceFileStaged(target, central.Age(), build, executable, expected);
            if (route)
                *route = via;
            return installed;
        };
        // A patch from a file of the installed one's size: the installed file
        // is not hashed first, as the built file's check tells a wrong base
        // anyway, and the next way is then tried.
        const bool patchable = old.usable() && old.size <= protocol::MaxPatchedFileBytes &&
                               entry->size <= protocol::MaxPatchedFileBytes;
        // Patches are tried in order; a failed one is traced and the next one tried, and the first
        // that installs returns.
        for (const protocol::PatchPiece& patch : entry->patches) {
            if (!patchable || patch.fromSize != old.size)
                continue;
            try {
                return install(PieceRoute::Patch, [&](const TStagedFile& staged) {
                    buildFromPatch(*entry, patch, old, client, staged);
                });
            } catch (const std::exception& error) {
                failed(error);
            }
        }
        // Reached only when no patch installed; planning may fetch the chunk index, so its throws
        // land in the outer catch.
        const Plan chosen = plan(*entry, old, client);
        if (chosen.route == PieceRoute::Chunks)
            return install(PieceRoute::Chunks, [&](const TStagedFile& staged) {
                buildFromChunks(chosen, old, client, staged);
            });
        if (chosen.route == PieceRoute::Compressed)
            return install(PieceRoute::Compressed, [&](const TStagedFile& staged) {
                buildFromCompressed(*entry, client, staged);
            });
    } catch (const std::exception& error) {
        // A failed plan, chunk or compressed route is traced and ends in the plain fetch, as does
        // a plan of Whole.
        failed(error);
    }
    return whole();
}

} // namespace update
