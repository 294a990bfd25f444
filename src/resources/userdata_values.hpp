#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

// The plan-time check of a machine step's `user_data_vars` for the block its `user_data` name
// selects: the release (version, an https URL without blanks, quotes, "$", "`" or "\", a
// SHA-256 of 64 hex digits), names, regions, zones and prefixes of a plain character set,
// addresses, ports as decimal numbers of at most 65535, and the secret that "password_secret"
// names. A value that is wholly a reference ("${step}" or "${step.output}") is learned at apply
// time and passes. The renderers quote and escape every value whatever it holds; this check
// refuses the odd ones before anything exists. Nothing for a name with no engine block or vars
// that pass, else the refusal naming the key and quoting the value.
std::optional<std::string> check_user_data_vars(std::string_view user_data,
                                                const nlohmann::json& vars);

} // namespace dizazuzaviru::apply::resources
