// The advice pipeline as a library call: needs and a book in, alternatives/v1 out.
#include "documents/schema.hpp"
#include "plan/plan.hpp"
#include "support/books.hpp"
#include "support/keys.hpp"
#include "support/overlays.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::plan::advise_test {
namespace {

using nlohmann::json;
using prices::Provider;

// Runs advise from parsed needs and a price book to the finished JSON document, and checks the
// document as its readers see it. Needs and book must agree on cloud and region before anything is
// priced; an overlay, when there is one, adds its lines and enlarges the machines; then the three
// shapes are priced and at most one is recommended. Most expectations compare two runs that differ
// in one input, so a change in the example prices does not break them.
needs::Needs needs_of(const std::string& text) {
    return needs::Needs::from_value(json::parse(text)).value();
}

TEST(Advise, RefusesABookOfAnotherCloudOrRegion) {
    const auto aws_book = testbooks::from_example(Provider::aws, "eu-west-1");
    struct Case {
        std::string needs;
        std::string message;
    };
    // The second case differs from the book in letter case alone: regions are compared exactly,
    // and the message repeats both spellings so that the user can see the difference.
    const std::vector<Case> cases = {
        {R"j({"schema": "needs/v1", "cloud": "azure", "region": "westeurope"})j",
         "price book is not valid: prices are for aws eu-west-1, the needs are for azure "
         "westeurope"},
        {R"j({"schema": "needs/v1", "cloud": "aws", "region": "EU-WEST-1"})j",
         "price book is not valid: prices are for aws eu-west-1, the needs are for aws EU-WEST-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needs);
        const auto r = advise(needs_of(c.needs), aws_book);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Filled in directly rather than parsed, so that advise itself has to notice the empty region.
    // The message asks for the region instead of reporting a mismatch with the book.
    needs::Needs no_region;
    no_region.cloud = "aws";
    const auto r = advise(no_region, aws_book);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "region is required and is never guessed; say it in the needs file");
}

TEST(Advise, AnOverlayIsFoldedInDescribedAndLeavesTheDemandAlone) {
    const auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    auto needs = testbooks::example_needs("needs-aws.json");
    const auto plain = advise(needs, book).value();
    EXPECT_FALSE(plain.contains("overlay"));
    EXPECT_FALSE(plain["needs_resolved"].contains("overlay_answers"));
    // A JSON null counts as no overlay: the whole document must equal the one from needs without
    // the field.
    needs.overlay = json(nullptr);
    EXPECT_EQ(advise(needs, book).value(), plain);

    needs.overlay = testoverlays::example();
    // One answer is a secret and one is a plain number, because the two are recorded differently.
    needs.overlay_answers = json{{"cf_api_token", "tok-never-printed"}, {"documents_gb", 30}};
    const auto doc = advise(needs, book).value();
    // Searching the whole dump catches the token wherever it might surface, in a line's label or
    // basis as much as in the recorded answers.
    EXPECT_EQ(doc.dump().find("tok-never-printed"), std::string::npos);
    // The demand in the document describes the needs alone. What the overlay adds to the machines
    // shows in the lines and totals, not here.
    EXPECT_EQ(doc["demand"], plain["demand"]);
    EXPECT_EQ(doc["overlay"]["name"], "drovik-erp");
    // The record keeps that the question was answered but replaces the answer with a marker; the
    // number below is kept as given.
    EXPECT_EQ(doc["needs_resolved"]["overlay_answers"]["cf_api_token"], (json{{"secret", true}}));
    EXPECT_EQ(doc["needs_resolved"]["overlay_answers"]["documents_gb"], 30);
    const auto checked = schema::check_document(doc, "alternatives");
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
    // Overlay lines are appended after the alternative's own, in every shape. With n lines before,
    // index n - 1 is still an own line without the "overlay" key, index n is the first overlay
    // line and the last is n + 7.
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& before = plain["alternatives"][k]["lines"];
        const auto& after = doc["alternatives"][k]["lines"];
        ASSERT_EQ(after.size(), before.size() + 8);
        EXPECT_FALSE(after[before.size() - 1].contains("overlay"));
        EXPECT_EQ(after[before.size()]["overlay"], "erp-sidecar");
        EXPECT_EQ(after.back()["overlay"], "erp-migrate");
        EXPECT_GT(doc["alternatives"][k]["monthly_cents"],
                  plain["alternatives"][k]["monthly_cents"]);
    }

    // An overlay that asks nothing records no answers; one the reader refuses stops the advice.
    needs.overlay = testoverlays::bare();
    // The earlier answers must go first: this overlay asks no questions, and an answer to a
    // question nobody asks is refused, as the next step shows.
    needs.overlay_answers.reset();
    EXPECT_FALSE(advise(needs, book).value()["needs_resolved"].contains("overlay_answers"));
    needs.overlay_answers = json{{"nope", 1}};
    EXPECT_EQ(advise(needs, book).error().message(),
              "overlay/v1 is not valid: overlay_answers names \"nope\", which no question of "
              "this overlay asks");
}

TEST(Advise, TheCeilingIsJudgedOnTheEnlargedMachine) {
    const auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    auto needs = testbooks::example_needs("needs-aws.json");
    // Without the overlay the example is under the ceiling, so the string expected further down
    // can only come from the added resource.
    ASSERT_TRUE(advise(needs, book).value()["over_ceiling"].is_null());
    json overlay = testoverlays::bare();
    // Installed once, so its 64 vCPUs and 512 GiB are added one time, whatever the number of
    // tenants.
    overlay["resources"] = json::parse(R"([{"id": "big", "per": "install",
        "provider_type": {"aws": "ec2-instance-share"}, "demand": {"vcpu": 64, "ram_gib": 512}}])");
    needs.overlay = overlay;
    const auto doc = advise(needs, book).value();
    EXPECT_TRUE(doc["over_ceiling"].is_string());
    // The ceiling is judged with the share included, while the reported vcpu still equals that of
    // a run without the overlay.
    EXPECT_EQ(doc["demand"]["vcpu"],
              advise(testbooks::example_needs("needs-aws.json"), book).value()["demand"]["vcpu"]);
}

