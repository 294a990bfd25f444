#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::overlay {

// The text without Unicode white space (the White_Space property: ASCII blanks and controls
// 9 to 13, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end. Bytes that are not well-formed UTF-8 count as other characters.
std::string_view trim(std::string_view text);

// Whether the text is empty once its surrounding white space is removed.
bool blank(std::string_view text);

// The pieces of the text between runs of white space, empty pieces dropped.
std::vector<std::string_view> words(std::string_view text);

// The text's first `count` characters, cut on a character boundary.
std::string_view first_characters(std::string_view text, std::size_t count);

} // namespace dizazuzaviru::overlay
