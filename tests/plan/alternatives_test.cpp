// Alternatives as wholes: totals, sensitivity, and which shape the advice recommends.
#include "plan/plan.hpp"
#include "support/books.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::plan::alternatives_test {
namespace {

using nlohmann::json;
using prices::Provider;
using testbooks::add;
using testbooks::price;

// Checks an alternative from three sides: recommend chooses among hand-made totals,
// sensitivity_with re-prices a shape with each input raised by 25 %, and alternative_with builds
// the full record of one shape. The first needs no price book, the second uses one with a single
// price or none, and the third uses the example books. Reasons and sentences are compared word for
// word, so a change of wording has to be made here too; this ending closes every reason that names
// a shape.
const std::string tail = "; (b) is the production shape for one tenant and (c) the growth path "
                         "(design \u00a77.2, ruled 2026-10-27)";

// Sets only what the choice depends on. Stated gaps make a total partial, which ranks it behind
// complete ones; missing gaps mean a price was expected and not found, which blocks the
// recommendation.
Alternative priced(Shape shape, std::int64_t cents, std::uint64_t stated = 0,
                   std::uint64_t missing = 0) {
    Alternative a;
    a.shape = shape;
    a.monthly_cents = cents;
    a.stated_gaps = stated;
    a.missing_gaps = missing;
    return a;
}

// The other switches keep their defaults and read as off in the expected reasons.
infer::Resolved switches(bool ha, bool backups = false) {
    infer::Resolved r;
    r.ha.value = ha;
    r.backups.value = backups;
    return r;
}

TEST(Recommendation, BandsTiesAndSwitches) {
    // The reason lists every switch, off ones included, in alphabetical order.
    const std::string off = "cheapest shape that satisfies backups=off, ha=off, "
                            "private_networking=off, sso=off with one year of growth";
    struct Case {
        std::string name;
        std::vector<Alternative> alternatives;
        infer::Resolved resolved;
        Recommendation expected;
    };
    // The band reaches 5 % above the cheapest, edge included. From 10000 cents it ends at 10500: b
    // at 10400 is in, b at 10600 is out, and c at exactly 10500 wins over b because the most
    // durable shape inside the band is taken. The band is mentioned only if the winner costs more
    // than the cheapest, so a tie does not mention it. Gaps are looked at among the candidates
    // alone, and with ha on that is just c. The 3 unpriced lines in the partial case are those of
    // the winner b.
    const std::vector<Case> cases = {
        {"b within the band",
         {priced(Shape::a, 10000), priced(Shape::b, 10400), priced(Shape::c, 12000)},
         switches(false),
         {Shape::b,
          off + "; within 5 % of the cheapest ($100.00), so the more durable shape" + tail}},
        {"b just outside",
         {priced(Shape::a, 10000), priced(Shape::b, 10600), priced(Shape::c, 12000)},
         switches(false),
         {Shape::a, off + tail}},
        {"c on the band's edge",
         {priced(Shape::a, 10000), priced(Shape::b, 10400), priced(Shape::c, 10500)},
         switches(false),
         {Shape::c,
          off + "; within 5 % of the cheapest ($100.00), so the more durable shape" + tail}},
        {"a tie goes to the more durable shape",
         {priced(Shape::a, 10000), priced(Shape::b, 10000), priced(Shape::c, 20000)},
         switches(false),
         {Shape::b, off + tail}},
        {"c cheapest",
         {priced(Shape::a, 10000), priced(Shape::b, 9000), priced(Shape::c, 100)},
         switches(false),
         {Shape::c, off + tail}},
        {"ha leaves only c",
         {priced(Shape::a, 100), priced(Shape::b, 200), priced(Shape::c, 90000)},
         switches(true, true),
         {Shape::c, "cheapest shape that satisfies backups=on, ha=on, private_networking=off, "
                    "sso=off with one year of growth; (a), (b) excluded by ha=on"
                        + tail}},
        {"a missing price anywhere among the candidates",
         {priced(Shape::a, 100), priced(Shape::b, 200, 0, 1), priced(Shape::c, 300)},
         switches(false),
         {std::nullopt, "No recommendation: a price is missing."}},
        {"a missing price outside the candidates under ha",
         {priced(Shape::a, 100, 0, 2), priced(Shape::b, 200), priced(Shape::c, 300)},
         switches(true),
         {Shape::c, "cheapest shape that satisfies backups=off, ha=on, private_networking=off, "
                    "sso=off with one year of growth; (a), (b) excluded by ha=on"
                        + tail}},
        {"complete alternatives win over partial ones",
         {priced(Shape::a, 10000), priced(Shape::b, 100, 1), priced(Shape::c, 50, 2)},
         switches(false),
         {Shape::a, off + tail}},
        {"every candidate partial",
         {priced(Shape::a, 10000, 1), priced(Shape::b, 10200, 3), priced(Shape::c, 90000, 1)},
         switches(false),
         {Shape::b, off
                        + "; within 5 % of the cheapest ($100.00), so the more durable shape; "
                          "PARTIAL total (3 line(s) unpriced): recommended only because no "
                          "complete alternative satisfies the switches"
                        + tail}},
        {"zero totals",
         {priced(Shape::a, 0), priced(Shape::b, 0), priced(Shape::c, 1)},
         switches(false),
         {Shape::b, off + tail}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Equality covers both the shape and the reason, so the right shape for the wrong reason
        // fails.
        EXPECT_EQ(recommend(c.alternatives, c.resolved), c.expected);
    }
}

TEST(Sensitivity, TheInputThatMovesTheCostMost) {
    // Only the tenant disks are priced: tenants move the cost, nothing else does.
    auto book = testbooks::empty();
    // The single price in the book. Lines without a price add nothing to either total, so they
    // cannot hide or cause a difference.
    add(book, price("ebs:gp3:storage", "0.1", "GB-Mo"));
    const Switches s{24, false, false, false, false, false};
    struct Case {
        std::uint64_t tenants;
        std::string delta_input;
    };
    // Tenants are whole, so the raised count is rounded up: 20 gives 25 and 4 gives 5, but 1 gives
    // 1.25 and becomes 2. Rounding down would leave small installs unchanged and report no effect.
    for (const auto& c : std::vector<Case>{{20, "+25 % (20 -> 25 tenants)"},
                                           {1, "+25 % (1 -> 2 tenants)"},
                                           {4, "+25 % (4 -> 5 tenants)"}}) {
        SCOPED_TRACE(c.tenants);
        // The four numbers are tenants, query_rate, data_gb and growth_gb_per_month.
        const auto j = sensitivity_with(nullptr, Shape::c, Provider::aws, "eu-west-1",
                                        {c.tenants, 10, 2, 0.1}, s, book);
        ASSERT_TRUE(j.has_value());
        EXPECT_EQ((*j)["input"], "tenants");
        EXPECT_EQ((*j)["delta_input"], c.delta_input);
        EXPECT_EQ((*j)["moves_cost"], true);
        EXPECT_GT((*j)["delta_monthly_cents"].get<std::int64_t>(), 0);
    }

    // Shape a's data disk follows the data at one year: a quarter more of 1000 GB today moves
    // it more than a quarter more of 1 GB a month.
    const auto a =
        sensitivity_with(nullptr, Shape::a, Provider::aws, "eu-west-1", {1, 10, 1000, 1}, s, book);
    // The disk is twice the data after a year: 2 x (1000 + 12) = 2024 GB today and 2 x (1250 + 12)
    // = 2524 GB with the raised input. The 500 GB between them cost $50.00 at $0.10. Raising
    // growth from 1 to 1.25 adds only 6 GB, or $0.60.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)["input"], "data_gb");
    EXPECT_EQ((*a)["delta_input"], "+25 % (1000 -> 1250 GB)");
    EXPECT_EQ((*a)["delta_monthly_cents"], 5000);
    EXPECT_EQ((*a)["delta_monthly_usd"], 50.0);
    EXPECT_EQ((*a)["line"], "sensitivity: data_gb moves this cost most: +25 % (1000 -> 1250 GB) "
                            "adds $50.00/month.");

    // With no prices every difference is 0. The result is still a full object that names the first
    // input, so readers must look at moves_cost before they trust "input".
    const auto still = sensitivity_with(nullptr, Shape::a, Provider::aws, "eu-west-1",
                                        {1, 10, 2, 0.1}, s, testbooks::empty());
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(*still, json::parse(R"j({
        "delta_input": "+25 % (1 -> 2 tenants)", "delta_monthly_cents": 0,
        "delta_monthly_usd": 0.0, "input": "tenants", "moves_cost": false,
        "line": "sensitivity: no input moves this cost: tenants, query_rate, data_gb and growth_gb_per_month each re-priced at +25 % add $0.00/month."})j"));
}

// Goes through the real inference, unlike the hand-set switches above, so each value also carries
// whether it was stated or inferred.
infer::Resolved resolved_of(const std::string& needs_text) {
    return infer::infer(needs::Needs::from_value(json::parse(needs_text)).value());
}

TEST(Alternative, TotalsGapsAndFixedTexts) {
    const auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    // Every need is stated, so nothing depends on the inference rules and each input sentence must
    // end in "(you said)".
    const auto r = resolved_of(R"j({"schema": "needs/v1", "cloud": "aws", "region": "eu-west-1",
        "tenants": 4, "data_gb": 60, "growth_gb_per_month": 3, "query_rate": 2.5,
        "hours_active_per_day": 24, "tenancies": 1, "concurrent_users": 8,
        "publication_fan_out": {"tables": 0, "receivers": 0}, "backups": true, "ha": false,
        "private_networking": true, "sso": false, "evaluation": false})j");

    const auto a = alternative_with(nullptr, Shape::a, Provider::aws, "eu-west-1", r, book);
    ASSERT_TRUE(a.has_value());
    const json& j = a->json;
    // The bastion is the one stated gap; the free security group is left out of the count.
    EXPECT_EQ(a->stated_gaps, 1U);
    EXPECT_EQ(a->missing_gaps, 0U);
    EXPECT_EQ(j["partial"], true);
    EXPECT_EQ(j["unpriced_lines"], 1);
    EXPECT_EQ(j["totals_note"], "PARTIAL: INCOMPLETE: 1 of 4 lines unpriced");
    // Adds the priced lines up again independently. Lines without a price are skipped, so the
    // total is what is known, not an estimate of the whole.
    std::int64_t sum = 0;
    for (const auto& l : a->lines) {
        if (l.price) {
            sum += l.price->monthly_cents;
        }
    }
    EXPECT_EQ(a->monthly_cents, sum);
    EXPECT_EQ(j["monthly_cents"], sum);
    // Derived from the rounded monthly cents, so the year is exactly twelve times the month shown.
    EXPECT_EQ(j["yearly_cents"], 12 * sum);
    EXPECT_DOUBLE_EQ(j["monthly_usd"].get<double>(), static_cast<double>(sum) / 100.0);
    // Three of the four counted lines are priced, yet the date appears once: equal dates are
    // merged.
    EXPECT_EQ(j["price_dates"], json::array({"2026-12-14"}));
    EXPECT_EQ(j["installable"], true);
    EXPECT_TRUE(j["not_installable_because"].is_null());
    EXPECT_TRUE(j["excluded_by"].is_null());
    EXPECT_EQ(j["unlocked_by"], "K4");
    EXPECT_EQ(j["capabilities"], json::array());
    // An alternative built alone is not recommended; that takes a comparison with the others.
    EXPECT_EQ(j["recommended"], false);

    // Thirteen input sentences, all stated; numbers for people.
    const auto& assumptions = j["assumptions"];
    for (int i = 0; i < 13; ++i) {
        EXPECT_TRUE(assumptions[i].get<std::string>().ends_with("(you said)")) << assumptions[i];
    }
    // The positions are part of the check: the sentences keep a fixed order, and whole numbers
    // such as 24 are written without decimals.
    EXPECT_EQ(assumptions[3], "query_rate = 2.5 (you said)");
    EXPECT_EQ(assumptions[6], "publication_fan_out = 0 tables x 0 receivers (you said)");
    EXPECT_EQ(assumptions[7], "hours_active_per_day = 24 (you said)");
    const std::string all = assumptions.dump();
    // Only sizing rules that apply to the shape are explained. Shape a has a data disk, but no
    // cache disk and no object-store writes.
    EXPECT_NE(all.find("data disk = 2 x"), std::string::npos);
    EXPECT_EQ(all.find("cache disk ="), std::string::npos);
    EXPECT_EQ(all.find("PUTs ="), std::string::npos);

    const auto c = alternative_with(nullptr, Shape::c, Provider::aws, "eu-west-1", r, book);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->json["installable"], false);
    EXPECT_EQ(c->json["not_installable_because"], "NOT YET INSTALLABLE");
    EXPECT_EQ(c->json["unlocked_by"], "K13");
    const std::string c_all = c->json["assumptions"].dump();
    // The reverse for c: the formulas for a single VM are absent and per-tenant ones take their
    // place.
    EXPECT_EQ(c_all.find("vcpu = ceil(2 +"), std::string::npos);
    EXPECT_EQ(c_all.find("ram = "), std::string::npos);
    EXPECT_NE(c_all.find("vcpu per tenant"), std::string::npos);
    // 60 GB plus 12 months of 3 GB makes 96 GB. Half of that over 4 tenants is 12 GB each, and
    // with the fixed 20 GB the disk is 32 GB.
    EXPECT_NE(c_all.find("cache disk = 0.5 x 96 / 4 tenants + 20 = 32 GB"), std::string::npos);
}

