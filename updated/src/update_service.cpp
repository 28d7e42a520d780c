/*
 * Serves update asks on a local socket. acceptClients checks each peer's account and the
 * connection limits, readRequest reads one request line, and handleRequest joins a running or
 * waiting job with the same key or else queues a new Job under the asking account. startNext takes
 * jobs in turn by account, and startRunning takes the installation lock, starts an UpdateRun and
 * broadcasts its progress to every waiter. runEnded logs and reports the run, possibly holding the
 * report for a later start notice, and endJob closes the waiters and schedules the next job.
 * m_clients owns the clients and jobs hold only weak pointers, so a client that leaves never stops
 * a run.
 */
#include "updated/update_service.h"

#include "updated/peer_access.h"

#include "platform/errors.h"
#include "platform/paths.h"
#include "update/installation_trust.h"
#include "update/server_settings.h"
#include "update/update_run.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace updated {

using update::service::Request;

// One accepted connection. socket is a QPointer, so it reads null once the socket is deleted.
// received gathers bytes up to the first newline, and asked, once set by a handled or refused
// request, makes later reads do nothing.
struct UpdateService::Client {
    QPointer<QLocalSocket> socket;
    uid_t uid = 0;
    pid_t pid = 0;
    QByteArray received;
    bool asked = false;
    QTimer* deadline = nullptr;
};

// owner picks the queue in m_waiting the job waits in. waiters are weak, so an expired pointer
// marks a client that has gone.
struct UpdateService::Job {
    Request request;
    QString key; // asks with the same key join one run
    uid_t owner = 0;
    std::vector<std::weak_ptr<Client>> waiters;
    std::set<uid_t> askers;          // every account whose ask it answers
    update::ServerSettings settings; // as read when the run was prepared
    bool startFollows = false;       // one who asked starts the module after it
    bool followUp = false;           // the service's own: the release's other files
};

