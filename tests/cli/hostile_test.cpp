// The advise command against hostile price services on loopback: each reply tries to cost
// unbounded memory or time, to send the tool elsewhere, or to slip a bad price into the cache.
// Every case must end with its status and a message that names what was refused, and leave the
// price cache as a careful tool would: untouched when the fetch failed, and without the refused
// prices when it did not. (Peak memory of these cases is measured by bench_hostile.)
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::testkit::hostile_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string source = DIZAZUZAVIRU_SOURCE_DIR;

// Every text of a JSON document, one per line, so a test can look for a message wherever the
// document put it (a line's reason, a notice).
void texts_of(const json& value, std::string& out) {
    if (value.is_string()) {
        out += value.get<std::string>();
        out += '\n';
    } else if (value.is_structured()) {
        for (const auto& item : value) {
            texts_of(item, out);
        }
    }
}

std::string json_texts(const std::string& document) {
    const auto doc = json::parse(document, nullptr, false);
    std::string out;
    texts_of(doc, out);
    return out;
}

// A page of retail items for every Azure request.
json retail_page(std::vector<json> items, json next = nullptr) {
    return json{{"Items", std::move(items)}, {"NextPageLink", std::move(next)}};
}

json retail_item(double price) {
    return {{"retailPrice", price},  {"unitOfMeasure", "1 GB/Month"}, {"productName", "Storage"},
            {"skuName", "Standard"}, {"meterName", "Data Stored"},    {"type", "Consumption"}};
}

json always(json reply) {
    return json{{"routes", {{{"replies", {std::move(reply)}}}}}};
}

// One hostile service: what it answers, and what the run must show for it.
struct Case {
    std::string name;
    std::string cloud;
    // The Azure retail prices service, or the AWS Price List query service.
    std::function<json(const HttpFake& other)> service;
    // The AWS bulk offer files; none answers 404 to everything.
    std::function<json(const HttpFake& other)> bulk = {};
    std::string message;
    // True when the fetch succeeds with some prices refused: today's cache file is written,
    // without the refused ones. Otherwise the cache must stay exactly as it was.
    bool refused_prices = false;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, EndsWithItsMessageAndLeavesTheCacheSound) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    const auto& c = GetParam();
    TempDir dir;
    const auto cache = dir / "prices";
    fs::copy(fs::path(source) / "examples" / "prices", cache, fs::copy_options::recursive);
    const auto before = tree(cache);
    // A second service on another port: nothing may ever be sent there.
    HttpFake other(always({{"body", "{}"}}));
    HttpFake service(c.service(other));
    HttpFake bulk(c.bulk ? c.bulk(other) : always({{"status", 404}}));
    const bool azure = c.cloud == "azure";
    const auto r = run_tool(
        {.args = {"advise",
                  (fs::path(source) / "examples" / (azure ? "needs-azure.json" : "needs-aws.json"))
                      .string(),
                  "--price-cache", cache.string(), "--refresh-prices", "--json"},
         .env = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                 {"HOME", (dir / "home").string()},
                 {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
                 {"DIZAZUZAVIRU_AZURE_PRICES_URL", service.url("")},
                 {"AWS_ENDPOINT_URL_PRICING", service.url("/")},
                 {"DIZAZUZAVIRU_AWS_BULK_URL", bulk.url("")},
                 {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                 {"AWS_SECRET_ACCESS_KEY", "not-a-secret"},
                 {"AWS_EC2_METADATA_DISABLED", "true"}}});
    // A service that fails prices nothing, but the advice itself stands.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto texts = json_texts(r.out);
    EXPECT_NE(texts.find(c.message), std::string::npos) << texts.substr(0, 4000);
    // Nothing over a limit reaches the output either.
    EXPECT_LT(r.out.size(), 1u << 20);
    EXPECT_TRUE(other.requests().empty()) << "a request went to another port";

    const auto after = tree(cache);
    const std::string today = fmt::format("{}/{}/2026-12-15.json", azure ? "azure" : "aws",
                                          azure ? "westeurope" : "eu-west-1");
    if (!c.refused_prices) {
        EXPECT_EQ(after, before);
        return;
    }
    ASSERT_TRUE(after.contains(today));
    const auto stored = json::parse(after.at(today));
    for (const auto& price : stored["prices"]) {
        EXPECT_FALSE(price["usd"].get<std::string>().starts_with("-")) << price.dump();
        EXPECT_LT(price["usd"].get<std::string>().size(), 20u) << price.dump();
    }
    auto rest = after;
    rest.erase(today);
    EXPECT_EQ(rest, before);
}