TEST(Advise, TheExamplesMeetTheSchemaAndSayWhatTheyRestOn) {
    struct Case {
        std::string file;
        Provider cloud;
        std::string region;
        std::string source;
    };
    // The source is that of the example book for each cloud, so a mixed-up book would show in the
    // document.
    const std::vector<Case> cases = {
        {"needs-aws.json", Provider::aws, "eu-west-1", "price-list-api"},
        {"needs-azure.json", Provider::azure, "westeurope", "retail-prices-api"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto book = testbooks::from_example(c.cloud, c.region);
        const auto doc = advise(testbooks::example_needs(c.file), book);
        ASSERT_TRUE(doc.has_value()) << doc.error().message();
        const auto checked = schema::check_document(*doc, "alternatives");
        EXPECT_TRUE(checked.has_value()) << checked.error().message();

        EXPECT_EQ((*doc)["schema"], "alternatives/v1");
        EXPECT_EQ((*doc)["incomplete"], false);
        EXPECT_EQ((*doc)["prices"]["source"], c.source);
        EXPECT_EQ((*doc)["prices"]["from_cache"], true);
        EXPECT_EQ((*doc)["prices"]["as_of"], "2026-12-14");
        ASSERT_EQ((*doc)["alternatives"].size(), 3U);
        // Counts the flagged alternatives, since the recommendation is written twice: as a shape
        // at the top and as a flag on the alternative. The two must agree, and exactly one flag
        // may be set.
        int flagged = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& a = (*doc)["alternatives"][i];
            // Position decides the letter: index 0 is "a", 1 is "b", 2 is "c". Other tests here
            // index the alternatives by that order.
            EXPECT_EQ(a["shape"], std::string(1, static_cast<char>('a' + i)));
            if (a["recommended"] == true) {
                ++flagged;
                EXPECT_EQ(a["shape"], (*doc)["recommended"]);
            }
            // The examples must price completely: a line has no gap when it is priced or free of
            // charge.
            for (const auto& l : a["lines"]) {
                EXPECT_TRUE(l["gap"].is_null()) << l;
            }
        }
        EXPECT_EQ(flagged, 1);
        EXPECT_TRUE((*doc)["over_ceiling"].is_null());
    }
}

