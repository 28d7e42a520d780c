// /fleet.csv: the fields of /fleet.json, one line per workstation, for a
// spreadsheet. What a workstation sent is hostile: fields that a spreadsheet
// would take for a formula are made text (csvField).

#include "server/fleet_pages.h"

#include "fleet_html.h"

namespace server {

const std::vector<std::string>& fleetCsvColumns() {
    static const std::vector<std::string> columns{
        "hostname", "workstation",    "folder",       "version",     "release",
        "signedAt", "status",         "lastSeen",     "lastProblem", "lastProblemAt",
        "offline",  "failed",         "failures",     "differing",   "differingFiles",
        "refused",  "firstRefusedAt", "lastRefusedAt"};
    return columns;
}

QByteArray fleetCsv(const std::vector<const WorkstationView*>& workstations) {
    std::string out = "\xEF\xBB\xBF";
    const auto line = [&out](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0)
                out += ',';
            out += csvField(fields[i]);
        }
        out += "\r\n";
    };
    line(fleetCsvColumns());
    for (const WorkstationView* w : workstations) {
        const protocol::FleetEntry e = fleetEntry(*w);
        // Lists in one field each, one item a line: the file and its reason.
        std::string failures;
        for (const FleetFailure& f : e.failures)
            failures += (failures.empty() ? "" : "\n") + f.file + ": " + f.reason;
        std::string differing;
        for (const std::string& f : e.differingFiles)
            differing += (differing.empty() ? "" : "\n") + f;
        const bool waiting = e.status == protocol::WaitingStatus;
        line({e.hostname, e.workstation, e.folder, e.version,
              e.release ? std::to_string(*e.release) : std::string(), e.signedAt, e.status,
              e.lastSeen, e.lastProblem, e.lastProblemAt, e.offline ? "true" : "false",
              std::to_string(e.failed), failures, std::to_string(e.differing), differing,
              waiting ? std::to_string(e.refused) : std::string(), e.firstRefusedAt,
              e.lastRefusedAt});
    }
    return fleet_html::bytes(out);
}

} // namespace server
