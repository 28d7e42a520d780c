/*
 * Keeps the fleet's state in memory (one Known entry per workstation id, in a map ordered by id)
 * and has a FleetStore write runs, secret hashes, waiting entries, releases and day tallies. The
 * constructor rebuilds the memory from the store. accept then checks each report and updates
 * memory and store under m_mutex, while the view functions and metricsText read the same map under
 * that lock. A workstation's first accepted report is answered with a fresh secret, and the store
 * is given only that secret's SHA-256 hex. A wrong or missing secret from a registered id leaves a
 * waiting entry, and reset clears the registration so that the next report registers again.
 */
#include "server/fleet.h"

#include <QCryptographicHash>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include <sys/random.h>

namespace server {

namespace {

// Compares two secrets' hashes without an early end that would tell how much matched.
bool sameHash(std::string_view a, std::string_view b) {
    // Both sides come from secretHash, always 64 hex characters, so in practice the loop always
    // runs over the full length.
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// A refusal carries no body, only the status, its reason phrase and the detail text for the error
// answer.
ReportAnswer refusal(int status, const char* error, const std::string& detail) {
    return ReportAnswer{status, {}, QString::fromLatin1(error), QString::fromStdString(detail)};
}

// Silent workstations are looked for at most this often as reports come in.
constexpr qint64 dropSilentEverySeconds = 60;
// A reset's prefix names one identity among thousands: shorter is a guess.
constexpr std::size_t minResetPrefix = 8;

} // namespace

// getrandom may return fewer bytes than asked for, so the loop continues at the offset until all
// 32 are filled. EINTR is retried and any other error throws. The result is 64 hex characters.
std::string newSecret() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("no random bytes for a secret");
        }
        got += static_cast<std::size_t>(n);
    }
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex().toStdString();
}

