#include "net/net.hpp"
#include "support/held_port.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace dizazuzaviru::net::net_test {
namespace {

using nlohmann::json;
using testkit::HttpFake;

Options quick() {
    Options options;
    options.connect_timeout = std::chrono::seconds{5};
    options.read_timeout = std::chrono::seconds{10};
    return options;
}

std::string body_of(std::expected<std::unique_ptr<Response>, Failure>& reply) {
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
    if (!reply) {
        return {};
    }
    auto text = (*reply)->read_text();
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
    return text.value_or("");
}

TEST(Endpoint, PlainHttpOnlyForLoopback) {
    struct Case {
        std::string_view url;
        bool ok;
    };
    constexpr Case cases[] = {
        {"https://api.pricing.us-east-1.amazonaws.com/", true},
        {"https://prices.example/path?q=1", true},
        {"http://127.0.0.1:8080/", true},
        {"http://127.4.5.6/", true},
        {"http://localhost:9/", true},
        {"http://LOCALHOST/", true},
        {"http://[::1]:9000/", true},
        {"http://example.com/", false},
        {"http://10.0.0.1/", false},
        {"http://169.254.169.254/", false},
        {"http://128.0.0.1/", false},
        {"http://localhost.example.com/", false},
        {"ftp://127.0.0.1/", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto checked = check_endpoint("DIZAZUZAVIRU_AWS_BULK_URL", c.url);
        EXPECT_EQ(checked.has_value(), c.ok);
        if (!checked) {
            EXPECT_TRUE(checked.error().starts_with("DIZAZUZAVIRU_AWS_BULK_URL "))
                << checked.error();
        }
    }
    const auto refused = check_endpoint("AWS_ENDPOINT_URL_PRICING", "http://example.com/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "AWS_ENDPOINT_URL_PRICING \"http://example.com/\" is refused: plain http is "
              "accepted only for a loopback host (127.0.0.0/8, localhost, [::1]); use an https "
              "URL");
}

TEST(Endpoint, APasswordInTheUrlIsRefusedWithoutBeingShown) {
    // Also in a value that is broken in some other way, which the parser refuses first.
    for (const auto* value :
         {"https://user:hunter2@example.com/", "https://user:hunter2@exa mple.com/",
          "https://user:hunter2@example.com:99999/", "ftp://user:hunter2@example.com/",
          "user:hunter2@example.com"}) {
        SCOPED_TRACE(value);
        const auto refused = check_endpoint("AWS_ENDPOINT_URL", value);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().find("hunter2"), std::string::npos) << refused.error();
        EXPECT_NE(refused.error().find("AWS_ENDPOINT_URL"), std::string::npos);
    }
}

TEST(Url, PartsAndTextRoundTrip) {
    const auto url = parse_url("HTTPS://Example.COM:8443/a/b%20c?x=1&y=%2F#frag");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b%20c");
    EXPECT_EQ(url->query, "x=1&y=%2F");
    EXPECT_EQ(url->authority(), "example.com:8443");
    EXPECT_EQ(url->text(), "https://example.com:8443/a/b%20c?x=1&y=%2F");
    const auto bare = parse_url("http://[::1]");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "[::1]");
    EXPECT_EQ(bare->path, "/");
    EXPECT_EQ(bare->effective_port(), 80);
}

