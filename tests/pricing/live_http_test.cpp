#include "pricing/live_http.hpp"
#include "support/held_port.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::prices::live_http_test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testkit::HttpFake;

std::vector<milliseconds> secs(std::initializer_list<int> values) {
    std::vector<milliseconds> out;
    for (const int v : values) {
        out.push_back(seconds{v});
    }
    return out;
}

std::string drain(stream::ByteStream& stream) {
    auto text = stream::read_all(stream);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

json always(json reply) {
    return json{{"routes", {{{"replies", {std::move(reply)}}}}}};
}

struct Live : ::testing::Test {
    clock::TestClock clock;
    LiveHttp http{LiveHttp::settings(), clock};
};

TEST_F(Live, RetryAfterIsCutToThirtySecondsAndTheLastStatusIsReported) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(
        always({{"status", 503}, {"headers", {{"Retry-After", "120"}}}, {"body", "busy"}}));
    const auto reply = http.get(fake.url("/offers/index.json"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), fmt::format("HTTP 503 from 127.0.0.1:{}", fake.port()));
    EXPECT_EQ(clock.sleeps(), secs({30, 30, 30, 30, 30, 30}));
    EXPECT_EQ(fake.requests().size(), 6u);
}

TEST_F(Live, RetryableStatusesWithoutRetryAfterDoubleTheWait) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    for (const int status : {429, 500, 502, 504}) {
        SCOPED_TRACE(status);
        clock::TestClock local;
        LiveHttp client(LiveHttp::settings(), local);
        HttpFake fake(always({{"status", status}}));
        const auto reply = client.get(fake.url("/p"));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), fmt::format("HTTP {} from 127.0.0.1:{}", status, fake.port()));
        EXPECT_EQ(local.sleeps(), secs({1, 2, 4, 8, 16, 30}));
        EXPECT_EQ(fake.requests().size(), 6u);
    }
}

