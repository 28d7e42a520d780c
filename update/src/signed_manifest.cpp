/*
 * Reads, verifies and keeps the signed update manifest. acceptManifest is the gate. It checks the
 * signature with a key from publisherKeys, requires a timestamp in the trusted comment, and parses
 * the JSON. It then compares the release with what was accepted before, so an older or re-signed
 * release is refused. readKeptManifest runs the copy stored in the installation through the same
 * gate, and keepManifest writes a copy back, the manifest first and the signature last.
 * readManifestFile caps every read at a byte limit.
 */
#include "update/signed_manifest.h"

#include "platform/datetime.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/trace.h"
#include "update/staged_replace.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update {

namespace {

// The file at path as readManifestFile reads it; nothing when it cannot be.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit) {
    // O_NONBLOCK keeps the open from waiting on a pipe or device; the capped read then turns any
    // non-regular file into an error.
    const platform::FileDescriptor fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    // Any platform::Exception from the read gives nothing instead of an error.
    try {
        return readManifestFile(fd.get(), path, limit);
    } catch (const platform::Exception&) {
        return std::nullopt;
    }
}

// The manifest's own age for its kept copy: the time it was signed.
platform::TDateTime signedAge(qint64 timestamp) {
    // timestamp is seconds since the epoch, taken in local time.
    return platform::fromClockTime(QDateTime::fromSecsSinceEpoch(timestamp).toLocalTime());
}

} // namespace

EManifestRefused manifestTooLarge(const QString& name, qint64 limit) {
    return EManifestRefused(QStringLiteral("%1 is larger than %2 bytes").arg(name).arg(limit));
}

// Gives the bytes only when the capped read had no problem. CannotLook and NotRegular, and any
// value not listed, fall through the switch to the not-a-regular-file error.
QByteArray readManifestFile(int fd, const QString& name, qint64 limit) {
    platform::CappedRead read = platform::readCapped(fd, limit);
    using Problem = platform::CappedRead::Problem;
    switch (read.problem) {
    case Problem::None:
        return std::move(read.bytes);
    case Problem::CannotLook:
    case Problem::NotRegular:
        break;
    case Problem::TooLarge:
        throw manifestTooLarge(name, limit);
    case Problem::Grew:
        throw platform::EInOutError(QStringLiteral("The file grew while it was copied"),
                                    QStringLiteral("more than %1 bytes").arg(limit));
    case Problem::ReadFailed:
        throw platform::EInOutError(platform::systemErrorMessage(read.error));
    }
    throw platform::EInOutError(
        QStringLiteral("The central file %1 is not a regular file").arg(name));
}

TPublisherKeys publisherKeys(const QString& setting) {
    TPublisherKeys keys;
    // Keys may be separated by commas, blanks or line breaks, and empty parts are dropped. "K1,
    // K2" yields two entries, and a blank setting yields none, which is refused below.
    const QStringList lines =
        setting.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        try {
            keys.push_back(platform::minisign::parsePublicKey(line.toUtf8()));
        } catch (const platform::ESignatureError& error) {
            // keys.size() + 1 is the 1-based position of the failing key, since every earlier one
            // was parsed. With a single entry, no position is given.
            const QString which =
                lines.size() == 1 ? QString() : QStringLiteral(" (key %1)").arg(keys.size() + 1);
            throw EManifestRefused(QStringLiteral("\"Chave Publica\" in Quorvia.ini is not a "
                                                  "minisign public key%1 (%2)")
                                       .arg(which, error.message()));
        }
    }
    if (keys.empty())
        throw EManifestRefused(
            QStringLiteral("\"Chave Publica\" in Quorvia.ini is not a minisign public key"));
    return keys;
}

namespace {

// The key among keys that made the signature: the only one, whatever the file
// says (its check then names both IDs), or the one with the signature's key ID.
const platform::minisign::PublicKey& signingKey(const TPublisherKeys& keys,
                                                const QByteArray& signature) {
    // With one key, its ID is not compared here.
    if (keys.size() == 1)
        return keys.front();
    const platform::minisign::KeyId id = platform::minisign::signatureKeyId(signature);
    for (const platform::minisign::PublicKey& key : keys)
        if (key.keyId == id)
            return key;
    // No key carries the signature's ID, so the error lists every trusted ID, and verifySigned
    // turns it into EManifestRefused.
    QStringList trusted;
    for (const platform::minisign::PublicKey& key : keys)
        trusted << platform::minisign::keyIdText(key.keyId);
    throw platform::ESignatureError(
        QStringLiteral("the manifest's signature was made by key ID %1, none of %2")
            .arg(platform::minisign::keyIdText(id), trusted.join(QStringLiteral(", "))));
}

} // namespace

// Any ESignatureError, whether from choosing the key or from the check, becomes EManifestRefused
// prefixed by what.
platform::minisign::TrustedComment verifySigned(const TPublisherKeys& keys,
                                                const QByteArray& signature,
                                                const QByteArray& bytes, const QString& what) {
    try {
        return platform::minisign::verify(signingKey(keys, signature), signature, bytes);
    } catch (const platform::ESignatureError& error) {
        throw EManifestRefused(QStringLiteral("%1's signature is not valid: ").arg(what) +
                               error.message());
    }
}

