// The AWS provider against the patched moto and the DLM fake: instance operations, boot
// diagnostics, the installation listing and the harness's own count.

#include "live_aws/live_aws.hpp"
#include "live_aws/moto_suite.hpp"
#include "support/aws_harness.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/peers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws::against_moto_test {
namespace {

using nlohmann::json;
using resources::Kind;

class AwsAgainstMoto : public MotoSuite {
protected:
    void SetUp() override { connect("zizizoz-moto01"); }

    // Uses EXPECT because gtest's ASSERT macros need a void function; after a failed launch the
    // test still goes on with the bad id.
    std::string run_instance(const std::map<std::string, std::string>& tags = {}) {
        const auto id = peers->run_instance(tags);
        EXPECT_TRUE(id.starts_with("i-")) << "run_instances failed: " << peers->log();
        return id;
    }
};

TEST_F(AwsAgainstMoto, InstanceOperationsOnARunningInstance) {
    const auto id = run_instance();
    const auto facts = aws->instance_facts(id);
    ASSERT_TRUE(facts) << facts.error().text();
    // Two layers: the outer result holds an error, the inner optional is empty for an instance
    // that does not exist. Both must hold before the double dereference below.
    ASSERT_TRUE(*facts);
    EXPECT_EQ((**facts)["state"], "running");
    EXPECT_TRUE((**facts)["private"].is_string());
    EXPECT_TRUE((**facts)["zone"].get<std::string>().starts_with("us-east-1"));

    const auto address = aws->address_of(Kind::instance, id);
    ASSERT_TRUE(address) << address.error().text();
    EXPECT_EQ(*address, (**facts)["private"].get<std::string>());

    // value_or turns a failed call into an empty optional, so an error shows up as a mismatch with
    // "running", without its text.
    EXPECT_EQ(aws->instance_state(id).value_or(std::nullopt), "running");
    ASSERT_TRUE(aws->instance_stop(id));
    const auto stopped = aws->instance_state(id);
    ASSERT_TRUE(stopped) << stopped.error().text();
    ASSERT_TRUE(*stopped);
    // EC2 stops an instance asynchronously, so the transitional state is accepted too.
    EXPECT_TRUE(**stopped == "stopped" || **stopped == "stopping") << **stopped;
    ASSERT_TRUE(aws->instance_start(id));
    EXPECT_EQ(aws->instance_state(id).value_or(std::nullopt), "running");

    // A well-formed id that was never launched is a successful answer with no value, not an error.
    const auto unknown = aws->instance_state("i-0123456789abcdef0");
    ASSERT_TRUE(unknown) << unknown.error().text();
    EXPECT_FALSE(*unknown);
    const auto no_facts = aws->instance_facts("i-0123456789abcdef0");
    ASSERT_TRUE(no_facts);
    EXPECT_FALSE(*no_facts);
}

TEST_F(AwsAgainstMoto, BootDiagnosticsReadTheConsoleAndTheRegistration) {
    const auto id = run_instance();
    std::string console;
    for (int i = 1; i <= 30; ++i) {
        console += fmt::format("cloud-init line {}\r\n", i);
    }
    // A lone 0xff is never valid UTF-8; the tail must hold U+FFFD (EF BF BD) in its place. The
    // space after it also ends the hex escape.
    console += "bad byte \xff end\n";
    peers->set_console(id, console);

    const auto running = aws->boot_diagnostics(id, std::string("ssm"));
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_EQ(running->state, "running");
    EXPECT_EQ(running->console, "read");
    ASSERT_EQ(running->console_tail.size(), 12u);
    EXPECT_EQ(running->console_tail.front(), "cloud-init line 20");
    EXPECT_EQ(running->console_tail.back(), "bad byte \xEF\xBF\xBD end");
    EXPECT_EQ(running->channel, "registered");
    EXPECT_FALSE(running->system_status.empty());

    ASSERT_TRUE(aws->instance_stop(id));
    const auto stopped = aws->boot_diagnostics(id, std::string("ssm"));
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(stopped->channel, "not registered");
    EXPECT_TRUE(stopped->state == "stopped" || stopped->state == "stopping");

    peers->set_console(id, "");
    // Without a channel name the channel field stays empty, and a console with no output is
    // explained in its own field while the call still succeeds.
    const auto silent = aws->boot_diagnostics(id, std::nullopt);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->console, "not read: GetConsoleOutput returned no output yet (EC2 posts the "
                               "console a few minutes after boot)");
    EXPECT_EQ(silent->channel, "");
}

