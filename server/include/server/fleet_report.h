#pragma once

#include "protocol/report_limits.h"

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

// A report that cannot be taken: malformed JSON, a field missing, of the wrong
// type or too long. The message names the field.
class EBadReport : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FleetFailure {
    std::string file;
    std::string reason;
};

// The module a run started and the SHA-256 (hex) of the bytes it started.
struct FleetLaunch {
    std::string module;
    std::string sha256;
};

struct FleetReport {
    std::string workstation; // the workstation's identity, a hash
    std::string secret;      // as sent; empty on a first report
    std::string hostname;
    std::string folder;
    std::string version;
    std::optional<quint64> release; // the release accepted, if any
    std::string signedAt;           // its signing time as the workstation wrote it, or empty
    std::string ranAt;              // when the run ended, by the workstation's clock
    qint64 checked = 0;
    qint64 stale = 0;
    qint64 fetched = 0;
    qint64 failed = 0;
    std::vector<FleetFailure> failures;
    bool offline = false; // the module was started without the central copy
    std::optional<FleetLaunch> launch;
    std::string problem; // why the run failed as a whole, or empty
};

// The largest report body taken (413 beyond it).
using protocol::MaxReportBytes;

// A report from its JSON body. Throws EBadReport.
FleetReport parseFleetReport(std::string_view body);
// The report as it is stored: the same JSON form, without the secret.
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
