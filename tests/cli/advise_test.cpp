// The advise command as an operator runs it: the example needs, a copy of the example price
// cache, a fixed today, and nothing but loopback (offline throughout).
#include "base/context.hpp"
#include "documents/schema.hpp"
#include "support/held_port.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "verbs.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::testkit::advise_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string source = DIZAZUZAVIRU_SOURCE_DIR;

struct Advice {
    TempDir dir;
    fs::path cache;

    Advice() : cache(dir / "prices") {
        fs::copy(fs::path(source) / "examples" / "prices", cache, fs::copy_options::recursive);
    }

    Outcome run(std::vector<std::string> args, std::string today = "2026-12-15",
                bool out_closed = false) const {
        args.insert(args.begin(), "advise");
        return run_tool({.args = args,
                         .env = {{"DIZAZUZAVIRU_TODAY", today},
                                 {"HOME", (dir / "home").string()},
                                 {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
                                 {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                 {"AWS_SECRET_ACCESS_KEY", "not-a-secret"},
                                 {"AWS_EC2_METADATA_DISABLED", "true"}},
                         .out_closed = out_closed});
    }
};

TEST(AdviseCommand, TextScreenOfTheAwsExample) {
    const Advice advice;
    const auto before = tree(advice.cache);
    const auto r = advice.run(
        {example("needs-aws.json"), "--offline", "--price-cache", advice.cache.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, slurp(fs::path(DIZAZUZAVIRU_TESTS_DIR) / "cli" / "advise-aws.txt"));
    EXPECT_EQ(tree(advice.cache), before);
    EXPECT_FALSE(fs::exists(advice.dir / "home"));
    EXPECT_FALSE(fs::exists(advice.dir / "store"));
}

TEST(AdviseCommand, AClosedStandardOutputEndsWithStatusTwo) {
    const Advice advice;
    for (const bool as_json : {false, true}) {
        SCOPED_TRACE(as_json);
        std::vector<std::string> args = {example("needs-aws.json"), "--offline", "--price-cache",
                                         advice.cache.string()};
        if (as_json) {
            args.push_back("--json");
        }
        const auto r = advice.run(args, "2026-12-15", true);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "dizazuzaviru: standard output could not be written\n");
    }
}

TEST(AdviseCommand, JsonOfEachExampleMeetsTheSchema) {
    const Advice advice;
    for (const std::string name : {"needs-aws.json", "needs-azure.json"}) {
        SCOPED_TRACE(name);
        const auto r = advice.run(
            {example(name), "--offline", "--json", "--price-cache", advice.cache.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(r.out.ends_with("}\n"));
        const json doc = json::parse(r.out);
        const auto checked = schema::check_document(doc, "alternatives");
        EXPECT_TRUE(checked.has_value()) << checked.error().message();
        EXPECT_EQ(doc["incomplete"], false);
        EXPECT_FALSE(doc["recommended"].is_null());
        EXPECT_FALSE(doc.contains("zizizoz_version"));
        EXPECT_EQ(doc["prices"]["notices"], json::array());
        EXPECT_EQ(r.out, doc.dump(2) + "\n");

        // What `validate` makes of the printed document.
        TempDir files;
        const auto path = files.write("alternatives.json", r.out);
        const auto v = run_tool({.args = {"validate", path.string()}});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out, "alternatives/v1: valid\n");
    }
}

TEST(AdviseCommand, ZizizozVersionIsCheckedBeforeAnyPrice) {
    const Advice advice;
    const auto missing_cache = advice.dir / "no-cache";
    const auto refused = advice.run({example("needs-aws.json"), "--offline", "--price-cache",
                                     missing_cache.string(), "--zizizoz-version", "1.5.7.21"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "dizazuzaviru: refused: ZizizOZ 1.5.7.21 is not a version this DizazUZAviru 1.0.4 "
              "installs; supported: 1.5.7.20 (default), 1.5.7.19, 1.5.7.18, 1.5.7.17, 1.5.7.16 "
              "(dizazuzaviru supported)\n");
    EXPECT_FALSE(fs::exists(missing_cache));

    struct Case {
        std::string asked;
        std::string recorded;
    };
    for (const auto& c : std::vector<Case>{{"1.5.7.18", "1.5.7.18"}, {"", "1.5.7.20"}}) {
        SCOPED_TRACE(c.asked);
        const auto r =
            advice.run({example("needs-aws.json"), "--offline", "--json", "--price-cache",
                        advice.cache.string(), "--zizizoz-version", c.asked});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["zizizoz_version"], c.recorded);
    }
}

TEST(AdviseCommand, ANullOverlayIsNoneAndTheNeedsFileIsReadFirst) {
    const Advice advice;
    TempDir files;
    auto needs = json::parse(slurp(example("needs-aws.json")));
    needs["overlay"] = nullptr;
    const auto null_overlay = files.write("needs-null.json", needs.dump());
    const auto ok = advice.run(
        {null_overlay.string(), "--offline", "--json", "--price-cache", advice.cache.string()});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_FALSE(json::parse(ok.out).contains("overlay"));

    // The needs file is read and checked before the overlay file.
    const auto both = advice.run({(files.path() / "absent.json").string(), "--offline", "--overlay",
                                  (files.path() / "gone.json").string()});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("absent.json"), std::string::npos);
    EXPECT_EQ(both.err.find("gone.json"), std::string::npos);
}

TEST(AdviseCommand, OfflineWithoutACacheAdvisesNothingAndWritesNothing) {
    const Advice advice;
    const auto cache = advice.dir / "empty-cache";
    const auto r = advice.run(
        {example("needs-aws.json"), "--offline", "--json", "--price-cache", cache.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["incomplete"], true);
    EXPECT_TRUE(doc["recommended"].is_null());
    EXPECT_EQ(doc["recommendation_reason"], "No recommendation: a price is missing.");
    const auto first = doc["alternatives"][0]["lines"][0];
    EXPECT_EQ(first["gap"], "missing");
    EXPECT_TRUE(first["unavailable"].get<std::string>().starts_with(
        "price unavailable (AWS Price List API unreachable: "))
        << first;
    EXPECT_FALSE(fs::exists(cache));
}

TEST(AdviseCommand, OldPricesAreShownWithTheirAgeAndMarkedStale) {
    const Advice advice;
    const auto before = tree(advice.cache);
    const auto r = advice.run(
        {example("needs-azure.json"), "--offline", "--price-cache", advice.cache.string()},
        "2027-02-01");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("prices: Azure westeurope as of 2026-12-14 (cache of the Retail "
                                  "Prices API) STALE\nCould not refresh prices (Azure Retail "
                                  "Prices API: "))
        << r.out;
    EXPECT_NE(r.out.find("Prices are 49 days old, which is too old to trust. Run with "
                         "--refresh-prices. Showing the old prices anyway, marked STALE.\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  STALE\n"), std::string::npos);
    EXPECT_EQ(tree(advice.cache), before);
}

// A refresh asks the price service although the cache is fresh; the service that fails falls
// back on that cache, which stays as it was. Offline and refreshed at once is no run at all.
TEST(AdviseCommand, RefreshAsksThePriceServicesEvenWithAFreshCache) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    const Advice advice;
    const auto before = tree(advice.cache);
    // Every request is answered 404.
    const HttpFake service(json{{"routes", json::array()}});
    const auto r = run_tool({.args = {"advise", example("needs-azure.json"), "--refresh-prices",
                                      "--json", "--price-cache", advice.cache.string()},
                             .env = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                                     {"HOME", (advice.dir / "home").string()},
                                     {"DIZAZUZAVIRU_HOME", (advice.dir / "store").string()},
                                     {"DIZAZUZAVIRU_AZURE_PRICES_URL", service.url("")},
                                     {"AWS_EC2_METADATA_DISABLED", "true"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(service.requests().empty());
    const json doc = json::parse(r.out);
    ASSERT_EQ(doc["prices"]["notices"].size(), 1U);
    EXPECT_TRUE(doc["prices"]["notices"][0].get<std::string>().starts_with(
        "Could not refresh prices (Azure Retail Prices API: "))
        << doc["prices"]["notices"];
    EXPECT_EQ(doc["incomplete"], false);
    EXPECT_EQ(tree(advice.cache), before);

    const auto both = advice.run({example("needs-aws.json"), "--offline", "--refresh-prices",
                                  "--price-cache", advice.cache.string()});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.out, "");
    EXPECT_TRUE(both.err.starts_with("--offline excludes --refresh-prices\n")) << both.err;
}

TEST(AdviseCommand, BadNeedsFiles) {
    const Advice advice;
    TempDir files;
    const auto not_json = files.write("broken.json", "{");
    const auto wrong = files.write("wrong.json", R"j({"schema": "needs/v1", "cloud": "gcp",
                                                      "region": "x"})j");
    for (const auto& path : {not_json, wrong, files.path() / "missing.json"}) {
        SCOPED_TRACE(path.string());
        const auto r =
            advice.run({path.string(), "--offline", "--price-cache", advice.cache.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("dizazuzaviru: ")) << r.err;
    }
    EXPECT_NE(advice.run({not_json.string(), "--offline"}).err.find("not JSON"), std::string::npos);
}

TEST(AdviseCommand, TakesTodayAndTheDefaultPriceCacheFromItsEnvironment) {
    // No --price-cache: the cache is the one under HOME, and its age counts from
    // DIZAZUZAVIRU_TODAY.
    const TempDir dir;
    fs::create_directories(dir / "home/.dizazuzaviru");
    fs::copy(fs::path(source) / "examples" / "prices", dir / "home/.dizazuzaviru/prices",
             fs::copy_options::recursive);
    const auto run = [&](const std::string& today) {
        return run_tool({.args = {"advise", example("needs-azure.json"), "--offline"},
                         .env = {{"DIZAZUZAVIRU_TODAY", today},
                                 {"HOME", (dir / "home").string()},
                                 {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
                                 {"AWS_EC2_METADATA_DISABLED", "true"}}});
    };
    const auto fresh = run("2026-12-15");
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_TRUE(fresh.out.starts_with("prices: Azure westeurope as of 2026-12-14 (cache of the "
                                      "Retail Prices API)\n"))
        << fresh.out;
    const auto old = run("2027-02-01T08:00:00Z");
    ASSERT_EQ(old.status, 0) << old.err;
    EXPECT_NE(old.out.find("Prices are 49 days old"), std::string::npos) << old.out;
    EXPECT_FALSE(fs::exists(dir / "store"));
}

// A price service that takes the connection and never answers holds the advice no longer than
// the source's bound, retries and their waits included; the advice then says which source
// timed out and falls back on the cache it has. The bound is a minute (its arithmetic is the
// price client's own test's); here DIZAZUZAVIRU_PRICE_SOURCE_WAIT_SECS shortens it to a second,
// and a value past the minute is refused before any price is asked for.
TEST(AdviseCommand, APriceServiceThatNeverAnswersIsGivenUpAfterItsBound) {
    const Advice advice;
    const HeldPort silent(true);
    ASSERT_GT(silent.number(), 0);
    const std::string host = fmt::format("127.0.0.1:{}", silent.number());
    const auto advise = [&](const std::string& bound) {
        return run_tool({.args = {"advise", example("needs-azure.json"), "--price-cache",
                                  advice.cache.string()},
                         .env = {{"DIZAZUZAVIRU_TODAY", "2027-02-01"},
                                 {"HOME", (advice.dir / "home").string()},
                                 {"DIZAZUZAVIRU_HOME", (advice.dir / "store").string()},
                                 {"DIZAZUZAVIRU_AZURE_PRICES_URL", "http://" + host},
                                 {"DIZAZUZAVIRU_PRICE_SOURCE_WAIT_SECS", bound},
                                 {"AWS_EC2_METADATA_DISABLED", "true"}}});
    };
    const auto r = advise("1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("Could not refresh prices (Azure Retail Prices API: {} timed "
                                     "out: no usable answer within 1 s in all, its retries and "
                                     "their waits included (last: no reply within 1 s)); using "
                                     "the prices cached on 2026-12-14.",
                                     host)),
              std::string::npos)
        << r.out;

    const auto refused = advise("61");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "dizazuzaviru: DIZAZUZAVIRU_PRICE_SOURCE_WAIT_SECS \"61\" is not a whole "
              "number of seconds from 1 to 60; set it so, or unset it for the "
              "default of 60 s (no price was fetched)\n");
}

TEST(AdviseValue, ReadsTheTimeAndTheEnvironmentOnlyFromItsContext) {
    const TempDir dir;
    fs::create_directories(dir / "lent-home/.dizazuzaviru");
    fs::copy(fs::path(source) / "examples" / "prices", dir / "lent-home/.dizazuzaviru/prices",
             fs::copy_options::recursive);
    // Whatever this process's own HOME and clock say, the advice sees only what it is lent.
    clock::TestClock lent(clock::TimePoint{std::chrono::seconds{1'800'000'000}}); // 2027-01-15
    const context::Context ctx{lent, env::from_map({{"HOME", (dir / "lent-home").string()}})};
    const auto needs = needs::Needs::from_value(json::parse(slurp(example("needs-azure.json"))));
    ASSERT_TRUE(needs.has_value());
    cli::Advise options;
    options.offline = true;
    const auto doc = cli::advise_value(*needs, options, ctx);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ((*doc)["prices"]["as_of"], "2026-12-14");
    EXPECT_EQ((*doc)["prices"]["stale"], true);
    EXPECT_NE((*doc)["prices"]["notices"].dump().find("Prices are 32 days old"), std::string::npos)
        << (*doc)["prices"]["notices"];
    EXPECT_TRUE(lent.sleeps().empty());
}

} // namespace
} // namespace dizazuzaviru::testkit::advise_test
