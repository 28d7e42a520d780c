#include "fleet_table.h"

#include <nlohmann/json.hpp>

#include <QList>
#include <QStringList>

#include <algorithm>
#include <map>

namespace fleet_command {

namespace {

using Json = nlohmann::json;

QString field(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return QStringLiteral("-");
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    if (it->is_number_unsigned())
        return QString::number(it->get<quint64>());
    throw EFleetAnswer(std::string("\"") + name + "\" is neither text nor a number");
}

// What a terminal shows as it is: no control character, one line.
QString printable(QString text, qsizetype width) {
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u'?';
    if (width > 0 && text.size() > width)
        text = text.left(width - 1) + u'~';
    return text;
}

} // namespace

QString fleetTable(const QByteArray& fleetJson) {
    const Json json = Json::parse(fleetJson.constData(), fleetJson.constData() + fleetJson.size(),
                                  nullptr, false);
    if (json.is_discarded() || !json.is_array())
        throw EFleetAnswer("the answer is not a JSON array of workstations");
    const QStringList heads{QStringLiteral("HOST"), QStringLiteral("RELEASE"),
                            QStringLiteral("STATUS"), QStringLiteral("LAST SEEN"),
                            QStringLiteral("LAST PROBLEM")};
    QList<QStringList> rows;
    std::map<QString, int> byStatus;
    for (const Json& w : json) {
        if (!w.is_object())
            throw EFleetAnswer("a workstation is not a JSON object");
        const QString status = printable(field(w, "status"), 12);
        ++byStatus[status];
        rows.append({printable(field(w, "hostname"), 40), printable(field(w, "release"), 12),
                     status, printable(field(w, "lastSeen"), 20),
                     printable(field(w, "lastProblem"), 80)});
    }
    QList<qsizetype> widths;
    for (const QString& head : heads)
        widths.append(head.size());
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size() - 1; ++i)
            widths[i] = std::max(widths[i], row[i].size());
    QString out;
    const auto line = [&](const QStringList& cells) {
        QString text;
        for (qsizetype i = 0; i < cells.size(); ++i)
            text += i + 1 < cells.size() ? cells[i].leftJustified(widths[i] + 2) : cells[i];
        out += text.trimmed() + u'\n';
    };
    line(heads);
    for (const QStringList& row : rows)
        line(row);
    QStringList counts;
    for (const auto& [status, n] : byStatus)
        counts << QStringLiteral("%1 %2").arg(status).arg(n);
    out += QStringLiteral("%1 workstations").arg(rows.size());
    if (!counts.isEmpty())
        out += QStringLiteral(": ") + counts.join(QStringLiteral(", "));
    return out + u'\n';
}

} // namespace fleet_command
