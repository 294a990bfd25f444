// The built tool against moto through a proxy that answers chosen requests itself, with a success
// status and a body that is no AWS reply: empty, or a web page such as a captive portal or a load
// balancer sends. Each such reply is the failure of the call that met it: an apply stops naming
// the call, not a cause the reply never gave; a census and a teardown stop rather than take a
// standing role, profile, attachment or tenant for gone; a plan's quota reading is "not read"
// rather than "0 in use". The next run, with the peer's own replies, finishes.

#include "live_aws/moto_suite.hpp"
#include "resources/steps.hpp"
#include "support/box_port.hpp"
#include "support/engine_plans.hpp"
#include "support/held_port.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::live_aws::unreadable_reply_against_moto_test {
namespace {

using nlohmann::json;
using resources::Kind;

// The example needs' region.
constexpr std::string_view region = "eu-west-1";

// A web page that carries the words by which AWS says a resource is gone.
constexpr std::string_view portal_page =
    "<!DOCTYPE html><html><head><title>Sign in</title></head><body><p>NoSuchEntity "
    "InvalidInstanceID.NotFound InvalidVolume.NotFound: sign in to the network to "
    "continue</p></body></html>";

// The two ways a reply is garbled, and the words the call's failure names it by.
struct Garble {
    std::string name;
    std::string body;
    std::string content_type;
    std::string named;
};
const Garble garbles[] = {
    {"an empty reply", "", "application/xml", "is empty, not a <"},
    {"an HTML page", std::string(portal_page), "text/html; charset=utf-8",
     "is an HTML page, not a <"},
};

// The proxy's rule: every request that matches `match` (an action, a body text, "after") is
// answered by the proxy, with status 200 and the garbled body, on each of its tries.
json garbled(json match, const Garble& garble) {
    match["do"] = "answer";
    match["status"] = 200;
    match["reply"] = garble.body;
    match["content_type"] = garble.content_type;
    match["times"] = 1000;
    return json::array({match});
}

// The row of a result document for a step; an empty object when there is none.
json row_of(const json& result, const std::string& step) {
    if (result.is_object() && result.contains("resources")) {
        for (const auto& row : result["resources"]) {
            if (row.value("id", "") == step) {
                return row;
            }
        }
    }
    return json::object();
}

class UnreadableReplyAgainstMoto : public MotoSuite {
protected:
    void SetUp() override { connect_binary_with_proxy(home, region, proxy); }

