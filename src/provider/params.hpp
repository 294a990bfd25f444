#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::provider {

// A step's parameters are read leniently: a missing parameter, or one of another JSON type,
// takes the form's fallback and the request goes out; the cloud's own refusal of what it gets
// is the step's failure. A JSON number with a fraction counts as absent for every whole-number
// form.

// A text parameter; the empty text when it is missing or not a JSON string.
std::string text_param(const nlohmann::json& params, std::string_view key);

// A count: a JSON integer from 0 to 2^64 - 1, else `fallback`.
std::uint64_t count_param(const nlohmann::json& params, std::string_view key,
                          std::uint64_t fallback);

// A signed whole number: a JSON integer from -2^63 to 2^63 - 1, else none.
std::optional<std::int64_t> whole_param(const nlohmann::json& params, std::string_view key);

// The same with the branch's default (0 unless the branch says otherwise).
std::int64_t whole_param_or(const nlohmann::json& params, std::string_view key,
                            std::int64_t fallback = 0);

// A list: the JSON array, or an empty array when it is missing or of another type.
nlohmann::json list_param(const nlohmann::json& params, std::string_view key);

} // namespace dizazuzaviru::apply::provider
