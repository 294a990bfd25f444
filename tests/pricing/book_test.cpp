/*
 * Checks how a price book is put together from a dated cache file, the AWS query service with its
 * bulk offer files behind it, and the Azure price service. The fixture joins two fake transports,
 * a cache in a temporary directory and a fixed date into one service. A test first sets up those
 * members, then calls `run`, and then reads the returned book, the fakes' call logs and the file
 * left in the cache. The members live for the whole test, so answers, failures and stored files
 * from a first run still apply to a second one. Two tests without the fixture cover the check on a
 * single price and the reading of cloud and region.
 */
#include "pricing/azure_price.hpp"
#include "pricing/book.hpp"
#include "support/price_fakes.hpp"
#include "support/tempdir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::book::book_test {
namespace {

using prices::PriceSource;
using prices::Provider;
using testkit::FakeHttp;
using testkit::FakeQuery;

// Both fakes fail with this text, and the expected notices and reasons quote it word for word, so
// a change here must be made in those strings too.
constexpr std::string_view offline = "offline (--offline)";
// An offer file's address is this prefix, the service code, "current", the region unless the file
// covers all locations, and "index.json".
const std::string bulk = "https://pricing.us-east-1.amazonaws.com/offers/v1.0/aws";

// A row as an earlier query run would have saved it: its source is `query` and it is not stale.
// Its own date, 2025-05-01, is older than the cache files the tests write, so a book dated by its
// rows instead of its file would show up in the `as_of` checks.
prices::Price cached_price(std::string sku, std::string usd, std::string region = "eu-west-1") {
    return prices::Price{std::move(sku), std::move(usd),    "Hrs",        "cached row",
                         Provider::aws,  std::move(region), "2025-05-01", PriceSource::query,
                         false,          std::nullopt};
}

// A PriceList item of the query service for one instance type, with one on-demand price.
std::string instance_item(const std::string& type, const std::string& usd) {
    // The JSON library turns a braced list into an object when each element is a pair starting
    // with a string, so the depth of the braces is the structure. Dropping one pair around a
    // single-entry object such as the USD price would change it into an array.
    return nlohmann::json{{"product",
                           {{"productFamily", "Compute Instance"},
                            {"attributes",
                             {{"instanceType", type},
                              {"operatingSystem", "Linux"},
                              {"tenancy", "Shared"},
                              {"preInstalledSw", "NA"},
                              {"capacitystatus", "Used"},
                              {"location", "EU (Ireland)"}}}}},
                          {"terms",
                           {{"OnDemand",
                             {{"T",
                               {{"priceDimensions",
                                 {{"R",
                                   {{"unit", "Hrs"},
                                    {"description", "$" + usd + " per hour"},
                                    {"beginRange", "0"},
                                    {"pricePerUnit", {{"USD", usd}}}}}}}}}}}}},
                          {"publicationDate", "2025-06-05T00:00:00Z"}}
        .dump();
}

// The same product as a bulk offer file of one service holds it.
std::string offer_file(const std::vector<std::pair<std::string, std::string>>& instances) {
    // Both start as empty objects because an untouched JSON value would be written as null when
    // the list of instances is empty.
    nlohmann::json products = nlohmann::json::object();
    nlohmann::json terms = nlohmann::json::object();
    for (const auto& [type, usd] : instances) {
        // Built from the query item so that both routes carry the same attributes. In an offer
        // file the product and its terms sit in separate maps and are joined by the key they
        // share, here the instance type.
        const auto item = nlohmann::json::parse(instance_item(type, usd));
        products[type] = item["product"];
        terms[type] = item["terms"]["OnDemand"];
    }
    // One day earlier than the date in a query item. A price's `as_of` therefore tells which route
    // supplied it: 2025-06-05 for a query, 2025-06-04 for a bulk file.
    return nlohmann::json{{"publicationDate", "2025-06-04T00:00:00Z"},
                          {"products", products},
                          {"terms", {{"OnDemand", terms}}}}
        .dump();
}

// Tests that move `today` or change `env` must do so before `run`, because the service is built
// from these members on each call.
class Book : public ::testing::Test {
protected:
    PriceBook run(Provider provider, const std::string& region,
                  const std::vector<skus::SkuSpec>& specs, bool refresh = false) {
        // A new service is made for every run, so whatever a second run knows about the first one
        // has come through the cache files or the fakes.
        return service().price_book(provider, region, specs, refresh);
    }
    PriceService service() { return PriceService{http, query, cache, today, env}; }

    // Fails both network routes but leaves the cache working, so a book made after this call can
    // take prices from disk alone. It stays in force for the rest of the test.
    void go_offline() {
        http.fail_everything(std::string(offline));
        query.error = aws_price::QueryError{aws_price::QueryError::Failed{std::string(offline)}};
    }