namespace {

// The module as it is spelled: one name is one file, as the installation's
// files are named (another letter case is another name, which its run refuses).
QString jobKey(const Request& request) {
    // For example, "app.exe" with the shared files gives "app.exe\n1" followed by the mode's enum
    // value, so the same module asked for in another mode gets its own run.
    return request.module + u'\n' + (request.sharedFiles ? u'1' : u'0') +
           QString::number(static_cast<int>(request.mode));
}

// For example, "app.exe" with the shared files in repair mode reads "app.exe with the shared files
// (repair)"; an empty module reads "the shared files".
QString describe(const Request& request) {
    QString what = request.module.isEmpty() ? QStringLiteral("the shared files") : request.module;
    if (!request.module.isEmpty() && request.sharedFiles)
        what += QStringLiteral(" with the shared files");
    switch (request.mode) {
    case update::TVerification::Mode::Install:
        break;
    case update::TVerification::Mode::Repair:
        what += QStringLiteral(" (repair)");
        break;
    case update::TVerification::Mode::Check:
        what += QStringLiteral(" (check)");
        break;
    }
    return what;
}

// Compares device and inode, so two spellings of one folder, such as a symlink or a trailing
// slash, match; a path that cannot be stat'ed never matches.
bool sameFile(const QString& a, const QString& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace

UpdateService::UpdateService(ServiceSettings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_server(new QLocalServer(this)),
      m_lockRetry(new QTimer(this)), m_idle(new QTimer(this)), m_startWait(new QTimer(this)) {
    m_server->setMaxPendingConnections(m_settings.maxConnections);
    connect(m_server, &QLocalServer::newConnection, this, &UpdateService::acceptClients);
    m_lockRetry->setSingleShot(true);
    m_lockRetry->setInterval(m_settings.lockRetry);
    // On a retry, startRunning runs again for the same m_running job.
    connect(m_lockRetry, &QTimer::timeout, this, &UpdateService::startRunning);
    m_idle->setSingleShot(true);
    m_idle->setInterval(m_settings.idleExit);
    connect(m_idle, &QTimer::timeout, this, &UpdateService::idle);
    m_startWait->setSingleShot(true);
    m_startWait->setInterval(m_settings.startWait);
    // If no start is told within startWait, the held report goes out without a launch record.
    connect(m_startWait, &QTimer::timeout, this, [this] { sendHeldReport(); });
}

UpdateService::~UpdateService() {
    // A report still held is sent (or queued) with the others.
    if (m_held)
        m_reports.send(m_held->settings, m_held->summary, {});
}

void UpdateService::listen(const QString& path) {
    // Everyone may connect; who may ask is the service's to decide, and it says why not.
    m_server->setSocketOptions(QLocalServer::WorldAccessOption);
    // A socket a stopped service left goes; anything else at that path stays.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw platform::EInOutError(
                QStringLiteral("cannot listen at %1: something other than a socket is there")
                    .arg(path));
        QLocalServer::removeServer(path);
    }
    if (!m_server->listen(path))
        throw platform::EInOutError(
            QStringLiteral("cannot listen at %1: %2").arg(path, m_server->errorString()));
    // With idleExit set, the idle timer starts right away, so a service nobody connects to emits
    // idle after idleExit.
    checkIdle();
}

void UpdateService::adopt(int socket) {
    if (!m_server->listen(static_cast<qintptr>(socket)))
        throw platform::EInOutError(QStringLiteral("cannot use the socket systemd passed: %1")
                                        .arg(m_server->errorString()));
    checkIdle();
}

void UpdateService::stop() {
    m_stopping = true;
    m_server->close();
    sendHeldReport();
    // Read before stopping the timer: afterwards isActive is false, and a job only waiting for the
    // lock could not be told from a run under way.
    const bool waitingForLock = m_lockRetry->isActive();
    m_lockRetry->stop();
    for (auto& [owner, jobs] : m_waiting)
        for (const std::shared_ptr<Job>& job : jobs)
            for (const std::weak_ptr<Client>& waiter : job->waiters)
                if (const auto client = waiter.lock())
                    refuse(client.get(), QStringLiteral("the update service is stopping"));
    m_waiting.clear();
    m_turns.clear();
    // A job still waiting for the lock has not started and ends now. A run under way finishes, and
    // endJob then emits stopped. With nothing running, stopped comes at once.
    if (m_running && waitingForLock)
        endJob(update::service::notPreparedLine(QStringLiteral("the update service is stopping")));
    else if (!m_running)
        emit stopped();
}

void UpdateService::log(const QString& line) const {
    // Flushed after each line so it is written out at once.
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

void UpdateService::acceptClients() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // A peer whose credentials cannot be read is closed without a word.
        const auto peer = peerOf(static_cast<int>(socket->socketDescriptor()));
        if (!peer) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Who may not ask holds no place: told why and closed at once, before
        // anything it sends is read.
        if (peer->uid != 0 && !accountInGroup(peer->uid, m_settings.askingGroup)) {
            turnAway(socket, *peer);
            continue;
        }
        auto client = std::make_shared<Client>();
        client->socket = socket;
        client->uid = peer->uid;
        client->pid = peer->pid;
        // Registered before the limit checks, so for refused clients too the disconnected handler
        // calls drop(), which lowers m_perAccount again.
        m_clients.insert(socket, client);
        ++m_perAccount[peer->uid];
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
        connect(socket, &QLocalSocket::readyRead, this,
                [this, raw = client.get()] { readRequest(raw); });
        // With maxConnections at 256, the 257th live client is refused; its place frees when it
        // disconnects.
        if (m_clients.size() > m_settings.maxConnections) {
            refuse(client.get(), QStringLiteral("too many connections; try again shortly"));
            continue;
        }
        if (m_perAccount[peer->uid] > m_settings.maxConnectionsPerAccount) {
            refuse(client.get(), QStringLiteral("too many asks of the account %1 at once")
                                     .arg(accountName(peer->uid)));
            continue;
        }
        // A client that says nothing does not hold its place for long.
        client->deadline = new QTimer(socket);
        client->deadline->setSingleShot(true);
        connect(client->deadline, &QTimer::timeout, this, [this, raw = client.get()] {
            refuse(
                raw,
                QStringLiteral("no request within %1 ms").arg(m_settings.requestTimeout.count()));
        });
        client->deadline->start(m_settings.requestTimeout);
        m_idle->stop();
        // Read at once, since data may have arrived before readyRead was connected.
        readRequest(client.get());
    }
}

