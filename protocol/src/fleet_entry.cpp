#include "protocol/fleet_entry.h"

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

[[noreturn]] void refuse(const std::string& why) {
    throw EBadFleetEntry(why);
}

std::string quoted(const char* name) {
    return std::string("\"") + name + '"';
}

Json orNull(const std::string& s) {
    return s.empty() ? Json() : Json(s);
}

const Json* field(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const Json& object, const char* name) {
    const Json* value = field(object, name);
    if (!value)
        return {};
    if (!value->is_string())
        refuse(quoted(name) + " must be a string");
    return value->get<std::string>();
}

std::uint64_t number(const Json& object, const char* name) {
    const Json* value = field(object, name);
    if (!value)
        return 0;
    if (!value->is_number_unsigned())
        refuse(quoted(name) + " must be a whole number, at least 0");
    return value->get<std::uint64_t>();
}

const Json* array(const Json& object, const char* name) {
    const Json* value = field(object, name);
    if (value && !value->is_array())
        refuse(quoted(name) + " must be an array");
    return value;
}

FleetEntry entryFrom(const Json& w) {
    if (!w.is_object())
        refuse("a workstation is not a JSON object");
    FleetEntry e;
    e.hostname = text(w, key::hostname);
    e.workstation = text(w, key::workstation);
    e.folder = text(w, key::folder);
    e.version = text(w, key::version);
    if (field(w, key::release))
        e.release = number(w, key::release);
    e.signedAt = text(w, key::signedAt);
    e.status = text(w, key::status);
    e.lastSeen = text(w, key::lastSeen);
    e.lastProblem = text(w, key::lastProblem);
    e.lastProblemAt = text(w, key::lastProblemAt);
    if (const Json* offline = field(w, key::offline)) {
        if (!offline->is_boolean())
            refuse(quoted(key::offline) + " must be true or false");
        e.offline = offline->get<bool>();
    }
    e.failed = static_cast<std::int64_t>(number(w, key::failed));
    if (const Json* failures = array(w, key::failures))
        for (const Json& f : *failures) {
            if (!f.is_object())
                refuse("each of " + quoted(key::failures) + " must be an object");
            e.failures.push_back({text(f, key::file), text(f, key::reason)});
        }
    e.differing = number(w, key::differing);
    if (const Json* files = array(w, key::differingFiles))
        for (const Json& f : *files) {
            if (!f.is_string())
                refuse("each of " + quoted(key::differingFiles) + " must be a string");
            e.differingFiles.push_back(f.get<std::string>());
        }
    e.refused = number(w, key::refused);
    e.firstRefusedAt = text(w, key::firstRefusedAt);
    e.lastRefusedAt = text(w, key::lastRefusedAt);
    return e;
}

} // namespace

std::string fleetEntriesJson(const std::vector<FleetEntry>& entries) {
    Json out = Json::array();
    for (const FleetEntry& e : entries) {
        Json w = {{key::hostname, e.hostname},
                  {key::workstation, e.workstation},
                  {key::folder, e.folder},
                  {key::version, e.version},
                  {key::release, e.release ? Json(*e.release) : Json()},
                  {key::signedAt, orNull(e.signedAt)},
                  {key::status, e.status},
                  {key::lastSeen, orNull(e.lastSeen)},
                  {key::lastProblem, orNull(e.lastProblem)},
                  {key::lastProblemAt, orNull(e.lastProblemAt)},
                  {key::offline, e.offline},
                  {key::failed, e.failed},
                  {key::failures, Json::array()},
                  {key::differing, e.differing},
                  {key::differingFiles, e.differingFiles}};
        for (const ReportFailure& f : e.failures)
            w[key::failures].push_back({{key::file, f.file}, {key::reason, f.reason}});
        if (e.status == WaitingStatus) {
            w[key::refused] = e.refused;
            w[key::firstRefusedAt] = orNull(e.firstRefusedAt);
            w[key::lastRefusedAt] = orNull(e.lastRefusedAt);
        }
        out.push_back(std::move(w));
    }
    // Host names and reasons are the workstations' bytes: never let one stop the page.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<FleetEntry> parseFleetEntries(std::string_view text) {
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array())
        refuse("the answer is not a JSON array of workstations");
    std::vector<FleetEntry> entries;
    entries.reserve(json.size());
    for (const Json& w : json)
        entries.push_back(entryFrom(w));
    return entries;
}

} // namespace protocol
