#include "resources/references.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
namespace references {

std::optional<std::string_view> name_of(std::string_view text) {
    if (text.size() < 3 || !text.starts_with("${") || !text.ends_with('}')) {
        return std::nullopt;
    }
    return text.substr(2, text.size() - 3);
}

std::string to(std::string_view step_id) {
    return fmt::format("${{{}}}", step_id);
}

std::string to(std::string_view step_id, std::string_view output) {
    return fmt::format("${{{}.{}}}", step_id, output);
}

std::optional<Derived> derived(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    return Derived{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

void walk(const nlohmann::json& value, std::vector<std::string>& names) {
    if (value.is_string()) {
        if (auto name = name_of(value.get_ref<const std::string&>())) {
            names.emplace_back(*name);
        }
    } else if (value.is_array() || value.is_object()) {
        // Object members iterate in key order, the order every plan document is written in.
        for (const auto& element : value) {
            walk(element, names);
        }
    }
}

std::vector<std::string> walk(const nlohmann::json& value) {
    std::vector<std::string> names;
    walk(value, names);
    return names;
}

} // namespace references

namespace {

// Replaces in place, so a failure leaves only the caller's copy, which it then drops.
std::optional<std::string> resolve_in(nlohmann::json& value, const Known& known) {
    if (value.is_string()) {
        const auto name = references::name_of(value.get_ref<const std::string&>());
        if (!name) {
            return std::nullopt;
        }
        const auto it = known.find(std::string(*name));
        if (it == known.end()) {
            return fmt::format("depends on {}, which has no provider id yet", *name);
        }
        value = it->second;
    } else if (value.is_array() || value.is_object()) {
        for (auto& element : value) {
            if (auto failure = resolve_in(element, known)) {
                return failure;
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::expected<nlohmann::json, std::string> resolve(const nlohmann::json& value,
                                                   const Known& known) {
    nlohmann::json out = value;
    if (auto failure = resolve_in(out, known)) {
        return std::unexpected(std::move(*failure));
    }
    return out;
}

} // namespace dizazuzaviru::apply::resources
