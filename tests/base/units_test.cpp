#include "base/units.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace dizazuzaviru::units::units_test {
namespace {

constexpr int128 dollar = Usd::per_dollar;

int128 max128() {
    __extension__ using uint128 = unsigned __int128;
    return static_cast<int128>(~uint128{0} >> 1);
}

TEST(UsdText, CutsTrailingZerosAndKeepsTwelveDigits) {
    struct Case {
        int128 count;
        std::string_view text;
    };
    const Case cases[] = {
        {1'500'000'000'000, "1.5"},  {2'000'000'000'000, "2"}, {0, "0"},
        {-250'000'000'000, "-0.25"}, {1, "0.000000000001"},    {-1, "-0.000000000001"},
        {41'600'000'000, "0.0416"},  {-3 * dollar, "-3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Usd{c.count}.text(), c.text);
    }
}

TEST(UsdText, WritesTheExtremesOfTheWidth) {
    EXPECT_EQ(Usd{max128()}.text(), "170141183460469231731687303.715884105727");
    EXPECT_EQ(Usd{-max128() - 1}.text(), "-170141183460469231731687303.715884105728");
}

TEST(UsdParse, ReadsDecimalDollarsExactly) {
    struct Case {
        std::string_view text;
        int128 count;
    };
    const Case cases[] = {{"0.0125", 12'500'000'000},
                          {".5", dollar / 2},
                          {"1.", dollar},
                          {" 2.50 ", 2 * dollar + dollar / 2},
                          {"-0", 0},
                          {"1.0000000000000", dollar},
                          {"0.000000000001", 1},
                          {"-0.25", -dollar / 4},
                          {"\xc2\xa0\t7\xe3\x80\x80\n", 7 * dollar},
                          {"007.10", 7 * dollar + dollar / 10},
                          {"170141183460469231731687303.715884105727", max128()},
                          {"-170141183460469231731687303.715884105727", -max128()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = Usd::parse(c.text);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->count, c.count);
    }
}

TEST(UsdParse, RefusesEverythingElse) {
    const std::string_view refused[] = {"0.0000000000001",
                                        "+1",
                                        "1e3",
                                        "1,000",
                                        "1.2.3",
                                        "",
                                        "-",
                                        ".",
                                        "-.",
                                        "1 000",
                                        "--1",
                                        "0x10",
                                        "\xd9\xa3",
                                        "inf",
                                        "NaN",
                                        "170141183460469231731687303.715884105728",
                                        "-170141183460469231731687303.715884105728",
                                        "999999999999999999999999999999999999999999"};
    for (auto text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Usd::parse(text).has_value());
    }
}

TEST(UsdParse, ReadsBackEveryText) {
    for (int128 count :
         {int128{0}, int128{1}, int128{-1}, int128{123'456'789'012'345}, max128(), -max128()}) {
        const auto back = Usd::parse(Usd{count}.text());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->count, count);
    }
}

TEST(Dollars, GroupsThousandsAndKeepsTwoCents) {
    struct Case {
        std::int64_t cents;
        std::string_view text;
    };
    const Case cases[] = {{-123456, "-$1,234.56"},
                          {5, "$0.05"},
                          {-5, "-$0.05"},
                          {0, "$0.00"},
                          {100000000, "$1,000,000.00"},
                          {99999, "$999.99"},
                          {100000, "$1,000.00"},
                          {std::numeric_limits<std::int64_t>::min(), "-$92,233,720,368,547,758.08"},
                          {std::numeric_limits<std::int64_t>::max(), "$92,233,720,368,547,758.07"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dollars(c.cents), c.text);
    }
}

TEST(Cents, RoundHalvesAwayFromZeroAndRefuseOverflow) {
    struct Case {
        int128 count;
        std::int64_t cents;
    };
    const Case cases[] = {{5'000'000'000, 1},          {4'999'999'999, 0},
                          {-5'000'000'000, -1},        {-4'999'999'999, 0},
                          {15'000'000'000, 2},         {-15'000'000'000, -2},
                          {dollar * 1234 / 100, 1234}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Usd{c.count}.text());
        EXPECT_EQ(to_cents(Usd{c.count}), c.cents);
    }
    EXPECT_FALSE(to_cents(Usd{max128()}).has_value());
    EXPECT_EQ(to_cents(Usd::from_cents(std::numeric_limits<std::int64_t>::min())),
              std::numeric_limits<std::int64_t>::min());

    // 730 hours at 0.0416 dollars: 30.368 dollars, 3037 cents.
    EXPECT_EQ(monthly_cents(*Usd::parse("0.0416"), 730), 3037);
    EXPECT_FALSE(monthly_cents(Usd{max128() / 2}, 3).has_value());
    EXPECT_FALSE(monthly_cents(*Usd::parse("1000000000"), 100'000'000'000'000).has_value());
}

TEST(Arithmetic, RefusesWhatLeavesTheWidth) {
    EXPECT_EQ(add(Usd{1}, Usd{2}), Usd{3});
    EXPECT_FALSE(add(Usd{max128()}, Usd{1}).has_value());
    EXPECT_FALSE(subtract(Usd{-max128() - 1}, Usd{1}).has_value());
    EXPECT_EQ(subtract(Usd{1}, Usd{3}), Usd{-2});
    EXPECT_FALSE(times(Usd{max128()}, 2).has_value());
    EXPECT_FALSE(times(Usd{-max128() - 1}, -1).has_value());
    EXPECT_EQ(times(Usd{-7}, 6), Usd{-42});
}

TEST(SaturatedCount, ClampsToTheCountRange) {
    constexpr double two_to_64 = 18446744073709551616.0;
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        double whole;
        std::uint64_t count;
    };
    const Case cases[] = {{3.0, 3},
                          {0.0, 0},
                          {-0.0, 0},
                          {-5.0, 0},
                          {std::numeric_limits<double>::quiet_NaN(), 0},
                          {-std::numeric_limits<double>::infinity(), 0},
                          {std::numeric_limits<double>::infinity(), largest},
                          {two_to_64, largest},
                          {1e300, largest},
                          {std::nextafter(two_to_64, 0.0), 18446744073709549568u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.whole);
        EXPECT_EQ(saturated_count(c.whole), c.count);
    }
}

