/*
 * Turns the list of workstation views into what the fleet pages and exports show: it parses and
 * rebuilds the page's query string, filters and sorts the workstations, groups failures, counts
 * release uptake and formats times and cells. A request flows through parseFleetQuery, then
 * selectWorkstations with the resulting FleetQuery, and fleetUrl writes the same query back into
 * links. preferredLanguage reads the Accept-Language header to choose between Portuguese and
 * English text, and the text helpers fold only ASCII letters.
 */
#include "server/fleet_view.h"

#include <QByteArray>

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

namespace server {

namespace {

// ASCII only: bytes of UTF-8 characters pass unchanged, so only A to Z are folded.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// The needle must already be lowered; only the haystack is folded during the search.
bool containsLowered(std::string_view haystack, const std::string& needle) {
    if (needle.size() > haystack.size())
        return false;
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return lower(a) == b; }) != haystack.end();
}

// The worst first: what needs the administrator comes to the top.
int severity(FleetStatus status) {
    switch (status) {
    case FleetStatus::Failing:
        return 0;
    case FleetStatus::Waiting:
        return 1;
    case FleetStatus::Offline:
        return 2;
    case FleetStatus::Behind:
        return 3;
    case FleetStatus::Current:
        return 4;
    }
    // Reached only for a value outside the enumerators.
    return 5;
}

// The waiting entry's hostname is used only when the last report gives none.
const std::string& hostOf(const WorkstationView& w) {
    return w.waiting && w.last.hostname.empty() ? w.waiting->hostname : w.last.hostname;
}

// Strips spaces and tabs only; an all-blank input gives an empty string.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

// An RFC 9110 weight: 0 to 1 with at most three decimals; nullopt when unreadable.
std::optional<int> weightOf(std::string_view text) {
    // At most five characters caps the weight at three decimals, for example "0.125".
    if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1'))
        return std::nullopt;
    int thousandths = (text[0] - '0') * 1000;
    if (text.size() > 1) {
        if (text[1] != '.')
            return std::nullopt;
        int scale = 100;
        for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            // Each digit adds at a falling scale: "0.5" gives 500 and "1.000" gives 1000, while
            // "1.5" reaches 1500 and is rejected below.
            thousandths += (text[i] - '0') * scale;
        }
    }
    if (thousandths > 1000)
        return std::nullopt;
    return thousandths;
}

} // namespace

// These are the names parseFleetQuery accepts back, so a link from fleetUrl parses to the same
// sort.
const char* sortName(FleetSort sort) {
    switch (sort) {
    case FleetSort::Host:
        return "host";
    case FleetSort::LastSeen:
        return "seen";
    case FleetSort::Release:
        return "release";
    case FleetSort::Status:
        return "status";
    }
    return "host";
}

// An absent or empty parameter keeps the default; any other unknown value throws EBadFleetQuery
// with the accepted values.
FleetQuery parseFleetQuery(const std::function<std::optional<std::string>(const char*)>& param) {
    FleetQuery query;
    if (const auto q = param("q"))
        query.search = trimmed(*q);
    if (const auto status = param("status"); status && !status->empty()) {
        query.status = statusFromName(*status);
        if (!query.status)
            throw EBadFleetQuery("status is one of current, behind, failing, offline, waiting");
    }
    if (const auto sort = param("sort"); sort && !sort->empty()) {
        bool known = false;
        for (FleetSort s :
             {FleetSort::Host, FleetSort::LastSeen, FleetSort::Release, FleetSort::Status})
            if (*sort == sortName(s)) {
                query.sort = s;
                known = true;
            }
        if (!known)
            throw EBadFleetQuery("sort is one of host, seen, release, status");
    }
    if (const auto order = param("order"); order && !order->empty()) {
        if (*order != "asc" && *order != "desc")
            throw EBadFleetQuery("order is asc or desc");
        query.descending = *order == "desc";
    }
    if (const auto page = param("page"); page && !page->empty()) {
        std::size_t n = 0;
        // from_chars takes no sign and stops at the first non-digit, so "2x" leaves end short of
        // the text and throws, as do overflow and 0.
        const auto [end, error] = std::from_chars(page->data(), page->data() + page->size(), n);
        if (error != std::errc() || end != page->data() + page->size() || n == 0)
            throw EBadFleetQuery("page is a number from 1");
        query.page = n;
    }
    return query;
}