// Every object of alternatives/v1 carries exactly the keys of its table: stored documents, the
// planner and other programs read them by these names.
TEST(Advise, EveryObjectCarriesTheKeysOfItsTable) {
    using testkit::Keys;
    using testkit::keys_of;
    // The sets are compared for equality, so an added key fails the test just as a dropped or
    // renamed one does. Whoever changes the document on purpose has to change the table too.
    const Keys top = {"alternatives",          "demand",       "incomplete",
                      "needs_resolved",        "over_ceiling", "prices",
                      "recommendation_reason", "recommended",  "schema"};
    // Narrower than demand::Demand, which also holds the tenant RAM and the control-plane figures;
    // those stay out of the document.
    const Keys demand = {"data_at_horizon_gb", "disk_a_gib", "disk_cache_gib",
                         "extra_iops",         "object_gb",  "ram_gib",
                         "tenant_vcpu",        "vcpu",       "writes_per_sec"};
    const Keys prices = {"as_of",    "banner", "from_cache", "notices",
                         "provider", "region", "source",     "stale"};
    // No "overlay_answers" here, because the needs of this test carry no overlay; that key appears
    // only when there are answers to record.
    const Keys resolved = {"backups",
                           "cloud",
                           "concurrent_users",
                           "data_gb",
                           "evaluation",
                           "growth_gb_per_month",
                           "ha",
                           "hours_active_per_day",
                           "private_networking",
                           "publication_fan_out",
                           "query_rate",
                           "region",
                           "sso",
                           "tenancies",
                           "tenants"};
    // Every resolved need has this same wrapper, whether the user stated it or it was inferred, so
    // a reader finds the value in one place.
    const Keys field = {"basis", "source", "value"};
    const Keys alternative = {"assumptions",
                              "capabilities",
                              "cloud",
                              "excluded_by",
                              "installable",
                              "limits",
                              "lines",
                              "monthly_cents",
                              "monthly_usd",
                              "name",
                              "not_installable_because",
                              "partial",
                              "price_dates",
                              "prices",
                              "recommended",
                              "region",
                              "sensitivity",
                              "shape",
                              "totals_note",
                              "unlocked_by",
                              "unpriced_lines",
                              "yearly_cents",
                              "yearly_usd"};
    // These keys are on every line even when they do not apply; a line without a gap, for
    // instance, has "gap" as null rather than leaving it out.
    const Keys line = {"api_price",     "api_unit",      "as_of",       "assumed_price", "gap",
                       "label",         "monthly_cents", "monthly_usd", "no_charge",     "quantity",
                       "quantity_unit", "resource",      "sku",         "source",        "stale",
                       "unavailable",   "unit",          "unit_price",  "unit_price_usd"};
    // Unlike the keys above, these are left out when they do not apply, so a line is checked for
    // containing one set and for having nothing outside the two.
    const Keys line_when_set = {"assumed", "basis", "overlay"};
    const Keys sensitivity = {"delta_input", "delta_monthly_cents", "delta_monthly_usd", "input",
                              "line",        "moves_cost"};
    const Keys capability = {"in_default_plan", "name", "note", "requires_zizizoz"};

    // Private networking adds a stated gap, so available, unavailable and free lines all show.
    const auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    const auto doc = advise(needs_of(R"j({"schema": "needs/v1", "cloud": "aws",
        "region": "eu-west-1", "tenants": 3, "private_networking": true})j"),
                            book);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_EQ(keys_of(*doc), top);
    EXPECT_EQ(keys_of((*doc)["demand"]), demand);
    EXPECT_EQ(keys_of((*doc)["prices"]), prices);
    EXPECT_EQ(keys_of((*doc)["needs_resolved"]), resolved);
    for (const auto& [name, value] : (*doc)["needs_resolved"].items()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(keys_of(value), field);
    }
    // The one need tested here whose value is an object, so its inner keys get their own check.
    EXPECT_EQ(keys_of((*doc)["needs_resolved"]["publication_fan_out"]["value"]),
              (Keys{"receivers", "tables"}));

    // Counters and optional_seen prove that the loops below met each kind of line. Without them a
    // document with no capabilities or no free lines would pass unnoticed.
    std::size_t capabilities = 0;
    std::size_t unavailable = 0;
    std::size_t free = 0;
    Keys optional_seen;
    for (const auto& a : (*doc)["alternatives"]) {
        SCOPED_TRACE(a["shape"].dump());
        EXPECT_EQ(keys_of(a), alternative);
        EXPECT_EQ(keys_of(a["sensitivity"]), sensitivity);
        for (const auto& c : a["capabilities"]) {
            EXPECT_EQ(keys_of(c), capability);
            ++capabilities;
        }
        for (const auto& l : a["lines"]) {
            SCOPED_TRACE(l["resource"].dump());
            // What remains after the required keys are taken away; each leftover must be one of
            // the optional keys. Checking key by key names the offender in the failure message.
            Keys extra;
            for (const auto& key : keys_of(l)) {
                if (!line.contains(key)) {
                    extra.insert(key);
                }
            }
            for (const auto& key : line) {
                EXPECT_TRUE(l.contains(key)) << key;
            }
            for (const auto& key : extra) {
                EXPECT_TRUE(line_when_set.contains(key)) << key;
                optional_seen.insert(key);
            }
            unavailable += l["unavailable"].is_string() ? 1 : 0;
            free += l["no_charge"] == true ? 1 : 0;
            // A reader may test for the presence of the key alone, so "assumed": false must not be
            // written.
            if (l.contains("assumed")) {
                EXPECT_EQ(l["assumed"], true) << "present only when true";
            }
        }
    }
    // The total over all three alternatives, so it also shows that the other two shapes carry
    // none.
    EXPECT_EQ(capabilities, 1U) << "shape b on AWS carries the lake capability";
    EXPECT_GT(unavailable, 0U);
    EXPECT_GT(free, 0U);
    // "overlay" is the one optional key not expected to turn up, since nothing is folded in here.
    EXPECT_TRUE(optional_seen.contains("basis"));
    EXPECT_TRUE(optional_seen.contains("assumed"));
}

