// One priced line: where its price comes from, how its cents round, and its JSON object.
#include "plan/plan.hpp"
#include "support/books.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace dizazuzaviru::plan::lines_test {
namespace {

using nlohmann::json;
using testbooks::add;
using testbooks::price;
using units::Unit;

// Drives one SKU, a quantity and an expected unit through line() and checks whether the result is
// a price or a gap, how its cents come out and what to_json() writes for it. Each pricing test
// starts from an empty book and adds just the entries it needs, so the lookup has one possible
// answer. total_cents() comes after line(), and it can turn a priced line into a gap when the sum
// would not fit. The closing tests need no book: they check the small text helpers that format
// numbers and explain where a figure came from.
TEST(PricedLine, MonthlyCentsRoundHalfAwayFromZero) {
    struct Case {
        std::string usd;
        std::uint64_t quantity;
        std::int64_t cents;
    };
    // Rounding happens once, on the product, not on the unit price. 0.0416 x 730 is 30.368 dollars
    // or 3036.8 cents, so 3037; 0.000005 x 2000 is exactly 1 cent although one unit is far below a
    // cent, while x 999 gives 0.4995 cents and falls to 0. The pairs 0.005 and -0.005, 0.015 and
    // -0.015 sit on the half and must move away from zero on both sides.
    const std::vector<Case> cases = {
        {"0.0416", 730, 3037}, {"0.0045", 1, 0},   {"0.005", 1, 1},       {"-0.005", 1, -1},
        {"-0.0049", 1, 0},     {"0.0416", 0, 0},   {"0.000005", 2000, 1}, {"0.000005", 999, 0},
        {"1", 100, 10000},     {"0.014999", 1, 1}, {"0.015", 1, 2},       {"-0.015", 1, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usd + " x " + std::to_string(c.quantity));
        auto book = testbooks::empty();
        add(book, price("x", c.usd, "Hrs"));
        const Line l = line(book, "ec2-instance", "label", "x", c.quantity, "hours", Unit::hour);
        // ASSERT stops the test here, because the cents check below dereferences the optional
        // price.
        ASSERT_TRUE(l.price.has_value());
        EXPECT_FALSE(l.unavailable.has_value());
        EXPECT_EQ(l.price->monthly_cents, c.cents);
    }
}

TEST(PricedLine, AmountsBeyondTheMoneyRangeAreStatedGapsNotOverflow) {
    auto book = testbooks::empty();
    // The largest price the reader accepts, times the largest quantity.
    add(book, price("huge", "170141183460469231.731687303715", "Hrs"));
    // At 0.001 dollars the largest quantity, 18446744073709551615, costs about 1.84e18 cents. That
    // fits a signed 64-bit count, whose limit is about 9.22e18, but twelve times it is about
    // 2.2e19 and does not.
    add(book, price("cheap", "0.001", "Hrs"));
    const Line huge = line(book, "ec2-instance", "huge", "huge",
                           std::numeric_limits<std::uint64_t>::max(), "hours", Unit::hour);
    ASSERT_TRUE(huge.unavailable.has_value());
    // A price was found, so the gap is not a missing one: the product simply has no place in the
    // money type. The JSON below says the same with "stated".
    EXPECT_FALSE(huge.unavailable->missing);
    EXPECT_NE(huge.unavailable->reason.find("beyond the advisor's money range"), std::string::npos)
        << huge.unavailable->reason;
    EXPECT_EQ(huge.to_json()["gap"], "stated");

    // Cents that fit one line but not a total that twelve months still hold.
    std::vector<Line> lines = {line(book, "ec2-instance", "a", "cheap",
                                    std::numeric_limits<std::uint64_t>::max(), "hours", Unit::hour),
                               line(book, "ec2-instance", "b", "cheap", 5000, "hours", Unit::hour)};
    // The order matters: the line must hold a price before total_cents() runs, or the checks after
    // it would prove nothing.
    ASSERT_TRUE(lines[0].price.has_value());
    // total_cents() works on the lines themselves. It takes the price away from the first line and
    // leaves 5000 x 0.001 = 5 dollars, 500 cents, from the second. A total is therefore one that
    // still fits when multiplied by twelve.
    EXPECT_EQ(total_cents(lines), 500);
    ASSERT_TRUE(lines[0].unavailable.has_value());
    EXPECT_FALSE(lines[0].price.has_value());
    EXPECT_FALSE(lines[1].unavailable.has_value());
}

TEST(PricedLine, UnavailableReasonsAndGaps) {
    auto book = testbooks::empty();
    add(book, price("hourly", "0.1", "Hrs"));
    add(book, price("odd-unit", "0.1", "Fortnights"));
    add(book, price("odd-price", "1e3", "Hrs"));
    // An entry in unpriced carries its own finished reason, which the line repeats word for word;
    // a SKU in neither list gets a reason built from its name.
    book.unpriced.push_back({"listed", "price unavailable (AWS Price List API returned no price "
                                       "for thing in eu-west-1)"});
    struct Case {
        std::string sku;
        std::string reason;
        std::string gap;
    };
    // "missing" means the book holds no price for the SKU, "stated" means a price is there but
    // cannot be used: wrong unit, unknown unit or unreadable number. "1e3" is refused although it
    // is a number, because exponents are not read.
    const std::vector<Case> cases = {
        {"listed",
         "price unavailable (AWS Price List API returned no price for thing in eu-west-1)",
         "missing"},
        {"nowhere", "price unavailable (nowhere is not in the price book)", "missing"},
        {"hourly", "price unavailable (hourly is priced per hour, not per GB-mo)", "stated"},
        {"odd-unit", "price unavailable (unit \"Fortnights\" is not one the advisor knows)",
         "stated"},
        {"odd-price", "price unavailable (price \"1e3\" is not a decimal the advisor can read)",
         "stated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sku);
        // The same call serves each case and expects GB-months, which is what makes the hourly
        // price a mismatch.
        const json j = line(book, "ebs-gp3", "disk", c.sku, 7, "GB", Unit::gb_mo).to_json();
        EXPECT_EQ(j["unavailable"], c.reason);
        EXPECT_EQ(j["gap"], c.gap);
        EXPECT_EQ(j["sku"], c.sku);
        // A gap keeps the SKU and quantity that were asked for, so a reader can see what went
        // unpriced, while the money fields are null and not zero.
        EXPECT_EQ(j["quantity"], 7);
        EXPECT_TRUE(j["monthly_cents"].is_null());
        EXPECT_TRUE(j["monthly_usd"].is_null());
        EXPECT_TRUE(j["unit"].is_null());
        EXPECT_TRUE(j["source"].is_null());
    }

    // gap() makes such a line without a lookup, hence no SKU, a quantity of 0 and an empty
    // quantity unit.
    const json g = gap("bastion", "bastion or VPN", "no bastion SKU").to_json();
    EXPECT_EQ(g["unavailable"], "price unavailable (no bastion SKU)");
    EXPECT_EQ(g["gap"], "stated");
    EXPECT_TRUE(g["sku"].is_null());
    EXPECT_EQ(g["quantity"], 0);
    EXPECT_EQ(g["quantity_unit"], "");
}

TEST(PricedLine, JsonOfPricedFreeHandPricedAndNoChargeLines) {
    auto book = testbooks::empty();
    add(book, price("ec2:m6i.large", "0.0416", "Hrs"));
    Line priced = line(book, "ec2-instance", "EC2 m6i.large (2 vCPU, 8 GiB)", "ec2:m6i.large", 730,
                       "hours", Unit::hour);
    priced.basis = "because";
    // Comparing the whole object also catches a key that was added or dropped. The unit appears
    // twice, as the book's own "Hrs" and as the normalised "hour".
    EXPECT_EQ(priced.to_json(), json::parse(R"j({
        "resource": "ec2-instance", "label": "EC2 m6i.large (2 vCPU, 8 GiB)",
        "sku": "ec2:m6i.large", "quantity": 730, "quantity_unit": "hours", "unit": "hour",
        "unit_price": "0.0416", "unit_price_usd": 0.0416, "api_unit": "Hrs",
        "api_price": "0.0416", "monthly_cents": 3037, "monthly_usd": 30.37,
        "source": "query 2026-10-13", "as_of": "2026-10-13", "assumed_price": false,
        "stale": false, "no_charge": false, "unavailable": null, "gap": null,
        "basis": "because"})j"));

    const json free = free_line("security-group", "security group").to_json();
    EXPECT_EQ(free, json::parse(R"j({
        "resource": "security-group", "label": "security group", "sku": null, "quantity": 1,
        "quantity_unit": "", "unit": null, "unit_price": null, "unit_price_usd": null,
        "api_unit": null, "api_price": null, "monthly_cents": 0, "monthly_usd": 0.0,
        "source": null, "as_of": null, "assumed_price": false, "stale": false,
        "no_charge": true, "unavailable": null, "gap": null})j"));
    // The JSON library treats 0 and 0.0 as equal, so the comparison above cannot tell them apart;
    // the type is checked separately.
    EXPECT_TRUE(free["monthly_usd"].is_number_float());

    // 1250 cents a month x 2 is 2500. The unit price is written as a decimal without trailing
    // zeros, so 12.50 becomes "12.5".
    const json hand =
        hand_priced("overlay", "support plan", 1250, 2, "the vendor's list").to_json();
    EXPECT_EQ(hand["unit_price"], "12.5");
    EXPECT_EQ(hand["api_price"], "12.5");
    EXPECT_EQ(hand["api_unit"], "month");
    EXPECT_EQ(hand["monthly_cents"], 2500);
    EXPECT_EQ(hand["source"], "hand-priced");
    EXPECT_TRUE(hand["as_of"].is_null());
    EXPECT_TRUE(hand["sku"].is_null());

    // Unlike a free line, which has null for both, this one carries a source and a price of "0".
    const json none = no_charge_priced("overlay-share", "runs on the box", "free").to_json();
    EXPECT_EQ(none["source"], "no-charge");
    EXPECT_EQ(none["api_price"], "0");
    EXPECT_EQ(none["monthly_cents"], 0);
    EXPECT_EQ(none["no_charge"], true);

    Line flagged = free_line("control-plane", "x");
    flagged.assumed = true;
    flagged.overlay = "app";
    EXPECT_EQ(flagged.to_json()["assumed"], true);
    EXPECT_EQ(flagged.to_json()["overlay"], "app");
    // Optional keys are left out when unset, not written as null or false. Setting them on the
    // second free line makes them appear.
    EXPECT_FALSE(free.contains("assumed"));
    EXPECT_FALSE(free.contains("overlay"));
    EXPECT_FALSE(free.contains("basis"));
}

TEST(PricedLine, AssumedAndStaleFlags) {
    struct Case {
        std::string name;
        prices::PriceSource price_source;
        bool substituted;
        prices::PriceSource book_source;
        prices::PriceSource via;
        bool book_stale;
        bool price_stale;
        bool assumed;
        bool stale;
    };
    using S = prices::PriceSource;
    // A price counts as assumed when it was substituted or came from the bulk source. For a cached
    // book the source alone decides nothing: via tells where the cache was filled from, so a cache
    // of bulk is assumed and a cache of query is not. Staleness of the book or of the single price
    // is enough to mark the line stale.
    const std::vector<Case> cases = {
        {"query", S::query, false, S::query, S::query, false, false, false, false},
        {"substitute", S::query, true, S::query, S::query, false, false, true, false},
        {"bulk", S::bulk, false, S::bulk, S::bulk, false, false, true, false},
        {"cache of query", S::cache, false, S::cache, S::query, false, false, false, false},
        {"cache of bulk", S::cache, false, S::cache, S::bulk, false, false, true, false},
        {"stale book", S::cache, false, S::cache, S::query, true, false, false, true},
        {"stale price", S::cache, false, S::cache, S::query, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto book = testbooks::empty();
        book.source = c.book_source;
        book.via = c.via;
        book.stale = c.book_stale;
        auto p = price("eip", "0.005", "Hrs", c.price_source);
        p.stale = c.price_stale;
        if (c.substituted) {
            p.substituted_with = "eip2";
        }
        add(book, p);
        const Line l = line(book, "elastic-ip", "ip", "eip", 730, "hours", Unit::hour);
        ASSERT_TRUE(l.price.has_value());
        EXPECT_EQ(l.price->assumed_price, c.assumed);
        EXPECT_EQ(l.price->stale, c.stale);
    }
}

TEST(Texts, NumbersForPeople) {
    struct Case {
        double x;
        std::string text;
    };
    // At most three decimals are kept and trailing zeros go, so 0.12345 gives "0.123" and 7.0004
    // gives "7". Values too large for a signed 64-bit integer stop at its limits, and NaN becomes
    // "0".
    const std::vector<Case> cases = {
        {2.0, "2"},
        {2.0000000001, "2"},
        {2.5, "2.5"},
        {0.12345, "0.123"},
        {7.0004, "7"},
        {-3.25, "-3.25"},
        {1e300, "9223372036854775807"},
        {-1e300, "-9223372036854775808"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
        {0.72, "0.72"},
        {24.0, "24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fmt_num(c.x), c.text);
    }
    // Without a basis the value is credited to the user; with one, the basis text replaces that
    // credit.
    EXPECT_EQ(said("tenants", "4", std::nullopt), "tenants = 4 (you said)");
    EXPECT_EQ(said("ha", "false", std::string("basis: off below 10 tenants")),
              "ha = false (basis: off below 10 tenants)");
}

TEST(Texts, PutBasisPerTenant) {
    const auto d = demand::demand({1, 10, 2, 0.1});
    // 157.68 GB over 16 MiB is 9398.46 segments, rounded up to 9399; over 64 MiB it is 2349.6, so
    // 2350. One commit per 30 s over 730 hours is 87600.
    EXPECT_EQ(put_basis(d, false, 1),
              "PUTs = 9399 WAL segments (wal_bytes 157.68 GB/month / 16 MiB, one per safekeeper "
              "segment) + 2350 layer uploads (one per ~64 MiB written, ASSUMED from K8's bucket "
              "listing) + 87600 lake commits per tail (one per 30 s) per month");
    EXPECT_TRUE(put_basis(d, true, 3).ends_with("(one per 30 s) x 3 tenants per month"));
}

} // namespace
} // namespace dizazuzaviru::plan::lines_test
