#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::env {

// Reads one environment variable: its value, or none when it is not set. Modules that read
// settings take one of these so a test can hand in its own environment.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Lookup process();

// A fixed environment, for tests: only the given variables are set.
Lookup from_map(std::map<std::string, std::string> values);

// The variable's value, or none when it is unset or empty.
std::optional<std::string> non_empty(const Lookup& lookup, std::string_view name);

} // namespace dizazuzaviru::env
