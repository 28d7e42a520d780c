/*
 * Keeps fleet reports, registrations, waiting workstations and release-uptake tallies in one
 * SQLite file. Callers queue writes under m_mutex; a single writer thread drains the queue in
 * batches of up to 512, applies each batch in one transaction and then prunes old runs. Reads use
 * a second, query-only connection guarded by m_readMutex, and WAL mode lets them proceed while the
 * writer works. m_reportsQueued counts only queued reports and bounds add, while flush waits on
 * m_idle until the queue is empty and no batch is in flight.
 */
#include "server/fleet_store.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <stdexcept>

namespace server {

namespace {

// The most writes taken from the queue into one transaction.
constexpr std::size_t batchSize = 512;
// Age pruning runs at most this often, and the writer's wait times out after this many seconds, so
// pruning happens even when no writes arrive.
constexpr qint64 agePruneEverySeconds = 60;

// Deleter for the statement handle, so every prepared statement is finalized on each exit path,
// including exceptions.
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A null handle means SQLite could not allocate a connection at all, hence the fixed text.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw EFleetStore(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// The error text from sqlite3_exec is copied before it is freed, and the handle's message is used
// when none was returned.
void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw EFleetStore(std::string("the fleet database: ") + text);
    }
}

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        fail(db, "the fleet database");
    return Statement(statement);
}

// SQLITE_TRANSIENT has SQLite copy the bytes, so the string may be a temporary; the explicit
// length keeps any embedded NUL bytes.
void bindText(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A NULL column yields an empty string; the length comes from column_bytes rather than the
// terminator.
std::string columnText(sqlite3_stmt* s, int index) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, index)))
                : std::string();
}

// For statements that return no rows: after success it resets and clears bindings, so one prepared
// statement can be reused for every item of a batch.
void step(sqlite3* db, sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE)
        fail(db, "the fleet database");
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

// Column order must match the select lists "id, workstation, received, problem, body, ran_at" used
// below; a NULL problem becomes an empty string.
StoredRun runFrom(sqlite3_stmt* s) {
    StoredRun run;
    run.id = sqlite3_column_int64(s, 0);
    run.workstation = columnText(s, 1);
    run.received = sqlite3_column_int64(s, 2);
    run.problem = columnText(s, 3);
    run.body = columnText(s, 4);
    run.ranAt = sqlite3_column_int64(s, 5);
    return run;
}

// Any result other than a row or done ends with an exception, not with a partial list.
std::vector<StoredRun> runsOf(sqlite3* db, const char* sql) {
    const Statement s = prepare(db, sql);
    std::vector<StoredRun> runs;
    int rc = 0;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        runs.push_back(runFrom(s.get()));
    if (rc != SQLITE_DONE)
        fail(db, "reading the fleet database");
    return runs;
}

// Column 1 of table_info is the column name.
bool hasColumn(sqlite3* db, const char* table, const char* column) {
    const Statement s = prepare(db, (std::string("PRAGMA table_info(") + table + ')').c_str());
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        if (columnText(s.get(), 1) == column)
            return true;
    return false;
}

qint64 unixNow() {
    return static_cast<qint64>(std::time(nullptr));
}

} // namespace

// close_v2 defers the close until every remaining statement is finalized.
void FleetStore::CloseDb::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

