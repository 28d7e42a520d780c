#pragma once

#include "platform/errors.h"
#include "platform/file_descriptor.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// What quorvia-publish wrote for a central copy, so that no release number is
// ever written twice with other files: a manifest put back from the past, or a
// --release below the last one, cannot make it forget what it published.
//
// Kept in <root>/.quorvia-publish/releases.json (protocol::PublisherFolderName:
// never listed nor served, whatever the server is told), readable and
// writable only by the account that publishes:
//   {"format":1,"releases":[
//   {"release":1,"files":"<64 hex>","written":"2027-03-13T20:30:00Z"},
//   ...]}
// one entry per release, in rising order; "files" is protocol::fileListDigest
// of the manifest written under that release, "written" when it was first
// written (or, for the release of a manifest published before there was a
// history, when the history took it in).

struct PublishedRelease {
    std::uint64_t release = 0;
    QByteArray files; // protocol::fileListDigest, 32 raw bytes
    QString written;  // UTC, as platform::utcText writes it
};

// The history cannot be used: its folder or file cannot be opened, read or
// written, another quorvia-publish holds it, or another account could have
// changed it. The message names the file or folder and why.
class EHistoryError : public platform::Exception {
public:
    using Exception::Exception;
};

class ReleaseHistory {
public:
    // Opens root's history folder beneath root without following a link
    // (making it, mode 0700, when it is missing), locks it for as long as this
    // object lives (one publish of a folder at a time) and reads the history
    // in it, if any. A file that is not a history (not JSON, a field missing,
    // releases out of order, ...) is not thrown for: damage() says why.
    // Throws EHistoryError.
    explicit ReleaseHistory(const QString& root);

    // The history file, for messages.
    const QString& filePath() const { return m_filePath; }
    // Whether a history file was there.
    bool exists() const { return m_exists; }
    // Why the file there is no history, or empty.
    const QString& damage() const { return m_damage; }

    const std::vector<PublishedRelease>& releases() const { return m_releases; }
    std::optional<std::uint64_t> highest() const;
    const PublishedRelease* find(std::uint64_t release) const;

    // Adds a release not yet recorded, for write() to keep.
    void add(std::uint64_t release, const QByteArray& files, qint64 when);
    // Whether add() changed anything since the history was read.
    bool changed() const { return m_changed; }

    // Replaces the history file with what this holds, so that a crash leaves
    // the old one or the new one: a temporary (mode 0600) written and synced,
    // renamed over it, the folder synced. A damaged file is first kept beside
    // it as damagedPath(). Throws EHistoryError.
    void write();
    QString damagedPath() const;

private:
    void read();

    QString m_folderPath;
    QString m_filePath;
    platform::FileDescriptor m_folder;
    std::vector<PublishedRelease> m_releases;
    bool m_exists = false;
    QString m_damage;
    bool m_changed = false;
};
