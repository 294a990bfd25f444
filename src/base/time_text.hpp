#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <string>

namespace dizazuzaviru::time_text {

// A day of the proleptic Gregorian calendar.
struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
};

// Days since 1970-01-01 of a date, and back: the civil-calendar conversion by 400-year eras,
// sound for years before 1970 and before year 0 too. The month is 1 to 12; a day outside its
// month counts on into the next.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
CivilDate civil_from_days(std::int64_t days);

// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ" (UTC; a year past 9999 takes more digits).
// Every stored moment, tape moment and credential cache time is written by this one form.
std::string utc_text(std::int64_t unix_seconds);
std::string utc_text(clock::TimePoint time);

// The same moment as "YYYYMMDDTHHMMSSZ", the form request signing uses.
std::string utc_compact_text(clock::TimePoint time);

} // namespace dizazuzaviru::time_text
