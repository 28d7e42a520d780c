#pragma once

#include "update/fleet_report.h"
#include "update/update_service_protocol.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;
class QTimer;
namespace update {
class UpdateRun;
}

namespace updated {

struct Peer;

struct ServiceSettings {
    QString folder;        // the one installation folder this service updates
    gid_t askingGroup = 0; // whose members may ask (root always may)
    QString groupName;     // the same, for messages
    int maxConnections = 256;
    int maxConnectionsPerAccount = 4;
    std::chrono::milliseconds requestTimeout{5'000};
    std::chrono::milliseconds lockRetry{250};
    std::chrono::milliseconds idleExit{0}; // 0: never
    // How long the report of a module's run waits for its client to say it
    // started the module; sent without the start after that.
    std::chrono::milliseconds startWait{30'000};
    // How long before the files of one release are followed up again.
    std::chrono::milliseconds followUpAgain{3'600'000};
};

// The update service of a service-owned installation: it makes every update
// run of its folder for the people who ask over a Unix socket, one run at a
// time. Asks for what is already running or waiting join that run; otherwise
// they wait their turn, taken in turn by account, so that many asks of one
// account do not keep another's waiting. A client that goes away never stops a
// run. Lives in the main thread.
class UpdateService : public QObject {
    Q_OBJECT
public:
    explicit UpdateService(ServiceSettings settings, QObject* parent = nullptr);
    ~UpdateService() override;

    // Listens at path, replacing a socket left there; throws EInOutError.
    void listen(const QString& path);
    // Listens on a socket already bound and listening (systemd's).
    void adopt(int socket);

    // Takes no more asks; stopped() follows once the run under way, if any,
    // has ended (its clients get its summary). Asks waiting their turn are
    // refused, as their clients go on without the run.
    void stop();

signals:
    // Nobody connected and nothing to do for idleExit.
    void idle();
    // After stop(), nothing is left to do.
    void stopped();

private:
    struct Client;
    struct Job;

    void acceptClients();
    void turnAway(QLocalSocket* socket, const Peer& peer);
    void readRequest(Client* client);
    void handleRequest(Client* client, const update::service::Request& request);
    QString refusalFor(const Client& client, const update::service::Request& request) const;
    void refuse(Client* client, const QString& reason);
    void drop(QLocalSocket* socket);
    void startNext();
    void startRunning();
    void runEnded();
    bool followUpNeeded(const update::RunSummary& summary);
    void recordStart(Client* client, const update::service::Request& request);
    void sendHeldReport(const std::optional<update::LaunchRecord>& launch = std::nullopt);
    void endJob(const QByteArray& lastLine);
    void broadcast(const QByteArray& line);
    void checkIdle();
    void log(const QString& line) const;

    const ServiceSettings m_settings;
    QLocalServer* m_server;
    QTimer* m_lockRetry;
    QTimer* m_idle;
    QHash<QLocalSocket*, std::shared_ptr<Client>> m_clients;
    std::map<uid_t, int> m_perAccount;
    // Waiting jobs by the account that first asked, and the accounts in turn.
    std::map<uid_t, std::deque<std::shared_ptr<Job>>> m_waiting;
    std::deque<uid_t> m_turns;
    std::shared_ptr<Job> m_running;
    std::unique_ptr<update::UpdateRun> m_run;
    // Each run's report to the fleet, sent beside the service's work; that of
    // a module's run held until its client says it started the module.
    struct HeldReport {
        update::ServerSettings settings;
        update::RunSummary summary;
        QString module;
        std::set<uid_t> askers; // the accounts that asked for the run
    };
    std::optional<HeldReport> m_held;
    QTimer* m_startWait;
    update::BackgroundFleetReports m_reports;
    // Accounts turned away, logged once a minute each.
    struct TurnedAway {
        QElapsedTimer logged;
        int count = 0;
    };
    static constexpr qint64 TurnedAwayLogMs = 60'000;
    std::map<uid_t, TurnedAway> m_turnedAway;
    bool m_stopping = false;
    // The installed files are to follow the release accepted, once nobody waits.
    bool m_followUpDue = false;
    std::uint64_t m_followedRelease = 0;
    QElapsedTimer m_sinceFollowUp;
};

} // namespace updated
