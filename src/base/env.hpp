#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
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

// A setting in whole seconds: its bounds, the default an unset one stands for, and what the
// refusal of another value says was not done ("no price was fetched").
struct SecondsSetting {
    std::string_view name;
    std::uint64_t most = 0;
    std::chrono::seconds fallback{0};
    std::string_view not_done;
};

// The setting's whole number of seconds from 1 to `most` (a leading "+" allowed), else the
// fallback when it is unset or empty. Any other value is refused: "<name> "<value>" is not a
// whole number of seconds from 1 to <most>; set it so, or unset it for the default of
// <fallback> s (<not_done>)".
std::expected<std::chrono::seconds, std::string> seconds_setting(const Lookup& lookup,
                                                                 const SecondsSetting& setting);

} // namespace dizazuzaviru::env
