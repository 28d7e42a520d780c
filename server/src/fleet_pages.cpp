#include "server/fleet_pages.h"

#include "platform/datetime.h"

#include <nlohmann/json.hpp>

#include <map>

namespace server {

namespace {

// Small enough for a phone: the table scrolls sideways inside its box.
constexpr const char* style =
    "body{font-family:sans-serif;margin:0.8em;color:#222}"
    "h1{font-size:1.3em}h2{font-size:1.1em}"
    ".counts{display:flex;flex-wrap:wrap;gap:0.4em;margin:0.5em 0}"
    ".counts a,.counts span{padding:0.3em 0.6em;border-radius:0.3em;background:#eee;"
    "color:#222;text-decoration:none}"
    ".scroll{overflow-x:auto}"
    "table{border-collapse:collapse;min-width:100%}"
    "th,td{text-align:left;padding:0.3em 0.5em;border-bottom:1px solid #ddd;"
    "vertical-align:top}"
    ".current{color:#1a6b1a}.behind{color:#8a6d00}.failing{color:#b00020}.offline{color:#666}"
    "code{word-break:break-all}";

std::string when(qint64 unixSeconds) {
    return unixSeconds > 0 ? platform::utcText(unixSeconds).toStdString() : std::string("-");
}

std::string releaseText(const std::optional<quint64>& release) {
    return release ? std::to_string(*release) : std::string("none");
}

void head(std::string& out, std::string_view title) {
    out += "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>";
    out += htmlEscaped(title);
    out += "</title><style>";
    out += style;
    out += "</style></head><body>";
}

void statusCell(std::string& out, FleetStatus status) {
    out += "<td class=\"";
    out += statusName(status);
    out += "\">";
    out += statusName(status);
    out += "</td>";
}

nlohmann::json orNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

QByteArray bytes(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

std::string htmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

QByteArray fleetPage(const std::vector<WorkstationView>& workstations,
                     std::optional<FleetStatus> filter, std::optional<quint64> servedRelease,
                     qint64 now) {
    std::map<FleetStatus, int> byStatus;
    std::map<std::string, int> byRelease;
    for (const WorkstationView& w : workstations) {
        ++byStatus[w.status];
        ++byRelease[releaseText(w.last.release)];
    }
    std::string out;
    out.reserve(256 + workstations.size() * 300);
    head(out, "Fleet");
    out += "<h1>Fleet: " + std::to_string(workstations.size()) + " workstations</h1>";
    out += "<p>Served release: " + releaseText(servedRelease) + ". Now: " + when(now) + ".</p>";
    out += "<div class=\"counts\"><a href=\"/fleet\">all " + std::to_string(workstations.size()) +
           "</a>";
    for (FleetStatus s : AllStatuses) {
        out += "<a class=\"";
        out += statusName(s);
        out += "\" href=\"/fleet?status=";
        out += statusName(s);
        out += "\">";
        out += statusName(s);
        out += ' ' + std::to_string(byStatus[s]) + "</a>";
    }
    out += "</div><div class=\"counts\">";
    for (const auto& [release, n] : byRelease)
        out += "<span>release " + htmlEscaped(release) + ": " + std::to_string(n) + "</span>";
    out += "</div>";
    if (filter)
        out += std::string("<h2>Status ") + statusName(*filter) + "</h2>";
    out += "<div class=\"scroll\"><table><thead><tr><th>Host</th><th>Last seen</th>"
           "<th>Release</th><th>Status</th><th>Last problem</th></tr></thead><tbody>";
    for (const WorkstationView& w : workstations) {
        if (filter && w.status != *filter)
            continue;
        out += "<tr><td><a href=\"/fleet/" + htmlEscaped(w.workstation) + "\">" +
               htmlEscaped(w.last.hostname) + "</a></td><td>" + when(w.lastSeen) + "</td><td>" +
               releaseText(w.last.release) + "</td>";
        statusCell(out, w.status);
        out += "<td>" + htmlEscaped(w.lastProblem) + "</td></tr>";
    }
    out += "</tbody></table></div></body></html>\n";
    return bytes(out);
}

QByteArray workstationPage(const WorkstationView& w, const std::vector<StoredRun>& runs,
                           qint64 now) {
    std::string out;
    head(out, w.last.hostname);
    out += "<p><a href=\"/fleet\">Fleet</a></p><h1>" + htmlEscaped(w.last.hostname) + "</h1>";
    out += "<div class=\"scroll\"><table>";
    const auto row = [&out](std::string_view name, const std::string& value) {
        out += "<tr><th>";
        out += name;
        out += "</th><td>" + htmlEscaped(value) + "</td></tr>";
    };
    row("Workstation", w.workstation);
    row("Folder", w.last.folder);
    row("Program version", w.last.version);
    row("Release", releaseText(w.last.release) +
                       (w.last.signedAt.empty() ? std::string() : ", signed " + w.last.signedAt));
    row("Status", statusName(w.status));
    row("Last seen", when(w.lastSeen));
    row("Last problem",
        w.lastProblem.empty() ? std::string("-") : when(w.lastProblemAt) + ": " + w.lastProblem);
    out += "</table></div><h2>Recent runs and launches</h2><div class=\"scroll\"><table><thead>"
           "<tr><th>Received</th><th>Release</th><th>Checked / stale / fetched / failed</th>"
           "<th>Started</th><th>Problems</th></tr></thead><tbody>";
    for (const StoredRun& run : runs) {
        FleetReport r;
        try {
            r = parseFleetReport(run.body);
        } catch (const EBadReport&) {
            continue;
        }
        out += "<tr><td>" + when(run.received) + "</td><td>" + releaseText(r.release) +
               "</td><td>" + std::to_string(r.checked) + " / " + std::to_string(r.stale) + " / " +
               std::to_string(r.fetched) + " / " + std::to_string(r.failed) + "</td><td>";
        if (r.launch)
            out += htmlEscaped(r.launch->module) + "<br><code>" + htmlEscaped(r.launch->sha256) +
                   "</code>";
        if (r.offline)
            out += " (offline start)";
        out += "</td><td>";
        if (!r.problem.empty())
            out += htmlEscaped(r.problem) + "<br>";
        for (const FleetFailure& f : r.failures)
            out += htmlEscaped(f.file) + ": " + htmlEscaped(f.reason) + "<br>";
        out += "</td></tr>";
    }
    out += "</tbody></table></div><p>Now: " + when(now) + ".</p></body></html>\n";
    return bytes(out);
}

QByteArray fleetJson(const std::vector<WorkstationView>& workstations,
                     std::optional<FleetStatus> filter) {
    nlohmann::json array = nlohmann::json::array();
    for (const WorkstationView& w : workstations) {
        if (filter && w.status != *filter)
            continue;
        const FleetReport& r = w.last;
        array.push_back(
            {{"hostname", r.hostname},
             {"workstation", w.workstation},
             {"folder", r.folder},
             {"version", r.version},
             {"release", r.release ? nlohmann::json(*r.release) : nlohmann::json()},
             {"signedAt", orNull(r.signedAt)},
             {"status", statusName(w.status)},
             {"lastSeen", when(w.lastSeen)},
             {"lastProblem", orNull(w.lastProblem)},
             {"lastProblemAt",
              w.lastProblem.empty() ? nlohmann::json() : nlohmann::json(when(w.lastProblemAt))},
             {"offline", r.offline},
             {"failed", r.failed},
             {"failures", nlohmann::json::array()}});
        for (const FleetFailure& f : r.failures)
            array.back()["failures"].push_back({{"file", f.file}, {"reason", f.reason}});
    }
    return bytes(array.dump());
}

} // namespace server
