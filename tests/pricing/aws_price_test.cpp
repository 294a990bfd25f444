/*
 * Exercises the AWS pricing code from the inside out: building query filters, matching attributes,
 * reading product JSON, choosing a tier, and then the two ways to price a spec. price_by_query
 * works on product items returned by a query client, while price_by_bulk streams an offer file
 * over HTTP through the Bulk reader. Small builders make the specs and the JSON documents, and
 * FakeQuery and FakeHttp supply the answers and record what was asked, so tests can check both the
 * price and the requests behind it. A result has two layers: an error when the lookup failed, and
 * an empty optional when it worked but found no price.
 */
#include "base/json_stream.hpp"
#include "pricing/aws_price.hpp"
#include "support/price_fakes.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::aws_price::aws_price_test {
namespace {

using testkit::FakeHttp;
using testkit::FakeQuery;

// The date handed to both price functions. It shows up in as_of as "2025-06-10" when the source
// carries no readable publication date, so a fixed value keeps those checks independent of the day
// the tests run.
const prices::Date today{2025, 6, 10};

// The service answered, without a price.
template <typename Result> bool no_price(const Result& result) {
    // The outer test must come first: reading the inner optional of a failed result is not
    // allowed. A failure therefore makes this false, which keeps "no price" apart from "could not
    // ask".
    return result && !*result;
}
constexpr std::string_view bulk_host = "https://pricing.us-east-1.amazonaws.com";

// Builds an AWS spec that holds a Query. The kind is Volume even for instance entries, since no
// check here looks at it. The region attribute names the filter under which the region's location
// is added, so callers leave the location out of the filters they pass.
skus::SkuSpec aws_spec(std::string key, std::string_view service,
                       std::vector<std::pair<std::string, std::string>> filters,
                       std::vector<std::pair<std::string, std::string>> suffixes = {},
                       std::string_view region_attribute = "location") {
    skus::SkuSpec spec;
    spec.key = key;
    spec.label = "label of " + key;
    spec.provider = prices::Provider::aws;
    spec.kind = skus::SkuKind::Volume;
    skus::Query query;
    query.service_code = service;
    for (auto& [name, value] : filters) {
        query.filters.push_back({name, value});
    }
    for (auto& [name, value] : suffixes) {
        query.suffixes.push_back({name, value});
    }
    query.region_attribute = region_attribute;
    spec.query = query;
    return spec;
}

// Gives a reference into the spec's variant, so a change made through it changes the spec itself.
// std::get throws if the spec holds another alternative, such as the AzureFilter used further
// down.
skus::Query& query_of(skus::SkuSpec& spec) {
    return std::get<skus::Query>(spec.query);
}

// One on-demand term with the given dimensions: (beginRange, USD price).
nlohmann::json on_demand(const std::string& sku,
                         const std::vector<std::pair<std::string, std::string>>& dimensions) {
    // Starting from an explicit object keeps an empty dimension list as {}; a default json value
    // would be written as null, which is not a map of dimensions.
    nlohmann::json dims = nlohmann::json::object();
    int rate = 0;
    for (const auto& [begin, usd] : dimensions) {
        // The running number keeps the keys distinct, for example "A.RATE0" and "A.RATE1", so two
        // dimensions with the same beginRange both stay in the document.
        dims[fmt::format("{}.RATE{}", sku, rate++)] = {
            {"rateCode", "x"},
            {"description", fmt::format("${} per unit from {}", usd, begin)},
            {"beginRange", begin},
            {"endRange", "Inf"},
            {"unit", "Hrs"},
            {"pricePerUnit", {{"USD", usd}}},
            {"appliesTo", nlohmann::json::array()}};
    }
    // The result is the map of offers for one SKU, holding a single term. It fits both under
    // "OnDemand" of a query item and under "OnDemand" and its SKU in an offer file.
    return {{sku + ".JRTCKXETXF",
             {{"offerTermCode", "JRTCKXETXF"},
              {"sku", sku},
              {"priceDimensions", dims},
              {"termAttributes", nlohmann::json::object()}}}};
}

nlohmann::json query_item(const std::string& family, const nlohmann::json& attributes,
                          const nlohmann::json& offers, const std::string& published = "") {
    nlohmann::json item = {{"product", {{"productFamily", family}, {"attributes", attributes}}},
                           {"terms", {{"OnDemand", offers}}},
                           {"serviceCode", "AmazonEC2"}};
    // Without a date the field is left out rather than written empty, which lets a test reach the
    // fallback to today.
    if (!published.empty()) {
        item["publicationDate"] = published;
    }
    return item;
}

// Carries the location as well as the two attributes the fixture's spec asks for, because the
// location of eu-west-1 becomes one more filter.
const nlohmann::json m7i_attributes = {
    {"instanceType", "m7i.large"}, {"operatingSystem", "Linux"}, {"location", "EU (Ireland)"}};

// The location filters come after the spec's own filters, in the order from, to. The second
// location is the one following the first in the region list, so EU (Ireland) is paired with EU
// (London).
TEST(QueryFilters, AddTheLocationsFromTheRegionList) {
    auto spec = aws_spec("transfer:inter-region", "AWSDataTransfer",
                         {{"transferType", "InterRegion Outbound"}}, {}, "fromLocation");
    // aws_spec leaves this attribute unset, and without it there is no second location filter; the
    // PriceByQuery test shows a filter list that ends with the one location.
    query_of(spec).to_region_attribute = "toLocation";
    EXPECT_EQ(query_filters(query_of(spec), "EU (Ireland)"),
              (std::vector<Filter>{{"transferType", "InterRegion Outbound"},
                                   {"fromLocation", "EU (Ireland)"},
                                   {"toLocation", "EU (London)"}}));
    // The last region of the list is followed by the first.
    EXPECT_EQ(query_filters(query_of(spec), "Africa (Cape Town)").back(),
              (Filter{"toLocation", "US East (N. Virginia)"}));
    // "Any" is in no row, so the second location is empty.
    query_of(spec).any_location = true;
    EXPECT_EQ(query_filters(query_of(spec), "EU (Ireland)"),
              (std::vector<Filter>{{"transferType", "InterRegion Outbound"},
                                   {"fromLocation", "Any"},
                                   {"toLocation", ""}}));
}

// Exact pairs compare whole values with case, suffix pairs compare the end of the value, and a
// filter whose attribute is missing does not match.
TEST(AttrsMatch, NeedsEveryPairExactlyAndEverySuffix) {
    const Attributes attributes = {{"instanceType", "m7i.2xlarge"}, {"tenancy", "Shared"}};
    struct Case {
        std::vector<Filter> exact;
        std::vector<Filter> suffixes;
        bool ok;
    };
    // With no filters at all everything matches. "xlarge" fits because "m7i.2xlarge" ends with it,
    // while "shared" fails against "Shared" on case alone. The suffix "m7i.2xlarge.metal" is
    // longer than the value, so the comparison must cope with a suffix that cannot fit.
    const Case cases[] = {
        {{}, {}, true},
        {{{"tenancy", "Shared"}}, {{"instanceType", "xlarge"}}, true},
        {{{"tenancy", "shared"}}, {}, false},
        {{{"operatingSystem", "Linux"}}, {}, false},
        {{}, {{"instanceType", "m7i.2xlarge.metal"}}, false},
        {{}, {{"usagetype", "x"}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attrs_match(attributes, c.exact, c.suffixes), c.ok);
    }
    EXPECT_FALSE(attrs_match({}, {{"a", "b"}}, {}));
}

// Two rules for repeated keys: in a record with fixed fields a repeat is an error, while in a map
// with free names, such as the attributes or the prices by currency, the last value wins. The
// first document also carries an unknown member "other", which is skipped whatever its shape.
TEST(ReadQueryProduct, RefusesRepeatedRecordKeysButNotRepeatedMapNames) {
    auto item = read_query_product(
        R"({"product": {"productFamily": "Compute Instance",
                        "attributes": {"location": "A", "location": "B"}},
            "terms": {"OnDemand": {"T": {"priceDimensions": {"R": {"unit": "Hrs",
                      "pricePerUnit": {"USD": "1", "USD": "2"}}}}}}, "other": [1, {"x": null}]})");
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->product.attributes.at("location"), "B");
    EXPECT_EQ(item->terms.on_demand.at("T").price_dimensions.at("R").price_per_unit.at("USD"), "2");

    struct Case {
        std::string text;
        std::string_view says;
    };
    // The second text is a fragment the error must contain. Several of them are the names of the
    // record types, so renaming a type or rewording a message means changing this table too.
    // Numbers where a text belongs, a null date and text after the closing brace are refused as
    // well.
    const Case refused[] = {
        {R"({"product": {}, "product": {}})",
         "duplicate field `product` in aws_price::QueryProduct"},
        {R"({"product": {"productFamily": "a", "productFamily": "b"}})",
         "aws_price::QueryProductInfo"},
        {R"({"product": {"attributes": {"memory": 8}}})", "expected a string"},
        {R"({"product": 5})", "expected aws_price::QueryProductInfo"},
        {R"({"terms": {"OnDemand": {}, "OnDemand": {}}})", "aws_price::QueryTerms"},
        {R"({"terms": {"OnDemand": {"T": {"priceDimensions": {}, "priceDimensions": {}}}}})",
         "aws_price::Offer"},
        {R"({"terms": {"OnDemand": {"T": {"priceDimensions": {"R": {"unit": "a", "unit": "b"}}}}}})",
         "aws_price::PriceDimension"},
        {R"({"terms": {"OnDemand": {"T": {"priceDimensions": {"R": {"beginRange": 0}}}}}})",
         "expected a string"},
        {R"({"publicationDate": null})", "invalid type: null"},
        {R"({"product": {}} trailing)", "trailing characters"},
        {R"({"product": )", "the input ends"},
        {"not json", "expected aws_price::QueryProduct"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        const auto result = read_query_product(c.text);
        // The assertion guards the next line: the error can be read only from a result that
        // failed.
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.says), std::string::npos) << result.error();
    }
}

