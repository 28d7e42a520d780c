#include "server/fleet_report.h"

#include "platform/sha256.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace server {

namespace {

using Json = nlohmann::json;

using protocol::MaxReportFailures;
using protocol::MaxReportNameBytes;
using protocol::MaxReportTextBytes;

[[noreturn]] void refuse(const std::string& why) {
    throw EBadReport(why);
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
            refuse(std::string("\"") + name + "\" is missing");
        return {};
    }
    if (!value->is_string())
        refuse(std::string("\"") + name + "\" must be a string");
    const auto& s = value->get_ref<const std::string&>();
    if (s.size() > maxBytes)
        refuse(std::string("\"") + name + "\" is longer than " + std::to_string(maxBytes) +
               " bytes");
    return s;
}

qint64 count(const Json& object, const char* name) {
    const Json* value = field(object, name);
    if (!value)
        return 0;
    if (!value->is_number_integer() || value->get<qint64>() < 0)
        refuse(std::string("\"") + name + "\" must be a whole number, at least 0");
    return value->get<qint64>();
}

bool isIdentity(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_';
           });
}

} // namespace

FleetReport parseFleetReport(std::string_view body) {
    if (body.size() > MaxReportBytes)
        refuse("the report is larger than " + std::to_string(MaxReportBytes) + " bytes");
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded())
        refuse("the report is not JSON");
    if (!json.is_object())
        refuse("the report must be a JSON object");
    FleetReport r;
    r.workstation = text(json, "workstation", 128, true);
    if (!isIdentity(r.workstation, 16, 128))
        refuse("\"workstation\" must be 16 to 128 letters, digits, '-' or '_'");
    r.secret = text(json, "secret", 128, false);
    r.hostname = text(json, "hostname", MaxReportNameBytes, true);
    r.folder = text(json, "folder", MaxReportTextBytes, false);
    r.version = text(json, "version", MaxReportNameBytes, false);
    if (const Json* release = field(json, "release")) {
        if (!release->is_number_unsigned())
            refuse("\"release\" must be a whole number, at least 0, or null");
        r.release = release->get<quint64>();
    }
    r.signedAt = text(json, "signedAt", 64, false);
    r.ranAt = text(json, "ranAt", 64, false);
    r.checked = count(json, "checked");
    r.stale = count(json, "stale");
    r.fetched = count(json, "fetched");
    r.failed = count(json, "failed");
    if (const Json* failures = field(json, "failures")) {
        if (!failures->is_array())
            refuse("\"failures\" must be an array");
        if (failures->size() > MaxReportFailures)
            refuse("\"failures\" holds more than " + std::to_string(MaxReportFailures) + " files");
        for (const Json& f : *failures) {
            if (!f.is_object())
                refuse("each of \"failures\" must be an object");
            r.failures.push_back({text(f, "file", MaxReportTextBytes, true),
                                  text(f, "reason", MaxReportTextBytes, true)});
        }
    }
    if (const Json* offline = field(json, "offline")) {
        if (!offline->is_boolean())
            refuse("\"offline\" must be true or false");
        r.offline = offline->get<bool>();
    }
    if (const Json* launch = field(json, "launch")) {
        if (!launch->is_object())
            refuse("\"launch\" must be an object or null");
        FleetLaunch l{text(*launch, "module", MaxReportNameBytes, true),
                      text(*launch, "sha256", 64, true)};
        if (!platform::sha256FromHex(
                QByteArrayView(l.sha256.data(), static_cast<qsizetype>(l.sha256.size()))))
            refuse("\"launch\".\"sha256\" must be 64 lower-case hex digits");
        r.launch = std::move(l);
    }
    r.problem = text(json, "problem", MaxReportTextBytes, false);
    return r;
}

std::string storedReportJson(const FleetReport& r) {
    Json json = {{"workstation", r.workstation},
                 {"hostname", r.hostname},
                 {"folder", r.folder},
                 {"version", r.version},
                 {"release", r.release ? Json(*r.release) : Json()},
                 {"signedAt", r.signedAt.empty() ? Json() : Json(r.signedAt)},
                 {"ranAt", r.ranAt.empty() ? Json() : Json(r.ranAt)},
                 {"checked", r.checked},
                 {"stale", r.stale},
                 {"fetched", r.fetched},
                 {"failed", r.failed},
                 {"failures", Json::array()},
                 {"offline", r.offline},
                 {"launch", Json()},
                 {"problem", r.problem.empty() ? Json() : Json(r.problem)}};
    for (const FleetFailure& f : r.failures)
        json["failures"].push_back({{"file", f.file}, {"reason", f.reason}});
    if (r.launch)
        json["launch"] = {{"module", r.launch->module}, {"sha256", r.launch->sha256}};
    return json.dump();
}

std::string reportProblem(const FleetReport& r) {
    if (!r.problem.empty())
        return r.problem;
    if (!r.failures.empty())
        return r.failures.front().file + ": " + r.failures.front().reason;
    if (r.failed > 0)
        return std::to_string(r.failed) + " files failed";
    if (r.offline)
        return "offline start";
    return {};
}

const char* statusName(FleetStatus status) {
    switch (status) {
    case FleetStatus::Current:
        return "current";
    case FleetStatus::Behind:
        return "behind";
    case FleetStatus::Failing:
        return "failing";
    case FleetStatus::Offline:
        return "offline";
    }
    return "offline";
}

std::optional<FleetStatus> statusFromName(std::string_view name) {
    for (FleetStatus s : AllStatuses)
        if (name == statusName(s))
            return s;
    return std::nullopt;
}

FleetStatus fleetStatus(const FleetReport& last, qint64 lastSeen, qint64 now,
                        std::optional<quint64> servedRelease, qint64 offlineAfterSeconds) {
    if (last.offline || now - lastSeen > offlineAfterSeconds)
        return FleetStatus::Offline;
    if (last.failed > 0 || !last.failures.empty() || !last.problem.empty())
        return FleetStatus::Failing;
    if (servedRelease && *servedRelease > 0 && (!last.release || *last.release < *servedRelease))
        return FleetStatus::Behind;
    return FleetStatus::Current;
}

} // namespace server
