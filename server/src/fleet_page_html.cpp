// The fleet page: what an administrator of hundreds of workstations looks at
// first. Plain HTML, no script: every choice (search, status, order, page) is
// a link or a GET form, so each view has its own URL.

#include "server/fleet_pages.h"

#include "fleet_html.h"

#include <map>

namespace server {

using namespace fleet_html;

namespace {

// A row shows this much of a problem; the workstation's page shows all of it.
constexpr std::size_t rowProblemBytes = 140;
// The failing-reasons table lists at most this many groups; the rest are reported only as a count.
constexpr std::size_t shownGroups = 15;

// A status with no workstation reads as 0, so every status still gets its filter link and its zero
// count.
std::size_t countOf(const std::map<FleetStatus, std::size_t>& counts, FleetStatus s) {
    const auto it = counts.find(s);
    return it == counts.end() ? 0 : it->second;
}

// Builds the top section: the served release and how many workstations run it, a status bar,
// status filter links, counts by release, and the uptake chart.
void progress(std::string& out, const std::vector<WorkstationView>& all, const FleetPageInput& in) {
    const Language l = in.language;
    const ReleaseProgress p = releaseProgress(all, in.servedRelease, in.releaseFirstSeen);
    out += "<section><h2>";
    if (p.release) {
        // The figures come from the whole fleet in all, not from the search's selection.
        out += say(l, "Versão publicada ", "Served release ") + std::to_string(*p.release) +
               "</h2><p><strong>" + std::to_string(p.onRelease) + say(l, " de ", " of ") +
               std::to_string(p.total) + "</strong>" +
               say(l, " estações já estão nela", " workstations have taken it");
        if (p.firstSeen)
            out += say(l, "; publicada ", "; published ") + timeSpan(*p.firstSeen, in.now, l) +
                   say(l, " (quando este servidor passou a servi-la)",
                       " (when this server began serving it)");
        out += ".</p>";
    } else {
        out += say(l, "Nenhuma versão assinada é servida", "No signed release is served");
        out += "</h2>";
    }
    // Each segment's width is an integer percentage, so the widths can add up to less than 100:
    // three statuses with 1 of 3 each give 33% apiece. The bar's grey background fills the gap.
    if (p.total > 0) {
        out += "<div class=\"bar\">";
        for (FleetStatus s : AllStatuses)
            if (countOf(p.byStatus, s) > 0)
                out += "<span class=\"" + std::string(statusName(s)) + "\" style=\"width:" +
                       std::to_string(countOf(p.byStatus, s) * 100 / p.total) + "%\"></span>";
        out += "</div>";
    }
    // The base for every filter link: it keeps the search and sort, drops the status and returns
    // to page 1, so changing the filter never lands on a page past the end.
    FleetQuery any = in.query;
    any.status.reset();
    any.page = 1;
    // The "on" class marks "all" when no status filter is active.
    out += "<div class=\"counts\"><a href=\"" + htmlEscaped(fleetUrl(any)) + "\"" +
           (in.query.status ? "" : " class=\"on\"") + ">" + say(l, "todas ", "all ") +
           std::to_string(p.total) + "</a>";
    for (FleetStatus s : AllStatuses) {
        FleetQuery only = any;
        only.status = s;
        out += "<a class=\"" + std::string(statusName(s)) + (in.query.status == s ? " on" : "") +
               "\" href=\"" + htmlEscaped(fleetUrl(only)) + "\">" + statusLabel(s, l) + ' ' +
               std::to_string(countOf(p.byStatus, s)) + "</a>";
    }
    out += "</div><div class=\"counts\">";
    // Releases are counted under their English text, so absent releases share the one key "none"
    // in either language; that key is translated only when shown. std::map orders these keys as
    // strings, so "10" comes before "9".
    std::map<std::string, int> byRelease;
    for (const WorkstationView& w : all)
        ++byRelease[releaseText(w.last.release, Language::English)];
    for (const auto& [release, n] : byRelease)
        out += "<span>" + std::string(say(l, "versão ", "release ")) +
               htmlEscaped(release == "none" ? say(l, "nenhuma", "none") : release) + ": " +
               std::to_string(n) + "</span>";
    out += "</div>";
    out += uptakeChart(in.tallies, in.now, l);
    out += "</section>";
}

// Adds nothing at all when no problem group exists, not even the heading.
void failingReasons(std::string& out, const std::vector<WorkstationView>& all, Language l) {
    const std::vector<ProblemGroup> groups = problemGroups(all);
    if (groups.empty())
        return;
    out += "<h2>";
    out += say(l, "O que está falhando", "What is failing");
    out += "</h2><section class=\"scroll\"><table class=\"groups\">";
    headingRow(out, l, {{"Estações", "Workstations"}, {"Arquivo", "File"}, {"Motivo", "Reason"}});
    out += "<tbody>";
    // Groups appear in the order problemGroups returns them.
    for (std::size_t i = 0; i < groups.size() && i < shownGroups; ++i) {
        const ProblemGroup& g = groups[i];
        // A fresh query, so the link drops the current sort and page. It filters to failing
        // workstations matching the group's search text, which makes the count a link to exactly
        // those rows.
        FleetQuery them;
        them.status = FleetStatus::Failing;
        them.search = g.search();
        out += "<tr class=\"g\"><td class=\"r\"><a href=\"" + htmlEscaped(fleetUrl(them)) + "\">" +
               std::to_string(g.workstations) + "</a></td><td class=\"h\">" +
               htmlEscaped(g.file.empty() ? std::string("-") : g.file) + "</td><td>" +
               htmlEscaped(cutText(g.cause, rowProblemBytes)) + "</td></tr>";
    }
    out += "</tbody></table>";
    if (groups.size() > shownGroups)
        out += "<p>" + std::to_string(groups.size() - shownGroups) +
               say(l, " outros motivos (veja o CSV).", " more reasons (see the CSV).") + "</p>";
    out += "</section>";
}

// A plain GET form to /fleet. Sort and order travel as hidden fields only when they differ from
// host ascending, which keeps the URLs short. The form carries no page field, so a new search
// leaves the current page behind.
void searchForm(std::string& out, const FleetQuery& q, Language l) {
    out += "<form method=\"get\" action=\"/fleet\"><input type=\"search\" name=\"q\" value=\"" +
           htmlEscaped(q.search) + "\" placeholder=\"" +
           say(l, "máquina, pasta, identidade ou problema", "host, folder, identity or problem") +
           "\" aria-label=\"" + say(l, "Buscar", "Search") + "\"><select name=\"status\">";
    out += std::string("<option value=\"\">") + say(l, "todas", "all") + "</option>";
    for (FleetStatus s : AllStatuses)
        out += std::string("<option value=\"") + statusName(s) + "\"" +
               (q.status == s ? " selected" : "") + ">" + statusLabel(s, l) + "</option>";
    out += "</select>";
    if (q.sort != FleetSort::Host)
        out +=
            std::string("<input type=\"hidden\" name=\"sort\" value=\"") + sortName(q.sort) + "\">";
    if (q.descending)
        out += "<input type=\"hidden\" name=\"order\" value=\"desc\">";
    out += std::string("<button>") + say(l, "Buscar", "Search") + "</button>";
    // The export link keeps the filter and the sort, with the page reset to 1.
    FleetQuery csv = q;
    csv.page = 1;
    out += "<a href=\"" + htmlEscaped(fleetUrl(csv, "/fleet.csv")) + "\">" +
           say(l, "Exportar CSV", "Export CSV") + "</a></form>";
}

// A column's head: a link that sorts by it, the other way when it sorts already.
void sortHead(std::string& out, const FleetQuery& q, FleetSort sort, const char* label) {
    // Clicking the column already sorted flips its direction; any other column starts ascending.
    // Both go back to page 1.
    FleetQuery by = q;
    by.sort = sort;
    by.descending = q.sort == sort && !q.descending;
    by.page = 1;
    out += "<th><a href=\"" + htmlEscaped(fleetUrl(by)) + "\">" + label +
           (q.sort == sort ? (q.descending ? " ▼" : " ▲") : "") + "</a></th>";
}

// One table row. The hostname links to the workstation's own page by its identity, and the full
// hostname appears as a tooltip because the cell can be cut off.
void row(std::string& out, const WorkstationView& w, qint64 now, Language l) {
    out += "<tr><td class=\"h\" title=\"" + htmlEscaped(w.last.hostname) + "\"><a href=\"/fleet/" +
           htmlEscaped(w.workstation) + "\">" + htmlEscaped(w.last.hostname) +
           "</a></td><td class=\"t\">" + timeSpan(w.lastSeen, now, l) + "</td><td class=\"r\">" +
           releaseText(w.last.release, l) + "</td><td class=\"s " + statusName(w.status) + "\">" +
           statusLabel(w.status, l) + "</td><td class=\"p\">";
    if (!w.lastProblem.empty()) {
        // A problem that is no longer current is shown grey and italic, led by "resolved".
        const bool current = problemIsCurrent(w);
        // Its time first: a long problem is cut at the row's end, never its time.
        out += current ? "<span>" : "<span class=\"past\"><em>";
        if (!current)
            out += say(l, "resolvido ", "resolved ");
        out += timeSpan(w.lastProblemAt, now, l) + (current ? ": " : ":</em> ") +
               htmlEscaped(cutText(w.lastProblem, rowProblemBytes)) + "</span>";
    }
    // The differing-files note follows the problem after a " · ", and is cut to the same length as
    // the problem.
    const std::string differing = differingText(w.last, l);
    if (!differing.empty())
        out +=
            (w.lastProblem.empty() ? "" : " · ") + htmlEscaped(cutText(differing, rowProblemBytes));
    out += "</td></tr>";
}

// Prints "first–last of total" (or that nothing matched) plus previous and next links; pages are
// numbered from 1.
void pageLinks(std::string& out, const FleetQuery& q, std::size_t rows, std::size_t pages,
               Language l) {
    const std::size_t first = (q.page - 1) * FleetPageRows;
    out += "<p class=\"counts\">";
    if (rows == 0) {
        out += say(l, "Nenhuma estação encontrada.", "No workstation found.");
    } else {
        // On page 3 this shows rows 2*FleetPageRows+1 through min(rows, 3*FleetPageRows).
        out += "<span>" + std::to_string(first + 1) + "–" +
               std::to_string(std::min(rows, first + FleetPageRows)) + say(l, " de ", " of ") +
               std::to_string(rows) + "</span>";
    }
    if (q.page > 1) {
        FleetQuery previous = q;
        // Clamped to the last real page, and to at least 1: with 4 pages, a link from page 9 goes
        // back to page 4, not to page 8.
        previous.page = std::min(q.page - 1, std::max<std::size_t>(pages, 1));
        out += "<a href=\"" + htmlEscaped(fleetUrl(previous)) + "\" rel=\"prev\">" +
               say(l, "← anteriores", "← previous") + "</a>";
    }
    // Offered only while a later page exists.
    if (q.page < pages) {
        FleetQuery next = q;
        next.page = q.page + 1;
        out += "<a href=\"" + htmlEscaped(fleetUrl(next)) + "\" rel=\"next\">" +
               say(l, "seguintes →", "next →") + "</a>";
    }
    out += "</p>";
}

// Lists workstations whose reports are being refused; every pointer passed in has waiting set,
// which the caller checks before adding it.
void waitingSection(std::string& out, const std::vector<const WorkstationView*>& waiting,
                    Language l) {
    out += "<h2>";
    out += say(l, "Aguardando liberação", "Waiting to be let back in");
    out += "</h2><section><p>";
    out += say(l,
               "Estações registradas cujos relatórios chegam sem o seu segredo (reinstaladas?). "
               "<code>quorvia-fleet --reset MÁQUINA URL</code> libera as de uma máquina.",
               "Registered workstations whose reports come without their secret (reinstalled?). "
               "<code>quorvia-fleet --reset HOST URL</code> lets a host's back in.");
    out += "</p><div class=\"scroll\"><table>";
    headingRow(out, l,
               {{"Máquina", "Host"},
                {"Identidade", "Workstation"},
                {"Pasta", "Folder"},
                {"Primeira recusa", "First refused"},
                {"Última recusa", "Last refused"},
                {"Recusados", "Refused"}});
    out += "<tbody>";
    for (const WorkstationView* w : waiting)
        out += "<tr><td>" + htmlEscaped(w->waiting->hostname) + "</td><td><a href=\"/fleet/" +
               htmlEscaped(w->workstation) + "\"><code>" + htmlEscaped(w->workstation) +
               "</code></a></td><td>" + htmlEscaped(w->waiting->folder) + "</td><td>" +
               when(w->waiting->firstRefused) + "</td><td>" + when(w->waiting->lastRefused) +
               "</td><td>" + std::to_string(w->waiting->refused) + "</td></tr>";
    out += "</tbody></table></div></section>";
}

} // namespace

// Splits the selection into normal rows, which are paged, and waiting workstations, which all
// appear unpaged in their own section. The header count and the progress section use the whole
// fleet, not the selection.
QByteArray fleetPage(const std::vector<WorkstationView>& all, const FleetPageInput& in) {
    const Language l = in.language;
    const FleetQuery& q = in.query;
    std::vector<const WorkstationView*> selected = selectWorkstations(all, q);
    std::vector<const WorkstationView*> rows, waiting;
    rows.reserve(selected.size());
    for (const WorkstationView* w : selected)
        (w->waiting ? waiting : rows).push_back(w);
    // Ceiling division: 0 rows give 0 pages, and 1 to FleetPageRows rows give 1 page.
    const std::size_t pages = (rows.size() + FleetPageRows - 1) / FleetPageRows;

    std::string out;
    // A rough size guess so that most pages build without reallocating.
    out.reserve(8192 + std::min(rows.size(), FleetPageRows) * 600);
    head(out, say(l, "Estações de trabalho", "Fleet"), l);
    out += "<header><h1>" + std::string(say(l, "Estações de trabalho: ", "Fleet: ")) +
           std::to_string(all.size()) + say(l, " estações", " workstations") + "</h1><p>" +
           say(l, "Agora: ", "Now: ") + when(in.now) + "</p></header><main>";
    progress(out, all, in);
    failingReasons(out, all, l);
    out += "<h2>";
    out += say(l, "Estações", "Workstations");
    if (q.status)
        out += std::string(" — ") + statusLabel(*q.status, l);
    out += "</h2><section>";
    searchForm(out, q, l);
    // The counts line always appears above the table; the copy below it appears only when there is
    // more than one page.
    pageLinks(out, q, rows.size(), pages, l);
    out += "<div class=\"scroll\"><table class=\"ws\"><thead><tr>";
    sortHead(out, q, FleetSort::Host, say(l, "Máquina", "Host"));
    sortHead(out, q, FleetSort::LastSeen, say(l, "Visto", "Last seen"));
    sortHead(out, q, FleetSort::Release, say(l, "Versão", "Release"));
    sortHead(out, q, FleetSort::Status, say(l, "Situação", "Status"));
    out += "<th>";
    out += say(l, "Último problema", "Last problem");
    out += "</th></tr></thead><tbody>";
    // A page beyond the end leaves the loop empty, so the table body has no rows.
    const std::size_t first = (q.page - 1) * FleetPageRows;
    for (std::size_t i = first; i < rows.size() && i < first + FleetPageRows; ++i)
        row(out, *rows[i], in.now, l);
    out += "</tbody></table></div>";
    if (pages > 1)
        pageLinks(out, q, rows.size(), pages, l);
    out += "</section>";
    if (!waiting.empty())
        waitingSection(out, waiting, l);
    out += "</main></body></html>\n";
    return bytes(out);
}

} // namespace server