// Tiers are ordered by where they begin and, for equal begins, by price. The flag, when true,
// first drops tiers that cost nothing.
TEST(PickTier, ChoosesTheLowestBeginThenTheCheapest) {
    auto tier = [](double begin, std::string usd) { return Tier{begin, std::move(usd), "u", "d"}; };
    // The order of the input does not matter: the tier at 0 wins although it is listed second and
    // costs more than the one at 10240.
    EXPECT_EQ(pick_tier({tier(10240, "0.05"), tier(0, "0.09")}, false)->usd, "0.09");
    EXPECT_EQ(pick_tier({tier(0, "0.0960000000"), tier(0, "0.0920000000")}, false)->usd,
              "0.0920000000");
    // With the flag off, a free first tier is the answer even though a paid one follows.
    EXPECT_EQ(pick_tier({tier(0, "0.0000000000"), tier(1, "0.09")}, false)->usd, "0.0000000000");
    // With the flag on, the free tier at 0 goes and the lowest remaining begin is 100, so "0.09"
    // wins over the cheaper "0.05" at 10240.
    EXPECT_EQ(
        pick_tier({tier(0, "0.0000000000"), tier(100, "0.09"), tier(10240, "0.05")}, true)->usd,
        "0.09");
    // Free is judged by value, not by spelling: "0" and "0.000" both count, which leaves no tier
    // to pick.
    EXPECT_FALSE(pick_tier({tier(0, "0"), tier(5, "0.000")}, true));
    EXPECT_FALSE(pick_tier({}, false));
}

