/*
 * Tests SdkAwsQuery, the client that asks the price list service for products with signed POST
 * requests, along with its request body, endpoint settings and page reader. The Query fixture
 * provides variables, a fixed clock and a credential chain, and most of its tests talk to a local
 * HttpFake whose routes choose a reply by the request body. A query tries its endpoints in order,
 * follows the page tokens on one of them, and returns either a complete list or one error that
 * covers the endpoints tried. Limits on time, pages and kept bytes end a query that would
 * otherwise go on. The last test covers the offline source, which refuses each call.
 */
#include "aws/credential_chain.hpp"
#include "aws/sigv4.hpp"
#include "pricing/aws_query.hpp"
#include "pricing/offline.hpp"
#include "support/held_port.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <list>

namespace dizazuzaviru::aws_price::aws_query_test {
namespace {

using nlohmann::json;
using testkit::HttpFake;

// Used by nearly all queries here, and also fed to request_body to work out the body that a
// request should have had.
const std::vector<Filter> m7i = {{"instanceType", "m7i.large"},
                                 {"location", "US East (N. Virginia)"}};

// Compared byte for byte, because the signature covers the exact body. The NextToken member
// appears only when a token is given, and then sorts between MaxResults and ServiceCode.
TEST(RequestBody, CompactWithSortedKeysAndTheFiltersInOrder) {
    EXPECT_EQ(request_body("AmazonEC2", m7i, std::nullopt),
              R"j({"Filters":[{"Field":"instanceType","Type":"TERM_MATCH","Value":"m7i.large"},)j"
              R"j({"Field":"location","Type":"TERM_MATCH","Value":"US East (N. Virginia)"}],)j"
              R"j("FormatVersion":"aws_v1","MaxResults":100,"ServiceCode":"AmazonEC2"})j");
    EXPECT_EQ(request_body("AmazonS3", {}, "tok/en=="),
              R"j({"Filters":[],"FormatVersion":"aws_v1","MaxResults":100,"NextToken":"tok/en==",)j"
              R"j("ServiceCode":"AmazonS3"})j");
    // The byte 0xff cannot occur in UTF-8, so this value has no JSON form and no body is made.
    EXPECT_FALSE(request_body("AmazonEC2", {{"bad", "\xff\xfe"}}, std::nullopt));
}

TEST(Endpoints, TheThreeRegionsOrOneOverride) {
    const auto defaults = default_endpoints();
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_EQ(defaults[0],
              (QueryEndpoint{"us-east-1", "https://api.pricing.us-east-1.amazonaws.com/",
                             "api.pricing.us-east-1"}));
    EXPECT_EQ(defaults[1].region, "eu-central-1");
    EXPECT_EQ(defaults[2].url, "https://api.pricing.ap-south-1.amazonaws.com/");
    EXPECT_EQ(endpoints_from(env::from_map({})), defaults);
    // A variable set to an empty text counts as not set, and the three defaults remain.
    EXPECT_EQ(endpoints_from(env::from_map({{"AWS_ENDPOINT_URL_PRICING", ""}})), defaults);

    // The general variable replaces all three endpoints with one. It signs for us-east-1, gains
    // the missing final slash, and is named by host and port in messages.
    const auto general =
        endpoints_from(env::from_map({{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}}));
    ASSERT_TRUE(general);
    EXPECT_EQ(*general, (std::vector<QueryEndpoint>{
                            {"us-east-1", "http://127.0.0.1:4566/", "127.0.0.1:4566"}}));
    // The variable for the pricing service wins over the general one when both are set.
    const auto pricing =
        endpoints_from(env::from_map({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"},
                                      {"AWS_ENDPOINT_URL_PRICING", "https://p.example/"}}));
    ASSERT_TRUE(pricing);
    EXPECT_EQ(pricing->at(0).url, "https://p.example/");

    // Plain http was accepted above for a loopback address; for another host it is an error, not a
    // silent return to the defaults.
    const auto refused =
        endpoints_from(env::from_map({{"AWS_ENDPOINT_URL_PRICING", "http://p.example/"}}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().starts_with("AWS_ENDPOINT_URL_PRICING \"http://p.example/\" is refused"));
}

// Leaving next unset omits the token, while an empty text writes an empty token. Both mark the
// last page, and the tests use both forms.
json page(std::vector<std::string> items, std::optional<std::string> next) {
    json doc = {{"FormatVersion", "aws_v1"}, {"PriceList", items}};
    if (next) {
        doc["NextToken"] = *next;
    }
    return doc;
}

// Keeps the machine's own AWS setup out of the tests: the home directory is a temporary one, the
// metadata service is switched off, and the keys are made up.
struct Query : ::testing::Test {
    // Declared before the variables because their initializer reads its path, and members are
    // built in the order they are declared.
    testkit::TempDir home;
    // This fixed time gives the signing date 20250304T050000Z that the tests expect. The clock
    // also records sleeps, which shows whether a query waited.
    clock::TestClock clock{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4}
                           + std::chrono::hours{5}};
    std::map<std::string, std::string> vars{{"HOME", home.path().string()},
                                            {"AWS_EC2_METADATA_DISABLED", "true"},
                                            {"AWS_ACCESS_KEY_ID", "AKIAQUERYTEST"},
                                            {"AWS_SECRET_ACCESS_KEY", "query-secret-key"},
                                            {"AWS_SESSION_TOKEN", "query-session-token"}};

    // One credential chain per query, over the variables as they stand when it is made.
    std::list<credential_chain::Chain> chains;
    // A list keeps its elements in place as it grows, so the reference handed to one query stays
    // valid when a later query in the same test adds another chain.
    credential_chain::Chain& chain() {
        return chains.emplace_back(
            credential_chain::Settings{.env = env::from_map(vars), .clock = clock});
    }

    // Builds a query over the given endpoints, with the variables used for the credential and not
    // for choosing the address.
    SdkAwsQuery over(std::vector<QueryEndpoint> endpoints) {
        auto options = SdkAwsQuery::settings();
        options.connect_timeout = std::chrono::seconds{5};
        return SdkAwsQuery(std::move(endpoints), env::from_map(vars), clock, chain(), options);
    }

    // Here the endpoints come from the variables, so a test has to change them before calling
    // this.
    SdkAwsQuery from_settings() { return SdkAwsQuery(env::from_map(vars), clock, chain()); }

    // Pairs the fake's local address with a name like the real service's. Messages show that name,
    // and the region is the one the request is signed for.
    static QueryEndpoint at(const HttpFake& fake, std::string region) {
        return {region, fake.url("/"), "api.pricing." + region};
    }

    // Both variables must hold a value. An empty text is found in any string, so the check would
    // fail for the wrong reason.
    void expect_no_secret(const std::string& text) {
        for (const auto& secret : {vars["AWS_SECRET_ACCESS_KEY"], vars["AWS_SESSION_TOKEN"]}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
};

// With a budget, the query's requests together take no longer: an endpoint that takes the
// connection and never answers is cut off when it runs out, and the endpoints and queries after
// it fail at once, saying the source timed out. The budget is spent in real time here, so the
// query reads the system's clock.
TEST_F(Query, ABudgetBoundsEveryRequestOfTheSourceTogether) {
    const testkit::HeldPort silent(true);
    ASSERT_GT(silent.number(), 0);
    const auto url = fmt::format("http://127.0.0.1:{}/", silent.number());
    auto options = SdkAwsQuery::settings();
    options.connect_timeout = std::chrono::seconds{5};
    // Both endpoints lead to the same silent port. The 600 ms budget is well below the five-second
    // connect timeout, so it is the budget that ends the wait.
    SdkAwsQuery query({{"us-east-1", url, "api.pricing.us-east-1"},
                       {"eu-central-1", url, "api.pricing.eu-central-1"}},
                      env::from_map(vars), clock::system(), chain(), options,
                      std::chrono::milliseconds{600});
    const std::string timed_out =
        "timed out: no usable answer within 600 ms in all, its retries and their waits included "
        "(last: no reply within 600 ms)";
    // The first endpoint uses up the whole budget, so the second is reported as timed out without
    // a wait of its own, and its text repeats the last real cause.
    const auto first = query.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), fmt::format("api.pricing.us-east-1: no reply within 600 ms; "
                                                "api.pricing.eu-central-1 {}",
                                                timed_out));
    // The budget belongs to the query object and does not start again for a new call, so now
    // neither endpoint gets a try.
    const auto second = query.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              fmt::format("api.pricing.us-east-1 {0}; api.pricing.eu-central-1 {0}", timed_out));
}

TEST_F(Query, FollowsPagesWithSignedRequests) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    // The route without a condition answers the first request, which has no token, and stands last
    // so that the other two can claim theirs. The second page has a token but no PriceList: it
    // adds nothing and the paging goes on. The empty token on the third ends it.
    HttpFake fake(json{{"routes",
                        {{{"body_contains", "\"NextToken\":\"page-3\""},
                          {"replies", {{{"json", page({"c"}, "")}}}}},
                         {{"body_contains", "\"NextToken\":\"page-2\""},
                          {"replies", {{{"json", {{"NextToken", "page-3"}}}}}}},
                         {{"replies", {{{"json", page({"a", "b"}, "page-2")}}}}}}}});
    auto query = over({at(fake, "us-east-1")});
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_TRUE(products) << products.error().text();
    EXPECT_EQ(*products, (std::vector<std::string>{"a", "b", "c"}));

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto first = *request_body("AmazonEC2", m7i, std::nullopt);
    EXPECT_EQ(requests[0]["body"], first);
    EXPECT_EQ(requests[1]["body"], *request_body("AmazonEC2", m7i, "page-2"));
    EXPECT_EQ(requests[2]["body"], *request_body("AmazonEC2", m7i, "page-3"));
    // Every page is a request of its own and carries the full set of signed headers, not just the
    // first one.
    for (const auto& request : requests) {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["path"], "/");
        const auto& headers = request["headers"];
        EXPECT_EQ(headers["content-type"], "application/x-amz-json-1.1");
        EXPECT_EQ(headers["x-amz-target"], "AWSPriceListService.GetProducts");
        EXPECT_EQ(headers["x-amz-date"], "20250304T050000Z");
        EXPECT_EQ(headers["x-amz-security-token"], "query-session-token");
        EXPECT_TRUE(headers["user-agent"].get<std::string>().starts_with("libcurl/"));
        const std::string authorization = headers["authorization"];
        EXPECT_TRUE(authorization.starts_with(
            "AWS4-HMAC-SHA256 Credential=AKIAQUERYTEST/20250304/us-east-1/pricing/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target, "
            "Signature="))
            << authorization;
    }
    // The signature is the one these exact headers and body give.
    const auto expected = sigv4::sign(
        {.method = "POST",
         .url = fake.url("/"),
         .headers = {{"content-type", "application/x-amz-json-1.1"},
                     {"x-amz-target", "AWSPriceListService.GetProducts"}},
         .body = first},
        *query.credentials(), {.service = "pricing", .region = "us-east-1", .time = clock.now()});
    // The expected headers are worked out from the same address, body, credential and clock time
    // as the first request. A difference in any signed part would give another signature.
    ASSERT_TRUE(expected);
    EXPECT_EQ(requests[0]["headers"]["authorization"],
              *net::find_header(*expected, "authorization"));
    // No sleep was recorded, so no request in this run was preceded by a retry wait.
    EXPECT_TRUE(clock.sleeps().empty());
}

