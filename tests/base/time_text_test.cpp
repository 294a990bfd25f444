// Moment texts: the stored form, the signing form, and the calendar arithmetic beneath both.
#include "base/time_text.hpp"

#include <ctime>
#include <gtest/gtest.h>

namespace dizazuzaviru::time_text::time_text_test {
namespace {

TEST(UtcText, WritesKnownMoments) {
    struct Case {
        std::int64_t seconds;
        std::string_view text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {951868800, "2000-03-01T00:00:00Z"},
        {1'700'000'000, "2023-11-14T22:13:20Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(utc_text(c.seconds), c.text);
    }
}

// The stored files, tapes and signatures were written by the C library before: the text must
// stay the same to the byte, for every day across several leap cycles and at every hour.
TEST(UtcText, MatchesTheCLibraryByteForByte) {
    for (std::int64_t s = -86400LL * 400; s < 86400LL * 365 * 140; s += 86400 + 3599) {
        const std::time_t t = static_cast<std::time_t>(s);
        std::tm parts{};
        gmtime_r(&t, &parts);
        char full[32];
        char compact[32];
        std::strftime(full, sizeof full, "%Y-%m-%dT%H:%M:%SZ", &parts);
        std::strftime(compact, sizeof compact, "%Y%m%dT%H%M%SZ", &parts);
        const clock::TimePoint point{std::chrono::seconds{s}};
        ASSERT_EQ(utc_text(s), full) << s;
        ASSERT_EQ(utc_text(point), full) << s;
        ASSERT_EQ(utc_compact_text(point), compact) << s;
    }
}

TEST(UtcText, DropsTheFractionOfASecond) {
    const clock::TimePoint point =
        clock::TimePoint{std::chrono::seconds{1'700'000'000}} + std::chrono::milliseconds{999};
    EXPECT_EQ(utc_text(point), "2023-11-14T22:13:20Z");
    EXPECT_EQ(utc_compact_text(point), "20231114T221320Z");
}

TEST(CivilDays, RoundTripAndKnownDays) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
    for (std::int64_t d = -800000; d < 800000; d += 37) {
        const auto date = civil_from_days(d);
        ASSERT_GE(date.month, 1U);
        ASSERT_LE(date.month, 12U);
        ASSERT_GE(date.day, 1U);
        ASSERT_LE(date.day, 31U);
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), d) << d;
    }
    const auto leap = civil_from_days(days_from_civil(2024, 2, 29));
    EXPECT_EQ(leap.year, 2024);
    EXPECT_EQ(leap.month, 2U);
    EXPECT_EQ(leap.day, 29U);
}

} // namespace
} // namespace dizazuzaviru::time_text::time_text_test
