#pragma once

#include "server/fleet.h"

#include <QtGlobal>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the administrator asks of the fleet (search, status, order, page) and
// the rules the pages follow: free functions of what they are given, so that
// each rule is tested on its own.
namespace server {

enum class FleetSort { Host, LastSeen, Release, Status };

// One view of the fleet as its URL names it:
//   q=TEXT       host, folder, identity or problem containing TEXT (any case)
//   status=NAME  current, behind, failing, offline or waiting
//   sort=host|seen|release|status, order=asc|desc
//   page=N       from 1, FleetPageRows rows a page (the HTML page only)
struct FleetQuery {
    std::string search;
    std::optional<FleetStatus> status;
    FleetSort sort = FleetSort::Host;
    bool descending = false;
    std::size_t page = 1;
};

inline constexpr std::size_t FleetPageRows = 250;

// A query parameter that cannot be read.
class EBadFleetQuery : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The query of a request's parameters (absent ones: nullopt). Throws
// EBadFleetQuery naming the parameter and what it may be.
FleetQuery parseFleetQuery(const std::function<std::optional<std::string>(const char*)>& param);
// The URL of a view of /fleet (or another path), its parameters encoded; the
// defaults left out.
std::string fleetUrl(const FleetQuery& query, std::string_view path = "/fleet");
const char* sortName(FleetSort sort);

// The workstations a query selects, in its order (every page).
std::vector<const WorkstationView*> selectWorkstations(const std::vector<WorkstationView>& all,
                                                       const FleetQuery& query);
// Whether the workstation's host, folder, identity or problems contain the
// search, letters compared without case.
bool matchesSearch(const WorkstationView& workstation, std::string_view search);

// Whether the problem shown is the newest run's own, or a past one a later
// run cleared.
bool problemIsCurrent(const WorkstationView& workstation);

// One reason failing workstations share: a file and its cause, or the run's
// own problem (file empty).
struct ProblemGroup {
    std::string file;
    std::string cause;
    std::size_t workstations = 0;
    // The search that finds them (with status=failing).
    std::string search() const { return file.empty() ? cause : file + ": " + cause; }
};
// The reasons of the failing workstations' newest runs, the most shared first
// (then by file and cause); a workstation counts once per reason.
std::vector<ProblemGroup> problemGroups(const std::vector<WorkstationView>& all);

// How far the served release has gone: the workstations on it and the count
// of each status.
struct ReleaseProgress {
    std::optional<quint64> release;
    std::optional<qint64> firstSeen; // when this server first served it
    std::size_t total = 0;
    std::size_t onRelease = 0; // accepted it, whatever their status
    std::map<FleetStatus, std::size_t> byStatus;
};
ReleaseProgress releaseProgress(const std::vector<WorkstationView>& all,
                                std::optional<quint64> served, std::optional<qint64> firstSeen);

// The pages' two languages: Portuguese unless the browser prefers English.
enum class Language { Portuguese, English };
// The language an Accept-Language header prefers: English when its weight
// (q, the highest of the ranges naming it, else that of "*") is above
// Portuguese's; Portuguese otherwise, and when the header is absent or unreadable.
Language preferredLanguage(std::string_view acceptLanguage);

// How long ago, in words: "há 12 min", "12 min ago"; "-" for no time.
std::string relativeTime(qint64 then, qint64 now, Language language);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break; a field a spreadsheet would read as a formula (it starts with =, +,
// -, @, a tab or a carriage return) gets a leading apostrophe.
std::string csvField(std::string_view text);

// At most maxBytes of text, cut at a character's start, "…" added when cut.
std::string cutText(std::string_view text, std::size_t maxBytes);

} // namespace server
