/*
 * Encodes and decodes the newline-ended JSON lines spoken over the update service's Unix socket:
 * one request line from a client, then event lines back from the service. Each builder turns a
 * Request or some event data into one compact JSON object followed by '\n', and the two parsers
 * read such a line back. The parsers reject anything that is not an object or that lacks a needed
 * field of the right type. Modes and event kinds travel as the names in two tables, so the writer
 * and the reader share one spelling. socketPath and answersFor let a client find out whether a
 * service is there to ask.
 */
#include "update/update_service_protocol.h"

#include "update/run_summary_json.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace update::service {

namespace {

using json = nlohmann::json;

// Wire names of the verification modes, used both to write and to read a request; a mode missing
// here is neither sent nor accepted.
constexpr std::pair<TVerification::Mode, const char*> ModeNames[] = {
    {TVerification::Mode::Install, "install"},
    {TVerification::Mode::Repair, "repair"},
    {TVerification::Mode::Check, "check"},
};

// Wire names of the event kinds, read by event() and parseEvent(); a kind missing here would be
// written without an "event" field and dropped by parseEvent.
constexpr std::pair<Event::Kind, const char*> EventNames[] = {
    {Event::Kind::Refused, "refused"},   {Event::Kind::Waiting, "waiting"},
    {Event::Kind::Started, "started"},   {Event::Kind::Queued, "queued"},
    {Event::Kind::Bytes, "bytes"},       {Event::Kind::File, "file"},
    {Event::Kind::Finished, "finished"}, {Event::Kind::NotPrepared, "notPrepared"},
    {Event::Kind::Recorded, "recorded"},
};

// dump() with its default indent gives compact output and escapes any newline inside strings, so
// the appended '\n' is the only line break a reader splits on.
QByteArray line(const json& object) {
    return QByteArray::fromStdString(object.dump()) + '\n';
}

// The "event" key is set after the caller's fields, so it overwrites any "event" the caller
// passed.
QByteArray event(Event::Kind kind, json fields = json::object()) {
    for (const auto& [known, name] : EventNames)
        if (known == kind)
            fields["event"] = name;
    return line(fields);
}

// The string field name of object, or nothing when it is missing or no string.
std::optional<QString> stringField(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

// An unset variable and one set to an empty value both fall back to DefaultSocketPath.
QString socketPath() {
    const QByteArray set = qgetenv(SocketVariable);
    return set.isEmpty() ? QString::fromLatin1(DefaultSocketPath) : QFile::decodeName(set);
}

// True only when the socket path holds a socket and the folder exists and is owned by an account
// other than the effective one; a folder the caller owns itself gives false.
bool answersFor(const QString& folder) {
    struct stat socket {};
    struct stat installation {};
    return ::stat(QFile::encodeName(socketPath()).constData(), &socket) == 0 &&
           S_ISSOCK(socket.st_mode) &&
           ::stat(QFile::encodeName(folder).constData(), &installation) == 0 &&
           installation.st_uid != ::geteuid();
}

QByteArray requestLine(const Request& request) {
    // sharedFiles is always written, while launched and startFollows are added only when true,
    // which is why parseRequest treats them as optional.
    json object = {{"folder", request.folder.toStdString()},
                   {"module", request.module.toStdString()},
                   {"sharedFiles", request.sharedFiles}};
    if (request.launched)
        object["launched"] = true;
    if (request.startFollows)
        object["startFollows"] = true;
    // A mode with no entry in ModeNames writes no "mode" key, and parseRequest then refuses the
    // line.
    for (const auto& [mode, name] : ModeNames)
        if (mode == request.mode)
            object["mode"] = name;
    return line(object);
}

std::variant<Request, QString> parseRequest(const QByteArray& bytes) {
    // With exceptions off, bad JSON parses to a discarded value, which is not an object, so
    // malformed bytes get the same refusal as a non-object.
    const json object =
        json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!object.is_object())
        return QStringLiteral("the request is not a JSON object");
    Request request;
    const auto folder = stringField(object, "folder");
    const auto module = stringField(object, "module");
    const auto shared = object.find("sharedFiles");
    const auto mode = stringField(object, "mode");
    // All four are required, and sharedFiles must be a JSON boolean: "sharedFiles":1 is refused,
    // not read as true.
    if (!folder || !module || shared == object.end() || !shared->is_boolean() || !mode)
        return QStringLiteral("the request lacks \"folder\", \"module\", \"sharedFiles\" or "
                              "\"mode\", or one has the wrong type");
    request.folder = *folder;
    request.module = *module;
    request.sharedFiles = shared->get<bool>();
    // Absent in the asks for a run.
    if (const auto launched = object.find("launched"); launched != object.end()) {
        if (!launched->is_boolean())
            return QStringLiteral("\"launched\" is true or false");
        request.launched = launched->get<bool>();
    }
    if (const auto follows = object.find("startFollows"); follows != object.end()) {
        if (!follows->is_boolean())
            return QStringLiteral("\"startFollows\" is true or false");
        request.startFollows = follows->get<bool>();
    }
    // The whole table is scanned; the names differ, so at most one entry matches.
    bool knownMode = false;
    for (const auto& [value, name] : ModeNames)
        if (*mode == QLatin1String(name)) {
            request.mode = value;
            knownMode = true;
        }
    // The match is case-sensitive: "Install" is an unknown mode, and the refusal quotes it back.
    if (!knownMode)
        return QStringLiteral("unknown mode \"%1\"").arg(*mode);
    return request;
}

QByteArray refusedLine(const QString& reason) {
    // refusedLine and notAllowedLine share the Refused kind; only the extra notAllowed flag lets
    // parseEvent tell them apart.
    return event(Event::Kind::Refused, {{"error", reason.toStdString()}});
}

QByteArray notAllowedLine(const QString& reason) {
    return event(Event::Kind::Refused, {{"error", reason.toStdString()}, {"notAllowed", true}});
}

QString notAllowedText(const QString& account, const QString& group, const QString& folder) {
    return QStringLiteral("the account %1 is not in the group %2, whose members may ask for "
                          "updates of %3")
        .arg(account, group, folder);
}

QByteArray waitingLine() {
    return event(Event::Kind::Waiting);
}

QByteArray startedLine() {
    return event(Event::Kind::Started);
}

QByteArray queuedLine(int checked, int stale) {
    return event(Event::Kind::Queued, {{"checked", checked}, {"stale", stale}});
}

QByteArray bytesLine(qint64 done, qint64 queued) {
    return event(Event::Kind::Bytes, {{"done", done}, {"queued", queued}});
}

// The error is sent even when succeeded is true, because parseEvent requires it on every file
// event.
QByteArray fileLine(const QString& file, bool succeeded, const QString& error) {
    return event(
        Event::Kind::File,
        {{"file", file.toStdString()}, {"succeeded", succeeded}, {"error", error.toStdString()}});
}

QByteArray finishedLine(const RunSummary& summary) {
    // The summary goes as it is written for scripts: one form for both.
    const QByteArray object = runSummaryJson(summary, QString());
    // Built by hand rather than through event(), so the bytes from runSummaryJson are embedded as
    // they are; parseEvent finds fields by key, so the order of "event" and "summary" does not
    // matter.
    return QByteArrayLiteral("{\"event\":\"finished\",\"summary\":") + object + "}\n";
}

QByteArray notPreparedLine(const QString& error) {
    return event(Event::Kind::NotPrepared, {{"error", error.toStdString()}});
}

QByteArray recordedLine() {
    return event(Event::Kind::Recorded);
}

// Returns nothing for any line it cannot use: bad JSON, no known event name, or a field that kind
// needs missing or of the wrong type. Fields the kind does not use keep Event's defaults.
std::optional<Event> parseEvent(const QByteArray& bytes) {
    const json object =
        json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    const auto name = stringField(object, "event");
    if (!name)
        return std::nullopt;
    Event parsed;
    bool known = false;
    for (const auto& [kind, text] : EventNames)
        if (*name == QLatin1String(text)) {
            parsed.kind = kind;
            known = true;
        }
    if (!known)
        return std::nullopt;
    // is_number_integer accepts signed and unsigned JSON integers but not a float such as 3.0, so
    // "checked":3.0 drops the event.
    const auto integer = [&](const char* field) -> std::optional<int> {
        const auto it = object.find(field);
        if (it == object.end() || !it->is_number_integer())
            return std::nullopt;
        return it->get<int>();
    };
    switch (parsed.kind) {
    case Event::Kind::Refused:
    case Event::Kind::NotPrepared: {
        const auto error = stringField(object, "error");
        if (!error)
            return std::nullopt;
        parsed.text = *error;
        const auto notAllowed = object.find("notAllowed");
        // notAllowed counts only on Refused. When it is absent or not a boolean it reads as false
        // instead of rejecting the line.
        parsed.notAllowed = parsed.kind == Event::Kind::Refused && notAllowed != object.end() &&
                            notAllowed->is_boolean() && notAllowed->get<bool>();
        break;
    }
    case Event::Kind::Waiting:
    case Event::Kind::Started:
    case Event::Kind::Recorded:
        break;
    case Event::Kind::Queued: {
        const auto checked = integer("checked");
        const auto stale = integer("stale");
        if (!checked || !stale)
            return std::nullopt;
        parsed.checked = *checked;
        parsed.stale = *stale;
        break;
    }
    case Event::Kind::Bytes: {
        const auto done = object.find("done");
        const auto queued = object.find("queued");
        if (done == object.end() || queued == object.end() || !done->is_number_integer() ||
            !queued->is_number_integer())
            return std::nullopt;
        // The byte counts are read as qint64, matching bytesLine, so totals beyond int's range
        // survive.
        parsed.bytesDone = done->get<qint64>();
        parsed.bytesQueued = queued->get<qint64>();
        break;
    }
    case Event::Kind::File: {
        const auto file = stringField(object, "file");
        const auto error = stringField(object, "error");
        const auto succeeded = object.find("succeeded");
        if (!file || !error || succeeded == object.end() || !succeeded->is_boolean())
            return std::nullopt;
        parsed.file = *file;
        parsed.text = *error;
        parsed.succeeded = succeeded->get<bool>();
        break;
    }
    case Event::Kind::Finished: {
        const auto summary = object.find("summary");
        if (summary == object.end())
            return std::nullopt;
        // The summary is dumped again and handed to runSummaryFromJson, so events and script
        // output go through one reader; a summary it cannot read drops the whole event.
        auto read = runSummaryFromJson(QByteArray::fromStdString(summary->dump()));
        if (!read)
            return std::nullopt;
        parsed.summary = std::move(*read);
        break;
    }
    }
    return parsed;
}

} // namespace update::service
