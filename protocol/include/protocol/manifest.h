#pragma once

#include "platform/errors.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace protocol {

// A manifest that cannot be read or made: the message names what is wrong.
class EManifestError : public platform::Exception {
public:
    using Exception::Exception;
};

// The manifest and its signature, at the top of the central copy; neither lists
// itself.
inline QString manifestFileName() {
    return QStringLiteral("quorvia-manifest.json");
}
inline QString manifestSignatureFileName() {
    return QStringLiteral("quorvia-manifest.json.minisig");
}
// Whether name (relative to the central root, "/" separators) is the manifest
// or its signature, which no manifest lists.
bool isManifestItself(const QString& name);

// The most a manifest may hold, wherever it is read: one of half a million
// files stays well below it, and an endless or planted file stops there.
inline constexpr qint64 MaxManifestBytes = qint64{64} * 1024 * 1024;
// The deepest a manifest may nest arrays and objects: its own format needs 3.
inline constexpr int MaxManifestDepth = 16;

// The bytes of the manifest open at fd, for Manifest::fromJson: a regular file
// of at most MaxManifestBytes. Throws EManifestError saying why not (another
// kind of file, too large, a failed read).
QByteArray readManifestBytes(int fd);

// One file of the central copy as the administrator published it.
struct ManifestFile {
    QString name;      // relative to the central root, "/" separators
    qint64 size = 0;   // bytes
    QByteArray sha256; // 32 raw bytes
    // A shared support file the workstations fetch with the built-in ones
    // ("shared": true); manifests written before the mark have none.
    bool shared = false;
    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

// Why name cannot stand in a manifest, or empty when it can: the central
// name rule (protocol::centralNameProblem) with "/" separators, as
// quorvia-publish walks the tree.
QString manifestNameProblem(const QString& name);

// The list of the central copy's files that the administrator signs:
//   {"format":1,"release":7,"files":[{"name":"SysAdmin.exe","size":123,"sha256":"<hex>"},...]}
// ("release" left out when it is 0), and "expires":"2027-03-13T20:30:00Z" after
// "release" when the manifest expires; an entry the publisher marks a shared
// support file ends with "shared":true (left out otherwise)
// with the names sorted ordinally (by UTF-16 code unit), no two with one file
// key (platform::fileKey: names that differ only in letter case are one file
// on a workstation), sizes whole and not negative, digests 64 lower-case hex.
class Manifest {
public:
    // Takes the files in any order. Throws EManifestError for a name that
    // cannot stand in a manifest, a negative size, a digest that is not 32
    // bytes, or two names with one file key.
    explicit Manifest(std::vector<ManifestFile> files = {}, std::uint64_t release = 0,
                      std::optional<qint64> expires = std::nullopt);

    // Reads a manifest strictly: more than MaxManifestBytes, nesting deeper
    // than MaxManifestDepth, an unknown format, a missing, unknown, repeated
    // or wrongly typed field, names out of order, and everything the constructor
    // refuses throw EManifestError. Messages name what is wrong without
    // repeating what the text holds at length.
    static Manifest fromJson(const QByteArray& utf8);

    // The manifest's bytes: always the same for the same files (one file per
    // line, a final line end).
    QByteArray toJson() const;

    const std::vector<ManifestFile>& files() const { return m_files; }
    // The publisher's release number, raised at every publish: a workstation
    // takes no lower one than it accepted. 0 for manifests written without one.
    std::uint64_t release() const { return m_release; }
    // When the publisher's signature stops vouching for it (unix seconds, UTC):
    // a manifest nobody renews is a central copy frozen in time.
    std::optional<qint64> expires() const { return m_expires; }

    // The file listed under name without regard to letter case, with "/" or
    // "\" separators; null when it is not listed.
    const ManifestFile* find(const QString& name) const;

private:
    std::vector<ManifestFile> m_files; // sorted by name
    std::uint64_t m_release = 0;
    std::optional<qint64> m_expires;
    QHash<QString, std::size_t> m_byKey;
};

// The SHA-256 (32 raw bytes) of a manifest's file list alone: names, sizes,
// digests and shared marks as toJson writes them, without release or expiry.
// One release signed again must list the same files: the publisher and the
// workstations tell "the same files" by this.
QByteArray fileListDigest(const Manifest& manifest);

// One name whose file differs from what the manifest lists.
struct ManifestDifference {
    QString name;
    QString what; // "changed", "missing" (listed, not found) or "not listed"
    friend bool operator==(const ManifestDifference&, const ManifestDifference&) = default;
};

// How the files found differ from the manifest, in name order. Names are
// compared exactly as spelled, which is how the manifest was written from the
// folder; only sizes and digests count (a shared mark is no file's content).
std::vector<ManifestDifference> manifestDifferences(const Manifest& listed,
                                                    const std::vector<ManifestFile>& found);

} // namespace protocol
