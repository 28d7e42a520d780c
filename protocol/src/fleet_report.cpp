/*
 * Reads, writes and trims a workstation's run report. parseFleetReport checks the body's size
 * first, then each field against the limits in report_limits.h and its own format rules, refusing
 * through the Fields helpers bound to EBadReport at the first field that fails. fleetReportJson
 * writes the same fields back, with null for empty texts and absent parts, and includes the secret
 * only when it is set. fitFleetReport runs before sending: it caps each text and list, then keeps
 * as many leading failures and differing files as the body's room allows.
 */
#include "protocol/fleet_report.h"

#include "json_fields.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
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

// The byte limit for the signedAt, expires and ranAt texts.
constexpr std::size_t MaxTimeBytes = 64;

using Fields = JsonFields<EBadReport>;

// Fields::whole yields an unsigned value. Anything above the int64 maximum is refused, so the cast
// never wraps: 2^63 - 1 passes and 2^63 is refused.
std::int64_t count(const Json& object, const char* name) {
    const std::uint64_t n = Fields::whole(object, name);
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        Fields::refuse(Fields::quoted(name) + " is too large");
    return static_cast<std::int64_t>(n);
}

// True only for exactly size characters from 0-9 and a-f, so upper-case hex fails.
bool isHex(std::string_view s, std::size_t size) {
    return s.size() == size && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A workstation identity is 16 to 128 ASCII letters, digits, '-' or '_'.
bool isIdentity(std::string_view s) {
    return s.size() >= 16 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '_';
           });
}

// matchingDigest may be empty; when it is present it must be 64 lower-case hex digits.
InstalledState parseInstalled(const Json& object) {
    if (!object.is_object())
        Fields::refuse(Fields::quoted(key::installed) + " must be an object or null");
    InstalledState state;
    // count has already bounded the value to int64, so the cast to unsigned keeps it unchanged.
    state.matching = static_cast<std::uint64_t>(count(object, key::matching));
    state.matchingDigest = Fields::text(object, key::matchingDigest, 64, false);
    if (!state.matchingDigest.empty() && !isHex(state.matchingDigest, 64))
        Fields::refuse(Fields::quoted(key::matchingDigest) + " must be 64 lower-case hex digits");
    state.differing = static_cast<std::uint64_t>(count(object, key::differing));
    if (const Json* files = Fields::array(object, key::differingFiles, MaxReportFailures))
        for (const Json& f : *files)
            state.differingFiles.push_back(
                Fields::textItem(f, key::differingFiles, MaxReportTextBytes));
    // The list may be shorter than the differing count, as fitFleetReport drops names without
    // touching the count, but it may not be longer. For example, differing 2 with three names is
    // refused.
    if (state.differingFiles.size() > state.differing)
        Fields::refuse(Fields::quoted(key::differingFiles) + " names more files than " +
                       Fields::quoted(key::differing));
    return state;
}

// text cut to at most maxBytes of UTF-8, never inside a character.
void fit(std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return;
    std::size_t cut = maxBytes;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a character's first
    // byte, dropping that character whole. For example, "aé" is 61 C3 A9; fitting it to 2 bytes
    // finds A9 at index 2, steps back to 1, and leaves "a".
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
}

} // namespace