TEST(Advise, HighAvailabilityMissingAndStatedGaps) {
    auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    // ha is not stated: 12 tenants are enough for it to be inferred as on, which rules out the
    // single-VM shapes a and b.
    const std::string ha = R"j({"schema": "needs/v1", "cloud": "aws", "region": "eu-west-1",
                              "tenants": 12})j";
    const auto with_ha = advise(needs_of(ha), book);
    ASSERT_TRUE(with_ha.has_value());
    // c is recommended although it is not yet installable: what can be installed today does not
    // enter into the choice.
    EXPECT_EQ((*with_ha)["recommended"], "c");
    EXPECT_EQ((*with_ha)["alternatives"][0]["recommended"], false);
    EXPECT_EQ((*with_ha)["alternatives"][1]["recommended"], false);
    EXPECT_NE(
        (*with_ha)["recommendation_reason"].get<std::string>().find("; (a), (b) excluded by ha=on"),
        std::string::npos);

    // A price only the single-VM shapes need goes missing: the document is incomplete, yet under
    // ha the recommendation looks at c alone.
    book.prices.erase("ebs:snapshot");
    const auto missing_a = advise(needs_of(ha), book);
    ASSERT_TRUE(missing_a.has_value());
    EXPECT_EQ((*missing_a)["incomplete"], true);
    EXPECT_EQ((*missing_a)["recommended"], "c");

    // Two tenants leave ha off, so a and b are candidates again and the same erased price now
    // blocks the recommendation. Picking the cheapest while a candidate's total is unknown could
    // name the wrong shape.
    const std::string no_ha = R"j({"schema": "needs/v1", "cloud": "aws", "region": "eu-west-1",
                                 "tenants": 2})j";
    const auto missing = advise(needs_of(no_ha), book);
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE((*missing)["recommended"].is_null());
    EXPECT_EQ((*missing)["recommendation_reason"], "No recommendation: a price is missing.");
    for (const auto& a : (*missing)["alternatives"]) {
        EXPECT_EQ(a["recommended"], false);
    }
    // A null recommendation is a valid outcome of the schema, not an error, so callers must be
    // ready for it.
    EXPECT_TRUE(schema::check_document(*missing, "alternatives").has_value());

    // A stated gap (the bastion) marks the alternative partial but not the document incomplete.
    const auto full = testbooks::from_example(Provider::aws, "eu-west-1");
    // The fresh book matters: the one above has lost its snapshot price and would make this
    // document incomplete for another reason.
    const auto privately = advise(needs_of(R"j({"schema": "needs/v1", "cloud": "aws",
        "region": "eu-west-1", "tenants": 2, "private_networking": true})j"),
                                  full);
    ASSERT_TRUE(privately.has_value());
    EXPECT_EQ((*privately)["incomplete"], false);
    EXPECT_EQ((*privately)["alternatives"][0]["partial"], true);
    EXPECT_FALSE((*privately)["recommended"].is_null());
    // A partial alternative is recommended only when no complete one is available, and the reason
    // has to say that the total leaves something out.
    EXPECT_NE((*privately)["recommendation_reason"].get<std::string>().find("PARTIAL total"),
              std::string::npos);
}

TEST(Advise, AnOversizedBoxIsCalledOutAndExtremeNeedsStillPrice) {
    const auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    // ha is stated as off, so it is not inferred from the 1000 tenants and the single-VM shapes
    // stay in the running. Too large a machine adds a warning to the document; it does not fail
    // the call.
    const auto big = advise(needs_of(R"j({"schema": "needs/v1", "cloud": "aws",
        "region": "eu-west-1", "tenants": 1000, "query_rate": 10, "data_gb": 2,
        "growth_gb_per_month": 0, "ha": false})j"),
                            book);
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE((*big)["over_ceiling"].is_string());

    // The tenant count is the largest 64-bit unsigned value, so one more would wrap to 0, and
    // multiplying it by 1e300 is beyond a double. The sensitivity step raises inputs by a quarter
    // on top of that. Sizes and cents have to be held within their types for the result still to
    // meet the schema and render.
    const auto extreme = advise(needs_of(R"j({"schema": "needs/v1", "cloud": "aws",
        "region": "eu-west-1", "tenants": 18446744073709551615, "query_rate": 1e300,
        "data_gb": 1e300, "growth_gb_per_month": 1e300, "hours_active_per_day": 1e300})j"),
                                book);
    ASSERT_TRUE(extreme.has_value());
    EXPECT_TRUE(schema::check_document(*extreme, "alternatives").has_value());
    EXPECT_FALSE(render(*extreme).empty());
}

} // namespace
} // namespace dizazuzaviru::plan::advise_test