    // A cache file of the region dated `date` with these prices and absent keys.
    void cached(const std::string& date, std::vector<prices::Price> list,
                std::vector<std::string> absent = {}, std::string via = "query",
                Provider provider = Provider::aws, std::string region = "eu-west-1") {
        // The file goes through the real `store`, so `date` must have the form YYYY-MM-DD. A
        // failed assertion in this helper ends the helper and not the calling test, which would
        // then run on without its cache file.
        cache::CacheFile file;
        file.provider = provider;
        file.region = region;
        file.retrieved = date;
        file.via = std::move(via);
        file.prices = std::move(list);
        file.absent = std::move(absent);
        ASSERT_TRUE(cache.store(file));
    }

    // The name is fixed to the fixture's default date and does not follow `today`, so it fits
    // tests that leave the date alone.
    std::filesystem::path today_file(Provider provider = Provider::aws,
                                     const std::string& region = "eu-west-1") {
        return dir.path() / std::string(prices::to_text(provider)) / region / "2025-06-10.json";
    }

    // Must stay above `cache`: members are initialised in order of declaration, and the cache
    // takes its path from this directory.
    testkit::TempDir dir;
    cache::Cache cache{dir.path()};
    FakeHttp http;
    FakeQuery query;
    // Ages in the tests are counted from this date, so a file of 2025-06-04 is 10 - 4 = 6 days
    // old.
    prices::Date today{2025, 6, 10};
    // No endpoint settings: the fakes answer the public hosts.
    env::Lookup env = env::from_map({});
    // Tests that index into `unpriced` rely on this order.
    std::vector<skus::SkuSpec> wanted = {skus::aws_instance("m7i.large"),
                                         skus::aws_instance("m7i.xlarge")};
};

TEST_F(Book, AFreshCompleteCacheAnswersWithoutAnyRequest) {
    today = {2025, 6, 4};
    // One key has a price and the other is listed as absent, so both wanted keys are answered. An
    // absent key counts as an answer; without it the file would be incomplete and the services
    // would be asked.
    cached("2025-06-01", {cached_price("ec2:m7i.large", "0.1")}, {"ec2:m7i.xlarge"});
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    EXPECT_TRUE(query.calls.empty());
    EXPECT_TRUE(http.asked.empty());
    // `source` says where this run got its prices and `via` says which route first filled the
    // file, so they differ when a cache answers. The banner needs both to say "cache of the Price
    // List API".
    EXPECT_EQ(book.source, PriceSource::cache);
    EXPECT_EQ(book.via, PriceSource::query);
    EXPECT_EQ(book.age_days, 3);
    EXPECT_FALSE(book.stale);
    EXPECT_TRUE(book.notices.empty());
    EXPECT_EQ(book.as_of, "2025-06-01");
    EXPECT_EQ(book.banner(),
              "prices: AWS eu-west-1 as of 2025-06-01 (cache of the Price List API)");
    ASSERT_EQ(book.prices.size(), 1u);
    // The row was saved with the source `query`; reading it back through the book relabels it.
    EXPECT_EQ(book.prices.at("ec2:m7i.large").source, PriceSource::cache);
    ASSERT_EQ(book.unpriced.size(), 1u);
    EXPECT_EQ(book.unpriced[0].reason, "price unavailable (AWS Price List API returned no price "
                                       "for EC2 m7i.xlarge in eu-west-1)");
}

TEST_F(Book, RefreshAsksTheServicesAndWritesTodaysFile) {
    // Two days old and covering both keys, this file would answer by itself. The refresh flag is
    // what forces the requests.
    cached("2025-06-08", {cached_price("ec2:m7i.large", "0.1")}, {"ec2:m7i.xlarge"});
    query.answers["AmazonEC2"] = {instance_item("m7i.large", "0.1008"),
                                  instance_item("m7i.xlarge", "0.2016")};
    const auto book = run(Provider::aws, "eu-west-1", wanted, true);
    EXPECT_EQ(query.calls.size(), 2u);
    EXPECT_EQ(book.source, PriceSource::query);
    EXPECT_EQ(book.via, PriceSource::query);
    EXPECT_EQ(book.age_days, 0);
    EXPECT_EQ(book.as_of, "2025-06-10");
    EXPECT_TRUE(book.notices.empty());
    EXPECT_EQ(book.prices.at("ec2:m7i.large").usd, "0.1008");
    // The price carries the publication date of its item, while the book as a whole is dated by
    // the day of the run.
    EXPECT_EQ(book.prices.at("ec2:m7i.large").as_of, "2025-06-05");
    EXPECT_EQ(book.banner(), "prices: AWS eu-west-1 as of 2025-06-10 (Price List API)");
    // The file of 2025-06-08 is still there, so getting 2025-06-10 back shows that a new file was
    // added and is preferred. Its absent list is empty because both keys were answered this time;
    // the old absent mark is not carried over.
    const auto stored = cache.load_newest(Provider::aws, "eu-west-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->retrieved, "2025-06-10");
    EXPECT_EQ(stored->via, "query");
    EXPECT_EQ(stored->prices.size(), 2u);
    EXPECT_TRUE(stored->absent.empty());
}

TEST_F(Book, ACacheIsFreshForSixDaysAndStillTheFallbackAfter) {
    // 10 - 4 = 6 days, the last age that counts as fresh. The fakes are failing, so any request
    // would also show up as a notice.
    cached("2025-06-04",
           {cached_price("ec2:m7i.large", "0.1"), cached_price("ec2:m7i.xlarge", "0.2")});
    go_offline();
    auto book = run(Provider::aws, "eu-west-1", wanted);
    EXPECT_TRUE(query.calls.empty()) << "six days old is fresh";
    EXPECT_TRUE(book.notices.empty());

    // The first file has to go, because the newest file is the one loaded and 2025-06-04 would
    // hide the seven-day-old file stored next.
    std::filesystem::remove_all(dir.path());
    cached("2025-06-03",
           {cached_price("ec2:m7i.large", "0.1"), cached_price("ec2:m7i.xlarge", "0.2")});
    book = run(Provider::aws, "eu-west-1", wanted);
    // Two SKUs are wanted but one call is made: the first failure ends the query route, and the
    // bulk route is tried in its place.
    EXPECT_EQ(query.calls.size(), 1u) << "seven days old is not";
    EXPECT_TRUE(http.asked.size() == 1) << "the query failure sends the book to the bulk file";
    EXPECT_EQ(book.source, PriceSource::cache);
    EXPECT_EQ(book.age_days, 7);
    // The order is part of the check: first why the refresh failed, with both routes named, then
    // the age of what is shown instead.
    EXPECT_EQ(book.notices,
              (std::vector<std::string>{
                  "Could not refresh prices (AWS Price List API: offline (--offline); Bulk file: "
                  "offline (--offline)); using the prices cached on 2025-06-03.",
                  "Prices are 7 days old. Totals may be off by a little; run with "
                  "--refresh-prices to update."}));
    EXPECT_EQ(book.prices.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(today_file())) << "nothing is stored after a failure";
}

TEST_F(Book, OldCachedPricesAreMarkedStale) {
    // From 11 May to 10 June is 20 + 10 = 30 days, an age at which the prices are still shown but
    // marked stale. At seven days the notice is milder and asks for a refresh.
    cached("2025-05-11",
           {cached_price("ec2:m7i.large", "0.1"), cached_price("ec2:m7i.xlarge", "0.2")}, {},
           "bulk");
    go_offline();
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    EXPECT_EQ(book.age_days, 30);
    EXPECT_TRUE(book.stale);
    EXPECT_EQ(book.via, PriceSource::bulk);
    ASSERT_EQ(book.notices.size(), 2u);
    EXPECT_TRUE(book.notices[0].starts_with("Could not refresh prices (AWS Price List API: "));
    EXPECT_EQ(book.notices[1],
              "Prices are 30 days old, which is too old to trust. Run with --refresh-prices. "
              "Showing the old prices anyway, marked STALE.");
    // The rows were saved with `stale` false, so the mark comes from the age of the file at the
    // time of reading and reaches each price as well as the book.
    for (const auto& [key, price] : book.prices) {
        EXPECT_TRUE(price.stale) << key;
        EXPECT_EQ(price.source, PriceSource::cache) << key;
    }
    EXPECT_EQ(book.banner(),
              "prices: AWS eu-west-1 as of 2025-05-11 (cache of the Price List bulk file) STALE");
}

TEST_F(Book, ACacheDatedAfterTodayIsFresh) {
    // 10 - 12 = -2 days. A negative age is below the freshness limit, so a file from a clock
    // running ahead is used without a request and its age is reported with the sign kept.
    cached("2025-06-12",
           {cached_price("ec2:m7i.large", "0.1"), cached_price("ec2:m7i.xlarge", "0.2")});
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    EXPECT_TRUE(query.calls.empty());
    EXPECT_EQ(book.age_days, -2);
    EXPECT_TRUE(book.notices.empty());
}

TEST_F(Book, AFreshCacheThatLacksAKeyIsRefreshedAndStillServesTheRest) {
    // One day old, but m7i.xlarge is neither priced nor listed as absent, so the file is
    // incomplete and age alone does not spare the request. When that request fails, the m7i.large
    // price in the file is still used.
    cached("2025-06-09", {cached_price("ec2:m7i.large", "0.1")});
    go_offline();
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    EXPECT_EQ(query.calls.size(), 1u);
    EXPECT_EQ(book.prices.size(), 1u);
    ASSERT_EQ(book.unpriced.size(), 1u);
    EXPECT_EQ(book.unpriced[0].sku, "ec2:m7i.xlarge");
    // The reason for a key that the fallback file lacks tells of the failed request and does not
    // claim that the service had no price for it.
    EXPECT_EQ(book.unpriced[0].reason,
              "price unavailable (AWS Price List API unreachable: offline (--offline); Bulk file: "
              "offline (--offline))");
    EXPECT_EQ(book.notices.size(), 1u) << "a one-day-old file has no age notice";
}

TEST_F(Book, OfflineWithoutACacheLeavesEverySkuUnpricedAndWritesNothing) {
    go_offline();
    // With no file to fall back on, the failure is told in the reason of each SKU and there is no
    // notice about cached prices. The book keeps the source `query` and the date of the run.
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    EXPECT_TRUE(book.prices.empty());
    EXPECT_TRUE(book.notices.empty());
    // No value means that no cache file was used, which is different from an age of zero days.
    EXPECT_EQ(book.age_days, std::nullopt);
    EXPECT_EQ(book.as_of, "2025-06-10");
    EXPECT_EQ(book.source, PriceSource::query);
    ASSERT_EQ(book.unpriced.size(), 2u);
    for (const auto& unpriced : book.unpriced) {
        EXPECT_TRUE(
            unpriced.reason.starts_with("price unavailable (AWS Price List API unreachable: "))
            << unpriced.reason;
    }
    // Had the run saved both keys as absent, the next run would take them as answered and would
    // not ask again, so a failed fetch must leave no file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "aws"));
}

TEST_F(Book, OneFailedAzureRequestDiscardsTheWholeFetch) {
    const std::vector<skus::SkuSpec> vms = {
        skus::azure_vm("Standard_D2s_v5"), skus::azure_vm("Standard_D4s_v5"),
        skus::azure_vm("Standard_D8s_v5"), skus::azure_vm("Standard_D16s_v5"),
        skus::azure_vm("Standard_E2s_v5")};
    // Builds the address with the same function as the production code, so the fake's replies
    // match the requests. `std::get` throws if a spec does not hold an Azure filter.
    auto url = [](const skus::SkuSpec& spec) {
        return azure_price::request_url("https://prices.azure.com",
                                        std::get<skus::AzureFilter>(spec.query), "eastus");
    };
    for (std::size_t i = 0; i < vms.size(); ++i) {
        // Cuts the leading "vm:" from the key, so "vm:Standard_D2s_v5" becomes "Standard_D2s_v5".
        const auto size = vms[i].key.substr(3);
        http.reply(url(vms[i]), nlohmann::json{{"Items",
                                                {{{"retailPrice", 0.1 * static_cast<double>(i + 1)},
                                                  {"armSkuName", size},
                                                  {"unitOfMeasure", "1 Hour"},
                                                  {"type", "Consumption"}}}}}
                                    .dump());
    }
    // Replaces the good reply set for the third size. The first two requests succeed and the third
    // fails, which makes three requests; the two prices already fetched are dropped, so the book
    // never mixes fetched and failed SKUs.
    http.fail(url(vms[2]), "HTTP 503 from prices.azure.com");
    auto book = run(Provider::azure, "eastus", vms);
    EXPECT_EQ(http.asked.size(), 3u) << "the fetch stops at the failure";
    EXPECT_TRUE(book.prices.empty());
    ASSERT_EQ(book.unpriced.size(), 5u);
    EXPECT_EQ(book.unpriced[0].reason, "price unavailable (Azure Retail Prices API unreachable: "
                                       "HTTP 503 from prices.azure.com)");

    // Nine days old and holding one of five sizes, so the service is asked again and fails again.
    // The live reply for this size would have been 0.1, so 0.096 shows that the price came from
    // the file.
    cached("2025-06-01",
           {prices::Price{"vm:Standard_D2s_v5", "0.096", "1 Hour", "row", Provider::azure, "eastus",
                          "2025-06-01", PriceSource::query, false, std::nullopt}},
           {}, "query", Provider::azure, "eastus");
    book = run(Provider::azure, "eastus", vms);
    EXPECT_EQ(book.source, PriceSource::cache);
    EXPECT_EQ(book.prices.size(), 1u);
    EXPECT_EQ(book.prices.at("vm:Standard_D2s_v5").usd, "0.096");
    EXPECT_EQ(book.notices[0], "Could not refresh prices (Azure Retail Prices API: HTTP 503 from "
                               "prices.azure.com); using the prices cached on 2025-06-01.");
    EXPECT_EQ(book.unpriced[1].reason, "price unavailable (Azure Retail Prices API unreachable: "
                                       "HTTP 503 from prices.azure.com)");
    EXPECT_EQ(book.banner(),
              "prices: Azure eastus as of 2025-06-01 (cache of the Retail Prices API)");
}

TEST_F(Book, AFailedQuerySendsEverySkuToTheBulkFiles) {
    query.error =
        aws_price::QueryError{aws_price::QueryError::NoCredential{"no provider in the chain"}};
    // The offer file below has no m6i.large, so this SKU goes through the substitution step as
    // well.
    wanted.push_back(skus::aws_instance("m6i.large"));
    http.reply(bulk + "/AmazonEC2/current/eu-west-1/index.json",
               offer_file({{"m7i.large", "0.1008"}, {"m7i.xlarge", "0.2016"}}));
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    EXPECT_EQ(query.calls.size(), 1u) << "the query loop stops at its first failure";
    // The three SKUs share a service and a location, so one file serves them all. The substitute
    // is found in that same file and costs no further request.
    EXPECT_EQ(http.asked.size(), 1u) << "one bulk read for the one group";
    EXPECT_EQ(book.source, PriceSource::bulk);
    EXPECT_EQ(book.via, PriceSource::bulk);
    EXPECT_EQ(book.banner(), "prices: AWS eu-west-1 as of 2025-06-10 (Price List bulk file)");
    // A lower bound, since the substitution may add a notice of its own. The fallback notice has
    // to be the first.
    ASSERT_GE(book.notices.size(), 1u);
    EXPECT_EQ(book.notices[0], "AWS Price List Query API not used (no AWS credential (no provider "
                               "in the chain)); prices came from the Bulk offer files.");
    EXPECT_EQ(book.prices.at("ec2:m7i.large").source, PriceSource::bulk);
    EXPECT_EQ(book.prices.at("ec2:m7i.large").as_of, "2025-06-04");
    // The older generation has no price of its own: its successor's stands in.
    EXPECT_EQ(book.prices.at("ec2:m6i.large").substituted_with, "ec2:m7i.large");
    // The route is saved with the file, so a later run that reads it can still name the bulk file
    // in its banner.
    EXPECT_EQ(cache.load_newest(Provider::aws, "eu-west-1")->via, "bulk");
}

TEST_F(Book, TheBulkFallbackReadsOneFilePerServiceAndLocationFlag) {
    query.error = aws_price::QueryError{aws_price::QueryError::Failed{"HTTP 403 from pricing"}};
    auto zone = skus::aws(
        "route53:hosted-zone", skus::SkuKind::Dns, "Route 53 hosted zone (month)", false,
        "AmazonRoute53", {skus::f("productFamily", "DNS Zone"), skus::f("usagetype", "HostedZone")},
        "location", {});
    // This flag selects the offer file without a region in its path. It is the one thing that puts
    // this SKU in another group than `queries`, which has the same service code.
    std::get<skus::Query>(zone.query).any_location = true;
    auto queries = skus::aws("route53:queries", skus::SkuKind::Dns, "Route 53 DNS queries", false,
                             "AmazonRoute53", {skus::f("productFamily", "DNS Query")}, "location",
                             {skus::f("usagetype", "-DNS-Queries")});
    // Four SKUs make three groups by service and location flag. The second EC2 SKU comes last but
    // joins the group of the first, so the EC2 file is read once and the files are asked for in
    // the order the groups first appear.
    const std::vector<skus::SkuSpec> specs = {wanted[0], zone, queries, wanted[1]};
    http.reply(bulk + "/AmazonEC2/current/eu-west-1/index.json", offer_file({{"m7i.large", "1"}}));
    // A readable file without products is an answer and not a failure. These SKUs end up unpriced
    // while the book still counts as a bulk book: m7i.xlarge, the zone and the queries make three.
    http.reply(bulk + "/AmazonRoute53/current/index.json", R"({"products": {}})");
    http.reply(bulk + "/AmazonRoute53/current/eu-west-1/index.json", R"({"products": {}})");
    auto book = run(Provider::aws, "eu-west-1", specs);
    EXPECT_EQ(http.asked,
              (std::vector<std::string>{bulk + "/AmazonEC2/current/eu-west-1/index.json",
                                        bulk + "/AmazonRoute53/current/index.json",
                                        bulk + "/AmazonRoute53/current/eu-west-1/index.json"}));
    EXPECT_EQ(book.source, PriceSource::bulk);
    EXPECT_EQ(book.prices.size(), 1u);
    EXPECT_EQ(book.unpriced.size(), 3u);

    // A failing group discards everything and names both failures.
    http.asked.clear();
    // The same address now gives JSON that is cut short. The transfer itself succeeds, so this
    // reaches the failure path through parsing.
    http.reply(bulk + "/AmazonRoute53/current/index.json", "{\"products\": ");
    // The refresh flag is needed because the first run has just written today's file, which would
    // otherwise answer.
    book = run(Provider::aws, "eu-west-1", specs, true);
    // EC2 is read, the first Route 53 file fails and the second is not asked for. The EC2 prices
    // just read are dropped in favour of the cached book.
    EXPECT_EQ(http.asked.size(), 2u);
    EXPECT_EQ(book.source, PriceSource::cache) << "the file of the first run is the fallback";
    EXPECT_TRUE(book.notices[0].starts_with(
        "Could not refresh prices (AWS Price List API: HTTP 403 from pricing; Bulk file: "
        "unreadable offer file: "))
        << book.notices[0];
}

TEST_F(Book, ASubstitutePriceIsStoredAndNoticedAgainWhenReadBack) {
    const std::vector<skus::SkuSpec> specs = {skus::aws_instance("m6i.2xlarge"),
                                              skus::aws_instance("r6i.large")};
    // Neither wanted size is in the answer, only the newer relative of the first. One substitution
    // thus succeeds and the other finds nothing.
    query.answers["AmazonEC2"] = {instance_item("m7i.2xlarge", "0.4032")};
    // The fake answers by service code, so the product must be told apart by its attributes.
    auto book = run(Provider::aws, "eu-west-1", specs);
    EXPECT_EQ(query.calls.size(), 4u) << "both wanted SKUs and both substitutes, once each";
    ASSERT_EQ(book.prices.size(), 1u);
    // Refers to an element inside `book`, so it must be read before `book` is assigned again
    // below.
    const auto& stand_in = book.prices.at("ec2:m6i.2xlarge");
    // The price keeps the wanted key, and the SKU that really supplied the amount is named in
    // `substituted_with`. Lookups by wanted key therefore work without knowing about substitution.
    EXPECT_EQ(stand_in.sku, "ec2:m6i.2xlarge");
    EXPECT_EQ(stand_in.substituted_with, "ec2:m7i.2xlarge");
    EXPECT_EQ(stand_in.usd, "0.4032");
    EXPECT_EQ(book.notices, std::vector<std::string>{
                                "m6i.2xlarge is not priced in eu-west-1; using m7i.2xlarge."});
    ASSERT_EQ(book.unpriced.size(), 1u);
    EXPECT_EQ(book.unpriced[0].reason, "price unavailable (AWS Price List API returned no price "
                                       "for EC2 r6i.large in eu-west-1)");
    const auto stored = cache.load_newest(Provider::aws, "eu-west-1");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->prices.size(), 1u);
    EXPECT_EQ(stored->prices[0].substituted_with, "ec2:m7i.2xlarge");
    // The wanted key is the one listed, not the substitute that was also tried, because a later
    // run checks the file against wanted keys.
    EXPECT_EQ(stored->absent, std::vector<std::string>{"ec2:r6i.large"});

    // One stored price and one absent key cover both SKUs, so the call count stays at four. The
    // cache format has no field for notices, so the substitution notice is made again from
    // `substituted_with`.
    book = run(Provider::aws, "eu-west-1", specs);
    EXPECT_EQ(query.calls.size(), 4u) << "today's file answers";
    EXPECT_EQ(book.source, PriceSource::cache);
    EXPECT_EQ(book.notices, std::vector<std::string>{
                                "m6i.2xlarge is not priced in eu-west-1; using m7i.2xlarge."});
    EXPECT_EQ(book.unpriced[0].reason, "price unavailable (AWS Price List API returned no price "
                                       "for EC2 r6i.large in eu-west-1)");
}

TEST_F(Book, AnEmptyWantedListGivesAnEmptyBookAndAnEmptyFile) {
    // Nothing is wanted, so no request is needed, yet the run counts as a successful fetch and
    // saves a file with two empty lists.
    const auto book = run(Provider::aws, "eu-west-1", {});
    EXPECT_TRUE(book.prices.empty());
    EXPECT_TRUE(book.unpriced.empty());
    EXPECT_EQ(book.source, PriceSource::query);
    const auto stored = cache.load_newest(Provider::aws, "eu-west-1");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->prices.empty());
    EXPECT_TRUE(stored->absent.empty());
    EXPECT_FALSE(testkit::slurp(today_file()).ends_with("\n"));
}

