#include "base/env.hpp"
#include "cloudflare/fixture.hpp"
#include "cloudflare/ingress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::cloudflare::ingress_test {
namespace {

using resources::Kind;
using testing::CloudflareTest;

const env::Lookup refused_endpoint =
    env::from_map({{std::string(endpoint_setting), "http://api.example.test/client/v4"}});

TEST(CloudflareIngress, ReadsTheEndpointOnlyWhenATokenSecretIsThere) {
    // Without a token secret nothing is read or sent, so even a refused setting is no failure.
    const auto none = any_client({{"db_password", "x"}}, refused_endpoint);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const auto probed = probe_ingress_by_token({}, refused_endpoint, Kind::tunnel, "tok");
    ASSERT_TRUE(probed);
    EXPECT_FALSE(*probed);

    const auto refused = any_client({{"cloudflare_token", "t"}}, refused_endpoint);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(endpoint_setting), std::string::npos);

    const auto fine = any_client({{"cloudflare_token", "t"}}, env::from_map({}));
    ASSERT_TRUE(fine);
    ASSERT_TRUE(*fine);
    EXPECT_EQ((*fine)->endpoint(), public_endpoint());
}

TEST(CloudflareIngress, FailsWithoutTheTokenItNeedsAndSendsNothing) {
    const auto no_token =
        provider::call_error("cloudflare DELETE cfd_tunnel/{id}", Kind::tunnel, "no token here");
    const auto removed = delete_ingress({}, refused_endpoint, Kind::tunnel, "a/b", no_token);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), no_token.text());
    const auto probed =
        probe_ingress_by_id({}, refused_endpoint, Kind::tunnel_record, "z/r", no_token);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().text(), no_token.text());

    // A create takes only the secret its step names, whatever other token secrets there are.
    const auto made = create_ingress({{"cloudflare_token", "t"}}, refused_endpoint,
                                     Kind::tunnel_record, nlohmann::json{{"token", "cf_named"}}, {},
                                     "cloudflare POST dns_records", Kind::tunnel_record);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(),
              "cloudflare POST dns_records tunnel-record: no Cloudflare API token: the secret "
              "\"cf_named\" was not handed to this run (dizazuzaviru apply|teardown|census "
              "--answers <needs.json> with overlay_answers.cf_named); nothing is done");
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