// A price text that is not a plain decimal is never read as a number: it cannot pass as a paid
// tier, cannot undercut a real price in the sort, and stays unchanged when it is the only one.
TEST(PickTier, NeverTurnsATextThatIsNoDecimalIntoAPrice) {
    auto tier = [](double begin, std::string usd) { return Tier{begin, std::move(usd), "u", "d"}; };
    // Several of these are texts that the C number parsers accept in whole or in part: "inf",
    // "NaN", "1e-3" and "0x10" are read as numbers, and "1.2.3" yields its first part. A check
    // built on such a parser alone would let them through.
    for (const std::string odd : {"abc", "inf", "NaN", "1e-3", "", "0x10", "1.2.3", "-"}) {
        SCOPED_TRACE(odd);
        EXPECT_FALSE(pick_tier({tier(0, odd)}, true));
        // Both tiers begin at 0, so the price decides, and the unreadable text has to sort behind
        // the real one.
        EXPECT_EQ(pick_tier({tier(0, odd), tier(0, "0.5")}, true)->usd, "0.5");
        EXPECT_EQ(pick_tier({tier(0, odd)}, false)->usd, odd);
    }
    // A negative price is no paid tier either, so nothing is left once free tiers are skipped.
    EXPECT_FALSE(pick_tier({tier(0, "-0.5")}, true));
    // Tiers whose keys are no numbers tie with everything; the sort still gives a defined answer.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false both ways, which breaks the ordering std::sort relies on
    // unless the comparison deals with it. Only the presence of an answer is checked, not which
    // tier it is.
    EXPECT_TRUE(pick_tier({tier(nan, "1"), tier(0, "x"), tier(nan, "0.2"), tier(3, "y")}, false));
}

// Collects the tiers of all offers into one list. A dimension without a "USD" price is left out,
// and the currency key is compared with case.
TEST(TiersOf, TakesOnlyDimensionsPricedInUsd) {
    Offers offers;
    // The values are unit, description, begin and prices, in that order. The begin is an empty
    // text here and comes out as 0.
    offers["T"].price_dimensions["A"] = {"Hrs", "usd", "", {{"USD", "0.1"}}};
    offers["T"].price_dimensions["B"] = {"Hrs", "cny", "0", {{"CNY", "0.7"}}};
    offers["T"].price_dimensions["C"] = {"GB", "tier", "10240", {{"USD", "0.05"}}};
    offers["T"].price_dimensions["D"] = {"GB", "empty", "12", {}};
    // The key "usd" does not count, so the tier takes "0.2" and not "1".
    offers["U"].price_dimensions["E"] = {"GB", "odd", "a lot", {{"usd", "1"}, {"USD", "0.2"}}};
    const auto tiers = tiers_of(offers);
    ASSERT_EQ(tiers.size(), 3u);
    // B has just a CNY price and D has no price, so A, C and E remain, first those of offer T and
    // then that of U.
    EXPECT_EQ(tiers[0], (Tier{0, "0.1", "Hrs", "usd"}));
    EXPECT_EQ(tiers[1], (Tier{10240, "0.05", "GB", "tier"}));
    EXPECT_EQ(tiers[2], (Tier{0, "0.2", "GB", "odd"})) << "a begin that is no number counts as 0";
}

// GoogleTest builds a new fixture object for each test, so a test may replace the spec or set
// answers and errors on the client without affecting another. The client's answers are keyed by
// service code.
class PriceByQuery : public ::testing::Test {
protected:
    skus::SkuSpec spec = aws_spec("ec2:m7i.large", "AmazonEC2",
                                  {{"instanceType", "m7i.large"}, {"operatingSystem", "Linux"}});
    FakeQuery api;
};

