/*
 * Drives one update run from the main thread. takeLock can take the installation lock ahead of
 * time. start checks the module name and the installation's trust, prepares the report folder, and
 * hands the lock plus an observer to a TFilesUpdater, which it then executes. Per-file results,
 * not-signed marks and byte counts reach the main thread through posted calls guarded by a
 * QPointer, so a destroyed run just drops them. complete fills in the derived summary fields,
 * writes the run to the journal and emits finished.
 */
#include "update/update_run.h"

#include "update/files_updater.h"
#include "update/installation_lock.h"
#include "update/installation_record.h"
#include "update/installation_trust.h"
#include "update/run_journal.h"
#include "update/server_source.h"
#include "update/shared_files.h"

#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/posted_call.h"

#include <QDateTime>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace update {

namespace {

// Lets the asserts keep locking, starting and completion on the thread that owns the object.
bool inMainThread(const QObject* object) {
    return QThread::currentThread() == object->thread();
}

} // namespace

UpdateRun::UpdateRun(ServerSettings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)) {}

UpdateRun::~UpdateRun() = default;

QString UpdateRun::sourceDescription() const {
    return update::sourceDescription(m_settings);
}

// A lock still held from an earlier call returns Taken without a new attempt. Otherwise a fresh
// lock waits up to waitMs when that is positive, or tries once when it is zero or negative.
UpdateRun::Lock UpdateRun::takeLock(int waitMs) {
    Q_ASSERT(inMainThread(this));
    if (m_lock && m_lock->isLocked())
        return Lock::Taken;
    auto lock = std::make_unique<TInstallationLock>(m_settings.localPath);
    try {
        const bool taken = waitMs > 0 ? lock->lock(waitMs) : lock->tryLock();
        // Kept even when not taken, so lockHolder can still describe whoever holds it.
        m_lock = std::move(lock);
        return taken ? Lock::Taken : Lock::Held;
    } catch (const std::exception& error) {
        // A lock that throws leaves nothing behind. The stored report explains the Unavailable
        // result.
        m_lock.reset();
        m_lockError = platform::errorReport(error);
        return Lock::Unavailable;
    }
}

QString UpdateRun::lockHolder() const {
    return m_lock ? m_lock->holderDescription() : QString();
}

void UpdateRun::start(const QString& module, bool sharedFiles, TVerification::Mode mode,
                      bool followRelease) {
    // Set before anything can fail, because complete journals the run with this mode.
    m_mode = mode;
    try {
        startRun(module, sharedFiles, mode, followRelease);
    } catch (const std::exception& error) {
        // Any failure before the updater executes is still journaled with its module and then
        // rethrown to the caller.
        journalNotPrepared(module, platform::errorReport(error));
        throw;
    }
}

void UpdateRun::startRun(const QString& module, bool sharedFiles, TVerification::Mode mode,
                         bool followRelease) {
    Q_ASSERT(inMainThread(this));
    // Refused before anything is touched: the lock goes with this call.
    if (const QString problem = module.isEmpty() ? QString() : protectedNameProblem(module);
        !problem.isEmpty())
        throw platform::EArgumentException(problem);
    if (!m_settings.publicKey.isEmpty())
        if (const QString problem =
                installationTrustProblem(m_settings.localPath, TInstallationRecord::stateFolder());
            !problem.isEmpty())
            throw platform::EInOutError(untrustedInstallationMessage(problem));
    // The run's transfers are held to its settings' slowest rate.
    setServerMinimumRate(m_settings);
    m_module = module;
    m_summary.module = module;
    m_clock.start();
    // The shared support files partly live in the report folder, and the
    // file-server source makes no folders of its own.
    if (const int problem = createReportFolder(m_settings.localPath); problem != 0)
        m_reportFolderProblem = platform::pathDetail(reportFolderOf(m_settings.localPath), problem);

    // Only a lock that is actually held passes to the updater. In every case m_lock ends up empty,
    // so a later takeLock starts over.
    std::unique_ptr<TInstallationLock> lock;
    if (m_lock && m_lock->isLocked())
        lock = std::move(m_lock);
    m_lock.reset();

    QPointer<UpdateRun> self(this);
    TUpdateObserver observer;
    observer.filesQueued = [this](int checked, int stale) {
        m_summary.checked = checked;
        m_summary.stale = stale;
        emit filesQueued(checked, stale);
    };
    observer.centralCounted = [this](int central) {
        m_centralFiles = central;
    };
    observer.listingRefused = [this](const protocol::TFileInfoErrorDTO& record) {
        m_summary.refused = RefusedListing{record.Status(), record.Error(), record.Detail()};
    };
    observer.listingFailed = [this](const QString& reason, bool answered) {
        m_summary.unreachable = reason;
        m_listingAnswered = answered;
    };
    observer.bytesQueued = [this](qint64 bytes) {
        m_summary.bytesQueued = bytes;
    };
    // Captures the shared counters and the QPointer, not this. Pool threads can therefore keep
    // counting even if the run is gone.
    observer.bytesDone = [self, received = m_bytesReceived, posted = m_bytesPosted,
                          mainThread = thread()](qint64 bytes) {
        received->fetch_add(bytes);
        // One report waits in the main thread's queue at a time.
        if (!posted->exchange(true))
            platform::postCall(mainThread, [self] {
                if (self)
                    self->bytesArrived();
            });
    };
    observer.releaseChecked = [this](const TReleaseState& state) {
        m_summary.release = state.release;
        m_summary.manifestExpires = state.expires;
        m_summary.installed = state.installed;
    };
    observer.manifestRefused = [this](const QString& problem, bool olderRelease) {
        m_summary.manifestProblem = problem;
        m_summary.manifestOlder = olderRelease;
    };
    observer.manifestExpired = [this](qint64 expiredAt) {
        m_summary.manifestExpired = expiredAt;
    };
    observer.filesChecked = [this](const QList<TUnverifiedFile>& files) {
        m_summary.unverified = files;
    };
    // Pool threads report here: every report is posted to the main thread, where
    // it arrives before the completion, which is posted after the last task.
    const auto report = [self, mainThread = thread()](const QString& file, bool succeeded,
                                                      const QString& error) {
        platform::postCall(mainThread, [self, file, succeeded, error] {
            if (self)
                self->fileEnded(file, succeeded, error);
        });
    };
    observer.fileSucceeded = [report](const QString& file) {
        report(file, true, QString());
    };
    observer.fileFailed = [report](const QString& file, const QString& error) {
        report(file, false, error);
    };
    observer.fileNotSigned = [self, mainThread = thread()](const QString& file) {
        // Recorded by file key in the main thread. fileEnded uses the key to mark a failure as
        // unsigned.
        platform::postCall(mainThread, [self, file] {
            if (self)
                self->m_notSigned.insert(platform::fileKey(file));
        });
    };

    // The completion callback goes through the QPointer, so a destroyed run is never completed.
    const std::shared_ptr<IFilesUpdater> updater = TFilesUpdater::New(
        m_settings.localPath, m_settings.remotePath, m_settings.url,
        [self] {
            if (self)
                self->complete();
        },
        std::move(observer), std::move(lock),
        TVerification{m_settings.publicKey, mode, followRelease});
    updater->Execute(module, sharedFiles);
}

