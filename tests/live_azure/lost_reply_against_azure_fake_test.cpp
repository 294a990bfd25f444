// The built tool with the live Azure provider through proxies that lose one reply: a request
// whose second arrival would do something again (the Run Command PUT that starts a post-install
// script, a Cloudflare POST that makes a tunnel or a record) reaches its peer, the peer acts,
// and the connection closes before the answer comes back. Each reaches its peer once: the HTTP
// client sends it on a connection of its own and never again by itself, and the step fails with
// the lost reply, while the requests around it keep riding kept-alive connections.

#include "support/azure_suite.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/held_port.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::live_azure::lost_reply_against_azure_fake_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class LostReplyAgainstAzureFake : public testkit::AzureFakeToolSuite {
protected:
    testkit::TempDir dir;
};

// One plan of shape (b) with the example overlay: the first apply loses the reply of the
// post-install step's Run Command PUT, the resume after it that of the tunnel's POST, the resume
// after that the one of the direct record's POST. Each run stops there, and the request reached
// its peer once in that run.
TEST_F(LostReplyAgainstAzureFake, AWriteThatWouldActAgainWhoseReplyIsLostReachesItsPeerOnce) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string secret = "cfTOKEN-lost-reply-7Hq2-never-written-9Zx";
    testkit::CloudflareFake cloudflare(testkit::example_seed(secret));
    testkit::KillProxy resource_manager({"--upstream", fake().url()});
    testkit::KillProxy cloudflare_api({"--upstream", cloudflare.api_url()});
    ASSERT_TRUE(resource_manager.started()) << resource_manager.log();
    ASSERT_TRUE(cloudflare_api.started()) << cloudflare_api.log();
    auto env = home.env();
    env["DIZAZUZAVIRU_AZURE_ARM_URL"] = resource_manager.url();
    env["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = cloudflare_api.url() + "/client/v4";

    const testkit::HeldPort box(true);
    const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    const auto [needs_path, answers] =
        testkit::write_example_answers(dir, examples / "needs-azure.json", secret);
    const auto prices = dir / "prices";
    fs::copy(examples / "prices", prices, fs::copy_options::recursive);
    const auto planned =
        home.run({"plan", needs_path.string(), "--shape", "b", "--name", "lost", "--token-seed",
                  "0123456789abcdef", "--offline", "--price-cache", prices.string(), "--overlay",
                  (examples / "overlay-drovik-erp.json").string(), "--json"},
                 {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string install = json::parse(planned.out)["install_id"];
    const auto plan_file = home.install_dir(install) / "plan.json";
    auto plan = json::parse(testkit::slurp(plan_file));
    for (auto& step : plan["resources"]) {
        if (step["kind"] == "vm-ready") {
            step["parameters"]["port"] = box.number();
        }
    }
    std::ofstream(plan_file, std::ios::trunc) << plan.dump(2);
    // The tool asks for tokens of the endpoint it is given, the proxy.
    fake().script({{"settings", {{"resource_manager_urls", {resource_manager.url()}}}},
                   {"run_commands",
                    {{{"name", "dizazuzaviru-erp-schema"},
                      {"states", {"Succeeded"}},
                      {"exit_code", 0},
                      {"output", "schema erp ready\n"}}}}});

    // Where each run stops: `failed` is the step whose row says so, none where the lost reply
    // leaves the provider unavailable and the run ends with that on standard error alone.
    struct Case {
        testkit::KillProxy& proxy;
        json rule;
        std::string said;
        std::optional<std::string> failed;
    };
    const std::vector<Case> cases = {
        {resource_manager,
         {{"method", "PUT"}, {"path_contains", "/runCommands/dizazuzaviru-erp-schema"}},
         "dizazuzaviru: run-after-install: provider unavailable: PUT ",
         std::nullopt},
        {cloudflare_api,
         {{"method", "POST"}, {"path_contains", "/cfd_tunnel"}},
         "dizazuzaviru: apply stopped at overlay-erp-tunnel;",
         "overlay-erp-tunnel"},
        // The resume first finishes the tunnel the lost reply left, whose CNAME goes to the same
        // path: the direct record is the A record.
        {cloudflare_api,
         {{"method", "POST"},
          {"path_contains", "/dns_records"},
          {"body_contains", R"("type":"A")"}},
         "dizazuzaviru: apply stopped at overlay-erp-tunnel-direct;",
         "overlay-erp-tunnel-direct"},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.dump());
        resource_manager.arm(0);
        cloudflare_api.arm(0);
        c.proxy.drop(c.rule);
        const auto ran = resource_manager.run(
            first ? std::vector<std::string>{"apply", plan_file.string(), "--answers",
                                             answers.string(), "--json"}
                  : std::vector<std::string>{"apply", "--resume", install, "--answers",
                                             answers.string(), "--json"},
            env);
        first = false;
        const auto counted = c.proxy.counted();
        EXPECT_EQ(counted["dropped"], true) << c.proxy.log() << ran.err;
        EXPECT_EQ(counted["matched"], 1) << c.proxy.log();
        // The requests before it rode kept-alive connections, as this one would have.
        EXPECT_GT(counted["reused"].get<int>(), 0) << c.proxy.log();

        EXPECT_EQ(ran.status, 2) << ran.err << ran.out;
        EXPECT_EQ(ran.err.rfind(c.said, 0), 0u) << ran.err;
        if (c.failed) {
            const auto doc = json::parse(ran.out, nullptr, false);
            ASSERT_TRUE(doc.is_object()) << ran.out << ran.err;
            std::string status;
            for (const auto& row : doc.value("resources", json::array())) {
                if (row.value("id", "") == *c.failed) {
                    status = row.value("status", "");
                }
            }
            EXPECT_EQ(status, "failed") << ran.out;
        }
        EXPECT_EQ(ran.out.find(secret), std::string::npos);
        EXPECT_EQ(ran.err.find(secret), std::string::npos);
    }
}

} // namespace
} // namespace dizazuzaviru::apply::live_azure::lost_reply_against_azure_fake_test