// The client's answer is not taken as filtered: each item is matched again here, and the tiers of
// the matching ones compete in one pool.
TEST_F(PriceByQuery, SendsTheFilterListOnceAndPricesTheBestTierOfMatchingProducts) {
    // Each item is a JSON document written out as text, which is why every one ends in dump(). The
    // instance type of B is spelled "M7I.large", so its price of 0.001, the lowest of the four,
    // must not win.
    api.answers["AmazonEC2"] = {
        query_item("Compute Instance", m7i_attributes, on_demand("A", {{"0", "0.0960000000"}}),
                   "2025-05-01T00:00:00Z")
            .dump(),
        // Returned by the service but not a match: its family is in the wrong case.
        query_item("Compute Instance",
                   {{"instanceType", "M7I.large"}, {"operatingSystem", "Linux"}},
                   on_demand("B", {{"0", "0.0010000000"}}), "2025-05-20")
            .dump(),
        query_item("Compute Instance", m7i_attributes, on_demand("C", {{"0", "0.0920000000"}}),
                   "2025-05-03")
            .dump(),
        query_item("Compute Instance", m7i_attributes, on_demand("D", {{"0", "1"}}), "not a date")
            .dump(),
    };
    // A, C and D match and their tiers all begin at 0, so the lowest price decides: 0.092 from C
    // against 0.096 and 1.
    const auto price = price_by_query(api, spec, "eu-west-1", today);
    ASSERT_TRUE(price);
    ASSERT_TRUE(*price);
    EXPECT_EQ((*price)->sku, "ec2:m7i.large");
    EXPECT_EQ((*price)->usd, "0.0920000000");
    EXPECT_EQ((*price)->unit, "Hrs");
    EXPECT_EQ((*price)->region, "eu-west-1");
    // C's date replaces A's, D's text cannot be read as a date and changes nothing, and B's later
    // date is ignored because B does not match.
    EXPECT_EQ((*price)->as_of, "2025-05-03") << "the last matching item with a readable date";
    EXPECT_EQ((*price)->source, prices::PriceSource::query);
    EXPECT_EQ((*price)->provider, prices::Provider::aws);
    EXPECT_FALSE((*price)->stale);
    // One call carries the whole filter list, with the location that eu-west-1 maps to placed
    // last.
    ASSERT_EQ(api.calls.size(), 1u);
    EXPECT_EQ(api.calls[0].service_code, "AmazonEC2");
    EXPECT_EQ(api.calls[0].filters, (std::vector<Filter>{{"instanceType", "m7i.large"},
                                                         {"operatingSystem", "Linux"},
                                                         {"location", "EU (Ireland)"}}));
}

// A "productFamily" filter is compared with the product's own family field. The attribute of the
// same name says "Other" here and must not hide it.
TEST_F(PriceByQuery, MatchesTheProductFamilyGivenBesideTheAttributes) {
    spec = aws_spec("ebs:gp3:storage", "AmazonEC2",
                    {{"productFamily", "Storage"}, {"volumeApiName", "gp3"}});
    api.answers["AmazonEC2"] = {query_item("Storage",
                                           {{"volumeApiName", "gp3"}, {"productFamily", "Other"}},
                                           on_demand("S", {{"0", "0.08"}}))
                                    .dump()};
    const auto price = price_by_query(api, spec, "eu-west-1", today);
    ASSERT_TRUE(price && *price);
    EXPECT_EQ((*price)->usd, "0.08");
    EXPECT_EQ((*price)->as_of, "2025-06-10") << "no publication date: today";
}

TEST_F(PriceByQuery, AnswersWithoutAUsablePriceGiveNoPrice) {
    // No answer has been set for the service yet; the call still succeeds and simply has no price
    // to give.
    EXPECT_TRUE(no_price(price_by_query(api, spec, "eu-west-1", today)));
    // A matches but has no price dimensions. B has a price but lacks the operating system that the
    // spec asks for.
    api.answers["AmazonEC2"] = {
        query_item("Compute Instance", m7i_attributes, on_demand("A", {})).dump(),
        query_item("Compute Instance", {{"instanceType", "m7i.large"}},
                   on_demand("B", {{"0", "1"}}))
            .dump()};
    EXPECT_TRUE(no_price(price_by_query(api, spec, "eu-west-1", today)));
    // The spec's flag reaches the tier choice, so the single tier at "0.00" is dropped and nothing
    // remains.
    spec.skip_free = true;
    api.answers["AmazonEC2"] = {
        query_item("Compute Instance", m7i_attributes, on_demand("A", {{"0", "0.00"}})).dump()};
    EXPECT_TRUE(no_price(price_by_query(api, spec, "eu-west-1", today)));
}