    // A run of the binary whose AWS requests go through the proxy, under these fault rules.
    testkit::Outcome run(std::vector<std::string> args, const json& faults = json::array(),
                         testkit::Home::Env more = {}) const {
        proxy->arm(0, faults);
        more["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
        return proxy->run(std::move(args), through(*proxy, home.env(std::move(more))));
    }

    // `plan` of the example needs, shape (b), through the proxy, so that its quota readings meet
    // the proxy's replies.
    testkit::Outcome plan(const std::string& name, const std::string& seed,
                          const json& faults = json::array()) const {
        return run(example_plan_args(dir, name, seed), faults);
    }

    // The record of a step in the installation's state; an empty object when there is none.
    json record_of(const std::string& install, const std::string& step) const {
        return row_of(home.state(install), step);
    }

    // The status of a step's record in the installation's state.
    std::string status_of(const std::string& install, const std::string& step) const {
        const auto record = record_of(install, step);
        return record.empty() ? "(no record)" : record.value("status", "");
    }

    // A confirmed teardown of `install` whose probe of `step` by `operation` meets `garble`
    // (the rules `faults`): it fails naming the probe and what the reply is, is not complete,
    // takes the step's resource for anything but absent, and leaves its record created.
    void expect_teardown_stopped_at_probe(const std::string& install, const std::string& step,
                                          const std::string& operation, const Garble& garble,
                                          const json& faults, testkit::Home::Env more = {}) const {
        const auto down =
            run({"teardown", install, "--confirm", install, "--json"}, faults, std::move(more));
        EXPECT_EQ(down.status, 2) << down.err << down.out;
        if (!down.out.empty()) {
            const auto result = parsed(down);
            EXPECT_EQ(result.value("complete", true), false) << down.out;
            EXPECT_NE(row_of(result, step).value("status", ""), "absent") << down.out;
        }
        EXPECT_NE(down.err.find("probe-by-id: " + operation), std::string::npos) << down.err;
        EXPECT_NE(down.err.find(garble.named), std::string::npos) << down.err;
        EXPECT_EQ(status_of(install, step), "created");
    }

    std::unique_ptr<testkit::KillProxy> proxy;
    testkit::Home home;
    testkit::TempDir dir;
};

// One installation of shape (b) meets garbled replies at each call the items below name: while
// it is applied, taken stock of, torn down, and while a plan's quotas are read. No run answers
// from a garbled reply; each next run with moto's own replies goes on from where the last one
// stopped.
TEST_F(UnreadableReplyAgainstMoto, AGarbledReplyIsTheFailureOfItsCallAndTheNextRunFinishes) {
    const auto planned = plan("garbled", "6b6b6b6b6b6b6b6b");
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string install = parsed(planned)["install_id"];
    const auto plan_file = home.install_dir(install) / "plan.json";
    const testkit::HeldPort box(true);
    testkit::point_box_ready(plan_file, box.number());

    {
        SCOPED_TRACE("apply: the network and image look-ups of a create");
        struct Case {
            std::string operation;
            std::string step;
            // What a misread reply would have named as the cause.
            std::string wrong_cause;
        };
        const Case cases[] = {
            {"DescribeVpcs", "security-group", "has no default VPC"},
            {"DescribeRouteTables", "s3-endpoint", "has no main route table"},
            {"DescribeImages", "instance", "matches"},
        };
        bool first = true;
        for (const auto& c : cases) {
            for (const auto& garble : garbles) {
                SCOPED_TRACE(c.operation + ", " + garble.name);
                const auto ran =
                    run(first ? std::vector<std::string>{"apply", plan_file.string(), "--json"}
                              : std::vector<std::string>{"apply", "--resume", install, "--json"},
                        garbled({{"action", c.operation}}, garble));
                first = false;
                EXPECT_EQ(ran.status, 2) << ran.err << ran.out;
                const auto row = row_of(parsed(ran), c.step);
                EXPECT_EQ(row.value("status", ""), "failed") << ran.out;
                const std::string error = row.value("error", "");
                EXPECT_NE(error.find(fmt::format("the reply to {} {}", c.operation, garble.named)),
                          std::string::npos)
                    << error;
                EXPECT_EQ(ran.out.find(c.wrong_cause), std::string::npos) << ran.out;
                EXPECT_EQ(ran.err.find(c.wrong_cause), std::string::npos) << ran.err;
            }
        }
        const auto finished = run({"apply", "--resume", install, "--json"});
        ASSERT_EQ(finished.status, 0) << finished.err << finished.out << proxy->log();
    }

    {
        SCOPED_TRACE("census: the role and the instance profile");
        for (const std::string operation : {"GetRole", "GetInstanceProfile"}) {
            for (const auto& garble : garbles) {
                SCOPED_TRACE(operation + ", " + garble.name);
                const auto census =
                    run({"census", install, "--json"}, garbled({{"action", operation}}, garble));
                EXPECT_EQ(census.status, 2) << census.out;
                EXPECT_EQ(census.out, "");
                EXPECT_NE(census.err.find("list-by-tag: " + operation), std::string::npos)
                    << census.err;
                EXPECT_NE(census.err.find(garble.named), std::string::npos) << census.err;
            }
        }
        const auto census = run({"census", install, "--json"});
        ASSERT_EQ(census.status, 0) << census.err;
        const auto listing = parsed(census);
        EXPECT_EQ(listing["by_kind"].value("iam-role", 0), 1) << census.out;
        EXPECT_EQ(listing["by_kind"].value("instance-profile", 0), 1) << census.out;
    }

    {
        SCOPED_TRACE("teardown: the attachment, the instance profile and the role");
        const auto stands = [&](const std::string& step) {
            const std::string id = record_of(install, step).value("provider_id", "");
            return boto3_json(fmt::format(R"(from botocore.exceptions import ClientError
step, id = {}, {}
try:
    if step == "volume-attachment":
        volume, instance = id.split("@")
        v = boto3.client("ec2").describe_volumes(VolumeIds=[volume])["Volumes"][0]
        print(json.dumps(any(a["InstanceId"] == instance for a in v.get("Attachments", []))))
    elif step == "instance-profile":
        boto3.client("iam").get_instance_profile(InstanceProfileName=id)
        print(json.dumps(True))
    else:
        boto3.client("iam").get_role(RoleName=id)
        print(json.dumps(True))
except ClientError:
    print(json.dumps(False))
)",
                                          json(step).dump(), json(id).dump()),
                              region);
        };
        struct Case {
            std::string what;
            json match;
            std::string operation;
            std::string step;
        };
        // In the order the walk meets them, last record first. The listing reads the one
        // profile and the one role too (the census above met the page there); "after" lets that
        // read pass, so that the walk's probe meets the page.
        const Case cases[] = {
            {"the attachment's probe",
             {{"action", "DescribeVolumes"}, {"body", "VolumeId.1="}},
             "DescribeVolumes",
             "volume-attachment"},
            {"the profile's probe",
             {{"action", "GetInstanceProfile"}, {"after", 1}},
             "GetInstanceProfile",
             "instance-profile"},
            {"the role's probe", {{"action", "GetRole"}, {"after", 1}}, "GetRole", "iam-role"},
        };
        for (const auto& c : cases) {
            for (const auto& garble : garbles) {
                SCOPED_TRACE(c.what + ", " + garble.name);
                const auto before = proxy->log().size();
                expect_teardown_stopped_at_probe(install, c.step, c.operation, garble,
                                                 garbled(c.match, garble));
                EXPECT_EQ(stands(c.step), json(true));
                // A volume taken for detached would be deleted again and again for minutes.
                if (c.step == "volume-attachment") {
                    const auto sent = proxy->requests_since(before);
                    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const std::string& line) {
                        return line.find("DeleteVolume") != std::string::npos;
                    })) << proxy->log();
                }
            }
        }
        const auto down = run({"teardown", install, "--confirm", install, "--json"});
        EXPECT_EQ(down.status, 0) << down.err << down.out << proxy->log();
        const auto result = parsed(down);
        EXPECT_EQ(result.value("complete", false), true) << down.out;
        EXPECT_EQ(result.value("left_under_tag", -1), 0) << down.out;
        const auto census = run({"census", install, "--json"});
        ASSERT_EQ(census.status, 0) << census.err;
        EXPECT_EQ(parsed(census)["count"], 0) << census.out;
    }

    {
        SCOPED_TRACE("plan: the quota readings' paged counts");
        struct Case {
            std::string operation;
            std::string code;
            std::string service;
        };
        const Case cases[] = {
            {"DescribeInstances", "L-1216C47A", "ec2"},
            {"DescribeVolumes", "L-7A658B76", "ebs"},
        };
        for (const auto& c : cases) {
            // This quota alone leaves no room for the plan; the other is roomy.
            peers->set_default_quota("ec2", "L-1216C47A", c.code == "L-1216C47A" ? 1 : 100000);
            peers->set_default_quota("ebs", "L-7A658B76", c.code == "L-7A658B76" ? 0.001 : 100000);
            for (const auto& garble : garbles) {
                SCOPED_TRACE(c.operation + ", " + garble.name);
                const auto planned_again =
                    plan("quota", "7c7c7c7c7c7c7c7c", garbled({{"action", c.operation}}, garble));
                // A reading that could not be made refuses nothing, and says it was not read.
                ASSERT_EQ(planned_again.status, 0) << planned_again.err;
                const auto saved = parsed(planned_again);
                json reading = json::object();
                if (saved.contains("quotas")) {
                    for (const auto& read : saved["quotas"]["reads"]) {
                        if (read["code"] == c.code) {
                            reading = read;
                        }
                    }
                }
                EXPECT_EQ(reading.value("status", ""), "not-read") << planned_again.out;
                EXPECT_FALSE(reading.contains("in_use")) << reading.dump();
                EXPECT_NE(reading.value("error", "").find(fmt::format("{} ", c.operation)),
                          std::string::npos)
                    << reading.dump();
                EXPECT_NE(planned_again.err.find(fmt::format("quota: {} NOT READ (", c.code)),
                          std::string::npos)
                    << planned_again.err;
            }
            const auto refused = plan("quota", "7c7c7c7c7c7c7c7c");
            EXPECT_EQ(refused.status, 2) << refused.err;
            EXPECT_NE(refused.err.find(fmt::format("({}) = ", c.code)), std::string::npos)
                << refused.err;
            EXPECT_NE(refused.err.find(" EXCEEDED\n"), std::string::npos) << refused.err;
            EXPECT_NE(refused.err.find(
                          fmt::format("dizazuzaviru: refused: the account's quota {} ", c.code)),
                      std::string::npos)
                << refused.err;
        }
        peers->set_default_quota("ec2", "L-1216C47A", 100000);
        peers->set_default_quota("ebs", "L-7A658B76", 100000);
    }
}

