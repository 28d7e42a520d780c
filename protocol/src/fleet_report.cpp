#include "protocol/fleet_report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace protocol {

namespace {

using Json = nlohmann::json;

// The field names, once.
namespace key {
constexpr const char* workstation = "workstation";
constexpr const char* secret = "secret";
constexpr const char* hostname = "hostname";
constexpr const char* folder = "folder";
constexpr const char* version = "version";
constexpr const char* release = "release";
constexpr const char* signedAt = "signedAt";
constexpr const char* expires = "expires";
constexpr const char* keyIds = "keyIds";
constexpr const char* ranAt = "ranAt";
constexpr const char* checked = "checked";
constexpr const char* stale = "stale";
constexpr const char* fetched = "fetched";
constexpr const char* failed = "failed";
constexpr const char* failures = "failures";
constexpr const char* file = "file";
constexpr const char* reason = "reason";
constexpr const char* offline = "offline";
constexpr const char* launch = "launch";
constexpr const char* module = "module";
constexpr const char* sha256 = "sha256";
constexpr const char* problem = "problem";
constexpr const char* installed = "installed";
constexpr const char* matching = "matching";
constexpr const char* matchingDigest = "matchingDigest";
constexpr const char* differing = "differing";
constexpr const char* differingFiles = "differingFiles";
} // namespace key

constexpr std::size_t MaxTimeBytes = 64;

[[noreturn]] void refuse(const std::string& why) {
    throw EBadReport(why);
}

std::string quoted(const char* name) {
    return std::string("\"") + name + '"';
}

const Json* field(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::string text(const Json& object, const char* name, std::size_t maxBytes, bool required) {
    const Json* value = field(object, name);
    if (!value) {
        if (required)
            refuse(quoted(name) + " is missing");
        return {};
    }
    if (!value->is_string())
        refuse(quoted(name) + " must be a string");
    const auto& s = value->get_ref<const std::string&>();
    if (s.size() > maxBytes)
        refuse(quoted(name) + " is longer than " + std::to_string(maxBytes) + " bytes");
    return s;
}

std::int64_t count(const Json& object, const char* name) {
    const Json* value = field(object, name);
    if (!value)
        return 0;
    if (!value->is_number_integer() || value->get<std::int64_t>() < 0)
        refuse(quoted(name) + " must be a whole number, at least 0");
    return value->get<std::int64_t>();
}

bool flag(const Json& object, const char* name) {
    const Json* value = field(object, name);
    if (!value)
        return false;
    if (!value->is_boolean())
        refuse(quoted(name) + " must be true or false");
    return value->get<bool>();
}

const Json* array(const Json& object, const char* name, std::size_t maxItems) {
    const Json* value = field(object, name);
    if (!value)
        return nullptr;
    if (!value->is_array())
        refuse(quoted(name) + " must be an array");
    if (value->size() > maxItems)
        refuse(quoted(name) + " holds more than " + std::to_string(maxItems) + " items");
    return value;
}

std::string textItem(const Json& item, const char* name, std::size_t maxBytes) {
    if (!item.is_string())
        refuse("each of " + quoted(name) + " must be a string");
    const auto& s = item.get_ref<const std::string&>();
    if (s.size() > maxBytes)
        refuse("one of " + quoted(name) + " is longer than " + std::to_string(maxBytes) + " bytes");
    return s;
}

bool isHex(std::string_view s, std::size_t size) {
    return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isIdentity(std::string_view s) {
    return s.size() >= 16 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_';
           });
}

Json orNull(const std::string& s) {
    return s.empty() ? Json() : Json(s);
}

InstalledState parseInstalled(const Json& object) {
    if (!object.is_object())
        refuse(quoted(key::installed) + " must be an object or null");
    InstalledState state;
    state.matching = static_cast<std::uint64_t>(count(object, key::matching));
    state.matchingDigest = text(object, key::matchingDigest, 64, false);
    if (!state.matchingDigest.empty() && !isHex(state.matchingDigest, 64))
        refuse(quoted(key::matchingDigest) + " must be 64 lower-case hex digits");
    state.differing = static_cast<std::uint64_t>(count(object, key::differing));
    if (const Json* files = array(object, key::differingFiles, MaxReportFailures))
        for (const Json& f : *files)
            state.differingFiles.push_back(textItem(f, key::differingFiles, MaxReportTextBytes));
    if (state.differingFiles.size() > state.differing)
        refuse(quoted(key::differingFiles) + " names more files than " + quoted(key::differing));
    return state;
}

// text cut to at most maxBytes of UTF-8, never inside a character.
void fit(std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return;
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
}

} // namespace

