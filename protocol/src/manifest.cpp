/*
 * Reads, checks and writes the file manifest. It is a JSON object with a format number, an
 * optional release and UTC expiry, and a sorted array of files, each with name, size, SHA-256 and
 * an optional shared flag. fromJson parses through StrictReader, which refuses repeated fields and
 * deep nesting, and then checks every field. It hands the list to the Manifest constructor, which
 * checks names, sizes and digests and builds the key index that find uses. toJson writes one fixed
 * layout, which fileListDigest hashes for the files alone, and manifestDifferences compares a
 * manifest with another list of files.
 */
#include "protocol/manifest.h"
#include "platform/datetime.h"
#include "protocol/central_names.h"

#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/sha256.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace protocol {

namespace {

using Json = nlohmann::json;

// The only format number fromJson accepts and the one toJson writes.
constexpr int Format = 1;

[[noreturn]] void refuse(const QString& what) {
    throw EManifestError(QStringLiteral("malformed manifest: ") + what);
}

// Bytes shifted right by 20 give whole MiB, rounded down: 8388608 >> 20 is 8.
EManifestError tooLarge() {
    return EManifestError(
        QStringLiteral("the manifest is larger than %1 MiB").arg(MaxManifestBytes >> 20));
}

QString keyOf(const QString& name) {
    return centralNameKey(name);
}

// Text taken from a manifest, for a message: at most a line's worth of it,
// control characters shown as \xHH, so that a planted name or key can neither
// swell a message nor break the log line that carries it.
QString excerpt(const QString& text, qsizetype shown = 120) {
    // Only the first shown characters are copied; a tab becomes "\x09" and a newline "\x0A".
    QString out;
    for (const QChar c : QStringView(text).first(std::min(text.size(), shown))) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x") +
                   QString::number(c.unicode(), 16).toUpper().rightJustified(2, u'0');
        else
            out += c;
    }
    // The ellipsis marks text that was cut: a 200-character name shows its first 120 characters
    // and "...".
    return text.size() > shown ? out + QStringLiteral("...") : out;
}

QString quoted(const QString& name) {
    return u'"' + excerpt(name) + u'"';
}

QString quotedKey(const std::string& key) {
    return quoted(QString::fromStdString(key));
}

// What a value is, for a message that must not repeat it: a number is short
// and says what was meant; anything else is named by its kind.
QString describeValue(const Json& value) {
    // Unsigned is tested first because the library counts unsigned numbers as integers too, and a
    // value above the int64 range would not read correctly as int64.
    if (value.is_number_unsigned())
        return QString::number(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return QString::number(value.get<std::int64_t>());
    switch (value.type()) {
    case Json::value_t::string:
        return QStringLiteral("(a string)");
    case Json::value_t::array:
        return QStringLiteral("(an array)");
    case Json::value_t::object:
        return QStringLiteral("(an object)");
    case Json::value_t::boolean:
        return QStringLiteral("(true or false)");
    case Json::value_t::null:
        return QStringLiteral("(null)");
    // Reached by floating-point numbers, the one other kind a parsed JSON text yields.
    default:
        return QStringLiteral("(a fraction)");
    }
}

// Exactly the given fields, each once (repeats are caught while parsing), and
// perhaps the optional ones.
void requireFields(const Json& object, std::initializer_list<const char*> fields,
                   const QString& where, std::initializer_list<const char*> optional = {}) {
    // Checks in order: an object, every required field present, then no key outside both lists; a
    // file entry with a "mode" key fails as an unknown field.
    if (!object.is_object())
        refuse(where + QStringLiteral(" is not an object"));
    for (const char* field : fields)
        if (!object.contains(field))
            refuse(where + QStringLiteral(" has no \"%1\"").arg(QLatin1StringView(field)));
    const auto named = [](std::initializer_list<const char*> names, const std::string& key) {
        return std::any_of(names.begin(), names.end(), [&](const char* f) { return key == f; });
    };
    for (const auto& item : object.items())
        if (!named(fields, item.key()) && !named(optional, item.key()))
            refuse(where + QStringLiteral(" has an unknown field %1").arg(quotedKey(item.key())));
}

QByteArray digestOf(const Json& value, const QString& where) {
    const std::string hex = value.is_string() ? value.get<std::string>() : std::string();
    std::optional<QByteArray> digest = platform::sha256FromHex(hex);
    if (!digest)
        refuse(where + QStringLiteral(": \"sha256\" is not 64 lower-case hex digits"));
    return *std::move(digest);
}

qint64 sizeOf(const Json& value, const QString& where) {
    // Only unsigned values up to the qint64 maximum pass. The parser stores non-negative whole
    // numbers as unsigned, so an integer reaching the next branch is negative. Fractions, strings
    // and values past the maximum get the general message.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return qint64(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        refuse(where + QStringLiteral(": \"size\" is negative"));
    }
    refuse(where + QStringLiteral(": \"size\" is not a whole number of bytes"));
}

