// Cloudflare tunnels and direct-reach records through the live AWS provider, against the
// loopback Cloudflare fake: the overlay's tunnel row created, found again, refused and deleted.
// No AWS request is made by any of these operations; the AWS endpoint points at a closed port.

#include "live_aws/live_aws.hpp"
#include "resources/ingress.hpp"
#include "resources/tags.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/peers.hpp"
#include "support/tempdir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws::cloudflare_ingress_test {
namespace {

using nlohmann::json;
using resources::Kind;

const std::string api_token = "cfTOKEN-ingress-4hQ2-secret-9Zx";
const std::string install = "zizizoz-cf0001";

// The example overlay's tunnel row with its answers put in.
const json tunnel_row = json::parse(R"({"id": "erp-tunnel", "ingress": {
    "provider": "cloudflare", "account": "acc-1", "zone": "zone-1",
    "hostname": "erp.example.com", "service": "http://localhost:8069", "token": "cf_api_token",
    "direct_record": {"name": "direct.example.com", "ttl": 300}}})");

json seed() {
    return {{"token", api_token},
            {"accounts", {{{"id", "acc-1"}, {"name", "Ops"}}}},
            {"zones", {{{"id", "zone-1"}, {"name", "example.com"}}}}};
}

class AwsCloudflareIngress : public testing::Test {
protected:
    void SetUp() override {
        DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
        const json alternative = {{"lines", json::array()}};
        const resources::IngressRow in{
            install,    "us-east-1",  alternative,          "erp",
            tunnel_row, Kind::tunnel, "overlay-erp-tunnel", "erp/erp-tunnel"};
        const std::vector<resources::Step> plan = {
            resources::step("elastic-ip", Kind::elastic_ip, json::object(), {})};
        auto made = resources::ingress_steps(in, plan, steps);
        ASSERT_TRUE(made.has_value()) << made.error();
        ASSERT_EQ(steps.size(), 2u);
        ASSERT_EQ(steps[0].kind, Kind::tunnel);
        ASSERT_EQ(steps[1].kind, Kind::tunnel_record);
    }

    // A provider handed the run's secrets and, as the engine hands them, the plan's two
    // Cloudflare steps with the provider ids their records hold.
    std::unique_ptr<LiveAws> provider(const testkit::CloudflareFake& fake,
                                      const provider::Secrets& secrets,
                                      const std::vector<std::string>& ids = {}) {
        const std::map<std::string, std::string> env = {
            {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"},
            {"AWS_ACCESS_KEY_ID", "AKIAFAKEKEY000000000"},
            {"AWS_SECRET_ACCESS_KEY", "fake-secret-key-never-real"},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"HOME", home.path().string()},
            {std::string(cloudflare::endpoint_setting), fake.api_url()}};
        auto made = LiveAws::make(install, clock, env::from_map(env));
        EXPECT_TRUE(made) << made.error().text();
        if (!made) {
            return nullptr;
        }
        (*made)->user_data_secrets(secrets);
        std::vector<provider::CloudflareStep> named;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            named.push_back(
                {steps[i].id, token_of(steps[i]),
                 i < ids.size() ? std::vector<std::string>{ids[i]} : std::vector<std::string>{},
                 steps[i].params.value("token", ""), steps[i].params.value("name", "")});
        }
        (*made)->cloudflare_steps(named);
        return std::move(*made);
    }

    // The step's tags and token as the engine hands them over.
    std::string token_of(const resources::Step& step) const {
        return fmt::format("{}-{}-{:032x}", install, step.id, 7);
    }
    resources::Tags tags_of(const resources::Step& step) const {
        return resources::step_tags(install, step, token_of(step));
    }
    Result<std::string> create(LiveAws& aws, const resources::Step& step) {
        auto params = step.params;
        if (step.kind == Kind::tunnel_record) {
            params["value"] = "203.0.113.44";
        }
        return aws.create(step, params, token_of(step), tags_of(step));
    }

    testkit::TempDir home;
    clock::TestClock clock;
    std::vector<resources::Step> steps;
};

