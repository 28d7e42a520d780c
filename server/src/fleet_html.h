#pragma once

// What the fleet's HTML pages share: the head, the words of both languages and
// the way times are shown. Inside the fleet library only.

#include "server/fleet_view.h"

#include <QByteArray>

#include <initializer_list>
#include <string>
#include <string_view>

namespace server::fleet_html {

// Portuguese or English, as the page speaks.
inline const char* say(Language language, const char* portuguese, const char* english) {
    return language == Language::Portuguese ? portuguese : english;
}

// A table's heading row, "<thead><tr><th>...</th></tr></thead>", each heading
// as {portuguese, english}.
struct Heading {
    const char* portuguese;
    const char* english;
};
void headingRow(std::string& out, Language language, std::initializer_list<Heading> headings);

const char* statusLabel(FleetStatus status, Language language);
std::string releaseText(const std::optional<quint64>& release, Language language);
// The exact UTC time, or "-".
std::string when(qint64 unixSeconds);
// "há 12 min" with the exact UTC time on hover; never wraps.
std::string timeSpan(qint64 unixSeconds, qint64 now, Language language);
void head(std::string& out, std::string_view title, Language language);
// How many installed files differ from the accepted release, and the first of them.
std::string differingText(const FleetReport& report, Language language);

inline QByteArray bytes(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace server::fleet_html
