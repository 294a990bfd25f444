/*
 * Checks how a partly filled set of needs is completed. A stated value is kept and marked as the
 * user's with no basis, while a gap is filled and given a sentence that explains it. The tests
 * follow the chain in which one answer feeds the next (tenants to users, users to request rate,
 * tenants to data, data to growth), then look at extreme numbers and at the JSON form. Cloud and
 * region are the exception: they are never invented, and stay absent when not given.
 */
#include "sizing/infer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace dizazuzaviru::infer::infer_test {
namespace {

// Cloud and region are the two values that inference does not fill in, so this is the smallest
// input that resolves completely.
needs::Needs base() {
    needs::Needs needs;
    needs.cloud = "aws";
    needs.region = "us-east-1";
    return needs;
}

// `T` is deduced from both the field and the value, so the two must agree. That is why counts are
// passed with an explicit `std::uint64_t` and text as `std::string`; a bare `1` would be deduced
// as `int` and not compile.
template <typename T> void expect_inferred(const Field<T>& field, T value, std::string_view basis) {
    EXPECT_EQ(field.value, value);
    EXPECT_EQ(field.source, Source::inferred);
    EXPECT_EQ(field.basis, std::string(basis));
}

// A stated value must carry no basis at all. An empty sentence would fail this check, because it
// is not the same as `std::nullopt`.
template <typename T> void expect_user(const Field<T>& field, T value) {
    EXPECT_EQ(field.value, value);
    EXPECT_EQ(field.source, Source::user);
    EXPECT_EQ(field.basis, std::nullopt);
}

TEST(Infer, DefaultsEverythingFromCloudAndRegionAlone) {
    const auto r = infer(base());
    ASSERT_TRUE(r.cloud && r.region);
    expect_user(*r.cloud, std::string("aws"));
    expect_user(*r.region, std::string("us-east-1"));
    expect_inferred<std::uint64_t>(r.tenancies, 1, "basis: one Tenancy unless you say otherwise");
    expect_inferred<std::uint64_t>(r.tenants, 1, "basis: 10 busy users per tenant, from 5 users");
    // The two ratios differ on purpose of direction: users are filled in at 5 per tenant, but
    // tenants are counted at 10 users each. So 5 users still make one tenant, rounded up.
    expect_inferred<std::uint64_t>(r.concurrent_users, 5, "basis: 5 busy users per tenant");
    expect_inferred(r.query_rate, 10.0, "basis: 2 requests/s per busy user");
    expect_inferred(r.data_gb, 2.0, "basis: 2 GB per tenant, an ERP-sized company");
    expect_inferred(r.growth_gb_per_month, 0.1, "basis: 5 % of today's data per month");
    expect_inferred(r.publication_fan_out, needs::FanOut{0, 0},
                    "basis: no sharing unless you have more than one Tenancy");
    expect_inferred(r.hours_active_per_day, 24.0,
                    "basis: always on; lower it only if you accept a slow first query after idle");
    expect_inferred(r.backups, true,
                    "basis: on, because losing the database costs more than the snapshots");
    expect_inferred(r.ha, false, "basis: off below 10 tenants");
    expect_inferred(r.private_networking, false,
                    "basis: off; turn on if your security policy requires it");
    expect_inferred(r.sso, false, "basis: off");
    expect_inferred(r.evaluation, false, "basis: the real thing");
}

TEST(Infer, DerivesLaterDefaultsFromEarlierOnes) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> tenants;
        std::optional<std::uint64_t> users;
        std::optional<double> rate;
        std::optional<double> data;
        std::uint64_t want_tenants;
        std::uint64_t want_users;
        double want_rate;
        double want_data;
        double want_growth;
        bool want_ha;
    };
    const double nan = std::nan("");
    // Tracing two rows: 25 users need 25 / 10 = 2.5, so 3 tenants, then 3 × 2 = 6 GB and 5 % of
    // that, 0.3, as growth, with 25 × 2 = 50 requests/s. A rate of 7 gives 3.5 users, raised to 4.
    // The rates 0 and -8 are kept as stated but still give one user, and 1e30 stops at the largest
    // count. Growth is rounded, as 0.1234567 GB shows.
    const Case cases[] = {
        {"20 tenants", 20, {}, {}, {}, 20, 100, 200.0, 40.0, 2.0, true},
        {"9 tenants", 9, {}, {}, {}, 9, 45, 90.0, 18.0, 0.9, false},
        {"10 tenants", 10, {}, {}, {}, 10, 50, 100.0, 20.0, 1.0, true},
        {"25 users", {}, 25, {}, {}, 3, 25, 50.0, 6.0, 0.3, false},
        {"10 users", {}, 10, {}, {}, 1, 10, 20.0, 2.0, 0.1, false},
        {"11 users", {}, 11, {}, {}, 2, 11, 22.0, 4.0, 0.2, false},
        {"1 user", {}, 1, {}, {}, 1, 1, 2.0, 2.0, 0.1, false},
        {"rate 7", {}, {}, 7.0, {}, 1, 4, 7.0, 2.0, 0.1, false},
        {"rate 0", {}, {}, 0.0, {}, 1, 1, 0.0, 2.0, 0.1, false},
        {"rate negative", {}, {}, -8.0, {}, 1, 1, -8.0, 2.0, 0.1, false},
        {"rate huge", {}, {}, 1e30, {}, 1, UINT64_MAX, 1e30, 2.0, 0.1, false},
        {"data 100", {}, {}, {}, 100.0, 1, 5, 10.0, 100.0, 5.0, false},
        {"data 0.1234567", {}, {}, {}, 0.1234567, 1, 5, 10.0, 0.1234567, 0.006173, false},
        {"tenants and users", 4, 7, {}, {}, 4, 7, 14.0, 8.0, 0.4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy is needed in each round, or a value set by one case would count as stated
        // in the next.
        auto needs = base();
        needs.tenants = c.tenants;
        needs.concurrent_users = c.users;
        needs.query_rate = c.rate;
        needs.data_gb = c.data;
        const auto r = infer(needs);
        EXPECT_EQ(r.tenants.value, c.want_tenants);
        EXPECT_EQ(r.concurrent_users.value, c.want_users);
        EXPECT_EQ(r.query_rate.value, c.want_rate);
        EXPECT_EQ(r.data_gb.value, c.want_data);
        EXPECT_EQ(r.growth_gb_per_month.value, c.want_growth);
        EXPECT_EQ(r.ha.value, c.want_ha);
        EXPECT_EQ(r.ha.basis,
                  c.want_ha ? "basis: on from 10 tenants" : "basis: off below 10 tenants");
        // Whether the optional was set decides the source, not the value: a stated number that
        // equals the default is still the user's.
        EXPECT_EQ(r.tenants.source, c.tenants ? Source::user : Source::inferred);
        EXPECT_EQ(r.concurrent_users.source, c.users ? Source::user : Source::inferred);
    }
    // A not-a-number rate counts as no users and is lifted to one.
    auto needs = base();
    // This case is kept out of the table because the loop compares the rate with `EXPECT_EQ`, and
    // NaN would fail against itself.
    needs.query_rate = nan;
    EXPECT_EQ(infer(needs).concurrent_users.value, 1u);
}

