// Characters and white space as the overlay's rules count them: by code point, and by the
// Unicode white-space property rather than by ASCII alone.
#include "overlay/unicode.hpp"

#include <cstdint>

namespace dizazuzaviru::overlay {
namespace {

// One character at the start of the text: its code point (none for a stray byte) and length.
struct Char {
    char32_t code = 0;
    bool valid = false;
    std::size_t size = 1;
};

Char next(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, true, 1};
    }
    std::size_t size = 0;
    char32_t code = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        size = 2;
        code = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3;
        code = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4;
        code = lead & 0x07;
        least = 0x10000;
    } else {
        return {};
    }
    if (text.size() < size) {
        return {};
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return {};
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {};
    }
    return {code, true, size};
}

bool white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
           || c == 0x205F || c == 0x3000;
}

// The length of the white character that starts the text, or 0.
std::size_t white_at(std::string_view text) {
    const Char c = next(text);
    return c.valid && white(c.code) ? c.size : 0;
}

// The length of the white character that ends the text, or 0: a character is at most four
// bytes, so the last four starting points are tried, shortest first.
std::size_t white_before_end(std::string_view text) {
    for (std::size_t size = 1; size <= 4 && size <= text.size(); ++size) {
        const std::string_view tail = text.substr(text.size() - size);
        const Char c = next(tail);
        if (c.valid && c.size == size) {
            return white(c.code) ? size : 0;
        }
    }
    return 0;
}

} // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = white_at(text);
        if (n == 0) {
            break;
        }
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const std::size_t n = white_before_end(text);
        if (n == 0) {
            break;
        }
        text.remove_suffix(n);
    }
    return text;
}

bool blank(std::string_view text) {
    return trim(text).empty();
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::string_view rest = text.substr(at);
        const Char c = next(rest);
        if (c.valid && white(c.code)) {
            if (at > start) {
                out.push_back(text.substr(start, at - start));
            }
            at += c.size;
            start = at;
        } else {
            at += c.size;
        }
    }
    if (at > start) {
        out.push_back(text.substr(start, at - start));
    }
    return out;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count && at < text.size(); ++i) {
        at += next(text.substr(at)).size;
    }
    return text.substr(0, at);
}

} // namespace dizazuzaviru::overlay
