#include "base/env.hpp"
#include "cloudflare/fixture.hpp"
#include "cloudflare/ingress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dizazuzaviru::apply::cloudflare::ingress_test {
namespace {

using nlohmann::json;
using resources::Kind;
using testing::CloudflareTest;

const env::Lookup refused_endpoint =
    env::from_map({{std::string(endpoint_setting), "http://api.example.test/client/v4"}});

TEST(CloudflareIngress, ReadsTheEndpointOnlyWhenTheNamedSecretIsThere) {
    // Without the secret a step names nothing is read or sent, so even a refused setting is no
    // failure; a secret whose name looks like a token's is never taken for one.
    for (const auto& secret : {std::optional<std::string>(), std::optional<std::string>("cf")}) {
        const auto none = client_for({{"cloudflare_token", "x"}, {"vpn_tunnel_psk", "y"}},
                                     refused_endpoint, secret);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    Tokens no_steps;
    const auto probed = probe_ingress_by_token({{"cloudflare_token", "x"}}, refused_endpoint,
                                               no_steps, Kind::tunnel, "tok");
    ASSERT_TRUE(probed);
    EXPECT_FALSE(*probed);

    const auto refused = client_for({{"cf", "t"}}, refused_endpoint, "cf");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(endpoint_setting), std::string::npos);

    const auto fine = client_for({{"cf", "t"}}, env::from_map({}), "cf");
    ASSERT_TRUE(fine);
    ASSERT_TRUE(*fine);
    EXPECT_EQ((*fine)->endpoint(), public_endpoint());
}

TEST(CloudflareIngress, FailsWithoutTheTokenItNeedsAndSendsNothing) {
    const auto no_token =
        provider::call_error("cloudflare DELETE cfd_tunnel/{id}", Kind::tunnel, "no token here");
    const provider::Secrets secrets = {{"cloudflare_token", "t"}};
    Tokens tokens;
    tokens.set({{"overlay-db", "tok-db", {"z/r"}, "cf_named"}});
    const auto removed =
        delete_ingress(secrets, refused_endpoint, tokens, Kind::tunnel, "a/b", no_token);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), no_token.text());
    const auto probed = probe_ingress_by_id(secrets, refused_endpoint, tokens, Kind::tunnel_record,
                                            "z/r", no_token);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().text(), no_token.text());

    // A create takes only the secret its step names, whatever other token secrets there are.
    const auto made = create_ingress(secrets, refused_endpoint, tokens, Kind::tunnel_record,
                                     nlohmann::json{{"token", "cf_named"}}, {},
                                     "cloudflare POST dns_records", Kind::tunnel_record);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(),
              "cloudflare POST dns_records tunnel-record: no Cloudflare API token: the secret "
              "\"cf_named\" was not handed to this run (dizazuzaviru apply|teardown|census "
              "--answers <needs.json> with overlay_answers.cf_named); nothing is done");
}

