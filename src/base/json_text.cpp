#include "base/json_text.hpp"

#include <nlohmann/json.hpp>

namespace dizazuzaviru::json_text {

std::string text_or(const nlohmann::json& object, std::string_view key,
                    std::string_view otherwise) {
    if (object.is_object()) {
        const auto it = object.find(key);
        if (it != object.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return std::string(otherwise);
}

std::string as_text_or(const nlohmann::json& value, std::string_view otherwise) {
    return value.is_string() ? value.get<std::string>() : std::string(otherwise);
}

std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

} // namespace dizazuzaviru::json_text
