// Resources a create made before its tags, found again by the built binary against moto: the
// runs go through the kill proxy (tests/fakes/kill_proxy.py), which ends a run right after a
// request, answers a request with a refusal of its own, or drops a reply the peer already
// acted on; and which, as Route 53 does and moto does not, refuses a second CreateHostedZone
// under a caller reference it has seen. A hosted zone stopped or refused before its tags is
// found by its caller reference when the apply resumes and when the installation is torn down;
// a bucket whose tagging was refused is found by its planned name by the rollback and by the
// teardown; the snapshot policy's default role made by a request whose reply was lost is taken
// as it stands.

#include "live_aws/moto_suite.hpp"
#include "resources/steps.hpp"
#include "support/engine_plans.hpp"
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

namespace dizazuzaviru::apply::live_aws::refound_against_moto_test {
namespace {

using nlohmann::json;
using resources::Kind;

constexpr std::string_view region = "eu-west-1";

// A peer's refusal: an internal error, the kind a service answers when it could not act.
json refusal(std::string method, std::string_view path, std::string_view query, int times,
             int after = 0) {
    return json{{"method", std::move(method)},
                {"path", path},
                {"query", query},
                {"times", times},
                {"after", after},
                {"do", "answer"},
                {"status", 500},
                {"reply", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InternalError"
                          "</Code><Message>We encountered an internal error. Please try again."
                          "</Message><RequestId>kill-proxy</RequestId></Error>"}};
}

class RefoundAgainstMoto : public MotoSuite {
protected:
    void SetUp() override { connect_binary_with_proxy(home, region, proxy); }

    // A run of the binary whose AWS requests go through the proxy, under these fault rules.
    testkit::Outcome run(std::vector<std::string> args, const json& faults = json::array()) const {
        proxy->arm(0, faults);
        return proxy->run(std::move(args), through(*proxy, home.env()));
    }

    // A plan of the steps for the installation, written where `apply` can read it.
    std::string plan_file(const std::string& install,
                          const std::vector<resources::Step>& steps) const {
        return dir.write(install + ".json", testkit::plan_of(steps, install).dump()).string();
    }

    // A confirmed teardown that says it is complete and left nothing under the tag.
    void expect_torn_down(const std::string& install) const {
        const auto down = run({"teardown", install, "--confirm", install, "--json"});
        EXPECT_EQ(down.status, 0) << down.err << down.out << proxy->log();
        const auto result = parsed(down);
        EXPECT_EQ(result.value("complete", false), true) << down.out;
        EXPECT_EQ(result.value("left_under_tag", -1), 0) << down.out;
    }

    // By zone name (with its final dot): the tags of every hosted zone of that name, one map
    // per zone. One read of moto for all of them.
    static json zones_named(const std::vector<std::string>& names) {
        return boto3_json(fmt::format(R"(r53 = boto3.client("route53")
zones = r53.list_hosted_zones()["HostedZones"]
print(json.dumps({{name: [{{t["Key"]: t["Value"] for t in r53.list_tags_for_resource(
    ResourceType="hostedzone", ResourceId=z["Id"].split("/")[-1])["ResourceTagSet"].get("Tags", [])}}
    for z in zones if z["Name"] == name] for name in {}}}))
)",
                                      json(names).dump()),
                          region);
    }

    // By bucket name: null when it does not stand, else its tags (an empty map without any).
    static json buckets_named(const std::vector<std::string>& names) {
        return boto3_json(fmt::format(R"(from botocore.exceptions import ClientError
s3 = boto3.client("s3")
def seen(name):
    try:
        s3.head_bucket(Bucket=name)
    except ClientError:
        return None
    try:
        return {{t["Key"]: t["Value"] for t in s3.get_bucket_tagging(Bucket=name)["TagSet"]}}
    except ClientError:
        return {{}}
print(json.dumps({{name: seen(name) for name in {}}}))
)",
                                      json(names).dump()),
                          region);
    }

    testkit::Home home;
    testkit::TempDir dir;
    std::unique_ptr<testkit::KillProxy> proxy;
};