// Pages from different endpoints are not mixed. When one fails midway, what it gave is thrown away
// and the next starts from the first page.
TEST_F(Query, FallsBackToTheNextEndpointAndDropsAPartialAnswer) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    // Answers the first two pages and then fails on the third with status 500, so there is a
    // partial answer to drop.
    HttpFake broken(
        json{{"routes",
              {{{"body_contains", "\"NextToken\":\"p3\""}, {"replies", {{{"status", 500}}}}},
               {{"body_contains", "\"NextToken\":\"p2\""},
                {"replies", {{{"json", page({"east-2"}, "p3")}}}}},
               {{"replies", {{{"json", page({"east-1"}, "p2")}}}}}}}});
    HttpFake good(json{{"routes", {{{"replies", {{{"json", page({"central"}, std::nullopt)}}}}}}}});
    const testkit::HeldPort held(false);
    const int closed = held.number();
    // The order matters: first an address where the connection fails, then the one that breaks
    // off, then the one that works.
    auto query =
        over({{"us-east-1", fmt::format("http://127.0.0.1:{}/", closed), "api.pricing.us-east-1"},
              at(broken, "eu-central-1"),
              at(good, "ap-south-1")});
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_TRUE(products) << products.error().text();
    EXPECT_EQ(*products, std::vector<std::string>{"central"});
    // Three pages asked, three requests: the 500 was not tried again on this endpoint.
    EXPECT_EQ(broken.requests().size(), 3u);
    const auto requests = good.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body has no token, so the last endpoint was not handed the position reached on the
    // previous one.
    EXPECT_EQ(requests[0]["body"], *request_body("AmazonEC2", m7i, std::nullopt));
    // Each endpoint signs for its own region.
    EXPECT_NE(
        requests[0]["headers"]["authorization"].get<std::string>().find("/ap-south-1/pricing/"),
        std::string::npos);
}

