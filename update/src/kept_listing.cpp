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
// The same limit as a listing's body: nothing larger is ever written.
constexpr qint64 maxKeptBytes = qint64(64) << 20;

template <class T> void put(QByteArray& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putBytes(QByteArray& out, const QByteArray& bytes) {
    put<quint32>(out, static_cast<quint32>(bytes.size()));
    out.append(bytes);
}

// Reads the file's fields in order; any field past the end fails the whole.
class Reader {
public:
    Reader(const char* data, qsizetype size) : m_at(data), m_end(data + size) {}

    template <class T> bool take(T& value) {
        if (m_end - m_at < qsizetype(sizeof value))
            return false;
        std::memcpy(&value, m_at, sizeof value);
        m_at += sizeof value;
        return true;
    }
    bool takeBytes(const char*& data, qsizetype& size) {
        quint32 length = 0;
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

} // namespace

QString KeptListing::pathFor(const QString& installFolder) {
    const QString state = TInstallationRecord::stateFolder();
    if (state.isEmpty())
        return {};
    return QDir(state).filePath(QStringLiteral("listings/") +
                                TInstallationRecord::installationKey(installFolder) +
                                QStringLiteral(".bin"));
}

void KeptListing::append(const protocol::TFileInfoDTO& file) {
    putBytes(m_records, file.FileName().toUtf8());
    put<double>(m_records, file.Age());
    put<qint64>(m_records, file.Size());
    putBytes(m_records, file.Sha256());
    ++m_count;
}

bool KeptListing::write(const QString& path, const QString& url, const QByteArray& etag) const {
    QByteArray bytes;
    bytes.reserve(m_records.size() + url.size() + etag.size() + 64);
    bytes.append(magic, sizeof magic);
    putBytes(bytes, url.toUtf8());
    putBytes(bytes, etag);
    put<qint32>(bytes, m_count);
    bytes.append(m_records);
    platform::Sha256 sha;
    sha.update(bytes.constData(), std::size_t(bytes.size()));
    bytes.append(sha.finish());
    if (bytes.size() > maxKeptBytes)
        return false;

    // Only this user reads its state: the folders are made 0700.
    const auto makePrivate = [](const QString& folder) {
        if (QDir().mkpath(folder))
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    const QString folder = QFileInfo(path).path();
    makePrivate(QFileInfo(folder).path());
    makePrivate(folder);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.commit()) {
        platform::traceLine(QStringLiteral("the listing of %1 could not be kept in %2: %3")
                                .arg(url, path, file.errorString()));
        return false;
    }
    return true;
}

std::optional<KeptListing> KeptListing::read(const QString& path, const QString& url) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt; // none kept yet
    if (file.size() > maxKeptBytes) {
        damaged(path, QStringLiteral("too large"));
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    const qsizetype digestAt = bytes.size() - qsizetype(platform::Sha256::DigestBytes);
    if (digestAt < qsizetype(sizeof magic) ||
        std::memcmp(bytes.constData(), magic, sizeof magic) != 0) {
        damaged(path, QStringLiteral("not a kept listing"));
        return std::nullopt;
    }
    platform::Sha256 sha;
    sha.update(bytes.constData(), std::size_t(digestAt));
    if (sha.finish() != QByteArrayView(bytes).sliced(digestAt)) {
        damaged(path, QStringLiteral("its digest does not match"));
        return std::nullopt;
    }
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
    const auto recordsAt = qsizetype(sizeof magic + sizeof(quint32) * 2 + sizeof(qint32)) +
                           qsizetype(sourceSize) + qsizetype(tagSize);
    kept.m_records = bytes.sliced(recordsAt, digestAt - recordsAt);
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
    if (!records.atEnd() || kept.m_etag.isEmpty()) {
        damaged(path, QStringLiteral("its records do not add up"));
        return std::nullopt;
    }
    return kept;
}

void KeptListing::addTo(TRemoteList& list) const {
    Reader records(m_records.constData(), m_records.size());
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

} // namespace update