FleetStore::FleetStore(const QString& stateDir, FleetRetention retention, std::size_t queueCapacity,
                       LogLine log)
    : m_path(QDir(stateDir).filePath(QStringLiteral("fleet.sqlite"))), m_retention(retention),
      m_capacity(queueCapacity), m_log(std::move(log)) {
    // The folder must exist before the writer connection, the only one allowed to create the file,
    // opens it.
    if (!QDir().mkpath(stateDir))
        throw EFleetStore("cannot make the folder " + QFile::encodeName(stateDir).toStdString());
    // The writer opens and builds the schema first because the reader connection cannot create the
    // file.
    m_writeDb = open(true);
    exec(m_writeDb.get(),
         "PRAGMA journal_mode=WAL;"
         "PRAGMA synchronous=NORMAL;"
         "CREATE TABLE IF NOT EXISTS workstation("
         "  id TEXT PRIMARY KEY, secret_hash TEXT NOT NULL, registered INTEGER NOT NULL);"
         "CREATE TABLE IF NOT EXISTS report("
         "  id INTEGER PRIMARY KEY, workstation TEXT NOT NULL, received INTEGER NOT NULL,"
         "  problem TEXT, body TEXT NOT NULL);"
         "CREATE INDEX IF NOT EXISTS report_by_workstation ON report(workstation, id);"
         "CREATE INDEX IF NOT EXISTS report_by_age ON report(received);"
         "CREATE TABLE IF NOT EXISTS waiting("
         "  id TEXT PRIMARY KEY, hostname TEXT NOT NULL, folder TEXT NOT NULL,"
         "  first_refused INTEGER NOT NULL, last_refused INTEGER NOT NULL,"
         "  refused INTEGER NOT NULL);"
         // The pages' chart of each release's uptake: one small row per day and release.
         "CREATE TABLE IF NOT EXISTS release_day("
         "  day INTEGER NOT NULL, release INTEGER NOT NULL, workstations INTEGER NOT NULL,"
         "  PRIMARY KEY(day, release));"
         "CREATE TABLE IF NOT EXISTS release_seen("
         "  release INTEGER PRIMARY KEY, first_seen INTEGER NOT NULL);");
    // A database of an older server: its runs took their time from their delivery.
    if (!hasColumn(m_writeDb.get(), "report", "ran_at"))
        exec(m_writeDb.get(), "ALTER TABLE report ADD COLUMN ran_at INTEGER;"
                              "UPDATE report SET ran_at = received;");
    // This index names ran_at, so it can only be created after the migration above has added that
    // column.
    exec(m_writeDb.get(),
         "CREATE INDEX IF NOT EXISTS report_by_run ON report(workstation, ran_at, id);");
    m_readDb = open(false);
    // Started last, so the thread sees every member already initialised.
    m_writer = std::thread([this] { writeLoop(); });
}

// The writer loop leaves only when the stop flag is set and the queue is empty, so joining it
// writes out everything still queued.
FleetStore::~FleetStore() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_writer.join();
}

FleetStore::Db FleetStore::open(bool writer) const {
    sqlite3* db = nullptr;
    const QByteArray path = QFile::encodeName(m_path);
    // NOMUTEX leaves locking to this class: the write connection is used only by the writer thread
    // and the read connection only under m_readMutex.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (writer ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.constData(), &db, flags, nullptr);
    Db owned(db);
    if (rc != SQLITE_OK)
        fail(db, "cannot open " + path.toStdString());
    // Waits up to 5000 ms for the other connection's locks before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    if (!writer)
        exec(db, "PRAGMA query_only=1;");
    return owned;
}

// Builds the startup state in one pass under the read lock: secret hashes, last contact, waiting
// entries, first sightings of releases and the newest runs.
FleetStore::Loaded FleetStore::load() {
    const std::lock_guard lock(m_readMutex);
    Loaded loaded;
    {
        const Statement s = prepare(m_readDb.get(), "SELECT id, secret_hash FROM workstation");
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            loaded.secretHashes.emplace(columnText(s.get(), 0), columnText(s.get(), 1));
    }
    {
        const Statement s = prepare(m_readDb.get(), "SELECT id, registered FROM workstation");
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            loaded.lastReceived[columnText(s.get(), 0)] = sqlite3_column_int64(s.get(), 1);
    }
    {
        const Statement s = prepare(m_readDb.get(), "SELECT workstation, max(received) FROM "
                                                    "report GROUP BY workstation");
        while (sqlite3_step(s.get()) == SQLITE_ROW) {
            // A workstation with reports but no registration row still gets an entry, starting
            // from 0.
            qint64& last = loaded.lastReceived[columnText(s.get(), 0)];
            last = std::max(last, sqlite3_column_int64(s.get(), 1));
        }
    }
    {
        const Statement s = prepare(m_readDb.get(), "SELECT id, hostname, folder, first_refused, "
                                                    "last_refused, refused FROM waiting");
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            loaded.waiting.emplace(
                columnText(s.get(), 0),
                WaitingEntry{columnText(s.get(), 1), columnText(s.get(), 2),
                             sqlite3_column_int64(s.get(), 3), sqlite3_column_int64(s.get(), 4),
                             static_cast<quint64>(sqlite3_column_int64(s.get(), 5))});
    }
    {
        const Statement s = prepare(m_readDb.get(), "SELECT release, first_seen FROM release_seen");
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            loaded.releasesSeen[static_cast<quint64>(sqlite3_column_int64(s.get(), 0))] =
                sqlite3_column_int64(s.get(), 1);
    }
    // The newest runs by their own time: a queued report of an older run
    // delivered late is history, not the workstation's state.
    loaded.newest = runsOf(m_readDb.get(),
                           "SELECT id, workstation, received, problem, body, ran_at FROM report r "
                           "WHERE id = (SELECT id FROM report WHERE workstation = r.workstation "
                           "ORDER BY ran_at DESC, id DESC LIMIT 1)");
    // The newest run that carried a problem, per workstation, which can be older than its newest
    // run.
    loaded.newestProblems = runsOf(
        m_readDb.get(), "SELECT id, workstation, received, problem, body, ran_at FROM report r "
                        "WHERE problem IS NOT NULL AND id = (SELECT id FROM report WHERE "
                        "workstation = r.workstation AND problem IS NOT NULL "
                        "ORDER BY ran_at DESC, id DESC LIMIT 1)");
    return loaded;
}

