#pragma once

#include "json_scalar.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace protocol::detail {

// Reads scalar events into JsonScalar values and follows the depth: the part the
// object reader and the listing reader share.
class ScalarEvents : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return value({JsonScalar::Kind::Null, {}}); }
    bool boolean(bool) override { return value({JsonScalar::Kind::Other, {}}); }
    bool number_integer(number_integer_t v) override {
        return value({JsonScalar::Kind::Number, QString::number(v)});
    }
    bool number_unsigned(number_unsigned_t v) override {
        return value({JsonScalar::Kind::Number, QString::number(v)});
    }
    bool number_float(number_float_t, const string_t& raw) override {
        return value({JsonScalar::Kind::Number, QString::fromStdString(raw)});
    }
    bool string(string_t& v) override {
        return value({JsonScalar::Kind::String, QString::fromStdString(v)});
    }
    bool binary(binary_t&) override { return value({JsonScalar::Kind::Other, {}}); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
    bool start_array(std::size_t) override { return descend(); }
    bool end_array() override { return ascend(); }
    bool end_object() override { return ascend(); }

protected:
    virtual bool value(JsonScalar v) = 0;

    // An object or array below the top is a value outside both formats; either
    // way the reader goes one level down.
    bool descend() {
        if (m_depth > 0)
            value({JsonScalar::Kind::Other, {}});
        ++m_depth;
        return true;
    }
    bool ascend() {
        --m_depth;
        return true;
    }

    int m_depth = 0;
};

} // namespace protocol::detail