TSignedManifest acceptManifest(const TPublisherKeys& keys, TManifestFiles files,
                               const TAccepted& accepted) {
    const platform::minisign::TrustedComment comment =
        verifySigned(keys, files.signature, files.manifest, QStringLiteral("the manifest"));
    // Without a signed time an old manifest could be shown again for ever.
    if (!comment.timestamp)
        throw EManifestRefused(
            QStringLiteral("the manifest's signature carries no timestamp in its trusted comment"));
    // Parsed only after the signature holds, so unsigned JSON is never read.
    protocol::Manifest manifest;
    try {
        manifest = protocol::Manifest::fromJson(files.manifest);
    } catch (const protocol::EManifestError& error) {
        throw EManifestRefused(QStringLiteral("the signed manifest cannot be read: ") +
                               error.message());
    }
    const std::uint64_t release = manifest.release();
    // Example: with release 7 accepted, 6 is refused as older. A 7 must have the same file-list
    // digest when one was accepted, and 8 passes.
    if (accepted.release && release < *accepted.release)
        throw EOlderRelease(
            QStringLiteral("an older release (%1) than the one already accepted (%2)")
                .arg(release)
                .arg(*accepted.release));
    // The same number with other files is a re-signing. Release 0 skips this check and is judged
    // below by signing time alone, where an equal time still passes.
    if (release > 0 && accepted.release && release == *accepted.release &&
        !accepted.files.isEmpty() && fileListDigest(manifest) != accepted.files)
        throw EManifestRefused(
            QStringLiteral("release %1 signed again with other files than the release %1 "
                           "already accepted")
                .arg(release));
    // Manifests written before release numbers (release 0) are ordered by when
    // they were signed, as nothing else orders them.
    if (release == 0 && accepted.release.value_or(0) == 0 && accepted.timestamp &&
        *comment.timestamp < *accepted.timestamp)
        throw EOlderRelease(
            QStringLiteral("an older manifest than the one already accepted (signed %1, "
                           "accepted %2)")
                .arg(platform::utcText(*comment.timestamp),
                     platform::utcText(*accepted.timestamp)));
    // The raw files travel with the result, so keepManifest can write them unchanged.
    return TSignedManifest{std::move(manifest), *comment.timestamp, std::move(files)};
}

// Both files must be readable. A missing manifest gives nothing silently; a missing signature is
// traced first.
std::optional<TManifestFiles> readKeptManifestFiles(const QString& localPath) {
    const QString manifestPath = platform::joinPath(localPath, protocol::manifestFileName());
    auto manifest = readSmallFile(manifestPath, MaxManifestBytes);
    if (!manifest)
        return std::nullopt;
    auto signature = readSmallFile(
        platform::joinPath(localPath, protocol::manifestSignatureFileName()), MaxSignatureBytes);
    if (!signature) {
        platform::traceLine(
            QStringLiteral("kept manifest %1: no signature beside it").arg(manifestPath));
        return std::nullopt;
    }
    return TManifestFiles{std::move(*manifest), std::move(*signature)};
}

std::optional<TSignedManifest>
readKeptManifest(const QString& localPath, const TPublisherKeys& keys, const TAccepted& accepted) {
    std::optional<TManifestFiles> files = readKeptManifestFiles(localPath);
    if (!files)
        return std::nullopt;
    // Only an EManifestRefused refusal is traced and turned into nothing; exceptions of other
    // types reach the caller.
    try {
        return acceptManifest(keys, std::move(*files), accepted);
    } catch (const EManifestRefused& refused) {
        platform::traceLine(QStringLiteral("kept manifest %1 not used: %2")
                                .arg(platform::joinPath(localPath, protocol::manifestFileName()),
                                     refused.message()));
        return std::nullopt;
    }
}

bool keepManifest(const QString& localPath, const TSignedManifest& manifest) {
    // A file that already holds exactly these bytes is left as it is, so an unchanged manifest is
    // not rewritten.
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        const QString target = platform::joinPath(localPath, name);
        if (readSmallFile(target, bytes.size()) == bytes)
            return;
        // The staged copy gets the signing time as its age.
        replaceFileStaged(target, signedAge(manifest.timestamp), [&bytes](const TStagedFile& s) {
            s.append(bytes.constData(), std::size_t(bytes.size()));
        });
    };
    try {
        // The signature last: until it is there too, the pair does not verify and
        // the copy is not used.
        write(protocol::manifestFileName(), manifest.files.manifest);
        write(protocol::manifestSignatureFileName(), manifest.files.signature);
        // true only once both files are in place.
        return true;
    } catch (const std::exception& error) {
        platform::traceLine(QStringLiteral("the manifest could not be kept in %1: %2")
                                .arg(localPath, platform::errorReport(error)));
        // Any std::exception while writing is traced and reported as false, never raised.
        return false;
    }
}

} // namespace update
