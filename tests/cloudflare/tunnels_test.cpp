#include "cloudflare/cloudflare.hpp"
#include "cloudflare/fixture.hpp"
#include "cloudflare/lookups.hpp"
#include "resources/kinds.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace dizazuzaviru::apply::cloudflare::tunnels_test {
namespace {

using nlohmann::json;
using testing::base_seed;
using testing::CloudflareTest;
using testing::expect_masked;
using testing::failure_text;

const std::string tunnel_name = "zizizoz-demo-abc123-web";
const std::string hostname = "app.example.org";

resources::Tags step_tags() {
    return {{"dizazuzaviru:install", "demo-abc123"},
            {"dizazuzaviru:resource", "overlay-web"},
            {"dizazuzaviru:token", tunnel_name}};
}

// The records of the fake's state, as (type, name, content) lines.
std::vector<std::string> record_lines(const json& state) {
    std::vector<std::string> out;
    for (const auto& r : state["records"]) {
        out.push_back(r["type"].get<std::string>() + " " + r["name"].get<std::string>() + " "
                      + r["content"].get<std::string>());
    }
    return out;
}

// The fake's faults that answer, in turn, the GETs that `where` picks (a path, a path prefix, a
// query text) with each reply's `fault`, under a success status.
template <class Reply> json answered_with(const std::vector<Reply>& replies, const json& where) {
    json faults = json::array();
    for (const auto& reply : replies) {
        auto fault = reply.fault;
        if (!fault.contains("status")) {
            fault["status"] = 200;
        }
        fault["method"] = "GET";
        fault.update(where);
        faults.push_back(std::move(fault));
    }
    return faults;
}

TEST_F(CloudflareTest, CreateTunnelMakesConfiguresAndPointsTheHostNameAtIt) {
    auto& client = start(base_seed());
    const auto id = client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname,
                                         "http://localhost:80", step_tags());
    ASSERT_TRUE(id.has_value()) << failure_text(id);

    const auto state = fake().state();
    ASSERT_EQ(state["tunnels"].size(), 1u);
    const auto& tunnel = state["tunnels"][0];
    const auto tunnel_id = tunnel["id"].get<std::string>();
    EXPECT_EQ(*id, "acc-1/" + tunnel_id);
    EXPECT_EQ(tunnel["name"], tunnel_name);
    EXPECT_EQ(tunnel["config_src"], "cloudflare");
    EXPECT_EQ(tunnel["secret_bytes"], 32);
    EXPECT_EQ(tunnel["config"],
              json::parse(R"({"ingress":[)"
                          R"({"hostname":"app.example.org","service":"http://localhost:80"},)"
                          R"({"service":"http_status:404"}]})"));

    ASSERT_EQ(state["records"].size(), 1u);
    const auto& record = state["records"][0];
    EXPECT_EQ(record["type"], "CNAME");
    EXPECT_EQ(record["name"], hostname);
    EXPECT_EQ(record["content"], tunnel_id + ".cfargotunnel.com");
    EXPECT_EQ(record["proxied"], true);
    EXPECT_EQ(record["ttl"], 1);
    EXPECT_EQ(record["comment"],
              "dizazuzaviru:install=demo-abc123;resource=overlay-web;tok=o-abc123-web");

    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{
                  "GET /accounts/acc-1/cfd_tunnel?name=zizizoz-demo-abc123-web&is_deleted=false",
                  "POST /accounts/acc-1/cfd_tunnel",
                  "PUT /accounts/acc-1/cfd_tunnel/" + tunnel_id + "/configurations",
                  "GET /zones/zone-1/dns_records?type=CNAME&name=app.example.org",
                  "POST /zones/zone-1/dns_records",
              }));

    // The secret: two version-4 UUIDs' bytes in standard base64, sent once and nowhere else.
    const auto post = json::parse(fake().requests()[1]["body"].get<std::string>());
    const auto secret = post["tunnel_secret"].get<std::string>();
    ASSERT_EQ(secret.size(), 44u);
    unsigned char raw[33] = {};
    ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(secret.data()), 44), 33);
    for (const int offset : {0, 16}) {
        EXPECT_EQ(raw[offset + 6] & 0xF0, 0x40);
        EXPECT_EQ(raw[offset + 8] & 0xC0, 0x80);
    }
    EXPECT_EQ(post.size(), 3u) << post.dump();
    EXPECT_EQ(post["config_src"], "cloudflare");
    for (std::size_t i = 2; i < fake().requests().size(); ++i) {
        EXPECT_EQ(fake().requests()[i]["body"].get<std::string>().find(secret), std::string::npos);
    }
}

