#include "server/fleet_pages.h"

#include "platform/datetime.h"
#include "protocol/fleet_entry.h"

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

// How many installed files differ from the accepted release, and the first of them.
std::string differingText(const FleetReport& r) {
    if (!r.installed || r.installed->differing == 0)
        return {};
    std::string out = std::to_string(r.installed->differing) +
                      (r.installed->differing == 1 ? " file differs" : " files differ");
    for (std::size_t i = 0; i < r.installed->differingFiles.size(); ++i)
        out += (i == 0 ? ": " : ", ") + r.installed->differingFiles[i];
    if (r.installed->differingFiles.size() < r.installed->differing &&
        !r.installed->differingFiles.empty())
        out += ", ...";
    return out;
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
    bool anyWaiting = false;
    for (const WorkstationView& w : workstations) {
        anyWaiting = anyWaiting || w.waiting;
        if ((filter && w.status != *filter) || w.waiting)
            continue;
        out += "<tr><td><a href=\"/fleet/" + htmlEscaped(w.workstation) + "\">" +
               htmlEscaped(w.last.hostname) + "</a></td><td>" + when(w.lastSeen) + "</td><td>" +
               releaseText(w.last.release) + "</td>";
        statusCell(out, w.status);
        const std::string differing = differingText(w.last);
        out += "<td>" + htmlEscaped(w.lastProblem) +
               (!differing.empty() && !w.lastProblem.empty() ? "<br>" : "") +
               htmlEscaped(differing) + "</td></tr>";
    }
    out += "</tbody></table></div>";
    if (anyWaiting && (!filter || *filter == FleetStatus::Waiting)) {
        out += "<h2>Waiting to be let back in</h2><p>Registered workstations whose reports "
               "come without their secret (reinstalled?). <code>quorvia-fleet --reset HOST "
               "URL</code> lets a host's back in.</p><div class=\"scroll\"><table><thead><tr>"
               "<th>Host</th><th>Workstation</th><th>Folder</th><th>First refused</th>"
               "<th>Last refused</th><th>Refused</th></tr></thead><tbody>";
        for (const WorkstationView& w : workstations) {
            if (!w.waiting)
                continue;
            out += "<tr><td>" + htmlEscaped(w.waiting->hostname) + "</td><td><a href=\"/fleet/" +
                   htmlEscaped(w.workstation) + "\"><code>" + htmlEscaped(w.workstation) +
                   "</code></a></td><td>" + htmlEscaped(w.waiting->folder) + "</td><td>" +
                   when(w.waiting->firstRefused) + "</td><td>" + when(w.waiting->lastRefused) +
                   "</td><td>" + std::to_string(w.waiting->refused) + "</td></tr>";
        }
        out += "</tbody></table></div>";
    }
    out += "</body></html>\n";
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
    if (w.last.installed)
        row("Installed",
            std::to_string(w.last.installed->matching) + " as released" +
                (w.last.installed->differing > 0 ? ", " + differingText(w.last) : std::string()));
    if (w.waiting)
        row("Waiting", std::to_string(w.waiting->refused) +
                           " reports refused for their secret "
                           "from " +
                           w.waiting->hostname + ", " + when(w.waiting->firstRefused) + " to " +
                           when(w.waiting->lastRefused));
    row("Last seen", when(w.lastSeen));
    row("Last received", when(w.lastReceived));
    row("Last problem",
        w.lastProblem.empty() ? std::string("-") : when(w.lastProblemAt) + ": " + w.lastProblem);
    out += "</table></div><h2>Recent runs and launches</h2><div class=\"scroll\"><table><thead>"
           "<tr><th>Ran at</th><th>Release</th><th>Checked / stale / fetched / failed</th>"
           "<th>Started</th><th>Problems</th></tr></thead><tbody>";
    for (const StoredRun& run : runs) {
        FleetReport r;
        try {
            r = parseFleetReport(run.body);
        } catch (const EBadReport&) {
            continue;
        }
        out += "<tr><td>" + when(run.ranAt) +
               (run.ranAt != run.received ? "<br>(received " + when(run.received) + ")"
                                          : std::string()) +
               "</td><td>" + releaseText(r.release) + "</td><td>" + std::to_string(r.checked) +
               " / " + std::to_string(r.stale) + " / " + std::to_string(r.fetched) + " / " +
               std::to_string(r.failed) + "</td><td>";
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
        out += htmlEscaped(differingText(r));
        out += "</td></tr>";
    }
    out += "</tbody></table></div><p>Now: " + when(now) + ".</p></body></html>\n";
    return bytes(out);
}

QByteArray fleetJson(const std::vector<WorkstationView>& workstations,
                     std::optional<FleetStatus> filter) {
    std::vector<protocol::FleetEntry> entries;
    entries.reserve(workstations.size());
    for (const WorkstationView& w : workstations) {
        if (filter && w.status != *filter)
            continue;
        const FleetReport& r = w.last;
        protocol::FleetEntry e;
        e.hostname = w.waiting ? w.waiting->hostname : r.hostname;
        e.workstation = w.workstation;
        e.folder = r.folder;
        e.version = r.version;
        e.release = r.release;
        e.signedAt = r.signedAt;
        e.status = statusName(w.status);
        e.lastSeen = w.lastSeen > 0 ? when(w.lastSeen) : std::string();
        e.lastProblem = w.lastProblem;
        e.lastProblemAt = w.lastProblem.empty() ? std::string() : when(w.lastProblemAt);
        e.offline = r.offline;
        e.failed = r.failed;
        e.failures = r.failures;
        if (r.installed) {
            e.differing = r.installed->differing;
            e.differingFiles = r.installed->differingFiles;
        }
        if (w.waiting) {
            e.refused = w.waiting->refused;
            e.firstRefusedAt = when(w.waiting->firstRefused);
            e.lastRefusedAt = when(w.waiting->lastRefused);
        }
        entries.push_back(std::move(e));
    }
    return bytes(protocol::fleetEntriesJson(entries));
}

QByteArray resetJson(const std::vector<std::string>& workstations) {
    return bytes(nlohmann::json{{"reset", true}, {"workstations", workstations}}.dump());
}

} // namespace server