TEST_F(Book, AFailedCacheWriteIsTheLastNoticeAndKeepsTheFetchedPrices) {
    query.answers["AmazonEC2"] = {instance_item("m7i.large", "0.1008")};
    // A directory under the day's name blocks the final rename while the region's directory stays
    // writable, so the write fails at its last step. The prices are already in the book by then
    // and must survive.
    std::filesystem::create_directories(today_file() / "in-the-way");
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    EXPECT_EQ(book.prices.size(), 1u);
    ASSERT_FALSE(book.notices.empty());
    EXPECT_TRUE(book.notices.back().starts_with("Could not write the price cache: cannot rename "))
        << book.notices.back();
}

TEST_F(Book, AnUnreadableCacheFileCountsAsNoCache) {
    // The name carries a fresh date, so it is the content that rules the file out. The book then
    // looks as if there were no file at all: no age and no fallback prices.
    dir.write("aws/eu-west-1/2025-06-09.json", "{ not json");
    go_offline();
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    EXPECT_EQ(book.age_days, std::nullopt);
    EXPECT_EQ(book.unpriced.size(), 2u);
}

TEST_F(Book, ACacheFileWithAnUnreadableDateIsNeverFreshAndAgesAsZero) {
    // `store` refuses a date of the wrong form, so a valid file is written first and its text is
    // edited afterwards.
    cached("2025-06-09",
           {cached_price("ec2:m7i.large", "0.1"), cached_price("ec2:m7i.xlarge", "0.2")});
    auto text = testkit::slurp(dir.path() / "aws/eu-west-1/2025-06-09.json");
    // 25 is the length of the replaced text: 11 for the quoted key, 2 for the colon and space, 12
    // for the quoted date. The search depends on the space that indented JSON output puts after
    // the colon.
    text.replace(text.find("\"retrieved\": \"2025-06-09\""), 25, "\"retrieved\": \"yesterday\"");
    std::filesystem::remove(dir.path() / "aws/eu-west-1/2025-06-09.json");
    dir.write("aws/eu-west-1/2025-06-09.json", text);
    go_offline();
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    // The date in the file name is one day old, so this request shows that freshness is judged by
    // the `retrieved` field inside the file.
    EXPECT_EQ(query.calls.size(), 1u);
    // Age zero keeps the age notice away, which leaves the notice about the failed refresh as the
    // single one. The unreadable date itself is passed on unchanged as `as_of`.
    EXPECT_EQ(book.age_days, 0);
    EXPECT_EQ(book.as_of, "yesterday");
    EXPECT_EQ(book.prices.size(), 2u);
    EXPECT_EQ(book.notices.size(), 1u);
}