void UpdateRun::bytesArrived() {
    // Cleared before the counter is read, so bytes added after this point post a new report.
    m_bytesPosted->store(false);
    m_summary.bytesDone = m_bytesReceived->load();
    // Shows progress at most once every BytesReportMs. A report that comes sooner only updates
    // bytesDone.
    if (m_bytesShown.isValid() && m_bytesShown.elapsed() < BytesReportMs)
        return; // the next report, or the file's end, shows them
    m_bytesShown.start();
    emit bytesProgress(m_summary.bytesDone, m_summary.bytesQueued);
}

void UpdateRun::fileEnded(const QString& file, bool succeeded, const QString& error) {
    // Reloaded here so a finished file's bytes count even when no byte report shows them.
    m_summary.bytesDone = m_bytesReceived->load();
    if (succeeded) {
        ++m_summary.fetched;
    } else {
        ++m_summary.failed;
        m_summary.failures.append({file, error, m_notSigned.contains(platform::fileKey(file))});
    }
    emit fileDone(file, succeeded, error);
}

void UpdateRun::complete() {
    Q_ASSERT(inMainThread(this));
    // Example: checked is 10 and the central count is 0. If the listing failed without an answer,
    // centralHoldsNone stays false, because an unreachable copy says nothing about its content.
    m_summary.elapsedMs = m_clock.elapsed();
    // Only a listing that came can hold nothing.
    m_summary.centralHoldsNone = m_summary.checked > 0 && m_centralFiles == 0 &&
                                 (m_summary.unreachable.isEmpty() || m_listingAnswered);
    // A module in neither copy: had the central copy listed it, it would have
    // been fetched or its failure recorded. A central copy that lists nothing
    // (not mounted, refused) or cannot be listed at all cannot tell.
    m_summary.bytesDone = m_bytesReceived->load();
    // Checks the disk after all files have ended. A module that is present is never reported
    // missing.
    m_summary.moduleInPlace =
        !m_module.isEmpty() &&
        platform::fileExists(platform::joinPath(m_settings.localPath, m_module));
    // A missing module is named only when the module was given, the listing was neither refused
    // nor empty nor unreachable, the module is absent locally and no failure was recorded for its
    // key.
    if (!m_module.isEmpty() && !m_summary.refused && !m_summary.centralHoldsNone &&
        m_summary.unreachable.isEmpty() && !m_summary.moduleInPlace) {
        const QString key = platform::fileKey(m_module);
        const bool failed = std::any_of(
            m_summary.failures.cbegin(), m_summary.failures.cend(),
            [&](const FileFailure& failure) { return platform::fileKey(failure.file) == key; });
        if (!failed)
            m_summary.missingModule = m_module;
    }
    m_summary.endedAt = QDateTime::currentSecsSinceEpoch();
    // Journaled before finished is emitted, so listeners see a run that is already recorded.
    journalRun(m_summary, m_mode);
    emit finished();
}

} // namespace update