TEST_F(AwsCloudflareIngress, ATunnelStepMakesItsRequestsInOrderAndARerunMakesNoSecondTunnel) {
    testkit::CloudflareFake fake(seed());
    auto aws = provider(fake, {{"cf_api_token", api_token}, {"admin_password", "other"}});
    ASSERT_TRUE(aws);
    const auto& tunnel = steps[0];
    const auto planned = tunnel.params["name"].get<std::string>();
    const auto token = token_of(tunnel);
    // The tunnel is made under its planned name and its token's tail.
    const auto name = planned + "_" + token.substr(token.size() - 12);

    // What the engine asks first: is there one under this step's token already?
    const auto before = aws->probe_by_token(Kind::tunnel, token);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_FALSE(*before);
    const auto id = create(*aws, tunnel);
    ASSERT_TRUE(id) << id.error().text();
    const auto tunnel_id = id->substr(id->find('/') + 1);
    EXPECT_EQ(*id, "acc-1/" + tunnel_id);
    const auto direct = create(*aws, steps[1]);
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_TRUE(direct->starts_with("zone-1/")) << *direct;

    EXPECT_EQ(fake.request_lines(),
              (std::vector<std::string>{
                  "GET /accounts?per_page=50",
                  fmt::format("GET /accounts/acc-1/cfd_tunnel?name={}&is_deleted=false", name),
                  fmt::format("GET /accounts/acc-1/cfd_tunnel?name={}&is_deleted=false", name),
                  fmt::format("GET /accounts/acc-1/cfd_tunnel?name={}&is_deleted=false", planned),
                  "POST /accounts/acc-1/cfd_tunnel",
                  fmt::format("PUT /accounts/acc-1/cfd_tunnel/{}/configurations", tunnel_id),
                  "GET /zones/zone-1/dns_records?type=CNAME&name=erp.example.com",
                  "POST /zones/zone-1/dns_records",
                  "GET /zones/zone-1/dns_records?type=A&name=direct.example.com",
                  "POST /zones/zone-1/dns_records",
              }));
    for (const auto& request : fake.requests()) {
        EXPECT_EQ(request["headers"]["authorization"], "Bearer " + api_token);
    }
    auto state = fake.state();
    ASSERT_EQ(state["tunnels"].size(), 1u);
    EXPECT_EQ(state["tunnels"][0]["name"], name);
    EXPECT_EQ(state["tunnels"][0]["config"]["ingress"],
              json::parse(R"([{"hostname": "erp.example.com", "service": "http://localhost:8069"},
                              {"service": "http_status:404"}])"));
    EXPECT_EQ(testkit::record_lines(state["records"]),
              (std::vector<std::string>{
                  fmt::format("CNAME erp.example.com {}.cfargotunnel.com", tunnel_id),
                  "A direct.example.com 203.0.113.44"}));

    // A rerun finds both again: no second tunnel, no second record.
    const auto found = aws->probe_by_token(Kind::tunnel, token);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, *id);
    const auto again = create(*aws, tunnel);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *id);
    const auto direct_again = create(*aws, steps[1]);
    ASSERT_TRUE(direct_again);
    EXPECT_EQ(*direct_again, *direct);
    state = fake.state();
    EXPECT_EQ(state["tunnels"].size(), 1u);
    EXPECT_EQ(state["records"].size(), 2u);
    const auto record = aws->probe_by_token(Kind::tunnel_record, token_of(steps[1]));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->id, *direct);
    EXPECT_EQ((*record)->tags.at("dizazuzaviru:install"), install);

    // The installation's listing sees the tunnel and its record with the install's tags.
    const auto tunnels =
        aws->describe(Kind::tunnel, {tag_is(resources::install_tag, install)}, std::nullopt);
    ASSERT_TRUE(tunnels) << tunnels.error().text();
    ASSERT_EQ(tunnels->size(), 1u);
    EXPECT_EQ((*tunnels)[0].id, *id);
    EXPECT_EQ((*tunnels)[0].tags.at("dizazuzaviru:resource"), "overlay-erp-tunnel");
}