// The proxy's rule that answers the requests `match` names with `status` and `body` itself.
json answered(json match, int status, std::string body, std::string content_type = "text/html",
              int after = 0, int times = 1000) {
    match["do"] = "answer";
    match["status"] = status;
    match["reply"] = std::move(body);
    match["content_type"] = std::move(content_type);
    match["after"] = after;
    match["times"] = times;
    return match;
}

// Only AWS's own answer says a resource is gone. One installation of shape (b) meets, while it
// is torn down, look-ups by id that something between answers in its stead, and a bucket whose
// version listing never ends; a census meets its own state file unreadable:
// - a 404 web page for the Elastic IP's describe, and a bare 404 (no AWS reply headers) for the
//   bucket's HEAD: the teardown stops at the look-up (exit 2), the record stays created;
// - AWS's own not-found for the Elastic IP while the teardown's listing holds it: its row fails,
//   the record stays created;
// - a listing of the bucket's versions that answers two sets in turn: the delete stops (exit 2)
//   after three listings, the bucket standing and its record created;
// - a state whose restore points do not read: the census says so naming the file and the
//   member, exits 2 and asks AWS nothing.
// Between the runs the census counts each such resource as the installation's own, nothing
// foreign; the honest teardown then removes everything.
TEST_F(UnreadableReplyAgainstMoto, OnlyTheServicesOwnNotFoundMarksARecordGoneAndNoLoopRunsOn) {
    const auto planned = plan("gateway", "8d8d8d8d8d8d8d8d");
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string install = parsed(planned)["install_id"];
    const auto plan_file = home.install_dir(install) / "plan.json";
    const testkit::HeldPort box(true);
    testkit::point_box_ready(plan_file, box.number());
    const auto applied = run({"apply", plan_file.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out << proxy->log();
    const std::string address = record_of(install, "elastic-ip").value("provider_id", "");
    const std::string bucket = record_of(install, "bucket").value("provider_id", "");
    ASSERT_FALSE(address.empty());
    ASSERT_FALSE(bucket.empty());
    const auto teardown = [&](const json& faults) {
        return run({"teardown", install, "--confirm", install, "--json"}, faults);
    };
    // The census sees what stands as the installation's own, and nothing as another's.
    const auto owned = [&](const std::string& kind) {
        const auto census = run({"census", install, "--json"});
        EXPECT_EQ(census.status, 0) << census.err;
        const auto listing = parsed(census);
        EXPECT_EQ(listing.value("foreign", json::array()), json::array()) << census.out;
        EXPECT_EQ(listing["by_kind"].value(kind, 0), 1) << census.out;
    };
    const auto stands = [&](const std::string& script) {
        return boto3_json(fmt::format(R"(from botocore.exceptions import ClientError
try:
    {}
    print(json.dumps(True))
except ClientError:
    print(json.dumps(False))
)",
                                      script),
                          region);
    };
    const auto address_stands = [&] {
        return stands(fmt::format("boto3.client(\"ec2\").describe_addresses(AllocationIds=[{}])",
                                  json(address).dump()));
    };
    const auto bucket_stands = [&] {
        return stands(
            fmt::format("boto3.client(\"s3\").head_bucket(Bucket={})", json(bucket).dump()));
    };
    const std::string page = std::string(portal_page);

    {
        SCOPED_TRACE("census: a state that does not read");
        const auto state_path = home.install_dir(install) / "state.json";
        const auto kept = testkit::slurp(state_path);
        auto spoiled = json::parse(kept);
        spoiled["restore_points"] = "rp-1";
        std::ofstream(state_path, std::ios::trunc) << spoiled.dump();
        const auto before = proxy->log().size();
        const auto census = run({"census", install});
        EXPECT_EQ(census.status, 2) << census.err << census.out;
        EXPECT_EQ(census.out, "");
        EXPECT_NE(census.err.find(state_path.string()), std::string::npos) << census.err;
        EXPECT_NE(census.err.find("$.restore_points: must be a list"), std::string::npos)
            << census.err;
        EXPECT_EQ(census.err.find("FOREIGN"), std::string::npos) << census.err;
        EXPECT_TRUE(proxy->requests_since(before).empty()) << proxy->log().substr(before);
        std::ofstream(state_path, std::ios::trunc) << kept;
    }
    {
        SCOPED_TRACE("a web page answers the Elastic IP's describe with 404");
        // The association's look-up and its delete read the same address first.
        const auto down = teardown(
            json::array({answered({{"action", "DescribeAddresses"}, {"body", "AllocationId.1="}},
                                  404, page, "text/html", 2)}));
        EXPECT_EQ(down.status, 2) << down.err << down.out;
        EXPECT_NE(down.err.find("probe-by-id: DescribeAddresses elastic-ip: unreadable reply: the "
                                "reply to DescribeAddresses (HTTP 404) is an HTML page, not the "
                                "service's error answer"),
                  std::string::npos)
            << down.err;
        EXPECT_EQ(status_of(install, "address-association"), "deleted");
        EXPECT_EQ(status_of(install, "elastic-ip"), "created");
        EXPECT_EQ(address_stands(), json(true));
        owned("elastic-ip");
    }
    {
        SCOPED_TRACE("AWS's own not-found for the Elastic IP its listing holds");
        const auto down = teardown(json::array({answered(
            {{"action", "DescribeAddresses"}, {"body", "AllocationId.1="}}, 400,
            "<Response><Errors><Error><Code>InvalidAllocationID.NotFound</Code><Message>The "
            "allocation ID does not exist</Message></Error></Errors><RequestID>r-1</RequestID>"
            "</Response>",
            "text/xml")}));
        EXPECT_EQ(down.status, 2) << down.err << down.out;
        const auto row = row_of(parsed(down), "elastic-ip");
        EXPECT_EQ(row.value("status", ""), "failed") << down.out;
        EXPECT_EQ(row.value("error", json()),
                  json(fmt::format("the look-up by id answered that elastic-ip {} is not there, "
                                   "though this teardown's listing holds it; the record is kept as "
                                   "it is and nothing of it was deleted",
                                   address)));
        EXPECT_EQ(status_of(install, "elastic-ip"), "created");
        EXPECT_EQ(address_stands(), json(true));
        owned("elastic-ip");
    }
    {
        SCOPED_TRACE("a bare 404 answers the bucket's HEAD");
        // The listing reads the bucket's HEAD first.
        const auto down = teardown(
            json::array({answered({{"method", "HEAD"}, {"path", bucket}}, 404, "", "", 1)}));
        EXPECT_EQ(down.status, 2) << down.err << down.out;
        EXPECT_NE(down.err.find("probe-by-id: HeadBucket bucket: unreadable reply: the reply to "
                                "HeadBucket (HTTP 404) is empty and without the service's reply "
                                "headers"),
                  std::string::npos)
            << down.err;
        EXPECT_EQ(status_of(install, "elastic-ip"), "deleted");
        EXPECT_EQ(status_of(install, "bucket"), "created");
        EXPECT_EQ(bucket_stands(), json(true));
        owned("bucket");
    }
    {
        SCOPED_TRACE("a version listing that answers two sets in turn");
        const auto versions = [](std::string_view key, std::string_view version) {
            return fmt::format("<ListVersionsResult><Version><Key>{}</Key><VersionId>{}</VersionId>"
                               "</Version><IsTruncated>false</IsTruncated></ListVersionsResult>",
                               key, version);
        };
        const json listing = {{"method", "GET"}, {"path", bucket}, {"query", "versions"}};
        json faults = json::array();
        for (int i = 0; i < 6; ++i) {
            faults.push_back(answered(listing, 200,
                                      i % 2 == 0 ? versions("a", "v1") : versions("b", "v2"),
                                      "application/xml", 0, 1));
        }
        faults.push_back(answered({{"method", "POST"}, {"path", bucket}, {"query", "delete"}}, 200,
                                  "<DeleteResult><Deleted><Key>a</Key></Deleted></DeleteResult>",
                                  "application/xml"));
        const auto before = proxy->log().size();
        const auto down = teardown(faults);
        EXPECT_EQ(down.status, 2) << down.err << down.out;
        const auto row = row_of(parsed(down), "bucket");
        EXPECT_EQ(row.value("status", ""), "failed") << down.out;
        EXPECT_EQ(row.value("error", json()),
                  json("1 of the 2 version(s) this delete removed are listed again (pass 3); the "
                       "bucket is left standing"));
        // Two passes deleted what they listed; the third listing stopped the delete.
        const auto sent = proxy->requests_since(before);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), fmt::format("POST /{} ", bucket)), 2)
            << proxy->log().substr(before);
        EXPECT_EQ(status_of(install, "bucket"), "created");
        EXPECT_EQ(bucket_stands(), json(true));
        owned("bucket");
    }

    const auto down = teardown(json::array());
    ASSERT_EQ(down.status, 0) << down.err << down.out << proxy->log();
    const auto result = parsed(down);
    EXPECT_EQ(result.value("complete", false), true) << down.out;
    EXPECT_EQ(result.value("left_under_tag", -1), 0) << down.out;
    EXPECT_EQ(address_stands(), json(false));
    EXPECT_EQ(bucket_stands(), json(false));
    const auto census = run({"census", install, "--json"});
    ASSERT_EQ(census.status, 0) << census.err;
    EXPECT_EQ(parsed(census)["count"], 0) << census.out;
}