void UpdateService::readRequest(Client* client) {
    if (client->asked || !client->socket)
        return;
    // Reads at most one byte past the room left: with received empty it asks for MaxRequestBytes +
    // 1, so an overlong line shows without buffering more.
    client->received +=
        client->socket->read(update::service::MaxRequestBytes - client->received.size() + 1);
    // Only the first line counts; anything after its newline is ignored.
    const qsizetype end = client->received.indexOf('\n');
    if (end < 0) {
        if (client->received.size() >= update::service::MaxRequestBytes)
            refuse(client, QStringLiteral("the request is larger than %1 bytes")
                               .arg(update::service::MaxRequestBytes));
        return;
    }
    // Set before parsing, so further readyRead signals return early.
    client->asked = true;
    client->deadline->stop();
    const auto parsed = update::service::parseRequest(client->received.left(end));
    if (const auto* problem = std::get_if<QString>(&parsed)) {
        refuse(client, *problem);
        return;
    }
    handleRequest(client, std::get<Request>(parsed));
}

void UpdateService::turnAway(QLocalSocket* socket, const Peer& peer) {
    const QString reason = update::service::notAllowedText(accountName(peer.uid),
                                                           m_settings.groupName, m_settings.folder);
    // One line a minute per account: a loop of connections does not fill the journal.
    auto& told = m_turnedAway[peer.uid];
    ++told.count;
    if (!told.logged.isValid() || told.logged.hasExpired(TurnedAwayLogMs)) {
        log(QStringLiteral("refused %1 (pid %2): %3%4")
                .arg(accountName(peer.uid))
                .arg(peer.pid)
                .arg(reason)
                .arg(told.count > 1 ? QStringLiteral(" (%1 connections since the last such line)")
                                          .arg(told.count)
                                    : QString()));
        told.logged.start();
        told.count = 0;
    }
    // Such a socket never enters m_clients, so it deletes itself on disconnect instead of going
    // through drop().
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(update::service::notAllowedLine(reason));
    socket->disconnectFromServer();
}

QString UpdateService::refusalFor(const Client& client, const Request& request) const {
    // The group may have changed since the connection was taken.
    if (client.uid != 0 && !accountInGroup(client.uid, m_settings.askingGroup))
        return update::service::notAllowedText(accountName(client.uid), m_settings.groupName,
                                               m_settings.folder);
    // Compared by file identity, not by spelling.
    if (!sameFile(request.folder, m_settings.folder))
        return QStringLiteral("this service updates %1, not %2")
            .arg(m_settings.folder, request.folder);
    if (request.launched && request.module.isEmpty())
        return QStringLiteral("a start is told with the module started");
    if (request.module.isEmpty() && !request.sharedFiles)
        return QStringLiteral("nothing to do: neither a module nor the shared files");
    if (!request.module.isEmpty() && !platform::staysInside(request.module))
        return QStringLiteral("%1 is not a file inside the installation folder")
            .arg(request.module);
    // An empty result means the request may go on.
    return request.module.isEmpty() ? QString() : update::protectedNameProblem(request.module);
}