// Only queued reports count against the capacity; when full the report is counted as dropped and
// false tells the caller it was not kept.
bool FleetStore::add(StoredRun run, const std::optional<std::string>& secretHash) {
    {
        const std::lock_guard lock(m_mutex);
        if (m_reportsQueued >= m_capacity) {
            ++m_dropped;
            return false;
        }
        // The registration is queued in the same locked step, right ahead of its report, so the
        // writer stores them in that order and no other write can come between them.
        if (secretHash)
            m_queue.push_back(Write{Write::Kind::Register,
                                    StoredRun{0, run.workstation, run.received, {}, {}, 0},
                                    *secretHash,
                                    {},
                                    0,
                                    {}});
        m_queue.push_back(Write{Write::Kind::Report, std::move(run), {}, {}, 0, {}});
        ++m_reportsQueued;
    }
    m_wake.notify_one();
    return true;
}

// Reset drops the registration and the waiting entry but keeps the workstation's runs; forget also
// deletes its runs.
void FleetStore::reset(const std::string& workstation) {
    queue(Write{Write::Kind::Reset, StoredRun{0, workstation, 0, {}, {}, 0}, {}, {}, 0, {}});
}

void FleetStore::setWaiting(const std::string& workstation, const WaitingEntry& entry) {
    {
        const std::lock_guard lock(m_mutex);
        // The check here is against every queued write, not just reports, and a full queue skips
        // the update silently.
        if (m_queue.size() >= m_capacity)
            return;
    }
    queue(Write{Write::Kind::Waiting, StoredRun{0, workstation, 0, {}, {}, 0}, {}, entry, 0, {}});
}

void FleetStore::clearWaiting(const std::string& workstation) {
    queue(Write{Write::Kind::ClearWaiting, StoredRun{0, workstation, 0, {}, {}, 0}, {}, {}, 0, {}});
}

void FleetStore::forget(const std::string& workstation) {
    queue(Write{Write::Kind::Forget, StoredRun{0, workstation, 0, {}, {}, 0}, {}, {}, 0, {}});
}

// Replaces that day's rows: the writer deletes the day before inserting these counts.
void FleetStore::setDayTally(qint64 day, const std::map<quint64, quint64>& workstationsByRelease) {
    queue(Write{Write::Kind::Tally, {}, {}, {}, day, workstationsByRelease});
}

void FleetStore::noteRelease(quint64 release, qint64 firstSeen) {
    // The count is unused; INSERT OR IGNORE keeps any first_seen already stored for the release.
    queue(Write{Write::Kind::ReleaseSeen, {}, {}, {}, firstSeen, {{release, 0}}});
}

std::vector<DayTally> FleetStore::dayTallies(qint64 fromDay) {
    const std::lock_guard lock(m_readMutex);
    const Statement s =
        prepare(m_readDb.get(), "SELECT day, release, workstations FROM "
                                "release_day WHERE day >= ?1 ORDER BY day, release");
    sqlite3_bind_int64(s.get(), 1, fromDay);
    std::vector<DayTally> tallies;
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        tallies.push_back(DayTally{sqlite3_column_int64(s.get(), 0),
                                   static_cast<quint64>(sqlite3_column_int64(s.get(), 1)),
                                   static_cast<quint64>(sqlite3_column_int64(s.get(), 2))});
    return tallies;
}

// Queues without any capacity check, unlike add and setWaiting.
void FleetStore::queue(Write write) {
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(write));
    }
    m_wake.notify_one();
}

// Counts queued reports only, not the other kinds of write.
std::size_t FleetStore::queued() const {
    const std::lock_guard lock(m_mutex);
    return m_reportsQueued;
}

// The empty queue alone is not enough: the writer takes a batch off the queue before storing it,
// so m_writing covers the batch still in flight.
void FleetStore::flush() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_writing; });
}