// A shape (c) tenant's instance is read back by its id: a garbled reply to that read leaves the
// tenant's record as it is and the teardown incomplete, while the instance runs; the next
// teardown removes it.
TEST_F(UnreadableReplyAgainstMoto, ATenantWhoseReadIsGarbledIsNeitherAbsentNorLeftBehind) {
    const std::string install = "zizizoz-tntg1";
    std::string system = install;
    std::erase(system, '-');
    const json params = {{"system_key", system},
                         {"tenant_key", "t1"},
                         {"region", region},
                         {"availability_zone", "eu-west-1a"},
                         {"ingress_cidr", "172.31.0.0/16"},
                         {"instance_sku", "t3.micro"},
                         {"estate_key", install},
                         {"estate_address", "10.0.0.5"}};
    const auto plan_path =
        dir.write(install + ".json",
                  testkit::plan_of({resources::step("tenant-1", Kind::tenant, params, {})}, install)
                      .dump())
            .string();
    const testkit::Home::Env standin = {
        {"ZIZIZOZ_BIN", std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/zizizoz_standin.sh"},
        {"ZIZIZOZ_STANDIN_PYTHON", testkit::python_for(testkit::Peer::boto3)}};
    const auto applied = run({"apply", plan_path, "--json"}, json::array(), standin);
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out << proxy->log();
    const std::string instance = row_of(parsed(applied), "tenant-1").value("provider_id", "");
    ASSERT_FALSE(instance.empty()) << applied.out;
    const auto state_of_instance = [&] {
        return boto3_json(fmt::format(R"(ec2 = boto3.client("ec2")
r = ec2.describe_instances(InstanceIds=[{}])["Reservations"]
print(json.dumps(r[0]["Instances"][0]["State"]["Name"]))
)",
                                      json(instance).dump()),
                          region);
    };

    for (const auto& garble : garbles) {
        SCOPED_TRACE(garble.name);
        expect_teardown_stopped_at_probe(
            install, "tenant-1", "DescribeInstances", garble,
            garbled({{"action", "DescribeInstances"}, {"body", "InstanceId.1=" + instance}},
                    garble),
            standin);
        EXPECT_EQ(state_of_instance(), json("running"));
    }
    const auto down =
        run({"teardown", install, "--confirm", install, "--json"}, json::array(), standin);
    EXPECT_EQ(down.status, 0) << down.err << down.out << proxy->log();
    EXPECT_EQ(parsed(down).value("complete", false), true) << down.out;
    EXPECT_EQ(status_of(install, "tenant-1"), "deleted");
    EXPECT_EQ(state_of_instance(), json("terminated"));
}