void UpdateService::handleRequest(Client* client, const Request& asked) {
    if (m_stopping) {
        refuse(client, QStringLiteral("the update service is stopping"));
        return;
    }
    if (const QString refusal = refusalFor(*client, asked); !refusal.isEmpty()) {
        log(QStringLiteral("refused %1 (pid %2): %3")
                .arg(accountName(client->uid))
                .arg(client->pid)
                .arg(refusal));
        refuse(client, refusal);
        return;
    }
    Request request = asked;
    // The service's own spelling of the folder replaces the client's, so the run always works on
    // m_settings.folder.
    request.folder = m_settings.folder;
    if (request.launched) {
        recordStart(client, request);
        return;
    }
    const QString key = jobKey(request);
    // Taken from m_clients, so the job's weak pointer expires once drop() removes the client.
    const std::shared_ptr<Client> self = m_clients.value(client->socket);
    log(QStringLiteral("%1 (pid %2) asks for %3")
            .arg(accountName(client->uid))
            .arg(client->pid)
            .arg(describe(request)));
    // Joining a running job gets startedLine at once, since the broadcast started line has already
    // gone out; startFollows is ORed so that any asker's wish holds.
    if (m_running && m_running->key == key) {
        m_running->startFollows = m_running->startFollows || request.startFollows;
        m_running->waiters.push_back(self);
        m_running->askers.insert(client->uid);
        client->socket->write(update::service::startedLine());
        return;
    }
    for (auto& [owner, jobs] : m_waiting)
        for (const std::shared_ptr<Job>& job : jobs)
            if (job->key == key) {
                job->startFollows = job->startFollows || request.startFollows;
                job->waiters.push_back(self);
                job->askers.insert(client->uid);
                client->socket->write(update::service::waitingLine());
                return;
            }
    auto job = std::make_shared<Job>();
    job->request = request;
    job->key = key;
    job->owner = client->uid;
    job->startFollows = request.startFollows;
    job->waiters.push_back(self);
    job->askers.insert(client->uid);
    // An account holds one place in m_turns however many jobs it queues; the place is added only
    // when its queue was empty.
    auto& queue = m_waiting[client->uid];
    if (queue.empty())
        m_turns.push_back(client->uid);
    queue.push_back(job);
    // With nothing running, startNext starts the job now and broadcasts started, so no waiting
    // line is sent.
    if (m_running)
        client->socket->write(update::service::waitingLine());
    startNext();
}

void UpdateService::refuse(Client* client, const QString& reason) {
    // Marks the client as answered so later data is ignored; the disconnect then leads to drop()
    // for cleanup.
    client->asked = true;
    if (client->deadline)
        client->deadline->stop();
    if (client->socket) {
        client->socket->write(update::service::refusedLine(reason));
        client->socket->disconnectFromServer();
    }
}

void UpdateService::drop(QLocalSocket* socket) {
    // take() gives a null pointer for a socket not in m_clients, and the counts are left alone.
    const std::shared_ptr<Client> client = m_clients.take(socket);
    if (client) {
        auto count = m_perAccount.find(client->uid);
        if (count != m_perAccount.end() && --count->second <= 0)
            m_perAccount.erase(count);
    }
    socket->deleteLater();
    checkIdle();
}

void UpdateService::startNext() {
    // Round robin by account: turns [A, B], with A holding three jobs, run A1, B1, A2, A3.
    while (!m_running && !m_turns.empty()) {
        const uid_t owner = m_turns.front();
        m_turns.pop_front();
        auto& queue = m_waiting[owner];
        std::shared_ptr<Job> job = queue.front();
        queue.pop_front();
        if (queue.empty())
            m_waiting.erase(owner);
        else
            m_turns.push_back(owner);
        // Nobody waits for it any more: nothing to do.
        if (std::none_of(job->waiters.begin(), job->waiters.end(),
                         [](const std::weak_ptr<Client>& waiter) { return !waiter.expired(); }))
            continue;
        m_running = std::move(job);
        startRunning();
    }
    // The release's other files when nobody waits: a click always comes first.
    if (!m_running && m_turns.empty() && m_followUpDue && !m_stopping) {
        m_followUpDue = true;
        auto job = std::make_shared<Job>();
        // No module and the shared files in install mode, as a service job with no waiters.
        job->request =
            Request{m_settings.folder, QString(), true, update::TVerification::Mode::Install};
        job->key = QStringLiteral("follow-up");
        job->followUp = true;
        log(QStringLiteral("bringing the installed files to the release accepted"));
        m_running = std::move(job);
        startRunning();
    }
    checkIdle();
}