TEST(Redirects, FollowedOnlyToTheSameSchemeHostAndPort) {
    struct Case {
        std::string_view from;
        std::string_view to;
        bool ok;
    };
    constexpr Case cases[] = {
        {"https://prices.example/a", "https://prices.example/b", true},
        {"https://prices.example/a", "https://prices.example:443/b", true},
        {"https://prices.example/a", "https://prices.example:8443/b", false},
        {"https://prices.example/a", "http://prices.example/b", false},
        {"https://prices.example/a", "https://cdn.example/b", false},
        {"https://prices.example/a", "https://evil.prices.example/b", false},
        {"http://127.0.0.1:5000/a", "http://127.0.0.1:5000/c?d=1", true},
        {"http://127.0.0.1:5000/a", "http://127.0.0.1:5001/b", false},
        {"http://127.0.0.1:5000/a", "https://127.0.0.1:5000/b", false},
        {"http://127.0.0.1:5000/a", "http://localhost:5000/b", false},
        {"http://127.0.0.1:5000/a", "https://example.com/b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
        EXPECT_EQ(may_follow(*parse_url(c.from), *parse_url(c.to)), c.ok);
    }
}

TEST(Client, SendsMethodHeadersAndBodyAndIgnoresProxySettings) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(
        json{{"routes",
              {{{"path", "/post"},
                {"replies",
                 {{{"status", 201}, {"headers", {{"X-Reply", "yes"}}}, {"body", "made"}}}}}}}});
    // A proxy in the environment would swallow the request; it must be ignored.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    Options options = quick();
    options.user_agent = "tester/1";
    Client client(options);
    auto reply = client.send(Request{.method = "POST",
                                     .url = fake.url("/post?a=1"),
                                     .headers = {{"X-Thing", "one"}, {"Content-Type", "text/x"}},
                                     .body = "hello body"});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)->status(), 201);
    EXPECT_EQ((*reply)->header("x-reply"), "yes");
    EXPECT_EQ(body_of(reply), "made");
    // A POST without a content type gets none made up.
    auto bare = client.send(Request{.method = "POST", .url = fake.url("/post"), .body = "x"});
    EXPECT_EQ(body_of(bare), "made");
    auto del = client.send(Request{.method = "DELETE", .url = fake.url("/gone")});
    ASSERT_TRUE(del) << del.error().message;
    EXPECT_EQ((*del)->status(), 404);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/post?a=1");
    EXPECT_EQ(requests[0]["body"], "hello body");
    EXPECT_EQ(requests[0]["headers"]["x-thing"], "one");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "text/x");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "tester/1");
    EXPECT_EQ(requests[0]["headers"]["accept-encoding"], "gzip");
    EXPECT_FALSE(requests[0]["headers"].contains("expect"));
    EXPECT_FALSE(requests[1]["headers"].contains("content-type"));
    EXPECT_EQ(requests[2]["method"], "DELETE");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
        unsetenv(name);
    }
}

TEST(Client, StatusAndHeadersComeBeforeTheBodyAndErrorStatusesAreReplies) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(json{{"routes",
                        {{{"path", "/slow"},
                          {"replies",
                           {{{"status", 200},
                             {"headers", {{"X-Early", "1"}}},
                             {"body", "late"},
                             {"body_delay_ms", 300}}}}}}}});
    Client client(quick());
    auto reply = client.send(Request{.url = fake.url("/slow")});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)->status(), 200);
    EXPECT_EQ((*reply)->header("X-EARLY"), "1");
    EXPECT_EQ(body_of(reply), "late");
    auto missing = client.send(Request{.url = fake.url("/nothing")});
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)->status(), 404);
    EXPECT_EQ(body_of(missing), "no route");
}

TEST(Client, DecodesGzipAndRefusesBrokenBodies) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    std::string long_text;
    for (int i = 0; i < 5000; ++i) {
        long_text += fmt::format("line {} of a compressible body\n", i);
    }
    HttpFake fake(json{
        {"routes",
         {{{"path", "/gz"}, {"replies", {{{"body", long_text}, {"gzip", true}}}}},
          {{"path", "/gz-cut"},
           {"replies", {{{"body", long_text}, {"gzip", true}, {"truncate", 2000}}}}},
          {{"path", "/plain-cut"}, {"replies", {{{"body", long_text}, {"truncate", 1000}}}}},
          {{"path", "/not-gzip"},
           {"replies", {{{"body", "plain"}, {"headers", {{"Content-Encoding", "gzip"}}}}}}}}}});
    Client client(quick());
    auto good = client.send(Request{.url = fake.url("/gz")});
    EXPECT_EQ(body_of(good), long_text);

    for (const auto* path : {"/gz-cut", "/plain-cut", "/not-gzip"}) {
        SCOPED_TRACE(path);
        auto reply = client.send(Request{.url = fake.url(path)});
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ((*reply)->status(), 200);
        const auto text = (*reply)->read_text();
        EXPECT_FALSE(text.has_value());
    }
}