// Builds the document itself, refusing an object that names a field twice: the
// reader would keep only one of them, and what was signed must read one way
// only. (The library's parse with a callback would do, but it looks through
// the whole enclosing array each time an entry ends: quadratic in the files.)
// Nesting deeper than MaxManifestDepth is refused as it opens, before anything
// is built: a document nested a hundred thousand deep would make every
// recursive walk of it (destroying it, printing it) overflow the stack.
class StrictReader final : public nlohmann::json_sax<Json> {
public:
    // The top is overwritten by the first value the parser reports.
    explicit StrictReader(Json& top) : m_top(top) {}

    bool null() override { return added(nullptr); }
    bool boolean(bool v) override { return added(v); }
    bool number_integer(number_integer_t v) override { return added(v); }
    bool number_unsigned(number_unsigned_t v) override { return added(v); }
    bool number_float(number_float_t v, const string_t&) override { return added(v); }
    bool string(string_t& v) override { return added(std::move(v)); }
    bool binary(binary_t& v) override { return added(Json::binary(std::move(v))); }
    // The depth check runs before the object is created, so an over-deep document fails without
    // building the deeper level.
    bool start_object(std::size_t) override {
        descend();
        m_open.push_back(put(Json::object()));
        return true;
    }
    bool key(string_t& k) override {
        Json& object = *m_open.back();
        // object[k] below creates the member as null, so a second appearance of the same key in
        // this object is found here.
        if (object.contains(k))
            refuse(QStringLiteral("the field %1 is given twice").arg(quotedKey(k)));
        // m_member stays usable until its value arrives: the next event is that key's value, and
        // members already in the object's map do not move when others are added.
        m_member = &object[k];
        return true;
    }
    bool end_object() override {
        // Closing only pops the stack; the container already sits in its parent.
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        descend();
        m_open.push_back(put(Json::array()));
        return true;
    }
    bool end_array() override {
        m_open.pop_back();
        return true;
    }
    // refuse throws, so this never returns and parsing stops at the first error.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // The library's message ends with the token it read last, which may be
        // as long as the text.
        refuse(QStringLiteral("not JSON (%1)").arg(excerpt(QString::fromUtf8(e.what()), 300)));
    }

private:
    void descend() const {
        // m_open.size() is the current nesting, so opening a level when MaxManifestDepth
        // containers are already open is refused and at most that many are ever open.
        if (m_open.size() >= std::size_t{MaxManifestDepth})
            refuse(QStringLiteral("arrays and objects nested deeper than %1 levels")
                       .arg(MaxManifestDepth));
    }

    // Where a value goes: the top, the end of the open array, or the member
    // whose key came last. An open container's address holds while it is open:
    // nothing is added beside it until it ends.
    Json* put(Json v) {
        // With nothing open the value becomes the top; inside an object it fills the member made
        // by the last key, below the array branch.
        if (m_open.empty()) {
            m_top = std::move(v);
            return &m_top;
        }
        if (m_open.back()->is_array()) {
            // Earlier items may move when the vector grows, but they are all closed; only the
            // pointer to the new last item is returned and kept.
            auto& items = m_open.back()->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *m_member = std::move(v);
        return m_member;
    }
    bool added(Json v) {
        put(std::move(v));
        return true;
    }

    Json& m_top;
    // Open containers, innermost last; the size is the nesting depth.
    std::vector<Json*> m_open;
    // The slot made by the latest key, filled by the next value.
    Json* m_member = nullptr;
};

Json parseStrictly(const QByteArray& utf8) {
    // The size cap is checked before parsing, so an oversized text is refused without being
    // parsed.
    if (utf8.size() > MaxManifestBytes)
        throw tooLarge();
    Json top;
    // The final true in sax_parse makes the parse strict: anything after the value besides
    // whitespace is a parse error.
    StrictReader reader(top);
    // Every error throws from the reader; a false here would be a reader that stopped.
    if (!nlohmann::json::sax_parse(utf8.begin(), utf8.end(), &reader,
                                   nlohmann::json::input_format_t::json, true))
        refuse(QStringLiteral("not JSON"));
    return top;
}

} // namespace