TEST_F(AwsCloudflareIngress, ForeignRecordsAreNeverOverwritten) {
    auto with_foreign = seed();
    with_foreign["records"] = {
        testkit::foreign_record("rec-cname", "CNAME", "erp.example.com", "shop.other.example"),
        testkit::foreign_record("rec-a", "A", "direct.example.com", "198.51.100.1")};
    testkit::CloudflareFake fake(with_foreign);
    auto aws = provider(fake, {{"cf_api_token", api_token}});
    ASSERT_TRUE(aws);
    const auto tunnel = create(*aws, steps[0]);
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().text(),
              "cloudflare POST dns_records tunnel: record erp.example.com exists in zone zone-1 "
              "and is not this tunnel's (shop.other.example); it is never overwritten");
    const auto direct = create(*aws, steps[1]);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text(),
              "cloudflare POST dns_records tunnel: A record direct.example.com exists in zone "
              "zone-1 and is not this install's (198.51.100.1); it is never overwritten");
    EXPECT_EQ(testkit::record_lines(fake.state()["records"]),
              (std::vector<std::string>{"CNAME erp.example.com shop.other.example",
                                        "A direct.example.com 198.51.100.1"}));
}

TEST_F(AwsCloudflareIngress, WithoutItsSecretAStepIsRefusedBeforeAnyRequest) {
    testkit::CloudflareFake fake(seed());
    // A secret of another name, even one that looks like a Cloudflare token, is not the step's.
    auto aws = provider(fake, {{"CF_API_TOKEN", api_token}, {"cloudflare", api_token}});
    ASSERT_TRUE(aws);
    for (const auto& step : steps) {
        const auto refused = create(*aws, step);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(),
                  "cloudflare tunnel: no Cloudflare API token: the secret \"cf_api_token\" was "
                  "not handed to this run (dizazuzaviru apply|teardown|census --answers "
                  "<needs.json> with overlay_answers.cf_api_token); nothing is done");
    }
    EXPECT_TRUE(fake.request_lines().empty());

    // Without any Cloudflare secret, probes by id and deletes say so and send nothing; the
    // lookups by token and the listings find nothing.
    auto bare = provider(fake, {{"admin_password", "x"}});
    ASSERT_TRUE(bare);
    const auto probe = bare->probe_by_id(Kind::tunnel, "acc-1/t-1");
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().text(),
              "cloudflare GET cfd_tunnel/{id} tunnel: no Cloudflare API token was handed to this "
              "run (--answers <needs.json>); the tunnel cannot be probed");
    const auto no_slash = bare->probe_by_id(Kind::tunnel, "t-1");
    ASSERT_TRUE(no_slash);
    EXPECT_FALSE(*no_slash);
    const auto record_probe = bare->probe_by_id(Kind::tunnel_record, "zone-1/r-1");
    ASSERT_FALSE(record_probe);
    EXPECT_EQ(record_probe.error().text(),
              "cloudflare GET dns_records/{id} tunnel-record: no Cloudflare API token was handed "
              "to this run (--answers <needs.json>); the direct-reach record cannot be probed");
    const auto kept = bare->delete_resource(Kind::tunnel, "acc-1/t-1");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text(),
              "cloudflare DELETE cfd_tunnel/{id} tunnel: no Cloudflare API token was handed to "
              "this teardown (dizazuzaviru teardown --answers <needs.json>); the tunnel is left "
              "standing");
    const auto kept_record = bare->delete_resource(Kind::tunnel_record, "zone-1/r-1");
    ASSERT_FALSE(kept_record);
    EXPECT_EQ(kept_record.error().text(),
              "cloudflare DELETE dns_records/{id} tunnel-record: no Cloudflare API token was "
              "handed to this teardown (dizazuzaviru teardown --answers <needs.json>); the "
              "direct-reach record is left standing");
    const auto by_token = bare->probe_by_token(Kind::tunnel, "zizizoz-cf0001-erp-tunnel");
    ASSERT_TRUE(by_token);
    EXPECT_FALSE(*by_token);
    EXPECT_TRUE(fake.request_lines().empty());
}

