/*
 * Turns a run summary into a compact JSON object and reads one back. Counts, elapsed time and
 * failures are always written, other fields only when set, and the reader gives each absent
 * optional field its empty or false default. The reader returns nothing, never throwing, for text
 * that is not a JSON object, a missing or mistyped required field, an unknown kind or an
 * unreadable expiry time. Ordered JSON keeps keys in the order they are written.
 */
#include "update/run_summary_json.h"
#include "platform/datetime.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

namespace update {

namespace {

using json = nlohmann::ordered_json;

// One table serves both directions, so a kind is written and read by the same name.
constexpr std::pair<TUnverifiedFile::Kind, const char*> KindNames[] = {
    {TUnverifiedFile::Kind::Changed, "changed"},
    {TUnverifiedFile::Kind::Unlisted, "unlisted"},
    {TUnverifiedFile::Kind::Unchecked, "unchecked"},
    {TUnverifiedFile::Kind::Missing, "missing"},
};

const char* kindName(TUnverifiedFile::Kind kind) {
    for (const auto& [known, name] : KindNames)
        if (known == kind)
            return name;
    // Reached only for a value outside the table.
    return "changed";
}

TUnverifiedFile::Kind kindNamed(const QString& name) {
    for (const auto& [kind, known] : KindNames)
        if (name == QLatin1String(known))
            return kind;
    // An unknown kind name throws; runSummaryFromJson catches it and rejects the whole summary.
    throw std::invalid_argument("kind");
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

QString text(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end())
        return {};
    // Absent gives an empty string, but present and not a string, null included, throws.
    if (!it->is_string())
        throw std::invalid_argument(name);
    return QString::fromStdString(it->get<std::string>());
}

int count(const json& object, const char* name) {
    // Required: at() throws when the field is absent, and a non-integer such as 3.0 or "3" throws
    // as well.
    const json& value = object.at(name);
    if (!value.is_number_integer())
        throw std::invalid_argument(name);
    return value.get<int>();
}

} // namespace

QByteArray runSummaryJson(const RunSummary& summary, const QString& error) {
    json failures = json::array();
    for (const FileFailure& failure : summary.failures) {
        json entry = {{"file", utf8(failure.file)}, {"error", utf8(failure.error)}};
        if (failure.notSigned)
            entry["notSigned"] = true;
        failures.push_back(std::move(entry));
    }
    json object = {{"checked", summary.checked},
                   {"stale", summary.stale},
                   {"fetched", summary.fetched},
                   {"failed", summary.failed},
                   {"missing", summary.missingModule.isEmpty() ? 0 : 1},
                   {"elapsedMs", summary.elapsedMs},
                   {"failures", failures}};
    // Byte counts only when something was queued; the reader defaults both to 0.
    if (summary.bytesQueued > 0) {
        object["bytesQueued"] = summary.bytesQueued;
        object["bytesDone"] = summary.bytesDone;
    }
    if (!summary.module.isEmpty()) {
        object["module"] = utf8(summary.module);
        object["moduleInPlace"] = summary.moduleInPlace;
    }
    // An outage: the central copy could not be listed, what is installed was used.
    if (!summary.unreachable.isEmpty()) {
        object["offline"] = true;
        object["unreachable"] = utf8(summary.unreachable);
    }
    if (summary.release != 0)
        object["release"] = summary.release;
    if (!summary.missingModule.isEmpty())
        object["missingModule"] = utf8(summary.missingModule);
    if (summary.centralHoldsNone)
        object["centralHoldsNone"] = true;
    // differ is written, possibly empty, whenever the manifest had a problem, even with no
    // unverified files.
    if (!summary.unverified.isEmpty() || !summary.manifestProblem.isEmpty()) {
        json differ = json::array();
        for (const TUnverifiedFile& file : summary.unverified)
            differ.push_back({{"file", utf8(file.fileName)},
                              {"problem", utf8(file.problem)},
                              {"kind", kindName(file.kind)},
                              {"blocking", file.blocking}});
        object["differ"] = differ;
    }
    if (!summary.manifestProblem.isEmpty())
        object["manifestProblem"] = utf8(summary.manifestProblem);
    if (summary.manifestOlder)
        object["olderRelease"] = true;
    if (summary.manifestExpired) {
        object["expired"] = true;
        // The reader parses this text with Qt::ISODate and rejects the summary if it fails.
        object["expiredAt"] = utf8(platform::utcText(*summary.manifestExpired));
    }
    if (summary.refused)
        object["refused"] = {{"status", summary.refused->status},
                             {"error", utf8(summary.refused->error)},
                             {"detail", utf8(summary.refused->detail)}};
    if (!error.isEmpty())
        object["error"] = utf8(error);
    // dump() without an indent gives the object on a single line.
    return QByteArray::fromStdString(object.dump());
}

std::optional<RunSummary> runSummaryFromJson(const QByteArray& bytes) {
    // Exceptions are off, so bad JSON yields a discarded value, which is not an object and gives
    // nullopt.
    const json object =
        json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    try {
        RunSummary summary;
        summary.checked = count(object, "checked");
        summary.stale = count(object, "stale");
        summary.fetched = count(object, "fetched");
        summary.failed = count(object, "failed");
        const json& elapsed = object.at("elapsedMs");
        if (!elapsed.is_number_integer())
            return std::nullopt;
        summary.elapsedMs = elapsed.get<qint64>();
        // failures is required; each entry's notSigned defaults to false.
        for (const json& failure : object.at("failures"))
            summary.failures.append(
                {text(failure, "file"), text(failure, "error"), failure.value("notSigned", false)});
        summary.bytesQueued = object.value("bytesQueued", qint64{0});
        summary.bytesDone = object.value("bytesDone", qint64{0});
        summary.module = text(object, "module");
        summary.moduleInPlace = object.value("moduleInPlace", false);
        summary.unreachable = text(object, "unreachable");
        summary.release = object.value("release", std::uint64_t{0});
        summary.missingModule = text(object, "missingModule");
        summary.centralHoldsNone = object.value("centralHoldsNone", false);
        // blocking defaults to true when absent, unlike the other flags.
        if (const auto differ = object.find("differ"); differ != object.end())
            for (const json& file : *differ)
                summary.unverified.append({text(file, "file"), text(file, "problem"),
                                           kindNamed(text(file, "kind")),
                                           file.value("blocking", true)});
        summary.manifestProblem = text(object, "manifestProblem");
        summary.manifestOlder = object.value("olderRelease", false);
        // With expired set, a missing expiredAt reads as empty text, an invalid time, and gives
        // nullopt.
        if (object.value("expired", false)) {
            const QDateTime at = QDateTime::fromString(text(object, "expiredAt"), Qt::ISODate);
            if (!at.isValid())
                return std::nullopt;
            // Kept as seconds since the epoch, so any fraction of a second is lost.
            summary.manifestExpired = at.toSecsSinceEpoch();
        }
        if (const auto refused = object.find("refused"); refused != object.end())
            summary.refused = RefusedListing{count(*refused, "status"), text(*refused, "error"),
                                             text(*refused, "detail")};
        return summary;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace update
