#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace dizazuzaviru::strict_json {

// Parses one JSON document (white space around it allowed, nothing after it) and refuses an
// object that names one member twice, as records must. Objects held under a member named in
// `maps` are free-form maps: a repeated name there replaces the earlier value.
std::expected<nlohmann::json, std::string> parse(std::string_view text,
                                                 const std::set<std::string>& maps = {});

} // namespace dizazuzaviru::strict_json
