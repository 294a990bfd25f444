// The price sources and the book against the scripted HTTP server on 127.0.0.1, through the live
// price-file client: what reaches the operator when a price service misbehaves on the wire.
#include "pricing/aws_price.hpp"
#include "pricing/azure_price.hpp"
#include "pricing/book.hpp"
#include "pricing/live_http.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/price_fakes.hpp"
#include "support/tempdir.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dizazuzaviru::price_sources_live_test {
namespace {

using nlohmann::json;
using prices::PriceSource;
using prices::Provider;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testkit::HttpFake;

const prices::Date today{2025, 6, 10};
const std::string retail_path = "/api/retail/prices";
const std::string ec2_path = "/offers/v1.0/aws/AmazonEC2/current/eu-west-1/index.json";

json route(const std::string& path, json replies) {
    return json{{"path", path}, {"replies", std::move(replies)}};
}
json script(std::vector<json> routes) {
    return json{{"routes", routes}};
}

json retail_item(json price, const std::string& arm = "Standard_D4s_v5") {
    json item = {{"armSkuName", arm},         {"productName", "Virtual Machines Dsv5 Series"},
                 {"skuName", "D4s v5"},       {"meterName", "D4s v5"},
                 {"unitOfMeasure", "1 Hour"}, {"type", "Consumption"},
                 {"tierMinimumUnits", 0}};
    if (!price.is_null()) {
        item["retailPrice"] = price;
    }
    return item;
}

std::string offer_file(const std::string& usd, bool with_terms = true) {
    json product = {{"sku", "A"},
                    {"productFamily", "Compute Instance"},
                    {"attributes",
                     {{"instanceType", "m7i.large"},
                      {"operatingSystem", "Linux"},
                      {"tenancy", "Shared"},
                      {"preInstalledSw", "NA"},
                      {"capacitystatus", "Used"},
                      {"location", "EU (Ireland)"}}}};
    json terms = {{"A",
                   {{"A.T",
                     {{"priceDimensions",
                       {{"A.T.R",
                         {{"unit", "Hrs"},
                          {"description", "an hour"},
                          {"beginRange", "0"},
                          {"pricePerUnit", {{"USD", usd}}}}}}}}}}}};
    json doc = {{"publicationDate", "2025-06-01T00:00:00Z"}, {"products", {{"A", product}}}};
    if (with_terms) {
        doc["terms"] = {{"OnDemand", terms}, {"Reserved", terms}};
    }
    return doc.dump(1);
}

class OverLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
        ::setenv("AWS_ACCESS_KEY_ID", "AKIDTESTTESTTEST", 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", "test-secret-not-real", 1);
    }
    // Both price sources are pointed at the fake through the environment they are lent.
    void serve(HttpFake& fake) {
        env = env::from_map({{"DIZAZUZAVIRU_AZURE_PRICES_URL", fake.url("/")},
                             {"DIZAZUZAVIRU_AWS_BULK_URL", fake.url("")}});
    }

    env::Lookup env = env::from_map({});

    clock::TestClock clock;
    prices::LiveHttp http{prices::LiveHttp::settings(), clock};
    skus::SkuSpec vm = skus::azure_vm("Standard_D4s_v5");
    std::vector<skus::SkuSpec> instances = {skus::aws_instance("m7i.large")};
};

TEST_F(OverLoopback, AzureRetriesBusyRepliesAndReadsAGzipPage) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(script({route(
        retail_path, {{{"status", 503}, {"headers", {{"Retry-After", "2"}}}, {"times", 2}},
                      {{"status", 429}},
                      {{"gzip", true},
                       {"json", {{"Items", {retail_item(0.192)}}, {"NextPageLink", nullptr}}}}})}));
    serve(fake);
    const auto price = azure_price::price_one(http, env, vm, "eastus", today);
    ASSERT_TRUE(price) << price.error();
    ASSERT_TRUE(*price);
    EXPECT_EQ((*price)->usd, "0.192");
    EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{seconds{2}, seconds{2}, seconds{4}}));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(requests[0]["path"].get<std::string>().starts_with(
        "/api/retail/prices?api-version=2023-01-01-preview&$filter=serviceName%20eq%20"));
}

TEST_F(OverLoopback, AzureFollowsANextPageOnTheSameHost) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(script(
        {route("/page2", {{{"json", {{"Items", {retail_item(0.15)}}}}}}),
         route(retail_path, {{{"body", json{{"Items", {retail_item(0.2)}},
                                            {"NextPageLink", "http://127.0.0.1:${PORT}/page2"}}
                                           .dump()}}})}));
    serve(fake);
    const auto price = azure_price::price_one(http, env, vm, "eastus", today);
    ASSERT_TRUE(price && *price);
    EXPECT_EQ((*price)->usd, "0.15");
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(OverLoopback, AzureFailuresOnTheWireAreClearMessages) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    struct Case {
        std::string name;
        json reply;
        std::string starts;
    };
    const std::vector<Case> cases = {
        {"always busy", {{"status", 429}}, "HTTP 429 from 127.0.0.1:"},
        {"not found", {{"status", 404}}, "HTTP 404 from 127.0.0.1:"},
        {"truncated",
         {{"json", {{"Items", {retail_item(0.2), retail_item(0.3)}}}}, {"truncate", 40}},
         "unreadable Retail Prices reply: "},
        {"truncated gzip",
         {{"gzip", true}, {"json", {{"Items", {retail_item(0.2)}}}}, {"truncate", 30}},
         "unreadable Retail Prices reply: "},
        {"malformed",
         {{"body", R"({"Items": [{"retailPrice": 0.1,}]})"}},
         "unreadable Retail Prices reply: "},
        {"an html error page",
         {{"body", "<html>gateway</html>"}},
         "unreadable Retail Prices reply: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFake fake(script({route(retail_path, {c.reply})}));
        serve(fake);
        const auto price = azure_price::price_one(http, env, vm, "eastus", today);
        ASSERT_FALSE(price);
        EXPECT_TRUE(price.error().starts_with(c.starts)) << price.error();
    }
}

