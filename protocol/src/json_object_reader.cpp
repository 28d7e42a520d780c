#include "json_object_reader.h"

#include "json_scalar_events.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace protocol::detail {

namespace {

// What the object conversion needs of a parsed text: whether it is one object,
// and that object's pairs. Values nested deeper are outside both formats and
// are not kept.
struct ParsedObject {
    bool isObject = false;
    JsonPairs pairs;
};

class ObjectReader final : public ScalarEvents {
public:
    explicit ObjectReader(ParsedObject& top) : m_top(top) {}

    bool start_object(std::size_t) override {
        if (m_depth == 0)
            m_top.isObject = true;
        return descend();
    }
    bool key(string_t& k) override {
        if (m_depth == 1)
            m_key = QString::fromStdString(k);
        return true;
    }

private:
    bool value(JsonScalar v) override {
        if (m_depth == 1 && m_top.isObject)
            m_top.pairs.push_back({m_key, std::move(v)});
        return true;
    }

    ParsedObject& m_top;
    QString m_key;
};

// Parses the whole text (whitespace only around the value); false when it is not
// JSON.
bool parseObject(const QString& text, ParsedObject& top) {
    const QByteArray utf8 = text.toUtf8();
    ObjectReader reader(top);
    return nlohmann::json::sax_parse(utf8.begin(), utf8.end(), &reader,
                                     nlohmann::json::input_format_t::json, true);
}

} // namespace

platform::EConversionError notAnObject() {
    return platform::EConversionError(QStringLiteral("The input value is not a valid Object"));
}

JsonPairs objectPairs(const QString& text) {
    ParsedObject top;
    if (!parseObject(text, top) || !top.isObject)
        throw notAnObject();
    return std::move(top.pairs);
}

} // namespace protocol::detail