// Two steps with two tokens, each reaching its own account and zone: the installation is listed
// once with each token, and what a token found is probed and removed with that token alone. A
// step's token not handed in leaves its part unread; steps never named, or none at all, send
// nothing.
TEST_F(CloudflareTest, ListsOncePerNamedTokenAndGoesWithEachResourcesOwn) {
    const std::string other_token = "cfTOKEN-second-8Hq2-secret";
    json seed = {{"tokens",
                  {{testing::api_token, {{"accounts", {"acc-1"}}, {"zones", {"zone-1"}}}},
                   {other_token, {{"accounts", {"acc-2"}}, {"zones", {"zone-2"}}}}}},
                 {"accounts", {{{"id", "acc-1"}}, {{"id", "acc-2"}}}},
                 {"zones",
                  {{{"id", "zone-1"}, {"name", "one.example.org"}},
                   {{"id", "zone-2"}, {"name", "two.example.org"}}}},
                 {"tunnels",
                  {{{"account", "acc-1"}, {"id", "t1"}, {"name", "zizizoz-demo-web"}},
                   {{"account", "acc-2"}, {"id", "t2"}, {"name", "zizizoz-demo-api"}}}},
                 {"records",
                  {{{"zone", "zone-2"},
                    {"id", "r2"},
                    {"type", "A"},
                    {"name", "db.two.example.org"},
                    {"content", "192.0.2.2"},
                    {"comment", "dizazuzaviru:install=demo;resource=overlay-db;tok=tok-db"}}}}};
    start(seed);
    const auto env = env::from_map({{std::string(endpoint_setting), fake().api_url()}});
    const provider::Secrets secrets = {
        {"cf_one", testing::api_token}, {"cf_two", other_token}, {"vpn_tunnel_psk", "psk"}};
    const std::vector<provider::CloudflareStep> steps = {
        {"overlay-web", "zizizoz-demo-web", {}, "cf_one"},
        {"overlay-api", "zizizoz-demo-api", {}, "cf_two"},
        {"overlay-db", "tok-db", {"zone-2/r2"}, "cf_two"},
    };
    const auto bearer_of = [&](std::size_t from) {
        std::set<std::string> out;
        const auto requests = fake().requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            out.insert(requests[i]["headers"].value("authorization", ""));
        }
        return out;
    };
    const std::set<std::string> both = {"Bearer " + testing::api_token, "Bearer " + other_token};

    Tokens tokens;
    EXPECT_TRUE(tokens.unread(secrets)) << "no steps named: nothing is known, nothing read";
    const auto unknown = list_ingress(secrets, env, tokens, Kind::tunnel, "demo");
    ASSERT_TRUE(unknown) << testing::failure_text(unknown);
    EXPECT_TRUE(unknown->empty());
    EXPECT_TRUE(fake().requests().empty());

    tokens.set(steps);
    EXPECT_FALSE(tokens.unread(secrets));
    const auto tunnels = list_ingress(secrets, env, tokens, Kind::tunnel, "demo");
    ASSERT_TRUE(tunnels) << testing::failure_text(tunnels);
    EXPECT_EQ(testing::found_ids(*tunnels), (std::vector<std::string>{"acc-1/t1", "acc-2/t2"}));
    const auto records = list_ingress(secrets, env, tokens, Kind::tunnel_record, "demo");
    ASSERT_TRUE(records) << testing::failure_text(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().id, "zone-2/r2");
    // Each token listed what it reaches (a request for another's account or zone is refused,
    // which would have failed the listing).
    EXPECT_EQ(bearer_of(0), both);

    // Each tunnel is probed and removed with its own step's token.
    const auto no_token =
        provider::call_error("cloudflare DELETE cfd_tunnel/{id}", Kind::tunnel, "no step holds it");
    for (const auto& [id, token] :
         {std::pair{"acc-1/t1", testing::api_token}, std::pair{"acc-2/t2", other_token}}) {
        SCOPED_TRACE(id);
        const auto from = fake().requests().size();
        const auto probed = probe_ingress_by_id(secrets, env, tokens, Kind::tunnel, id, no_token);
        ASSERT_TRUE(probed && *probed) << testing::failure_text(probed);
        ASSERT_TRUE(delete_ingress(secrets, env, tokens, Kind::tunnel, id, no_token));
        EXPECT_EQ(bearer_of(from), std::set<std::string>{"Bearer " + token});
    }
    EXPECT_EQ(tokens.of_client_token("zizizoz-demo-api"), "cf_two");
    EXPECT_EQ(tokens.of_step("overlay-web"), "cf_one");
    EXPECT_EQ(tokens.of_id("acc-9/t9"), std::nullopt);

    // A step's token not handed in: the other token's part is read, and the listing says it is
    // not whole.
    const provider::Secrets one_only = {{"cf_one", testing::api_token}};
    EXPECT_TRUE(tokens.unread(one_only));
    const auto from = fake().requests().size();
    ASSERT_TRUE(list_ingress(one_only, env, tokens, Kind::tunnel_record, "demo"));
    EXPECT_EQ(bearer_of(from), std::set<std::string>{"Bearer " + testing::api_token});

    // A plan without Cloudflare steps sends nothing, whatever the secrets are called.
    tokens.set({});
    EXPECT_FALSE(tokens.unread(secrets));
    const auto before = fake().requests().size();
    const auto none = list_ingress(secrets, env, tokens, Kind::tunnel, "demo");
    ASSERT_TRUE(none) << testing::failure_text(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(fake().requests().size(), before);
}

