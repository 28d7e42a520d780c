#pragma once

#include "protocol/fleet_report.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// One workstation as the server's /fleet.json lists it, as the server writes
// it and quorvia-fleet reads it: each field is named once, here.
namespace protocol {

// A /fleet.json answer that is not the array of workstations it should be.
class EBadFleetEntry : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The status of an identity whose reports are refused for their secret
// (reinstalled, its secret lost) until the administrator lets it back in.
inline constexpr const char* WaitingStatus = "waiting";

struct FleetEntry {
    std::string hostname;
    std::string workstation; // its identity
    std::string folder;
    std::string version;
    std::optional<std::uint64_t> release; // accepted, if any
    std::string signedAt;                 // UTC text, or empty
    std::string status;                   // current, behind, failing, offline or waiting
    std::string lastSeen;                 // its newest run's time (UTC text), or empty
    std::string lastProblem;
    std::string lastProblemAt;
    bool offline = false;
    std::int64_t failed = 0;
    std::vector<ReportFailure> failures;
    // Installed files that differ from the accepted release, and the first of them.
    std::uint64_t differing = 0;
    std::vector<std::string> differingFiles;
    // While waiting: its refused reports, how many and when (UTC text).
    std::uint64_t refused = 0;
    std::string firstRefusedAt;
    std::string lastRefusedAt;
};

// The JSON array of entries.
std::string fleetEntriesJson(const std::vector<FleetEntry>& entries);
// The entries of a JSON array; a field absent or null is left empty. Throws
// EBadFleetEntry naming what is wrong.
std::vector<FleetEntry> parseFleetEntries(std::string_view json);

} // namespace protocol