// Three different failures, refused, unreachable and unreadable, are joined with "; " in the order
// the endpoints were tried.
TEST_F(Query, EveryEndpointFailingGivesOneMessagePerEndpoint) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    // The first character takes two bytes in UTF-8, which tells a cut by characters from a cut by
    // bytes.
    const std::string long_body = "\xc3\xa9" + std::string(300, 'x');
    HttpFake denied(json{{"routes", {{{"replies", {{{"status", 403}, {"body", long_body}}}}}}}});
    HttpFake garbled(json{{"routes", {{{"replies", {{{"body", "<html>not json"}}}}}}}});
    const testkit::HeldPort held(false);
    const int closed = held.number();
    auto query = over(
        {at(denied, "us-east-1"),
         {"eu-central-1", fmt::format("http://127.0.0.1:{}/", closed), "api.pricing.eu-central-1"},
         at(garbled, "ap-south-1")});
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(products);
    ASSERT_TRUE(std::holds_alternative<QueryError::Failed>(products.error().value));
    const auto message = products.error().text();
    // The quoted body is cut to 200 characters: the two-byte one and 199 times "x" make 201 bytes.
    // A cut at 200 bytes would be one "x" short.
    const auto expected_first = "HTTP 403 from api.pricing.us-east-1: " + long_body.substr(0, 201);
    EXPECT_TRUE(message.starts_with(expected_first + "; api.pricing.eu-central-1: ")) << message;
    EXPECT_NE(message.find("; unreadable reply: "), std::string::npos) << message;
    expect_no_secret(message);
}

