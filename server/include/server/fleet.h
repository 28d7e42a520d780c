#pragma once

#include "server/fleet_report.h"
#include "server/fleet_store.h"
#include "server/rate_limiter.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace server {

// What the server does with the workstations' reports.
struct FleetOptions {
    QString stateDir; // empty: reports are not taken (POST /report answers 404)
    FleetRetention retention;
    std::size_t queueCapacity = 20'000; // reports waiting for the disk
    double reportsPerMinutePerAddress = 60;
    double reportsPerMinutePerWorkstation = 12;
    qint64 offlineAfterSeconds = qint64{24} * 3600;
    // Workstations known at most: reports from new ones beyond are refused
    // (503: they keep them and try again), known ones keep reporting.
    std::size_t maxWorkstations = 20'000;
    // Who may read /fleet, /fleet.json and the workstations' pages and reset a
    // registration: loopback by default.
    QList<QByteArray> adminAllow{QByteArrayLiteral("127.0.0.1"), QByteArrayLiteral("::1")};
};

// One workstation as the fleet view shows it.
struct WorkstationView {
    std::string workstation;
    qint64 lastSeen = 0;     // its newest run's time
    qint64 lastReceived = 0; // its newest report's arrival
    FleetReport last;
    FleetStatus status = FleetStatus::Current;
    std::string lastProblem; // the newest problem any report of it named
    qint64 lastProblemAt = 0;
    std::optional<WaitingEntry> waiting; // its reports refused for their secret
};

// What a reset did: the identities reset, or, for a prefix of several, the
// identities it begins (none reset).
struct ResetResult {
    std::vector<std::string> reset;
    std::vector<std::string> ambiguous;
};

// The answer to one report: its status, and the JSON body of a 200 or the
// error record's text otherwise.
struct ReportAnswer {
    int status = 200;
    std::string body; // for 200
    QString error;    // reason phrase for the others
    QString detail;
};

// The reports of the fleet: checks them, keeps each workstation's newest in
// memory for the views and hands them to the store. Safe from any thread.
class Fleet {
public:
    using LogLine = FleetStore::LogLine;
    // Throws std::runtime_error when the database cannot be opened.
    Fleet(const FleetOptions& options, LogLine log);

    // Whether a client address may send a report now (its rate).
    bool admitAddress(const std::string& address, qint64 nowMs);
    // Takes one report body; now is unix seconds.
    ReportAnswer accept(std::string_view body, qint64 now, qint64 nowMs);
    // Forgets the secret of the workstations target names: a registered
    // identity; else every waiting identity of that host name; else the one
    // registered identity it begins (8 characters at least). Their next
    // reports register them again.
    ResetResult reset(const std::string& target);
    // Forgets the workstations neither reported nor were refused for
    // --report-days before now, their history and waiting entries too.
    // Returns how many.
    std::size_t dropSilent(qint64 now);

    // Counts a report the HTTP side refused before it reached accept() (too large).
    void countRefused() { ++m_refused; }

    // Every workstation, ordered by host name.
    std::vector<WorkstationView> workstations(qint64 now,
                                              std::optional<quint64> servedRelease) const;
    std::optional<WorkstationView> workstation(const std::string& id, qint64 now,
                                               std::optional<quint64> servedRelease) const;
    std::vector<StoredRun> recentRuns(const std::string& id, int limit);

    // Notes that the server serves release (its manifest read at now): the
    // release's progress counts from the first time.
    void servedReleaseSeen(quint64 release, qint64 now);
    std::optional<qint64> releaseFirstSeen(quint64 release) const;
    // Counts today's workstations per release for the uptake chart, at most
    // every TallyEverySeconds (reports count too, as they come).
    void tallyDay(qint64 now);
    static constexpr qint64 TallyEverySeconds = 600;
    // The daily counts per release from fromDay (unix seconds / 86400) on.
    std::vector<DayTally> dayTallies(qint64 fromDay) { return m_store->dayTallies(fromDay); }

    // The fleet's gauges and counters in the Prometheus text format.
    QByteArray metricsText(qint64 now, std::optional<quint64> servedRelease) const;

    FleetStore& store() { return *m_store; }

private:
    struct Known {
        std::string secretHash; // empty: not registered (only history)
        bool hasReport = false;
        qint64 lastSeen = 0; // its newest run's time
        qint64 lastReceived = 0;
        FleetReport last;
        std::string lastProblem;
        qint64 lastProblemAt = 0;
        std::optional<WaitingEntry> waiting;
    };
    void resetLocked(const std::string& id, Known& known);
    std::size_t dropSilentLocked(qint64 now);
    void tallyDayLocked(qint64 now);
    std::map<quint64, quint64> countByRelease() const; // under m_mutex
    WorkstationView view(const std::string& id, const Known& known, qint64 now,
                         std::optional<quint64> servedRelease) const;

    FleetOptions m_options;
    std::unique_ptr<FleetStore> m_store;
    RateLimiter m_byAddress;
    RateLimiter m_byWorkstation;
    mutable std::mutex m_mutex;
    std::map<std::string, Known> m_known;
    std::atomic<quint64> m_received{0};
    std::atomic<quint64> m_refused{0};
    std::atomic<quint64> m_overCapacity{0};
    qint64 m_lastDropAt = 0;                  // under m_mutex
    qint64 m_tallyAt = 0;                     // under m_mutex
    std::map<quint64, qint64> m_releasesSeen; // under m_mutex
};

// A new secret: 32 random bytes, hex.
std::string newSecret();
// What is kept of a secret: its SHA-256, hex.
std::string secretHash(std::string_view secret);

} // namespace server
