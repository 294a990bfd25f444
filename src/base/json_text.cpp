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

} // namespace dizazuzaviru::json_text