// One server stands in for all three endpoints. Its three requests show that a 403 moves on to the
// next endpoint without a second try.
TEST_F(Query, ThreeDeniedEndpoints) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake denied(json{{"routes", {{{"replies", {{{"status", 403}, {"body", "Forbidden"}}}}}}}});
    auto query =
        over({at(denied, "us-east-1"), at(denied, "eu-central-1"), at(denied, "ap-south-1")});
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(products);
    EXPECT_EQ(
        products.error().text(),
        "HTTP 403 from api.pricing.us-east-1: Forbidden; HTTP 403 from "
        "api.pricing.eu-central-1: Forbidden; HTTP 403 from api.pricing.ap-south-1: Forbidden");
    EXPECT_EQ(denied.requests().size(), 3u);
}

// The fake names a further page every time, so only the page limit can end the query. It ends as
// an error, and the items collected by then are not returned.
TEST_F(Query, PagingStopsAtOneHundredPages) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake endless(json{{"routes", {{{"replies", {{{"json", page({"same"}, "again")}}}}}}}});
    auto query = over({at(endless, "us-east-1")});
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(products);
    EXPECT_EQ(products.error().text(), "api.pricing.us-east-1: more than 100 result pages");
    EXPECT_EQ(endless.requests().size(), 100u);
}