// A listing answered with a page whose continuation is the one it was asked by (every request of
// the listing gets that page) could be walked for ever: the census stops after the two requests
// that show it, naming the listing and saying its reply could not be read, prints nothing (no
// resource taken for absent), and the next census, with moto's own pages, is whole. Each listing
// the census reads by a continuation of its own form is one case.
TEST_F(UnreadableReplyAgainstMoto, ACensusRefusesAListingWhoseNextPageIsTheOneJustRead) {
    const auto planned = plan("endless", "3d3d3d3d3d3d3d3d");
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string install = parsed(planned)["install_id"];
    // Another's zone with a record, so that the census reads the zone's record sets too.
    const auto zone = boto3_json(R"(r53 = boto3.client("route53")
z = r53.create_hosted_zone(Name="endless.example.", CallerReference="endless-listing")
zid = z["HostedZone"]["Id"].split("/")[-1]
r53.change_resource_record_sets(HostedZoneId=zid, ChangeBatch={"Changes": [{"Action": "CREATE",
    "ResourceRecordSet": {"Name": "db.endless.example.", "Type": "A", "TTL": 60,
                          "ResourceRecords": [{"Value": "192.0.2.7"}]}}]})
print(json.dumps(zid))
)",
                                 region);
    ASSERT_TRUE(zone.is_string()) << zone;

    struct Case {
        std::string operation;
        // The proxy's rule that matches the listing's requests, without what it answers.
        json match;
        std::string content_type;
        std::string page;
    };
    const std::vector<Case> cases = {
        {"ListHostedZones",
         {{"method", "GET"}, {"path", "/hostedzone$"}},
         "application/xml",
         "<ListHostedZonesResponse><HostedZones/><IsTruncated>true</IsTruncated><NextMarker>Z-SELF"
         "</NextMarker><MaxItems>100</MaxItems></ListHostedZonesResponse>"},
        {"ListResourceRecordSets",
         {{"method", "GET"}, {"path", "/rrset$"}},
         "application/xml",
         "<ListResourceRecordSetsResponse><ResourceRecordSets/><IsTruncated>true</IsTruncated>"
         "<NextRecordName>db.endless.example.</NextRecordName><NextRecordType>A</NextRecordType>"
         "<MaxItems>100</MaxItems></ListResourceRecordSetsResponse>"},
        {"ListCertificates",
         {{"action", "ListCertificates"}},
         "application/x-amz-json-1.1",
         R"({"CertificateSummaryList": [], "NextToken": "self"})"},
        {"ListRoles",
         {{"action", "ListRoles"}},
         "text/xml",
         "<ListRolesResponse><ListRolesResult><Roles/><IsTruncated>true</IsTruncated><Marker>self"
         "</Marker></ListRolesResult></ListRolesResponse>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        auto rule = c.match;
        rule["do"] = "answer";
        rule["status"] = 200;
        rule["reply"] = c.page;
        rule["content_type"] = c.content_type;
        rule["times"] = 1000;
        const auto before = proxy->log().size();
        const auto census = run({"census", install, "--json"}, json::array({rule}));
        EXPECT_EQ(census.status, 2) << census.err << census.out;
        EXPECT_EQ(census.out, "");
        EXPECT_NE(
            census.err.find(fmt::format("list-by-tag: {} {}", c.operation,
                                        c.operation == "ListRoles" ? "iam-role" : std::string())),
            std::string::npos)
            << census.err;
        EXPECT_NE(census.err.find(fmt::format("unreadable reply: the reply to {} names the page "
                                              "just read as its next page",
                                              c.operation)),
                  std::string::npos)
            << census.err;
        // The first page and the one it named, and no more.
        const auto sent = proxy->requests_since(before);
        const auto of_listing = std::count_if(sent.begin(), sent.end(), [&](const auto& line) {
            return line.find(c.operation) != std::string::npos
                   || (c.operation == "ListHostedZones" && line.ends_with("/hostedzone "))
                   || (c.operation == "ListResourceRecordSets"
                       && line.find("/rrset") != std::string::npos);
        });
        EXPECT_EQ(of_listing, 2) << proxy->log().substr(before);
    }

    // Moto's own pages: the census is whole, and the zone of another is no part of it.
    const auto census = run({"census", install, "--json"});
    ASSERT_EQ(census.status, 0) << census.err << proxy->log();
    EXPECT_EQ(parsed(census).value("count", -1), 0) << census.out;
}