FleetReport parseFleetReport(std::string_view body) {
    if (body.size() > MaxReportBytes)
        refuse("the report is larger than " + std::to_string(MaxReportBytes) + " bytes");
    const Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded())
        refuse("the report is not JSON");
    if (!json.is_object())
        refuse("the report must be a JSON object");
    FleetReport r;
    r.workstation = text(json, key::workstation, 128, true);
    if (!isIdentity(r.workstation))
        refuse(quoted(key::workstation) + " must be 16 to 128 letters, digits, '-' or '_'");
    r.secret = text(json, key::secret, 128, false);
    r.hostname = text(json, key::hostname, MaxReportNameBytes, true);
    r.folder = text(json, key::folder, MaxReportTextBytes, false);
    r.version = text(json, key::version, MaxReportNameBytes, false);
    if (const Json* release = field(json, key::release)) {
        if (!release->is_number_unsigned())
            refuse(quoted(key::release) + " must be a whole number, at least 0, or null");
        r.release = release->get<std::uint64_t>();
    }
    r.signedAt = text(json, key::signedAt, MaxTimeBytes, false);
    r.expires = text(json, key::expires, MaxTimeBytes, false);
    if (const Json* keys = array(json, key::keyIds, MaxReportKeys))
        for (const Json& k : *keys) {
            std::string id = textItem(k, key::keyIds, 16);
            // As minisign prints key IDs: upper-case hex without leading zeros.
            if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                }))
                refuse("each of " + quoted(key::keyIds) + " must be 1 to 16 upper-case hex digits");
            r.keyIds.push_back(std::move(id));
        }
    r.ranAt = text(json, key::ranAt, MaxTimeBytes, false);
    r.checked = count(json, key::checked);
    r.stale = count(json, key::stale);
    r.fetched = count(json, key::fetched);
    r.failed = count(json, key::failed);
    if (const Json* failures = array(json, key::failures, MaxReportFailures))
        for (const Json& f : *failures) {
            if (!f.is_object())
                refuse("each of " + quoted(key::failures) + " must be an object");
            r.failures.push_back({text(f, key::file, MaxReportTextBytes, true),
                                  text(f, key::reason, MaxReportTextBytes, true)});
        }
    r.offline = flag(json, key::offline);
    if (const Json* launch = field(json, key::launch)) {
        if (!launch->is_object())
            refuse(quoted(key::launch) + " must be an object or null");
        ReportLaunch l{text(*launch, key::module, MaxReportNameBytes, true),
                       text(*launch, key::sha256, 64, true)};
        if (!isHex(l.sha256, 64))
            refuse(quoted(key::launch) + '.' + quoted(key::sha256) +
                   " must be 64 lower-case hex digits");
        r.launch = std::move(l);
    }
    r.problem = text(json, key::problem, MaxReportTextBytes, false);
    if (const Json* installed = field(json, key::installed))
        r.installed = parseInstalled(*installed);
    return r;
}

std::string fleetReportJson(const FleetReport& r) {
    Json json = {{key::workstation, r.workstation},
                 {key::hostname, r.hostname},
                 {key::folder, r.folder},
                 {key::version, r.version},
                 {key::release, r.release ? Json(*r.release) : Json()},
                 {key::signedAt, orNull(r.signedAt)},
                 {key::expires, orNull(r.expires)},
                 {key::keyIds, r.keyIds},
                 {key::ranAt, orNull(r.ranAt)},
                 {key::checked, r.checked},
                 {key::stale, r.stale},
                 {key::fetched, r.fetched},
                 {key::failed, r.failed},
                 {key::failures, Json::array()},
                 {key::offline, r.offline},
                 {key::launch, Json()},
                 {key::problem, orNull(r.problem)},
                 {key::installed, Json()}};
    if (!r.secret.empty())
        json[key::secret] = r.secret;
    for (const ReportFailure& f : r.failures)
        json[key::failures].push_back({{key::file, f.file}, {key::reason, f.reason}});
    if (r.launch)
        json[key::launch] = {{key::module, r.launch->module}, {key::sha256, r.launch->sha256}};
    if (r.installed)
        json[key::installed] = {{key::matching, r.installed->matching},
                                {key::matchingDigest, orNull(r.installed->matchingDigest)},
                                {key::differing, r.installed->differing},
                                {key::differingFiles, r.installed->differingFiles}};
    return json.dump();
}

void fitFleetReport(FleetReport& r, std::size_t roomLeft) {
    fit(r.hostname, MaxReportNameBytes);
    fit(r.version, MaxReportNameBytes);
    fit(r.folder, MaxReportTextBytes);
    fit(r.problem, MaxReportTextBytes);
    if (r.launch)
        fit(r.launch->module, MaxReportNameBytes);
    if (r.keyIds.size() > MaxReportKeys)
        r.keyIds.resize(MaxReportKeys);
    for (ReportFailure& f : r.failures) {
        fit(f.file, MaxReportTextBytes);
        fit(f.reason, MaxReportTextBytes);
    }
    if (r.failures.size() > MaxReportFailures)
        r.failures.resize(MaxReportFailures);
    if (r.installed) {
        for (std::string& f : r.installed->differingFiles)
            fit(f, MaxReportTextBytes);
        if (r.installed->differingFiles.size() > MaxReportFailures)
            r.installed->differingFiles.resize(MaxReportFailures);
    }
    // As many failures and differing files as the body holds, the first ones:
    // they say enough. Each item's share of the body is its JSON and a comma.
    const std::size_t limit = MaxReportBytes > roomLeft ? MaxReportBytes - roomLeft : 0;
    std::vector<ReportFailure> failures = std::move(r.failures);
    std::vector<std::string> differing;
    r.failures.clear();
    if (r.installed)
        differing = std::exchange(r.installed->differingFiles, {});
    std::size_t size = fleetReportJson(r).size();
    for (ReportFailure& f : failures) {
        const std::size_t more =
            Json{{key::file, f.file}, {key::reason, f.reason}}.dump().size() + 1;
        if (size + more > limit)
            break;
        size += more;
        r.failures.push_back(std::move(f));
    }
    for (std::string& f : differing) {
        const std::size_t more = Json(f).dump().size() + 1;
        if (size + more > limit)
            break;
        size += more;
        r.installed->differingFiles.push_back(std::move(f));
    }
}

} // namespace protocol
