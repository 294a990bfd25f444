// The built tool against moto through a proxy that loses one reply: the create without an
// idempotency token reaches AWS, AWS acts, and the connection closes before the answer comes
// back. Each such create reaches AWS once (the HTTP client sends it on a connection of its own
// and never again by itself, and the call layer does not send it again once AWS may have acted),
// while the requests around it keep riding kept-alive connections. The provider itself through
// the same proxy: a record's CREATE batch whose reply is lost is made once, an IAM create sent
// again after its lost reply takes what it made, carrying the step's tags, as made, and an IAM
// delete sent again after its lost reply takes the NoSuchEntity it then meets as done.

#include "live_aws/moto_suite.hpp"
#include "resources/steps.hpp"
#include "resources/tags.hpp"
#include "support/box_port.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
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

// The provider itself through the proxy, for requests that a second arrival would refuse.
class LostReplyProviderAgainstMoto : public MotoSuite {
protected:
    std::unique_ptr<testkit::KillProxy> proxy;

    void SetUp() override {
        if (peers != nullptr && peers->started()) {
            proxy = std::make_unique<testkit::KillProxy>(
                std::vector<std::string>{"--moto", peers->moto_url(), "--dlm", peers->dlm_url()});
            ASSERT_TRUE(proxy->started()) << proxy->log();
        }
        connect("zizizoz-lost02", {},
                {{"AWS_ENDPOINT_URL", proxy != nullptr ? proxy->url() : std::string()}});
    }
};

// A record's CREATE batch (record and owner TXT) whose reply is lost after Route 53 made both:
// the batch is not sent again, by the HTTP library or the call, and the owner record, carrying
// the step's token, says the step is made.
TEST_F(LostReplyProviderAgainstMoto, ARecordWhoseCreateReplyIsLostIsMadeOnce) {
    const auto zone = boto3_json(R"(import uuid
r53 = boto3.client("route53")
print(json.dumps(r53.create_hosted_zone(Name="lost.example.com",
                                        CallerReference=str(uuid.uuid4()))["HostedZone"]["Id"]))
)");
    ASSERT_TRUE(zone.is_string());
    const auto bare = zone.get<std::string>().substr(zone.get<std::string>().rfind('/') + 1);
    // A read first, so that the CREATE would ride a kept-alive connection if it were let to.
    ASSERT_TRUE(aws->record_set(bare, "api.lost.example.com", "A"));
    proxy->drop({{"method", "POST"},
                 {"path_contains", "/rrset"},
                 {"body_contains", "<Action>CREATE</Action>"}});
    const json params = {{"zone_id", bare},
                         {"name", "api.lost.example.com"},
                         {"type", "A"},
                         {"ttl", 60},
                         {"value", "203.0.113.7"}};
    const auto made =
        aws->create(resources::step("api-record", resources::Kind::dns_record, params, {}), params,
                    "tok-record", resources::tags("zizizoz-lost02", "api-record", "tok-record"));
    ASSERT_TRUE(made) << made.error().text() << proxy->log();
    EXPECT_EQ(*made, fmt::format("{}/api.lost.example.com./A", bare));
    const auto counted = proxy->counted();
    EXPECT_EQ(counted["dropped"], true) << proxy->log();
    EXPECT_EQ(counted["matched"], 1) << proxy->log();
    const auto set = aws->record_set(bare, "api.lost.example.com", "A");
    ASSERT_TRUE(set && *set);
    EXPECT_EQ((*set)->values, std::vector<std::string>{"203.0.113.7"});
}

