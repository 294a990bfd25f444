#include "live_aws/texts.hpp"

#include "apply/provider.hpp"

#include <fmt/format.h>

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

std::string rfc3339(std::int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600,
                       rest % 3600 / 60, rest % 60);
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
