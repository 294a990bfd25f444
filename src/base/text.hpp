#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dizazuzaviru::text {

// The text in double quotes with backslash escapes for the quote, the backslash and control
// characters ("a\"b" for a"b); the form every message uses to quote an operator's value.
std::string quoted(std::string_view value);

// The shortest plain decimal that reads back as the same double: never an exponent, no
// fractional part when whole (7, 7.5, 0.0000045, -0). "inf", "-inf" and "NaN" otherwise.
std::string shortest(double value);

// The decimal digits of a count with "," before every group of three from the right
// (1234567 gives "1,234,567").
std::string grouped(std::uint64_t count);

// The text with ASCII letters lowered.
std::string lower(std::string_view value);

// Whether two texts are equal when ASCII case is ignored.
bool iequals(std::string_view a, std::string_view b);

// The text without ASCII white space (blank, tab, CR, LF, VT, FF) at either end.
std::string_view trim(std::string_view value);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

} // namespace dizazuzaviru::text
