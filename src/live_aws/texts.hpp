#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::live_aws {

// The seconds of a time as AWS writes it in its replies ("2026-12-15T15:00:00.000Z", with or
// without the fraction, which is dropped); none when it does not read.
std::optional<std::int64_t> aws_time(std::string_view text);

} // namespace dizazuzaviru::apply::live_aws
