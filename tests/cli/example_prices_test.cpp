// The example price cache as a newcomer meets it offline: every region it holds, the two the
// walk suggests first among them (us-east-1, eastus), prices every line of every shape, from
// the one dated file of the cache, in `advise` and on the walk's alternatives screen.
#include "cli/example_home.hpp"
#include "cli/tui_walker.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::testkit::example_prices_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Region {
    std::string cloud;
    std::string code;
    // The walk's answer to its cloud question.
    std::string walk_cloud;
};

const std::vector<Region> regions = {
    {"aws", "us-east-1", "1"},
    {"aws", "eu-west-1", "1"},
    {"azure", "eastus", "2"},
    {"azure", "westeurope", "2"},
};

TEST(ExamplePrices, EveryRegionOfTheCachePricesEveryLineOffline) {
    // The cache holds these regions and no others, each in one file of the examples' date.
    std::vector<std::string> held;
    for (const auto& cloud : fs::directory_iterator(ExampleHome::examples() / "prices")) {
        for (const auto& region : fs::directory_iterator(cloud.path())) {
            held.push_back(cloud.path().filename().string() + "/"
                           + region.path().filename().string());
            std::vector<std::string> files;
            for (const auto& file : fs::directory_iterator(region.path())) {
                files.push_back(file.path().filename().string());
            }
            EXPECT_EQ(files, std::vector<std::string>{"2026-12-14.json"}) << held.back();
        }
    }
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"aws/eu-west-1", "aws/us-east-1", "azure/eastus",
                                              "azure/westeurope"}));

    for (const auto& region : regions) {
        SCOPED_TRACE(region.code);
        const ExampleHome home;
        const auto r =
            home.offline("advise", home.needs(region.cloud, {{"region", region.code}}), {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc["incomplete"], false);
        EXPECT_EQ(doc["prices"]["region"], region.code);
        EXPECT_EQ(doc["prices"]["as_of"], "2026-12-14");
        EXPECT_EQ(doc["prices"]["from_cache"], true);
        EXPECT_EQ(doc["prices"]["notices"], json::array());
        for (const auto& alternative : doc["alternatives"]) {
            SCOPED_TRACE(alternative["shape"].get<std::string>());
            EXPECT_EQ(alternative["partial"], false);
            EXPECT_EQ(alternative["unpriced_lines"], 0);
            EXPECT_GT(alternative["monthly_cents"].get<std::int64_t>(), 0);
            for (const auto& line : alternative["lines"]) {
                EXPECT_EQ(line["unavailable"], nullptr) << line.dump();
                if (!line["sku"].is_null()) {
                    EXPECT_EQ(line["as_of"], "2026-12-14") << line.dump();
                }
            }
        }
    }
}

// The walk in the region it suggests first for each cloud: every money cell of its alternatives
// screen is a price, none missing and none partial.
TEST(ExamplePrices, TheWalkInItsFirstSuggestedRegionsShowsEveryPrice) {
    for (const auto& region : regions) {
        if (region.code != "us-east-1" && region.code != "eastus") {
            continue;
        }
        SCOPED_TRACE(region.code);
        const Walker w;
        const std::vector<std::string> answers = {
            region.walk_cloud, region.code, "4", "60", "", "", "3", "40"};
        const auto r = w.walk(answers + example_switches + std::vector<std::string>{""});
        EXPECT_EQ(r.status, 2) << r.err;
        const auto monthly = r.out.find("\nmonthly ");
        ASSERT_NE(monthly, std::string::npos) << r.out;
        const auto table_end = r.out.find("\nkeeps data if the VM dies", monthly);
        ASSERT_NE(table_end, std::string::npos) << r.out;
        const std::string money = r.out.substr(monthly, table_end - monthly);
        EXPECT_EQ(money.find("price missing"), std::string::npos) << money;
        EXPECT_EQ(money.find('*'), std::string::npos) << money;
        EXPECT_EQ(std::count(money.begin(), money.end(), '$'), 6) << money;
        EXPECT_NE(r.out.find(" " + region.code + " as of 2026-12-14 (cache of the "),
                  std::string::npos)
            << r.out;
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::example_prices_test