TEST(Alternative, InstallabilityCapabilitiesAndExclusionByCloud) {
    const auto r = resolved_of(R"j({"schema": "needs/v1", "cloud": "azure",
        "region": "westeurope", "tenants": 12})j");
    EXPECT_TRUE(r.ha.value); // 12 tenants turn ha on
    const auto azure_book = testbooks::from_example(Provider::azure, "westeurope");
    const auto b =
        alternative_with(nullptr, Shape::b, Provider::azure, "westeurope", r, azure_book);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->json["installable"], false);
    EXPECT_EQ(b->json["not_installable_because"], "NOT YET INSTALLABLE");
    EXPECT_EQ(b->json["unlocked_by"], "K8");
    EXPECT_EQ(b->json["capabilities"], json::array());
    // Exclusion and installability are separate: b is ruled out by ha here and is also not
    // installable on this cloud, and the record gives both reasons.
    EXPECT_EQ(b->json["excluded_by"], "ha=on: one VM does not survive a machine or zone loss");
    const auto c =
        alternative_with(nullptr, Shape::c, Provider::azure, "westeurope", r, azure_book);
    EXPECT_TRUE(c->json["excluded_by"].is_null());

    // The capability depends on shape and cloud together: b has it on AWS but, as checked above,
    // not on Azure. The versions are part of the expected text, so raising them means updating
    // this test.
    EXPECT_EQ(capabilities(Shape::b, Provider::aws), json::parse(R"j([{
        "in_default_plan": true, "name": "lake-in-bucket", "requires_zizizoz": "1.5.7.19",
        "note": "the lake warehouse in the install's bucket through the instance role; needs ZizizOZ 1.5.7.19 or later (plan --zizizoz-version); the matrix's newest is 1.5.7.20"}])j"));
    EXPECT_EQ(capabilities(Shape::a, Provider::aws), json::array());
    EXPECT_EQ(capabilities(Shape::c, Provider::aws), json::array());
}

} // namespace
} // namespace dizazuzaviru::plan::alternatives_test