// Newest first by the run's own time, then by insertion order for equal times.
std::vector<StoredRun> FleetStore::recentRuns(const std::string& workstation, int limit) {
    const std::lock_guard lock(m_readMutex);
    const Statement s =
        prepare(m_readDb.get(), "SELECT id, workstation, received, problem, body, ran_at FROM "
                                "report WHERE workstation = ?1 ORDER BY ran_at DESC, id DESC "
                                "LIMIT ?2");
    bindText(s.get(), 1, workstation);
    sqlite3_bind_int(s.get(), 2, limit);
    std::vector<StoredRun> runs;
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        runs.push_back(runFrom(s.get()));
    return runs;
}

// The mutex is held only while waiting and taking a batch; it is released for the disk work, so
// callers can keep queueing meanwhile.
void FleetStore::writeLoop() {
    qint64 lastAgePrune = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Returns on a new write, on stop, or after the prune period; on a timeout the batch is
        // empty and the pass only commits nothing and prunes by age.
        m_wake.wait_for(lock, std::chrono::seconds(agePruneEverySeconds),
                        [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty() && m_stopping)
            break;
        std::deque<Write> batch;
        while (!m_queue.empty() && batch.size() < batchSize) {
            // m_reportsQueued falls as reports leave the queue, which frees room for add before
            // this batch is written.
            if (m_queue.front().kind == Write::Kind::Report)
                --m_reportsQueued;
            batch.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        m_writing = true;
        lock.unlock();
        const qint64 now = unixNow();
        // The first pass always prunes by age, since lastAgePrune starts at 0.
        const bool byAge = now - lastAgePrune >= agePruneEverySeconds;
        try {
            // Only workstations that received reports in this batch need their run count trimmed.
            std::vector<std::string> touched;
            for (const Write& w : batch)
                if (w.kind == Write::Kind::Report)
                    touched.push_back(w.run.workstation);
            writeBatch(batch);
            prune(touched, now, byAge);
            if (byAge)
                lastAgePrune = now;
        } catch (const std::exception& e) {
            // A full or failing disk costs these reports, never the serving.
            m_dropped += batch.size();
            if (m_log)
                m_log(QStringLiteral("quorvia-fileserver: %1 fleet reports lost: %2")
                          .arg(batch.size())
                          .arg(QString::fromLocal8Bit(e.what())));
        }
        lock.lock();
        m_writing = false;
        // Waiters in flush are woken only once nothing is queued or being written.
        if (m_queue.empty())
            m_idle.notify_all();
    }
    // Wakes any flush still waiting after the loop ends.
    m_idle.notify_all();
}

// The whole batch is one immediate transaction, so it is stored completely or, on any failure,
// rolled back and rethrown.
void FleetStore::writeBatch(std::deque<Write>& batch) {
    sqlite3* db = m_writeDb.get();
    exec(db, "BEGIN IMMEDIATE");
    try {
        // Each statement is prepared once per batch and reused through step, which resets it after
        // each use.
        const Statement insert =
            prepare(db, "INSERT INTO report(workstation, received, problem, body, ran_at) "
                        "VALUES(?1, ?2, ?3, ?4, ?5)");
        const Statement enrol =
            prepare(db, "INSERT OR REPLACE INTO workstation(id, secret_hash, registered) "
                        "VALUES(?1, ?2, ?3)");
        const Statement forget = prepare(db, "DELETE FROM workstation WHERE id = ?1");
        const Statement unwait = prepare(db, "DELETE FROM waiting WHERE id = ?1");
        const Statement wait =
            prepare(db, "INSERT OR REPLACE INTO waiting(id, hostname, folder, first_refused, "
                        "last_refused, refused) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        const Statement dropRuns = prepare(db, "DELETE FROM report WHERE workstation = ?1");
        const Statement dropDay = prepare(db, "DELETE FROM release_day WHERE day = ?1");
        const Statement tally = prepare(db, "INSERT INTO release_day(day, release, workstations) "
                                            "VALUES(?1, ?2, ?3)");
        const Statement seen = prepare(db, "INSERT OR IGNORE INTO release_seen(release, "
                                           "first_seen) VALUES(?1, ?2)");
        quint64 reports = 0;
        for (const Write& w : batch) {
            switch (w.kind) {
            case Write::Kind::Report:
                bindText(insert.get(), 1, w.run.workstation);
                sqlite3_bind_int64(insert.get(), 2, w.run.received);
                // An empty problem is stored as NULL, which the newest-problem query in load
                // relies on.
                if (w.run.problem.empty())
                    sqlite3_bind_null(insert.get(), 3);
                else
                    bindText(insert.get(), 3, w.run.problem);
                bindText(insert.get(), 4, w.run.body);
                sqlite3_bind_int64(insert.get(), 5, w.run.ranAt);
                step(db, insert.get());
                ++reports;
                break;
            case Write::Kind::Register:
                bindText(enrol.get(), 1, w.run.workstation);
                bindText(enrol.get(), 2, w.secretHash);
                // The registration time is the time the first report was received.
                sqlite3_bind_int64(enrol.get(), 3, w.run.received);
                step(db, enrol.get());
                break;
            case Write::Kind::Reset:
            // Both remove the registration and the waiting entry; only Forget also deletes the
            // stored runs.
            case Write::Kind::Forget:
                bindText(forget.get(), 1, w.run.workstation);
                step(db, forget.get());
                bindText(unwait.get(), 1, w.run.workstation);
                step(db, unwait.get());
                if (w.kind == Write::Kind::Forget) {
                    bindText(dropRuns.get(), 1, w.run.workstation);
                    step(db, dropRuns.get());
                }
                break;
            case Write::Kind::ClearWaiting:
                bindText(unwait.get(), 1, w.run.workstation);
                step(db, unwait.get());
                break;
            case Write::Kind::Waiting:
                bindText(wait.get(), 1, w.run.workstation);
                bindText(wait.get(), 2, w.waiting.hostname);
                bindText(wait.get(), 3, w.waiting.folder);
                sqlite3_bind_int64(wait.get(), 4, w.waiting.firstRefused);
                sqlite3_bind_int64(wait.get(), 5, w.waiting.lastRefused);
                sqlite3_bind_int64(wait.get(), 6, static_cast<sqlite3_int64>(w.waiting.refused));
                step(db, wait.get());
                break;
            case Write::Kind::Tally:
                // The day's old rows go first, so a repeated tally for the same day replaces them
                // instead of hitting the primary key.
                sqlite3_bind_int64(dropDay.get(), 1, w.at);
                step(db, dropDay.get());
                for (const auto& [release, n] : w.counts) {
                    sqlite3_bind_int64(tally.get(), 1, w.at);
                    sqlite3_bind_int64(tally.get(), 2, static_cast<sqlite3_int64>(release));
                    sqlite3_bind_int64(tally.get(), 3, static_cast<sqlite3_int64>(n));
                    step(db, tally.get());
                }
                break;
            case Write::Kind::ReleaseSeen:
                for (const auto& [release, unused] : w.counts) {
                    sqlite3_bind_int64(seen.get(), 1, static_cast<sqlite3_int64>(release));
                    sqlite3_bind_int64(seen.get(), 2, w.at);
                    step(db, seen.get());
                }
                break;
            }
        }
        exec(db, "COMMIT");
        // Reports are counted as stored only after the commit succeeds.
        m_stored += reports;
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Runs in its own transaction after the batch is committed, so a failure here costs no stored
// writes, though the batch is still reported as lost.
void FleetStore::prune(const std::vector<std::string>& workstations, qint64 now, bool byAge) {
    sqlite3* db = m_writeDb.get();
    exec(db, "BEGIN IMMEDIATE");
    try {
        const Statement keepNewest =
            prepare(db, "DELETE FROM report WHERE workstation = ?1 AND id NOT IN "
                        "(SELECT id FROM report WHERE workstation = ?1 "
                        "ORDER BY ran_at DESC, id DESC LIMIT ?2)");
        const std::set<std::string> distinct(workstations.begin(), workstations.end());
        // The set removes repeats, so a workstation with several reports in a batch is trimmed
        // once: with perWorkstation 3 and 5 runs, the 2 oldest by ran_at go.
        for (const std::string& w : distinct) {
            bindText(keepNewest.get(), 1, w);
            sqlite3_bind_int(keepNewest.get(), 2, m_retention.perWorkstation);
            step(db, keepNewest.get());
        }
        if (byAge) {
            const Statement old = prepare(db, "DELETE FROM report WHERE received < ?1");
            // Age is measured from delivery time, not from the run's own time.
            sqlite3_bind_int64(old.get(), 1, now - m_retention.maxAgeSeconds);
            step(db, old.get());
            // The chart looks back no further than the history kept, and at least 90 days.
            const Statement oldDays = prepare(db, "DELETE FROM release_day WHERE day < ?1");
            // Days are Unix seconds divided by 86400: with maxAgeSeconds of 30 days the 90-day
            // floor applies, so at now 8640000 (day 100) days before (8640000 - 7776000) / 86400 =
            // 10 are removed.
            sqlite3_bind_int64(oldDays.get(), 1,
                               (now - std::max(m_retention.maxAgeSeconds, qint64{90} * 86400)) /
                                   86400);
            step(db, oldDays.get());
        }
        exec(db, "COMMIT");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace server
