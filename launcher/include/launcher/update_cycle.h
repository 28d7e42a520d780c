#pragma once

#include "launcher/update_run_queue.h"

#include "update/remote_run.h"
#include "update/server_settings.h"
#include "update/update_run.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QTimer;

// The panel's update cycle: one run at a time on the installation; requests
// made during a run wait their turn in the queue. Where an update service owns
// the installation, it is asked for each run instead. While another process holds
// the installation's lock the due run waits and the lock is looked at again on
// a timer, so the window never blocks. Main thread only; reports by signals.
class UpdateCycle : public QObject {
    Q_OBJECT
public:
    static constexpr int LockRetryMs = 250;

    explicit UpdateCycle(update::ServerSettings settings, QObject* parent = nullptr);
    ~UpdateCycle() override;

    // False when no central copy is configured: requests are then ignored.
    bool configured() const;
    // Admits a run; it starts now, once the lock is free, or after the runs
    // before it. A request equal to one running or waiting is dropped.
    void request(const UpdateRunRequest& run);

    bool busy() const { return m_queue.busy(); }
    bool hasWaiting() const { return m_queue.hasWaiting(); }
    // Looks again whether the lock is free (the retry timer's job; tests call it).
    void retryLock();

signals:
    // The due run waits for another process's run on the installation.
    void waitingForLock();
    // A run begins (before its listing, which keeps the main thread busy).
    void runStarting();
    // Files to fetch in the running run, and how many have been dealt with.
    void fileProgress(int done, int total);
    // The same in bytes, as they arrive.
    void bytesProgress(qint64 done, qint64 total);
    // The run could not be prepared; the cycle goes on with the next request.
    void runNotPrepared(const QString& message);
    // The update service owns the installation and this account may not ask
    // it for runs; the cycle goes on with the next request.
    void notAllowed(const UpdateRunRequest& run);
    // Every file of the run has been dealt with; summary says what the run did.
    // hasWaiting() tells, during the call, whether another run follows.
    // byService: the update service made it, not this process.
    void runEnded(const UpdateRunRequest& run, const update::RunSummary& summary, bool byService);

private:
    void startWhenUnlocked();
    bool startRun(const UpdateRunRequest& run);
    void askService(const UpdateRunRequest& run);
    void serviceFailed(const QString& message);
    void runFinished();
    void startNextWaiting();

    const update::ServerSettings m_settings;
    UpdateRunQueue m_queue;
    std::optional<UpdateRunRequest> m_due; // admitted, waiting for the installation's lock
    std::unique_ptr<update::UpdateRun>
        m_run; // the run in progress, or the one waiting for its lock
    std::unique_ptr<update::RemoteRun> m_remote; // or the run the update service makes for us
    QTimer* m_lockRetry = nullptr;
};