TEST_F(CloudflareTest, ASecondCreateReusesTheTunnelAndItsRecord) {
    auto& client = start(base_seed());
    const auto first = client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname,
                                            "http://localhost:80", step_tags());
    ASSERT_TRUE(first.has_value()) << failure_text(first);
    const auto before = fake().requests().size();

    const auto again = client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname,
                                            "http://localhost:8080", step_tags());
    ASSERT_TRUE(again.has_value()) << failure_text(again);
    EXPECT_EQ(*again, *first);

    const auto lines = fake().request_lines();
    const std::vector<std::string> rerun(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                         lines.end());
    const auto tunnel_id = first->substr(first->find('/') + 1);
    EXPECT_EQ(rerun,
              (std::vector<std::string>{
                  "GET /accounts/acc-1/cfd_tunnel?name=zizizoz-demo-abc123-web&is_deleted=false",
                  "PUT /accounts/acc-1/cfd_tunnel/" + tunnel_id + "/configurations",
                  "GET /zones/zone-1/dns_records?type=CNAME&name=app.example.org",
              }));
    const auto state = fake().state();
    EXPECT_EQ(state["tunnels"].size(), 1u);
    EXPECT_EQ(state["records"].size(), 1u);
    // The configuration is set again, with what the re-run asked for.
    EXPECT_EQ(state["tunnels"][0]["config"]["ingress"][0]["service"], "http://localhost:8080");
}

// A step's client token, as a plan gives one, and the tags of the step made under it.
const std::string step_token = "demo-abc123-overlay-web-4f1c0d9e8b7a6f5e4d3c2b1a0a1b2c3d";
resources::Tags tokened_tags() {
    auto tags = step_tags();
    tags["dizazuzaviru:token"] = step_token;
    return tags;
}
const std::string tailed_name = tunnel_name + "_" + step_token.substr(step_token.size() - 12);

// The tunnel is made under its planned name and its token's tail, which only its store's state
// holds, and found again under that name: the second create reuses it; a tunnel of the name
// shows the step's token as its kind keeps it, and no other token.
TEST_F(CloudflareTest, ATunnelIsMadeAndFoundUnderItsPlannedNameAndItsTokensTail) {
    auto& client = start(base_seed());
    const auto id = client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname,
                                         "http://localhost:80", tokened_tags());
    ASSERT_TRUE(id.has_value()) << failure_text(id);
    const auto state = fake().state();
    ASSERT_EQ(state["tunnels"].size(), 1u);
    EXPECT_EQ(state["tunnels"][0]["name"], tailed_name);
    const auto tunnel_id = state["tunnels"][0]["id"].get<std::string>();
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{
                  "GET /accounts/acc-1/cfd_tunnel?name=" + tailed_name + "&is_deleted=false",
                  "GET /accounts/acc-1/cfd_tunnel?name=" + tunnel_name + "&is_deleted=false",
                  "POST /accounts/acc-1/cfd_tunnel",
                  "PUT /accounts/acc-1/cfd_tunnel/" + tunnel_id + "/configurations",
                  "GET /zones/zone-1/dns_records?type=CNAME&name=app.example.org",
                  "POST /zones/zone-1/dns_records",
              }));
    EXPECT_EQ(json::parse(fake().requests()[2]["body"].get<std::string>())["name"], tailed_name);

    const auto again = client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname,
                                            "http://localhost:80", tokened_tags());
    ASSERT_TRUE(again.has_value()) << failure_text(again);
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(fake().state()["tunnels"].size(), 1u);

    const auto found = probe_by_name(client, tailed_name);
    ASSERT_TRUE(found.has_value() && found->has_value()) << failure_text(found);
    const auto carried = (*found)->tags.at("dizazuzaviru:token");
    EXPECT_TRUE(resources::carries_token_text(resources::Kind::tunnel, carried, step_token));
    EXPECT_FALSE(resources::carries_token_text(resources::Kind::tunnel, carried,
                                               step_token.substr(0, step_token.size() - 1) + "e"));
}