// IAM lists roles and profiles without their tags, so each one a listing keeps costs a request
// of its own: a census reads only those that the plan names or that are named after its
// install id, however many others stand under the tool's path. Twenty others, and a role and a
// profile of the plan's name made by hand under its install tag: two reads, and the census shows
// the two.
TEST_F(UnreadableReplyAgainstMoto, ACensusReadsOnlyTheRolesAndProfilesOfItsOwnInstallation) {
    const auto planned = plan("many-roles", "4e4e4e4e4e4e4e4e");
    ASSERT_EQ(planned.status, 0) << planned.err;
    const auto doc = parsed(planned);
    const std::string install = doc["install_id"];
    std::string planned_role;
    for (const auto& resource : doc["resources"]) {
        if (resource.value("kind", "") == "iam-role") {
            planned_role = resource["parameters"].value("name", "");
        }
    }
    ASSERT_FALSE(planned_role.empty()) << planned.out;
    const auto made = boto3_json(fmt::format(R"(iam = boto3.client("iam")
trust = json.dumps({{"Version": "2012-10-17", "Statement": [{{"Effect": "Allow",
    "Principal": {{"Service": "ec2.amazonaws.com"}}, "Action": "sts:AssumeRole"}}]}})
names = ["zizizoz-other%02d-vm" % i for i in range(20)] + [{}]
for name in names:
    tags = [{{"Key": "dizazuzaviru:install", "Value": {}}}] if name == {} else []
    iam.create_role(RoleName=name, Path="/dizazuzaviru/", AssumeRolePolicyDocument=trust,
                    Tags=tags)
    iam.create_instance_profile(InstanceProfileName=name, Path="/dizazuzaviru/", Tags=tags)
print(json.dumps(len(names)))
)",
                                             json(planned_role).dump(), json(install).dump(),
                                             json(planned_role).dump()),
                                 region);
    ASSERT_EQ(made, json(21));
    const auto before = proxy->log().size();
    const auto census = run({"census", install, "--json"});
    ASSERT_EQ(census.status, 0) << census.err << census.out;
    // Made by no run of this store, they stand under its tag as another's.
    const auto listing = parsed(census);
    std::vector<std::string> foreign;
    for (const auto& found : listing["foreign"]) {
        foreign.push_back(found.value("kind", "") + " " + found.value("id", ""));
    }
    EXPECT_EQ(foreign, (std::vector<std::string>{"iam-role " + planned_role,
                                                 "instance-profile " + planned_role}))
        << census.out;
    const auto sent = proxy->requests_since(before);
    const auto reads = std::count_if(sent.begin(), sent.end(), [](const std::string& line) {
        return line.ends_with(" GetRole") || line.ends_with(" GetInstanceProfile");
    });
    EXPECT_EQ(reads, 2) << proxy->log().substr(before);
    std::ignore = boto3_json(R"(iam = boto3.client("iam")
for page in iam.get_paginator("list_roles").paginate(PathPrefix="/dizazuzaviru/"):
    for role in page["Roles"]:
        iam.delete_instance_profile(InstanceProfileName=role["RoleName"])
        iam.delete_role(RoleName=role["RoleName"])
print(json.dumps(0))
)",
                             region);
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::unreadable_reply_against_moto_test
