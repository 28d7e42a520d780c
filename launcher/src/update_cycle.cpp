#include "launcher/update_cycle.h"

#include "platform/errors.h"
#include "update/update_run.h"

#include <QThread>
#include <QTimer>

UpdateCycle::UpdateCycle(update::ServerSettings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_lockRetry(new QTimer(this)) {
    m_lockRetry->setObjectName(QStringLiteral("tmrAguardaLock"));
    m_lockRetry->setInterval(LockRetryMs);
    m_lockRetry->setSingleShot(true);
    connect(m_lockRetry, &QTimer::timeout, this, &UpdateCycle::retryLock);
}

UpdateCycle::~UpdateCycle() = default;

bool UpdateCycle::configured() const {
    return !update::hasNoSource(m_settings);
}

void UpdateCycle::request(const UpdateRunRequest& run) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!configured())
        return;
    if (m_queue.admit(run) != UpdateRunQueue::Admission::StartNow)
        return; // it waits for the current run
    m_due = run;
    startWhenUnlocked();
}

void UpdateCycle::retryLock() {
    startWhenUnlocked();
}

void UpdateCycle::startWhenUnlocked() {
    while (m_due) {
        if (update::service::answersFor(m_settings.localPath)) {
            const UpdateRunRequest run = std::move(*m_due);
            m_due.reset();
            askService(run);
            return;
        }
        if (!m_run)
            m_run = std::make_unique<update::UpdateRun>(m_settings);
        // Unavailable: no lock file can be made in this folder (read-only for
        // this user). No fetch can write here either, so the run goes on
        // unlocked, its files fail alone and the module still starts.
        if (m_run->takeLock(0) == update::UpdateRun::Lock::Held) {
            emit waitingForLock();
            m_lockRetry->start();
            return;
        }
        const UpdateRunRequest run = std::move(*m_due);
        m_due.reset();
        if (startRun(run))
            return; // its end starts the next waiting run
        m_due = m_queue.finishCurrent();
    }
}

bool UpdateCycle::startRun(const UpdateRunRequest& run) {
    emit runStarting();
    update::UpdateRun* current = m_run.get();
    // The run's own counts: nothing is counted twice.
    const auto progress = [this, current] {
        const update::RunSummary& summary = current->summary();
        emit fileProgress(summary.fetched + summary.failed, summary.stale);
        emit bytesProgress(summary.bytesDone, summary.bytesQueued);
    };
    connect(current, &update::UpdateRun::filesQueued, this, progress);
    connect(current, &update::UpdateRun::fileDone, this, progress);
    connect(current, &update::UpdateRun::bytesProgress, this, &UpdateCycle::bytesProgress);
    connect(current, &update::UpdateRun::finished, this, &UpdateCycle::runFinished);
    try {
        // The start-up refresh also brings every installed module to the
        // release accepted, so that modules nobody clicks follow it.
        current->start(run.moduleName, run.additionalFiles, update::TVerification::Mode::Install,
                       !run.startsModule && run.moduleName.isEmpty());
        return true;
    } catch (const std::exception& error) {
        m_run.reset();
        emit runNotPrepared(platform::errorMessage(error));
    }
    return false;
}

void UpdateCycle::askService(const UpdateRunRequest& run) {
    emit runStarting();
    m_remote = std::make_unique<update::RemoteRun>(update::service::socketPath());
    update::RemoteRun* current = m_remote.get();
    const auto progress = [this, current] {
        const update::RunSummary& summary = current->summary();
        emit fileProgress(summary.fetched + summary.failed, summary.stale);
    };
    connect(current, &update::RemoteRun::waiting, this, &UpdateCycle::waitingForLock);
    connect(current, &update::RemoteRun::filesQueued, this, progress);
    connect(current, &update::RemoteRun::fileDone, this, progress);
    connect(current, &update::RemoteRun::bytesProgress, this, &UpdateCycle::bytesProgress);
    connect(current, &update::RemoteRun::finished, this, &UpdateCycle::runFinished);
    connect(current, &update::RemoteRun::failed, this, &UpdateCycle::serviceFailed);
    update::service::Request request{m_settings.localPath, run.moduleName, run.additionalFiles,
                                     update::TVerification::Mode::Install};
    request.startFollows = run.startsModule;
    current->start(request);
}

void UpdateCycle::serviceFailed(const QString& message) {
    const bool allowed = m_remote->failure() != update::RemoteRun::Failure::NotAllowed;
    // Its own signal: it goes once control is back in the event loop.
    m_remote.release()->deleteLater();
    if (allowed)
        emit runNotPrepared(message);
    else if (const std::optional<UpdateRunRequest> run = m_queue.current())
        emit notAllowed(*run);
    startNextWaiting();
}

void UpdateCycle::runFinished() {
    Q_ASSERT(m_queue.current().has_value());
    const UpdateRunRequest run = *m_queue.current();
    const update::RunSummary summary = m_run ? m_run->summary() : m_remote->summary();
    const bool byService = !m_run;
    // This is the run's own signal: it goes once control is back in the event loop.
    if (m_run)
        m_run.release()->deleteLater();
    else
        m_remote.release()->deleteLater();
    emit runEnded(run, summary, byService);
    startNextWaiting();
}

void UpdateCycle::startNextWaiting() {
    if (auto next = m_queue.finishCurrent()) {
        m_due = std::move(*next);
        startWhenUnlocked();
    }
}
