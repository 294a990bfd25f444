/*
 * Pins down how prices are dated, placed and stored, by running the price module on small tables
 * of inputs and expected answers. Dates go from text to fields to day numbers and back; the price
 * date comes from an environment variable or, failing that, from a test clock. Prices are written
 * to JSON text, parsed again by the strict parser and read back, so both directions are checked
 * against each other. The last test drives the stream reader with an in-memory stream defined
 * here. The tests share no state and can run in any order.
 */
#include "base/strict_json.hpp"
#include "pricing/prices.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace dizazuzaviru::prices::prices_test {
namespace {

TEST(DateParse, ReadsTheFirstTenBytes) {
    struct Case {
        std::string_view text;
        std::optional<Date> date;
    };
    // The fields are split at the dashes, not at fixed columns: "1-2-3-4567" is ten bytes long and
    // reads as 1, 2, 3 with the rest dropped, while "2025-6-1" is refused at eight bytes. A day
    // only has to be 1 to 31, whatever the month, so February 31 passes. The cut after ten bytes
    // must fall between characters: a stray \x80 there is refused, a whole two-byte character is
    // not.
    const Case cases[] = {{"2025-06-01", Date{2025, 6, 1}},
                          {"2025-06-01.json", Date{2025, 6, 1}},
                          {"2025-06-01-old", Date{2025, 6, 1}},
                          {"2025-06-01T12:00:00Z", Date{2025, 6, 1}},
                          {"2025-02-31", Date{2025, 2, 31}},
                          {"+025-06-01", Date{25, 6, 1}},
                          {"1-2-3-4567", Date{1, 2, 3}},
                          {"2025-+6-+1", Date{2025, 6, 1}},
                          {"2025-6-1", std::nullopt},
                          {"2025-13-01", std::nullopt},
                          {"2025-00-10", std::nullopt},
                          {"2025-01-32", std::nullopt},
                          {"abcd-01-01", std::nullopt},
                          {"2025-06-0x", std::nullopt},
                          {"2025/06/01", std::nullopt},
                          {"20250601xx", std::nullopt},
                          {"2025--0601", std::nullopt},
                          {"+-06-01-01", std::nullopt},
                          {"2025-06-01\x80", std::nullopt},
                          {"2025-06-01\xc3\xa9", Date{2025, 6, 1}},
                          {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Date::parse(c.text), c.date);
    }
}

TEST(Date, CountsDaysBothWays) {
    struct Case {
        Date date;
        std::int64_t days;
    };
    // Days count from 1970-01-01 and are negative before it. The last two rows show that year 0
    // exists and is a leap year: from -1-12-31 to 0-03-01 is 1 + 31 + 29 = 61 days, and -719529 +
    // 61 = -719468.
    const Case cases[] = {{{1970, 1, 1}, 0},      {{1969, 12, 31}, -1},    {{2000, 3, 1}, 11017},
                          {{2024, 2, 29}, 19782}, {{2026, 10, 23}, 20749}, {{0, 3, 1}, -719468},
                          {{-1, 12, 31}, -719529}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date.text());
        EXPECT_EQ(c.date.day_number(), c.days);
        EXPECT_EQ(Date::from_days(c.days), c.date);
    }
    // Every day of a few centuries reads back.
    for (std::int64_t d = -200'000; d < 200'000; d += 7) {
        // An assertion that stops at the first bad day, since the loop tries over 57,000 of them.
        ASSERT_EQ(Date::from_days(d).day_number(), d);
    }
    // Far beyond the year's width the date stops at its ends instead of overflowing.
    const auto last = Date::from_days(std::numeric_limits<std::int64_t>::max());
    // The largest 64-bit day count is about 2.5e16 years, while a 32-bit year ends near 2.1e9, so
    // the result must be clamped before it is narrowed.
    EXPECT_EQ(last, (Date{std::numeric_limits<std::int32_t>::max(), 12, 31}));
    const auto first = Date::from_days(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(first, (Date{std::numeric_limits<std::int32_t>::min(), 1, 1}));
}

TEST(Date, WritesZeroPaddedTextAndOrders) {
    EXPECT_EQ((Date{2025, 6, 1}).text(), "2025-06-01");
    EXPECT_EQ((Date{25, 12, 9}).text(), "0025-12-09");
    // Day 30 is greater than day 1, so this holds only if the month is compared before the day;
    // the next line does the same for the year.
    EXPECT_LT((Date{2025, 6, 30}), (Date{2025, 7, 1}));
    EXPECT_LT((Date{2024, 12, 31}), (Date{2025, 1, 1}));
}

TEST(PriceToday, IsTheDateOfDizazuzaviruTodayWhenItReads) {
    using std::chrono::seconds;
    // 2023-11-14T22:13:20Z.
    const clock::TimePoint start{seconds{1'700'000'000}};
    struct Case {
        std::optional<std::string> given;
        Date today;
    };
    // A given date replaces the clock's day only if it reads and the clock can hold it.
    // "+025-06-01" is year 25 to Date::parse, yet here it falls back to the clock's day just as
    // "9999-12-31" does.
    const std::vector<Case> cases = {
        {"2024-02-29", {2024, 2, 29}},
        {"2024-02-29T12:00:00Z", {2024, 2, 29}},
        {"1969-12-31", {1969, 12, 31}},
        {"2200-01-01", {2200, 1, 1}},
        // Unreadable, or too far from 1970 for the clock to hold: the clock's own day.
        {"yesterday", {2023, 11, 14}},
        {"2024-02-2\xff", {2023, 11, 14}},
        {"+025-06-01", {2023, 11, 14}},
        {"9999-12-31", {2023, 11, 14}},
        {"", {2023, 11, 14}},
        {std::nullopt, {2023, 11, 14}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("(unset)"));
        std::map<std::string, std::string> vars;
        // The unset case leaves the key out of the map; storing empty text would test a different
        // case, which has its own row.
        if (c.given) {
            vars["DIZAZUZAVIRU_TODAY"] = *c.given;
        }
        clock::TestClock clock(start);
        EXPECT_EQ(price_today(clock, env::from_map(vars)), c.today);
        // The clock itself is not moved: only the price date is fixed.
        EXPECT_EQ(clock.now(), start);
    }
}

TEST(PriceToday, TodayOfAClockBeforeTheEpochIsItsOwnDay) {
    // One second before the epoch is 23:59:59 on 1969-12-31. Dividing -1 by the seconds in a day
    // and truncating gives day 0, the wrong date, so the day has to be rounded down.
    clock::TestClock before(clock::TimePoint{std::chrono::seconds{-1}});
    EXPECT_EQ(Date::today(before), (Date{1969, 12, 31}));
    clock::TestClock epoch(clock::TimePoint{});
    EXPECT_EQ(Date::today(epoch), (Date{1970, 1, 1}));
}

TEST(Regions, NameLocationsAndTheNextRegion) {
    EXPECT_EQ(aws_location("me-central-1"), "Middle East (UAE)");
    EXPECT_EQ(aws_location("us-east-1"), "US East (N. Virginia)");
    EXPECT_EQ(aws_location("sa-east-1"), "South America (Sao Paulo)");
    EXPECT_EQ(aws_location("ME-CENTRAL-1"), std::nullopt);
    EXPECT_EQ(aws_location("eu-west-1 "), std::nullopt);
    EXPECT_EQ(aws_location("eastus"), std::nullopt);
    // The backup is the next region in a fixed ring, not a near one; here the ring wraps to its
    // start.
    EXPECT_EQ(backup_region("af-south-1"), "us-east-1");
    EXPECT_EQ(backup_region("us-west-2"), "ca-central-1");
    EXPECT_EQ(backup_region("eu-south-1"), "ap-south-1");
    EXPECT_EQ(backup_region("mars-1"), std::nullopt);

    // Following the backup region from the first visits all 19 once and comes back.
    std::string_view region = "us-east-1";
    for (int i = 0; i < 19; ++i) {
        // Stops at a name without a location, before the next line dereferences a backup region
        // that may be empty.
        ASSERT_TRUE(aws_location(region).has_value()) << region;
        region = *backup_region(region);
        // Each region has one successor, so a walk that first returns to its start on step 19 has
        // passed 19 different regions.
        if (i < 18) {
            EXPECT_NE(region, "us-east-1");
        }
    }
    EXPECT_EQ(region, "us-east-1");
}

// The Azure regions are names as the retail prices write them, each once, "eastus" first (the
// walk's example), and only such a name, written exactly, is one.
TEST(Regions, AzureRegionsAreItsOwnNamesWrittenExactly) {
    const auto regions = azure_regions();
    ASSERT_FALSE(regions.empty());
    EXPECT_EQ(regions.front(), "eastus");
    std::set<std::string_view> seen;
    for (const auto name : regions) {
        // The insertion reports false for a name already seen, which is how a duplicate is caught.
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        })) << name;
        EXPECT_TRUE(is_azure_region(name)) << name;
    }
    for (const auto name : {"westeurope", "westus2", "australiacentral2"}) {
        EXPECT_TRUE(is_azure_region(name)) << name;
    }
    // "useast1" has the right letters and digits and is still refused: a name must be in the list,
    // not merely look like one.
    for (const auto name : {"northpole1", "useast1", "us-east-1", "EastUS", "eastus ", ""}) {
        EXPECT_FALSE(is_azure_region(name)) << name;
    }
}

