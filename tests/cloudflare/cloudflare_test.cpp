#include "cloudflare/cloudflare.hpp"
#include "cloudflare/fixture.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::cloudflare::cloudflare_test {
namespace {

using nlohmann::json;
using testing::api_token;
using testing::base_seed;
using testing::CloudflareTest;
using testing::expect_masked;
using testing::failure_text;

TEST(CloudflareEndpoint, TheSettingMovesTheRootAndPlainHttpOnlyReachesLoopback) {
    struct Case {
        std::optional<std::string> value;
        bool ok;
        std::string root;
        std::string host;
    };
    const Case cases[] = {
        {std::nullopt, true, "https://api.cloudflare.com/client/v4", "api.cloudflare.com"},
        {"", true, "https://api.cloudflare.com/client/v4", "api.cloudflare.com"},
        {"http://127.0.0.1:8123/client/v4/", true, "http://127.0.0.1:8123/client/v4",
         "127.0.0.1:8123"},
        {"http://localhost:9/", true, "http://localhost:9", "localhost:9"},
        {"https://cf.example.net/client/v4", true, "https://cf.example.net/client/v4",
         "cf.example.net"},
        {"http://cf.example.net/client/v4", false, "", ""},
        {"http://10.1.2.3:80/client/v4", false, "", ""},
        {"ftp://127.0.0.1/", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        std::map<std::string, std::string> vars;
        if (c.value) {
            vars[std::string(endpoint_setting)] = *c.value;
        }
        const auto endpoint = endpoint_from(env::from_map(vars));
        ASSERT_EQ(endpoint.has_value(), c.ok) << failure_text(endpoint);
        if (c.ok) {
            EXPECT_EQ(endpoint->root, c.root);
            EXPECT_EQ(endpoint->host, c.host);
        } else {
            EXPECT_TRUE(std::holds_alternative<provider::ProviderError::Unavailable>(
                endpoint.error().value));
            EXPECT_NE(endpoint.error().text().find("DIZAZUZAVIRU_CLOUDFLARE_API_URL"),
                      std::string::npos)
                << endpoint.error().text();
            EXPECT_NE(endpoint.error().text().find(*c.value), std::string::npos);
        }
    }
}

TEST(CloudflareClient, SettingsAreTheApisTimeOutsAndUserAgent) {
    const auto options = client_settings();
    EXPECT_EQ(options.connect_timeout, std::chrono::seconds{15});
    EXPECT_EQ(options.read_timeout, std::chrono::seconds{60});
    EXPECT_EQ(options.user_agent, "dizazuzaviru/1.0.4");
}

TEST(CloudflareReplyErrors, SumsUpTheErrorsInReplyOrder) {
    struct Case {
        json reply;
        std::string text;
    };
    const Case cases[] = {
        {json::parse(R"({"errors":[{"code":1003,"message":"Invalid zone"}]})"),
         "1003 Invalid zone"},
        {json::parse(R"({"errors":[{"code":7003,"message":"a"},{"code":9,"message":"b"}]})"),
         "7003 a; 9 b"},
        {json::parse(R"({"errors":[{"message":"no code"}]})"), "0 no code"},
        {json::parse(R"({"errors":[{"code":"12","message":7}]})"), "0 "},
        {json::parse(R"({"errors":[{"code":-4,"message":"neg"}]})"), "-4 neg"},
        {json::parse(R"({"errors":[{"code":18446744073709551615,"message":"big"}]})"), "0 big"},
        {json::parse(R"({"errors":[]})"), "no error text in the reply"},
        {json::parse(R"({"errors":{"code":1}})"), "no error text in the reply"},
        {json(nullptr), "no error text in the reply"},
        {json::parse(R"([1,2])"), "no error text in the reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        EXPECT_EQ(reply_errors(c.reply), c.text);
    }
}

// One reply of each kind the envelope can give, through `call`: what the caller gets back.
TEST_F(CloudflareTest, EnvelopeRepliesAndTheirFailureTexts) {
    struct Case {
        std::string name;
        std::string method;
        json reply; // the fault the fake answers with
        std::optional<json> result;
        std::string message; // "{host}" stands for the fake's host
    };
    const auto envelope = [](json errors, json result, json success = true) {
        return json{{"success", success},
                    {"errors", std::move(errors)},
                    {"messages", json::array()},
                    {"result", std::move(result)}};
    };
    const std::vector<Case> cases = {
        {"success gives the result",
         "GET",
         {{"status", 200}, {"json", envelope(json::array(), {{"id", "z"}})}},
         json{{"id", "z"}},
         ""},
        {"success without result is null",
         "GET",
         {{"status", 200}, {"json", {{"success", true}, {"errors", json::array()}}}},
         json(nullptr),
         ""},
        {"GET 404 is null",
         "GET",
         {{"status", 404},
          {"json",
           envelope({{{"code", 81044}, {"message", "Record does not exist."}}}, nullptr, false)}},
         json(nullptr),
         ""},
        {"GET 404 with a gateway's page fails",
         "GET",
         {{"status", 404},
          {"headers", {{"Content-Type", "text/html"}}},
          {"body", "<!DOCTYPE html><html><body>Record does not exist.</body></html>"}},
         std::nullopt,
         "HTTP 404 from {host}: the reply is an HTML page, not Cloudflare's not-found answer; "
         "nothing was read from it"},
        {"GET 404 with an empty body fails",
         "GET",
         {{"status", 404}, {"body", ""}},
         std::nullopt,
         "HTTP 404 from {host}: the reply is empty, not Cloudflare's not-found answer; nothing "
         "was read from it"},
        {"GET 404 with errors that name no code fails",
         "GET",
         {{"status", 404}, {"json", envelope({{{"message", "not found"}}}, nullptr, false)}},
         std::nullopt,
         "HTTP 404 from {host}: the reply is JSON without Cloudflare's errors, not Cloudflare's "
         "not-found answer; nothing was read from it"},
        {"DELETE 404 fails",
         "DELETE",
         {{"status", 404},
          {"json",
           envelope({{{"code", 81044}, {"message", "Record does not exist."}}}, nullptr, false)}},
         std::nullopt,
         "HTTP 404 from {host}: 81044 Record does not exist."},
        {"PUT 404 fails",
         "PUT",
         {{"status", 404}, {"body", ""}},
         std::nullopt,
         "HTTP 404 from {host}: no error text in the reply"},
        {"200 whose success is false",
         "GET",
         {{"status", 200},
          {"json", envelope({{{"code", 1003}, {"message", "Invalid or missing zone id."}}}, nullptr,
                            false)}},
         std::nullopt,
         "1003 Invalid or missing zone id."},
        {"200 whose success is the text true",
         "GET",
         {{"status", 200}, {"json", envelope(json::array(), {{"id", "z"}}, "true")}},
         std::nullopt,
         "HTTP 200: the reply holds no result (no \"success\": true) and names no error; "
         "nothing was read from it"},
        {"403 with an HTML body",
         "GET",
         {{"status", 403},
          {"headers", {{"Content-Type", "text/html"}}},
          {"body", "<html><body>Forbidden</body></html>"}},
         std::nullopt,
         "HTTP 403 from {host}: no error text in the reply"},
        {"two errors in reply order",
         "POST",
         {{"status", 400},
          {"json", envelope({{{"code", 9005}, {"message", "Content is required."}},
                             {{"message", "Name is required."}}},
                            nullptr, false)}},
         std::nullopt,
         "HTTP 400 from {host}: 9005 Content is required.; 0 Name is required."},
        {"429 is not retried",
         "GET",
         {{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"body", ""}},
         std::nullopt,
         "HTTP 429 from {host}: no error text in the reply"},
    };
    // The fake answers each case's request with that case's fault, once, in case order.
    auto seed = base_seed();
    seed["faults"] = json::array();
    for (const auto& c : cases) {
        auto fault = c.reply;
        fault["method"] = c.method;
        fault["path_prefix"] = "/zones";
        seed["faults"].push_back(fault);
    }
    auto& client = start(seed);
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = c.method == "GET" || c.method == "DELETE"
                              ? std::optional<json>()
                              : std::optional<json>(json{{"a", 1}});
        const auto result =
            client.call("cloudflare GET zones", c.method, "/zones?per_page=50", body);
        expect_masked(result);
        if (c.result) {
            ASSERT_TRUE(result.has_value()) << failure_text(result);
            EXPECT_EQ(*result, *c.result);
        } else {
            ASSERT_FALSE(result.has_value());
            auto message = c.message;
            if (const auto at = message.find("{host}"); at != std::string::npos) {
                message.replace(at, 6, fake().host());
            }
            EXPECT_EQ(result.error().text(), "cloudflare GET zones tunnel: " + message);
            const auto* call = std::get_if<provider::ProviderError::Call>(&result.error().value);
            ASSERT_NE(call, nullptr);
            EXPECT_EQ(call->kind, resources::Kind::tunnel);
        }
        // Nothing is retried: one request per call.
        EXPECT_EQ(fake().requests().size(), ++sent);
    }
}

TEST_F(CloudflareTest, ATwoHundredThatIsNotJsonNamesTheParser) {
    auto seed = base_seed();
    seed["faults"] = json::array({{{"path_prefix", "/zones"}, {"status", 200}, {"body", "<ok/>"}}});
    auto& client = start(seed);
    const auto result = client.zones();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(
        result.error().text().starts_with("cloudflare GET zones tunnel: HTTP 200: not JSON: "))
        << result.error().text();
}

TEST_F(CloudflareTest, RequestsCarryBearerTokenJsonTypeUserAgentAndSortedCompactBody) {
    auto& client = start(base_seed());
    const auto result =
        client.call("cloudflare POST dns_records", "POST", "/zones/zone-1/dns_records",
                    json{{"type", "A"},
                         {"name", "db.example.org"},
                         {"content", "203.0.113.7"},
                         {"ttl", 300},
                         {"proxied", false}});
    ASSERT_TRUE(result.has_value()) << failure_text(result);
    const auto requests = fake().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests[0]["headers"];
    EXPECT_EQ(headers.value("authorization", ""), "Bearer " + api_token);
    EXPECT_EQ(headers.value("content-type", ""), "application/json");
    EXPECT_EQ(headers.value("user-agent", ""), "dizazuzaviru/1.0.4");
    EXPECT_EQ(requests[0]["path"], "/client/v4/zones/zone-1/dns_records");
    EXPECT_EQ(requests[0]["body"], R"({"content":"203.0.113.7","name":"db.example.org",)"
                                   R"("proxied":false,"ttl":300,"type":"A"})");
}

TEST_F(CloudflareTest, AWrongTokenIsRefusedByTheApiAndNeverShown) {
    auto& right = start(base_seed());
    std::ignore = right;
    Cloudflare wrong("not-the-" + api_token, client().endpoint());
    const auto result = wrong.zones();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "cloudflare GET zones tunnel: HTTP 403 from " + fake().host()
                                         + ": 10000 Authentication error");
}

TEST_F(CloudflareTest, TheTokenIsMaskedWhereverAReplyOrTransportErrorCarriesIt) {
    // An error reply that echoes the token back.
    auto seed = base_seed();
    seed["faults"] = json::array(
        {{{"path_prefix", "/accounts"},
          {"status", 400},
          {"json",
           {{"success", false},
            {"errors", {{{"code", 6111}, {"message", "Invalid token " + api_token + " given"}}}}}}},
         {{"path_prefix", "/zones"}, {"status", 200}, {"body", api_token}}});
    auto& client = start(seed);
    const auto accounts = client.accounts();
    ASSERT_FALSE(accounts.has_value());
    EXPECT_EQ(accounts.error().text(), "cloudflare GET accounts tunnel: HTTP 400 from "
                                           + fake().host() + ": 6111 Invalid token <token> given");
    const auto zones = client.zones();
    expect_masked(zones);

    // A transport failure: the fake is gone. With a token that is the loopback address itself,
    // every place the failure names the host shows the mask instead.
    const auto endpoint = client.endpoint();
    fake().stop();
    Cloudflare loopback_token("127.0.0.1", endpoint);
    const auto gone = loopback_token.zones();
    ASSERT_FALSE(gone.has_value());
    const auto text = gone.error().text();
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("cloudflare GET zones tunnel: <token>:")) << text;
    Cloudflare plain(api_token, endpoint);
    const auto refused = plain.zones();
    ASSERT_FALSE(refused.has_value());
    expect_masked(refused);
    EXPECT_TRUE(
        refused.error().text().starts_with("cloudflare GET zones tunnel: " + endpoint.host + ": "))
        << refused.error().text();
}