TEST(Client, StreamsALargeFileInPieces) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    testkit::TempDir dir;
    std::string content;
    content.reserve(24u << 20);
    std::uint32_t x = 12345;
    while (content.size() < (24u << 20)) {
        x = x * 1664525u + 1013904223u;
        content += fmt::format("{:08x},", x % 1000);
    }
    const auto file = dir.write("big.csv", content);
    HttpFake fake(json{
        {"routes",
         {{{"path", "/big"}, {"replies", {{{"body_file", file.string()}}}}},
          {{"path", "/big.gz"}, {"replies", {{{"body_file", file.string()}, {"gzip", true}}}}}}}});
    Client client(quick());
    for (const auto* path : {"/big", "/big.gz"}) {
        SCOPED_TRACE(path);
        auto reply = client.send(Request{.url = fake.url(path)});
        ASSERT_TRUE(reply) << reply.error().message;
        std::size_t total = 0;
        uLong crc = crc32(0, nullptr, 0);
        char buffer[4096];
        for (;;) {
            auto n = (*reply)->read(buffer, sizeof buffer);
            ASSERT_TRUE(n) << n.error();
            if (*n == 0) {
                break;
            }
            ASSERT_LE(*n, sizeof buffer);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(*n));
            total += *n;
        }
        EXPECT_EQ(total, content.size());
        EXPECT_EQ(crc, crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()),
                             static_cast<uInt>(content.size())));
    }
}

TEST(Client, FollowsRedirectsOnlyWhereAllowed) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(json{
        {"routes",
         {{{"path", "/moved"},
           {"replies", {{{"status", 301}, {"headers", {{"Location", "/here"}}}}}}},
          {{"path", "/here"}, {"replies", {{{"body", "arrived"}}}}},
          {{"path", "/post-302"},
           {"replies", {{{"status", 302}, {"headers", {{"Location", "/echo"}}}}}}},
          {{"path", "/post-307"},
           {"replies", {{{"status", 307}, {"headers", {{"Location", "/echo"}}}}}}},
          {{"path", "/echo"}, {"replies", {{{"body", "echo"}}}}},
          {{"path", "/other-host"},
           {"replies",
            {{{"status", 302}, {"headers", {{"Location", "http://localhost:${PORT}/here"}}}}}}},
          {{"path", "/https-away"},
           {"replies", {{{"status", 302}, {"headers", {{"Location", "https://example.com/x"}}}}}}},
          {{"path_prefix", "/hop"},
           {"replies", {{{"status", 302}, {"headers", {{"Location", "/hop"}}}}}}}}}});
    Client client(quick());
    auto moved = client.send(Request{.url = fake.url("/moved")});
    EXPECT_EQ(body_of(moved), "arrived");
    EXPECT_EQ((*moved)->url().path, "/here");

    auto post302 =
        client.send(Request{.method = "POST", .url = fake.url("/post-302"), .body = "b1"});
    EXPECT_EQ(body_of(post302), "echo");
    auto post307 =
        client.send(Request{.method = "POST", .url = fake.url("/post-307"), .body = "b2"});
    EXPECT_EQ(body_of(post307), "echo");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[3]["method"], "GET");
    EXPECT_EQ(requests[3]["body"], "");
    EXPECT_EQ(requests[5]["method"], "POST");
    EXPECT_EQ(requests[5]["body"], "b2");

    for (const auto* path : {"/other-host", "/https-away"}) {
        SCOPED_TRACE(path);
        auto refused = client.send(Request{.url = fake.url(path)});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Failure::Kind::refused);
        EXPECT_NE(refused.error().message.find("refused"), std::string::npos);
    }
    const auto before = fake.requests().size();
    auto loop = client.send(Request{.url = fake.url("/hop")});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, Failure::Kind::refused);
    EXPECT_EQ(loop.error().message, "more than 5 redirects in a row");
    // The first request and five redirects followed.
    EXPECT_EQ(fake.requests().size() - before, 6u);
}