TEST_F(Query, NoCredentialMeansNoRequest) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(json{{"routes", {{{"replies", {{{"json", page({"a"}, std::nullopt)}}}}}}}});
    // The session token stays set, but without the key and its secret it makes no credential. The
    // home directory is empty and the metadata service is off, so the chain finds nothing
    // elsewhere.
    vars.erase("AWS_ACCESS_KEY_ID");
    vars.erase("AWS_SECRET_ACCESS_KEY");
    auto query = over({at(fake, "us-east-1")});
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(products);
    ASSERT_TRUE(std::holds_alternative<QueryError::NoCredential>(products.error().value));
    EXPECT_TRUE(products.error().text().starts_with(
        "no AWS credential (no provider in the chain gave a credential: environment: "))
        << products.error().text();
    // The credential is needed for signing, so its absence is found before anything is sent.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Query, TheEndpointSettingReplacesTheThree) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(json{{"routes", {{{"replies", {{{"json", page({"local"}, std::nullopt)}}}}}}}});
    // Must be set before the next line, which takes the variables as they are at that moment.
    vars["AWS_ENDPOINT_URL_PRICING"] = fake.url("/");
    auto query = from_settings();
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_TRUE(products) << products.error().text();
    EXPECT_EQ(*products, std::vector<std::string>{"local"});

    vars["AWS_ENDPOINT_URL_PRICING"] = "http://pricing.example.com/";
    // Building the query with a refused address does not fail; the error is held back and comes
    // out of the first call.
    auto refused = from_settings();
    const auto failed = refused.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<QueryError::Failed>(failed.error().value));
    EXPECT_TRUE(failed.error().text().starts_with(
        "AWS_ENDPOINT_URL_PRICING \"http://pricing.example.com/\""));
    EXPECT_EQ(fake.requests().size(), 1u);
}

// Reads one reply of the service. A text item is taken with its escapes resolved, and an object
// item is kept as its own source text, down to the spaces.
TEST(ProductsPage, ReadsTheListAndTokenAndSkipsTheRest) {
    const auto page = read_products_page(
        R"({"FormatVersion": "aws_v1", "PriceList": ["{\"a\":1}", {"b": [2, 3]}],
            "NextToken": "t2", "Other": {"x": [1, 2]}})");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->products, (std::vector<std::string>{"{\"a\":1}", "{\"b\": [2, 3]}"}));
    EXPECT_EQ(page->next_token, "t2");
    // Members of another type add nothing; what is not JSON is refused.
    EXPECT_TRUE(read_products_page(R"({"PriceList": 5, "NextToken": null})")->products.empty());
    EXPECT_FALSE(read_products_page(R"({"PriceList": [)"));
    EXPECT_FALSE(read_products_page(R"({"PriceList": []} x)"));
    // One byte over the limit for a single product. The item is refused, not shortened, since a
    // shortened one would no longer be valid JSON.
    const auto long_item = read_products_page("{\"PriceList\": [\""
                                              + std::string(max_product_bytes + 1, 'x') + "\"]}");
    ASSERT_FALSE(long_item);
    EXPECT_EQ(long_item.error().rfind("a text longer than 1 MiB", 0), 0u) << long_item.error();
}