// Each step leaves its setup in place for the next, so the order of the steps shows which check
// comes first.
TEST_F(PriceByQuery, FailuresAreQueryErrorsAndPriceNothing) {
    // An unmapped region sends nothing.
    auto result = price_by_query(api, spec, "mars-north-1", today);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "region mars-north-1 has no AWS location name mapped");
    EXPECT_TRUE(api.calls.empty());

    // An unreadable item fails the whole call, even after good ones.
    api.answers["AmazonEC2"] = {
        query_item("Compute Instance", m7i_attributes, on_demand("A", {{"0", "1"}})).dump(),
        R"({"product": {"attributes": {"instanceType": 5}}})"};
    result = price_by_query(api, spec, "eu-west-1", today);
    // The first item could be priced at 1, yet it is not returned: a partial answer could hide a
    // cheaper product in the item that was not read.
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<QueryError::Failed>(result.error().value));
    EXPECT_TRUE(result.error().text().starts_with("unreadable PriceList item: "))
        << result.error().text();

    // The client's own failure passes through unchanged.
    api.error = QueryError{QueryError::NoCredential{"no provider in the chain"}};
    result = price_by_query(api, spec, "eu-west-1", today);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "no AWS credential (no provider in the chain)");

    // The client still has its error set, but the message is about the spec: its type is checked
    // before the client is asked.
    skus::SkuSpec azure;
    azure.key = "vm:x";
    azure.query = skus::AzureFilter{};
    result = price_by_query(api, azure, "eu-west-1", today);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "an Azure spec was given to the AWS client");
}

// ---- Bulk offer files ----

// An offer file laid out as the published ones are: products first, then the terms.
struct OfferFile {
    // ordered_json writes members in the order they were added. Plain json would sort them by
    // name, and the test that needs the terms ahead of the products could not build its document.
    nlohmann::ordered_json doc = {
        {"formatVersion", "v1.0"},
        {"disclaimer", "This pricing list is for informational purposes only."},
        {"offerCode", "AmazonEC2"},
        {"version", "20250601000000"},
        {"publicationDate", "2025-06-01T00:00:00Z"},
        {"products", nlohmann::ordered_json::object()},
        {"terms",
         {{"OnDemand", nlohmann::ordered_json::object()},
          {"Reserved", nlohmann::ordered_json::object()}}}};

    // Adds a product together with its terms under the same SKU, which is the key that ties a term
    // to its product. Adding a SKU again replaces the earlier entry.
    void product(const std::string& sku, const std::string& family,
                 nlohmann::ordered_json attributes,
                 const std::vector<std::pair<std::string, std::string>>& dims) {
        nlohmann::ordered_json p = {{"sku", sku}};
        // An empty family leaves the field out, as opposed to giving it an empty value.
        if (!family.empty()) {
            p["productFamily"] = family;
        }
        p["attributes"] = std::move(attributes);
        doc["products"][sku] = p;
        doc["terms"]["OnDemand"][sku] = on_demand(sku, dims);
        // The reserved price of 0.0001 is below every on-demand price in these tests, so reading
        // reserved terms by mistake would change a result.
        doc["terms"]["Reserved"][sku] = on_demand(sku, {{"0", "0.0001"}});
    }
    std::string text() const { return doc.dump(2); }
};

// The file for one region has the region as a path segment; the file for the whole service is the
// same path without it.
const std::string regional_url =
    std::string(bulk_host) + "/offers/v1.0/aws/AmazonEC2/current/eu-west-1/index.json";

// The results of price_by_bulk come back in the order of the specs, so index 0 is the instance and
// index 1 the storage in the tests that use this list as it stands.
class PriceByBulk : public ::testing::Test {
protected:
    // The environment the price source reads its endpoint from: none set by default.
    env::Lookup env = env::from_map({});

    std::vector<skus::SkuSpec> specs = {
        aws_spec("ec2:m7i.large", "AmazonEC2",
                 {{"instanceType", "m7i.large"}, {"operatingSystem", "Linux"}}),
        aws_spec("ebs:gp3:storage", "AmazonEC2",
                 {{"productFamily", "Storage"}, {"volumeApiName", "gp3"}})};
    FakeHttp http;
    OfferFile file;
};

