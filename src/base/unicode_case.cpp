#include "base/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

namespace dizazuzaviru::unicode_case {
namespace {

// Code points first..last, every `stride`-th of them, map to themselves plus `offset`.
struct Run {
    char32_t first;
    char32_t last;
    std::uint32_t stride;
    std::int32_t offset;
};

// A code point whose mapping is more than one character, with that mapping in UTF-8.
struct Special {
    char32_t from;
    const char* to;
};

#include "base/unicode_case_table.inc"

// The code point of the well-formed UTF-8 sequence at `at` and its length; none for a stray or
// malformed byte.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view bytes, std::size_t at) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (c < 0x80) {
        return std::pair{static_cast<char32_t>(c), std::size_t{1}};
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
        len = 2;
        cp = c & 0x1fu;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3;
        cp = c & 0x0fu;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4;
        cp = c & 0x07u;
    } else {
        return std::nullopt;
    }
    if (at + len > bytes.size()) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(bytes[at + k]);
        if ((cc & 0xc0) != 0x80) {
            return std::nullopt;
        }
        cp = (cp << 6) | (cc & 0x3fu);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)
        || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return std::nullopt;
    }
    return std::pair{cp, len};
}

void encode(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Appends the mapping of one code point by the tables.
void append_mapped(std::string& out, char32_t cp, std::span<const Run> runs,
                   std::span<const Special> specials) {
    const auto special =
        std::lower_bound(specials.begin(), specials.end(), cp,
                         [](const Special& s, char32_t value) { return s.from < value; });
    if (special != specials.end() && special->from == cp) {
        out += special->to;
        return;
    }
    // The runs are sorted and never overlap: only the last run starting at or before the code
    // point can hold it.
    const auto after = std::upper_bound(
        runs.begin(), runs.end(), cp, [](char32_t value, const Run& r) { return value < r.first; });
    if (after != runs.begin()) {
        const Run& run = *std::prev(after);
        if (cp <= run.last && (cp - run.first) % run.stride == 0) {
            encode(out, static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.offset));
            return;
        }
    }
    encode(out, cp);
}

std::string mapped(std::string_view text, std::span<const Run> runs,
                   std::span<const Special> specials) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = decode(text, i);
        if (!decoded) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        append_mapped(out, decoded->first, runs, specials);
        i += decoded->second;
    }
    return out;
}

} // namespace

std::string lower(std::string_view text) {
    return mapped(text, lower_runs, lower_special);
}

std::string upper(std::string_view text) {
    return mapped(text, upper_runs, upper_special);
}

} // namespace dizazuzaviru::unicode_case