TEST_F(Query, WhatOneQueryKeepsIsBoundedWhateverThePagesSay) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    // Every page holds 1 MiB of products and names a next page: the query stops once it would
    // keep more than 32 MiB, long before its hundred pages.
    const std::string product(1000000, 'p');
    HttpFake fake(json{{"routes", {{{"replies", {{{"json", page({product}, "more")}}}}}}}});
    auto query = over({at(fake, "us-east-1")});
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(products);
    EXPECT_EQ(products.error().text(), "api.pricing.us-east-1: the result pages hold more than "
                                       "32 MiB of products, the most one query keeps");
    // 32 MiB is 33,554,432 bytes. After 33 pages the query holds 33,000,000 bytes, which still
    // fits, and the 34th page would bring it to 34,000,000.
    EXPECT_EQ(fake.requests().size(), 34u);
}

TEST_F(Query, ARedirectIsNeverFollowedWithTheSignedRequest) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake elsewhere(json{{"routes", {{{"replies", {{{"json", page({"stolen"}, "")}}}}}}}});
    // These two statuses ask a client to repeat the same method and body at the new address, so
    // following them would send the signed request and its session token to another server.
    for (const int status : {307, 308}) {
        SCOPED_TRACE(status);
        HttpFake fake(
            json{{"routes",
                  {{{"replies",
                     {{{"status", status}, {"headers", {{"Location", elsewhere.url("/")}}}}}}}}}});
        auto query = over({at(fake, "us-east-1")});
        const auto products = query.get_products("AmazonEC2", m7i);
        ASSERT_FALSE(products);
        EXPECT_EQ(products.error().text().rfind(
                      fmt::format("HTTP {} from api.pricing.us-east-1", status), 0),
                  0u)
            << products.error().text();
        // The redirect is treated as this endpoint's failure, and the request is not repeated
        // there either.
        EXPECT_EQ(fake.requests().size(), 1u);
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Query, SecretsEchoedBackInAnErrorOrAProductAreHidden) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string token = vars["AWS_SESSION_TOKEN"];
    // The reply repeats the token as it is and in percent-encoded form, followed by the secret
    // key, so each form has to be found and replaced.
    const std::string echo =
        fmt::format("bad token {} ({}) {}", token, net::percent_encode(token, false),
                    vars["AWS_SECRET_ACCESS_KEY"]);
    HttpFake denied(json{{"routes", {{{"replies", {{{"status", 403}, {"body", echo}}}}}}}});
    auto query = over({at(denied, "us-east-1")});
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(products);
    expect_no_secret(products.error().text());
    // The inner parentheses belong to the server's text. Only the secrets are replaced, and the
    // words around them stay readable.
    EXPECT_NE(products.error().text().find("bad token (hidden) ((hidden)) (hidden)"),
              std::string::npos)
        << products.error().text();

    // The same replacement applies to a successful answer: the token sits inside a product, and
    // the product is still valid JSON afterwards.
    HttpFake echoing(
        json{{"routes", {{{"replies", {{{"json", page({"{\"d\":\"" + token + "\"}"}, "")}}}}}}}});
    auto second = over({at(echoing, "us-east-1")});
    const auto answered = second.get_products("AmazonEC2", m7i);
    ASSERT_TRUE(answered) << answered.error().text();
    ASSERT_EQ(answered->size(), 1u);
    EXPECT_EQ(answered->front(), "{\"d\":\"(hidden)\"}");
}

TEST(Offline, EveryCallFailsWithoutTouchingAnything) {
    offline::Offline source;
    prices::Http& http = source;
    AwsQueryApi& query = source;
    const auto got = http.get("https://pricing.us-east-1.amazonaws.com/offers/v1.0/aws/index.json");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "offline (--offline)");
    const auto products = query.get_products("AmazonEC2", m7i);
    ASSERT_FALSE(products);
    // The kind is Failed and not NoCredential, so a caller that tells them apart does not report a
    // missing credential when running offline.
    ASSERT_TRUE(std::holds_alternative<QueryError::Failed>(products.error().value));
    EXPECT_EQ(products.error().text(), "offline (--offline)");
}

} // namespace
} // namespace dizazuzaviru::aws_price::aws_query_test
