#pragma once

#include "json_scalar.h"

#include "platform/datetime.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>

namespace protocol::detail {

// "F" + key against the field name, ASCII letters without regard to case.
bool keyMatches(const QString& key, QLatin1StringView fieldName);

// How a value is stored in a field of each kind.
void storeText(QString& field, const JsonScalar& v);
// A whole decimal integer of 32 bits, else 0; null is 0.
void storeInteger(qint32& field, const JsonScalar& v);
// An ISO date-time, with its errors; null and values outside the format keep the field.
void storeDateTime(platform::TDateTime& field, const JsonScalar& v);
// A whole number of bytes, -1 for null; throws platform::EConversionError otherwise.
void storeSize(qint64& field, const JsonScalar& v);
// 64 hexadecimal digits, empty for null; throws platform::EConversionError otherwise.
void storeSha256(QByteArray& field, const JsonScalar& v);

} // namespace protocol::detail