TEST_F(Live, RetryAfterValuesThatAreNotPlainSecondsFallBackToDoubling) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    // Attempt n gets the n-th header; the fake then answers 200.
    HttpFake fake(json{
        {"routes",
         {{{"replies",
            {{{"status", 503}, {"headers", {{"Retry-After", "+5"}}}},
             {{"status", 503}, {"headers", {{"Retry-After", "-5"}}}},
             {{"status", 429}, {"headers", {{"Retry-After", "5s"}}}},
             {{"status", 503}, {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}},
             {{"status", 503}, {"headers", {{"Retry-After", "0"}}}},
             {{"status", 200}, {"body", "finally"}}}}}}}});
    auto reply = http.get(fake.url("/p"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(drain(**reply), "finally");
    EXPECT_EQ(clock.sleeps(), secs({5, 2, 4, 8, 0}));
}

TEST(RetryAfter, ReadsWholeSecondsOnly) {
    struct Case {
        std::optional<std::string_view> header;
        std::optional<std::uint64_t> seconds;
    };
    const Case cases[] = {{std::nullopt, std::nullopt},
                          {"", std::nullopt},
                          {"+", std::nullopt},
                          {"-", std::nullopt},
                          {"7", 7},
                          {"+5", 5},
                          {" 12 ", 12},
                          {"0", 0},
                          {"-5", std::nullopt},
                          {"5s", std::nullopt},
                          {"1.5", std::nullopt},
                          {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                          {"18446744073709551615", 18446744073709551615u},
                          {"18446744073709551616", std::nullopt},
                          {"99999999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        EXPECT_EQ(retry_after_seconds(c.header), c.seconds);
    }
}

TEST_F(Live, OtherErrorStatusesFailAtOnce) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    for (const int status : {400, 401, 403, 404, 501}) {
        SCOPED_TRACE(status);
        HttpFake fake(always({{"status", status}, {"body", "nope"}}));
        const auto reply = http.get(fake.url("/p?secret=abc"));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), fmt::format("HTTP {} from 127.0.0.1:{}", status, fake.port()));
        EXPECT_EQ(fake.requests().size(), 1u);
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Live, RefusedConnectionsWaitOneTwoFourThenEight) {
    const testkit::HeldPort held(false);
    const int port = held.number();
    const auto reply = http.get(fmt::format("http://127.0.0.1:{}/offers?key=hidden", port));
    ASSERT_FALSE(reply);
    const auto prefix = fmt::format("127.0.0.1:{}: ", port);
    EXPECT_TRUE(reply.error().starts_with(prefix)) << reply.error();
    EXPECT_GT(reply.error().size(), prefix.size());
    EXPECT_EQ(reply.error().find("hidden"), std::string::npos);
    EXPECT_EQ(reply.error().find("/offers"), std::string::npos);
    EXPECT_EQ(clock.sleeps(), secs({1, 2, 4, 8, 8, 8}));
}

TEST_F(Live, RecoversAfterTransientFailures) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(json{
        {"routes",
         {{{"replies",
            {{{"close", true}}, {{"status", 502}}, {{"status", 200}, {"body", "prices"}}}}}}}});
    auto reply = http.get(fake.url("/x"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(drain(**reply), "prices");
    EXPECT_EQ(clock.sleeps(), secs({1, 2}));
}

TEST_F(Live, GzipRedirectsAndUserAgent) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(json{
        {"routes",
         {{{"path", "/old"}, {"replies", {{{"status", 301}, {"headers", {{"Location", "/new"}}}}}}},
          {{"path", "/new"}, {"replies", {{{"body", "{\"offers\":{}}"}, {"gzip", true}}}}}}}});
    auto reply = http.get(fake.url("/old"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(drain(**reply), "{\"offers\":{}}");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/new");
    EXPECT_EQ(requests[1]["headers"]["user-agent"], "dizazuzaviru/1.0.4");
    EXPECT_EQ(requests[1]["headers"]["accept-encoding"], "gzip");
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Live, RefusalsAreNotRetried) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(
        always({{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/"}}}}));
    const auto redirected = http.get(fake.url("/p"));
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().starts_with(fmt::format("127.0.0.1:{}: ", fake.port())))
        << redirected.error();
    EXPECT_EQ(fake.requests().size(), 1u);

    const auto plain = http.get("http://pricing.example.com/offers/v1.0/aws/index.json");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "pricing.example.com: plain http to \"pricing.example.com\" refused "
                             "(only https, or http to a loopback host)");
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Live, ABodyCutShortFailsWhileReadingAndNamesTheHost) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(always({{"body", std::string(5000, 'x')}, {"truncate", 100}}));
    auto reply = http.get(fake.url("/p"));
    ASSERT_TRUE(reply) << reply.error();
    const auto text = stream::read_all(**reply);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with(fmt::format("127.0.0.1:{}: ", fake.port())))
        << text.error();
}

TEST(LiveSettings, BoundEveryRequestInTimeAndSpeed) {
    const auto options = LiveHttp::settings();
    EXPECT_EQ(options.deadline, std::chrono::minutes{30});
    ASSERT_TRUE(options.low_speed);
    EXPECT_EQ(options.low_speed->bytes_per_second, 1024u);
    EXPECT_EQ(options.low_speed->window, std::chrono::seconds{60});
}

TEST(LiveTrickle, AStalledHeadIsRetriedWithItsWaitsAndATrickledBodyEndsTheRead) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    // The service's settings with a floor and window small enough for a test.
    auto options = LiveHttp::settings();
    options.low_speed =
        net::Options::LowSpeed{.bytes_per_second = 1000, .window = std::chrono::milliseconds{400}};
    clock::TestClock clock;
    LiveHttp http(options, clock);
    const std::string floor = "the transfer moved fewer than 1000 bytes per second over 400 ms; "
                              "it was ended";

    HttpFake head(always({{"trickle_head_ms", 100}}));
    const auto stalled = http.get(head.url("/offers/index.json"));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), fmt::format("127.0.0.1:{}: {}", head.port(), floor));
    // A failure before any status keeps the retry policy's waits.
    EXPECT_EQ(clock.sleeps(), secs({1, 2, 4, 8, 8, 8}));

    HttpFake body(always({{"body", std::string(2000, ' ')}, {"trickle_ms", 100}}));
    auto reply = http.get(body.url("/offers/index.json"));
    ASSERT_TRUE(reply) << reply.error();
    const auto text = stream::read_all(**reply);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), fmt::format("127.0.0.1:{}: {}", body.port(), floor));
    EXPECT_EQ(body.requests().size(), 1u);
}