TEST(HostOf, TakesTheHostOfAUrl) {
    EXPECT_EQ(host_of("https://pricing.us-east-1.amazonaws.com/offers/v1.0/aws/index.json"),
              "pricing.us-east-1.amazonaws.com");
    EXPECT_EQ(host_of("http://127.0.0.1:8080/x"), "127.0.0.1:8080");
    EXPECT_EQ(host_of("https://prices.azure.com"), "prices.azure.com");
    EXPECT_EQ(host_of("https://"), "");
    // Without "://" there is nothing to cut at, and the whole text comes back, path included.
    EXPECT_EQ(host_of("no-scheme/path"), "no-scheme/path");
}

nlohmann::json parsed(std::string_view text) {
    auto value = strict_json::parse(text);
    // Not an ASSERT, which needs a function returning void. Text that does not parse fails the
    // test here and the caller goes on with a JSON null.
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : nlohmann::json();
}

TEST(PriceJson, WritesKeysInOrderAndReadsBack) {
    const Price price{
        "ebs:gp3:storage", "0.0800000000", "GB-Mo",           "gp3 storage", Provider::aws,
        "eu-west-1",       "2025-06-01",   PriceSource::bulk, false,         std::nullopt};
    const auto json = to_json(price);
    // The exact text fixes the key order, which a plain nlohmann::json would sort to start with
    // "as_of". The amount stays text, so its trailing zeros survive, and an absent substitute
    // writes no key.
    EXPECT_EQ(json.dump(), "{\"sku\":\"ebs:gp3:storage\",\"usd\":\"0.0800000000\",\"unit\":\"GB-"
                           "Mo\",\"description\":\"gp3 storage\",\"provider\":\"aws\",\"region\":"
                           "\"eu-west-1\",\"as_of\":\"2025-06-01\",\"source\":\"bulk\",\"stale\":"
                           "false}");
    EXPECT_EQ(price_from_json(parsed(json.dump())), price);

    Price stand_in = price;
    stand_in.provider = Provider::azure;
    stand_in.source = PriceSource::cache;
    stand_in.stale = true;
    stand_in.substituted_with = "vm:Standard_D4s_v5";
    const auto text = to_json(stand_in).dump();
    EXPECT_NE(text.find("\"stale\":true,\"substituted_with\":\"vm:Standard_D4s_v5\"}"),
              std::string::npos);
    EXPECT_EQ(price_from_json(parsed(text)), stand_in);
}

