#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::live_aws {

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD: console output and a
// child's output are shown whatever bytes they hold.
std::string lossy_utf8(std::string_view bytes);

// A UTC time as "YYYY-MM-DDTHH:MM:SSZ"; a time before 1970 is written as the first second of 1970.
std::string rfc3339(std::int64_t seconds);

// The seconds of a time as AWS writes it in its replies ("2026-12-15T15:00:00.000Z", with or
// without the fraction, which is dropped); none when it does not read.
std::optional<std::int64_t> aws_time(std::string_view text);

} // namespace dizazuzaviru::apply::live_aws
