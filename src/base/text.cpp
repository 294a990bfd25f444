#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

namespace dizazuzaviru::text {

namespace {

// The length of the UTF-8 sequence at `at` when it is well-formed, else 0.
std::size_t sequence_length(std::string_view bytes, std::size_t at) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        return 1;
    }
    if ((c & 0xe0) == 0xc0) {
        len = 2;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (at + len > bytes.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(bytes[at + k]);
        if ((cc & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)
        || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return len;
}

// Whether the well-formed two-byte sequence at `at` is a C1 control (U+0080 to U+009F).
bool c1_control(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) == 0xc2
           && static_cast<unsigned char>(bytes[at + 1]) < 0xa0;
}

// The code point of the well-formed three-byte sequence at `at` when it is one of the
// bidirectional embeddings, overrides or isolates (U+202A to U+202E, U+2066 to U+2069), which
// reorder what a terminal shows after them; 0 otherwise.
char32_t bidi_control(std::string_view bytes, std::size_t at) {
    if (at + 3 > bytes.size() || static_cast<unsigned char>(bytes[at]) != 0xe2) {
        return 0;
    }
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    const auto third = static_cast<unsigned char>(bytes[at + 2]);
    if ((second == 0x80 && third >= 0xaa && third <= 0xae)
        || (second == 0x81 && third >= 0xa6 && third <= 0xa9)) {
        return 0x2000 | static_cast<char32_t>((second & 0x3f) << 6) | (third & 0x3f);
    }
    return 0;
}

// Appends the character at `at` (of `len` bytes, 0 for a stray byte) with every control shown
// as an escape; `keep` says which plain ASCII controls pass unchanged.
template <typename Keep>
void append_safe(std::string& out, std::string_view bytes, std::size_t at, std::size_t len,
                 Keep keep) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (len == 0) {
        out += fmt::format("\\x{{{:x}}}", static_cast<unsigned>(c));
    } else if (len == 1 && (c < 0x20 || c == 0x7f) && !keep(c)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else if (len == 2 && c1_control(bytes, at)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(bytes[at + 1] & 0x3f) | 0x80u);
    } else if (const char32_t bidi = len == 3 ? bidi_control(bytes, at) : 0; bidi != 0) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(bidi));
    } else {
        out.append(bytes.substr(at, len));
    }
}

// Whether the character at `at` (of `len` bytes, 0 for a stray byte) would not reach a terminal,
// or a line pasted from it, as it stands: every C0 control (the tab and the line feed too), DEL,
// the C1 controls, the bidirectional controls and a byte that is not UTF-8.
bool unshown(std::string_view bytes, std::size_t at, std::size_t len) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    return len == 0 || (len == 1 && (c < 0x20 || c == 0x7f)) || (len == 2 && c1_control(bytes, at))
           || (len == 3 && bidi_control(bytes, at) != 0);
}

// The text as printf's format writes it back in a POSIX shell, within single quotes: every
// character `unshown` names, and the format's own characters, the quote, "!" (which an
// interactive shell would expand) and a leading "-" (which printf would take for an option),
// as three-digit octal escapes.
std::string printf_format(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t len = sequence_length(value, i);
        const char c = value[i];
        const bool escaped = unshown(value, i, len) || c == '\\' || c == '%' || c == '\''
                             || c == '!' || (i == 0 && c == '-');
        const std::size_t bytes = len == 0 ? 1 : len;
        for (std::size_t k = 0; k < bytes; ++k) {
            if (escaped) {
                out += fmt::format("\\{:03o}", static_cast<unsigned char>(value[i + k]));
            } else {
                out.push_back(value[i + k]);
            }
        }
        i += bytes;
    }
    return out;
}

} // namespace

std::string shell_word(std::string_view value) {
    const auto plain_character = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',';
    };
    if (!value.empty() && value.front() != '-'
        && std::all_of(value.begin(), value.end(), plain_character)) {
        return std::string(value);
    }
    bool any_unshown = false;
    for (std::size_t i = 0; i < value.size() && !any_unshown;) {
        const std::size_t len = sequence_length(value, i);
        any_unshown = unshown(value, i, len);
        i += len == 0 ? 1 : len;
    }
    if (!any_unshown) {
        std::string out = "'";
        for (const char c : value) {
            out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
        }
        return out + "'";
    }
    // Within single quotes such a character would reach the terminal as an escape, and a pasted
    // line would name another value: printf writes it back from its octal form instead. A
    // command substitution drops the line feeds that end its output, so those stand as they are,
    // single-quoted, after it.
    std::size_t end = value.size();
    while (end > 0 && value[end - 1] == '\n') {
        --end;
    }
    std::string out;
    if (end > 0) {
        out = fmt::format("\"$(printf '{}')\"", printf_format(value.substr(0, end)));
    }
    if (end < value.size()) {
        out += "'" + std::string(value.substr(end)) + "'";
    }
    return out;
}