std::string many_items(std::size_t count) {
    std::string out = "{\"Items\": [";
    for (std::size_t i = 0; i < count; ++i) {
        out += i == 0 ? "{}" : ",{}";
    }
    return out + "]}";
}

const Case cases[] = {
    {"AzureGzipBomb",
     "azure",
     [](const HttpFake&) {
         return always({{"body", "{\"Items\": ["}, {"inflate_to", 1u << 30}, {"suffix", "]}"}});
     },
     {},
     "unreadable Retail Prices reply: the input is longer than 8 MiB, the most read of one "
     "Retail Prices reply"},
    {"AzureEndlessString",
     "azure",
     [](const HttpFake&) {
         return always({{"body", "{\"Items\": [{\"productName\": \""}, {"endless", "a"}});
     },
     {},
     "unreadable Retail Prices reply: a text longer than 4 KiB, the most kept of one field"},
    {"AzureEndlessWhiteSpace",
     "azure",
     [](const HttpFake&) {
         return always({{"endless", " "}});
     },
     {},
     "the input is longer than 8 MiB, the most read of one Retail Prices reply"},
    {"AzureTooManyItems",
     "azure",
     [](const HttpFake&) {
         return always({{"body", many_items(10001)}});
     },
     {},
     "unreadable Retail Prices reply: more than 10000 items in one page"},
    {"AzureRedirectToAnotherPort",
     "azure",
     [](const HttpFake& other) {
         return always({{"status", 302}, {"headers", {{"Location", other.url("/elsewhere")}}}});
     },
     {},
     "refused (only the same scheme, host and port is followed)"},
    {"AzureNextPageOnAnotherPort",
     "azure",
     [](const HttpFake& other) {
         return always({{"json", retail_page({retail_item(0.1)}, other.url("/page2"))}});
     },
     {},
     "; it was not followed"},
    {"AzureTwentyOnePages",
     "azure",
     [](const HttpFake&) {
         // The same host and port every time: followed, until the page limit.
         return always({{"body", retail_page({retail_item(0.1)},
                                             "http://127.0.0.1:${PORT}/api/retail/prices?p=n")
                                     .dump()}});
     },
     {},
     "more than 20 pages for one SKU filter"},
    {"AzurePriceBelowZero",
     "azure",
     [](const HttpFake&) {
         return always({{"json", retail_page({retail_item(-1461)})}});
     },
     {},
     "a price below zero, \"-1461\"; it was not used)",
     true},
    {"AzurePricePastTheMoneyRange",
     "azure",
     [](const HttpFake&) {
         return always({{"json", retail_page({retail_item(1e30)})}});
     },
     {},
     "whose total cannot fit the advisor's money range; it was not used)",
     true},
    {"QueryEndlessProductText",
     "aws",
     [](const HttpFake&) {
         return always({{"body", "{\"PriceList\": [\""}, {"endless", "x"}});
     },
     {},
     "the reply body is longer than 16 MiB, the most read of one reply"},
    {"QueryPagesWithoutEnd",
     "aws",
     [](const HttpFake&) {
         return always(
             {{"json", {{"PriceList", {std::string(1000000, 'p')}}, {"NextToken", "more"}}}});
     },
     {},
     "the result pages hold more than 32 MiB of products, the most one query keeps"},
    {"QueryRedirectWithTheSignedRequest",
     "aws",
     [](const HttpFake& other) {
         return always({{"status", 307}, {"headers", {{"Location", other.url("/")}}}});
     },
     {},
     "HTTP 307 from 127.0.0.1:"},
    {"BulkEndlessAttribute", "aws",
     [](const HttpFake&) {
         return always({{"status", 403}, {"body", "denied"}});
     },
     [](const HttpFake&) {
         return always({{"body", "{\"products\": {\"S\": {\"attributes\": {\"instanceType\": \""},
                        {"endless", "m"}});
     },
     "Bulk file: unreadable offer file: a text longer than 4 KiB, the most kept of one field"},
    {"BulkGzipBomb", "aws",
     [](const HttpFake&) {
         return always({{"status", 403}, {"body", "denied"}});
     },
     [](const HttpFake&) {
         return always({{"body", "{\"products\": {\"S\": {\"attributes\": {\"instanceType\": \""},
                        {"inflate_to", 1u << 30},
                        {"fill", "y"}});
     },
     "Bulk file: unreadable offer file: a text longer than 4 KiB, the most kept of one field"},
};

INSTANTIATE_TEST_SUITE_P(Replies, Hostile, ::testing::ValuesIn(cases),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace dizazuzaviru::testkit::hostile_test
