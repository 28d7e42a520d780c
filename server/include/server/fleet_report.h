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

// Waiting is no report's: it is the state of a registered identity whose
// reports are refused for their secret until the administrator resets it.
enum class FleetStatus { Current, Behind, Failing, Offline, Waiting };
inline constexpr FleetStatus AllStatuses[] = {FleetStatus::Current, FleetStatus::Behind,
                                              FleetStatus::Failing, FleetStatus::Offline,
                                              FleetStatus::Waiting};
const char* statusName(FleetStatus status);
std::optional<FleetStatus> statusFromName(std::string_view name);

// The state of a workstation from its last report, first rule that holds:
// offline   its last run was an offline start, or it has not reported for
//           offlineAfterSeconds;
// failing   its last run had failed or refused files, or failed as a whole;
// behind    the server serves a signed release and the workstation accepted
//           another one (older, later) or none, or some file installed there
//           differs from the release it accepted;
// current   otherwise: it accepted the served release (or the server serves
//           none to compare with) and every installed file is as released.
FleetStatus fleetStatus(const FleetReport& last, qint64 lastSeen, qint64 now,
                        std::optional<quint64> servedRelease, qint64 offlineAfterSeconds);

// When the report's run ended, unix seconds: its ranAt, never later than
// received (a clock ahead), received when it names no time it can be read as.
qint64 runTime(const FleetReport& report, qint64 received);

} // namespace server
