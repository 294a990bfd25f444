/*
 * Reads loosely typed JSON without throwing on a wrong type: the readers test a value's type
 * before they extract from it. Lookups by key go through member, so a non-object and an absent key
 * end the same way, and invalid_type takes its first half from describe. The pointers and
 * references handed out point into the caller's document or to a static fallback, so they must not
 * be used after that document is gone or changed.
 */
#include "resources/json_read.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::json_read {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json& at(const nlohmann::json& object, std::string_view key) {
    // Static, so the reference returned for an absent member stays valid after the call.
    static const nlohmann::json null;
    const auto* value = member(object, key);
    return value != nullptr ? *value : null;
}

const std::string* text_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", text::shortest(value.get<double>()));
    case nlohmann::json::value_t::string:
        return fmt::format("string {}", text::quoted(value.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    // Binary and discarded values land here, the two types without a case of their own.
    default:
        return "value";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string text_of(const nlohmann::json& value) {
    return json_text::as_text_or(value, "");
}

bool flag_of(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

std::int64_t cents_of(const nlohmann::json& value) {
    // This test must come first, because is_number_integer also holds for unsigned values.
    // 9223372036854775808 is one above the signed maximum and gives 0 here, while the signed
    // branch would turn it into a negative count.
    if (value.is_number_unsigned()) {
        const auto count = value.get<std::uint64_t>();
        return count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(count)
                   : 0;
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return 0;
}

std::string compact(const nlohmann::json& value) {
    // The indent of -1 keeps the text on one line; the default error handler would throw on bytes
    // that are not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json& items_of(const nlohmann::json& value) {
    static const nlohmann::json empty = nlohmann::json::array();
    return value.is_array() ? value : empty;
}

} // namespace dizazuzaviru::apply::resources::json_read