void UpdateService::startRunning() {
    if (!m_running)
        return;
    const Request& request = m_running->request;
    // Read at every run: a changed Quorvia.ini takes effect at the next ask.
    m_running->settings = update::readServerSettings(m_settings.folder);
    const update::ServerSettings& settings = m_running->settings;
    if (update::hasNoSource(settings)) {
        endJob(update::service::notPreparedLine(
            QStringLiteral("no source configured: neither \"Local Exe\" nor \"url\" in section "
                           "\"Servidor\" of %1")
                .arg(platform::joinPath(settings.localPath, update::SettingsFileName))));
        return;
    }
    // Kept across lock retries, so a retry reuses the UpdateRun made at the first try.
    if (!m_run)
        m_run = std::make_unique<update::UpdateRun>(settings);
    // Held: the waiters are told to wait, and the retry timer calls startRunning again after
    // lockRetry.
    switch (m_run->takeLock(0)) {
    case update::UpdateRun::Lock::Taken:
        break;
    case update::UpdateRun::Lock::Held:
        broadcast(update::service::waitingLine());
        m_lockRetry->start();
        return;
    case update::UpdateRun::Lock::Unavailable:
        endJob(update::service::notPreparedLine(m_run->lockError()));
        return;
    }
    broadcast(update::service::startedLine());
    update::UpdateRun* run = m_run.get();
    // Connected only once the lock is taken, and each job gets a new UpdateRun, so each signal is
    // connected once per run.
    connect(run, &update::UpdateRun::filesQueued, this, [this](int checked, int stale) {
        broadcast(update::service::queuedLine(checked, stale));
    });
    connect(run, &update::UpdateRun::fileDone, this,
            [this](const QString& file, bool succeeded, const QString& error) {
                broadcast(update::service::fileLine(file, succeeded, error));
            });
    connect(run, &update::UpdateRun::bytesProgress, this, [this](qint64 done, qint64 queued) {
        broadcast(update::service::bytesLine(done, queued));
    });
    connect(run, &update::UpdateRun::finished, this, &UpdateService::runEnded);
    try {
        run->start(request.module, request.sharedFiles, request.mode, m_running->followUp);
    } catch (const std::exception& error) {
        const QString reason = platform::errorReport(error);
        log(QStringLiteral("the run of %1 could not be prepared: %2")
                .arg(describe(request), reason));
        // Check runs are not reported; other failures go to the fleet with an empty summary and
        // the reason.
        if (request.mode != update::TVerification::Mode::Check)
            m_reports.send(settings, update::RunSummary{}, {{}, reason});
        endJob(update::service::notPreparedLine(reason));
    }
}

void UpdateService::runEnded() {
    // summary refers into m_run; endJob only schedules its deletion, so it stays valid through
    // finishedLine below.
    const update::RunSummary& summary = m_run->summary();
    const Request& request = m_running->request;
    if (summary.unreachable.isEmpty())
        log(QStringLiteral("%1: checked %2, stale %3, fetched %4, failed %5")
                .arg(describe(request))
                .arg(summary.checked)
                .arg(summary.stale)
                .arg(summary.fetched)
                .arg(summary.failed));
    else
        log(QStringLiteral("%1: offline, nothing fetched: %2")
                .arg(describe(request), summary.unreachable));
    // A report still held from the previous run goes first, so at most one is ever held.
    sendHeldReport();
    // A check only looked: it is no event in the workstation's life.
    if (request.mode != update::TVerification::Mode::Check) {
        // Held until recordStart hears the start, or until startWait runs out.
        if (m_running->startFollows) {
            m_held = HeldReport{m_running->settings, summary, request.module, m_running->askers};
            m_startWait->start();
        } else {
            m_reports.send(m_running->settings, summary, {});
        }
    }
    // A follow-up run never schedules another one itself.
    if (!m_running->followUp && followUpNeeded(summary))
        m_followUpDue = true;
    endJob(update::service::finishedLine(summary));
}