// What stands under the planned name alone carries no token of the step, whoever made it: the
// create fails naming it before it writes anything, and the tunnel keeps its configuration. A
// step of a plan written before tunnels carried a token (its token is the planned name) still
// takes the tunnel of its name, as it always did.
TEST_F(CloudflareTest, ATunnelStandingUnderThePlannedNameAloneIsNeverTaken) {
    auto seed = base_seed();
    const json theirs = {
        {"ingress", json::array({{{"hostname", hostname}, {"service", "http://ops.internal:9000"}},
                                 {{"service", "http_status:404"}}})}};
    seed["tunnels"] = json::array(
        {{{"account", "acc-1"}, {"id", "t-ops"}, {"name", tunnel_name}, {"config", theirs}}});
    auto& client = start(seed);
    const auto refused = client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname,
                                              "http://localhost:80", tokened_tags());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "cloudflare POST cfd_tunnel tunnel: tunnel \"" + tunnel_name
                  + "\" already exists and is not this installation's (it carries no token of "
                    "this tool); nothing was written into it and it is never deleted: remove or "
                    "rename it yourself, or plan another name");
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{
                  "GET /accounts/acc-1/cfd_tunnel?name=" + tailed_name + "&is_deleted=false",
                  "GET /accounts/acc-1/cfd_tunnel?name=" + tunnel_name + "&is_deleted=false",
              }));
    const auto state = fake().state();
    ASSERT_EQ(state["tunnels"].size(), 1u);
    EXPECT_EQ(state["tunnels"][0]["config"], theirs);
    EXPECT_EQ(state["records"], json::array());

    const auto legacy = client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname,
                                             "http://localhost:80", step_tags());
    ASSERT_TRUE(legacy.has_value()) << failure_text(legacy);
    EXPECT_EQ(*legacy, "acc-1/t-ops");
}

// A look-up by name reads every page of its reply: a peer that answers an empty first page and
// the tunnel (or the zone) on the second has it found there, and the create of a tunnel an
// earlier run made reuses it and makes no second.
TEST_F(CloudflareTest, ALookUpByNameReadsThePageItsAnswerIsOn) {
    auto seed = base_seed();
    seed["tunnels"] =
        json::array({{{"account", "acc-1"}, {"id", "t-made"}, {"name", tailed_name}}});
    seed["paging"] = {{"empty_first_pages", 1}, {"empty_pages_query", "name="}};
    auto& client = start(seed);
    const auto by_name = client.tunnel_by_name("acc-1", tailed_name);
    ASSERT_TRUE(by_name.has_value() && by_name->has_value()) << failure_text(by_name);
    EXPECT_EQ((**by_name)["id"], "t-made");
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{
                  "GET /accounts/acc-1/cfd_tunnel?name=" + tailed_name + "&is_deleted=false",
                  "GET /accounts/acc-1/cfd_tunnel?name=" + tailed_name + "&is_deleted=false&page=2",
              }));
    const auto zone = client.zone_id("example.org");
    ASSERT_TRUE(zone.has_value()) << failure_text(zone);
    EXPECT_EQ(*zone, "zone-1");

    const auto made = client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname,
                                           "http://localhost:80", tokened_tags());
    ASSERT_TRUE(made.has_value()) << failure_text(made);
    EXPECT_EQ(*made, "acc-1/t-made");
    const auto state = fake().state();
    EXPECT_EQ(state["tunnels"].size(), 1u) << state.dump(1);
    EXPECT_EQ(record_lines(state),
              std::vector<std::string>{"CNAME app.example.org t-made.cfargotunnel.com"});
    for (const auto& line : fake().request_lines()) {
        EXPECT_FALSE(line.starts_with("POST /accounts/")) << line;
    }
}

TEST_F(CloudflareTest, AForeignCnameOfTheHostNameIsNeverOverwritten) {
    auto seed = base_seed();
    seed["records"] = json::array({{{"zone", "zone-1"},
                                    {"id", "rec-foreign"},
                                    {"type", "CNAME"},
                                    {"name", hostname},
                                    {"content", "shop.other-company.example"},
                                    {"proxied", true},
                                    {"comment", "theirs"}}});
    auto& client = start(seed);
    const auto id = client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname,
                                         "http://localhost:80", step_tags());
    ASSERT_FALSE(id.has_value());
    expect_masked(id);
    EXPECT_EQ(id.error().text(),
              "cloudflare POST dns_records tunnel: record app.example.org exists in zone zone-1 "
              "and is not this tunnel's (shop.other-company.example); it is never overwritten");
    const auto state = fake().state();
    EXPECT_EQ(record_lines(state),
              (std::vector<std::string>{"CNAME app.example.org shop.other-company.example"}));
    EXPECT_EQ(state["records"][0]["comment"], "theirs");
    // The tunnel was made and configured first; a re-run finds it by its name.
    ASSERT_EQ(state["tunnels"].size(), 1u);
    const auto lines = fake().request_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("POST /zones"); }),
              0);
}

