#pragma once

#include "catalogue/file_hasher.h"
#include "catalogue/file_mask.h"
#include "platform/datetime.h"
#include "platform/file_descriptor.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

namespace catalogue {

// One answer to a folder listing, shared by every request that asks the same
// while the tree is unchanged.
struct Listing {
    QByteArray body;
    QByteArray etag; // from the body's SHA-256: changes exactly when the body does
    // The body gzip-compressed, made by the server once for this version at
    // the first request that accepts it (the publisher never needs it).
    mutable std::once_flag gzipOnce;
    mutable QByteArray gzipBody;
};

// The regular files below a served folder, kept in memory with the size and
// the SHA-256 digest of each. The tree is read again when inotify reports a
// change (inotify watches every folder; without watches, every listing reads
// the tree) and at each maintain() that asks for a re-check (changes that
// inotify cannot see: a file written through a hard link from outside, network
// file systems). A file is hashed once per version: a reading that finds the
// same versions keeps the digests, so a listing costs no hashing.
//
// A file is listed when a download of it would be served: regular files, and
// links to regular files that stay inside the folder; FIFOs, devices, links
// that lead out and linked folders are not. A file whose digest is not known
// (it was being written or emptied while it was read, or it cannot be read) is
// left out until a later reading has it: every listed file has its size and
// SHA-256.
class FileCatalogue {
public:
    // rootFd stays owned by the caller and must outlive the catalogue. Digests
    // in known are taken for the versions they name without reading the files
    // again (the catalogue of the root this one replaces).
    // Dot names are left out unless serveDotfiles is set.
    FileCatalogue(const QString& rootPath, int rootFd, const DigestMap& known = {},
                  bool serveDotfiles = false);
    ~FileCatalogue();
    FileCatalogue(const FileCatalogue&) = delete;
    FileCatalogue& operator=(const FileCatalogue&) = delete;

    // The file-list body for folder (below the root as spelled on disk, "/"
    // separators, empty for the root): names relative to it with backslashes,
    // sorted ordinally, ages as local ISO times with milliseconds, sizes and
    // lower-case hex digests. Throws std::runtime_error when the tree cannot be read.
    std::shared_ptr<const Listing> listing(const QString& folder, const QString& mask,
                                           bool recursive);

    // Background care, called every fraction of a second: reads the tree once
    // inotify's changes have settled (or at once when it was never read), when
    // recheck is set, and hashes versions whose digest is still owed.
    void maintain(bool recheck);

    // The digest of version when the catalogue knows it; empty otherwise.
    // Never waits for a reading or a hashing in progress.
    QByteArray digestOf(const FileVersion& version) const;
    // Counts the changes of the digests known: while it stays the same, so
    // does digestOf() for every version (read it before digestOf()).
    quint64 digestsPublished() const { return m_publications.load(std::memory_order_acquire); }
    // Every digest known now, for a catalogue that takes over from this one.
    DigestMap digests() const;

    // A listed file and what the latest reading found.
    struct File {
        QByteArray onDisk; // relative to the root as on disk, "/" separators
        FileVersion version;
        // Changed: another version showed before or after the reading;
        // Unsettled: its change time was too recent to read it (still written).
        enum class Digest { Known, Changed, Unsettled, Unreadable } state = Digest::Unsettled;
        QByteArray digest; // when known
    };
    // Reads the tree afresh and hashes every version whose digest is owed, for a
    // caller that needs every file at once; in the order of the listed names.
    std::vector<File> everyFile();
    // What the last reading found, as everyFile() gives it but without reading
    // or hashing anything; nothing while that reading is out of date or a digest
    // is still owed (a file being written), as the caller would take such a
    // file for a missing one. Every file given is Known or Unreadable.
    std::optional<std::vector<File>> settledFiles();
    // A number that changes whenever the files or their digests do, never the
    // same for two catalogues: a caller looks at settledFiles() again only when
    // it moved.
    quint64 changeNumber() const { return m_changeNumber; }

