/*
 * Reads minisign public keys and signature files and checks them with libsodium's Ed25519. verify
 * starts the library, parses the four-line signature file and requires its key ID to match the
 * key. It then checks the signature over the message, or over the message's BLAKE2b-512 digest
 * when the file is prehashed. Finally it checks the global signature over the signature bytes
 * followed by the trusted comment, and returns that comment with its timestamp. Every failure
 * throws ESignatureError.
 */
#include "platform/minisign.h"

#include <QList>

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace platform::minisign {

namespace {

constexpr char UntrustedPrefix[] = "untrusted comment: ";
constexpr char TrustedPrefix[] = "trusted comment: ";
constexpr std::size_t AlgorithmBytes = 2;
// Decoded layout: two algorithm bytes, then the key ID, then the raw key; signatures follow the
// same layout with the signature in place of the key.
constexpr std::size_t PublicKeyBytes = AlgorithmBytes + sizeof(KeyId) + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t SignatureBytes = AlgorithmBytes + sizeof(KeyId) + crypto_sign_BYTES;
constexpr std::size_t PrehashBytes = crypto_generichash_BYTES_MAX; // BLAKE2b-512

void startSodium() {
    // Thread-safe once: the first caller starts the library, the others wait.
    static const int started = sodium_init();
    if (started < 0)
        throw ESignatureError(QStringLiteral("the cryptography library could not be started"));
}

[[noreturn]] void malformed(const QString& what) {
    throw ESignatureError(QStringLiteral("malformed signature file: ") + what);
}

// Exactly size bytes from strict base64 (padding required, nothing else around).
bool decodeBase64(const QByteArray& text, unsigned char* out, std::size_t size) {
    // decoded == size rejects short input, and the end check rejects anything left after the
    // base64; no characters are ignored.
    std::size_t decoded = 0;
    const char* end = nullptr;
    return !text.isEmpty() &&
           sodium_base642bin(out, size, text.constData(), std::size_t(text.size()), nullptr,
                             &decoded, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
           decoded == size && end == text.constData() + text.size();
}

// The lines of a text file, line ends of either kind removed.
QList<QByteArray> linesOf(const QByteArray& text) {
    // Trailing empty lines are dropped, so a final line end is accepted; empty lines in the middle
    // stay and change the count.
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    while (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// The decoded parts of a signature file; prehashed marks the "ED" algorithm.
struct SignatureFile {
    bool prehashed = false;
    KeyId keyId{};
    unsigned char signature[crypto_sign_BYTES] = {};
    QByteArray trustedComment;
    unsigned char globalSignature[crypto_sign_BYTES] = {};
};

SignatureFile parseSignatureFile(const QByteArray& text) {
    const QList<QByteArray> lines = linesOf(text);
    // Exactly four lines remain after trailing empty lines are dropped: untrusted comment,
    // signature, trusted comment, global signature.
    if (lines.size() != 4)
        malformed(QStringLiteral("%1 lines, a signature has 4").arg(lines.size()));
    if (!lines[0].startsWith(UntrustedPrefix))
        malformed(QStringLiteral("the first line is not an untrusted comment"));
    unsigned char raw[SignatureBytes];
    if (!decodeBase64(lines[1], raw, sizeof raw))
        malformed(QStringLiteral("the signature line is not %1 bytes of base64").arg(sizeof raw));
    SignatureFile file;
    // "ED" signs a digest of the message and "Ed" the message itself; any other pair is rejected
    // with its two bytes in hex.
    if (raw[0] == 'E' && raw[1] == 'D')
        file.prehashed = true;
    else if (!(raw[0] == 'E' && raw[1] == 'd'))
        malformed(QStringLiteral("unknown signature algorithm 0x%1")
                      .arg(QString::fromLatin1(
                          QByteArray(reinterpret_cast<const char*>(raw), 2).toHex())));
    std::memcpy(file.keyId.data(), raw + AlgorithmBytes, sizeof(KeyId));
    std::memcpy(file.signature, raw + AlgorithmBytes + sizeof(KeyId), crypto_sign_BYTES);
    if (!lines[2].startsWith(TrustedPrefix))
        malformed(QStringLiteral("the third line is not a trusted comment"));
    // The comment is the raw bytes after the prefix, with no trimming; the global signature is
    // checked over exactly these bytes.
    file.trustedComment = lines[2].mid(qsizetype(std::strlen(TrustedPrefix)));
    if (!decodeBase64(lines[3], file.globalSignature, sizeof file.globalSignature))
        malformed(QStringLiteral("the trusted comment's signature line is not %1 bytes of base64")
                      .arg(crypto_sign_BYTES));
    return file;
}

bool signatureMatches(const unsigned char* signature, const unsigned char* message,
                      std::size_t size, const PublicKey& key) {
    return crypto_sign_verify_detached(signature, message, size, key.key.data()) == 0;
}

} // namespace

PublicKey parsePublicKey(const QByteArray& text) {
    QList<QByteArray> keyLines;
    for (const QByteArray& line : linesOf(text)) {
        const QByteArray trimmed = line.trimmed();
        // Lines are trimmed, and blank lines and untrusted comments are skipped, so exactly one
        // line must remain.
        if (!trimmed.isEmpty() && !trimmed.startsWith(UntrustedPrefix))
            keyLines.append(trimmed);
    }
    unsigned char raw[PublicKeyBytes];
    if (keyLines.size() != 1 || !decodeBase64(keyLines[0], raw, sizeof raw))
        throw ESignatureError(QStringLiteral(
            "the public key is not one line of base64 for a minisign key (\"RW...\")"));
    // Only the "Ed" algorithm is accepted for a key.
    if (!(raw[0] == 'E' && raw[1] == 'd'))
        throw ESignatureError(QStringLiteral("the public key is not an Ed25519 minisign key"));
    PublicKey key;
    std::memcpy(key.keyId.data(), raw + AlgorithmBytes, sizeof(KeyId));
    std::memcpy(key.key.data(), raw + AlgorithmBytes + sizeof(KeyId), key.key.size());
    return key;
}

QString keyIdText(const KeyId& keyId) {
    // minisign prints the ID as a little-endian number, without leading zeros.
    quint64 number = 0;
    // The bytes are read last to first, so the last is most significant: bytes 0x34, 0x12 followed
    // by zeros give 1234.
    for (auto byte = keyId.rbegin(); byte != keyId.rend(); ++byte)
        number = number << 8 | *byte;
    return QString::number(number, 16).toUpper();
}

std::optional<qint64> timestampOf(const QString& trustedComment) {
    const QLatin1StringView prefix("timestamp:");
    // Fields are tab-separated, and the first one with the prefix decides the result. Only plain
    // digits count: "timestamp:42" gives 42, while "timestamp:-1", an empty value or a number too
    // large for qint64 gives nothing.
    for (const QStringView field : QStringView(trustedComment).split(u'\t')) {
        if (!field.startsWith(prefix))
            continue;
        const QStringView digits = field.sliced(prefix.size());
        bool ok = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(),
                                                   [](QChar c) { return c >= u'0' && c <= u'9'; });
        const qint64 seconds = ok ? digits.toLongLong(&ok) : 0;
        if (ok)
            return seconds;
        return std::nullopt;
    }
    return std::nullopt;
}

KeyId signatureKeyId(const QByteArray& signatureFile) {
    // The whole file is parsed, so a malformed file throws here rather than returning an ID.
    return parseSignatureFile(signatureFile).keyId;
}

TrustedComment verify(const PublicKey& key, const QByteArray& signatureFile,
                      const QByteArray& message) {
    startSodium();
    const SignatureFile file = parseSignatureFile(signatureFile);
    // The key IDs are compared before any cryptography, so a wrong key gets an error naming both
    // IDs.
    if (file.keyId != key.keyId)
        throw ESignatureError(
            QStringLiteral("the manifest's signature was made by key ID %1, expected %2")
                .arg(keyIdText(file.keyId), keyIdText(key.keyId)));

    const auto* bytes = reinterpret_cast<const unsigned char*>(message.constData());
    bool matches = false;
    if (file.prehashed) {
        unsigned char digest[PrehashBytes];
        // The digest is unkeyed BLAKE2b-512 over the whole message.
        crypto_generichash(digest, sizeof digest, bytes, std::size_t(message.size()), nullptr, 0);
        matches = signatureMatches(file.signature, digest, sizeof digest, key);
    } else {
        matches = signatureMatches(file.signature, bytes, std::size_t(message.size()), key);
    }
    if (!matches)
        throw ESignatureError(QStringLiteral("signature does not match"));

    // The global signature covers the detached signature bytes followed by the trusted comment
    // bytes.
    QByteArray signedComment(reinterpret_cast<const char*>(file.signature), crypto_sign_BYTES);
    signedComment += file.trustedComment;
    if (!signatureMatches(file.globalSignature,
                          reinterpret_cast<const unsigned char*>(signedComment.constData()),
                          std::size_t(signedComment.size()), key))
        throw ESignatureError(QStringLiteral("trusted comment signature does not match"));

    TrustedComment comment;
    // The comment is decoded as UTF-8 only after both signatures have been checked.
    comment.text = QString::fromUtf8(file.trustedComment);
    comment.timestamp = timestampOf(comment.text);
    return comment;
}

} // namespace platform::minisign
