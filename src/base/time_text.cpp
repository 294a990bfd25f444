#include "base/time_text.hpp"

#include "base/text.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>

namespace dizazuzaviru::time_text {
namespace {

constexpr std::int64_t seconds_per_day = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const auto q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Parts {
    CivilDate date;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
};

Parts split(std::int64_t unix_seconds) {
    const auto days = floor_div(unix_seconds, seconds_per_day);
    const auto of_day = unix_seconds - days * seconds_per_day;
    return Parts{civil_from_days(days), of_day / 3600, of_day / 60 % 60, of_day % 60};
}

std::int64_t seconds_of(clock::TimePoint time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// A whole decimal with an optional sign, within 64 bits; none otherwise.
std::optional<std::int64_t> whole(std::string_view field) {
    if (!field.empty() && field.front() == '+') {
        field.remove_prefix(1);
        if (!field.empty() && (field.front() == '-' || field.front() == '+')) {
            return std::nullopt;
        }
    }
    std::int64_t out = 0;
    const auto* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, out);
    if (field.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return out;
}

// The first three fields of `part` split at `separator`; none when one is missing or unreadable.
std::optional<std::array<std::int64_t, 3>> three_fields(std::string_view part, char separator) {
    std::array<std::int64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto cut = part.find(separator);
        const auto field = part.substr(0, cut);
        const auto value = whole(field);
        if (!value) {
            return std::nullopt;
        }
        out[i] = *value;
        if (cut == std::string_view::npos) {
            if (i < 2) {
                return std::nullopt;
            }
            break;
        }
        part.remove_prefix(cut + 1);
    }
    return out;
}

bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}

} // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(year, 400);
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), static_cast<unsigned>(m),
                     static_cast<unsigned>(d)};
}

std::string utc_text(std::int64_t unix_seconds) {
    const auto p = split(unix_seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", p.date.year, p.date.month,
                       p.date.day, p.hour, p.minute, p.second);
}

std::string utc_text(clock::TimePoint time) {
    return utc_text(seconds_of(time));
}

std::string utc_text_from_epoch(std::int64_t unix_seconds) {
    return utc_text(unix_seconds < 0 ? 0 : unix_seconds);
}

std::string now_text(clock::Clock& clock) {
    return utc_text_from_epoch(seconds_of(clock.now()));
}

std::string utc_compact_text(clock::TimePoint time) {
    const auto p = split(seconds_of(time));
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", p.date.year, p.date.month, p.date.day,
                       p.hour, p.minute, p.second);
}

std::optional<std::int64_t> utc_seconds(std::string_view text) {
    text = text::trim(text);
    if (text.empty() || text.back() != 'Z') {
        return std::nullopt;
    }
    text.remove_suffix(1);
    const auto t = text.find('T');
    if (t == std::string_view::npos) {
        return std::nullopt;
    }
    const auto date = three_fields(text.substr(0, t), '-');
    const auto time = three_fields(text.substr(t + 1), ':');
    if (!date || !time) {
        return std::nullopt;
    }
    const auto [year, month, day] = *date;
    const auto [hour, minute, second] = *time;
    // The fields are not range-checked, so every step is checked for overflow instead: a time
    // the arithmetic cannot hold is no time.
    std::int64_t y = year;
    if (month <= 2 && !checked_add(year, -1, y)) {
        return std::nullopt;
    }
    const auto era = floor_div(y, 400);
    const auto yoe = y - 400 * era;
    // ((month + 9) mod 12) stays within 0..11 for any month, negative ones included.
    const auto month_index = ((month % 12) + 12 + 9) % 12;
    std::int64_t doy = (153 * month_index + 2) / 5;
    if (!checked_add(doy, day, doy) || !checked_add(doy, -1, doy)) {
        return std::nullopt;
    }
    std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100;
    std::int64_t days = 0;
    std::int64_t seconds = 0;
    std::int64_t part = 0;
    if (!checked_add(doe, doy, doe) || !checked_mul(146097, era, days)
        || !checked_add(days, doe, days) || !checked_add(days, -719468, days)
        || !checked_mul(86400, days, seconds) || !checked_mul(3600, hour, part)
        || !checked_add(seconds, part, seconds) || !checked_mul(60, minute, part)
        || !checked_add(seconds, part, seconds) || !checked_add(seconds, second, seconds)) {
        return std::nullopt;
    }
    if (seconds < 0) {
        return std::nullopt;
    }
    return seconds;
}

std::optional<clock::TimePoint> rfc3339_moment(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
        if (at + width > text.size()) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 || text[4] != '-'
        || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        || text[13] != ':' || text[16] != ':' || *month < 1 || *month > 12 || *day < 1 || *day > 31
        || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
    }
    int offset_minutes = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const auto oh = number(at + 1, 2), om = number(at + 4, 2);
        if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':' || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        offset_minutes = (*oh * 60 + *om) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    // A day its month does not have (30 February) is no date: the calendar would count it on.
    const auto days = days_from_civil(*year, *month, *day);
    const auto date = civil_from_days(days);
    if (date.month != static_cast<unsigned>(*month) || date.day != static_cast<unsigned>(*day)) {
        return std::nullopt;
    }
    const std::chrono::seconds moment{days * seconds_per_day + *hour * 3600 + *minute * 60 + *second
                                      - offset_minutes * 60};
    // The clock counts in nanoseconds and holds about 292 years either side of 1970: a moment
    // outside that (a year such as 9999) is no moment it can hold.
    if (moment
            > std::chrono::floor<std::chrono::seconds>(clock::TimePoint::max().time_since_epoch())
        || moment < std::chrono::ceil<std::chrono::seconds>(
               clock::TimePoint::min().time_since_epoch())) {
        return std::nullopt;
    }
    return clock::TimePoint{moment};
}

} // namespace dizazuzaviru::time_text
