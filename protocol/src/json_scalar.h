#pragma once

#include <QString>

#include <vector>

namespace protocol::detail {

// A value of a known key as the conversion sees it: its kind and its text (the
// raw text for numbers, so that 4.5 stays "4.5").
struct JsonScalar {
    enum class Kind { String, Number, Null, Other };
    Kind kind = Kind::Null;
    QString text;
};

struct JsonPair {
    QString key;
    JsonScalar value;
};

// Key/value pairs of one object, in text order, repeats kept.
using JsonPairs = std::vector<JsonPair>;

} // namespace protocol::detail