TEST_F(AwsCloudflareIngress, RefusalsAndTransportFailuresNeverShowTheToken) {
    auto forbidding = seed();
    forbidding["faults"] = {{{"method", "GET"},
                             {"path_prefix", "/accounts/acc-1/cfd_tunnel"},
                             {"status", 403},
                             {"headers", {{"Content-Type", "text/html"}}},
                             {"body", "<html><body>Forbidden " + api_token + "</body></html>"}}};
    testkit::CloudflareFake fake(forbidding);
    auto aws = provider(fake, {{"cf_api_token", api_token}});
    ASSERT_TRUE(aws);
    const auto forbidden = create(*aws, steps[0]);
    ASSERT_FALSE(forbidden);
    EXPECT_EQ(forbidden.error().text(), "cloudflare GET cfd_tunnel tunnel: HTTP 403 from "
                                            + fake.host() + ": no error text in the reply");

    // A transport failure whose text holds the token (here the token is the loopback address
    // the failure names) shows it masked.
    fake.stop();
    auto loopback = provider(fake, {{"cf_api_token", "127.0.0.1"}});
    ASSERT_TRUE(loopback);
    const auto gone = create(*loopback, steps[0]);
    ASSERT_FALSE(gone);
    const auto text = gone.error().text();
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("cloudflare GET cfd_tunnel tunnel: <token>:")) << text;
}

TEST_F(AwsCloudflareIngress, TeardownRemovesTheTunnelAndOnlyItsOwnRecords) {
    auto with_others = seed();
    with_others["records"] = {
        testkit::foreign_record("rec-other-cname", "CNAME", "shop.example.com",
                                "shop.other.example"),
        testkit::foreign_record("rec-other-a", "A", "other.example.com", "198.51.100.2")};
    testkit::CloudflareFake fake(with_others);
    auto aws = provider(fake, {{"cf_api_token", api_token}});
    ASSERT_TRUE(aws);
    const auto tunnel = create(*aws, steps[0]);
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    const auto direct = create(*aws, steps[1]);
    ASSERT_TRUE(direct) << direct.error().text();
    ASSERT_EQ(fake.state()["records"].size(), 4u);

    // Teardown deletes last record first; the listing it checks against finds exactly these:
    // the direct record and the tunnel's CNAME, each by its owner comment.
    auto teardown = provider(fake, {{"cf_api_token", api_token}}, {*tunnel, *direct});
    ASSERT_TRUE(teardown);
    const auto records = teardown->describe(
        Kind::tunnel_record, {tag_is(resources::install_tag, install)}, std::nullopt);
    ASSERT_TRUE(records) << records.error().text();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].id, *direct);
    EXPECT_EQ((*records)[1].tags.at(std::string(resources::resource_tag)), steps[0].id);
    const auto cname = fake.state()["records"][2];
    EXPECT_EQ(cname["type"], "CNAME");
    EXPECT_EQ((*records)[1].id,
              cname["zone"].get<std::string>() + "/" + cname["id"].get<std::string>());
    ASSERT_TRUE(teardown->delete_resource(Kind::tunnel_record, *direct));
    ASSERT_TRUE(teardown->delete_resource(Kind::tunnel, *tunnel));
    const auto state = fake.state();
    EXPECT_EQ(testkit::record_lines(state["records"]),
              (std::vector<std::string>{"CNAME shop.example.com shop.other.example",
                                        "A other.example.com 198.51.100.2"}));
    ASSERT_EQ(state["tunnels"].size(), 1u);
    EXPECT_FALSE(state["tunnels"][0]["deleted_at"].is_null());

    // A second teardown finds them gone and succeeds.
    ASSERT_TRUE(teardown->delete_resource(Kind::tunnel_record, *direct));
    ASSERT_TRUE(teardown->delete_resource(Kind::tunnel, *tunnel));
    const auto probe = teardown->probe_by_id(Kind::tunnel, *tunnel);
    ASSERT_TRUE(probe);
    EXPECT_FALSE(*probe);
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::cloudflare_ingress_test