// A budget bounds one source in all: a peer that takes the connection and never answers is cut
// off when it runs out, and a retry wait that would pass it is not waited; either way the
// failure says the source timed out, with why the last attempt failed.
TEST(LiveBudget, BoundsTheWaitsForAnAnswerAndTheRetriesTogether) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    {
        SCOPED_TRACE("a peer that never answers");
        clock::TestClock clock;
        LiveHttp http(LiveHttp::settings(), clock, milliseconds{700});
        const testkit::HeldPort silent(true);
        ASSERT_GT(silent.number(), 0);
        const auto host = fmt::format("127.0.0.1:{}", silent.number());
        const auto reply = http.get(fmt::format("http://{}/api/retail/prices", host));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(),
                  fmt::format("{} timed out: no usable answer within 700 ms in all, its retries "
                              "and their waits included (last: no reply within 700 ms)",
                              host));
        // The second attempt's wait (1 s) would pass what is left, so it is not waited.
        EXPECT_TRUE(clock.sleeps().empty());
    }
    {
        SCOPED_TRACE("a peer that is always busy");
        clock::TestClock clock;
        LiveHttp http(LiveHttp::settings(), clock, seconds{10});
        HttpFake fake(always({{"status", 503}, {"headers", {{"Retry-After", "4"}}}}));
        const auto reply = http.get(fake.url("/p"));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(),
                  fmt::format("127.0.0.1:{} timed out: no usable answer within 10 s in all, its "
                              "retries and their waits included (last: HTTP 503)",
                              fake.port()));
        EXPECT_EQ(clock.sleeps(), secs({4, 4}));
        EXPECT_EQ(fake.requests().size(), 3u);
    }
    {
        SCOPED_TRACE("the advice's client");
        clock::TestClock clock;
        auto http = LiveHttp::default_(clock);
        HttpFake fake(always({{"status", 429}}));
        const auto reply = http.get(fake.url("/p"));
        ASSERT_FALSE(reply);
        // 1 + 2 + 4 + 8 + 16 s waited; the sixth wait, 30 s, would pass the 60 s.
        EXPECT_EQ(clock.sleeps(), secs({1, 2, 4, 8, 16}));
        EXPECT_TRUE(reply.error().find("timed out: no usable answer within 60 s in all")
                    != std::string::npos)
            << reply.error();
    }
}

// The budget an advice gives each price source: the setting's whole seconds, shortening the
// minute and never lengthening it; unset or empty, the minute; anything else is refused naming
// the setting and the value.
TEST(SourceBudget, IsTheSettingsSecondsUpToTheMinuteAndRefusesAnythingElse) {
    struct Case {
        std::optional<std::string> value;
        std::optional<milliseconds> budget; // none: refused
    };
    const std::vector<Case> cases = {
        {std::nullopt, seconds{60}}, {"", seconds{60}},    {"1", seconds{1}},
        {"+5", seconds{5}},          {"60", seconds{60}},  {"0", std::nullopt},
        {"61", std::nullopt},        {"-1", std::nullopt}, {"1.5", std::nullopt},
        {"5s", std::nullopt},        {" 5", std::nullopt}, {"18446744073709551617", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        std::map<std::string, std::string> vars;
        if (c.value) {
            vars["DIZAZUZAVIRU_PRICE_SOURCE_WAIT_SECS"] = *c.value;
        }
        const auto budget = source_budget_of(env::from_map(vars));
        if (c.budget) {
            ASSERT_TRUE(budget) << budget.error();
            EXPECT_EQ(*budget, *c.budget);
            continue;
        }
        ASSERT_FALSE(budget);
        EXPECT_EQ(budget.error(),
                  fmt::format("DIZAZUZAVIRU_PRICE_SOURCE_WAIT_SECS \"{}\" is not a whole number of "
                              "seconds from 1 to 60; set it so, or unset it for the default of "
                              "60 s (no price was fetched)",
                              *c.value));
    }
}

} // namespace
} // namespace dizazuzaviru::prices::live_http_test