// A zone stands from CreateHostedZone on and gets its tags from a second request. Stopped in
// between, or with that request refused, the zone stands untagged under the caller reference
// Route 53 keeps (so CreateHostedZone cannot be sent again): the resume finds it by that
// reference, tags it and takes it as the step's own, and a teardown instead of the resume finds
// it the same way and removes it.
TEST_F(RefoundAgainstMoto, AZoneMadeBeforeItsTagsIsFoundByItsCallerReference) {
    const json killed_after_create =
        json::array({{{"method", "POST"}, {"path", "/hostedzone$"}, {"do", "kill"}}});
    const json tagging_refused = json::array({refusal("POST", "/tags/hostedzone/", "", 3)});
    struct Case {
        std::string install;
        json faults;
        bool killed;
        bool resumed;
    };
    const Case cases[] = {
        {"zizizoz-zone01", killed_after_create, true, true},
        {"zizizoz-zone02", killed_after_create, true, false},
        {"zizizoz-zone03", tagging_refused, false, true},
        {"zizizoz-zone04", tagging_refused, false, false},
    };
    const std::string step = "overlay-zone";
    const auto domain = [](const Case& c) { return c.install + ".example.net."; };
    const auto trace = [](const Case& c) {
        return fmt::format("{}: {}, then {}", c.install,
                           c.killed ? "stopped after CreateHostedZone" : "tagging refused",
                           c.resumed ? "resumed" : "torn down");
    };
    std::vector<std::string> domains;
    for (const auto& c : cases) {
        SCOPED_TRACE(trace(c));
        domains.push_back(domain(c));
        const auto plan = plan_file(
            c.install, {resources::step(step, Kind::hosted_zone, {{"name", domain(c)}}, {})});
        const auto first = run({"apply", plan, "--json"}, c.faults);
        EXPECT_EQ(first.status, c.killed ? 128 + 9 : 2) << first.err << proxy->log();
        if (!c.killed) {
            EXPECT_EQ(parsed(first)["resources"][0]["status"], "failed") << first.out;
        }
    }
    const auto stopped = zones_named(domains);
    for (const auto& c : cases) {
        SCOPED_TRACE(trace(c));
        EXPECT_EQ(stopped[domain(c)], json::parse("[{}]")) << "one zone, untagged";
        if (c.resumed) {
            const auto again = run({"apply", "--resume", c.install, "--json"});
            EXPECT_EQ(again.status, 0) << again.err << again.out << proxy->log();
            EXPECT_EQ(parsed(again)["resources"][0]["status"], "exists") << again.out;
        }
    }
    const auto resumed = zones_named(domains);
    for (const auto& c : cases) {
        SCOPED_TRACE(trace(c));
        if (c.resumed) {
            const std::string token = home.state(c.install)["resources"][0]["token"];
            EXPECT_EQ(resumed[domain(c)], json::array({{{"dizazuzaviru:install", c.install},
                                                        {"dizazuzaviru:resource", step},
                                                        {"dizazuzaviru:token", token}}}));
        }
        expect_torn_down(c.install);
    }
    const auto after = zones_named(domains);
    for (const auto& c : cases) {
        SCOPED_TRACE(trace(c));
        EXPECT_EQ(after[domain(c)], json::array()) << "the zone is gone";
    }
}

