/*
 * Converts the fleet page's list of workstations between FleetEntry values and JSON.
 * fleetEntriesJson writes each entry with a fixed set of keys, using null for empty optional
 * texts, and adds the refusal fields only for waiting workstations. parseFleetEntries parses the
 * text, requires an array, and reads each element through entryFrom, refusing at the first bad one
 * through the JsonFields helpers bound to EBadFleetEntry. Both directions take their key names
 * from one namespace, so they cannot drift apart.
 */
#include "protocol/fleet_entry.h"

#include "json_fields.h"

#include <nlohmann/json.hpp>

namespace protocol {

namespace {

using Json = nlohmann::json;

// The field names, once.
namespace key {
constexpr const char* hostname = "hostname";
constexpr const char* workstation = "workstation";
constexpr const char* folder = "folder";
constexpr const char* version = "version";
constexpr const char* release = "release";
constexpr const char* signedAt = "signedAt";
constexpr const char* status = "status";
constexpr const char* lastSeen = "lastSeen";
constexpr const char* lastProblem = "lastProblem";
constexpr const char* lastProblemAt = "lastProblemAt";
constexpr const char* offline = "offline";
constexpr const char* failed = "failed";
constexpr const char* failures = "failures";
constexpr const char* file = "file";
constexpr const char* reason = "reason";
constexpr const char* differing = "differing";
constexpr const char* differingFiles = "differingFiles";
constexpr const char* refused = "refused";
constexpr const char* firstRefusedAt = "firstRefusedAt";
constexpr const char* lastRefusedAt = "lastRefusedAt";
} // namespace key

using Fields = JsonFields<EBadFleetEntry>;

// Reads every field through the shared Fields helpers. An element that is not an object is refused
// before any field is read.
FleetEntry entryFrom(const Json& w) {
    if (!w.is_object())
        Fields::refuse("a workstation is not a JSON object");
    FleetEntry e;
    e.hostname = Fields::text(w, key::hostname);
    e.workstation = Fields::text(w, key::workstation);
    e.folder = Fields::text(w, key::folder);
    e.version = Fields::text(w, key::version);
    // release is assigned only when Fields::field finds the key; otherwise it stays empty and is
    // written back as null.
    if (Fields::field(w, key::release))
        e.release = Fields::whole(w, key::release);
    e.signedAt = Fields::text(w, key::signedAt);
    e.status = Fields::text(w, key::status);
    e.lastSeen = Fields::text(w, key::lastSeen);
    e.lastProblem = Fields::text(w, key::lastProblem);
    e.lastProblemAt = Fields::text(w, key::lastProblemAt);
    e.offline = Fields::flag(w, key::offline);
    // Fields::whole gives an unsigned count, which is cast to the signed field.
    e.failed = static_cast<std::int64_t>(Fields::whole(w, key::failed));
    if (const Json* failures = Fields::array(w, key::failures))
        for (const Json& f : *failures) {
            // Each failure must be an object, from which its file and reason texts are taken.
            if (!f.is_object())
                Fields::refuse("each of " + Fields::quoted(key::failures) + " must be an object");
            e.failures.push_back({Fields::text(f, key::file), Fields::text(f, key::reason)});
        }
    e.differing = Fields::whole(w, key::differing);
    if (const Json* files = Fields::array(w, key::differingFiles))
        for (const Json& f : *files)
            e.differingFiles.push_back(Fields::textItem(f, key::differingFiles));
    // The refusal count and times are read for every entry, even though the writer emits them only
    // for waiting ones.
    e.refused = Fields::whole(w, key::refused);
    e.firstRefusedAt = Fields::text(w, key::firstRefusedAt);
    e.lastRefusedAt = Fields::text(w, key::lastRefusedAt);
    return e;
}

} // namespace

std::string fleetEntriesJson(const std::vector<FleetEntry>& entries) {
    Json out = Json::array();
    for (const FleetEntry& e : entries) {
        // Every entry gets this fixed key set. failures starts as an empty array and is filled
        // below, so an entry with no failures still carries [].
        Json w = {{key::hostname, e.hostname},
                  {key::workstation, e.workstation},
                  {key::folder, e.folder},
                  {key::version, e.version},
                  {key::release, e.release ? Json(*e.release) : Json()},
                  {key::signedAt, Fields::orNull(e.signedAt)},
                  {key::status, e.status},
                  {key::lastSeen, Fields::orNull(e.lastSeen)},
                  {key::lastProblem, Fields::orNull(e.lastProblem)},
                  {key::lastProblemAt, Fields::orNull(e.lastProblemAt)},
                  {key::offline, e.offline},
                  {key::failed, e.failed},
                  {key::failures, Json::array()},
                  {key::differing, e.differing},
                  {key::differingFiles, e.differingFiles}};
        for (const ReportFailure& f : e.failures)
            w[key::failures].push_back({{key::file, f.file}, {key::reason, f.reason}});
        // Only a workstation whose status equals WaitingStatus carries refused, firstRefusedAt and
        // lastRefusedAt. Other entries omit the three keys entirely.
        if (e.status == WaitingStatus) {
            w[key::refused] = e.refused;
            w[key::firstRefusedAt] = Fields::orNull(e.firstRefusedAt);
            w[key::lastRefusedAt] = Fields::orNull(e.lastRefusedAt);
        }
        out.push_back(std::move(w));
    }
    // Host names and reasons are the workstations' bytes: never let one stop the page.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<FleetEntry> parseFleetEntries(std::string_view text) {
    // Parsing with exceptions off returns a discarded value on malformed text, which is turned
    // into the same refusal as a non-array.
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array())
        Fields::refuse("the answer is not a JSON array of workstations");
    std::vector<FleetEntry> entries;
    // One entry per array element, so the size is known before reading.
    entries.reserve(json.size());
    for (const Json& w : json)
        entries.push_back(entryFrom(w));
    return entries;
}

} // namespace protocol
