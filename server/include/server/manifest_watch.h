#pragma once

#include "catalogue/file_catalogue.h"

#include "protocol/manifest.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace server {

// Whether the served tree still matches the manifest published at its top: a
// publish forgotten after files changed makes workstations that check the
// manifest refuse what they download, and nothing else would tell the
// administrator. Used by the one thread that looks after the tree.
class ManifestWatch {
public:
    enum class State { NotCompared, NoManifest, Matches, Differs, Unreadable };

    explicit ManifestWatch(const QString& rootPath);

    // Compares the catalogue's files with the manifest beside them once the
    // catalogue is settled and has changed since the last comparison; the
    // manifest is read again only when its version changed. Returns the line to
    // log when the outcome changed (the tree started to differ, the manifest
    // cannot be read, or the tree matches again), or empty.
    QString look(catalogue::FileCatalogue& catalogue, int rootFd);

    State state() const { return m_state; }
    // Files that differ from the manifest while the state is Differs, else 0.
    std::size_t differences() const { return m_differences; }

    // How long before its expiry a manifest is said to need renewing.
    static constexpr qint64 WarnBeforeSeconds = qint64{14} * 24 * 3600;
    // When the manifest read last expires (unix seconds), if it says.
    std::optional<qint64> expires() const { return m_listed ? m_listed->expires() : std::nullopt; }
    // The release of the manifest read last, if one could be read.
    std::optional<std::uint64_t> release() const {
        return m_listed ? std::optional(m_listed->release()) : std::nullopt;
    }
    // The line to log when the manifest comes within WarnBeforeSeconds of its
    // expiry or passes it (once each, again after a renewal), or empty.
    QString expiryLine(qint64 now);

private:
    // Reads the manifest the catalogue found when it is not the version read
    // last. False when the file is no longer that version (the catalogue's
    // next reading finds the new one).
    bool read(const catalogue::FileCatalogue::File& manifest, int rootFd);
    QString changeTo(State state, const QString& detail, std::size_t differences);

    QString m_rootPath;
    std::optional<quint64> m_comparedAt; // the catalogue's change number
    State m_state = State::NotCompared;
    QString m_detail; // what differs, or why the manifest cannot be read
    std::size_t m_differences = 0;

    std::optional<platform::FileVersion> m_readVersion;
    std::optional<protocol::Manifest> m_listed; // as read from m_readVersion
    QString m_readProblem;                      // when it could not be read

    enum class Expiry { Fresh, Soon, Expired };
    Expiry m_expiry = Expiry::Fresh;
};

} // namespace server