TEST_F(OverLoopback, AnAzureItemWithoutAPriceIsDroppedNeverPricedAtZero) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(script({route(retail_path, {{{"json", {{"Items", {retail_item(nullptr)}}}}}})}));
    serve(fake);
    const auto price = azure_price::price_one(http, env, vm, "eastus", today);
    ASSERT_TRUE(price) << price.error();
    EXPECT_FALSE(*price);
}

TEST_F(OverLoopback, ARefusedConnectionIsRetriedThenNamedWithItsHost) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(script({}));
    serve(fake);
    fake.stop();
    const auto price = azure_price::price_one(http, env, vm, "eastus", today);
    ASSERT_FALSE(price);
    EXPECT_TRUE(price.error().starts_with(fmt::format("127.0.0.1:{}: ", fake.port())))
        << price.error();
    EXPECT_EQ(clock.sleeps().size(), 6u);
}

TEST_F(OverLoopback, TheBulkFileStreamsPlainChunkedAndGzipBodies) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    testkit::TempDir dir;
    const auto file = dir.write("index.json", offer_file("0.1120000000"));
    const std::vector<json> replies = {
        {{"body", offer_file("0.1120000000")}},
        {{"body", offer_file("0.1120000000")}, {"chunked", true}},
        {{"body", offer_file("0.1120000000")}, {"gzip", true}},
        {{"body_file", file.string()}},
        {{"body_file", file.string()}, {"gzip", true}},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.dump().substr(0, 60));
        HttpFake fake(script({route(ec2_path, {reply})}));
        serve(fake);
        const auto result =
            aws_price::price_by_bulk(http, env, "AmazonEC2", instances, "eu-west-1", today);
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE((*result)[0]);
        EXPECT_EQ((*result)[0]->usd, "0.1120000000");
        EXPECT_EQ((*result)[0]->as_of, "2025-06-01");
    }
}

TEST_F(OverLoopback, ABulkFileCutShortOrMalformedPricesNothing) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const auto whole = offer_file("0.1120000000");
    const std::vector<json> replies = {
        {{"body", whole}, {"truncate", whole.size() - 5}},
        {{"body", whole}, {"gzip", true}, {"truncate", 100}},
        {{"body", whole.substr(0, whole.size() - 1)}},
        {{"body", "{\"products\": {\"A\": {\"attributes\": {\"location\": 7}}}}"}},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.dump().substr(0, 80));
        HttpFake fake(script({route(ec2_path, {reply})}));
        serve(fake);
        const auto result =
            aws_price::price_by_bulk(http, env, "AmazonEC2", instances, "eu-west-1", today);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("unreadable offer file: ")) << result.error();
    }
}

TEST_F(OverLoopback, APriceTextThatIsNoDecimalTravelsUnchangedAndNeverAsAPaidTier) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(script({route(ec2_path, {{{"body", offer_file("N/A")}}})}));
    serve(fake);
    auto result = aws_price::price_by_bulk(http, env, "AmazonEC2", instances, "eu-west-1", today);
    ASSERT_TRUE(result && (*result)[0]);
    EXPECT_EQ((*result)[0]->usd, "N/A") << "kept as the price list wrote it, for the unit "
                                           "conversion to refuse";
    instances[0].skip_free = true;
    result = aws_price::price_by_bulk(http, env, "AmazonEC2", instances, "eu-west-1", today);
    ASSERT_TRUE(result);
    EXPECT_FALSE((*result)[0]);
}

TEST_F(OverLoopback, TheBookFallsBackFromTheQueryToTheBulkFileAndCachesIt) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    testkit::TempDir dir;
    dir.write("aws/eu-west-1/2025-06-09.json", "this cache file is not JSON");
    HttpFake fake(script({route(
        ec2_path, {{{"status", 503}}, {{"body", offer_file("0.1120000000")}, {"gzip", true}}})}));
    serve(fake);
    testkit::FakeQuery query;
    query.error =
        aws_price::QueryError{aws_price::QueryError::Failed{"HTTP 403 from pricing.us-east-1"}};
    const cache::Cache cache(dir.path());
    const book::PriceService service{http, query, cache, today, env};
    const auto book = service.price_book(Provider::aws, "eu-west-1", instances, false);
    EXPECT_EQ(book.source, PriceSource::bulk);
    EXPECT_EQ(book.prices.at("ec2:m7i.large").usd, "0.1120000000");
    ASSERT_EQ(book.notices.size(), 1u);
    const auto stored = cache.load_newest(Provider::aws, "eu-west-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->retrieved, "2025-06-10");
    EXPECT_EQ(stored->via, "bulk");

    // The service down for good: the file just written answers, with the reason.
    fake.stop();
    const auto refreshed = service.price_book(Provider::aws, "eu-west-1", instances, true);
    EXPECT_EQ(refreshed.source, PriceSource::cache);
    EXPECT_EQ(refreshed.via, PriceSource::bulk);
    ASSERT_EQ(refreshed.notices.size(), 1u);
    EXPECT_TRUE(refreshed.notices[0].starts_with(
        "Could not refresh prices (AWS Price List API: HTTP 403 from pricing.us-east-1; Bulk "
        "file: 127.0.0.1:"))
        << refreshed.notices[0];
}

} // namespace
} // namespace dizazuzaviru::price_sources_live_test
