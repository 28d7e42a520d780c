#pragma once

#include "platform/errors.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

namespace platform {

// A signature that is malformed, made by another key or does not match.
QUORVIA_DECLARE_EXCEPTION(ESignatureError, Exception)

// Signatures as the administrators' minisign tool makes them (Ed25519), checked
// here so that a client needs no tool of its own.
namespace minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId keyId{};
    std::array<unsigned char, 32> key{};
};

// What a valid signature vouches for besides the message.
struct TrustedComment {
    QString text;                    // after "trusted comment: "
    std::optional<qint64> timestamp; // its "timestamp:<unix seconds>" field, when it has one
};

// The key from its base64 line ("RW...") or from a whole minisign.pub (an
// untrusted comment line, then that line). Throws ESignatureError when it is
// not an Ed25519 minisign key.
PublicKey parsePublicKey(const QByteArray& text);

// A key ID as minisign prints it: upper-case hex without leading zeros.
QString keyIdText(const KeyId& keyId);

// The "timestamp:" field of a trusted comment (tab-separated fields, as minisign
// writes them): unix seconds, nothing when there is none or it is not a number.
std::optional<qint64> timestampOf(const QString& trustedComment);

// The ID of the key that made the signature of a .minisig file; throws
// ESignatureError when the file is malformed.
KeyId signatureKeyId(const QByteArray& signatureFile);

// Checks the content of a .minisig file against message and key: the key ID,
// the signature (over the message's BLAKE2b-512 for the prehashed "ED" kind,
// over the message itself for the legacy "Ed" kind) and the signature over the
// signature and the trusted comment. Returns the trusted comment; throws
// ESignatureError with what is wrong.
TrustedComment verify(const PublicKey& key, const QByteArray& signatureFile,
                      const QByteArray& message);

} // namespace minisign
} // namespace platform