// The lower London price must lose on location and the Windows product on its operating system.
// The storage product has two tiers, and the one from 0 at 0.088 is taken although the one from
// 1024 is cheaper.
TEST_F(PriceByBulk, StreamsTheRegionalFileAndPricesEachEntry) {
    file.product("A", "Compute Instance",
                 {{"instanceType", "m7i.large"},
                  {"operatingSystem", "Linux"},
                  {"location", "EU (Ireland)"},
                  {"memory", "8 GiB"}},
                 {{"0", "0.1120000000"}});
    file.product(
        "A2", "Compute Instance",
        {{"instanceType", "m7i.large"}, {"operatingSystem", "Linux"}, {"location", "EU (London)"}},
        {{"0", "0.0010000000"}});
    file.product("B", "Storage", {{"volumeApiName", "gp3"}, {"location", "EU (Ireland)"}},
                 {{"0", "0.0880000000"}, {"1024", "0.0800000000"}});
    file.product("W", "Compute Instance",
                 {{"instanceType", "m7i.large"},
                  {"operatingSystem", "Windows"},
                  {"location", "EU (Ireland)"}},
                 {{"0", "0.2"}});
    // The same body is delivered in pieces of different sizes. One byte at a time splits every
    // token, and seven bytes cuts at shifting places, so the reader has to carry its state across
    // any boundary.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
        SCOPED_TRACE(piece);
        http.piece = piece;
        http.reply(regional_url, file.text());
        const auto result = price_by_bulk(http, env, "AmazonEC2", specs, "eu-west-1", today);
        ASSERT_TRUE(result) << result.error();
        ASSERT_EQ(result->size(), 2u);
        ASSERT_TRUE((*result)[0] && (*result)[1]);
        EXPECT_EQ((*result)[0]->usd, "0.1120000000") << "the London product is not this region's";
        EXPECT_EQ((*result)[0]->source, prices::PriceSource::bulk);
        EXPECT_EQ((*result)[0]->as_of, "2025-06-01");
        EXPECT_EQ((*result)[0]->region, "eu-west-1");
        EXPECT_EQ((*result)[1]->usd, "0.0880000000");
        EXPECT_EQ((*result)[1]->sku, "ebs:gp3:storage");
    }
    // One request per piece size: both entries are priced from a single download.
    EXPECT_EQ(http.asked, std::vector<std::string>(3, regional_url));
}

// A file for the whole service covers entries that apply to any location. One entry tied to a
// region is enough to switch the request to the regional file.
TEST_F(PriceByBulk, ChoosesTheWholeFileOnlyWhenEveryEntryIsLocationFree) {
    auto zone = aws_spec("route53:hosted-zone", "AmazonRoute53",
                         {{"productFamily", "DNS Zone"}, {"usagetype", "HostedZone"}});
    query_of(zone).any_location = true;
    auto queries = aws_spec("route53:queries", "AmazonRoute53", {{"productFamily", "DNS Query"}});
    // Both addresses serve the same document, so the prices cannot tell which was chosen; the list
    // of requests at the end does.
    OfferFile dns;
    dns.product("Z", "DNS Zone", {{"usagetype", "HostedZone"}, {"location", "Any"}},
                {{"0", "0.50"}});
    const auto whole = std::string(bulk_host) + "/offers/v1.0/aws/AmazonRoute53/current/index.json";
    const auto regional =
        std::string(bulk_host) + "/offers/v1.0/aws/AmazonRoute53/current/eu-west-1/index.json";
    http.reply(whole, dns.text());
    http.reply(regional, dns.text());

    const std::vector<skus::SkuSpec> only_zone = {zone};
    auto result = price_by_bulk(http, env, "AmazonRoute53", only_zone, "eu-west-1", today);
    ASSERT_TRUE(result && (*result)[0]);
    EXPECT_EQ((*result)[0]->usd, "0.50");

    // The hosted zone alone used the whole file; with the region-bound queries entry beside it,
    // the regional file serves both. An entry without a matching product still gets its place in
    // the result.
    const std::vector<skus::SkuSpec> both = {zone, queries};
    result = price_by_bulk(http, env, "AmazonRoute53", both, "eu-west-1", today);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 2u);

    // With no entries there is nothing that asks for the whole file, so the regional one is
    // fetched and the result is an empty list, not an error.
    result = price_by_bulk(http, env, "AmazonRoute53", {}, "eu-west-1", today);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(http.asked, (std::vector<std::string>{whole, regional, regional}));
}

// One product may serve several entries: A counts for the first and the third. The third entry
// also matches L, so its tiers are 0.30 and 0.01, both from 0, and the cheaper one wins.
TEST_F(PriceByBulk, KeepsAProductForEveryEntryItMatchesAndPoolsTheirTiers) {
    specs.push_back(aws_spec("ec2:any-linux", "AmazonEC2", {{"operatingSystem", "Linux"}}));
    file.product(
        "A", "Compute Instance",
        {{"instanceType", "m7i.large"}, {"operatingSystem", "Linux"}, {"location", "EU (Ireland)"}},
        {{"0", "0.30"}});
    file.product(
        "L", "Compute Instance",
        {{"instanceType", "t3.micro"}, {"operatingSystem", "Linux"}, {"location", "EU (Ireland)"}},
        {{"0", "0.01"}});
    // No family: the family filter of the storage entry cannot match it.
    file.product("S", "", {{"volumeApiName", "gp3"}, {"location", "EU (Ireland)"}}, {{"0", "9"}});
    http.reply(regional_url, file.text());
    const auto result = price_by_bulk(http, env, "AmazonEC2", specs, "eu-west-1", today);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 3u);
    EXPECT_EQ((*result)[0]->usd, "0.30");
    // S costs 9 and has the right volume name, but without a family it leaves the storage entry
    // unpriced.
    EXPECT_FALSE((*result)[1]);
    EXPECT_EQ((*result)[2]->usd, "0.01") << "the cheapest of both matching products";
}

