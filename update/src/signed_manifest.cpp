#include "update/signed_manifest.h"

#include "platform/datetime.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/trace.h"
#include "update/staged_replace.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads at most limit bytes of the regular file at path; nothing when there is
// no such file (errno tells why).
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit) {
    const platform::FileDescriptor fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_size > limit) {
        errno = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
        return std::nullopt;
    }
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < st.st_size) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, std::size_t(st.st_size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    bytes.truncate(qsizetype(done));
    return bytes;
}

// The manifest's own age for its kept copy: the time it was signed.
platform::TDateTime signedAge(qint64 timestamp) {
    return platform::fromClockTime(QDateTime::fromSecsSinceEpoch(timestamp).toLocalTime());
}

} // namespace

platform::minisign::PublicKey publisherKey(const QString& setting) {
    try {
        return platform::minisign::parsePublicKey(setting.toUtf8());
    } catch (const platform::ESignatureError& error) {
        throw EManifestRefused(
            QStringLiteral("\"Chave Publica\" in Quorvia.ini is not a minisign public key (%1)")
                .arg(error.message()));
    }
}

TSignedManifest acceptManifest(const platform::minisign::PublicKey& key, TManifestFiles files,
                               std::optional<qint64> newestAccepted) {
    platform::minisign::TrustedComment comment;
    try {
        comment = platform::minisign::verify(key, files.signature, files.manifest);
    } catch (const platform::ESignatureError& error) {
        throw EManifestRefused(QStringLiteral("the manifest's signature is not valid: ") +
                               error.message());
    }
    // Without a signed time an old manifest could be shown again for ever.
    if (!comment.timestamp)
        throw EManifestRefused(
            QStringLiteral("the manifest's signature carries no timestamp in its trusted comment"));
    if (newestAccepted && *comment.timestamp < *newestAccepted)
        throw EManifestRefused(
            QStringLiteral("an older manifest than the one already accepted (signed %1, "
                           "accepted %2)")
                .arg(
                    QDateTime::fromSecsSinceEpoch(*comment.timestamp, Qt::UTC)
                        .toString(Qt::ISODate),
                    QDateTime::fromSecsSinceEpoch(*newestAccepted, Qt::UTC).toString(Qt::ISODate)));
    try {
        return TSignedManifest{fileserver::Manifest::fromJson(files.manifest), *comment.timestamp,
                               std::move(files)};
    } catch (const fileserver::EManifestError& error) {
        throw EManifestRefused(QStringLiteral("the signed manifest cannot be read: ") +
                               error.message());
    }
}

std::optional<TSignedManifest> readKeptManifest(const QString& localPath,
                                                const platform::minisign::PublicKey& key,
                                                std::optional<qint64> newestAccepted) {
    const QString manifestPath = platform::joinPath(localPath, fileserver::manifestFileName());
    const auto manifest = readSmallFile(manifestPath, MaxManifestBytes);
    if (!manifest)
        return std::nullopt;
    const auto signature = readSmallFile(
        platform::joinPath(localPath, fileserver::manifestSignatureFileName()), MaxSignatureBytes);
    if (!signature) {
        platform::traceLine(
            QStringLiteral("kept manifest %1: no signature beside it").arg(manifestPath));
        return std::nullopt;
    }
    try {
        return acceptManifest(key, TManifestFiles{*manifest, *signature}, newestAccepted);
    } catch (const EManifestRefused& refused) {
        platform::traceLine(
            QStringLiteral("kept manifest %1 not used: %2").arg(manifestPath, refused.message()));
        return std::nullopt;
    }
}

bool keepManifest(const QString& localPath, const TSignedManifest& manifest) {
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        const QString target = platform::joinPath(localPath, name);
        if (readSmallFile(target, bytes.size()) == bytes)
            return;
        replaceFileStaged(target, signedAge(manifest.timestamp), [&bytes](const TStagedFile& s) {
            s.append(bytes.constData(), std::size_t(bytes.size()));
        });
    };
    try {
        // The signature last: until it is there too, the pair does not verify and
        // the copy is not used.
        write(fileserver::manifestFileName(), manifest.files.manifest);
        write(fileserver::manifestSignatureFileName(), manifest.files.signature);
        return true;
    } catch (const std::exception& error) {
        platform::traceLine(QStringLiteral("the manifest could not be kept in %1: %2")
                                .arg(localPath, platform::errorReport(error)));
        return false;
    }
}