TEST(Infer, BasisSentencesCarryTheStatedNumbers) {
    auto needs = base();
    needs.concurrent_users = 25;
    EXPECT_EQ(infer(needs).tenants.basis, "basis: 10 busy users per tenant, from 25 users");

    needs = base();
    needs.query_rate = 7;
    auto r = infer(needs);
    // The tenant basis speaks of 5 users although 4 are inferred from the rate. Tenants are
    // settled from stated users or the default of 5, not from the rate, which is also why the huge
    // rate in the table still gives one tenant.
    EXPECT_EQ(r.tenants.basis, "basis: 10 busy users per tenant, from 5 users");
    EXPECT_EQ(r.concurrent_users.basis, "basis: 2 requests/s per busy user, from 7 requests/s");
    expect_user(r.query_rate, 7.0);

    needs.query_rate = 7.5;
    EXPECT_EQ(infer(needs).concurrent_users.basis,
              "basis: 2 requests/s per busy user, from 7.5 requests/s");
    // The number is written out in plain decimals. A default stream or `%g` format would print
    // 4.5e-06 in the sentence.
    needs.query_rate = 0.0000045;
    EXPECT_EQ(infer(needs).concurrent_users.basis,
              "basis: 2 requests/s per busy user, from 0.0000045 requests/s");
}

TEST(Infer, FansOutOnlyAcrossTenancies) {
    auto needs = base();
    needs.tenancies = 2;
    needs.tenants = 4;
    auto r = infer(needs);
    expect_user<std::uint64_t>(r.tenancies, 2);
    // Four tenants at 2 tables each make 8 tables.
    expect_inferred(r.publication_fan_out, needs::FanOut{8, 1},
                    "basis: 2 tables per tenant to 1 receiver, because you have more than one "
                    "Tenancy");

    // Four tenants are still set here, so it is the number of tenancies, not of tenants, that
    // switches sharing on.
    needs.tenancies = 1;
    r = infer(needs);
    expect_inferred(r.publication_fan_out, needs::FanOut{0, 0},
                    "basis: no sharing unless you have more than one Tenancy");

    // A stated fan-out is kept even with one tenancy, where inference would give none.
    needs.publication_fan_out = needs::FanOut{3, 2};
    expect_user(infer(needs).publication_fan_out, needs::FanOut{3, 2});

    // Counts that would pass the width stay at its end.
    needs = base();
    needs.tenancies = 3;
    // Both multiplications would wrap in 64 bits: doubling this value gives the maximum less 1,
    // and five times it gives the maximum less 4. Either would look like an ordinary count.
    needs.tenants = UINT64_MAX;
    r = infer(needs);
    EXPECT_EQ(r.publication_fan_out.value.tables, UINT64_MAX);
    EXPECT_EQ(r.concurrent_users.value, UINT64_MAX);
}

