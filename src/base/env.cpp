#include "base/env.hpp"

#include <cstdlib>

namespace dizazuzaviru::env {

Lookup process() {
    return [](std::string_view name) -> std::optional<std::string> {
        const std::string key(name);
        const char* value = std::getenv(key.c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

Lookup from_map(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

std::optional<std::string> non_empty(const Lookup& lookup, std::string_view name) {
    auto value = lookup(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace dizazuzaviru::env
