#pragma once

#include "json_scalar.h"

#include "platform/errors.h"

#include <QString>

namespace protocol::detail {

// The pairs of the one JSON object the text is; values nested deeper are outside
// the formats and are not kept. Throws notAnObject() when the text is anything else.
JsonPairs objectPairs(const QString& text);

// The error for a text or a listing element that is not one JSON object.
platform::EConversionError notAnObject();

} // namespace protocol::detail