// A bucket stands from CreateBucket on and gets its tags from PutBucketTagging. With that
// refused (a 500, three times), the rollback cannot see it by its tags and finds it by its
// planned name; when the rollback could not look it up either, the teardown does. Either way
// nothing of it is left, and the teardown's "complete" and "left_under_tag" say so.
TEST_F(RefoundAgainstMoto, ABucketWhoseTaggingWasRefusedIsFoundByItsPlannedName) {
    struct Case {
        std::string install;
        // Whether the rollback's own look-up by name is refused too (the three HeadBucket
        // requests after the create's own look before its CreateBucket and the one of the
        // rollback's look-up by tag).
        bool lookup_refused;
    };
    const Case cases[] = {{"zizizoz-bkt001", false}, {"zizizoz-bkt002", true}};
    const auto name = [](const Case& c) { return c.install + "-lake"; };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install);
        names.push_back(name(c));
        const auto plan = plan_file(
            c.install, {resources::step("bucket", Kind::bucket, {{"name", name(c)}}, {})});
        json faults = json::array({refusal("PUT", "^/" + name(c) + "/?$", "tagging", 3)});
        if (c.lookup_refused) {
            faults.push_back(refusal("HEAD", "^/" + name(c) + "/?$", "", 3, 2));
        }
        const auto applied = run({"apply", plan, "--json"}, faults);
        EXPECT_EQ(applied.status, 2) << applied.err << proxy->log();
        const auto result = parsed(applied);
        EXPECT_EQ(result["resources"][0]["status"], "failed") << applied.out;
        EXPECT_NE(result["resources"][0].value("error", "").find("PutBucketTagging"),
                  std::string::npos)
            << applied.out;
        EXPECT_EQ(home.state(c.install)["resources"][0]["status"], "failed");
    }
    // The rollback removed it, unless it could not look it up: then it stands untagged.
    const auto failed = buckets_named(names);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install);
        EXPECT_EQ(failed[name(c)], c.lookup_refused ? json::object() : json(nullptr));
        expect_torn_down(c.install);
    }
    const auto after = buckets_named(names);
    for (const auto& c : cases) {
        EXPECT_EQ(after[name(c)], json(nullptr)) << c.install << ": the bucket is gone";
    }
}

// The account's default DLM role is made by the snapshot policy's create. A lost reply to its
// CreateRole (moto made the role, the proxy dropped the answer) is sent again and refused with
// EntityAlreadyExists: the role is taken as standing, its managed policy attached, and the apply
// finishes without a second run.
TEST_F(RefoundAgainstMoto, ADefaultRoleMadeByARequestWhoseReplyWasLostIsTakenAsItStands) {
    // The role of an earlier test of this moto goes first: this run must make it.
    boto3_json(R"(iam = boto3.client("iam")
name = "AWSDataLifecycleManagerDefaultRole"
try:
    for p in iam.list_attached_role_policies(RoleName=name)["AttachedPolicies"]:
        iam.detach_role_policy(RoleName=name, PolicyArn=p["PolicyArn"])
    iam.delete_role(RoleName=name)
except iam.exceptions.NoSuchEntityException:
    pass
print(json.dumps(None))
)");
    const std::string install = "zizizoz-dlm001";
    json params = {{"description", "daily snapshots of the data volume"},
                   {"target_tag", {{"key", "dizazuzaviru:token"}, {"value", "vol-token"}}},
                   {"interval_hours", 24},
                   {"retain_count", 7},
                   {"execution_role_arn", nullptr}};
    const auto plan =
        plan_file(install, {resources::step("snapshot-policy", Kind::snapshot_policy, params, {})});
    const json lost_reply =
        json::array({{{"method", "POST"}, {"body", "Action=CreateRole"}, {"do", "drop"}}});

    const auto applied = run({"apply", plan, "--json"}, lost_reply);
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out << proxy->log();
    EXPECT_EQ(parsed(applied)["resources"][0]["status"], "created") << applied.out;
    EXPECT_EQ(
        boto3_json(R"(iam = boto3.client("iam")
print(json.dumps([p["PolicyArn"] for p in iam.list_attached_role_policies(
    RoleName="AWSDataLifecycleManagerDefaultRole")["AttachedPolicies"]]))
)"),
        json::array({"arn:aws:iam::aws:policy/service-role/AWSDataLifecycleManagerServiceRole"}));
    expect_torn_down(install);
}

