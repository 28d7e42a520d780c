#include "json_field_values.h"

#include "platform/errors.h"
#include "platform/sha256.h"
#include "protocol/iso_date_time.h"

#include <algorithm>

namespace protocol::detail {

bool keyMatches(const QString& key, QLatin1StringView fieldName) {
    if (key.size() + 1 != fieldName.size() || (fieldName[0] != u'F'))
        return false;
    for (qsizetype i = 0; i < key.size(); ++i) {
        const char16_t a = key[i].unicode();
        const char16_t b = fieldName[i + 1].unicode();
        const auto lower = [](char16_t c) -> char16_t {
            return (c >= u'A' && c <= u'Z') ? char16_t(c + (u'a' - u'A')) : c;
        };
        if (lower(a) != lower(b))
            return false;
    }
    return true;
}

// Values outside the format (true, false, objects, arrays) leave the field as it
// was, like null does for the date-time.
void storeText(QString& field, const JsonScalar& v) {
    switch (v.kind) {
    case JsonScalar::Kind::String:
    case JsonScalar::Kind::Number:
        field = v.text;
        break;
    case JsonScalar::Kind::Null:
        field.clear();
        break;
    case JsonScalar::Kind::Other:
        break;
    }
}

namespace {

// A whole decimal integer of 32 bits, else 0.
qint32 readWholeInteger(const QString& text) {
    bool ok = false;
    const qint32 v = text.toInt(&ok, 10);
    // toInt accepts surrounding blanks; a whole integer here has none.
    if (!ok || text.isEmpty() || text.front().isSpace() || text.back().isSpace())
        return 0;
    return v;
}

} // namespace

void storeInteger(qint32& field, const JsonScalar& v) {
    switch (v.kind) {
    case JsonScalar::Kind::String:
    case JsonScalar::Kind::Number:
        field = readWholeInteger(v.text);
        break;
    case JsonScalar::Kind::Null:
        field = 0;
        break;
    case JsonScalar::Kind::Other:
        break;
    }
}

void storeDateTime(platform::TDateTime& field, const JsonScalar& v) {
    if (v.kind == JsonScalar::Kind::String || v.kind == JsonScalar::Kind::Number)
        field = isoToDateTime(v.text);
}

// What a file is, when the listing says so. A value that is there but wrong
// fails the element: a checked download against a digest that was misread would
// refuse a good file or, worse, nothing at all.
void storeSize(qint64& field, const JsonScalar& v) {
    if (v.kind == JsonScalar::Kind::Null) {
        field = -1;
        return;
    }
    bool ok = v.kind == JsonScalar::Kind::Number && !v.text.isEmpty() && v.text.front().isDigit();
    const qint64 size = ok ? v.text.toLongLong(&ok, 10) : -1;
    if (!ok || size < 0)
        throw platform::EConversionError(
            QStringLiteral("The size \"%1\" is not a whole number of bytes").arg(v.text));
    field = size;
}

void storeSha256(QByteArray& field, const JsonScalar& v) {
    if (v.kind == JsonScalar::Kind::Null) {
        field.clear();
        return;
    }
    // Other servers may write the digits in upper case.
    std::optional<QByteArray> digest;
    if (v.kind == JsonScalar::Kind::String)
        digest = platform::sha256FromHex(v.text.toLatin1(), platform::HexLetters::AnyCase);
    if (!digest)
        throw platform::EConversionError(
            QStringLiteral("The SHA-256 \"%1\" is not 64 hexadecimal digits").arg(v.text));
    field = *digest;
}

} // namespace protocol::detail