std::string quoted(std::string_view value) {
    std::string out;
    out.reserve(std::min(value.size(), shown_characters * 4) + 2);
    out.push_back('"');
    std::size_t characters = 0;
    for (std::size_t i = 0; i < value.size();) {
        if (characters == shown_characters) {
            out += "\u2026";
            break;
        }
        ++characters;
        const std::size_t len = sequence_length(value, i);
        switch (value[i]) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            append_safe(out, value, i, len, [](unsigned char) { return false; });
        }
        i += len == 0 ? 1 : len;
    }
    out.push_back('"');
    return out;
}

std::string cut(std::string_view value, std::size_t characters) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < value.size(); ++count) {
        if (count == characters) {
            return std::string(value.substr(0, i)) + "\u2026";
        }
        const std::size_t len = sequence_length(value, i);
        i += len == 0 ? 1 : len;
    }
    return std::string(value);
}

std::size_t characters(std::string_view value) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < value.size(); ++count) {
        const std::size_t len = sequence_length(value, i);
        i += len == 0 ? 1 : len;
    }
    return count;
}

std::string pad_right(std::string_view value, std::size_t width) {
    std::string out(value);
    const std::size_t count = characters(value);
    if (count < width) {
        out.append(width - count, ' ');
    }
    return out;
}

std::string pad_left(std::string_view value, std::size_t width) {
    const std::size_t count = characters(value);
    return count < width ? std::string(width - count, ' ') + std::string(value)
                         : std::string(value);
}

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequence_length(text, i);
        append_safe(out, text, i, len, [](unsigned char c) { return c == '\n' || c == '\t'; });
        i += len == 0 ? 1 : len;
    }
    return out;
}

std::string terminal_safe_json(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        const auto c = static_cast<unsigned char>(json_text[i]);
        if (c == 0x7f) {
            out += "\\u007f";
        } else if (c == 0xc2 && i + 1 < json_text.size()
                   && static_cast<unsigned char>(json_text[i + 1]) < 0xa0
                   && static_cast<unsigned char>(json_text[i + 1]) >= 0x80) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(json_text[i + 1]));
            ++i;
        } else if (const char32_t bidi = bidi_control(json_text, i); bidi != 0) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(bidi));
            i += 2;
        } else {
            out.push_back(json_text[i]);
        }
    }
    return out;
}

std::string shortest(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // The shortest round-trip digits come in scientific form; they are then laid out plainly.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) {
        return "NaN";
    }
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    // digits = d0 d1 d2 ... with the decimal point after d0, shifted by exponent.
    const int point = 1 + exponent; // digits before the point
    std::string out = negative ? "-" : "";
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    if (out == "-0." || out == "0.") {
        out.pop_back();
    }
    return out;
}

std::string grouped(std::uint64_t count) {
    const std::string digits = fmt::format("{}", count);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out.push_back(',');
        }
        out.push_back(digits[i]);
    }
    return out;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    if (bytes >= mib && bytes % mib == 0) {
        return fmt::format("{} MiB", bytes / mib);
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return fmt::format("{} KiB", bytes / 1024);
    }
    return fmt::format("{} bytes", bytes);
}

std::string lower(std::string_view value) {
    std::string out(value);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
        const auto y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view value) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = value.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = value.find_last_not_of(blanks);
    return value.substr(first, last - first + 1);
}

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = sequence_length(bytes, i);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        unsigned low = 0x80;
        unsigned high = 0xBF;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        }
        std::size_t good = 1;
        if (length > 0) {
            while (good < length && i + good < bytes.size()) {
                const auto next = static_cast<unsigned char>(bytes[i + good]);
                const unsigned lo = good == 1 ? low : 0x80;
                const unsigned hi = good == 1 ? high : 0xBF;
                if (next < lo || next > hi) {
                    break;
                }
                ++good;
            }
        }
        if (length > 0 && good == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += good;
        }
    }
    return out;
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace dizazuzaviru::text