TEST_F(Book, APriceBelowZeroOrPastTheMoneyRangeIsRefusedAndNeverStored) {
    wanted.push_back(skus::aws_instance("m7i.2xlarge"));
    // Two bad amounts next to a good one: refusal works per price, so the good one is kept and the
    // fetch as a whole still succeeds.
    query.answers["AmazonEC2"] = {instance_item("m7i.large", "-1461"),
                                  instance_item("m7i.xlarge", "99999999999999999999999999999"),
                                  instance_item("m7i.2xlarge", "0.4032")};
    const auto book = run(Provider::aws, "eu-west-1", wanted, true);
    ASSERT_EQ(book.prices.size(), 1u);
    EXPECT_EQ(book.prices.at("ec2:m7i.2xlarge").usd, "0.4032");
    ASSERT_EQ(book.unpriced.size(), 2u);
    EXPECT_EQ(book.unpriced[0].reason,
              "price unavailable (AWS Price List API gave EC2 m7i.large in eu-west-1 a price "
              "below zero, \"-1461\"; it was not used)");
    EXPECT_EQ(book.unpriced[1].reason,
              "price unavailable (AWS Price List API gave EC2 m7i.xlarge in eu-west-1 a price of "
              "\"99999999999999999999999999999\" whose total cannot fit the advisor's money "
              "range; it was not used)");
    // The cache holds only what may be used, and does not claim the refused keys as answered:
    // the next run asks again instead of pricing nothing from a file that looks complete.
    const auto stored = cache.load_newest(Provider::aws, "eu-west-1");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->prices.size(), 1u);
    EXPECT_EQ(stored->prices[0].sku, "ec2:m7i.2xlarge");
    EXPECT_TRUE(stored->absent.empty());
    query.calls.clear();
    // No refresh flag here. Today's file has one of three keys and lists none as absent, so the
    // requests come from its being incomplete.
    run(Provider::aws, "eu-west-1", wanted);
    EXPECT_FALSE(query.calls.empty());
}