TEST_F(CloudflareTest, CreateFailsWhenTheReplyHasNoTunnelId) {
    auto seed = base_seed();
    seed["faults"] = json::array({{{"method", "POST"},
                                   {"path_prefix", "/accounts/acc-1/cfd_tunnel"},
                                   {"json", {{"success", true}, {"result", {{"name", "x"}}}}}}});
    auto& client = start(seed);
    const auto id =
        client.create_tunnel("acc-1", "zone-1", tunnel_name, hostname, "http://x", step_tags());
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().text(),
              "cloudflare POST cfd_tunnel tunnel: the reply carries no tunnel id");
    EXPECT_EQ(fake().requests().size(), 2u);
}

// A tunnel that serves two host names, one CNAME pointing at it and one of the other name
// pointing elsewhere.
json seed_with_standing_tunnel() {
    auto seed = base_seed();
    seed["tunnels"] = json::array(
        {{{"account", "acc-1"},
          {"id", "tun-1"},
          {"name", tunnel_name},
          {"config",
           {{"ingress", json::array({{{"hostname", "app.example.org"}, {"service", "http://a"}},
                                     {{"hostname", "other.example.org."}, {"service", "http://b"}},
                                     {{"service", "http_status:404"}}})}}}}});
    seed["records"] = json::array({{{"zone", "zone-1"},
                                    {"id", "rec-ours"},
                                    {"type", "CNAME"},
                                    {"name", "app.example.org"},
                                    {"content", "tun-1.cfargotunnel.com"},
                                    {"proxied", true}},
                                   {{"zone", "zone-1"},
                                    {"id", "rec-theirs"},
                                    {"type", "CNAME"},
                                    {"name", "other.example.org."},
                                    {"content", "elsewhere.example.net"},
                                    {"proxied", true}}});
    return seed;
}

TEST_F(CloudflareTest, DeleteTunnelRemovesOnlyItsOwnRecordsThenItsConnectionsAndItself) {
    auto& client = start(seed_with_standing_tunnel());
    const auto deleted = client.delete_tunnel("acc-1/tun-1");
    ASSERT_TRUE(deleted.has_value()) << failure_text(deleted);
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{
                  "GET /accounts/acc-1/cfd_tunnel/tun-1",
                  "GET /accounts/acc-1/cfd_tunnel/tun-1/configurations",
                  "GET /zones?name=app.example.org",
                  "GET /zones?name=example.org",
                  "GET /zones/zone-1/dns_records?type=CNAME&name=app.example.org",
                  "DELETE /zones/zone-1/dns_records/rec-ours",
                  "GET /zones?name=other.example.org",
                  "GET /zones?name=example.org",
                  "GET /zones/zone-1/dns_records?type=CNAME&name=other.example.org.",
                  "DELETE /accounts/acc-1/cfd_tunnel/tun-1/connections",
                  "DELETE /accounts/acc-1/cfd_tunnel/tun-1?cascade=true",
              }));
    const auto state = fake().state();
    EXPECT_EQ(record_lines(state),
              (std::vector<std::string>{"CNAME other.example.org. elsewhere.example.net"}));
    EXPECT_FALSE(state["tunnels"][0]["deleted_at"].is_null());
    EXPECT_EQ(state["tunnels"][0]["connections_deleted"], 1);

    // Gone now: success after the one GET.
    const auto before = fake().requests().size();
    const auto again = client.delete_tunnel("acc-1/tun-1");
    ASSERT_TRUE(again.has_value()) << failure_text(again);
    EXPECT_EQ(fake().requests().size(), before + 1);
}

TEST_F(CloudflareTest, DeleteTunnelOfAnUnknownOrMalformedIdTouchesNothing) {
    auto& client = start(base_seed());
    const auto unknown = client.delete_tunnel("acc-1/no-such-tunnel");
    ASSERT_TRUE(unknown.has_value()) << failure_text(unknown);
    EXPECT_EQ(fake().requests().size(), 1u);

    const auto bad = client.delete_tunnel("tun\"1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(),
              R"(cloudflare DELETE cfd_tunnel tunnel: tunnel id "tun\"1" is not <account>/<id>)");
    EXPECT_EQ(fake().requests().size(), 1u);
}

