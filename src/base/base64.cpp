/*
 * Converts bytes to padded base64 text and back, using the standard alphabet with "+" and "/".
 * Both directions pack a group into one 24-bit number, three bytes on one side and four 6-bit
 * values on the other, and they share no state. Decoding is strict: whitespace, missing padding or
 * a foreign character gives an error, while empty input gives an empty result either way.
 */
#include "base/base64.hpp"

#include <array>
#include <fmt/core.h>

namespace dizazuzaviru::base64 {

std::string encode(std::string_view bytes) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through unsigned char keeps bytes from 0x80 up from sign-extending over their
        // neighbours' bits.
        const auto bits = (static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16)
                          | (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8)
                          | static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 2]));
        out += alphabet[(bits >> 18) & 0x3F];
        out += alphabet[(bits >> 12) & 0x3F];
        out += alphabet[(bits >> 6) & 0x3F];
        out += alphabet[bits & 0x3F];
    }
    const auto rest = bytes.size() - i;
    if (rest > 0) {
        auto bits = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            bits |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += alphabet[(bits >> 18) & 0x3F];
        out += alphabet[(bits >> 12) & 0x3F];
        // One byte left, "M", gives "TQ=="; two, "Ma", give "TWE=".
        out += rest == 2 ? alphabet[(bits >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> decode(std::string_view text) {
    std::array<int, 256> value{};
    value.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    if (text.size() % 4 != 0) {
        return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int quad[4];
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the final group; elsewhere "=" has
            // value -1 and is refused below.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                quad[k] = 0;
                ++padding;
                continue;
            }
            // Once padding has begun only more padding may follow, so "TQ=A" fails at offset 3.
            if (padding > 0 || value[static_cast<unsigned char>(c)] < 0) {
                return std::unexpected(fmt::format("invalid byte at offset {}", i + k));
            }
            quad[k] = value[static_cast<unsigned char>(c)];
        }
        const unsigned bits =
            (static_cast<unsigned>(quad[0]) << 18) | (static_cast<unsigned>(quad[1]) << 12)
            | (static_cast<unsigned>(quad[2]) << 6) | static_cast<unsigned>(quad[3]);
        out += static_cast<char>((bits >> 16) & 0xFF);
        // Each "=" stands for one byte less: "TQ==" packs to 0x4D0000 and yields only 0x4D, "M".
        if (padding < 2) {
            out += static_cast<char>((bits >> 8) & 0xFF);
        }
        if (padding < 1) {
            out += static_cast<char>(bits & 0xFF);
        }
    }
    return out;
}

} // namespace dizazuzaviru::base64
