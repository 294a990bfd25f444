#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The same, with a time before 1970 written as 1970's first second: the form of every time stamp
// the tool takes of its clock (the store's records and logs, a provider's metric windows).
std::string utc_text_from_epoch(std::int64_t unix_seconds);
// The clock's current time to the second in that form, such as 2026-10-28T15:04:10Z.
std::string now_text(clock::Clock& clock);

// The same moment as "YYYYMMDDTHHMMSSZ", the form request signing uses.
std::string utc_compact_text(clock::TimePoint time);

// Seconds since 1970 of a moment text as `utc_text` writes it ("2024-03-01T12:00:00Z"), blanks
// around it allowed: the date's three fields joined by "-", "T", the time's three joined by ":",
// "Z". Each field is a whole decimal with an optional sign and is not range-checked (a month 13
// counts on into the next year), so every step of the arithmetic is checked instead. None for
// any other form, a fraction of a second, a time before 1970, or fields the arithmetic cannot
// hold.
std::optional<std::int64_t> utc_seconds(std::string_view text);

// The moment of a full RFC 3339 text as other programs write it: "YYYY-MM-DD", "T" (or "t" or a
// blank), "HH:MM:SS", an optional fraction (dropped), then "Z" (or "z") or an offset "+HH:MM" or
// "-HH:MM". Every field is range-checked and the day must be one its month has; none otherwise,
// and none for a moment the clock cannot hold (past the year 2262, or before 1677).
std::optional<clock::TimePoint> rfc3339_moment(std::string_view text);

} // namespace dizazuzaviru::time_text
