#pragma once

#include "platform/errors.h"
#include "platform/minisign.h"
#include "protocol/manifest.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace update {

// A manifest this workstation does not take: the message says why.
class EManifestRefused : public platform::Exception {
public:
    using Exception::Exception;
};

// The manifest is older than the one this installation accepted: a central
// copy put back in time, not one tampered with.
class EOlderRelease : public EManifestRefused {
public:
    using EManifestRefused::EManifestRefused;
};

// The manifest and its signature as they came, not yet checked.
struct TManifestFiles {
    QByteArray manifest;
    QByteArray signature; // the .minisig file
};

// The most either file may hold (the manifest's cap is the protocol's); an
// endless answer stops there.
using protocol::MaxManifestBytes;
inline constexpr qint64 MaxSignatureBytes = 4096;

// The refusal of a manifest or signature file larger than limit.
EManifestRefused manifestTooLarge(const QString& name, qint64 limit);

// Reads the manifest or its signature open at fd (name is for messages): a
// regular file of at most limit bytes. Throws manifestTooLarge, and EInOutError
// for anything but a regular file or a failed read.
QByteArray readManifestFile(int fd, const QString& name, qint64 limit);

// A manifest whose signature, key and timestamp have been checked.
struct TSignedManifest {
    protocol::Manifest manifest;
    qint64 timestamp = 0; // the signed "timestamp:" of the trusted comment, unix seconds
    TManifestFiles files; // as signed, to keep a copy of
};

// The publisher's keys: any of them may sign.
using TPublisherKeys = std::vector<platform::minisign::PublicKey>;

// The publisher's keys from "Chave Publica" of Quorvia.ini: one or more, apart
// by commas or blanks, so that a new key can be trusted before the old one is
// dropped. Throws EManifestRefused naming the setting when one is not a minisign
// public key: a mistyped key must not turn the checks off.
TPublisherKeys publisherKeys(const QString& setting);

// What an installation accepted before.
struct TAccepted {
    std::optional<qint64> timestamp;      // the newest signing time
    std::optional<std::uint64_t> release; // the highest release, once one was recorded
    QByteArray files;                     // fileListDigest of that release
};

// The SHA-256 of a manifest's file list alone: the same release signed again
// (a new expiry, a new signing time) must list the same files, as the
// publisher tells them too.
using protocol::fileListDigest;

// Checks signature (a .minisig file) over bytes with the key among keys that
// made it, and returns its trusted comment. Throws EManifestRefused naming
// what (such as "the manifest") and why.
platform::minisign::TrustedComment verifySigned(const TPublisherKeys& keys,
                                                const QByteArray& signature,
                                                const QByteArray& bytes, const QString& what);

// Checks files against the key among keys that made the signature: the
// signature (minisign's, with the key ID and the trusted comment, which must
// carry a signing time), the manifest itself, and its release: never lower
// than the one accepted, and the same release only with the same files. The
// signing time decides only between manifests without a release number
// (release 0, written before there were any), where nothing else can. Throws
// EManifestRefused with the reason.
TSignedManifest acceptManifest(const TPublisherKeys& keys, TManifestFiles files,
                               const TAccepted& accepted);

// The bytes of the copy kept in the installation folder, unchecked: both files
// within their limits, or nothing (a trace line says why when one is missing).
std::optional<TManifestFiles> readKeptManifestFiles(const QString& localPath);

// The copy of the last accepted manifest kept in the installation folder, when
// there is one and it still passes acceptManifest; nothing otherwise (a trace
// line says why).
std::optional<TSignedManifest>
readKeptManifest(const QString& localPath, const TPublisherKeys& keys, const TAccepted& accepted);

// Keeps manifest as the installation's copy (both files, each replaced in one
// step), unless the copy there already holds these bytes. A folder this user
// cannot write keeps its old copy: false, with a trace line.
bool keepManifest(const QString& localPath, const TSignedManifest& manifest);

} // namespace update