// A run that accepted a release while installed files of it still differ has
// the rest follow; the same release is tried again only after a while, so that
// a file that cannot be had does not keep the service busy.
bool UpdateService::followUpNeeded(const update::RunSummary& summary) {
    // Only an install run that reached its source and left installed files differing qualifies.
    if (!summary.installed || summary.installed->differing == 0 || !summary.unreachable.isEmpty() ||
        m_running->request.mode != update::TVerification::Mode::Install)
        return false;
    // With followUpAgain at 3,600,000 ms, the same release seen again after 20 minutes gives
    // false; after 61 minutes it gives true and the clock restarts.
    if (m_followedRelease == summary.release && m_sinceFollowUp.isValid() &&
        m_sinceFollowUp.elapsed() < m_settings.followUpAgain.count())
        return false;
    m_followedRelease = summary.release;
    m_sinceFollowUp.start();
    return true;
}

void UpdateService::recordStart(Client* client, const Request& request) {
    // Only whoever asked for the run tells of its start, by the module's own name.
    if (!m_held || m_held->module != request.module || !m_held->askers.contains(client->uid)) {
        refuse(client, QStringLiteral("no run of %1 waits for its start told by the account %2")
                           .arg(request.module, accountName(client->uid)));
        return;
    }
    log(QStringLiteral("%1 (pid %2) started %3")
            .arg(accountName(client->uid))
            .arg(client->pid)
            .arg(request.module));
    // What was started is what this service installed: it is hashed here, not
    // taken from the client.
    sendHeldReport(update::LaunchRecord{
        m_held->module, {}, platform::joinPath(m_settings.folder, m_held->module)});
    // Marked as answered so that nothing more is read from this client.
    client->asked = true;
    client->socket->write(update::service::recordedLine());
    client->socket->disconnectFromServer();
}

void UpdateService::sendHeldReport(const std::optional<update::LaunchRecord>& launch) {
    // The wait timer stops even when nothing is held.
    m_startWait->stop();
    if (!m_held)
        return;
    // launch is set only when a client told the start; a timeout or stop sends none.
    m_reports.send(m_held->settings, m_held->summary, {launch, {}});
    m_held.reset();
    checkIdle();
}

void UpdateService::endJob(const QByteArray& lastLine) {
    broadcast(lastLine);
    // Clients are closed after the last line; their disconnect leads to drop().
    for (const std::weak_ptr<Client>& waiter : m_running->waiters)
        if (const auto client = waiter.lock(); client && client->socket)
            client->socket->disconnectFromServer();
    m_running.reset();
    // The run's own signal may be on the stack: it goes once control is back.
    if (m_run)
        m_run.release()->deleteLater();
    // Stopping: the run under way was the last thing to finish.
    QTimer::singleShot(0, this, m_stopping ? &UpdateService::stopped : &UpdateService::startNext);
}

void UpdateService::broadcast(const QByteArray& line) {
    // Does nothing without a job; only connected sockets are written to.
    if (!m_running)
        return;
    for (const std::weak_ptr<Client>& waiter : m_running->waiters)
        if (const auto client = waiter.lock();
            client && client->socket && client->socket->state() == QLocalSocket::ConnectedState)
            client->socket->write(line);
}

void UpdateService::checkIdle() {
    // Runs only when idleExit is above zero and nothing at all is pending; each call restarts the
    // single-shot timer.
    if (m_settings.idleExit.count() > 0 && m_clients.isEmpty() && !m_running && m_turns.empty() &&
        !m_held && !m_followUpDue)
        m_idle->start();
}

} // namespace updated
