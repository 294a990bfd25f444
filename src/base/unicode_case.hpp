#pragma once

#include <string>
#include <string_view>

// Case mapping of whole texts by the full Unicode mappings (a character may become several:
// "ß" upper-cases to "SS", "İ" lower-cases to "i" and a combining dot). The mappings are those of
// the context-free table; bytes that are not well-formed UTF-8 pass through unchanged.
namespace dizazuzaviru::unicode_case {

std::string lower(std::string_view text);
std::string upper(std::string_view text);

} // namespace dizazuzaviru::unicode_case