TEST_F(CloudflareTest, AReplyThatStallsPastTheReadTimeOutIsATransportFailure) {
    auto seed = base_seed();
    seed["faults"] =
        json::array({{{"path_prefix", "/zones"}, {"delay_ms", 3000}, {"status", 200}}});
    start(seed);
    auto options = client_settings();
    options.read_timeout = std::chrono::milliseconds{300};
    Cloudflare quick(api_token, client().endpoint(), options);
    const auto result = quick.zones();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(
        result.error().text().starts_with("cloudflare GET zones tunnel: " + fake().host() + ": "))
        << result.error().text();
    expect_masked(result);
}

// Every request is held to the bound of every cloud API request: a peer that trickles its reply
// a byte at a time, which no idle limit ever ends, is cut off by the low-speed floor, and the
// failure names the request and the floor.
TEST(CloudflareClient, ATricklingPeerIsEndedByTheBoundOfEveryApiRequest) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const auto bound = net::api_bound({});
    const auto options = client_settings();
    EXPECT_EQ(options.deadline, bound.deadline);
    ASSERT_TRUE(options.low_speed && bound.low_speed);
    EXPECT_EQ(options.low_speed->bytes_per_second, bound.low_speed->bytes_per_second);
    EXPECT_EQ(options.low_speed->window, bound.low_speed->window);

    testkit::HttpFake fake(json{{"routes", {{{"replies", {{{"trickle_head_ms", 50}}}}}}}});
    auto endpoint =
        endpoint_from(env::from_map({{std::string(endpoint_setting), fake.url("/client/v4")}}));
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    // The floor's window made short, so the test waits a moment, not a minute.
    auto quick = options;
    quick.low_speed->window = std::chrono::milliseconds{400};
    Cloudflare client(api_token, *endpoint, quick);
    const auto result = client.zones();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
              "cloudflare GET zones tunnel: " + endpoint->host
                  + ": the transfer moved fewer than 1024 bytes per second over 400 ms; it was "
                    "ended");
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(CloudflareTest, ZonesAndAccountsTakeTheTextIdsOfTheirListings) {
    auto seed = base_seed();
    seed["accounts"] = json::array({{{"id", "acc-1"}}, {{"id", "acc-2"}}});
    auto& client = start(seed);
    const auto accounts = client.accounts();
    ASSERT_TRUE(accounts.has_value()) << failure_text(accounts);
    EXPECT_EQ(*accounts, (std::vector<std::string>{"acc-1", "acc-2"}));

    seed["faults"] = json::array(
        {{{"path_prefix", "/zones"},
          {"json",
           {{"success", true},
            {"result", json::parse(R"([{"id":"z1"},{"id":7},{"no":"id"},{"id":"z2"}])")}}}},
         {{"path_prefix", "/zones"},
          {"json", {{"success", true}, {"result", {{"id", "not-a-list"}}}}}}});
    auto& second = start(seed);
    const auto zones = second.zones();
    ASSERT_TRUE(zones.has_value()) << failure_text(zones);
    EXPECT_EQ(*zones, (std::vector<std::string>{"z1", "z2"}));
    // A result that is no list says nothing of the zones: the listing fails, never empty.
    const auto object = second.zones();
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error().text(), "cloudflare GET zones tunnel: HTTP 200: the result is an "
                                     "object, not a list; nothing was read from it");
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{"GET /zones?per_page=50", "GET /zones?per_page=50"}));
}