TEST_F(Book, ACachedPriceBelowZeroIsRefusedAndTheCacheIsNotComplete) {
    today = {2025, 6, 4};
    // Three days old with a row for both keys, so neither age nor a missing row explains the
    // request made below; the refused amount does.
    cached("2025-06-01",
           {cached_price("ec2:m7i.large", "-0.5"), cached_price("ec2:m7i.xlarge", "0.2")});
    go_offline();
    const auto book = run(Provider::aws, "eu-west-1", wanted);
    // A file that answers a key only with a refused price is not fresh enough to skip asking.
    EXPECT_EQ(query.calls.size(), 1u);
    ASSERT_EQ(book.prices.size(), 1u);
    EXPECT_EQ(book.prices.at("ec2:m7i.xlarge").usd, "0.2");
    ASSERT_EQ(book.unpriced.size(), 1u);
    // The cache is named as the origin of the bad amount, even though the refresh failed too,
    // because the refused row is what the key really had.
    EXPECT_EQ(book.unpriced[0].reason,
              "price unavailable (the price cache of 2025-06-01 gave EC2 m7i.large in eu-west-1 a "
              "price below zero, \"-0.5\"; it was not used)");
}

TEST(PriceProblem, RefusesBelowZeroAndPastTheRangeOnly) {
    struct Case {
        std::string usd;
        std::string unit;
        std::optional<std::string> problem;
    };
    // The limit worked out: 7000000000000000 dollars are 7e17 cents, and twelve times that is
    // 8.4e18, below the signed 64-bit maximum of about 9.22e18. With 8000000000000000 the product
    // is 9.6e18, which is past it. Negative zero counts as zero and passes.
    const Case cases[] = {
        {"0.0960000000", "Hrs", std::nullopt},
        {"0", "Hrs", std::nullopt},
        {"-0", "Hrs", std::nullopt},
        {"-0.000001", "Hrs", "a price below zero, \"-0.000001\""},
        {"-1461", "1 Hour", "a price below zero, \"-1461\""},
        // One unit for a month within twelve totals of 64-bit cents passes; past it does not.
        {"7000000000000000", "Hrs", std::nullopt},
        {"8000000000000000", "Hrs",
         "a price of \"8000000000000000\" whose total cannot fit the advisor's money range"},
        {"1000000000000000000000000000000", "1 Hour",
         "a price of \"1000000000000000000000000000000\" whose total cannot fit the advisor's "
         "money range"},
        // Texts that do not read as an amount are the advice's to explain.
        {"abc", "Hrs", std::nullopt},
        {"1e5", "Hrs", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usd);
        auto price = cached_price("ec2:m7i.large", c.usd);
        price.unit = c.unit;
        EXPECT_EQ(prices::price_problem(price), c.problem);
    }
}

