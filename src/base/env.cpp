#include "base/env.hpp"

#include "base/text.hpp"

#include <cstdlib>
#include <fmt/format.h>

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

std::expected<std::chrono::seconds, std::string> seconds_setting(const Lookup& lookup,
                                                                 const SecondsSetting& setting) {
    const auto value = non_empty(lookup, setting.name);
    if (!value) {
        return setting.fallback;
    }
    const auto seconds = text::unsigned_decimal(*value);
    if (!seconds || *seconds < 1 || *seconds > setting.most) {
        return std::unexpected(fmt::format(
            "{} {} is not a whole number of seconds from 1 to {}; set it so, or unset it for "
            "the default of {} s ({})",
            setting.name, text::quoted(*value), setting.most, setting.fallback.count(),
            setting.not_done));
    }
    return std::chrono::seconds{static_cast<std::chrono::seconds::rep>(*seconds)};
}

} // namespace dizazuzaviru::env
