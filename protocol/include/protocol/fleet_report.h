#pragma once

#include "protocol/report_limits.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The report a workstation sends its server after a run, as both sides read
// and write it: the workstation fills it in, the server takes it as hostile
// input, and each field is named once, here.
namespace protocol {

// A report that cannot be taken: malformed JSON, a field missing, of the wrong
// type or too long. The message names the field.
class EBadReport : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReportFailure {
    std::string file;
    std::string reason;
};

// The module a run started and the SHA-256 (hex) of the bytes it started.
struct ReportLaunch {
    std::string module;
    std::string sha256;
};

// How the files installed here stand against the release accepted: every
// installed file that manifest lists either matches it or differs.
struct InstalledState {
    std::uint64_t matching = 0;
    // SHA-256 (hex) over the matching files' names and digests, in name order:
    // two installations of one release with the same files installed agree.
    std::string matchingDigest;
    std::uint64_t differing = 0;
    std::vector<std::string> differingFiles; // the first of them, at most MaxReportFailures
};

struct FleetReport {
    std::string workstation; // the workstation's identity
    std::string secret;      // empty on a first report
    std::string hostname;
    std::string folder;
    std::string version;
    std::optional<std::uint64_t> release; // the release accepted, if any
    std::string signedAt;                 // its signing time (UTC text), or empty
    std::string expires;                  // when its manifest expires (UTC text), or empty
    std::vector<std::string> keyIds;      // the publisher keys trusted here, as minisign names them
    std::string ranAt;                    // when the run ended, by the workstation's clock
    std::int64_t checked = 0;
    std::int64_t stale = 0;
    std::int64_t fetched = 0;
    std::int64_t failed = 0;
    std::vector<ReportFailure> failures;
    bool offline = false; // the central copy could not be listed: what was installed served
    std::optional<ReportLaunch> launch;
    std::string problem; // why the run failed as a whole, or empty
    // Not known without a publisher's key, nor from an older workstation.
    std::optional<InstalledState> installed;
};

// Trusted keys named at most.
inline constexpr std::size_t MaxReportKeys = 8;

// A report from its JSON body. Throws EBadReport.
FleetReport parseFleetReport(std::string_view body);
// The report's JSON body, with its secret when it has one.
std::string fleetReportJson(const FleetReport& report);
// Cuts the report's texts and lists to what parseFleetReport takes: texts
// between UTF-8 characters, failures and differing files as many as the body
// can hold beside roomLeft bytes kept free.
void fitFleetReport(FleetReport& report, std::size_t roomLeft = 256);

} // namespace protocol