// Terms are matched against products already seen in the stream, so a file in the other order is
// valid but yields nothing. That is the cost of not holding all terms in memory until the products
// are known.
TEST_F(PriceByBulk, PricesNothingFromTermsThatComeBeforeTheirProducts) {
    file.product(
        "A", "Compute Instance",
        {{"instanceType", "m7i.large"}, {"operatingSystem", "Linux"}, {"location", "EU (Ireland)"}},
        {{"0", "0.30"}});
    nlohmann::ordered_json reordered = {{"terms", file.doc["terms"]},
                                        {"products", file.doc["products"]}};
    http.reply(regional_url, reordered.dump());
    const auto result = price_by_bulk(http, env, "AmazonEC2", specs, "eu-west-1", today);
    ASSERT_TRUE(result);
    // One empty slot for each of the two entries, so the caller can still line results up with its
    // specs.
    EXPECT_EQ(*result, (std::vector<std::optional<prices::Price>>(2)));
}

TEST_F(PriceByBulk, DatesPricesTodayWithoutAReadablePublicationDate) {
    file.product(
        "A", "Compute Instance",
        {{"instanceType", "m7i.large"}, {"operatingSystem", "Linux"}, {"location", "EU (Ireland)"}},
        {{"0", "0.30"}});
    // A text that is no date is treated like a missing one and does not fail the read.
    file.doc["publicationDate"] = "June";
    http.reply(regional_url, file.text());
    const auto result = price_by_bulk(http, env, "AmazonEC2", specs, "eu-west-1", today);
    ASSERT_TRUE(result && (*result)[0]);
    EXPECT_EQ((*result)[0]->as_of, "2025-06-10");
}

// The region becomes part of the address, so it has to be one of the mapped names before any
// address is built from it.
TEST_F(PriceByBulk, ChecksTheRegionBeforeAnyRequest) {
    const auto result = price_by_bulk(http, env, "AmazonEC2", specs, "../../etc", today);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "region ../../etc has no AWS location name mapped");
    EXPECT_TRUE(http.asked.empty());
}

// Prices are given out only after the file has been read to its end as valid JSON, however much of
// it was already usable.
TEST_F(PriceByBulk, AnOfferFileThatIsNotWholeFailsEveryEntry) {
    file.product(
        "A", "Compute Instance",
        {{"instanceType", "m7i.large"}, {"operatingSystem", "Linux"}, {"location", "EU (Ireland)"}},
        {{"0", "0.30"}});
    const auto text = file.text();
    struct Case {
        std::string name;
        std::string body;
        std::string says;
    };
    // The first case cuts the last 40 characters, after the product and its on-demand term, and
    // still fails. The reserved terms are skipped but their syntax is checked, so an error inside
    // them counts, and so does one extra character after the end.
    const Case cases[] = {
        {"truncated after every wanted product", text.substr(0, text.size() - 40),
         "the input ends"},
        {"not JSON", "<html>Service Unavailable</html>", "expected an AWS offer index"},
        {"products of the wrong type", R"({"products": []})",
         "invalid type: array, expected the products map"},
        {"terms of the wrong type", R"({"products": {}, "terms": "x"})", "expected the terms map"},
        {"on-demand terms of the wrong type", R"({"terms": {"OnDemand": 1}})",
         "expected the OnDemand terms map"},
        {"a product that is no object", R"({"products": {"A": "x"}})",
         "expected aws_price::BulkProduct"},
        {"a product family given twice",
         R"({"products": {"A": {"productFamily": "a", "productFamily": "b"}}})",
         "duplicate field `productFamily` in aws_price::BulkProduct"},
        {"an attribute that is no text", R"({"products": {"A": {"attributes": {"vcpu": 2}}}})",
         "expected a string"},
        {"broken inside a skipped reserved term", R"({"terms": {"Reserved": {"X": [1, }}}})",
         "at byte"},
        {"trailing text", text + "x", "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case, so no earlier reply for the same address is in play.
        FakeHttp fresh;
        fresh.reply(regional_url, c.body);
        const auto result = price_by_bulk(fresh, env, "AmazonEC2", specs, "eu-west-1", today);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("unreadable offer file: ")) << result.error();
        EXPECT_NE(result.error().find(c.says), std::string::npos) << result.error();
    }
    // The transfer breaks off after 100 characters. The message must give the transport's reason,
    // not the cut-off JSON that follows from it.
    FakeHttp broken;
    broken.broken(regional_url, text.substr(0, 100), "transfer closed with 1000 bytes remaining");
    const auto result = price_by_bulk(broken, env, "AmazonEC2", specs, "eu-west-1", today);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unreadable offer file: transfer closed with 1000 bytes remaining");
}

// A request that fails before there is a body to read keeps its own text, without the "unreadable
// offer file: " prefix used for broken contents.
TEST_F(PriceByBulk, PassesTheFetchFailureOnUnchanged) {
    http.fail(regional_url, "HTTP 503 from pricing.us-east-1.amazonaws.com");
    const auto result = price_by_bulk(http, env, "AmazonEC2", specs, "eu-west-1", today);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "HTTP 503 from pricing.us-east-1.amazonaws.com");
}

