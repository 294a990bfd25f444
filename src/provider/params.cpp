/*
 * Reads step parameters out of a JSON object, with each reader turning an absent or ill-typed
 * member into its fallback instead of an error. The readers keep no state; the whole-number ones
 * test how the JSON library stores the number before converting it, so no value wraps.
 */
#include "provider/params.hpp"

#include "base/json_text.hpp"
#include "resources/json_read.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::provider {
namespace {} // namespace

std::string text_param(const nlohmann::json& params, std::string_view key) {
    return json_text::text_or(params, key);
}

std::uint64_t count_param(const nlohmann::json& params, std::string_view key,
                          std::uint64_t fallback) {
    const auto* value = resources::json_read::member(params, key);
    if (value == nullptr) {
        return fallback;
    }
    // Tested before the signed case, because the library's integer test also accepts unsigned
    // values: 2^63 read as signed would come out negative and yield the fallback.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        return n >= 0 ? static_cast<std::uint64_t>(n) : fallback;
    }
    return fallback;
}

std::optional<std::int64_t> whole_param(const nlohmann::json& params, std::string_view key) {
    const auto* value = resources::json_read::member(params, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        // 2^63 - 1 passes and 2^63 gives none; the cast below would turn the latter into -2^63.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    return std::nullopt;
}

std::int64_t whole_param_or(const nlohmann::json& params, std::string_view key,
                            std::int64_t fallback) {
    return whole_param(params, key).value_or(fallback);
}

nlohmann::json list_param(const nlohmann::json& params, std::string_view key) {
    const auto* value = resources::json_read::member(params, key);
    return value != nullptr && value->is_array() ? *value : nlohmann::json::array();
}

} // namespace dizazuzaviru::apply::provider
