/*
 * Keeps, in the user's state folder, the last file listing fetched from a server and the entity
 * tags of its manifest and signature. Each kept file starts with an eight-byte kind marker and
 * continues with fields in host byte order, strings written as a 32-bit length and their bytes. It
 * ends with the SHA-256 of everything before it. SealedWriter builds such a file piece by piece
 * through a QSaveFile, and readSealed checks size, marker and digest before Reader parses the
 * body. A kept file for another server's URL is not used.
 */
#include "update/kept_listing.h"

#include "platform/sha256.h"
#include "platform/trace.h"
#include "update/installation_record.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstring>
#include <limits>

namespace update {

namespace {

// Changes whenever the layout does: a file of another layout is not read.
constexpr char magic[8] = {'Q', 'V', 'L', 'I', 'S', 'T', '0', '1'};
constexpr char tagsMagic[8] = {'Q', 'V', 'M', 'T', 'A', 'G', '0', '1'};
// The same limit as a listing's body: nothing larger is ever written.
constexpr qint64 maxKeptBytes = qint64(64) << 20;

template <class T> void put(QByteArray& out, T value) {
    // The value's bytes go out as they lie in memory, so the layout is that of the writing host;
    // Reader copies them back the same way.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putBytes(QByteArray& out, const QByteArray& bytes) {
    // A 4-byte length comes first, then the bytes, so "abc" takes 7 bytes.
    put<quint32>(out, static_cast<quint32>(bytes.size()));
    out.append(bytes);
}

// Reads the file's fields in order; any field past the end fails the whole.
class Reader {
public:
    Reader(const char* data, qsizetype size) : m_at(data), m_end(data + size) {}

