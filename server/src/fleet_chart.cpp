// The uptake chart of the fleet page: drawn here as inline SVG, as the page
// runs no script and loads nothing.

#include "server/fleet_pages.h"

#include "fleet_html.h"

#include <algorithm>
#include <set>

namespace server {

namespace {

// The chart covers this many days ending today, both ends included, so the first day is today
// minus 29.
constexpr int chartDays = 30;
// Only the four highest release numbers seen in the window get a line; any others are left out of
// the plot.
constexpr std::size_t chartReleases = 4;
// Pixel margins of the 600 by 170 view box, which leave a plot area 550 wide and 120 high.
constexpr int width = 600, height = 170, left = 40, right = 10, top = 10, bottom = 40;
// The launcher's blues first: the newest release is the boldest line.
constexpr const char* colours[chartReleases] = {"#1F78C8", "#144E86", "#d4a017", "#8A95A3"};

} // namespace

// Returns an empty string when no tally falls inside the window, so the caller can append the
// result unconditionally.
std::string uptakeChart(const std::vector<DayTally>& tallies, qint64 now, Language l) {
    // Whole UTC days since the epoch, matching the day numbers the tallies carry.
    const qint64 today = now / 86400;
    const qint64 first = today - (chartDays - 1);
    // std::greater keeps the highest release first, so the first line drawn gets colours[0] and
    // the thicker stroke.
    std::set<quint64, std::greater<>> releases;
    // Starting at 1 keeps y from dividing by zero when every tally is zero. The scale also counts
    // releases that are not drawn.
    quint64 most = 1;
    for (const DayTally& t : tallies)
        if (t.day >= first && t.day <= today) {
            releases.insert(t.release);
            most = std::max(most, t.workstations);
        }
    if (releases.empty())
        return {};
    // Maps a day to its horizontal pixel by integer division: the first day gives 40, today gives
    // 40 + 29*550/29 = 590, and day first+15 gives 40 + 8250/29 = 324.
    const auto x = [first](qint64 day) {
        return left + static_cast<int>((day - first) * (width - left - right) / (chartDays - 1));
    };
    // Maps a count so that most sits at the top (10) and 0 sits at the bottom (130). most - n
    // cannot wrap, because most is at least every count inside the window.
    const auto y = [most](quint64 n) {
        return top + static_cast<int>((most - n) * (height - top - bottom) / most);
    };
    std::string out = "<svg viewBox=\"0 0 " + std::to_string(width) + ' ' + std::to_string(height) +
                      "\" role=\"img\" aria-label=\"" +
                      fleet_html::say(l, "Adoção das versões por dia", "Releases' uptake by day") +
                      "\"><rect x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top) +
                      "\" width=\"" + std::to_string(width - left - right) + "\" height=\"" +
                      std::to_string(height - top - bottom) +
                      "\" fill=\"#fff\" stroke=\"#C3CCD6\"/>";
    const auto text = [&out](int tx, int ty, const char* anchor, const std::string& s) {
        out += "<text x=\"" + std::to_string(tx) + "\" y=\"" + std::to_string(ty) +
               "\" font-size=\"11\" fill=\"#333D48\" text-anchor=\"" + anchor + "\">" + s +
               "</text>";
    };
    // The +4 drops each label's baseline so it sits about level with its gridline.
    text(left - 4, y(most) + 4, "end", std::to_string(most));
    text(left - 4, y(0) + 4, "end", "0");
    // Only the first ten characters of the UTC text go under each end of the axis.
    text(x(first), height - bottom + 14, "start", fleet_html::when(first * 86400).substr(0, 10));
    text(x(today), height - bottom + 14, "end", fleet_html::when(today * 86400).substr(0, 10));
    std::size_t drawn = 0;
    // Points are joined in the order they appear in tallies, not re-sorted by day here.
    for (quint64 release : releases) {
        if (drawn == chartReleases)
            break;
        std::string points;
        for (const DayTally& t : tallies)
            if (t.release == release && t.day >= first && t.day <= today)
                points += std::to_string(x(t.day)) + ',' + std::to_string(y(t.workstations)) + ' ';
        const std::string colour = colours[drawn];
        out += "<polyline fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"";
        out += drawn == 0 ? "3" : "2";
        out += "\" points=\"" + points + "\"/>";
        // Legend entries sit 110 pixels apart along the bottom: 40, 150, 260 and 370.
        const int legendX = left + static_cast<int>(drawn) * 110;
        out += "<rect x=\"" + std::to_string(legendX) + "\" y=\"" + std::to_string(height - 16) +
               "\" width=\"12\" height=\"4\" fill=\"" + colour + "\"/>";
        text(legendX + 16, height - 10, "start",
             fleet_html::say(l, "versão ", "release ") + std::to_string(release));
        ++drawn;
    }
    out += "</svg>";
    return out;
}

} // namespace server
