#pragma once

#include "update/files_updater.h"
#include "update/server_settings.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace update {

class TInstallationLock;

struct FileFailure {
    QString file;
    QString error;
    // Its central bytes were not what the publisher signed, or the signed
    // manifest refused it: not a transfer that may go better next time.
    bool notSigned = false;
};

// The error record of a listing the server refused.
struct RefusedListing {
    int status = 0;
    QString error;
    QString detail;
};

// What one run did, complete once the run has finished.
struct RunSummary {
    int checked = 0;
    int stale = 0;
    int fetched = 0;
    int failed = 0;
    qint64 elapsedMs = 0;
    // Bytes of the files to fetch, and of those dealt with so far.
    qint64 bytesQueued = 0;
    qint64 bytesDone = 0;
    QList<FileFailure> failures;
    QString module;             // the module asked for, empty for none
    bool moduleInPlace = false; // it is in the installation once the run has ended
    // Why the central copy could not be listed (no answer, an error answer, a
    // share missing or holding no file): the run fetched nothing and what is
    // installed is used. Empty when it was listed.
    QString unreachable;
    // Asked for, found neither locally nor in a central copy that lists files.
    QString missingModule;
    // Files were asked for and the central copy lists no file at all (a share
    // that failed to mount): nothing can be said of any file then.
    bool centralHoldsNone = false;
    std::optional<RefusedListing> refused; // the listing was answered with an error record
    // With a publisher's key: why the central copy's signed manifest could not
    // be used (every stale file failed for it), or empty.
    QString manifestProblem;
    // That manifest was an older release than the one accepted here.
    bool manifestOlder = false;
    // With a publisher's key: when the newest signed manifest expired, if it did
    // (unix seconds); the run then installed nothing.
    std::optional<qint64> manifestExpired;
    // With a publisher's key: the files of the run that do not match the newest
    // signed manifest once it has ended. A module is not started with any.
    QList<TUnverifiedFile> unverified;
    // With a publisher's key: the release of the signed manifest the files were
    // held to; 0 when there was none.
    std::uint64_t release = 0;
    // With a publisher's key: that manifest's expiry, and how every installed
    // file it lists stands against it; nothing without one.
    std::optional<qint64> manifestExpires;
    std::optional<protocol::InstalledState> installed;
    // When the run ended (unix seconds): a report sent later still tells it.
    qint64 endedAt = 0;
};

// One update run of an installation folder, made the same way by the launcher
// and by the command: the report folder, the installation's lock, the updater,
// its progress and its completion. Lives in the main thread; every signal
// arrives there.
class UpdateRun : public QObject {
    Q_OBJECT
public:
    enum class Lock {
        Taken,      // this run holds the installation's lock
        Held,       // another run holds it (lockHolder() says who, when it can be read)
        Unavailable // no lock file can be made here (lockError() says why)
    };

    explicit UpdateRun(ServerSettings settings, QObject* parent = nullptr);
    ~UpdateRun() override;

    // "share folder ..." or "file server ...": where the central copy is read.
    QString sourceDescription() const;

    // Takes the installation's lock, waiting up to waitMs for another run to let
    // go (0: one look). A run started without the lock goes on unlocked.
    Lock takeLock(int waitMs);
    QString lockHolder() const;
    const QString& lockError() const { return m_lockError; }

    // Starts the run: the module (empty for none) and, when sharedFiles is set,
    // the shared support files; with a publisher's key in the settings, held to
    // the signed manifest as mode says. Throws when the run cannot be prepared;
    // then finished() does not follow and the lock is let go. Call once.
    // followRelease also brings every installed file to the release accepted.
    void start(const QString& module, bool sharedFiles,
               TVerification::Mode mode = TVerification::Mode::Install, bool followRelease = false);

    // Why the report folder could not be made by start(), or empty.
    const QString& reportFolderProblem() const { return m_reportFolderProblem; }

    // What the run did: counts grow while it runs, the rest is filled in just
    // before finished().
    const RunSummary& summary() const { return m_summary; }

signals:
    // During start(): distinct local files compared and files to fetch.
    void filesQueued(int checked, int stale);
    // One stale file has been dealt with; error says why it failed.
    void fileDone(const QString& file, bool succeeded, const QString& error);
    // Bytes of the files to fetch dealt with so far, of total: at most about
    // ten a second, and with each fileDone.
    void bytesProgress(qint64 done, qint64 total);
    // Once, after every fileDone of the run.
    void finished();

private:
    static constexpr qint64 BytesReportMs = 100;

    void startRun(const QString& module, bool sharedFiles, TVerification::Mode mode,
                  bool followRelease);
    void bytesArrived();
    void fileEnded(const QString& file, bool succeeded, const QString& error);
    void complete();

    const ServerSettings m_settings;
    std::unique_ptr<TInstallationLock> m_lock;
    QString m_lockError;
    QString m_reportFolderProblem;
    QString m_module;
    TVerification::Mode m_mode = TVerification::Mode::Install;
    QSet<QString> m_notSigned; // failed files whose central bytes were not the signed ones
    QElapsedTimer m_clock;
    int m_centralFiles = 0;
    bool m_listingAnswered = true;
    RunSummary m_summary;
    // Pool threads add what they receive; the main thread reports it.
    std::shared_ptr<std::atomic<qint64>> m_bytesReceived = std::make_shared<std::atomic<qint64>>(0);
    std::shared_ptr<std::atomic<bool>> m_bytesPosted = std::make_shared<std::atomic<bool>>(false);
    QElapsedTimer m_bytesShown;
};

} // namespace update
