/*
 * Turns the server's fleet JSON into a plain-text table for a terminal, and reads the ids out of a
 * reset answer. fleetTable parses the entries and builds one row per workstation, passing each
 * cell through printable. It pads every column but the last to its widest cell and ends with a
 * count per status. resetWorkstations reads the workstations array without throwing.
 */
#include "fleet_table.h"

#include "protocol/fleet_entry.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QStringList>

#include <algorithm>
#include <map>

using namespace Qt::StringLiterals;

namespace fleet_command {

namespace {

QString orDash(const std::string& text) {
    return text.empty() ? QStringLiteral("-") : QString::fromStdString(text);
}

// What a terminal shows as it is: no control character, one line.
QString printable(QString text, qsizetype width) {
    // Control and format characters become '?', so a cell cannot move the cursor or break the
    // line.
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u'?';
    // Text longer than width is cut to width - 1 characters plus '~': with width 12, an
    // 18-character status becomes 11 characters and '~'. A width of 0 leaves the length alone.
    if (width > 0 && text.size() > width)
        text = text.left(width - 1) + u'~';
    return text;
}

// The last column: the problem, how many installed files differ, or why a
// waiting workstation waits.
QString problemOf(const protocol::FleetEntry& w) {
    // A waiting workstation shows only why it waits; a recorded problem or any differing files are
    // not shown for it.
    if (w.status == protocol::WaitingStatus)
        return QStringLiteral("%1 reports refused since %2: --reset lets it back in")
            .arg(w.refused)
            .arg(orDash(w.firstRefusedAt));
    QStringList parts;
    if (!w.lastProblem.empty())
        parts << QString::fromStdString(w.lastProblem);
    if (w.differing > 0) {
        QString differing = QStringLiteral("%1 installed %2 differ")
                                .arg(w.differing)
                                .arg(w.differing == 1 ? u"file"_s : u"files"_s);
        // Only the first differing file is named. With 3 differing and a.dll first, the text is "3
        // installed files differ: a.dll, ...".
        if (!w.differingFiles.empty())
            differing += u": "_s + QString::fromStdString(w.differingFiles.front()) +
                         (w.differing > 1 ? u", ..."_s : QString());
        parts << differing;
    }
    return parts.isEmpty() ? QStringLiteral("-") : parts.join(u"; "_s);
}

} // namespace

QString fleetTable(const QByteArray& fleetJson) {
    std::vector<protocol::FleetEntry> entries;
    try {
        entries = protocol::parseFleetEntries(
            std::string_view(fleetJson.constData(), static_cast<std::size_t>(fleetJson.size())));
    } catch (const protocol::EBadFleetEntry& e) {
        // Parse errors of the entries are passed on as EFleetAnswer, carrying their message.
        throw EFleetAnswer(e.what());
    }
    const QStringList heads{QStringLiteral("HOST"), QStringLiteral("RELEASE"),
                            QStringLiteral("STATUS"), QStringLiteral("LAST SEEN"),
                            QStringLiteral("LAST PROBLEM")};
    QList<QStringList> rows;
    // An ordered map, so the summary lists statuses sorted by their text; each status is counted
    // after being cut to 12 characters.
    std::map<QString, int> byStatus;
    for (const protocol::FleetEntry& w : entries) {
        const QString status = printable(orDash(w.status), 12);
        ++byStatus[status];
        const bool waiting = w.status == protocol::WaitingStatus;
        rows.append({printable(orDash(w.hostname), 40),
                     printable(w.release ? QString::number(*w.release) : u"-"_s, 12), status,
                     printable(orDash(waiting ? w.lastRefusedAt : w.lastSeen), 20),
                     printable(problemOf(w), 80)});
    }
    QList<qsizetype> widths;
    for (const QString& head : heads)
        widths.append(head.size());
    // The last column is left out of the widths, so a long problem does not pad every other row.
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size() - 1; ++i)
            widths[i] = std::max(widths[i], row[i].size());
    QString out;
    const auto line = [&](const QStringList& cells) {
        QString text;
        for (qsizetype i = 0; i < cells.size(); ++i)
            text += i + 1 < cells.size() ? cells[i].leftJustified(widths[i] + 2) : cells[i];
        // trimmed() drops blanks at both ends of the joined line.
        out += text.trimmed() + u'\n';
    };
    line(heads);
    for (const QStringList& row : rows)
        line(row);
    QStringList counts;
    for (const auto& [status, n] : byStatus)
        counts << QStringLiteral("%1 %2").arg(status).arg(n);
    // The closing line looks like "3 workstations: A 2, B 1" for statuses A and B; with no rows,
    // only "0 workstations" is written.
    out += QStringLiteral("%1 workstations").arg(rows.size());
    if (!counts.isEmpty())
        out += QStringLiteral(": ") + counts.join(QStringLiteral(", "));
    return out + u'\n';
}

QStringList resetWorkstations(const QByteArray& resetJson) {
    // Parsed with exceptions off: bad JSON gives a discarded value, which is not an object, so an
    // empty list comes back.
    const nlohmann::json json = nlohmann::json::parse(
        resetJson.constData(), resetJson.constData() + resetJson.size(), nullptr, false);
    QStringList ids;
    if (!json.is_object())
        return ids;
    const auto it = json.find("workstations");
    if (it == json.end() || !it->is_array())
        return ids;
    // Entries that are not strings are skipped; each id is cleaned by printable with no width
    // limit.
    for (const nlohmann::json& id : *it)
        if (id.is_string())
            ids << printable(QString::fromStdString(id.get<std::string>()), 0);
    return ids;
}

} // namespace fleet_command