TEST(CloudRegion, RequiresBothAndKnowsTwoClouds) {
    // One record is filled in step by step, so each check relies on the fields set above it. With
    // both fields empty the cloud is reported first.
    needs::Needs needs;
    EXPECT_EQ(cloud_region(needs).error().message(),
              "cloud is required and is never guessed; say it in the needs file");
    needs.cloud = "aws";
    EXPECT_EQ(cloud_region(needs).error().message(),
              "region is required and is never guessed; say it in the needs file");
    needs.region = "eu-west-1";
    EXPECT_EQ(cloud_region(needs), (std::pair{Provider::aws, std::string("eu-west-1")}));
    needs.cloud = "azure";
    EXPECT_EQ(cloud_region(needs)->first, Provider::azure);
    needs.cloud = "gcp";
    EXPECT_EQ(cloud_region(needs).error().message(),
              "needs/v1 is not valid: cloud \"gcp\" is neither aws nor azure");
    // Cloud names are matched by exact case.
    needs.cloud = "AWS";
    EXPECT_FALSE(cloud_region(needs));
    // A region is a short name; anything longer is refused before it is copied anywhere.
    needs.cloud = "azure";
    // Exactly 64 characters is the longest region that passes.
    needs.region = std::string(64, 'r');
    EXPECT_TRUE(cloud_region(needs));
    // 50 times 2^20 is 52,428,800 characters. The message quotes the first 200 and an ellipsis, so
    // its size does not grow with the input.
    needs.region = std::string(50u << 20, 'r');
    EXPECT_EQ(cloud_region(needs).error().message(),
              "needs/v1 is not valid: region \"" + std::string(200, 'r')
                  + "\u2026\" is longer than 64 characters, the most a region name may hold");
}

TEST_F(Book, PriceBookRefusesBadNeedsBeforeTouchingAnything) {
    needs::Needs needs;
    needs.cloud = "gcp";
    needs.region = "eu-west-1";
    // This is the free function, which reads cloud and region from the needs before it uses the
    // service; `run` calls the service's own method and skips that step.
    EXPECT_FALSE(price_book(needs, service(), false));
    EXPECT_TRUE(query.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "aws"));

    needs.cloud = "aws";
    go_offline();
    const auto book = price_book(needs, service(), false);
    ASSERT_TRUE(book);
    // The needs name no resources, yet every SKU of the provider is asked for. Being offline, all
    // of them end up unpriced, which makes the count easy to compare.
    EXPECT_EQ(book->unpriced.size(), skus::all_skus(Provider::aws).size());
    EXPECT_EQ(book->provider, Provider::aws);
    EXPECT_EQ(book->region, "eu-west-1");
}

} // namespace
} // namespace dizazuzaviru::book::book_test
