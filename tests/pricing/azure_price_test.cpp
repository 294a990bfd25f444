/*
 * Exercises the Azure price lookup without a network: canned Retail Prices pages are registered in
 * a FakeHttp under the URL the lookup will ask for, then price_one runs and its price, its error
 * and the list of asked URLs are checked. Small builders make the SKU specs, the items and the
 * page text, so a case states just what differs from a plain Linux pay-as-you-go row. The tests
 * cover filter and URL text, item selection, paging, number printing, unreadable replies and size
 * limits. A reply has to be registered before price_one is called, and under exactly the URL that
 * request_url produces.
 */
#include "pricing/azure_price.hpp"
#include "support/price_fakes.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::azure_price::azure_price_test {
namespace {

using testkit::FakeHttp;

// Fixed so that the expected Price can be compared as a whole; it comes back as the text
// "2025-06-10".
const prices::Date today{2025, 6, 10};
// The endpoint price_one uses when the environment names none. It has no trailing slash, because
// the paging tests append "/api/retail/prices" or "/next" to it directly.
constexpr std::string_view host = "https://prices.azure.com";

// Product, SKU and meter names stay unset, so the query narrows by service, region, price type and
// ARM SKU name alone. Windows and Spot rows can therefore match it, and the lookup has to drop
// them itself.
skus::SkuSpec vm(std::string size) {
    skus::SkuSpec spec;
    spec.key = "vm:" + size;
    spec.label = "VM " + size;
    spec.provider = prices::Provider::azure;
    spec.kind = skus::SkuKind::Instance;
    skus::AzureFilter filter;
    filter.service_name = "Virtual Machines";
    filter.arm_sku_name = size;
    spec.query = filter;
    return spec;
}

// The counterpart without an ARM SKU name: with none set, price_one accepts rows whatever their
// armSkuName is. skip_free is on because the first tier of this meter costs 0 and would otherwise
// win.
skus::SkuSpec transfer_out() {
    skus::SkuSpec spec;
    spec.key = "transfer:out";
    spec.label = "data out to the internet";
    spec.provider = prices::Provider::azure;
    spec.kind = skus::SkuKind::Transfer;
    spec.skip_free = true;
    skus::AzureFilter filter;
    filter.service_name = "Bandwidth";
    filter.product_name = "Bandwidth - Routing Preference: Internet";
    filter.meter_name = "Standard Data Transfer Out";
    spec.query = filter;
    return spec;
}

// The defaults describe a row that qualifies for vm("Standard_D4s_v5"). price goes into both
// retailPrice and unitPrice, which lets a test remove one and see whether the other is used in its
// place. The nested savingsPlan list and the null reservationTerm are there for the reader to step
// over.
nlohmann::json item(double price, std::string product = "Virtual Machines Dsv5 Series",
                    std::string sku = "D4s v5", std::string meter = "D4s v5",
                    std::string type = "Consumption", double tier = 0,
                    std::string arm = "Standard_D4s_v5") {
    return {{"currencyCode", "USD"},
            {"tierMinimumUnits", tier},
            {"retailPrice", price},
            {"unitPrice", price},
            {"armRegionName", "eastus"},
            {"armSkuName", arm},
            {"productName", product},
            {"skuName", sku},
            {"meterName", meter},
            {"serviceName", "Virtual Machines"},
            {"unitOfMeasure", "1 Hour"},
            {"type", type},
            {"isPrimaryMeterRegion", true},
            {"savingsPlan", nlohmann::json::array({{{"term", "1 Year"}}})},
            {"reservationTerm", nullptr}};
}

// A null next marks the last page. nlohmann::json writes object members in alphabetical order, so
// the text begins with BillingCurrency, Count and Items; the tests that cut a page after a number
// of characters depend on that order.
std::string page(const std::vector<nlohmann::json>& items, nlohmann::json next = nullptr) {
    return nlohmann::json{{"BillingCurrency", "USD"},
                          {"Items", items},
                          {"NextPageLink", next},
                          {"Count", items.size()}}
        .dump();
}

// GoogleTest builds a new fixture object for each test, so registered replies, asked URLs and a
// changed env don't leak from one test into the next.
class AzurePrices : public ::testing::Test {
protected:
    // The environment the price source reads its endpoint from: none set by default.
    env::Lookup env = env::from_map({});

