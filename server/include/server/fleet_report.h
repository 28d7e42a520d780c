#pragma once

#include "protocol/fleet_report.h"

#include <QtGlobal>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What a workstation tells the server after a run, and the rules the fleet view
// derives from it. Reports come unauthenticated from the LAN: everything here
// treats them as hostile input.
namespace server {

using protocol::EBadReport;
using protocol::FleetReport;
using FleetFailure = protocol::ReportFailure;
using FleetLaunch = protocol::ReportLaunch;
using protocol::parseFleetReport;

// The largest report body taken (413 beyond it).
using protocol::MaxReportBytes;

// The report as it is stored: its JSON form, without the secret.
std::string storedReportJson(const FleetReport& report);
// What went wrong in the run, in one line, or empty: the run's problem, the
// first failed file and why, or the offline start.
std::string reportProblem(const FleetReport& report);

enum class FleetStatus { Current, Behind, Failing, Offline };
inline constexpr FleetStatus AllStatuses[] = {FleetStatus::Current, FleetStatus::Behind,
                                              FleetStatus::Failing, FleetStatus::Offline};
const char* statusName(FleetStatus status);
std::optional<FleetStatus> statusFromName(std::string_view name);

// The state of a workstation from its last report, first rule that holds:
// offline   its last run was an offline start, or it has not reported for
//           offlineAfterSeconds;
// failing   its last run had failed or refused files, or failed as a whole;
// behind    the server serves a signed release and the workstation accepted
//           an older one or none;
// current   otherwise (it accepted the served release or a later one, or the
//           server serves no release to compare with).
FleetStatus fleetStatus(const FleetReport& last, qint64 lastSeen, qint64 now,
                        std::optional<quint64> servedRelease, qint64 offlineAfterSeconds);

} // namespace server
