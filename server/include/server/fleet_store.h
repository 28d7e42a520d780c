#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace server {

// The database of reports cannot be opened or made.
class EFleetStore : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How much report history is kept: reports older than maxAgeSeconds go, and
// each workstation keeps at most perWorkstation of its newest.
struct FleetRetention {
    qint64 maxAgeSeconds = qint64{30} * 24 * 3600;
    int perWorkstation = 30;
};

// One stored report.
struct StoredRun {
    qint64 id = 0;
    std::string workstation;
    qint64 received = 0; // unix seconds, the server's clock
    std::string problem; // reportProblem() of the report, or empty
    std::string body;    // storedReportJson()
    qint64 ranAt = 0;    // runTime() of the report: when its run ended
};

// How many workstations had accepted a release on one day (UTC), as the
// fleet stood when it was last counted that day.
struct DayTally {
    qint64 day = 0; // unix seconds / 86400
    quint64 release = 0;
    quint64 workstations = 0;
};

// A registered identity whose reports are refused for their secret: what the
// administrator needs to let it back in.
struct WaitingEntry {
    std::string hostname; // as its newest refused report names them
    std::string folder;
    qint64 firstRefused = 0; // unix seconds
    qint64 lastRefused = 0;
    quint64 refused = 0;
};

// The fleet's reports in one SQLite database (write-ahead log) in the server's
// state folder. Requests never wait for the disk: they hand their writes to a
// bounded queue that one writer thread empties; a full queue refuses the
// report (the workstation keeps it and sends it again), it never blocks.
class FleetStore {
public:
    using LogLine = std::function<void(const QString&)>;

    // Opens or creates stateDir/fleet.sqlite. Throws EFleetStore with the
    // reason when it cannot.
    FleetStore(const QString& stateDir, FleetRetention retention, std::size_t queueCapacity,
               LogLine log);
    // Writes what is queued, then stops the writer.
    ~FleetStore();
    FleetStore(const FleetStore&) = delete;
    FleetStore& operator=(const FleetStore&) = delete;

    // What the database holds at start: each workstation's secret (its
    // SHA-256), its newest run and its newest run with a problem (by their
    // runs' times), when it was last heard of (registered or a report
    // received) and the identities waiting to be let back in.
    struct Loaded {
        std::map<std::string, std::string> secretHashes;
        std::vector<StoredRun> newest;
        std::vector<StoredRun> newestProblems;
        std::map<std::string, qint64> lastReceived;
        std::map<std::string, WaitingEntry> waiting;
        std::map<quint64, qint64> releasesSeen; // release: when first served
    };
    Loaded load();

    // Queues a report, with the registration of its workstation when
    // secretHash is given (both or neither). False when the queue is full.
    bool add(StoredRun run, const std::optional<std::string>& secretHash);
    // Queues the removal of a workstation's registration and of its waiting
    // entry (its history stays).
    void reset(const std::string& workstation);
    // Queues the writing of a waiting entry; dropped, as a report would be,
    // when the queue is full (the next refusal writes it again).
    void setWaiting(const std::string& workstation, const WaitingEntry& entry);
    // Queues the removal of a waiting entry alone.
    void clearWaiting(const std::string& workstation);
    // Queues the removal of everything kept of a workstation.
    void forget(const std::string& workstation);

    // Queues the day's count of workstations per release, replacing the
    // day's earlier count.
    void setDayTally(qint64 day, const std::map<quint64, quint64>& workstationsByRelease);
    // Queues when the server first served a release (kept if known already).
    void noteRelease(quint64 release, qint64 firstSeen);
    // The daily counts from fromDay on, by day then release (read beside the writer).
    std::vector<DayTally> dayTallies(qint64 fromDay);

    // The workstation's newest reports, newest first (read beside the writer).
    std::vector<StoredRun> recentRuns(const std::string& workstation, int limit);

    // Waits until every queued write is done (tests, benchmarks, shutdown).
    void flush();

    quint64 dropped() const { return m_dropped; }
    quint64 stored() const { return m_stored; }
    std::size_t queued() const;
    const QString& path() const { return m_path; }

private:
    struct Write {
        enum class Kind {
            Report,
            Register,
            Reset,
            Waiting,
            ClearWaiting,
            Forget,
            Tally,
            ReleaseSeen
        } kind = Kind::Report;
        StoredRun run;
        std::string secretHash;
        WaitingEntry waiting;
        qint64 at = 0;                     // Tally: the day; ReleaseSeen: when
        std::map<quint64, quint64> counts; // Tally: per release; ReleaseSeen: the release
    };
    struct CloseDb {
        void operator()(sqlite3* db) const;
    };
    using Db = std::unique_ptr<sqlite3, CloseDb>;

    Db open(bool writer) const;
    void writeLoop();
    void writeBatch(std::deque<Write>& batch);
    void prune(const std::vector<std::string>& workstations, qint64 now, bool byAge);
    void queue(Write write);

    QString m_path;
    FleetRetention m_retention;
    std::size_t m_capacity;
    LogLine m_log;
    Db m_writeDb; // the writer thread's
    std::mutex m_readMutex;
    Db m_readDb;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Write> m_queue;
    std::size_t m_reportsQueued = 0;
    bool m_writing = false;
    bool m_stopping = false;
    std::atomic<quint64> m_dropped{0};
    std::atomic<quint64> m_stored{0};
    std::thread m_writer;
};

} // namespace server