// SHA-256 as 64 lowercase hex characters. Only this form is kept in memory and given to the store.
std::string secretHash(std::string_view secret) {
    return QCryptographicHash::hash(
               QByteArrayView(secret.data(), static_cast<qsizetype>(secret.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// The workstation bucket's second argument is at least 30: with 6 reports per minute it is 30,
// with 40 it is 40. The address bucket gets the per-minute rate for both.
Fleet::Fleet(const FleetOptions& options, LogLine log)
    : m_options(options),
      m_store(std::make_unique<FleetStore>(options.stateDir, options.retention,
                                           options.queueCapacity, std::move(log))),
      m_byAddress(options.reportsPerMinutePerAddress, options.reportsPerMinutePerAddress),
      // A workstation back after a day away sends its whole queue at once.
      m_byWorkstation(options.reportsPerMinutePerWorkstation,
                      std::max(options.reportsPerMinutePerWorkstation, 30.0)) {
    // Loaded in this order: secret hashes and receive times first, then the newest runs and
    // problems, and waiting entries last, so that those can be matched against the hashes already
    // loaded.
    FleetStore::Loaded loaded = m_store->load();
    for (auto& [id, hash] : loaded.secretHashes)
        m_known[id].secretHash = std::move(hash);
    for (const auto& [id, received] : loaded.lastReceived)
        m_known[id].lastReceived = received;
    for (const StoredRun& run : loaded.newest) {
        try {
            // operator[] creates the entry before parsing, so a run that fails to parse leaves a
            // Known with hasReport false.
            Known& known = m_known[run.workstation];
            known.last = parseFleetReport(run.body);
            known.hasReport = true;
            known.lastSeen = run.ranAt;
        } catch (const EBadReport&) {
            // Written by an older server with other rules: shown from its next report.
        }
    }
    for (const StoredRun& run : loaded.newestProblems) {
        Known& known = m_known[run.workstation];
        known.lastProblem = run.problem;
        known.lastProblemAt = run.ranAt;
    }
    m_releasesSeen = std::move(loaded.releasesSeen);
    for (auto& [id, waiting] : loaded.waiting) {
        // Only a registered identity waits: nothing else can be let back in.
        const auto it = m_known.find(id);
        // A stored waiting entry whose id has no secret hash is dropped.
        if (it != m_known.end() && !it->second.secretHash.empty())
            it->second.waiting = std::move(waiting);
    }
}

bool Fleet::admitAddress(const std::string& address, qint64 nowMs) {
    // Each address refused here also counts in the refused total shown by metricsText.
    if (m_byAddress.take(address, nowMs))
        return true;
    ++m_refused;
    return false;
}

ReportAnswer Fleet::accept(std::string_view body, qint64 now, qint64 nowMs) {
    FleetReport report;
    // Parsing and building the stored run happen before the lock is taken, so a slow or bad body
    // never holds other callers.
    try {
        report = parseFleetReport(body);
    } catch (const EBadReport& e) {
        ++m_refused;
        return refusal(400, "Bad Request", e.what());
    }
    const qint64 ranAt = runTime(report, now);
    StoredRun run{0,    report.workstation, now, reportProblem(report), storedReportJson(report),
                  ranAt};
    std::optional<std::string> issued;
    std::optional<std::string> issuedHash;
    const std::lock_guard lock(m_mutex);
    // Silent workstations are looked for here at most once every 60 s of report time. The fleet
    // page's dropSilent sets the same clock.
    if (now - m_lastDropAt >= dropSilentEverySeconds)
        dropSilentLocked(now);
    tallyDayLocked(now);
    const auto it = m_known.find(report.workstation);
    const bool registered = it != m_known.end() && !it->second.secretHash.empty();
    // Only a registered id must prove its secret. An id never seen, or one that was reset, passes
    // and gets a new secret below.
    if (registered &&
        (report.secret.empty() || !sameHash(secretHash(report.secret), it->second.secretHash))) {
        ++m_refused;
        // Most likely reinstalled, its secret lost: the administrator lets it back in.
        WaitingEntry& waiting = it->second.waiting
                                    ? *it->second.waiting
                                    : it->second.waiting.emplace(WaitingEntry{{}, {}, now, now, 0});
        waiting.hostname = report.hostname;
        waiting.folder = report.folder;
        waiting.lastRefused = now;
        ++waiting.refused;
        m_store->setWaiting(report.workstation, waiting);
        return refusal(403, "Forbidden",
                       report.secret.empty()
                           ? "This workstation is registered: its report must carry its secret"
                           : "The secret is not this workstation's");
    }
    // Only an id not in the map is held to the limit. Ids already known, loaded ones included,
    // always pass it.
    if (it == m_known.end() && m_known.size() >= m_options.maxWorkstations) {
        // 503, not a refusal for good: the workstation keeps the report queued.
        ++m_overCapacity;
        return refusal(503, "Service Unavailable",
                       "This server keeps " + std::to_string(m_options.maxWorkstations) +
                           " workstations at most (--max-workstations); send it again later");
    }
    // The workstation bucket is taken only after the secret check, so reports with a wrong secret
    // do not use up the real workstation's allowance.
    if (!m_byWorkstation.take(report.workstation, nowMs)) {
        ++m_refused;
        return refusal(429, "Too Many Requests", "Too many reports from this workstation");
    }
    if (!registered) {
        issued = newSecret();
        issuedHash = secretHash(*issued);
    }
    // If the store cannot take the run, memory is left untouched and the secret is not handed out.
    // The retry gets a new one.
    if (!m_store->add(run, issuedHash))
        return refusal(503, "Service Unavailable",
                       "The server cannot store reports this fast; send it again later");
    ++m_received;
    // Creates the entry for a workstation seen for the first time.
    Known& known = m_known[report.workstation];
    if (issuedHash)
        known.secretHash = std::move(*issuedHash);
    if (known.waiting) {
        // Its own secret after all (restored): nothing to let back in.
        known.waiting.reset();
        m_store->clearWaiting(report.workstation);
    }
    // max keeps the receive time from going back when clocks differ.
    known.lastReceived = std::max(known.lastReceived, now);
    // A problem replaces the kept one when its run is as new or newer, so a late queued report
    // cannot overwrite a newer problem.
    if (!run.problem.empty() && ranAt >= known.lastProblemAt) {
        known.lastProblem = run.problem;
        known.lastProblemAt = ranAt;
    }
    // A queued report of an older run arriving late stays history.
    if (!known.hasReport || ranAt >= known.lastSeen) {
        known.hasReport = true;
        known.lastSeen = ranAt;
        known.last = std::move(report);
        // The secret is cleared so that no view, page or export of the last report carries it.
        known.last.secret.clear();
    }
    nlohmann::json answer{{"stored", true}};
    if (issued)
        answer["secret"] = *issued;
    // nlohmann::json orders keys by default, so a first report gets {"secret":"…","stored":true}
    // and later ones get {"stored":true}.
    return ReportAnswer{200, answer.dump(), {}, {}};
}

ResetResult Fleet::reset(const std::string& target) {
    ResetResult result;
    const std::lock_guard lock(m_mutex);
    if (const auto it = m_known.find(target);
        it != m_known.end() && !it->second.secretHash.empty()) {
        resetLocked(it->first, it->second);
        result.reset.push_back(target);
        return result;
    }
    // Every waiting entry whose reported hostname equals the target is reset, so one name may
    // reset several ids.
    for (auto& [id, known] : m_known)
        if (known.waiting && known.waiting->hostname == target) {
            resetLocked(id, known);
            result.reset.push_back(id);
        }
    // A target shorter than 8 characters ends with both lists empty, which the page answers with
    // 404.
    if (!result.reset.empty() || target.size() < minResetPrefix)
        return result;
    std::vector<std::map<std::string, Known>::iterator> begun;
    // The map is ordered by id, so the ids beginning with the target follow lower_bound in one
    // run. For example, "abcd1234" matches "abcd1234ef" and stops at "abcd1235".
    for (auto it = m_known.lower_bound(target);
         it != m_known.end() && it->first.compare(0, target.size(), target) == 0; ++it)
        if (!it->second.secretHash.empty())
            begun.push_back(it);
    // With none begun the result stays empty. With several, nothing is reset and all of them are
    // listed.
    if (begun.size() == 1) {
        resetLocked(begun.front()->first, begun.front()->second);
        result.reset.push_back(begun.front()->first);
    } else {
        for (const auto& it : begun)
            result.ambiguous.push_back(it->first);
    }
    return result;
}

// The Known entry and its last report stay. The next report from that id is taken as unregistered
// and gets a new secret.
void Fleet::resetLocked(const std::string& id, Known& known) {
    known.secretHash.clear();
    known.waiting.reset();
    m_store->reset(id);
}

std::size_t Fleet::dropSilent(qint64 now) {
    const std::lock_guard lock(m_mutex);
    return dropSilentLocked(now);
}

// A workstation is heard when it last reported or was last refused. If both are older than the
// retention age (for example 30 days before now), it is forgotten in memory and in the store.
std::size_t Fleet::dropSilentLocked(qint64 now) {
    m_lastDropAt = now;
    const qint64 since = now - m_options.retention.maxAgeSeconds;
    std::size_t dropped = 0;
    for (auto it = m_known.begin(); it != m_known.end();) {
        const Known& known = it->second;
        // A workstation that keeps being refused is not silent: it waits.
        const qint64 heard =
            std::max(known.lastReceived, known.waiting ? known.waiting->lastRefused : 0);
        if (heard >= since) {
            ++it;
            continue;
        }
        m_store->forget(it->first);
        it = m_known.erase(it);
        ++dropped;
    }
    return dropped;
}

void Fleet::servedReleaseSeen(quint64 release, qint64 now) {
    const std::lock_guard lock(m_mutex);
    // Only the first sighting of a release is kept and written; later calls for it change nothing.
    if (m_releasesSeen.emplace(release, now).second)
        m_store->noteRelease(release, now);
}

std::optional<qint64> Fleet::releaseFirstSeen(quint64 release) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_releasesSeen.find(release);
    return it != m_releasesSeen.end() ? std::optional(it->second) : std::nullopt;
}

void Fleet::tallyDay(qint64 now) {
    const std::lock_guard lock(m_mutex);
    tallyDayLocked(now);
}

// Called on each report and each page view. It writes only when TallyEverySeconds have passed or
// the day changed. For example, with m_tallyAt on day 100 and now on day 101, day 100 gets the
// current counts as its last, then day 101 gets them as well. m_tallyAt of 0 means there is no
// earlier day to close.
void Fleet::tallyDayLocked(qint64 now) {
    // Once more on a new day, so that each day keeps the count of its end.
    if (now / 86400 == m_tallyAt / 86400 && now - m_tallyAt < TallyEverySeconds)
        return;
    if (m_tallyAt / 86400 != now / 86400 && m_tallyAt > 0)
        m_store->setDayTally(m_tallyAt / 86400, countByRelease());
    m_tallyAt = now;
    m_store->setDayTally(now / 86400, countByRelease());
}

// Workstations whose last report names no release are not counted.
std::map<quint64, quint64> Fleet::countByRelease() const {
    std::map<quint64, quint64> counts;
    for (const auto& [id, known] : m_known)
        if (known.hasReport && known.last.release)
            ++counts[*known.last.release];
    return counts;
}

// A waiting entry overrides the status computed from the last report. Without a report, the
// hostname and folder shown come from the waiting entry.
WorkstationView Fleet::view(const std::string& id, const Known& known, qint64 now,
                            std::optional<quint64> servedRelease) const {
    WorkstationView v;
    v.workstation = id;
    v.lastSeen = known.lastSeen;
    v.lastReceived = known.lastReceived;
    v.last = known.last;
    v.waiting = known.waiting;
    if (known.waiting) {
        v.status = FleetStatus::Waiting;
        if (!known.hasReport) {
            v.last.hostname = known.waiting->hostname;
            v.last.folder = known.waiting->folder;
        }
    } else {
        v.status = fleetStatus(known.last, known.lastSeen, now, servedRelease,
                               m_options.offlineAfterSeconds);
    }
    v.lastProblem = known.lastProblem;
    v.lastProblemAt = known.lastProblemAt;
    return v;
}

// Copied under the lock and sorted after it, by hostname and then by id for equal hostnames.
std::vector<WorkstationView> Fleet::workstations(qint64 now,
                                                 std::optional<quint64> servedRelease) const {
    std::vector<WorkstationView> all;
    {
        const std::lock_guard lock(m_mutex);
        all.reserve(m_known.size());
        for (const auto& [id, known] : m_known)
            if (known.hasReport || known.waiting)
                all.push_back(view(id, known, now, servedRelease));
    }
    std::sort(all.begin(), all.end(), [](const WorkstationView& a, const WorkstationView& b) {
        return std::tie(a.last.hostname, a.workstation) < std::tie(b.last.hostname, b.workstation);
    });
    return all;
}

std::optional<WorkstationView> Fleet::workstation(const std::string& id, qint64 now,
                                                  std::optional<quint64> servedRelease) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_known.find(id);
    // An entry with neither a report nor a waiting entry, such as one loaded from an unparsable
    // run, is reported as absent.
    if (it == m_known.end() || (!it->second.hasReport && !it->second.waiting))
        return std::nullopt;
    return view(id, it->second, now, servedRelease);
}

std::vector<StoredRun> Fleet::recentRuns(const std::string& id, int limit) {
    return m_store->recentRuns(id, limit);
}

// Statuses are counted the same way view does, but without building views.
QByteArray Fleet::metricsText(qint64 now, std::optional<quint64> servedRelease) const {
    std::map<FleetStatus, quint64> byStatus;
    std::map<std::string, quint64> byRelease;
    {
        // Counted in place: a scrape copies and sorts no workstation.
        const std::lock_guard lock(m_mutex);
        for (const auto& [id, known] : m_known) {
            if (!known.hasReport && !known.waiting)
                continue;
            ++byStatus[known.waiting ? FleetStatus::Waiting
                                     : fleetStatus(known.last, known.lastSeen, now, servedRelease,
                                                   m_options.offlineAfterSeconds)];
            if (known.hasReport)
                ++byRelease[known.last.release ? std::to_string(*known.last.release)
                                               : std::string("none")];
        }
    }
    QByteArray out;
    out += "# HELP quorvia_fleet_workstations Workstations by the status of their last report.\n"
           "# TYPE quorvia_fleet_workstations gauge\n";
    // Every status gets a line, those with no workstation showing 0, because operator[] creates
    // missing keys as 0.
    for (FleetStatus s : AllStatuses)
        out += QByteArray("quorvia_fleet_workstations{status=\"") + statusName(s) + "\"} " +
               QByteArray::number(byStatus[s]) + '\n';
    out += "# HELP quorvia_fleet_workstations_by_release Workstations by the release they "
           "accepted.\n"
           "# TYPE quorvia_fleet_workstations_by_release gauge\n";
    for (const auto& [release, n] : byRelease) {
        // A release number or "none": nothing in it needs escaping.
        out += "quorvia_fleet_workstations_by_release{release=\"" +
               QByteArray::fromStdString(release) + "\"} " + QByteArray::number(n) + '\n';
    }
    // The counters are read after the lock is released; each is loaded by itself.
    out += "# HELP quorvia_fleet_reports_received_total Reports taken.\n"
           "# TYPE quorvia_fleet_reports_received_total counter\n"
           "quorvia_fleet_reports_received_total " +
           QByteArray::number(m_received.load()) +
           "\n# HELP quorvia_fleet_reports_refused_total Reports refused (400, 403, 429).\n"
           "# TYPE quorvia_fleet_reports_refused_total counter\n"
           "quorvia_fleet_reports_refused_total " +
           QByteArray::number(m_refused.load()) +
           "\n# HELP quorvia_fleet_reports_over_capacity_total Reports of new workstations "
           "refused: the fleet held --max-workstations already.\n"
           "# TYPE quorvia_fleet_reports_over_capacity_total counter\n"
           "quorvia_fleet_reports_over_capacity_total " +
           QByteArray::number(m_overCapacity.load()) +
           "\n# HELP quorvia_fleet_reports_dropped_total Reports lost: the queue to the disk "
           "was full or the disk failed.\n"
           "# TYPE quorvia_fleet_reports_dropped_total counter\n"
           "quorvia_fleet_reports_dropped_total " +
           QByteArray::number(m_store->dropped()) +
           "\n# HELP quorvia_fleet_reports_stored_total Reports written to the database.\n"
           "# TYPE quorvia_fleet_reports_stored_total counter\n"
           "quorvia_fleet_reports_stored_total " +
           QByteArray::number(m_store->stored()) +
           "\n# HELP quorvia_fleet_report_queue Reports waiting for the disk.\n"
           "# TYPE quorvia_fleet_report_queue gauge\n"
           "quorvia_fleet_report_queue " +
           QByteArray::number(static_cast<quint64>(m_store->queued())) + '\n';
    return out;
}

} // namespace server