// A tunnel's create is three writes, and a run stopped after the first leaves a tunnel that
// routes nothing. Found again by its name, it is finished: its ingress and its CNAME are sent
// (never a second tunnel), and a second finish writes no second record.
TEST_F(CloudflareTest, FinishingAFoundTunnelRoutesItsHostNameOnce) {
    auto seed = testing::base_seed();
    seed["tunnels"] = {{{"account", "acc-1"}, {"id", "tun-1"}, {"name", "zizizoz-demo-web"}}};
    start(seed);
    const auto env = env::from_map({{std::string(endpoint_setting), fake().api_url()}});
    const provider::Secrets secrets = {{"cf_token", testing::api_token}};
    const nlohmann::json params = {{"token", "cf_token"},
                                   {"account", "acc-1"},
                                   {"zone", "zone-1"},
                                   {"name", "zizizoz-demo-web"},
                                   {"hostname", "app.example.org"},
                                   {"service", "http://localhost:80"}};
    const resources::Tags tags = {{"dizazuzaviru:install", "demo"},
                                  {"dizazuzaviru:resource", "overlay-web"},
                                  {"dizazuzaviru:token", "zizizoz-demo-web"}};
    const auto finish = [&] {
        return finish_ingress(secrets, env, Kind::tunnel, params, tags, "acc-1/tun-1",
                              "cloudflare POST cfd_tunnel", Kind::tunnel);
    };

    const auto finished = finish();
    ASSERT_TRUE(finished) << testing::failure_text(finished);
    EXPECT_EQ(*finished, "acc-1/tun-1");
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{
                  "PUT /accounts/acc-1/cfd_tunnel/tun-1/configurations",
                  "GET /zones/zone-1/dns_records?type=CNAME&name=app.example.org",
                  "POST /zones/zone-1/dns_records",
              }));
    const auto state = fake().state();
    ASSERT_EQ(state["tunnels"].size(), 1u);
    EXPECT_EQ(
        state["tunnels"][0]["config"]["ingress"][0],
        (nlohmann::json{{"hostname", "app.example.org"}, {"service", "http://localhost:80"}}));
    EXPECT_EQ(testkit::record_lines(state["records"]),
              std::vector<std::string>{"CNAME app.example.org tun-1.cfargotunnel.com"});

    const auto again = finish();
    ASSERT_TRUE(again) << testing::failure_text(again);
    EXPECT_EQ(fake().request_lines().size(), 5u) << "the ingress again and a look at the record";
    EXPECT_EQ(fake().state()["records"].size(), 1u);

    // A direct record is one write: found, it is whole, and nothing is asked.
    const auto record = finish_ingress(secrets, env, Kind::tunnel_record, params, tags, "zone-1/r1",
                                       "cloudflare POST dns_records", Kind::tunnel_record);
    ASSERT_TRUE(record) << testing::failure_text(record);
    EXPECT_EQ(*record, "zone-1/r1");
    // Without the secret the step names, nothing is sent; an id that is not a tunnel's neither.
    const auto no_token = finish_ingress({}, env, Kind::tunnel, params, tags, "acc-1/tun-1",
                                         "cloudflare POST cfd_tunnel", Kind::tunnel);
    ASSERT_FALSE(no_token);
    EXPECT_NE(no_token.error().text().find("the secret \"cf_token\" was not handed to this run"),
              std::string::npos)
        << no_token.error().text();
    const auto malformed = finish_ingress(secrets, env, Kind::tunnel, params, tags, "tun-1",
                                          "cloudflare POST cfd_tunnel", Kind::tunnel);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text(), "cloudflare POST cfd_tunnel tunnel: tunnel id \"tun-1\" "
                                        "is not <account>/<id>; nothing is done");
    EXPECT_EQ(fake().request_lines().size(), 5u);
}

} // namespace
} // namespace dizazuzaviru::apply::cloudflare::ingress_test
