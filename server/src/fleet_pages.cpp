/*
 * Provides the pieces the fleet's HTML pages share — the document head with its inline stylesheet,
 * heading rows, status and release labels, and UTC or relative times — along with the HTML
 * escaping every page applies to text a workstation sent. workstationPage puts these together for
 * one workstation: a table of its latest report, then one row per stored run, each run's body
 * parsed as it is drawn. fleetEntry flattens a WorkstationView into the protocol entry that
 * fleetJson serialises and the CSV export reuses, so both carry the same fields. head opens html,
 * head and body, and each page closes body and html itself.
 */
#include "server/fleet_pages.h"

#include "fleet_html.h"

#include "platform/datetime.h"

#include <nlohmann/json.hpp>

namespace server {

namespace fleet_html {

namespace {

// The launcher's own colours (its artwork's band and buttons, its tiles and
// captions). Rows stay one line high on a desk; on a phone each row is a small
// block and its problem wraps beneath it.
constexpr const char* style =
    "body{font-family:system-ui,sans-serif;margin:0;background:#E4E7EB;color:#333D48}"
    "header{background:linear-gradient(#144E86,#1F6FB5);color:#fff;padding:0.6em 1em}"
    "header h1{font-size:1.3em;margin:0}header p{margin:0.2em 0 0}header a{color:#fff}"
    "main{padding:0.4em 1em 1em}"
    "h2{font-size:1.1em;color:#144E86;margin:1em 0 0.4em}"
    "section{background:#F8FAFC;border:1px solid #C3CCD6;border-radius:0.4em;"
    "padding:0.5em 0.8em;margin:0.6em 0}"
    "a{color:#165A9C}"
    ".counts{display:flex;flex-wrap:wrap;gap:0.4em;margin:0.4em 0}"
    ".counts a,.counts span{padding:0.2em 0.6em;border-radius:0.3em;background:#fff;"
    "border:1px solid #C3CCD6;color:#333D48;text-decoration:none;white-space:nowrap}"
    ".counts a.on{background:#1F78C8;color:#fff}"
    ".scroll{overflow-x:auto}"
    "table{border-collapse:collapse;width:100%;background:#fff}"
    "th,td{text-align:left;padding:0.25em 0.5em;border-bottom:1px solid #E4E7EB;"
    "vertical-align:top}"
    "th{background:#F8FAFC;white-space:nowrap}th a{text-decoration:none}"
    ".h,.t,.r,.s{white-space:nowrap}"
    ".h{max-width:18em;overflow:hidden;text-overflow:ellipsis}"
    ".p{white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:0;width:100%}"
    ".past{color:#8A95A3}.past em{font-style:italic}"
    ".current{color:#1a6b1a}.behind{color:#8a6d00}.failing{color:#b00020}"
    ".offline{color:#5f6b78}.waiting{color:#6a3d9a}"
    ".bar{display:flex;height:0.9em;border-radius:0.3em;overflow:hidden;background:#C3CCD6;"
    "margin:0.3em 0}"
    ".bar span.current{background:#2e8b3a}.bar span.behind{background:#d4a017}"
    ".bar span.failing{background:#c62828}.bar span.offline{background:#8A95A3}"
    ".bar span.waiting{background:#7b52ab}"
    "form{display:flex;flex-wrap:wrap;gap:0.4em;align-items:center}"
    "input,select,button{font:inherit;padding:0.25em 0.4em}"
    "button{background:#1F78C8;color:#fff;border:1px solid #165A9C;border-radius:0.3em}"
    "svg{max-width:40em;width:100%;height:auto}"
    "code{word-break:break-all}"
    "@media (max-width:700px){"
    "main{padding:0.3em 0.5em}"
    "table.ws thead{display:none}"
    "table.ws tr{display:grid;grid-template-columns:minmax(0,1fr) auto auto auto;"
    "border-bottom:1px solid #C3CCD6}"
    "table.ws td{border:none}"
    "table.ws td.p{grid-column:1/-1;white-space:normal;max-width:none;width:auto;"
    "overflow-wrap:anywhere;padding-top:0}}";

} // namespace

// Each heading is picked in the page's language. The text is written as given, without escaping.
void headingRow(std::string& out, Language language, std::initializer_list<Heading> headings) {
    out += "<thead><tr>";
    for (const Heading& h : headings) {
        out += "<th>";
        out += say(language, h.portuguese, h.english);
        out += "</th>";
    }
    out += "</tr></thead>";
}

// English labels are the status names themselves; Portuguese ones come from the switch. A value
// outside the five cases gives "?".
const char* statusLabel(FleetStatus status, Language language) {
    if (language == Language::English)
        return statusName(status);
    switch (status) {
    case FleetStatus::Current:
        return "em dia";
    case FleetStatus::Behind:
        return "atrasada";
    case FleetStatus::Failing:
        return "com falha";
    case FleetStatus::Offline:
        return "sem contato";
    case FleetStatus::Waiting:
        return "aguardando liberação";
    }
    return "?";
}

// An absent release reads "nenhuma" or "none", as the page's language asks.
std::string releaseText(const std::optional<quint64>& release, Language language) {
    return release ? std::to_string(*release) : std::string(say(language, "nenhuma", "none"));
}

// Zero or a negative value means the time is unknown, and gives "-".
std::string when(qint64 unixSeconds) {
    return unixSeconds > 0 ? platform::utcText(unixSeconds).toStdString() : std::string("-");
}

// Shows the relative time, with the exact UTC time as the hover title; an unknown time gives a
// plain "-".
std::string timeSpan(qint64 unixSeconds, qint64 now, Language language) {
    if (unixSeconds <= 0)
        return "-";
    return "<span class=\"t\" title=\"" + when(unixSeconds) + "\">" +
           relativeTime(unixSeconds, now, language) + "</span>";
}

// The title is escaped because callers pass a workstation's hostname. The stylesheet is a constant
// and goes in as it stands.
void head(std::string& out, std::string_view title, Language language) {
    out += "<!DOCTYPE html><html lang=\"";
    out += say(language, "pt-BR", "en");
    out += "\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>";
    out += htmlEscaped(title);
    out += "</title><style>";
    out += style;
    out += "</style></head><body>";
}

// Returns empty when the report has no install data or nothing differs. Otherwise it names the
// files the report listed and adds ", ..." when it listed fewer than differ: 5 differing with
// files a and b gives "5 files differ: a, b, ...", and 3 differing with no names gives "3 files
// differ". The result is not escaped; every caller escapes it.
std::string differingText(const FleetReport& r, Language language) {
    if (!r.installed || r.installed->differing == 0)
        return {};
    std::string out =
        std::to_string(r.installed->differing) +
        (r.installed->differing == 1 ? say(language, " arquivo difere", " file differs")
                                     : say(language, " arquivos diferem", " files differ"));
    for (std::size_t i = 0; i < r.installed->differingFiles.size(); ++i)
        out += (i == 0 ? ": " : ", ") + r.installed->differingFiles[i];
    if (r.installed->differingFiles.size() < r.installed->differing &&
        !r.installed->differingFiles.empty())
        out += ", ...";
    return out;
}

} // namespace fleet_html

using namespace fleet_html;

// Works byte by byte, so UTF-8 sequences pass unchanged. Escaping these five characters means text
// can stand in element content and in single- or double-quoted attributes without ending them.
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

// Builds one workstation's page: the latest report as name and value rows, then its stored runs.
QByteArray workstationPage(const WorkstationView& w, const std::vector<StoredRun>& runs, qint64 now,
                           Language l) {
    std::string out;
    head(out, w.last.hostname, l);
    out += "<header><h1>" + htmlEscaped(w.last.hostname) + "</h1><p><a href=\"/fleet\">" +
           say(l, "Estações", "Fleet") + "</a></p></header><main><section class=\"scroll\"><table>";
    // Only the value is escaped. The names passed to it here are fixed words from say().
    const auto row = [&out](std::string_view name, const std::string& value) {
        out += "<tr><th>";
        out += name;
        out += "</th><td>" + htmlEscaped(value) + "</td></tr>";
    };
    row(say(l, "Identidade", "Workstation"), w.workstation);
    row(say(l, "Pasta", "Folder"), w.last.folder);
    row(say(l, "Versão do programa", "Program version"), w.last.version);
    // The signing time is added only when the report gives one, for example "12, signed ...".
    row(say(l, "Versão aceita", "Release"),
        releaseText(w.last.release, l) +
            (w.last.signedAt.empty() ? std::string()
                                     : say(l, ", assinada ", ", signed ") + w.last.signedAt));
    row(say(l, "Situação", "Status"), statusLabel(w.status, l));
    // For example 120 matching and 2 differing give "120 as released, 2 files differ: ...".
    if (w.last.installed)
        row(say(l, "Instalados", "Installed"),
            std::to_string(w.last.installed->matching) +
                say(l, " como publicados", " as released") +
                (w.last.installed->differing > 0 ? ", " + differingText(w.last, l)
                                                 : std::string()));
    if (w.waiting)
        row(say(l, "Aguardando", "Waiting"),
            std::to_string(w.waiting->refused) +
                say(l, " relatórios recusados pelo segredo, de ",
                    " reports refused for their secret from ") +
                w.waiting->hostname + ", " + when(w.waiting->firstRefused) + say(l, " a ", " to ") +
                when(w.waiting->lastRefused));
    row(say(l, "Visto por último", "Last seen"), when(w.lastSeen));
    // Last seen and last received are shown as two separate rows.
    row(say(l, "Recebido por último", "Last received"), when(w.lastReceived));
    // The whole text here: the fleet's rows cut long problems.
    row(say(l, "Último problema", "Last problem"),
        w.lastProblem.empty()
            ? std::string("-")
            : when(w.lastProblemAt) + ": " + w.lastProblem +
                  (problemIsCurrent(w) ? std::string()
                                       : say(l, " (resolvido depois)", " (resolved since)")));
    out += "</table></section><h2>";
    out += say(l, "Execuções e aberturas recentes", "Recent runs and launches");
    out += "</h2><section class=\"scroll\"><table>";
    headingRow(out, l,
               {{"Executada em", "Ran at"},
                {"Versão", "Release"},
                {"Verificados / antigos / baixados / falhas", "Checked / stale / fetched / failed"},
                {"Aberto", "Started"},
                {"Problemas", "Problems"}});
    out += "<tbody>";
    // Runs appear in the order they are given.
    for (const StoredRun& run : runs) {
        FleetReport r;
        // A run whose body does not parse is skipped without a trace, and the rest of the table is
        // still drawn.
        try {
            r = parseFleetReport(run.body);
        } catch (const EBadReport&) {
            continue;
        }
        // The received time is added only when it differs from the run time, that is, when the
        // report arrived later than it ran.
        out += "<tr><td>" + when(run.ranAt) +
               (run.ranAt != run.received
                    ? say(l, "<br>(recebido ", "<br>(received ") + when(run.received) + ")"
                    : std::string()) +
               "</td><td>" + releaseText(r.release, l) + "</td><td>" + std::to_string(r.checked) +
               " / " + std::to_string(r.stale) + " / " + std::to_string(r.fetched) + " / " +
               std::to_string(r.failed) + "</td><td>";
        if (r.launch)
            out += htmlEscaped(r.launch->module) + "<br><code>" + htmlEscaped(r.launch->sha256) +
                   "</code>";
        if (r.offline)
            out += say(l, " (aberto sem rede)", " (offline start)");
        out += "</td><td>";
        if (!r.problem.empty())
            out += htmlEscaped(r.problem) + "<br>";
        for (const FleetFailure& f : r.failures)
            out += htmlEscaped(f.file) + ": " + htmlEscaped(f.reason) + "<br>";
        out += htmlEscaped(differingText(r, l));
        out += "</td></tr>";
    }
    out += "</tbody></table></section><p>";
    out += say(l, "Agora: ", "Now: ");
    out += when(now) + ".</p></main></body></html>\n";
    return bytes(out);
}

// Flattens one workstation for the JSON and CSV exports. A waiting workstation is named by the
// hostname on its refused reports. Unknown last-seen and problem times become empty strings, while
// the refusal times go through when and so read "-" when unknown.
protocol::FleetEntry fleetEntry(const WorkstationView& w) {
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
    // Without install data, differing and differingFiles keep whatever the entry holds by default.
    if (r.installed) {
        e.differing = r.installed->differing;
        e.differingFiles = r.installed->differingFiles;
    }
    if (w.waiting) {
        e.refused = w.waiting->refused;
        e.firstRefusedAt = when(w.waiting->firstRefused);
        e.lastRefusedAt = when(w.waiting->lastRefused);
    }
    return e;
}

// Turns each workstation into an entry in the order given, then hands them to the protocol's JSON
// writer.
QByteArray fleetJson(const std::vector<const WorkstationView*>& workstations) {
    std::vector<protocol::FleetEntry> entries;
    entries.reserve(workstations.size());
    for (const WorkstationView* w : workstations)
        entries.push_back(fleetEntry(*w));
    return bytes(protocol::fleetEntriesJson(entries));
}

// Produces {"reset":true,"workstations":[...]} with the identities in the order given.
QByteArray resetJson(const std::vector<std::string>& workstations) {
    return bytes(nlohmann::json{{"reset", true}, {"workstations", workstations}}.dump());
}

} // namespace server
