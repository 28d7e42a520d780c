#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace protocol {

// Reading the fields of a JSON object from elsewhere, with one rule for every
// message: a field missing or null is absent; one of another type, too long or
// with too many items refuses the whole message with an Error naming it.
template <class Error> struct JsonFields {
    using Json = nlohmann::json;
    static constexpr std::size_t Unbounded = std::numeric_limits<std::size_t>::max();

    [[noreturn]] static void refuse(const std::string& why) { throw Error(why); }

    static std::string quoted(const char* name) { return std::string("\"") + name + '"'; }

    static const Json* field(const Json& object, const char* name) {
        const auto it = object.find(name);
        return it == object.end() || it->is_null() ? nullptr : &*it;
    }

    static std::string text(const Json& object, const char* name, std::size_t maxBytes = Unbounded,
                            bool required = false) {
        const Json* value = field(object, name);
        if (!value) {
            if (required)
                refuse(quoted(name) + " is missing");
            return {};
        }
        if (!value->is_string())
            refuse(quoted(name) + " must be a string");
        const auto& s = value->get_ref<const std::string&>();
        if (s.size() > maxBytes)
            refuse(quoted(name) + " is longer than " + std::to_string(maxBytes) + " bytes");
        return s;
    }

    // A whole number, at least 0; 0 when absent.
    static std::uint64_t whole(const Json& object, const char* name) {
        const Json* value = field(object, name);
        if (!value)
            return 0;
        if (!value->is_number_unsigned())
            refuse(quoted(name) + " must be a whole number, at least 0");
        return value->get<std::uint64_t>();
    }

    static bool flag(const Json& object, const char* name) {
        const Json* value = field(object, name);
        if (!value)
            return false;
        if (!value->is_boolean())
            refuse(quoted(name) + " must be true or false");
        return value->get<bool>();
    }

    static const Json* array(const Json& object, const char* name,
                             std::size_t maxItems = Unbounded) {
        const Json* value = field(object, name);
        if (!value)
            return nullptr;
        if (!value->is_array())
            refuse(quoted(name) + " must be an array");
        if (value->size() > maxItems)
            refuse(quoted(name) + " holds more than " + std::to_string(maxItems) + " items");
        return value;
    }

    // One item of the array name: a string of at most maxBytes.
    static std::string textItem(const Json& item, const char* name,
                                std::size_t maxBytes = Unbounded) {
        if (!item.is_string())
            refuse("each of " + quoted(name) + " must be a string");
        const auto& s = item.get_ref<const std::string&>();
        if (s.size() > maxBytes)
            refuse("one of " + quoted(name) + " is longer than " + std::to_string(maxBytes) +
                   " bytes");
        return s;
    }

    static Json orNull(const std::string& s) { return s.empty() ? Json() : Json(s); }
};

} // namespace protocol