TEST_F(CloudflareTest, AFailedConnectionsDeleteDoesNotStopTheTunnelDelete) {
    auto seed = seed_with_standing_tunnel();
    seed["tunnels"][0]["config"] = json{{"ingress", json::array({{{"hostname", "org"}}})}};
    seed["faults"] = json::array({{{"method", "DELETE"},
                                   {"path_prefix", "/accounts/acc-1/cfd_tunnel/tun-1/connections"},
                                   {"status", 500},
                                   {"body", "oops"}}});
    auto& client = start(seed);
    const auto deleted = client.delete_tunnel("acc-1/tun-1");
    ASSERT_TRUE(deleted.has_value()) << failure_text(deleted);
    // A one-label host name is never looked up as a zone.
    EXPECT_EQ(fake().request_lines(), (std::vector<std::string>{
                                          "GET /accounts/acc-1/cfd_tunnel/tun-1",
                                          "GET /accounts/acc-1/cfd_tunnel/tun-1/configurations",
                                          "DELETE /accounts/acc-1/cfd_tunnel/tun-1/connections",
                                          "DELETE /accounts/acc-1/cfd_tunnel/tun-1?cascade=true",
                                      }));
    EXPECT_FALSE(fake().state()["tunnels"][0]["deleted_at"].is_null());
}

TEST_F(CloudflareTest, DeleteTunnelStopsAtAFailedRecordDelete) {
    auto seed = seed_with_standing_tunnel();
    seed["faults"] = json::array(
        {{{"method", "DELETE"},
          {"path_prefix", "/zones/zone-1/dns_records/rec-ours"},
          {"status", 403},
          {"json",
           {{"success", false}, {"errors", {{{"code", 10000}, {"message", "no DNS edit"}}}}}}}});
    auto& client = start(seed);
    const auto deleted = client.delete_tunnel("acc-1/tun-1");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().text(), "cloudflare DELETE dns_records/{id} tunnel: HTTP 403 from "
                                          + fake().host() + ": 10000 no DNS edit");
    EXPECT_TRUE(fake().state()["tunnels"][0]["deleted_at"].is_null());
}

TEST_F(CloudflareTest, TunnelLookupsTreatDeletedTunnelsAsAbsent) {
    auto seed = base_seed();
    seed["tunnels"] = json::array({{{"account", "acc-1"},
                                    {"id", "t-old"},
                                    {"name", "web"},
                                    {"deleted_at", "2024-01-01T00:00:00Z"}},
                                   {{"account", "acc-1"}, {"id", "t-new"}, {"name", "web"}}});
    auto& client = start(seed);
    const auto old = client.tunnel("acc-1", "t-old");
    ASSERT_TRUE(old.has_value()) << failure_text(old);
    EXPECT_FALSE(old->has_value());
    const auto missing = client.tunnel("acc-1", "t-none");
    ASSERT_TRUE(missing.has_value()) << failure_text(missing);
    EXPECT_FALSE(missing->has_value());
    const auto by_name = client.tunnel_by_name("acc-1", "web");
    ASSERT_TRUE(by_name.has_value() && by_name->has_value()) << failure_text(by_name);
    EXPECT_EQ((**by_name)["id"], "t-new");
    // A name is one query value, never a parameter of its own.
    const auto odd = client.tunnel_by_name("acc-1", "web&is_deleted=true");
    ASSERT_TRUE(odd.has_value()) << failure_text(odd);
    EXPECT_FALSE(odd->has_value());
    EXPECT_EQ(fake().request_lines().back(),
              "GET /accounts/acc-1/cfd_tunnel?name=web%26is_deleted%3Dtrue&is_deleted=false");
}

TEST_F(CloudflareTest, TunnelsWithPrefixWalksEveryPage) {
    auto seed = base_seed();
    json tunnels = json::array();
    for (int i = 0; i < 203; ++i) {
        const auto name = i % 2 == 0 ? fmt::format("zizizoz-demo-{}", i) : fmt::format("x-{}", i);
        tunnels.push_back({{"account", "acc-1"}, {"id", fmt::format("t{}", i)}, {"name", name}});
    }
    seed["tunnels"] = tunnels;
    auto& client = start(seed);
    const auto found = client.tunnels_with_prefix("acc-1", "zizizoz-demo-");
    ASSERT_TRUE(found.has_value()) << failure_text(found);
    EXPECT_EQ(found->size(), 102u);
    EXPECT_EQ(found->front()["id"], "t0");
    EXPECT_EQ(found->back()["id"], "t202");
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{
                  "GET /accounts/acc-1/cfd_tunnel?is_deleted=false&per_page=100&page=1",
                  "GET /accounts/acc-1/cfd_tunnel?is_deleted=false&per_page=100&page=2",
                  "GET /accounts/acc-1/cfd_tunnel?is_deleted=false&per_page=100&page=3",
              }));
}