// An overlay names the zone as the operator knows it or by its id: an id is taken as it stands,
// a name is looked up once, and a name no zone of the token carries is refused.
TEST_F(CloudflareTest, AZoneIsNamedByItsIdOrByItsName) {
    auto& client = start(base_seed());
    const auto id = client.zone_id("zone-1");
    ASSERT_TRUE(id.has_value()) << failure_text(id);
    EXPECT_EQ(*id, "zone-1");
    EXPECT_TRUE(fake().request_lines().empty()) << "an id asks nothing";
    const auto named = client.zone_id("example.org.");
    ASSERT_TRUE(named.has_value()) << failure_text(named);
    EXPECT_EQ(*named, "zone-1");
    const auto unknown = client.zone_id("example.net");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(),
              "cloudflare GET zones tunnel: no zone named \"example.net\" is reachable with this "
              "token; name a zone of the token's accounts, by its name or its id; nothing is "
              "created");
    EXPECT_EQ(fake().request_lines(), (std::vector<std::string>{"GET /zones?name=example.org",
                                                                "GET /zones?name=example.net"}));
}

// A request whose reply is lost on the connection the request before kept alive: a read, or
// the PUT of a whole configuration, may go out again (the HTTP client does that by itself); a
// POST, which makes something, and a DELETE, whose second answer would be a 404 for a delete
// that was done, go out once and fail with the lost reply.
TEST_F(CloudflareTest, OnlyAReadOrAWholePutGoesOutAgainWhenItsReplyIsLost) {
    struct Case {
        std::string method;
        std::string path; // under the API root
        std::optional<json> body;
        std::size_t received;
    };
    const std::vector<Case> cases = {
        {"GET", "/accounts?per_page=50", std::nullopt, 2},
        {"PUT", "/accounts/acc-1/cfd_tunnel/t-1/configurations",
         json{{"config", {{"ingress", json::array({{{"service", "http_status:404"}}})}}}}, 2},
        {"POST", "/zones/zone-1/dns_records",
         json{{"type", "A"}, {"name", "db.example.org"}, {"content", "203.0.113.7"}}, 1},
        {"DELETE", "/zones/zone-1/dns_records/rec-1", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const auto under = c.path.substr(0, c.path.find('?'));
        auto seed = base_seed();
        seed["faults"] =
            json::array({{{"method", c.method}, {"path_prefix", under}, {"close", true}}});
        auto& client = start(seed);
        const auto warm = client.zones();
        ASSERT_TRUE(warm.has_value()) << failure_text(warm);
        const std::string op = "cloudflare " + c.method + " test";
        const auto result = client.call(op, c.method, c.path, c.body);
        std::size_t received = 0;
        for (const auto& request : fake().requests()) {
            received += request["method"] == c.method
                        && request["path"].get<std::string>().starts_with("/client/v4" + under);
        }
        EXPECT_EQ(received, c.received);
        if (c.received == 1) {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().text().starts_with(op + " tunnel: " + fake().host() + ": "))
                << result.error().text();
            expect_masked(result);
        }
    }
}

} // namespace
} // namespace dizazuzaviru::apply::cloudflare::cloudflare_test