// Default values are left out, so a default query yields the bare path; a search "a b" on page 2
// gives "path?q=a%20b&page=2".
std::string fleetUrl(const FleetQuery& query, std::string_view path) {
    std::string out(path);
    char separator = '?';
    const auto add = [&](const char* name, const std::string& value) {
        out += separator;
        out += name;
        out += '=';
        out += QByteArray::fromStdString(value).toPercentEncoding().toStdString();
        separator = '&';
    };
    if (!query.search.empty())
        add("q", query.search);
    if (query.status)
        add("status", statusName(*query.status));
    if (query.sort != FleetSort::Host)
        add("sort", sortName(query.sort));
    if (query.descending)
        add("order", "desc");
    if (query.page > 1)
        add("page", std::to_string(query.page));
    return out;
}

// Case-insensitive for ASCII letters; it searches host, folder, workstation id, both problem texts
// and each failure written as "file: reason".
bool matchesSearch(const WorkstationView& w, std::string_view search) {
    if (search.empty())
        return true;
    const std::string needle = lowered(search);
    if (containsLowered(hostOf(w), needle) || containsLowered(w.last.folder, needle) ||
        containsLowered(w.workstation, needle) || containsLowered(w.lastProblem, needle) ||
        containsLowered(w.last.problem, needle))
        return true;
    for (const FleetFailure& f : w.last.failures)
        if (containsLowered(f.file + ": " + f.reason, needle))
            return true;
    return false;
}

// Returns pointers into all, which stay valid only while that vector is unchanged.
std::vector<const WorkstationView*> selectWorkstations(const std::vector<WorkstationView>& all,
                                                       const FleetQuery& query) {
    std::vector<const WorkstationView*> out;
    out.reserve(all.size());
    for (const WorkstationView& w : all)
        if ((!query.status || w.status == *query.status) && matchesSearch(w, query.search))
            out.push_back(&w);
    const auto key = [&query](const WorkstationView* w) {
        switch (query.sort) {
        case FleetSort::Host:
            return qint64{0};
        case FleetSort::LastSeen:
            return w->lastSeen;
        case FleetSort::Release:
            // A workstation with no known release gets -1, so it comes first ascending and last
            // descending.
            return w->last.release ? static_cast<qint64>(*w->last.release) : qint64{-1};
        case FleetSort::Status:
            return qint64{severity(w->status)};
        }
        return qint64{0};
    };
    // Ties stay in host order whichever way the column goes.
    std::stable_sort(out.begin(), out.end(),
                     [&](const WorkstationView* a, const WorkstationView* b) {
                         const qint64 ka = key(a), kb = key(b);
                         if (ka != kb)
                             return query.descending ? ka > kb : ka < kb;
                         // Host sort has a constant key, so it is decided entirely here, by host
                         // and then workstation id.
                         const auto ta = std::tie(hostOf(*a), a->workstation);
                         const auto tb = std::tie(hostOf(*b), b->workstation);
                         if (query.sort == FleetSort::Host && query.descending)
                             return tb < ta;
                         return ta < tb;
                     });
    return out;
}

// True when the last report still has a problem text and the problem time is not older than the
// last contact.
bool problemIsCurrent(const WorkstationView& w) {
    return !reportProblem(w.last).empty() && w.lastProblemAt >= w.lastSeen;
}

// Counts, among Failing workstations only, how many share each (file, reason); a workstation
// counts once per distinct pair.
std::vector<ProblemGroup> problemGroups(const std::vector<WorkstationView>& all) {
    std::map<std::pair<std::string, std::string>, std::size_t> counts;
    for (const WorkstationView& w : all) {
        if (w.status != FleetStatus::Failing)
            continue;
        std::set<std::pair<std::string, std::string>> reasons;
        for (const FleetFailure& f : w.last.failures)
            reasons.emplace(f.file, f.reason);
        // The general problem, with an empty file, is added when no failures are listed or when an
        // explicit problem is set.
        if (reasons.empty() || !w.last.problem.empty())
            reasons.emplace(std::string(), reportProblem(w.last));
        for (const auto& reason : reasons)
            ++counts[reason];
    }
    std::vector<ProblemGroup> groups;
    groups.reserve(counts.size());
    for (const auto& [reason, n] : counts)
        groups.push_back(ProblemGroup{reason.first, reason.second, n});
    // Largest groups first; equal counts keep the map's order, by file and then reason.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const ProblemGroup& a, const ProblemGroup& b) {
                         return a.workstations > b.workstations;
                     });
    return groups;
}