// A reply that holds no list is the failure of its listing, on the first page or a later one,
// and what earlier pages gave is never handed out as all there is.
TEST_F(CloudflareTest, AListingReplyThatHoldsNoListFailsTheListingOnAnyPage) {
    struct Reply {
        std::string name;
        json fault;
        std::string message;
    };
    const std::vector<Reply> replies = {
        {"no result",
         {{"json", {{"success", true}, {"errors", json::array()}}}},
         "HTTP 200: the result is missing, not a list; nothing was read from it"},
        {"an object",
         {{"json", {{"success", true}, {"result", json::object()}}}},
         "HTTP 200: the result is an object, not a list; nothing was read from it"},
        {"a text",
         {{"json", {{"success", true}, {"result", "[]"}}}},
         "HTTP 200: the result is a text, not a list; nothing was read from it"},
        {"an empty body", {{"body", ""}}, "HTTP 200: not JSON: "},
        {"an HTML page",
         {{"body", "<html><body>Bad gateway</body></html>"},
          {"headers", {{"Content-Type", "text/html"}}}},
         "HTTP 200: not JSON: "},
        {"a cut body",
         {{"body", R"({"success": true, "result": [{"id": "t)"}},
         "HTTP 200: not JSON: "},
        {"an empty object",
         {{"json", json::object()}},
         "HTTP 200: the reply holds no result (no \"success\": true) and names no error; nothing "
         "was read from it"},
    };
    struct Listing {
        std::string name;
        std::string path_prefix;
        std::string query; // which request of the listing gets the reply
        std::string op;
        std::function<std::string(Cloudflare&)> run; // the failure text, or "<no failure>"
        json seed;                                   // members in place of the common seed's
    };
    // Two of each, one a page: the second page of each listing is the one that fails.
    const json one_a_page = {{"max_per_page", 1}};
    const json two_records =
        json::array({{{"zone", "zone-1"},
                      {"id", "r1"},
                      {"type", "A"},
                      {"name", "a.example.org"},
                      {"content", "192.0.2.1"},
                      {"comment", "dizazuzaviru:install=demo;resource=a;tok=1"}},
                     {{"zone", "zone-1"},
                      {"id", "r2"},
                      {"type", "A"},
                      {"name", "b.example.org"},
                      {"content", "192.0.2.2"},
                      {"comment", "dizazuzaviru:install=demo;resource=b;tok=2"}}});
    const std::vector<Listing> listings = {
        {"a later page of tunnels", "/accounts/acc-1/cfd_tunnel", "page=2",
         "cloudflare GET cfd_tunnel",
         [](Cloudflare& c) { return failure_text(c.tunnels_with_prefix("acc-1", "zizizoz-")); },
         json::object()},
        {"accounts", "/accounts", "per_page=50", "cloudflare GET accounts",
         [](Cloudflare& c) { return failure_text(list_for_install(c, "demo")); }, json::object()},
        {"a later page of accounts",
         "/accounts",
         "page=2",
         "cloudflare GET accounts",
         [](Cloudflare& c) { return failure_text(list_for_install(c, "demo")); },
         {{"accounts", {{{"id", "acc-1"}}, {{"id", "acc-2"}}}},
          {"tunnels", json::array()},
          {"paging", one_a_page}}},
        {"zones", "/zones", "per_page=50", "cloudflare GET zones",
         [](Cloudflare& c) { return failure_text(list_records_for_install(c, "demo")); },
         json::object()},
        {"a later page of zones",
         "/zones",
         "page=2",
         "cloudflare GET zones",
         [](Cloudflare& c) { return failure_text(list_records_for_install(c, "demo")); },
         {{"zones",
           {{{"id", "zone-1"}, {"name", "example.org"}},
            {{"id", "zone-2"}, {"name", "example.net"}}}},
          {"tunnels", json::array()},
          {"paging", one_a_page}}},
        {"records", "/zones/zone-1/dns_records", "comment.startswith", "cloudflare GET dns_records",
         [](Cloudflare& c) { return failure_text(list_records_for_install(c, "demo")); },
         json::object()},
        {"a later page of records",
         "/zones/zone-1/dns_records",
         "page=2",
         "cloudflare GET dns_records",
         [](Cloudflare& c) { return failure_text(list_records_for_install(c, "demo")); },
         {{"records", two_records}, {"tunnels", json::array()}, {"paging", one_a_page}}},
        {"a tunnel by name", "/accounts/acc-1/cfd_tunnel", "name=", "cloudflare GET cfd_tunnel",
         [](Cloudflare& c) { return failure_text(c.tunnel_by_name("acc-1", "zizizoz-demo-1")); },
         json::object()},
    };
    json tunnels = json::array();
    for (int i = 0; i < 150; ++i) {
        tunnels.push_back({{"account", "acc-1"},
                           {"id", fmt::format("t{}", i)},
                           {"name", fmt::format("zizizoz-demo-{}", i)}});
    }
    // One fake per listing, its faults answering that listing's runs in reply order.
    for (const auto& listing : listings) {
        auto seed = base_seed();
        seed["tunnels"] = tunnels;
        seed.update(listing.seed);
        seed["faults"] = answered_with(
            replies, {{"path_prefix", listing.path_prefix}, {"query_contains", listing.query}});
        auto& client = start(seed);
        for (const auto& reply : replies) {
            SCOPED_TRACE(listing.name + ", " + reply.name);
            const auto text = listing.run(client);
            EXPECT_TRUE(text.starts_with(listing.op + " tunnel: " + reply.message)) << text;
        }
        // Every fault was met: each run reached the request it was meant for.
        const auto again = listing.run(client);
        EXPECT_EQ(again, "<no failure>") << listing.name;
    }
}

// A read by id answered with a success status whose result is not the tunnel, record or
// configuration asked for fails that read, as an error reply does: only the service's 404 says
// a thing is gone, so neither a probe nor a delete ever takes such a reply for "none", and a
// delete whose read failed sends no DELETE.
TEST_F(CloudflareTest, AReadByIdWhoseReplyIsNotItsResourceFailsAndNeverSaysNone) {
    struct Reply {
        std::string name;
        json fault;
        std::string message;   // how the failure's message begins
        std::string then = {}; // what it says after the host it names
    };
    const std::string unread = "the reply (HTTP 200) could not be read: ";
    const auto no_answer = [](std::string_view what) {
        return fmt::format(": the reply is {}, not Cloudflare's not-found answer; nothing was "
                           "read from it",
                           what);
    };
    // A page of something between the tool and Cloudflare, with the words by which Cloudflare
    // says a thing is gone: they are not Cloudflare's.
    const json page = {
        {"body", "<html><body>Tunnel not found. Record does not exist.</body></html>"},
        {"headers", {{"Content-Type", "text/html"}}}};
    const std::vector<Reply> replies = {
        {"a null result",
         {{"json", {{"success", true}, {"errors", json::array()}, {"result", nullptr}}}},
         unread},
        {"an empty result", {{"json", {{"success", true}, {"result", json::object()}}}}, unread},
        {"no result", {{"json", {{"success", true}, {"errors", json::array()}}}}, unread},
        {"a list", {{"json", {{"success", true}, {"result", json::array()}}}}, unread},
        {"another's result",
         {{"json", {{"success", true}, {"result", {{"id", "t-9"}, {"tunnel_id", "t-9"}}}}}},
         unread},
        {"an empty body", {{"body", ""}}, "HTTP 200: not JSON: "},
        {"a web page", page, "HTTP 200: not JSON: "},
        // A 404 is "gone" only in Cloudflare's own envelope: anyone else's says nothing.
        {"a gateway's 404 page",
         {{"status", 404}, {"body", page["body"]}, {"headers", page["headers"]}},
         "HTTP 404 from ",
         no_answer("an HTML page")},
        {"an empty 404", {{"status", 404}, {"body", ""}}, "HTTP 404 from ", no_answer("empty")},
        {"a 404 without Cloudflare's errors",
         {{"status", 404}, {"json", {{"success", false}, {"errors", json::array()}}}},
         "HTTP 404 from ",
         no_answer("JSON without Cloudflare's errors")},
    };
    struct Read {
        std::string name;
        std::string path; // the whole path of the request the replies answer
        std::string op;
        std::function<std::string(Cloudflare&)> run; // the failure text, or "<no failure>"
    };
    const std::vector<Read> reads = {
        {"a tunnel's probe", "/accounts/acc-1/cfd_tunnel/t-1", "cloudflare GET cfd_tunnel/{id}",
         [](Cloudflare& c) { return failure_text(probe_by_id(c, "acc-1/t-1")); }},
        {"a tunnel's read in its delete", "/accounts/acc-1/cfd_tunnel/t-1",
         "cloudflare GET cfd_tunnel/{id}",
         [](Cloudflare& c) { return failure_text(c.delete_tunnel("acc-1/t-1")); }},
        {"a tunnel's configuration read in its delete",
         "/accounts/acc-1/cfd_tunnel/t-1/configurations",
         "cloudflare GET cfd_tunnel/{id}/configurations",
         [](Cloudflare& c) { return failure_text(c.delete_tunnel("acc-1/t-1")); }},
        {"a record's probe", "/zones/zone-1/dns_records/r-1", "cloudflare GET dns_records/{id}",
         [](Cloudflare& c) { return failure_text(probe_record_by_id(c, "zone-1/r-1")); }},
        {"a record's read in its delete", "/zones/zone-1/dns_records/r-1",
         "cloudflare GET dns_records/{id}",
         [](Cloudflare& c) { return failure_text(c.delete_direct_record("zone-1/r-1")); }},
    };
    auto seed = base_seed();
    seed["tunnels"] = json::array(
        {{{"account", "acc-1"},
          {"id", "t-1"},
          {"name", "zizizoz-demo-web"},
          {"config",
           {{"ingress", json::array({{{"hostname", "web.example.org"}, {"service", "http://w:80"}},
                                     {{"service", "http_status:404"}}})}}}}});
    seed["records"] = json::array({{{"zone", "zone-1"},
                                    {"id", "r-1"},
                                    {"type", "A"},
                                    {"name", "db.example.org"},
                                    {"content", "192.0.2.1"},
                                    {"comment", "dizazuzaviru:install=demo;resource=db;tok=1"}},
                                   {{"zone", "zone-1"},
                                    {"id", "r-2"},
                                    {"type", "CNAME"},
                                    {"name", "web.example.org"},
                                    {"content", "t-1.cfargotunnel.com"},
                                    {"proxied", true},
                                    {"comment", "dizazuzaviru:install=demo;resource=web;tok=2"}}});
    for (const auto& read : reads) {
        // One fake per read, its faults answering that read's runs in reply order.
        auto faulted = seed;
        faulted["faults"] = answered_with(replies, {{"path", read.path}});
        auto& client = start(faulted);
        for (const auto& reply : replies) {
            SCOPED_TRACE(read.name + ", " + reply.name);
            const auto text = read.run(client);
            EXPECT_TRUE(text.starts_with(read.op + " tunnel: " + reply.message)) << text;
            EXPECT_NE(text.find(reply.then), std::string::npos) << text;
        }
        const auto lines = fake().request_lines();
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("DELETE");
        })) << read.name;
        const auto held = fake().state();
        EXPECT_TRUE(held["tunnels"][0]["deleted_at"].is_null()) << read.name;
        EXPECT_EQ(held["records"].size(), 2u) << read.name;
        // Every fault was met, and the read goes through once the replies are the service's.
        EXPECT_EQ(read.run(client), "<no failure>") << read.name;
    }
}

TEST_F(CloudflareTest, ATunnelListingThatNeverEndsIsStopped) {
    json page = json::array();
    for (int i = 0; i < 100; ++i) {
        page.push_back({{"id", fmt::format("t{}", i)}, {"name", "zizizoz-demo-x"}});
    }
    auto seed = base_seed();
    seed["faults"] = json::array({{{"path_prefix", "/accounts/acc-1/cfd_tunnel"},
                                   {"times", -1},
                                   {"json", {{"success", true}, {"result", page}}}}});
    auto& client = start(seed);
    const auto found = client.tunnels_with_prefix("acc-1", "zizizoz-demo-");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(),
              R"(cloudflare GET cfd_tunnel tunnel: the tunnels of account "acc-1" run past 100 )"
              R"(pages; the listing was stopped and nothing was read from it)");
    EXPECT_EQ(fake().requests().size(), 100u);
}

} // namespace
} // namespace dizazuzaviru::apply::cloudflare::tunnels_test
