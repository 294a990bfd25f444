#include "base/env.hpp"
#include "cloudflare/ingress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::cloudflare::ingress_test {
namespace {

using resources::Kind;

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

} // namespace
} // namespace dizazuzaviru::apply::cloudflare::ingress_test
