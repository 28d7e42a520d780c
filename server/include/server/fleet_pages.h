#pragma once

#include "server/fleet.h"
#include "server/fleet_view.h"

#include "protocol/fleet_entry.h"

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The fleet as the administrator reads it: one HTML page for the fleet, one per
// workstation, and the same as JSON and CSV. Pure functions of what they are
// given; every text from a report is escaped.
namespace server {

// Text as HTML element content or an attribute value.
std::string htmlEscaped(std::string_view text);

// What the fleet page shows besides the workstations.
struct FleetPageInput {
    FleetQuery query;
    std::optional<quint64> servedRelease;
    std::optional<qint64> releaseFirstSeen; // when this server first served it
    std::vector<DayTally> tallies;          // the uptake chart's days
    qint64 now = 0;
    Language language = Language::Portuguese;
};

// The fleet page: the served release's progress and its uptake chart, the
// reasons failing workstations share, a search form, the workstations the
// query selects (one page of them) and those waiting to be let back in.
QByteArray fleetPage(const std::vector<WorkstationView>& workstations, const FleetPageInput& input);
// One workstation's page: its state and its recent runs and launches.
QByteArray workstationPage(const WorkstationView& workstation, const std::vector<StoredRun>& runs,
                           qint64 now, Language language = Language::Portuguese);
// The uptake of the newest releases, day by day, as inline SVG (no script, no
// outside asset); empty without any count.
std::string uptakeChart(const std::vector<DayTally>& tallies, qint64 now, Language language);

// One workstation as /fleet.json and /fleet.csv give it; those waiting to be
// let back in have the status "waiting".
protocol::FleetEntry fleetEntry(const WorkstationView& workstation);
// The workstations as a JSON array, one protocol::FleetEntry each.
QByteArray fleetJson(const std::vector<const WorkstationView*>& workstations);
// The same as CSV (RFC 4180, lines ended CRLF, UTF-8 with its byte order mark
// for spreadsheets): a head line naming the JSON's fields, then one line each.
QByteArray fleetCsv(const std::vector<const WorkstationView*>& workstations);
// The CSV's columns, the JSON's field names.
const std::vector<std::string>& fleetCsvColumns();
// The answer to a reset: the identities reset.
QByteArray resetJson(const std::vector<std::string>& workstations);

} // namespace server