TEST(PriceJson, DefaultsTheOptionalKeys) {
    // Unknown keys such as "extra" are accepted on reading and lost on writing.
    const auto read = price_from_json(parsed(
        R"({"sku":"eip","usd":"0.005","unit":"Hrs","description":"d","provider":"aws",
            "region":"us-east-1","as_of":"2025-06-01","source":"query","extra":[1,2]})"));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->stale);
    EXPECT_EQ(read->substituted_with, std::nullopt);
    const auto back = to_json(*read).dump();
    EXPECT_NE(back.find("\"stale\":false"), std::string::npos);
    EXPECT_EQ(back.find("substituted_with"), std::string::npos);
    EXPECT_EQ(back.find("extra"), std::string::npos);

    // An explicit null counts as no substitute, the same as leaving the key out.
    const auto null_substitute = price_from_json(parsed(
        R"({"sku":"eip","usd":"0.005","unit":"Hrs","description":"d","provider":"aws",
            "region":"us-east-1","as_of":"2025-06-01","source":"query","substituted_with":null})"));
    ASSERT_TRUE(null_substitute.has_value());
    EXPECT_EQ(null_substitute->substituted_with, std::nullopt);
}

TEST(PriceJson, RefusesMissingOrMistypedKeys) {
    // Holds the keys that are right in every object below, so that each text fails for its own
    // added or missing part. All of them are valid JSON, which leaves the refusal to
    // price_from_json.
    const std::string base = R"("sku":"eip","unit":"Hrs","description":"d","region":"us-east-1",
                               "as_of":"2025-06-01")";
    const std::string refused[] = {
        "{" + base + R"(,"provider":"aws","source":"query"})",             // no usd
        "{" + base + R"(,"usd":0.005,"provider":"aws","source":"query"})", // usd a number
        "{" + base + R"(,"usd":"1","provider":"gcp","source":"query"})",
        "{" + base + R"(,"usd":"1","provider":"aws","source":"live"})",
        "{" + base + R"(,"usd":"1","provider":"aws","source":"query","stale":"no"})",
        "{" + base + R"(,"usd":"1","provider":"aws","source":"query","substituted_with":3})",
        R"(["not", "an", "object"])"};
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(price_from_json(parsed(text)).has_value());
    }
    // Several keys are missing here; the error names "usd", the first one found absent.
    EXPECT_EQ(price_from_json(parsed(R"({"sku":"eip"})")).error(), "price has no \"usd\"");
}