TEST(Unit, DisplaysItsText) {
    const std::pair<Unit, std::string_view> units[] = {
        {Unit::hour, "hour"},         {Unit::gb_mo, "GB-mo"},     {Unit::iops_mo, "IOPS-mo"},
        {Unit::mibps_mo, "MiBps-mo"}, {Unit::request, "request"}, {Unit::gb, "GB"},
        {Unit::month, "month"}};
    for (const auto& [unit, text] : units) {
        EXPECT_EQ(to_text(unit), text);
        EXPECT_EQ(parse_unit(text), unit);
    }
    EXPECT_FALSE(parse_unit("Hour").has_value());
}

TEST(Normalize, MapsEveryPriceListUnit) {
    struct Case {
        std::string_view unit;
        std::string_view price;
        Unit expected;
        std::string_view per_unit;
    };
    const Case cases[] = {{"Hrs", "0.1008", Unit::hour, "0.1008"},
                          {"1 Hour", "0.192", Unit::hour, "0.192"},
                          {"LCU-Hrs", "0.006", Unit::hour, "0.006"},
                          {"GB-Mo", "0.08", Unit::gb_mo, "0.08"},
                          {"1 GB/Month", "0.0184", Unit::gb_mo, "0.0184"},
                          {"IOPS-Mo", "0.005", Unit::iops_mo, "0.005"},
                          {"GiBps-mo", "0.04", Unit::mibps_mo, "0.0000390625"},
                          {"10K", "0.004", Unit::request, "0.0000004"},
                          {"Queries", "0.0000004", Unit::request, "0.0000004"},
                          {"Requests", "0.000005", Unit::request, "0.000005"},
                          {"GB", "0.09", Unit::gb, "0.09"},
                          {"1 GB", "0.087", Unit::gb, "0.087"},
                          {"1/Month", "3.65", Unit::month, "3.65"},
                          {"HostedZone", "0.50", Unit::month, "0.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        const auto result = normalize(c.unit, c.price);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->unit, c.expected);
        EXPECT_EQ(result->per_unit.text(), c.per_unit);
    }
}

TEST(Normalize, RefusesInOrderWithoutRounding) {
    struct Case {
        std::string_view unit;
        std::string_view price;
        std::string_view message;
    };
    const Case cases[] = {
        {"10K", "0.000000001", "0.000000001 per 10K does not divide exactly"},
        {"hrs", "1", "unit \"hrs\" is not one the advisor knows"},
        {"Hrs ", "1", "unit \"Hrs \" is not one the advisor knows"},
        {"Hrs", "abc", "price \"abc\" is not a decimal the advisor can read"},
        {"nonsense", " x\"y ", "price \" x\\\"y \" is not a decimal the advisor can read"},
        {"GiBps-mo", " 0.000000000001 ", " 0.000000000001  per GiBps-mo does not divide exactly"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = normalize(c.unit, c.price);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.message);
    }
}

} // namespace
} // namespace dizazuzaviru::units::units_test
