#pragma once

#include "platform/file_version.h"
#include "update/signed_manifest.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

namespace update {

// What this user has checked of one installation folder, kept in the user's own
// state folder ($XDG_STATE_HOME/quorvia, by default ~/.local/state/quorvia),
// where nobody else who can write the installation folder can change it: the
// newest manifest timestamp accepted for it, and the SHA-256 of each file's
// version last hashed, so that a file is hashed again only once it changed.
class TInstallationRecord {
public:
    // The record of installFolder, read now; an empty one when there is none or
    // it cannot be read. Without knownDigests every file is hashed again, once.
    explicit TInstallationRecord(const QString& installFolder, bool knownDigests = true);

    // The user's state folder for every installation's record, or the one a
    // service set for all its runs.
    static QString stateFolder();
    // Makes folder the state folder of every record of this process (the
    // update service's own); call before any run.
    static void setStateFolder(const QString& folder);
    // The installation's name in a state folder: 32 hex digits of the SHA-256
    // of its clean absolute path, the same for the record, the kept listing and
    // the fleet's files, so that one installation's keep stays together.
    static QString installationKey(const QString& installFolder);
    // The file the record is kept in.
    const QString& path() const { return m_path; }

    // What was accepted: the newest signing time, the highest release and its files.
    TAccepted accepted() const { return TAccepted{m_newest, m_release, m_releaseFiles}; }
    // Records manifest as accepted: the signing time and the release are only
    // ever raised.
    void accept(const TSignedManifest& manifest);

    // The SHA-256 (32 raw bytes) of the file at fullPath as it is now, read
    // only when its version differs from the one last hashed under name;
    // empty when it is missing, not a regular file, cannot be read, or changed
    // while read.
    QByteArray digestOf(const QString& name, const QString& fullPath);
    // What a fetch wrote and checked: the digest of that version under name.
    void remember(const QString& name, const platform::FileVersion& version,
                  const QByteArray& digest);

    // The content last found to be what a signed manifest lists under name:
    // what may stay in place when a newer one could not be fetched.
    void markVerified(const QString& name, const QByteArray& digest);
    bool wasVerified(const QString& name, const QByteArray& digest) const;

    // Writes the record when something changed (in one step, readable by this
    // user alone). A timestamp another process raised meanwhile is kept. False,
    // with a trace line, when the state folder cannot be written.
    bool save();

private:
    struct Known {
        platform::FileVersion version;
        QByteArray digest;
    };

    QString m_folder;
    QString m_path;
    void acceptTimestamp(qint64 timestamp);
    void acceptRelease(std::uint64_t release, const QByteArray& files);

    std::optional<qint64> m_newest;
    std::optional<std::uint64_t> m_release;
    QByteArray m_releaseFiles;
    QHash<QString, Known> m_known;         // by file key
    QHash<QString, QByteArray> m_verified; // by file key
    bool m_changed = false;
};

} // namespace update