TEST(Infer, KeepsStatedSwitches) {
    auto needs = base();
    needs.backups = false;
    // With 12 tenants the inferred answer would be true, so this shows that a stated false wins.
    // The switch has to be optional for that, since false and not stated mean different things.
    needs.ha = false;
    needs.private_networking = true;
    needs.sso = true;
    needs.evaluation = true;
    // Thirty hours is more than a day has, yet it is passed through unchanged; inference does not
    // limit stated values.
    needs.hours_active_per_day = 30;
    needs.tenants = 12;
    auto r = infer(needs);
    expect_user(r.backups, false);
    expect_user(r.ha, false);
    expect_user(r.private_networking, true);
    expect_user(r.sso, true);
    expect_user(r.evaluation, true);
    expect_user(r.hours_active_per_day, 30.0);

    // Clearing the value, rather than setting it to false, hands the decision back to the rule of
    // 10 tenants.
    needs.ha.reset();
    expect_inferred(infer(needs).ha, true, "basis: on from 10 tenants");
}

TEST(Infer, LeavesAMissingCloudAndRegionAbsent) {
    const auto r = infer(needs::Needs{});
    EXPECT_FALSE(r.cloud.has_value());
    EXPECT_FALSE(r.region.has_value());
    const auto json = r.serialize();
    // The keys are written as null and not left out. `at` would throw if they were missing.
    EXPECT_TRUE(json.at("cloud").is_null());
    EXPECT_TRUE(json.at("region").is_null());
}

TEST(Serialize, WritesSortedFieldsWithFloatsAndNullBases) {
    auto needs = base();
    needs.query_rate = 7;
    const auto json = infer(needs).serialize();
    // The fatal checks here and in the loop stop the test before `field` is used as an object. The
    // count also has to be raised when a field is added.
    ASSERT_EQ(json.size(), 15u);
    for (const auto& [key, field] : json.items()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(field.is_object());
        EXPECT_EQ(field.size(), 3u);
        EXPECT_TRUE(field.contains("basis") && field.contains("source") && field.contains("value"));
    }
    // The exact text fixes three things at once: keys in alphabetical order at both levels, a null
    // basis for stated values, and number types. Quantities held as doubles keep their decimal
    // point (`7.0`, `2.0`), while counts do not (`4`, `1`).
    EXPECT_EQ(
        json.dump(),
        R"({"backups":{"basis":"basis: on, because losing the database costs more than the snapshots","source":"inferred","value":true},)"
        R"("cloud":{"basis":null,"source":"user","value":"aws"},)"
        R"("concurrent_users":{"basis":"basis: 2 requests/s per busy user, from 7 requests/s","source":"inferred","value":4},)"
        R"("data_gb":{"basis":"basis: 2 GB per tenant, an ERP-sized company","source":"inferred","value":2.0},)"
        R"("evaluation":{"basis":"basis: the real thing","source":"inferred","value":false},)"
        R"("growth_gb_per_month":{"basis":"basis: 5 % of today's data per month","source":"inferred","value":0.1},)"
        R"("ha":{"basis":"basis: off below 10 tenants","source":"inferred","value":false},)"
        R"("hours_active_per_day":{"basis":"basis: always on; lower it only if you accept a slow first query after idle","source":"inferred","value":24.0},)"
        R"("private_networking":{"basis":"basis: off; turn on if your security policy requires it","source":"inferred","value":false},)"
        R"("publication_fan_out":{"basis":"basis: no sharing unless you have more than one Tenancy","source":"inferred","value":{"receivers":0,"tables":0}},)"
        R"("query_rate":{"basis":null,"source":"user","value":7.0},)"
        R"("region":{"basis":null,"source":"user","value":"us-east-1"},)"
        R"("sso":{"basis":"basis: off","source":"inferred","value":false},)"
        R"("tenancies":{"basis":"basis: one Tenancy unless you say otherwise","source":"inferred","value":1},)"
        R"("tenants":{"basis":"basis: 10 busy users per tenant, from 5 users","source":"inferred","value":1}})");
}

TEST(Infer, IsPure) {
    auto needs = base();
    needs.concurrent_users = 33;
    needs.data_gb = 12.5;
    // Equality covers whole results, so state carried over from the first call would show as a
    // difference in the second.
    EXPECT_EQ(infer(needs), infer(needs));
}

} // namespace
} // namespace dizazuzaviru::infer::infer_test