// The ZizizOZ executable makes a tenant's instance under its own tags (zizizoz:system and
// zizizoz:tenant), never this tool's, and records it in its journal only afterwards. A tenant
// create stopped in between (the stand-in makes the instance and kills the tool) leaves the
// record "creating" with nothing a journal or an install tag leads to: the teardown finds the
// instance by the executable's tags for this system and tenant, and since the executable holds
// no journal to destroy it by, terminates it itself. An instance that cannot be terminated
// keeps the teardown from saying it is complete.
TEST_F(RefoundAgainstMoto, ATenantCreateStoppedBeforeItsJournalIsFoundByTheExecutablesTags) {
    struct Case {
        std::string install;
        bool protected_instance;
    };
    const Case cases[] = {{"zizizoz-tnt01", false}, {"zizizoz-tnt02", true}};
    const auto tenant_instances = [](const std::string& system) {
        return boto3_json(fmt::format(R"(ec2 = boto3.client("ec2")
out = []
for r in ec2.describe_instances(Filters=[{{"Name": "tag:zizizoz:system", "Values": ["{}"]}}])[
        "Reservations"]:
    for i in r["Instances"]:
        out.append([i["InstanceId"], i["State"]["Name"]])
print(json.dumps(out))
)",
                                      system),
                          region);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install + (c.protected_instance ? ": termination refused" : ""));
        std::string system = c.install;
        std::erase(system, '-');
        const json params = {{"system_key", system},
                             {"tenant_key", "t1"},
                             {"region", region},
                             {"availability_zone", "eu-west-1a"},
                             {"ingress_cidr", "172.31.0.0/16"},
                             {"instance_sku", "t3.micro"},
                             {"estate_key", c.install},
                             {"estate_address", "10.0.0.5"}};
        const auto plan =
            plan_file(c.install, {resources::step("tenant-1", Kind::tenant, params, {})});
        proxy->arm(0);
        const auto env = through(
            *proxy, home.env({{"ZIZIZOZ_BIN",
                               std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/zizizoz_standin.sh"},
                              {"ZIZIZOZ_STANDIN_PYTHON", testkit::python_for(testkit::Peer::boto3)},
                              {"ZIZIZOZ_STANDIN_PROTECTED", c.protected_instance ? "1" : "0"}}));
        auto killing = env;
        killing["ZIZIZOZ_STANDIN_KILL"] = "1";
        const auto killed = proxy->run({"apply", plan, "--json"}, killing);
        ASSERT_EQ(killed.status, 128 + 9) << killed.err << killed.out;
        EXPECT_EQ(home.state(c.install)["resources"][0]["status"], "creating");
        const auto made = tenant_instances(system);
        ASSERT_EQ(made.size(), 1u) << made.dump();
        const std::string instance = made[0][0];
        EXPECT_FALSE(std::filesystem::exists(home.install_dir(c.install) / "estate" / "tenants"
                                             / "t1" / "create-journal.json"));

        const auto down =
            proxy->run({"teardown", c.install, "--confirm", c.install, "--json"}, env);
        const auto result = parsed(down);
        const auto& rows = result["resources"];
        ASSERT_EQ(rows.size(), 1u) << down.out << down.err;
        EXPECT_EQ(rows[0]["id"], "tenant-1");
        EXPECT_EQ(rows[0]["kind"], "tenant");
        EXPECT_EQ(rows[0]["provider_id"], instance);
        const auto after = tenant_instances(system);
        if (c.protected_instance) {
            EXPECT_EQ(down.status, 2) << down.err << down.out;
            EXPECT_EQ(result["complete"], false) << down.out;
            EXPECT_EQ(rows[0]["status"], "failed");
            EXPECT_NE(rows[0]["error"].get<std::string>().find(
                          fmt::format("the instance {} of tenant \"t1\" of system \"{}\", which "
                                      "no journal of the ZizizOZ executable records, could not be "
                                      "terminated",
                                      instance, system)),
                      std::string::npos)
                << rows[0]["error"];
            EXPECT_EQ(home.state(c.install)["resources"][0]["status"], "creating");
            EXPECT_EQ(after, json::array({{instance, "stopped"}}));
        } else {
            EXPECT_EQ(down.status, 0) << down.err << down.out;
            EXPECT_EQ(result["complete"], true) << down.out;
            EXPECT_EQ(result["left_under_tag"], 0) << down.out;
            EXPECT_EQ(rows[0]["status"], "deleted");
            EXPECT_EQ(home.state(c.install)["resources"][0]["status"], "deleted");
            EXPECT_EQ(after, json::array({{instance, "terminated"}}));
        }
    }
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::refound_against_moto_test