ReleaseProgress releaseProgress(const std::vector<WorkstationView>& all,
                                std::optional<quint64> served, std::optional<qint64> firstSeen) {
    ReleaseProgress p;
    p.release = served;
    p.firstSeen = firstSeen;
    p.total = all.size();
    for (const WorkstationView& w : all) {
        ++p.byStatus[w.status];
        // Counts a workstation as on the release only when a served release is given and matches
        // exactly.
        if (served && w.last.release == served)
            ++p.onRelease;
    }
    return p;
}

// Keeps the highest weight seen for pt, en and "*", matched by primary subtag so "pt-BR" counts as
// pt; an item with an unreadable weight is dropped.
Language preferredLanguage(std::string_view header) {
    std::optional<int> pt, en, any;
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        const std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        const std::size_t semicolon = item.find(';');
        const std::string range = lowered(trimmed(item.substr(0, semicolon)));
        int weight = 1000;
        bool readable = true;
        for (std::string_view rest = semicolon == std::string_view::npos
                                         ? std::string_view()
                                         : item.substr(semicolon + 1);
             !rest.empty();) {
            const std::size_t next = rest.find(';');
            const std::string parameter = trimmed(rest.substr(0, next));
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
            if (parameter.size() >= 2 && lower(parameter[0]) == 'q' && parameter[1] == '=') {
                const std::optional<int> w = weightOf(trimmed(parameter.substr(2)));
                readable = readable && w.has_value();
                // When several q parameters appear, the last one sets the weight and all must be
                // readable.
                weight = w.value_or(0);
            }
        }
        if (!readable || range.empty())
            continue;
        const std::string primary = range.substr(0, range.find('-'));
        const auto raise = [weight](std::optional<int>& slot) {
            slot = std::max(slot.value_or(0), weight);
        };
        if (primary == "pt")
            raise(pt);
        else if (primary == "en")
            raise(en);
        else if (range == "*")
            raise(any);
    }
    // "*" counts only for a language not named: "en;q=0.8, pt;q=0.5" gives 800 against 500, so
    // English.
    const int ptWeight = pt ? *pt : any.value_or(0);
    const int enWeight = en ? *en : any.value_or(0);
    // Portuguese wins ties, including a missing or empty header where both weights are 0.
    return enWeight > ptWeight ? Language::English : Language::Portuguese;
}

std::string relativeTime(qint64 then, qint64 now, Language language) {
    // A time of 0 or less means never, shown as "-".
    if (then <= 0)
        return "-";
    const bool pt = language == Language::Portuguese;
    // A time in the future counts as no time ago, so it reads as just now.
    const qint64 ago = std::max<qint64>(0, now - then);
    std::string amount;
    if (ago < 60)
        return pt ? "agora" : "just now";
    if (ago < 3600)
        amount = std::to_string(ago / 60) + " min";
    else if (ago < qint64{48} * 3600)
        amount = std::to_string(ago / 3600) + " h";
    else {
        const qint64 days = ago / 86400;
        amount = std::to_string(days) + (pt ? " dias" : " days");
    }
    return pt ? "há " + amount : amount + " ago";
}

// A leading =, +, -, @, tab or carriage return gets an apostrophe so spreadsheets do not read the
// cell as a formula.
std::string csvField(std::string_view text) {
    std::string cell;
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r'))
        cell += '\'';
    cell += text;
    // Quoted only when it holds a comma, quote, CR or LF, with inner quotes doubled: a"b,c becomes
    // "a""b,c".
    if (cell.find_first_of(",\"\r\n") == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The result can exceed maxBytes by the bytes of the ellipsis.
std::string cutText(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return std::string(text);
    std::size_t end = maxBytes;
    // Back to the start of a UTF-8 character: never half of one.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end)) + "…";
}

} // namespace server