TEST_F(AwsAgainstMoto, AFreshInstallationListsNothingAndNotesTheUnreadTunnels) {
    const auto listed = aws->list_by_tag("zizizoz-fresh1");
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(listed->empty());
    // Read after the listing, which leaves the note: an empty list alone would not tell that
    // tunnels were never looked at.
    EXPECT_EQ(aws->unread(),
              (std::vector<std::string>{"tunnel: not read (no Cloudflare API token given; pass "
                                        "--answers <needs.json> with the overlay's secret)"}));
    EXPECT_EQ(peers->count_tagged("zizizoz-fresh1"), json::parse(R"({"total":0})"));
}

TEST_F(AwsAgainstMoto, TheListingAndTheCountSeeWhatCarriesTheTag) {
    const auto id = run_instance({{"dizazuzaviru:install", "zizizoz-listed"},
                                  {"dizazuzaviru:resource", "box"},
                                  {"dizazuzaviru:token", "tok-box"}});
    // The policy carries the install tag alone, without resource or token tags, so the listing and
    // the count must find it by that one tag.
    const auto policy = peers->boto3(R"(import boto3
dlm = boto3.client("dlm")
reply = dlm.create_lifecycle_policy(
    ExecutionRoleArn="arn:aws:iam::123456789012:role/dlm", Description="snapshots", State="ENABLED",
    PolicyDetails={"ResourceTypes": ["VOLUME"], "TargetTags": [{"Key": "k", "Value": "v"}],
                   "Schedules": [{"Name": "daily", "CreateRule": {"Interval": 24, "IntervalUnit": "HOURS"},
                                  "RetainRule": {"Count": 7}}]},
    Tags={"dizazuzaviru:install": "zizizoz-listed"})
print(reply["PolicyId"])
)");
    ASSERT_EQ(policy.status, 0) << policy.err;
    const auto listed = aws->list_by_tag("zizizoz-listed");
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].kind, Kind::instance);
    EXPECT_EQ((*listed)[0].id, id);
    EXPECT_EQ((*listed)[0].tags.at("dizazuzaviru:token"), "tok-box");
    EXPECT_EQ((*listed)[1].kind, Kind::snapshot_policy);
    // A prefix match, because Python's print ends the id with a newline.
    EXPECT_TRUE(policy.out.starts_with((*listed)[1].id));
    EXPECT_EQ(peers->count_tagged("zizizoz-listed"),
              json::parse(R"({"instance":1,"snapshot-policy":1,"total":2})"));

    // With the token that the installation's tunnel step names handed in, the tunnels are read
    // too (here from the loopback fake, which holds none of this installation) and the note goes;
    // an answer no step names is never sent.
    testkit::CloudflareFake cloudflare(
        {{"token", "cf-secret"}, {"accounts", {{{"id", "acc-1"}}}}, {"zones", json::array()}});
    // A copy, so the fixture's own provider keeps its settings while this second one is pointed at
    // the fake.
    auto env = peers->env();
    env[std::string(cloudflare::endpoint_setting)] = cloudflare.api_url();
    auto with_cloudflare = LiveAws::make("zizizoz-listed", clock, env::from_map(env),
                                         Options{.jitter = [] { return 0.0; }});
    ASSERT_TRUE(with_cloudflare) << with_cloudflare.error().text();
    (*with_cloudflare)
        ->user_data_secrets({{"cf_api_token", "cf-secret"}, {"cloudflare_token", "not-this-one"}});
    (*with_cloudflare)
        ->cloudflare_steps({{"overlay-web", "zizizoz-zizizoz-listed-web", {}, "cf_api_token"}});
    // Secrets and steps are both set before this listing: the step names cf_api_token, which
    // selects cf-secret, the token the fake was seeded with.
    const auto with_token = (*with_cloudflare)->list_by_tag("zizizoz-listed");
    ASSERT_TRUE(with_token) << with_token.error().text();
    EXPECT_EQ(with_token->size(), 2u);
    EXPECT_TRUE((*with_cloudflare)->unread().empty());
    // One account gives one tunnel request, and the empty zone list leads to no request per zone.
    EXPECT_EQ(cloudflare.request_lines(),
              (std::vector<std::string>{
                  "GET /accounts?per_page=50",
                  "GET /accounts/acc-1/cfd_tunnel?is_deleted=false&per_page=100&page=1",
                  "GET /zones?per_page=50"}));
}

TEST_F(AwsAgainstMoto, SettlingOfATerminatedInstanceNeedsNoWait) {
    const auto id = run_instance();
    const auto ended = peers->boto3(fmt::format(
        "import boto3\nboto3.client('ec2').terminate_instances(InstanceIds=['{}'])\n", id));
    ASSERT_EQ(ended.status, 0) << ended.err;
    // The instance was ended behind the provider's back, so the wait must read its state itself
    // and take terminated as settled. An empty sleep list shows that the first look was enough.
    ASSERT_TRUE(aws->wait_until(id));
    EXPECT_TRUE(clock.sleeps().empty());
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::against_moto_test
