#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace dizazuzaviru::strict_json {

// Parses one JSON document (white space around it allowed, nothing after it, no NUL byte
// anywhere, at most 512 levels of nesting) and refuses an object that names one member twice,
// as records must.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

} // namespace dizazuzaviru::strict_json