TEST(Client, HandsARedirectBackWhenAsked) {
    HttpFake fake(json{{"routes",
                        {{{"path", "/moved"},
                          {"replies", {{{"status", 307}, {"headers", {{"Location", "/here"}}}}}}},
                         {{"path", "/here"}, {"replies", {{{"body", "arrived"}}}}}}}});
    auto options = quick();
    options.redirects = Options::Redirects::hand_back;
    Client client(options);
    auto moved = client.send(Request{.url = fake.url("/moved")});
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ((*moved)->status(), 307);
    EXPECT_EQ((*moved)->header("location"), "/here");
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(Client, ConnectionFailuresAndIdleTimeOutsAreTransportFailures) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(json{
        {"routes",
         {{{"path", "/stall-head"}, {"replies", {{{"delay_ms", 3000}}}}},
          {{"path", "/stall-body"}, {"replies", {{{"body", "late"}, {"body_delay_ms", 3000}}}}},
          {{"path", "/drop"}, {"replies", {{{"close", true}}}}}}}});
    Options options;
    options.connect_timeout = std::chrono::seconds{2};
    // Long enough for a loaded machine to send the stalled body's head, short of its stall.
    options.read_timeout = std::chrono::milliseconds{1000};
    Client client(options);

    const testkit::HeldPort held(false);
    const int closed_port = held.number();
    auto refused = client.send(Request{.url = fmt::format("http://127.0.0.1:{}/", closed_port)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Failure::Kind::transport);
    EXPECT_FALSE(refused.error().message.empty());

    auto head = client.send(Request{.url = fake.url("/stall-head")});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Failure::Kind::transport);
    EXPECT_NE(head.error().message.find("timed out"), std::string::npos) << head.error().message;

    auto body = client.send(Request{.url = fake.url("/stall-body")});
    ASSERT_TRUE(body) << body.error().message;
    const auto text = (*body)->read_text();
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().find("timed out"), std::string::npos) << text.error();

    auto dropped = client.send(Request{.url = fake.url("/drop")});
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, Failure::Kind::transport);
}

TEST(Client, ARedirectToAnotherPortIsRefusedAndThatPortNeverAsked) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake other(json{{"routes", {{{"replies", {{{"body", "elsewhere"}}}}}}}});
    HttpFake fake(json{
        {"routes",
         {{{"replies", {{{"status", 307}, {"headers", {{"Location", other.url("/taken")}}}}}}}}}});
    Client client(quick());
    for (const auto* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        auto reply = client.send(Request{.method = method, .url = fake.url("/a"), .body = "b"});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, Failure::Kind::refused);
        EXPECT_EQ(reply.error().message,
                  fmt::format("redirect to http://127.0.0.1:{} refused (only the same scheme, "
                              "host and port is followed)",
                              other.port()));
    }
    EXPECT_TRUE(other.requests().empty());
}

TEST(Client, AStalledTrickledOrEndlessTransferEndsAtItsLimit) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(json{{"routes",
                        {{{"path", "/trickle-body"},
                          {"replies", {{{"body", std::string(1000, 'x')}, {"trickle_ms", 100}}}}},
                         {{"path", "/trickle-head"}, {"replies", {{{"trickle_head_ms", 100}}}}},
                         {{"path", "/endless"}, {"replies", {{{"endless", "          "}}}}}}}});
    // A byte every tenth of a second resets any idle clock, but is far below the floor.
    Options slow = quick();
    slow.low_speed =
        Options::LowSpeed{.bytes_per_second = 1000, .window = std::chrono::milliseconds{600}};
    Client client(slow);
    const std::string floor = "the transfer moved fewer than 1000 bytes per second over 600 ms; "
                              "it was ended";
    auto body = client.send(Request{.url = fake.url("/trickle-body")});
    ASSERT_TRUE(body) << body.error().message;
    const auto text = (*body)->read_text();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), floor);
    auto head = client.send(Request{.url = fake.url("/trickle-head")});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Failure::Kind::transport);
    EXPECT_EQ(head.error().message, floor);

    // A fast body that never ends meets the overall deadline, however briskly it comes.
    Options bounded = quick();
    bounded.deadline = std::chrono::milliseconds{800};
    Client timed(bounded);
    auto endless = timed.send(Request{.url = fake.url("/endless")});
    ASSERT_TRUE(endless) << endless.error().message;
    char buffer[65536];
    std::uint64_t total = 0;
    std::expected<std::size_t, std::string> n = 0;
    while ((n = (*endless)->read(buffer, sizeof buffer)) && *n > 0) {
        total += *n;
    }
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "the request took longer than 800 ms, the most one request may take");
    EXPECT_GT(total, 0u);
}