TEST(Provider, TextsReadBack) {
    EXPECT_EQ(to_text(Provider::aws), "aws");
    EXPECT_EQ(to_text(Provider::azure), "azure");
    EXPECT_EQ(parse_provider("azure"), Provider::azure);
    EXPECT_EQ(parse_provider("AWS"), std::nullopt);
    for (auto source : {PriceSource::query, PriceSource::bulk, PriceSource::cache}) {
        EXPECT_EQ(parse_source(to_text(source)), source);
    }
    EXPECT_EQ(parse_source("Cache"), std::nullopt);
}

// A stream that hands out at most one chunk per read, then either ends with 0 or fails. Chunks
// must not be empty: an empty one would return 0 and look like the end.
class Chunks final : public stream::ByteStream {
public:
    explicit Chunks(std::vector<std::string> chunks, bool fail_at_end)
        : chunks_(std::move(chunks)), fail_at_end_(fail_at_end) {}
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        if (next_ == chunks_.size()) {
            if (fail_at_end_) {
                return std::unexpected(std::string("connection reset"));
            }
            return 0;
        }
        auto& chunk = chunks_[next_];
        // A chunk longer than the caller's buffer is served over several reads; what was copied is
        // erased from its front, and next_ moves on only once it is used up.
        const auto n = std::min(size, chunk.size());
        chunk.copy(buffer, n);
        chunk.erase(0, n);
        if (chunk.empty()) {
            ++next_;
        }
        return n;
    }

private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    bool fail_at_end_;
};

TEST(ReadAll, JoinsChunksAndPassesFailuresOn) {
    Chunks ok({"ab", std::string(20000, 'x'), "c"}, false);
    const auto text = stream::read_all(ok);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "ab" + std::string(20000, 'x') + "c");
    Chunks broken({"ab"}, true);
    // The "ab" already read is not returned as a short text: a failure at any point fails the
    // whole read.
    EXPECT_EQ(stream::read_all(broken).error(), "connection reset");
}

} // namespace
} // namespace dizazuzaviru::prices::prices_test
