#pragma once

#include "server/fleet.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The fleet as the administrator reads it: one HTML page for the fleet, one per
// workstation, and the same as JSON. Pure functions of what they are given;
// every text from a report is escaped.
namespace server {

// Text as HTML element content or an attribute value.
std::string htmlEscaped(std::string_view text);

// The fleet page: counts per status and per release, then one row per
// workstation (those of filter only, when given), then those waiting to be let
// back in.
QByteArray fleetPage(const std::vector<WorkstationView>& workstations,
                     std::optional<FleetStatus> filter, std::optional<quint64> servedRelease,
                     qint64 now);
// One workstation's page: its state and its recent runs and launches.
QByteArray workstationPage(const WorkstationView& workstation, const std::vector<StoredRun>& runs,
                           qint64 now);
// The fleet as a JSON array, one protocol::FleetEntry per workstation; those
// waiting to be let back in have the status "waiting".
QByteArray fleetJson(const std::vector<WorkstationView>& workstations,
                     std::optional<FleetStatus> filter);
// The answer to a reset: the identities reset.
QByteArray resetJson(const std::vector<std::string>& workstations);

} // namespace server