    // Files read for their digest since the catalogue was made.
    quint64 hashedFiles() const { return m_hashedFiles; }
    // Files the last reading found (listed or not yet).
    std::size_t fileCount() const { return m_fileCount; }
    // False when inotify cannot watch the tree: every listing then reads it.
    bool watching() const { return m_watchingNow; }
    // Called with a line for each name a reading passes over that the reading
    // before did not ("\"a\\b.dll\": the name has a backslash"): a name no
    // workstation could hold (protocol::centralNameProblem) or a case twin
    // (protocol::centralNameKey). Neither is listed, hashed or counted.
    void setSkipObserver(std::function<void(const QString&)> observer) {
        m_skipObserver = std::move(observer);
    }
    // Whether the file onDisk (relative to the root, "/" separators) shares its
    // key with another file of the last reading: no download serves it, as no
    // listing lists it.
    bool isCaseTwin(const QByteArray& onDisk) const;
    // Called after every reading of the tree with how long it took.
    void setReadingObserver(std::function<void(std::chrono::microseconds)> observer) {
        m_readingObserver = std::move(observer);
    }

    // Makes a reading or hashing in progress end soon, and every later one at
    // once (the server is stopping).
    void cancel() { m_cancelled = true; }

private:
    struct Entry {
        QString name; // relative to the root, backslash separators
        qsizetype fileNameAt;
        platform::TDateTime age;
        QByteArray onDisk; // relative to the root as on disk, "/" separators
        FileVersion version;
    };
    enum class DigestState { Owed, Known, Unreadable };
    struct VersionState {
        DigestState state = DigestState::Owed;
        QByteArray digest;
        std::chrono::steady_clock::time_point firstSeen;
        bool changedWhileRead = false; // the last try found another version
    };

    // What a walk of the tree met, in the order it met it: every name and kind,
    // and the version of every file. A later walk that meets the same finds the
    // tree unchanged; it costs a readdir per folder and a stat per file, and
    // makes no names.
    struct WalkTrace {
        quint64 names = 14695981039346656037ULL; // FNV-1a
        std::vector<FileVersion> versions;
        void met(const char* name, unsigned char kind);
    };

    void pollEvents();
    void refresh();
    void scan();
    void walkFolder(platform::FileDescriptor dirFd, const QByteArray& relative, const QString& name,
                    std::vector<Entry>* entries, WalkTrace& trace);
    // Takes the case twins out of entries (sorted by name) and reports what
    // this reading skipped that the last one did not.
    void leaveOutTwins(std::vector<Entry>& entries);
    bool treeMatches();
    void hashOwed();
    void publish();
    std::vector<File> filesRead();

    QString m_rootPath;
    int m_rootFd;
    std::mutex m_mutex; // the reading of the tree and everything below
    platform::FileDescriptor m_inotify;
    bool m_scanned = false;
    bool m_watching = false;
    bool m_stale = false; // the tree changed since it was read
    std::chrono::steady_clock::time_point m_lastChange;
    qint64 m_utcOffsetMs = 0;
    std::vector<Entry> m_entries;
    WalkTrace m_trace; // of the last reading
    std::unordered_map<FileVersion, VersionState, FileVersionHash> m_versions;
    std::size_t m_owed = 0; // versions of m_entries without a digest, still to try
    std::map<QString, std::shared_ptr<const Listing>> m_answers;
    DigestMap m_known; // digests handed over, used by the first reading only

    mutable std::mutex m_publishedMutex; // held only to swap or copy the pointer
    std::shared_ptr<const DigestMap> m_published;
    std::atomic<quint64> m_publications{0}; // raised after each change of m_published

    const bool m_serveDotfiles;
    std::function<void(std::chrono::microseconds)> m_readingObserver;
    std::function<void(const QString&)> m_skipObserver;
    QStringList m_skipping;                          // lines of the reading under way
    QStringList m_skipped;                           // of the last reading, sorted
    std::shared_ptr<const QSet<QString>> m_twinKeys; // under m_publishedMutex
    std::atomic<bool> m_anyTwins{false};             // whether m_twinKeys holds any
    std::atomic<std::size_t> m_fileCount = 0;
    std::atomic<bool> m_watchingNow = true;
    std::atomic<quint64> m_hashedFiles = 0;
    std::atomic<quint64> m_changeNumber = 0;
    std::atomic<bool> m_cancelled = false;
};

// The file-list body for folderPath read afresh (see FileCatalogue::listing).
QByteArray folderListBody(const QString& folderPath, const QString& mask, bool recursive);

} // namespace catalogue