bool isManifestItself(const QString& name) {
    return name == manifestFileName() || name == manifestSignatureFileName();
}

QByteArray readManifestBytes(int fd) {
    platform::CappedRead read = platform::readCapped(fd, MaxManifestBytes);
    using Problem = platform::CappedRead::Problem;
    // Grew is reported like TooLarge; CannotLook and ReadFailed fall through to the throw below,
    // which adds the system message for read.error.
    switch (read.problem) {
    case Problem::None:
        return std::move(read.bytes);
    case Problem::NotRegular:
        throw EManifestError(QStringLiteral("the manifest is not a regular file"));
    case Problem::TooLarge:
    case Problem::Grew:
        throw tooLarge();
    case Problem::CannotLook:
    case Problem::ReadFailed:
        break;
    }
    throw EManifestError(QStringLiteral("the manifest cannot be read: ") +
                         platform::systemErrorMessage(read.error));
}

QString manifestNameProblem(const QString& name) {
    // An empty result means the name is acceptable; the constructor treats any other text as the
    // reason to refuse.
    return centralNameProblem(QStringView(name), u'/');
}

Manifest::Manifest(std::vector<ManifestFile> files, std::uint64_t release,
                   std::optional<qint64> expires)
    : m_files(std::move(files)), m_release(release), m_expires(expires) {
    // Sorting comes first, so the indices stored in m_byKey point into the final order.
    std::sort(m_files.begin(), m_files.end(),
              [](const ManifestFile& a, const ManifestFile& b) { return a.name < b.name; });
    m_byKey.reserve(qsizetype(m_files.size()));
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        const ManifestFile& file = m_files[i];
        if (const QString problem = manifestNameProblem(file.name); !problem.isEmpty())
            throw EManifestError(quoted(file.name) + QStringLiteral(": ") + problem);
        if (file.size < 0)
            throw EManifestError(quoted(file.name) + QStringLiteral(": negative size"));
        if (file.sha256.size() != qsizetype(platform::Sha256::DigestBytes))
            throw EManifestError(quoted(file.name) + QStringLiteral(": no SHA-256"));
        const QString key = keyOf(file.name);
        // Two entries with one key are refused: the same name is reported as listed twice, two
        // different names as differing only in letter case.
        if (const auto twin = m_byKey.constFind(key); twin != m_byKey.constEnd())
            throw EManifestError(
                file.name == m_files[twin.value()].name
                    ? quoted(file.name) + QStringLiteral(" is listed twice")
                    : QStringLiteral("%1 and %2 differ only in letter case")
                          .arg(quoted(m_files[twin.value()].name), quoted(file.name)));
        // m_byKey maps each key to the index of its file in m_files, which find relies on.
        m_byKey.insert(key, i);
    }
}

