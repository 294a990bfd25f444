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

TEST(UtcSeconds, ReadsBackWhatUtcTextWritesAndCountsOnPastAMonthsEnd) {
    for (const std::int64_t seconds : {0LL, 951782400LL, 1'700'000'000LL, 253402300800LL}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(utc_seconds(utc_text(seconds)), seconds);
    }
    // The fields are not range-checked: a thirteenth month is the next year's first.
    EXPECT_EQ(utc_seconds("2024-13-01T00:00:00Z"), 1735689600);
    EXPECT_EQ(utc_seconds("+2025-01-01T00:00:+0Z"), 1735689600);
    EXPECT_EQ(utc_seconds("2025-01-01T00:00:00+00:00"), std::nullopt);
}

TEST(Rfc3339Moment, TakesFractionsOffsetsAndTheLowerCaseFormsButOnlyRealDays) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> seconds;
    };
    const Case cases[] = {
        {"2025-06-01T13:00:00Z", 1748782800},
        {"2025-06-01T13:00:00.123456Z", 1748782800},
        {"2025-06-01t13:00:00z", 1748782800},
        {"2025-06-01 13:00:00Z", 1748782800},
        {"2025-06-01T15:30:00+02:30", 1748782800},
        {"2025-06-01T08:00:00-05:00", 1748782800},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"1969-12-31T23:59:59Z", -1},
        // The clock's own range, in nanoseconds: a year such as 9999 is past it.
        {"2262-04-11T23:47:16Z", 9223372036},
        {"2262-04-11T23:47:17Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"1677-09-21T00:12:44Z", -9223372036},
        {"1677-09-21T00:12:43Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-04-31T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-06-01T24:00:00Z", std::nullopt},
        {"2025-06-01T13:00:00", std::nullopt},
        {"2025-06-01T13:00:00+0200", std::nullopt},
        {"2025-06-01T13:00:00+24:00", std::nullopt},
        {"2025-06-01T13:00:00Z ", std::nullopt},
        {"2025-6-01T13:00:00Z", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto moment = rfc3339_moment(c.text);
        if (c.seconds) {
            ASSERT_TRUE(moment.has_value());
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(moment->time_since_epoch())
                          .count(),
                      *c.seconds);
        } else {
            EXPECT_FALSE(moment.has_value());
        }
    }
}

} // namespace
} // namespace dizazuzaviru::time_text::time_text_test