    template <class T> bool take(T& value) {
        // take() fails without moving when fewer than sizeof(T) bytes remain; memcpy works for
        // fields at any offset, aligned or not.
        if (m_end - m_at < qsizetype(sizeof value))
            return false;
        std::memcpy(&value, m_at, sizeof value);
        m_at += sizeof value;
        return true;
    }
    bool takeBytes(const char*& data, qsizetype& size) {
        quint32 length = 0;
        // The length is checked against what remains, so a prefix like 0xFFFFFFFF fails instead of
        // reading past m_end. data points into the caller's buffer and is valid only while that
        // buffer lives.
        if (!take(length) || m_end - m_at < qsizetype(length))
            return false;
        data = m_at;
        size = qsizetype(length);
        m_at += length;
        return true;
    }
    bool atEnd() const { return m_at == m_end; }

private:
    const char* m_at;
    const char* m_end;
};

void damaged(const QString& path, const QString& why) {
    platform::traceLine(
        QStringLiteral("the kept listing %1 is not used (%2): the whole listing is asked for")
            .arg(path, why));
}

// A file of this user's state written in one step, its bytes followed by
// their SHA-256 (only this user reads its state: the folders are made 0700,
// the file 0600). Written as it is given, so that nothing is held twice.
class SealedWriter {
public:
    explicit SealedWriter(const QString& path) : m_file(path) {
        const auto makePrivate = [](const QString& folder) {
            if (QDir().mkpath(folder))
                QFile::setPermissions(folder,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        const QString folder = QFileInfo(path).path();
        makePrivate(QFileInfo(folder).path());
        makePrivate(folder);
        // A failed open or chmod is only noted here; writes are then skipped and commit() reports
        // the file's error.
        m_failed = !m_file.open(QIODevice::WriteOnly) ||
                   !m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        m_pending.reserve(PieceBytes);
    }
    QByteArray& pending() { return m_pending; }
    // Writes what is pending once there is a piece of it.
    void flushSome() {
        // Callers append one record and call this, so at most a 256 KiB piece plus one record is
        // held at a time.
        if (m_pending.size() >= PieceBytes)
            flush();
    }
    // The file in place; false, the reason in why, when it cannot be.
    bool commit(QString& why) {
        flush();
        // The digest covers every byte flushed, the marker included, which is what readSealed
        // computes again.
        const QByteArray digest = m_sha.finish();
        m_failed = m_failed || m_file.write(digest) != digest.size();
        m_written += digest.size();
        // m_written includes the digest, matching readSealed's limit on file size; cancelWriting
        // drops the temporary file and leaves any earlier kept file as it was.
        if (m_written > maxKeptBytes) {
            why = QStringLiteral("too large");
            m_file.cancelWriting();
            return false;
        }
        if (m_failed || !m_file.commit()) {
            why = m_file.errorString();
            return false;
        }
        return true;
    }

private:
    static constexpr qsizetype PieceBytes = qsizetype(256) << 10;
    void flush() {
        m_written += m_pending.size();
        // Bytes are counted even when nothing is written, so commit() can tell the limit was
        // passed; after a failure or past the limit, pieces are dropped without hashing or
        // writing.
        if (m_failed || m_written > maxKeptBytes) {
            m_pending.clear();
            return;
        }
        m_sha.update(m_pending.constData(), std::size_t(m_pending.size()));
        m_failed = m_file.write(m_pending) != m_pending.size();
        m_pending.clear();
    }

    QSaveFile m_file;
    platform::Sha256 m_sha;
    QByteArray m_pending;
    qint64 m_written = 0;
    bool m_failed = false;
};

// What a SealedWriter wrote to path with magic first, the digest checked and
// taken off; nothing when there is no file, or (why then says so) it is not
// one of these or is damaged.
std::optional<QByteArray> readSealed(const QString& path, const char (&kind)[8], QString& why) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt; // none kept yet
    // The size is checked before readAll(), so an oversized file is never loaded.
    if (file.size() > maxKeptBytes) {
        why = QStringLiteral("too large");
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    const qsizetype digestAt = bytes.size() - qsizetype(platform::Sha256::DigestBytes);
    // There must be room for both the marker and the digest: a 39-byte file gives digestAt 7,
    // below 8, and is refused.
    if (digestAt < qsizetype(sizeof kind) ||
        std::memcmp(bytes.constData(), kind, sizeof kind) != 0) {
        why = QStringLiteral("not a kept file of its kind");
        return std::nullopt;
    }
    platform::Sha256 sha;
    sha.update(bytes.constData(), std::size_t(digestAt));
    if (sha.finish() != QByteArrayView(bytes).sliced(digestAt)) {
        why = QStringLiteral("its digest does not match");
        return std::nullopt;
    }
    // Only the digest is cut off; the marker stays at the front for the caller to skip.
    bytes.truncate(digestAt);
    return bytes;
}

QString keptPath(const QString& installFolder, const QString& suffix) {
    const QString state = TInstallationRecord::stateFolder();
    if (state.isEmpty())
        return {};
    return QDir(state).filePath(QStringLiteral("listings/") +
                                TInstallationRecord::installationKey(installFolder) + suffix);
}

} // namespace

QString KeptListing::pathFor(const QString& installFolder) {
    return keptPath(installFolder, QStringLiteral(".bin"));
}

namespace {

void putRecord(QByteArray& out, const protocol::TFileInfoDTO& file) {
    putBytes(out, file.FileName().toUtf8());
    put<double>(out, file.Age());
    put<qint64>(out, file.Size());
    putBytes(out, file.Sha256());
}

} // namespace

bool KeptListing::write(const QString& path, const QString& url, const QByteArray& etag,
                        const TRemoteList& list) {
    // The list is walked once to count it, because the count is written before the records.
    qint32 count = 0;
    for (auto it = list.begin(); it != list.end(); ++it)
        ++count;
    SealedWriter writer(path);
    QByteArray& out = writer.pending();
    out.append(magic, sizeof magic);
    putBytes(out, url.toUtf8());
    putBytes(out, etag);
    put<qint32>(out, count);
    // Record by record from the list itself: the listing is never held twice.
    for (const protocol::TFileInfoDTO& file : list) {
        putRecord(out, file);
        writer.flushSome();
    }
    QString why;
    if (!writer.commit(why)) {
        platform::traceLine(
            QStringLiteral("the listing of %1 could not be kept in %2: %3").arg(url, path, why));
        return false;
    }
    return true;
}

QByteArray KeptListing::keptTag(const QString& path, const QString& url) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The head alone: the source and the tag, within the sizes a tag and a URL take.
    const QByteArray head =
        file.read(qint64(sizeof magic + 2 * sizeof(quint32)) + qint64(16) * 1024);
    if (head.size() < qsizetype(sizeof magic) ||
        std::memcmp(head.constData(), magic, sizeof magic) != 0)
        return {};
    Reader reader(head.constData() + sizeof magic, head.size() - qsizetype(sizeof magic));
    const char* source = nullptr;
    const char* tag = nullptr;
    qsizetype sourceSize = 0, tagSize = 0;
    if (!reader.takeBytes(source, sourceSize) || !reader.takeBytes(tag, tagSize) ||
        QByteArrayView(source, sourceSize) != url.toUtf8())
        return {};
    // A tag is returned only for the same URL; on a mismatch or a broken head the result is empty.
    return QByteArray(tag, tagSize);
}

std::optional<KeptListing> KeptListing::read(const QString& path, const QString& url) {
    QString why;
    std::optional<QByteArray> sealed = readSealed(path, magic, why);
    if (!sealed) {
        if (!why.isEmpty())
            damaged(path, why);
        return std::nullopt;
    }
    QByteArray bytes = std::move(*sealed);
    const qsizetype digestAt = bytes.size();
    Reader reader(bytes.constData() + sizeof magic, digestAt - qsizetype(sizeof magic));
    const char* source = nullptr;
    const char* tag = nullptr;
    qsizetype sourceSize = 0, tagSize = 0;
    KeptListing kept;
    if (!reader.takeBytes(source, sourceSize) || !reader.takeBytes(tag, tagSize) ||
        !reader.take(kept.m_count) || kept.m_count < 0) {
        damaged(path, QStringLiteral("cut short"));
        return std::nullopt;
    }
    // Another server's files are not this one's.
    if (QByteArrayView(source, sourceSize) != url.toUtf8())
        return std::nullopt;
    kept.m_etag = QByteArray(tag, tagSize);
    // The records follow the marker, two length prefixes, the count and the two strings: with a
    // 20-byte URL and a 10-byte tag they start at byte 8+4+4+4+20+10 = 50.
    const auto recordsAt = qsizetype(sizeof magic + sizeof(quint32) * 2 + sizeof(qint32)) +
                           qsizetype(sourceSize) + qsizetype(tagSize);
    // In place: the file's bytes are not held twice.
    bytes.remove(0, recordsAt);
    kept.m_records = std::move(bytes);
    // Each record is walked once here, so that addTo() never meets a broken one.
    Reader records(kept.m_records.constData(), kept.m_records.size());
    for (int i = 0; i < kept.m_count; ++i) {
        const char* data = nullptr;
        qsizetype size = 0;
        double age = 0;
        qint64 fileSize = 0;
        if (!records.takeBytes(data, size) || !records.take(age) || !records.take(fileSize) ||
            !records.takeBytes(data, size) || (size != 0 && size != 32)) {
            damaged(path, QStringLiteral("a record is broken"));
            return std::nullopt;
        }
    }
    // Bytes left after the counted records, or an empty tag, reject the whole file.
    if (!records.atEnd() || kept.m_etag.isEmpty()) {
        damaged(path, QStringLiteral("its records do not add up"));
        return std::nullopt;
    }
    return kept;
}

void KeptListing::addTo(TRemoteList& list) const {
    Reader records(m_records.constData(), m_records.size());
    // The return values below are ignored because read() has already walked exactly these m_count
    // records in m_records.
    list.reserve(list.size() + m_count);
    for (int i = 0; i < m_count; ++i) {
        const char* name = nullptr;
        const char* digest = nullptr;
        qsizetype nameSize = 0, digestSize = 0;
        double age = 0;
        qint64 size = 0;
        records.takeBytes(name, nameSize);
        records.take(age);
        records.take(size);
        records.takeBytes(digest, digestSize);
        list.add(protocol::TFileInfoDTO(QString::fromUtf8(name, nameSize), age, size,
                                        QByteArray(digest, digestSize)));
    }
}

QString KeptManifestTags::pathFor(const QString& installFolder) {
    return keptPath(installFolder, QStringLiteral(".manifest-tags"));
}

std::optional<KeptManifestTags> KeptManifestTags::read(const QString& path, const QString& url) {
    const auto refused = [&path](const QString& why) {
        platform::traceLine(
            QStringLiteral("the kept manifest tags %1 are not used (%2): the manifest is asked "
                           "for whole")
                .arg(path, why));
        return std::nullopt;
    };
    QString why;
    const std::optional<QByteArray> bytes = readSealed(path, tagsMagic, why);
    if (!bytes)
        return why.isEmpty() ? std::nullopt : refused(why);
    Reader reader(bytes->constData() + sizeof tagsMagic,
                  bytes->size() - qsizetype(sizeof tagsMagic));
    const char* source = nullptr;
    qsizetype sourceSize = 0;
    if (!reader.takeBytes(source, sourceSize))
        return refused(QStringLiteral("cut short"));
    // Another server's tags say nothing of this one's files.
    if (QByteArrayView(source, sourceSize) != url.toUtf8())
        return std::nullopt;
    KeptManifestTags tags;
    for (Tag* tag : {&tags.manifest, &tags.signature}) {
        const char* etag = nullptr;
        const char* digest = nullptr;
        qsizetype etagSize = 0, digestSize = 0;
        if (!reader.takeBytes(etag, etagSize) || !reader.takeBytes(digest, digestSize) ||
            digestSize != (etagSize == 0 ? 0 : qsizetype(platform::Sha256::DigestBytes)))
            return refused(QStringLiteral("a tag is broken"));
        *tag = Tag{QByteArray(etag, etagSize), QByteArray(digest, digestSize)};
    }
    // The URL and exactly two tags, manifest then signature, must fill the body.
    if (!reader.atEnd())
        return refused(QStringLiteral("its tags do not add up"));
    return tags;
}

bool KeptManifestTags::write(const QString& path, const QString& url) const {
    SealedWriter writer(path);
    QByteArray& out = writer.pending();
    out.append(tagsMagic, sizeof tagsMagic);
    putBytes(out, url.toUtf8());
    for (const Tag* tag : {&manifest, &signature}) {
        putBytes(out, tag->etag);
        // A digest is written only along with a tag, so a digest left over from a cleared tag is
        // never kept.
        putBytes(out, tag->etag.isEmpty() ? QByteArray() : tag->sha256);
    }
    QString why;
    if (!writer.commit(why)) {
        platform::traceLine(QStringLiteral("the manifest tags of %1 could not be kept in %2: %3")
                                .arg(url, path, why));
        return false;
    }
    return true;
}

QByteArray KeptManifestTags::askingWith(const Tag& tag, const QByteArray& kept) {
    // A tag without a full digest is never offered.
    if (tag.etag.isEmpty() || tag.sha256.size() != qsizetype(platform::Sha256::DigestBytes))
        return {};
    platform::Sha256 sha;
    sha.update(kept.constData(), std::size_t(kept.size()));
    // The tag is offered only while the locally kept bytes still hash to the digest recorded with
    // it; if the kept copy changed, the empty result leaves the caller no tag to ask with.
    return sha.finish() == tag.sha256 ? tag.etag : QByteArray();
}

} // namespace update
