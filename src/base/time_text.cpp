#include "base/time_text.hpp"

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

std::string utc_compact_text(clock::TimePoint time) {
    const auto p = split(seconds_of(time));
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", p.date.year, p.date.month, p.date.day,
                       p.hour, p.minute, p.second);
}

} // namespace dizazuzaviru::time_text