// The size is checked before parsing, so an oversized body is never parsed.
FleetReport parseFleetReport(std::string_view body) {
    if (body.size() > MaxReportBytes)
        Fields::refuse("the report is larger than " + std::to_string(MaxReportBytes) + " bytes");
    // With exceptions off, malformed text comes back as a discarded value rather than throwing.
    const Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded())
        Fields::refuse("the report is not JSON");
    if (!json.is_object())
        Fields::refuse("the report must be a JSON object");
    FleetReport r;
    // Fields::text caps the identity at 128 bytes; isIdentity then also requires at least 16
    // characters and the allowed alphabet.
    r.workstation = Fields::text(json, key::workstation, 128, true);
    if (!isIdentity(r.workstation))
        Fields::refuse(Fields::quoted(key::workstation) +
                       " must be 16 to 128 letters, digits, '-' or '_'");
    r.secret = Fields::text(json, key::secret, 128, false);
    r.hostname = Fields::text(json, key::hostname, MaxReportNameBytes, true);
    r.folder = Fields::text(json, key::folder, MaxReportTextBytes, false);
    r.version = Fields::text(json, key::version, MaxReportNameBytes, false);
    // is_number_unsigned is false for negative integers and for floating-point numbers, so 7 is
    // accepted while -1 and 7.5 are refused.
    if (const Json* release = Fields::field(json, key::release)) {
        if (!release->is_number_unsigned())
            Fields::refuse(Fields::quoted(key::release) +
                           " must be a whole number, at least 0, or null");
        r.release = release->get<std::uint64_t>();
    }
    r.signedAt = Fields::text(json, key::signedAt, MaxTimeBytes, false);
    r.expires = Fields::text(json, key::expires, MaxTimeBytes, false);
    if (const Json* keys = Fields::array(json, key::keyIds, MaxReportKeys))
        for (const Json& k : *keys) {
            // Each key ID is limited to 16 bytes, then must be non-empty and made only of
            // upper-case hex digits.
            std::string id = Fields::textItem(k, key::keyIds, 16);
            // As minisign prints key IDs: upper-case hex without leading zeros.
            if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                }))
                Fields::refuse("each of " + Fields::quoted(key::keyIds) +
                               " must be 1 to 16 upper-case hex digits");
            r.keyIds.push_back(std::move(id));
        }
    r.ranAt = Fields::text(json, key::ranAt, MaxTimeBytes, false);
    r.checked = count(json, key::checked);
    r.stale = count(json, key::stale);
    r.fetched = count(json, key::fetched);
    r.failed = count(json, key::failed);
    // Each failure must be an object with both a file and a reason text, each within
    // MaxReportTextBytes.
    if (const Json* failures = Fields::array(json, key::failures, MaxReportFailures))
        for (const Json& f : *failures) {
            if (!f.is_object())
                Fields::refuse("each of " + Fields::quoted(key::failures) + " must be an object");
            r.failures.push_back({Fields::text(f, key::file, MaxReportTextBytes, true),
                                  Fields::text(f, key::reason, MaxReportTextBytes, true)});
        }
    r.offline = Fields::flag(json, key::offline);
    // When launch is present, it must be an object whose sha256 is exactly 64 lower-case hex
    // digits.
    if (const Json* launch = Fields::field(json, key::launch)) {
        if (!launch->is_object())
            Fields::refuse(Fields::quoted(key::launch) + " must be an object or null");
        ReportLaunch l{Fields::text(*launch, key::module, MaxReportNameBytes, true),
                       Fields::text(*launch, key::sha256, 64, true)};
        if (!isHex(l.sha256, 64))
            Fields::refuse(Fields::quoted(key::launch) + '.' + Fields::quoted(key::sha256) +
                           " must be 64 lower-case hex digits");
        r.launch = std::move(l);
    }
    r.problem = Fields::text(json, key::problem, MaxReportTextBytes, false);
    if (const Json* installed = Fields::field(json, key::installed))
        r.installed = parseInstalled(*installed);
    return r;
}

std::string fleetReportJson(const FleetReport& r) {
    // Every key except secret is always written; an absent release, launch or installed part
    // becomes null.
    Json json = {{key::workstation, r.workstation},
                 {key::hostname, r.hostname},
                 {key::folder, r.folder},
                 {key::version, r.version},
                 {key::release, r.release ? Json(*r.release) : Json()},
                 {key::signedAt, Fields::orNull(r.signedAt)},
                 {key::expires, Fields::orNull(r.expires)},
                 {key::keyIds, r.keyIds},
                 {key::ranAt, Fields::orNull(r.ranAt)},
                 {key::checked, r.checked},
                 {key::stale, r.stale},
                 {key::fetched, r.fetched},
                 {key::failed, r.failed},
                 {key::failures, Json::array()},
                 {key::offline, r.offline},
                 {key::launch, Json()},
                 {key::problem, Fields::orNull(r.problem)},
                 {key::installed, Json()}};
    // An empty secret leaves the key out of the body altogether.
    if (!r.secret.empty())
        json[key::secret] = r.secret;
    for (const ReportFailure& f : r.failures)
        json[key::failures].push_back({{key::file, f.file}, {key::reason, f.reason}});
    if (r.launch)
        json[key::launch] = {{key::module, r.launch->module}, {key::sha256, r.launch->sha256}};
    if (r.installed)
        json[key::installed] = {{key::matching, r.installed->matching},
                                {key::matchingDigest, Fields::orNull(r.installed->matchingDigest)},
                                {key::differing, r.installed->differing},
                                {key::differingFiles, r.installed->differingFiles}};
    return json.dump();
}

// Each text is cut to its own byte limit and each list to its item limit. Key IDs are dropped past
// MaxReportKeys but never shortened.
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
    // The lists are moved out so the base size is measured with empty arrays, then items are added
    // back while they fit.
    std::vector<ReportFailure> failures = std::move(r.failures);
    std::vector<std::string> differing;
    r.failures.clear();
    if (r.installed)
        differing = std::exchange(r.installed->differingFiles, {});
    // The base body already counts both lists as empty arrays. Each item then adds its own JSON
    // plus one comma. The first item needs no comma, so the estimate runs one byte high per list,
    // which only errs toward a smaller body.
    std::size_t size = fleetReportJson(r).size();
    for (ReportFailure& f : failures) {
        const std::size_t more =
            Json{{key::file, f.file}, {key::reason, f.reason}}.dump().size() + 1;
        // The loop stops at the first item that does not fit rather than skipping to smaller later
        // ones, so the kept failures are always a leading run.
        if (size + more > limit)
            break;
        size += more;
        r.failures.push_back(std::move(f));
    }
    // Differing files share what the failures left. differing is non-empty only when r.installed
    // was set, so the push_back below always has a target. The differing count is left as it was,
    // which keeps parseInstalled's check satisfied.
    for (std::string& f : differing) {
        const std::size_t more = Json(f).dump().size() + 1;
        if (size + more > limit)
            break;
        size += more;
        r.installed->differingFiles.push_back(std::move(f));
    }
}

} // namespace protocol