    // Uses the same request_url as the code under test, so a mistake in the URL text would not
    // show in tests that rely on this helper; the exact-text test guards that. The region is fixed
    // to eastus, and price_one must be given the same one or the reply is not found.
    std::string first_url(const skus::SkuSpec& spec, std::string_view endpoint = host) {
        return request_url(endpoint, std::get<skus::AzureFilter>(spec.query), "eastus");
    }

    // A registered reply can be served repeatedly, and registering the same URL again puts a new
    // body in place for the next call. asked keeps the requested URLs in order.
    FakeHttp http;
};

TEST_F(AzurePrices, BuildsTheFilterAndTheUrlExactly) {
    const auto spec = vm("Standard_D4s_v5");
    const auto& filter = std::get<skus::AzureFilter>(spec.query);
    EXPECT_EQ(odata_filter(filter, "eastus"),
              "serviceName eq 'Virtual Machines' and armRegionName eq 'eastus' and priceType eq "
              "'Consumption' and armSkuName eq 'Standard_D4s_v5'");
    // Spaces become %20 and quotes %27, while the $ and = of the parameter name stay as they are.
    EXPECT_EQ(request_url(host, filter, "eastus"),
              "https://prices.azure.com/api/retail/prices?api-version=2023-01-01-preview&$filter="
              "serviceName%20eq%20%27Virtual%20Machines%27%20and%20armRegionName%20eq%20%27eastus%"
              "27%20and%20priceType%20eq%20%27Consumption%27%20and%20armSkuName%20eq%20%27Standard_"
              "D4s_v5%27");

    // A region set in the filter takes the place of the argument: "Global" is sent although
    // "eastus" is passed. The unset ARM SKU name adds no clause.
    skus::AzureFilter odd;
    odd.service_name = "Load Balancer";
    odd.arm_region_name = "Global";
    odd.product_name = "P (x)";
    odd.sku_name = "Standard";
    // A quote inside an OData string is doubled before percent-encoding, so it's becomes 'it''s'
    // and then %27it%27%27s%27. Without the doubling the string would end after "it".
    odd.meter_name = "it's";
    EXPECT_EQ(odata_filter(odd, "eastus"),
              "serviceName eq 'Load Balancer' and armRegionName eq 'Global' and priceType eq "
              "'Consumption' and productName eq 'P (x)' and skuName eq 'Standard' and meterName eq "
              "'it''s'");
    const auto url = request_url(host, odd, "eastus");
    EXPECT_TRUE(url.ends_with("meterName%20eq%20%27it%27%27s%27")) << url;
    EXPECT_NE(url.find("P%20%28x%29"), std::string::npos);
}

TEST_F(AzurePrices, KeepsOnlyLinuxPayAsYouGoItems) {
    struct Case {
        nlohmann::json item;
        bool kept;
    };
    // Each rejected row differs from the accepted one in a single text: Windows in the product,
    // Spot in the SKU, Low Priority in the meter, or another type. The type is compared with its
    // case, so "consumption" is dropped, yet an empty type is kept.
    const Case cases[] = {
        {item(0.192), true},
        {item(0.384, "Virtual Machines Dsv5 Series Windows"), false},
        {item(0.04, "Virtual Machines Dsv5 Series", "D4s v5 Spot"), false},
        {item(0.04, "Virtual Machines Dsv5 Series", "D4s v5", "D4s v5 Low Priority"), false},
        {item(0.1, "Virtual Machines Dsv5 Series", "D4s v5", "D4s v5", "Reservation"), false},
        {item(0.1, "Virtual Machines Dsv5 Series", "D4s v5", "D4s v5", ""), true},
        {item(0.1, "Virtual Machines Dsv5 Series", "D4s v5", "D4s v5", "consumption"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.dump());
        testkit::PieceStream body(page({c.item}));
        const auto read = read_page(body);
        ASSERT_TRUE(read) << read.error();
        // read_page hands back rejected rows too; choosing among them is left to
        // is_linux_on_demand and price_one.
        ASSERT_EQ(read->items.size(), 1u);
        EXPECT_EQ(is_linux_on_demand(read->items[0]), c.kept);
    }

    const auto spec = vm("Standard_D4s_v5");
    // The Spot, Low Priority and Reservation rows are cheaper than 0.192 and share its tier, so
    // letting one through would change the answer.
    http.reply(first_url(spec),
               page({item(0.384, "Virtual Machines Dsv5 Series Windows"),
                     item(0.04, "Virtual Machines Dsv5 Series", "D4s v5 Spot"),
                     item(0.05, "Virtual Machines Dsv5 Series", "D4s v5 Low Priority"),
                     item(0.1, "Virtual Machines Dsv5 Series", "D4s v5", "D4s v5", "Reservation"),
                     item(0.192)}));
    const auto price = price_one(http, env, spec, "eastus", today);
    // The result has two layers: the outer one is empty on failure and then carries an error, the
    // inner one is empty when the lookup worked but found no price. Both must be checked before
    // **price is read.
    ASSERT_TRUE(price && *price);
    EXPECT_EQ(**price, (prices::Price{"vm:Standard_D4s_v5", "0.192", "1 Hour",
                                      "Virtual Machines Dsv5 Series / D4s v5 / D4s v5",
                                      prices::Provider::azure, "eastus", "2025-06-10",
                                      prices::PriceSource::query, false, std::nullopt}));
}

// An empty middle page doesn't end the walk, and an empty link ends it just as null does. The
// lowest price sits on the last page, so stopping early would give 0.3 instead of 0.2.
TEST_F(AzurePrices, FollowsPagesToTheEndAndGathersEveryItem) {
    const auto spec = vm("Standard_D4s_v5");
    const std::string second = std::string(host) + "/api/retail/prices?$skip=100";
    const std::string third = std::string(host) + "/api/retail/prices?$skip=200";
    http.reply(first_url(spec), page({item(0.3)}, second));
    http.reply(second, page({}, third));
    http.reply(third, page({item(0.2), item(0.25)}, ""));
    const auto price = price_one(http, env, spec, "eastus", today);
    ASSERT_TRUE(price && *price);
    EXPECT_EQ((*price)->usd, "0.2");
    EXPECT_EQ(http.asked, (std::vector<std::string>{first_url(spec), second, third}));
}

TEST_F(AzurePrices, StopsAtTwentyPages) {
    const auto spec = vm("Standard_D4s_v5");
    // This page links to itself. The first URL is asked once and this one 19 times, which makes
    // 20; the twentieth page still has a link, so the lookup fails rather than return the 0.2 it
    // has already seen.
    const std::string loop = std::string(host) + "/api/retail/prices?$skip=100";
    http.reply(first_url(spec), page({item(0.2)}, loop));
    http.reply(loop, page({item(0.2)}, loop));
    const auto price = price_one(http, env, spec, "eastus", today);
    ASSERT_FALSE(price);
    EXPECT_EQ(price.error(), "more than 20 pages for one SKU filter");
    EXPECT_EQ(http.asked.size(), 20u);
}

TEST_F(AzurePrices, FollowsNextPageLinksOnlyToTheEndpointsOwnHost) {
    const auto spec = vm("Standard_D4s_v5");
    struct Case {
        std::string endpoint;
        std::string link;
        bool followed;
    };
    // Scheme, host and port must all agree with the endpoint, with letter case in the host
    // ignored. Text before an @ is user information, so that link's real host is evil.example.
    // Names are not resolved: localhost does not count as 127.0.0.1.
    const Case cases[] = {
        {"https://prices.azure.com", "https://prices.azure.com/api/retail/prices?$skip=100", true},
        {"https://prices.azure.com", "https://PRICES.azure.com/api/retail/prices?$skip=1", true},
        {"https://prices.azure.com", "http://prices.azure.com/api/retail/prices?$skip=100", false},
        {"https://prices.azure.com", "https://evil.example/api/retail/prices", false},
        {"https://prices.azure.com", "https://prices.azure.com.evil.example/x", false},
        {"https://prices.azure.com", "https://prices.azure.com@evil.example/x", false},
        {"https://prices.azure.com", "file:///etc/passwd", false},
        {"http://127.0.0.1:9001", "http://127.0.0.1:9001/api/retail/prices?$skip=100", true},
        {"http://127.0.0.1:9001", "http://127.0.0.1:9002/api/retail/prices?$skip=100", false},
        {"http://127.0.0.1:9001", "http://localhost:9001/x", false},
        {"http://127.0.0.1:9001", "http://10.0.0.1:9001/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " -> " + c.link);
        env = env::from_map({{"DIZAZUZAVIRU_AZURE_PRICES_URL", c.endpoint}});
        FakeHttp fresh;
        fresh.reply(first_url(spec, c.endpoint), page({item(0.3)}, c.link));
        // Registered for refused links as well, so a lookup that did follow one would succeed with
        // 0.2 and the test would notice.
        fresh.reply(c.link, page({item(0.2)}));
        const auto price = price_one(fresh, env, spec, "eastus", today);
        if (c.followed) {
            ASSERT_TRUE(price && *price);
            EXPECT_EQ((*price)->usd, "0.2");
            EXPECT_EQ(fresh.asked.size(), 2u);
        } else {
            // A refused link fails the whole entry; the 0.3 already read from the first page is
            // not returned as a partial answer.
            ASSERT_FALSE(price);
            EXPECT_NE(price.error().find("it was not followed"), std::string::npos)
                << price.error();
            EXPECT_EQ(fresh.asked.size(), 1u);
        }
    }
}

TEST_F(AzurePrices, SortsByTierThenPriceAndSkipsFreeTiersWhenAsked) {
    auto spec = transfer_out();
    auto row = [](double price, double tier) {
        return item(price, "Bandwidth - Routing Preference: Internet", "Standard",
                    "Standard Data Transfer Out", "Consumption", tier, "");
    };
    // The free row is skipped, then the lower tier wins before price is looked at: 0.087 from tier
    // 100 beats 0.05 from tier 10240.
    http.reply(first_url(spec), page({row(0, 0), row(0.087, 100), row(0.05, 10240)}));
    auto price = price_one(http, env, spec, "eastus", today);
    ASSERT_TRUE(price && *price);
    EXPECT_EQ((*price)->usd, "0.087");

    // With free rows allowed, tier 0 comes first and its price prints as "0".
    spec.skip_free = false;
    http.reply(first_url(spec), page({row(0, 0), row(0.087, 100), row(0.05, 10240)}));
    price = price_one(http, env, spec, "eastus", today);
    ASSERT_TRUE(price && *price);
    EXPECT_EQ((*price)->usd, "0");

    // Equal tiers: the lower price; equal in both: the first in reply order.
    auto described = [&](double p, std::string meter) {
        auto r = row(p, 5);
        // The meter name ends the description and so shows which row won. It no longer equals the
        // meter in the filter, and the row is still priced: that match is left to the service.
        r["meterName"] = meter;
        return r;
    };
    http.reply(first_url(spec),
               page({described(0.3, "a"), described(0.1, "b"), described(0.1, "c")}));
    price = price_one(http, env, spec, "eastus", today);
    ASSERT_TRUE(price && *price);
    EXPECT_EQ((*price)->description, "Bandwidth - Routing Preference: Internet / Standard / b");
}

// The ARM SKU name is checked again on the rows received, and a difference in case alone drops the
// row. The outcome is "no price", not an error.
TEST_F(AzurePrices, MatchesTheArmSkuNameByteForByte) {
    const auto spec = vm("Standard_D4s_v5");
    auto lower = item(0.1);
    lower["armSkuName"] = "standard_d4s_v5";
    http.reply(first_url(spec), page({lower}));
    const auto price = price_one(http, env, spec, "eastus", today);
    ASSERT_TRUE(price);
    EXPECT_FALSE(*price);
}

TEST_F(AzurePrices, AnItemWithoutARetailPriceIsNeverPricedAtZero) {
    const auto spec = vm("Standard_D4s_v5");
    auto unpriced = item(0.1);
    // unitPrice is still 0.1 here, so this also shows that it does not stand in for a missing
    // retailPrice.
    unpriced.erase("retailPrice");
    http.reply(first_url(spec), page({unpriced}));
    auto price = price_one(http, env, spec, "eastus", today);
    ASSERT_TRUE(price);
    EXPECT_FALSE(*price) << "a SKU whose only item has no price stays unpriced";

    // The unpriced row is passed over without spoiling the page; taken as zero it would have won
    // over 0.25.
    http.reply(first_url(spec), page({unpriced, item(0.25)}));
    price = price_one(http, env, spec, "eastus", today);
    ASSERT_TRUE(price && *price);
    EXPECT_EQ((*price)->usd, "0.25");
}

TEST_F(AzurePrices, PrintsTheRetailPriceAsItsShortestPlainDecimal) {
    const auto spec = vm("Standard_D4s_v5");
    for (const auto& [written, text] :
         std::vector<std::pair<std::string, std::string>>{{"0.096", "0.096"},
                                                          {"5", "5"},
                                                          {"5.0", "5"},
                                                          {"0.0000045", "0.0000045"},
                                                          {"4.5e-6", "0.0000045"},
                                                          {"1E2", "100"}}) {
        SCOPED_TRACE(written);
        auto marked = item(1);
        // A placeholder is needed because nlohmann::json would write a double in its own form, and
        // spellings such as 5.0 or 1E2 have to reach the reader unchanged.
        marked["retailPrice"] = "@price@";
        auto body = page({marked});
        const auto at = body.find("\"@price@\"");
        ASSERT_NE(at, std::string::npos);
        // Nine characters are the seven of @price@ plus its two quotes; leaving the quotes would
        // turn the number into a string, which the reader rejects.
        body.replace(at, 9, written);
        http.reply(first_url(spec), body);
        const auto price = price_one(http, env, spec, "eastus", today);
        ASSERT_TRUE(price && *price) << (price ? "" : price.error());
        EXPECT_EQ((*price)->usd, text);
    }
}

TEST_F(AzurePrices, NoQualifyingItemIsNoPriceNotAFailure) {
    const auto spec = vm("Standard_D4s_v5");
    const std::string second = std::string(host) + "/next";
    http.reply(first_url(spec), page({}, second));
    // This page has no NextPageLink member at all, which ends the paging like a null one.
    http.reply(second, R"({"Items": []})");
    const auto price = price_one(http, env, spec, "eastus", today);
    ASSERT_TRUE(price);
    EXPECT_FALSE(*price);
}

TEST_F(AzurePrices, ARepliesThatCannotBeReadFailTheEntry) {
    const auto spec = vm("Standard_D4s_v5");
    struct Case {
        std::string name;
        std::string body;
        std::string says;
    };
    // Repeated members are errors, so a later 0 can't override a price of 1, and 1e-999 is refused
    // instead of being rounded to a free price. The truncated page is cut at 60 characters, right
    // after the first item's first key, "armRegionName".
    const Case cases[] = {
        {"not JSON", "<html>busy</html>", "expected a Retail Prices page"},
        {"truncated", page({item(0.1)}).substr(0, 60), "the input ends"},
        {"trailing text", page({item(0.1)}) + " {}", "trailing characters"},
        {"a member twice", R"({"Items": [], "Items": []})", "duplicate field `Items`"},
        {"an item member twice", R"({"Items": [{"retailPrice": 1, "retailPrice": 0}]})",
         "duplicate field `retailPrice`"},
        {"a price as text", R"({"Items": [{"retailPrice": "0.1"}]})",
         "invalid type: string, expected a number"},
        {"a price beyond any number", R"({"Items": [{"retailPrice": 1e999}]})", "too large"},
        {"a price too small to hold", R"({"Items": [{"retailPrice": 1e-999}]})", "out of range"},
        {"items of the wrong type", R"({"Items": {}})", "expected a list of items"},
        {"a link of the wrong type", R"({"Items": [], "NextPageLink": 5})",
         "expected a link or null"},
        {"a text member of the wrong type", R"({"Items": [{"productName": null}]})",
         "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttp fresh;
        fresh.reply(first_url(spec), c.body);
        const auto price = price_one(fresh, env, spec, "eastus", today);
        ASSERT_FALSE(price);
        // The prefix must open the message, while the detail may stand anywhere after it, so added
        // text such as a position does no harm.
        EXPECT_TRUE(price.error().starts_with("unreadable Retail Prices reply: ")) << price.error();
        EXPECT_NE(price.error().find(c.says), std::string::npos) << price.error();
    }
}

TEST_F(AzurePrices, AFailedRequestEndsTheEntryWithItsMessage) {
    const auto spec = vm("Standard_D4s_v5");
    const std::string second = std::string(host) + "/next";
    // The first page holds a usable price, yet the failure on the second ends the entry: a price
    // from part of the pages might not be the best one. The HTTP message is passed on unchanged.
    http.reply(first_url(spec), page({item(0.1)}, second));
    http.fail(second, "HTTP 503 from prices.azure.com");
    const auto price = price_one(http, env, spec, "eastus", today);
    ASSERT_FALSE(price);
    EXPECT_EQ(price.error(), "HTTP 503 from prices.azure.com");

    FakeHttp broken;
    // The body breaks off after 30 characters, inside the "Count" key. The stream's own error is
    // reported, not the JSON error that the cut text would give, and unlike a failed request it
    // gets the "unreadable" prefix.
    broken.broken(first_url(spec), page({item(0.1)}).substr(0, 30), "gzip stream is corrupt");
    const auto failed = price_one(broken, env, spec, "eastus", today);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "unreadable Retail Prices reply: gzip stream is corrupt");
}

TEST_F(AzurePrices, RefusesAPlainHttpEndpointOffLoopback) {
    env = env::from_map({{"DIZAZUZAVIRU_AZURE_PRICES_URL", "http://prices.example.com"}});
    const auto price = price_one(http, env, vm("Standard_D4s_v5"), "eastus", today);
    ASSERT_FALSE(price);
    EXPECT_TRUE(price.error().starts_with(
        "DIZAZUZAVIRU_AZURE_PRICES_URL \"http://prices.example.com\" is refused: plain http"))
        << price.error();
    EXPECT_TRUE(http.asked.empty());
}

TEST_F(AzurePrices, AReplyPastALimitIsUnreadableAndNamesTheLimit) {
    const auto spec = transfer_out();
    struct Case {
        std::string body;
        std::string message;
    };
    auto long_item = item(0.05, "Bandwidth - Routing Preference: Internet", "Standard",
                          "Standard Data Transfer Out");
    long_item["productName"] = std::string(5000, 'p');
    // Each body is just past one limit and otherwise readable: 5000 characters against 4096, 10001
    // items against 10000, and 9 MiB of spaces, which JSON permits between tokens, against 8 MiB.
    // The round brackets around 10001 select the vector's count constructor; braces would make a
    // list of two elements.
    const Case cases[] = {
        {page({long_item}),
         "unreadable Retail Prices reply: a text longer than 4 KiB, the most kept of one field"},
        {page(std::vector<nlohmann::json>(10001, nlohmann::json::object())),
         "unreadable Retail Prices reply: more than 10000 items in one page"},
        {"{\"Items\": []" + std::string(9u << 20, ' ') + "}",
         "unreadable Retail Prices reply: the input is longer than 8 MiB, the most read of one "
         "Retail Prices reply; it was not read on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FakeHttp fresh;
        fresh.reply(first_url(spec), c.body);
        const auto price = price_one(fresh, env, spec, "eastus", today);
        ASSERT_FALSE(price);
        // rfind with position 0 can match only at the start, so this is a prefix test that lets
        // more text follow.
        EXPECT_EQ(price.error().rfind(c.message, 0), 0u) << price.error();
    }
}

TEST_F(AzurePrices, KeepsOnlyTheBestItemFromPageToPageAndChoosesAsASortWould) {
    const auto spec = transfer_out();
    auto out = [](double price, double tier) {
        return item(price, "Bandwidth - Routing Preference: Internet", "Standard",
                    "Standard Data Transfer Out", "Consumption", tier);
    };
    const std::string second = std::string(host) + "/api/retail/prices?$skip=100";
    const std::string third = std::string(host) + "/api/retail/prices?$skip=200";
    // The best row moves from 0.09 on page one to 0.08 on page two, both at tier 100. The cheaper
    // 0.07 and 0.05 lose because their tiers are higher, and the free row is skipped as the spec
    // asks.
    http.reply(first_url(spec), page({out(0.09, 100), out(0, 0)}, second));
    http.reply(second, page({out(0.08, 100), out(0.07, 10240)}, third));
    // Equal to the best so far: the earlier one stays.
    http.reply(third, page({out(0.08, 100), out(0.05, 51200)}));
    const auto price = price_one(http, env, spec, "eastus", today);
    ASSERT_TRUE(price && *price) << (price ? "no price" : price.error());
    EXPECT_EQ((*price)->usd, "0.08");
    EXPECT_EQ(http.asked.size(), 3u);
}

} // namespace
} // namespace dizazuzaviru::azure_price::azure_price_test
