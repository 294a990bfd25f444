// The built tool against moto through a proxy that loses one reply: the create without an
// idempotency token reaches AWS, AWS acts, and the connection closes before the answer comes
// back. Each such create reaches AWS once (the HTTP client sends it on a connection of its own
// and never again by itself, and the call layer does not send it again once AWS may have acted),
// while the requests around it keep riding kept-alive connections.

#include "live_aws/moto_suite.hpp"
#include "support/box_port.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::live_aws::lost_reply_against_moto_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The example needs' region.
constexpr std::string_view region = "eu-west-1";

class LostReplyAgainstMoto : public MotoSuite {
protected:
    testkit::Home home;
    testkit::TempDir dir;

    void SetUp() override { connect_binary(home, region); }
};

// One plan of shape (b): the first apply loses the reply of CreateSecurityGroup, the resume after
// it that of AllocateAddress, the resume after that the one of CreateLifecyclePolicy (the DLM
// fake). Each run stops at that step, failed; the request went to AWS once in that run.
TEST_F(LostReplyAgainstMoto, ACreateWithoutATokenWhoseReplyIsLostReachesAwsOnce) {
    testkit::KillProxy proxy({"--moto", peers->moto_url(), "--dlm", peers->dlm_url()});
    ASSERT_TRUE(proxy.started()) << proxy.log();
    const auto planned = plan_example(home, dir, "lost", "5a5a5a5a5a5a5a5a");
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string install = parsed(planned)["install_id"];
    const auto plan_file = home.install_dir(install) / "plan.json";
    // A run that went past its lost reply finds the box at once rather than wait for it.
    const testkit::HeldPort box(true);
    testkit::point_box_ready(plan_file, box.number());
    auto env = home.env();
    env["AWS_ENDPOINT_URL"] = proxy.url();
    env["AWS_ENDPOINT_URL_DLM"] = proxy.url();
    env["DIZAZUZAVIRU_TODAY"] = "2026-12-15";

    struct Case {
        std::string step;
        std::string operation;
        json rule;
    };
    const std::vector<Case> cases = {
        {"security-group", "CreateSecurityGroup", {{"action", "CreateSecurityGroup"}}},
        {"elastic-ip", "AllocateAddress", {{"action", "AllocateAddress"}}},
        {"snapshot-policy",
         "CreateLifecyclePolicy",
         {{"method", "POST"}, {"path_contains", "/policies"}}},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        proxy.drop(c.rule);
        const auto ran =
            proxy.run(first ? std::vector<std::string>{"apply", plan_file.string(), "--json"}
                            : std::vector<std::string>{"apply", "--resume", install, "--json"},
                      env);
        first = false;
        const auto counted = proxy.counted();
        EXPECT_EQ(counted["dropped"], true) << proxy.log();
        EXPECT_EQ(counted["matched"], 1) << proxy.log();
        // The requests before it rode kept-alive connections, as the create would have.
        EXPECT_GT(counted["reused"].get<int>(), 0) << proxy.log();

        EXPECT_EQ(ran.status, 2) << ran.err << ran.out;
        const auto doc = parsed(ran);
        json row;
        for (const auto& r : doc["resources"]) {
            if (r["id"] == c.step) {
                row = r;
            }
        }
        EXPECT_EQ(row.value("status", ""), "failed") << ran.out;
        EXPECT_NE(row.value("error", "").find(c.operation), std::string::npos) << ran.out;
    }
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::lost_reply_against_moto_test
