#pragma once

#include "update/update_run.h"
#include "update/update_service_protocol.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalSocket;

namespace update {

// One update run asked of the update service instead of made in this process:
// the same signals and summary as an UpdateRun, so that whoever shows a run
// shows this one alike. Lives in the main thread; every signal arrives there.
class RemoteRun : public QObject {
    Q_OBJECT
public:
    explicit RemoteRun(const QString& socketPath, QObject* parent = nullptr);
    ~RemoteRun() override;

    // "update service at PATH": who makes the run.
    QString serviceDescription() const;

    // Sends the request; the answer comes by the signals below. Call once. For
    // a request that tells of a module's start, finished() says it was recorded.
    void start(const update::service::Request& request);

    // How a run that failed() failed, for whoever shows it its own way.
    enum class Failure {
        None,        // it has not failed
        NotAllowed,  // this account may not ask: the service or its socket turned it away
        Refused,     // the service would not make this run
        NotPrepared, // the service could not prepare the run
        Unreachable, // the service could not be reached, or stopped answering
    };
    Failure failure() const { return m_failure; }

    // Counts grow as the service reports them; the rest is filled in just
    // before finished().
    const RunSummary& summary() const { return m_summary; }

signals:
    // Another run holds the installation; this one waits its turn.
    void waiting();
    void filesQueued(int checked, int stale);
    void fileDone(const QString& file, bool succeeded, const QString& error);
    // Bytes of the files to fetch received so far, as the service reports them.
    void bytesProgress(qint64 done, qint64 total);
    // Once, after every fileDone of the run.
    void finished();
    // Instead of finished(): the service refused the run or could not prepare
    // it, or could not be reached or stopped answering; message says which.
    void failed(const QString& message);

private:
    void readEvents();
    void handle(const update::service::Event& event);
    void sendRequest();
    void fail(Failure failure, const QString& message);

    const QString m_socketPath;
    QLocalSocket* m_socket;
    QByteArray m_request; // sent once the connection is made
    QString m_folder;
    QByteArray m_pending;
    RunSummary m_summary;
    Failure m_failure = Failure::None;
    bool m_over = false;
};

} // namespace update