TEST_F(PriceByBulk, TakesItsEndpointFromTheSettingAndRefusesPlainHttpOffLoopback) {
    // The setting ends in a slash and the path begins with one; the address asked for has a single
    // slash between them.
    env = env::from_map({{"DIZAZUZAVIRU_AWS_BULK_URL", "http://127.0.0.1:8123/"}});
    http.reply("http://127.0.0.1:8123/offers/v1.0/aws/AmazonEC2/current/eu-west-1/index.json",
               "{}");
    // An empty object is a valid offer file without products, so the call succeeds, which is
    // enough to show that the address was taken from the setting.
    EXPECT_TRUE(price_by_bulk(http, env, "AmazonEC2", specs, "eu-west-1", today));
    env = env::from_map({{"DIZAZUZAVIRU_AWS_BULK_URL", "http://pricing.example.com"}});
    const auto result = price_by_bulk(http, env, "AmazonEC2", specs, "eu-west-1", today);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(
        "DIZAZUZAVIRU_AWS_BULK_URL \"http://pricing.example.com\" is refused: plain http"))
        << result.error();
    // Still the one request to the loopback address: the refused setting led to none.
    EXPECT_EQ(http.asked.size(), 1u);
}

// Drives the reader directly to see what stays in memory after a read. B does not match, so
// neither its attributes nor its terms are kept.
TEST(BulkState, KeepsOnlyMatchingProductsAndTheAttributesTheMatchersName) {
    OfferFile file;
    file.product("A", "Compute Instance",
                 {{"instanceType", "m7i.large"}, {"location", "EU (Ireland)"}, {"memory", "8 GiB"}},
                 {{"0", "0.30"}});
    file.product("B", "Compute Instance",
                 {{"instanceType", "m6i.large"}, {"location", "EU (Ireland)"}}, {{"0", "0.20"}});
    // A matcher holds the exact pairs first and the suffix pairs second, the same split that
    // attrs_match takes.
    Bulk bulk({Matcher{{{"instanceType", "m7i.large"}, {"location", "EU (Ireland)"}}, {}}});
    json_stream::TextStream stream(file.text());
    ASSERT_TRUE(bulk.read(stream));
    EXPECT_EQ(bulk.publication_date(), "2025-06-01T00:00:00Z");
    ASSERT_EQ(bulk.products().size(), 1u);
    // "memory" is dropped because no matcher names it. The family is stored among the attributes
    // although this matcher does not name it either.
    EXPECT_EQ(bulk.products().at("A"), (Attributes{{"instanceType", "m7i.large"},
                                                   {"location", "EU (Ireland)"},
                                                   {"productFamily", "Compute Instance"}}));
    ASSERT_EQ(bulk.terms().size(), 1u);
    EXPECT_EQ(bulk.terms().at("A").size(), 1u) << "the reserved terms are not kept";
}

TEST(BulkState, WhatAReadKeepsAndReadsIsBoundedAndEachLimitNamed) {
    OfferFile file;
    // Fifty products that all match, so the amount of kept data grows with each of them.
    for (int i = 0; i < 50; ++i) {
        file.product(fmt::format("S{}", i), "Compute Instance",
                     {{"instanceType", "m7i.large"}, {"location", "EU (Ireland)"}},
                     {{"0", "0.30"}});
    }
    const Matcher m7i{{{"instanceType", "m7i.large"}, {"location", "EU (Ireland)"}}, {}};
    {
        // Fifty matching products with their terms do not fit 8 KiB of kept data.
        Bulk bulk({m7i}, max_offer_file_bytes, 8192);
        // The third argument limits what is kept. 8192 bytes shared by fifty products is about 163
        // bytes each, for attributes and terms together.
        json_stream::TextStream stream(file.text());
        const auto read = bulk.read(stream);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().rfind("the matching products keep more than 8 KiB, the most one "
                                     "offer file may",
                                     0),
                  0u)
            << read.error();
    }
    {
        // The second argument limits how many bytes are read, whether or not they are kept.
        Bulk bulk({m7i}, 4096);
        json_stream::TextStream stream(file.text());
        const auto read = bulk.read(stream);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().rfind("the input is longer than 4 KiB, the most read of one offer "
                                     "file",
                                     0),
                  0u)
            << read.error();
    }
    {
        // The 5000 letters are in "location", which the matcher names, so the value is one the
        // reader has to hold. It is over the 4096 bytes allowed for one field, and the read fails
        // instead of cutting it short.
        OfferFile odd;
        odd.product("L", "Compute Instance",
                    {{"instanceType", "m7i.large"}, {"location", std::string(5000, 'l')}},
                    {{"0", "0.30"}});
        Bulk bulk({m7i});
        json_stream::TextStream stream(odd.text());
        const auto read = bulk.read(stream);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().rfind("a text longer than 4 KiB, the most kept of one field", 0), 0u)
            << read.error();
    }
    // The same fifty products pass with the default limits, so the first two failures above came
    // from the limits and not from the document.
    Bulk bulk({m7i});
    json_stream::TextStream stream(file.text());
    ASSERT_TRUE(bulk.read(stream));
    EXPECT_EQ(bulk.products().size(), 50u);
}

} // namespace
} // namespace dizazuzaviru::aws_price::aws_price_test