// A role and a profile, each made by a create whose reply was lost: the call sends it again, IAM
// answers EntityAlreadyExists, and what stands carries the step's tags, so it is the step's own
// and its create goes on (the policy written, the role added) rather than failing as another's.
TEST_F(LostReplyProviderAgainstMoto, AnIamCreateWhoseReplyIsLostIsTakenAsMade) {
    const std::string name = "zizizoz-lost02-own";
    struct Case {
        std::string operation;
        resources::Kind kind;
        std::string step;
        json params;
    };
    const std::vector<Case> cases = {
        {"CreateRole",
         resources::Kind::iam_role,
         "iam-role",
         {{"name", name},
          {"path", "/dizazuzaviru/"},
          {"bucket", "zizizoz-lost02-data"},
          {"actions", {"s3:GetObject"}}}},
        {"CreateInstanceProfile",
         resources::Kind::instance_profile,
         "instance-profile",
         {{"name", name}, {"path", "/dizazuzaviru/"}, {"role_name", name}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        proxy->drop({{"action", c.operation}});
        const auto token = "tok-" + c.step;
        const auto made = aws->create(resources::step(c.step, c.kind, c.params, {}), c.params,
                                      token, resources::tags("zizizoz-lost02", c.step, token));
        ASSERT_TRUE(made) << made.error().text() << proxy->log();
        EXPECT_EQ(*made, name);
        const auto counted = proxy->counted();
        EXPECT_EQ(counted["dropped"], true) << proxy->log();
        // The lost one and the one IAM refused as already done.
        EXPECT_EQ(counted["matched"], 2) << proxy->log();
    }
    const auto seen = boto3_json(fmt::format(R"(iam = boto3.client("iam")
p = iam.get_instance_profile(InstanceProfileName="{0}")["InstanceProfile"]
print(json.dumps({{"policies": iam.list_role_policies(RoleName="{0}")["PolicyNames"],
                  "roles": [r["RoleName"] for r in p["Roles"]]}}))
)",
                                             name));
    EXPECT_EQ(seen, (json{{"policies", {"zizizoz-one-bucket"}}, {"roles", {name}}}));
}

// A role's inline policy (the one the tool writes) and a profile's role, each removed by a
// request whose reply was lost: the call sends it again, IAM answers NoSuchEntity, and that is
// the entity gone, not a stop.
TEST_F(LostReplyProviderAgainstMoto, AnIamDeleteAnsweredNoSuchEntityAfterALostReplyIsDone) {
    const auto made = boto3_json(R"(iam = boto3.client("iam")
trust = json.dumps({"Version": "2012-10-17", "Statement": [{"Effect": "Allow",
    "Principal": {"Service": "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})
for n in ("zizizoz-lost02-a", "zizizoz-lost02-b"):
    iam.create_role(RoleName=n, AssumeRolePolicyDocument=trust)
    iam.put_role_policy(RoleName=n, PolicyName="zizizoz-one-bucket", PolicyDocument=json.dumps({
        "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:GetObject",
        "Resource": "*"}]}))
iam.create_instance_profile(InstanceProfileName="zizizoz-lost02-b")
iam.add_role_to_instance_profile(InstanceProfileName="zizizoz-lost02-b",
                                 RoleName="zizizoz-lost02-b")
print(json.dumps(True))
)");
    ASSERT_EQ(made, json(true));
    struct Case {
        std::string operation;
        resources::Kind kind;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"DeleteRolePolicy", resources::Kind::iam_role, "zizizoz-lost02-a"},
        {"RemoveRoleFromInstanceProfile", resources::Kind::instance_profile, "zizizoz-lost02-b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        proxy->drop({{"action", c.operation}});
        const auto removed = aws->delete_resource(c.kind, c.name);
        EXPECT_TRUE(removed) << removed.error().text() << proxy->log();
        const auto counted = proxy->counted();
        EXPECT_EQ(counted["dropped"], true) << proxy->log();
        // The lost one and the one that found nothing left to remove.
        EXPECT_EQ(counted["matched"], 2) << proxy->log();
    }
    const auto left = boto3_json(R"(iam = boto3.client("iam")
roles = [r["RoleName"] for r in iam.list_roles()["Roles"]]
profiles = [p["InstanceProfileName"] for p in iam.list_instance_profiles()["InstanceProfiles"]]
print(json.dumps({"role": "zizizoz-lost02-a" in roles, "profile": "zizizoz-lost02-b" in profiles}))
)");
    EXPECT_EQ(left, (json{{"role", false}, {"profile", false}}));
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::lost_reply_against_moto_test
