#include "live_aws/texts.hpp"

#include "provider/provider.hpp"

namespace dizazuzaviru::apply::live_aws {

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

std::optional<std::int64_t> aws_time(std::string_view text) {
    std::string whole(text);
    if (const auto dot = whole.rfind('.');
        dot != std::string::npos && whole.ends_with('Z') && whole.find('T') < dot) {
        whole.erase(dot, whole.size() - 1 - dot);
    }
    return parse_rfc3339_utc(whole);
}

} // namespace dizazuzaviru::apply::live_aws