Manifest Manifest::fromJson(const QByteArray& utf8) {
    const Json top = parseStrictly(utf8);
    // Checked before requireFields, so a manifest of another format, which may carry other fields,
    // is reported as unsupported rather than as having unknown fields; a missing format is left to
    // requireFields.
    if (top.is_object() && top.contains("format") &&
        !(top["format"].is_number_unsigned() && top["format"].get<std::uint64_t>() == Format))
        throw EManifestError(
            QStringLiteral("unsupported manifest format %1").arg(describeValue(top["format"])));
    requireFields(top, {"format", "files"}, QStringLiteral("the manifest"), {"release", "expires"});
    std::optional<qint64> expires;
    if (const auto it = top.find("expires"); it != top.end()) {
        const QDateTime when =
            it->is_string()
                ? QDateTime::fromString(QString::fromStdString(it->get<std::string>()), Qt::ISODate)
                : QDateTime();
        // Only a time Qt reads as UTC, one ending in Z, passes; a numeric offset or no zone at all
        // is refused.
        if (!when.isValid() || when.timeSpec() != Qt::UTC)
            refuse(QStringLiteral("\"expires\" is not a UTC time such as 2027-03-13T20:30:00Z"));
        // Kept as seconds since the epoch, which toJson writes back through utcText.
        expires = when.toSecsSinceEpoch();
    }
    // An absent release is 0, and toJson leaves out a release of 0, so "release":0 does not
    // survive a round trip.
    std::uint64_t release = 0;
    if (const auto it = top.find("release"); it != top.end()) {
        if (!it->is_number_unsigned())
            refuse(QStringLiteral("\"release\" is not a whole number"));
        release = it->get<std::uint64_t>();
    }
    // requireFields has already shown that "files" is present.
    const Json& list = top["files"];
    if (!list.is_array())
        refuse(QStringLiteral("\"files\" is not an array"));
    std::vector<ManifestFile> files;
    files.reserve(list.size());
    for (const Json& entry : list) {
        // Positions count from 1 in messages: the third entry is "file 3".
        const QString where = QStringLiteral("file %1").arg(files.size() + 1);
        requireFields(entry, {"name", "size", "sha256"}, where, {"shared"});
        if (!entry["name"].is_string())
            refuse(where + QStringLiteral(": \"name\" is not a string"));
        ManifestFile file;
        file.name = QString::fromStdString(entry["name"].get<std::string>());
        file.size = sizeOf(entry["size"], where);
        file.sha256 = digestOf(entry["sha256"], where);
        if (const auto shared = entry.find("shared"); shared != entry.end()) {
            // Written only as true: anything else is another writer's.
            if (!shared->is_boolean() || !shared->get<bool>())
                refuse(where + QStringLiteral(": \"shared\" is not true"));
            file.shared = true;
        }
        // What was signed is the sorted list: another order is another writer's.
        if (!files.empty() && file.name < files.back().name)
            refuse(QStringLiteral("%1 comes after %2")
                       .arg(quoted(file.name), quoted(files.back().name)));
        // Equal neighbours pass the order test above and are refused by the constructor as listed
        // twice; the order is QString's, the same the constructor sorts by.
        files.push_back(std::move(file));
    }
    return Manifest(std::move(files), release, expires);
}

QByteArray Manifest::toJson() const {
    // Written by hand so the top fields keep this order; each file is an ordered_json, so its keys
    // stay in the order name, size, sha256, shared.
    QByteArray out = "{\"format\":" + QByteArray::number(Format);
    if (m_release != 0)
        out += ",\"release\":" + QByteArray::number(qulonglong(m_release));
    if (m_expires)
        out += ",\"expires\":\"" + platform::utcText(*m_expires).toLatin1() + '"';
    out += ",\"files\":[";
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        nlohmann::ordered_json item;
        item["name"] = m_files[i].name.toStdString();
        item["size"] = m_files[i].size;
        item["sha256"] = platform::Sha256::hex(m_files[i].sha256).toStdString();
        if (m_files[i].shared)
            item["shared"] = true;
        // One file per line; an empty list gives {"format":1,"files":[]} and a newline.
        out += (i == 0 ? "\n" : ",\n") + QByteArray::fromStdString(item.dump());
    }
    out += m_files.empty() ? "]}\n" : "\n]}\n";
    return out;
}

const ManifestFile* Manifest::find(const QString& name) const {
    // Goes through the key, not the name, so the entry found is the one whose key matches, even
    // when the spelling of the name differs.
    const auto it = m_byKey.constFind(keyOf(name));
    return it == m_byKey.constEnd() ? nullptr : &m_files[it.value()];
}

QByteArray fileListDigest(const Manifest& manifest) {
    platform::Sha256 sha;
    // The manifest is rebuilt from its files alone, so the digest covers the file list and not the
    // release or expiry.
    const QByteArray list = Manifest(manifest.files()).toJson();
    sha.update(list.constData(), std::size_t(list.size()));
    return sha.finish();
}

std::vector<ManifestDifference> manifestDifferences(const Manifest& listed,
                                                    const std::vector<ManifestFile>& found) {
    // A std::map keeps names sorted, so the differences come out in name order; names match
    // exactly here, not by key.
    std::map<QString, std::pair<const ManifestFile*, const ManifestFile*>> byName;
    for (const ManifestFile& file : listed.files())
        byName[file.name].first = &file;
    // A name repeated in found keeps only its last entry.
    for (const ManifestFile& file : found)
        byName[file.name].second = &file;
    // A name in both lists with equal size and digest adds nothing; the shared flag is not
    // compared.
    std::vector<ManifestDifference> differences;
    for (const auto& [name, pair] : byName) {
        const auto [was, is] = pair;
        if (!is)
            differences.push_back({name, QStringLiteral("missing")});
        else if (!was)
            differences.push_back({name, QStringLiteral("not listed")});
        else if (was->size != is->size || was->sha256 != is->sha256)
            differences.push_back({name, QStringLiteral("changed")});
    }
    return differences;
}

} // namespace protocol
