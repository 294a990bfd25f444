#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dizazuzaviru::base64 {

// Standard base64 (RFC 4648 alphabet, "=" padding to a multiple of four), on one line.
std::string encode(std::string_view bytes);

// The bytes of standard, padded base64; the error names the first offending position.
std::expected<std::string, std::string> decode(std::string_view text);

} // namespace dizazuzaviru::base64