TEST(Client, RefusesWhatItWillNotSendBeforeAnyConnection) {
    Client client(quick());
    auto plain = client.send(Request{.url = "http://example.com/prices.json"});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, Failure::Kind::refused);
    EXPECT_EQ(plain.error().message,
              "plain http to \"example.com\" refused (only https, or http to a loopback host)");

    auto header = client.send(
        Request{.url = "http://127.0.0.1:1/", .headers = {{"X-Bad", "one\r\nInjected: two"}}});
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().kind, Failure::Kind::refused);
    EXPECT_EQ(header.error().message.find("Injected"), std::string::npos);
}

TEST(Client, ReusesTheConnectionForSuccessiveRequests) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    HttpFake fake(json{{"routes", {{{"path", "/a"}, {"replies", {{{"body", "one"}}}}}}}});
    Client client(quick());
    for (int i = 0; i < 3; ++i) {
        auto reply = client.send(Request{.url = fake.url("/a")});
        EXPECT_EQ(body_of(reply), "one");
    }
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["client_port"], requests[1]["client_port"]);
    EXPECT_EQ(requests[1]["client_port"], requests[2]["client_port"]);
}

// A request whose reply is lost after the peer got it, on the connection the request before kept
// alive: libcurl sends it again by itself, on a new connection. A request that may be repeated
// is (the peer gets it twice and the second reply is the answer); one that may not goes out once,
// on a connection of its own, and the loss is a transport failure that says it went out. The
// kept-alive connection serves the request after it either way.
TEST(Client, ARequestThatMayNotBeRepeatedGoesOutOnceWhenItsReplyIsLost) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    struct Case {
        std::string method;
        Repeat repeat;
        std::size_t received;
    };
    const std::vector<Case> cases = {
        {"GET", Repeat::by_method, 2},    {"PUT", Repeat::by_method, 2},
        {"DELETE", Repeat::by_method, 2}, {"POST", Repeat::by_method, 1},
        {"PATCH", Repeat::by_method, 1},  {"POST", Repeat::harmless, 2},
        {"PUT", Repeat::once, 1},         {"GET", Repeat::once, 1},
    };
    json routes = json::array({{{"path", "/warm"}, {"replies", {{{"body", "warm"}}}}}});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        routes.push_back({{"path", fmt::format("/lost-{}", i)},
                          {"replies", {{{"close", true}}, {{"body", "again"}}}}});
    }
    HttpFake fake(json{{"routes", routes}});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(fmt::format("{} {}", c.method, static_cast<int>(c.repeat)));
        Client client(quick());
        auto warm = client.send(Request{.url = fake.url("/warm")});
        EXPECT_EQ(body_of(warm), "warm");
        warm = std::unexpected(Failure{});
        const auto path = fmt::format("/lost-{}", i);
        auto lost = client.send(
            Request{.method = c.method, .url = fake.url(path), .body = "b", .repeat = c.repeat});
        if (c.received == 2) {
            EXPECT_EQ(body_of(lost), "again");
        } else {
            ASSERT_FALSE(lost);
            EXPECT_EQ(lost.error().kind, Failure::Kind::transport);
            EXPECT_TRUE(lost.error().sent);
        }
        lost = std::unexpected(Failure{});
        auto after = client.send(Request{.url = fake.url("/warm")});
        EXPECT_EQ(body_of(after), "warm");

        std::vector<json> warm_ones;
        std::vector<json> lost_ones;
        for (const auto& request : fake.requests()) {
            (request["path"] == path ? lost_ones : warm_ones).push_back(request);
        }
        ASSERT_EQ(lost_ones.size(), c.received);
        ASSERT_GE(warm_ones.size(), 2u);
        const auto& kept = warm_ones[warm_ones.size() - 2]["client_port"];
        if (c.received == 2) {
            // The first went out on the kept-alive connection: the case is the one it claims.
            EXPECT_EQ(lost_ones[0]["client_port"], kept);
        } else {
            EXPECT_NE(lost_ones[0]["client_port"], kept);
            EXPECT_EQ(warm_ones.back()["client_port"], kept);
        }
    }
}

} // namespace
} // namespace dizazuzaviru::net::net_test
