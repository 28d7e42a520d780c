/*
 * Derives what the fleet pages show from one workstation report: the JSON kept on disk, a one-line
 * problem text, a status and the time the run happened. reportProblem and fleetStatus read the
 * same fields (problem, failures, failed, offline), so a report with any of the first three set
 * shows a problem text and, unless it is offline or overdue, counts as failing.
 */
#include "server/fleet_report.h"

#include "protocol/fleet_entry.h"

#include "protocol/iso_date_time.h"

#include <QDate>

#include <algorithm>
#include <exception>

namespace server {

// The secret is cleared on a copy, so it is never part of the stored JSON and the caller's report
// keeps it.
std::string storedReportJson(const FleetReport& r) {
    FleetReport stored = r;
    stored.secret.clear();
    return protocol::fleetReportJson(stored);
}

// Precedence is the explicit problem, then only the first listed failure, then the failure count,
// then an offline start; an empty string means nothing to report.
std::string reportProblem(const FleetReport& r) {
    if (!r.problem.empty())
        return r.problem;
    if (!r.failures.empty())
        return r.failures.front().file + ": " + r.failures.front().reason;
    if (r.failed > 0)
        return std::to_string(r.failed) + " files failed";
    if (r.offline)
        return "offline start";
    return {};
}

const char* statusName(FleetStatus status) {
    switch (status) {
    case FleetStatus::Current:
        return "current";
    case FleetStatus::Behind:
        return "behind";
    case FleetStatus::Failing:
        return "failing";
    case FleetStatus::Offline:
        return "offline";
    case FleetStatus::Waiting:
        return protocol::WaitingStatus;
    }
    // Reached only for a value outside the enumerators.
    return "offline";
}

// Inverts statusName by trying every entry of AllStatuses, so the names accepted are exactly the
// names written; an unknown name gives nullopt.
std::optional<FleetStatus> statusFromName(std::string_view name) {
    for (FleetStatus s : AllStatuses)
        if (name == statusName(s))
            return s;
    return std::nullopt;
}

FleetStatus fleetStatus(const FleetReport& last, qint64 lastSeen, qint64 now,
                        std::optional<quint64> servedRelease, qint64 offlineAfterSeconds) {
    // Order decides which state wins: with lastSeen 1000, now 1700 and offlineAfterSeconds 600 the
    // workstation is Offline even if its last report also failed.
    if (last.offline || now - lastSeen > offlineAfterSeconds)
        return FleetStatus::Offline;
    if (last.failed > 0 || !last.failures.empty() || !last.problem.empty())
        return FleetStatus::Failing;
    // A served release that is absent or 0 skips the release comparison, leaving only the
    // installed-files check to mark it Behind.
    if (servedRelease && *servedRelease > 0 && last.release != servedRelease)
        return FleetStatus::Behind;
    if (last.installed && last.installed->differing > 0)
        return FleetStatus::Behind;
    return FleetStatus::Current;
}

// Falls back to the delivery time when ranAt is empty, unreadable or throws.
qint64 runTime(const FleetReport& report, qint64 received) {
    if (report.ranAt.empty())
        return received;
    QDate date;
    qint64 msecOfDay = 0;
    try {
        // Read as the workstation wrote it: UTC (a zone given is taken off).
        if (!platform::decodeDateTime(protocol::isoToDateTime(QString::fromStdString(report.ranAt)),
                                      date, msecOfDay))
            return received;
    } catch (const std::exception&) {
        return received;
    }
    constexpr qint64 UnixEpochJulianDay = 2440588;
    // Seconds since the Unix epoch: a date one Julian day past the epoch with msecOfDay 3600500
    // gives 86400 + 3600 = 90000.
    const qint64 ran = (date.toJulianDay() - UnixEpochJulianDay) * 86400 + msecOfDay / 1000;
    // A run time later than its delivery is clamped to the delivery time.
    return std::min(ran, received);
}

} // namespace server
