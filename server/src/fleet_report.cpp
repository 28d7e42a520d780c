#include "server/fleet_report.h"

namespace server {

std::string storedReportJson(const FleetReport& r) {
    FleetReport stored = r;
    stored.secret.clear();
    return protocol::fleetReportJson(stored);
}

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
    }
    return "offline";
}

std::optional<FleetStatus> statusFromName(std::string_view name) {
    for (FleetStatus s : AllStatuses)
        if (name == statusName(s))
            return s;
    return std::nullopt;
}

FleetStatus fleetStatus(const FleetReport& last, qint64 lastSeen, qint64 now,
                        std::optional<quint64> servedRelease, qint64 offlineAfterSeconds) {
    if (last.offline || now - lastSeen > offlineAfterSeconds)
        return FleetStatus::Offline;
    if (last.failed > 0 || !last.failures.empty() || !last.problem.empty())
        return FleetStatus::Failing;
    if (servedRelease && *servedRelease > 0 && (!last.release || *last.release < *servedRelease))
        return FleetStatus::Behind;
    return FleetStatus::Current;
}

} // namespace server
