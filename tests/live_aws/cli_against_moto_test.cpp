// The built tool with the live AWS provider against the patched moto: a shape (b) installation
// planned, applied (and recorded), listed, measured and torn down; a box that never answers;
// the census of an installation that has nothing; and the recorded apply replayed in a fresh
// store that reaches no cloud at all.

#include "live_aws/moto_suite.hpp"
#include "support/aws_harness.hpp"
#include "support/box_port.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/overlays.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/read_only.hpp"
#include "support/tempdir.hpp"
#include "support/tools.hpp"
#include "support/tunnel_cname.hpp"
#include "support/tunnel_pair.hpp"
#include "support/twin_stores.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sys/file.h>
#include <unistd.h>

namespace dizazuzaviru::apply::live_aws::cli_against_moto_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The example needs' region: every run, fixture and count of this suite is made there.
constexpr std::string_view region = "eu-west-1";
// Without a saved plan no answer is taken for a Cloudflare token.
constexpr std::string_view no_plan_note =
    "tunnel: not read (no saved plan names a Cloudflare API token, so no answer was sent to "
    "Cloudflare; plan the installation first)";

// The step ids of a plan or the rows of a result, in order.
std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) {
        out.push_back(item["id"].get<std::string>());
    }
    return out;
}

class CliAgainstMoto : public MotoSuite {
protected:
    testkit::Home home;
    testkit::TempDir dir;

    void SetUp() override { connect_binary(home, region); }

    // `plan` of the example needs, shape (b), priced offline from the example cache on a fixed
    // day, its quotas read from moto; the plan it prints.
    json plan(const std::string& name, const std::string& seed) {
        const auto made = plan_example(home, dir, name, seed);
        EXPECT_EQ(made.status, 0) << made.err;
        return parsed(made);
    }

    // Points the plan's readiness step at `port` with the bound `timeout`, in the plan the store
    // holds (no apply has read it yet), and returns that file. The plan's own port is shared
    // by every test on the machine that stands for a box; a port of the test's own keeps the
    // answer (or its absence) this test's.
    fs::path ready_at(const std::string& install, int port, std::uint64_t timeout) {
        const auto path = home.install_dir(install) / "plan.json";
        testkit::point_box_ready(path, port, timeout);
        return path;
    }

    testkit::Outcome teardown(const std::string& install) {
        return home.run({"teardown", install, "--confirm", install, "--json"});
    }

    // Writes the state of `install` in `h` with its first record's status as a run stopped there
    // leaves it (and `reason`, for a failed one), everything else as it stands; the state.
    static json stop_first(const testkit::Home& h, const std::string& install,
                           const std::string& status, const std::string& reason = {}) {
        auto state = h.state(install);
        state["resources"][0]["status"] = status;
        if (!reason.empty()) {
            state["resources"][0]["reason"] = reason;
        }
        std::ofstream(h.install_dir(install) / "state.json", std::ios::trunc) << state.dump(2);
        return state;
    }

    // Plans shape (a) of the example needs under `name` with `overlay`, its readiness step
    // pointed at `port`, and writes the file --answers hands in: the needs with `answers`. The
    // install id, the plan file and the answers file.
    struct Planned {
        std::string install;
        fs::path plan;
        fs::path answers;
    };
    Planned plan_with(const std::string& name, const json& overlay, const json& answers, int port) {
        const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
        const auto prices = dir / "prices";
        if (!fs::exists(prices)) {
            fs::copy(examples / "prices", prices, fs::copy_options::recursive);
        }
        auto needs = json::parse(testkit::slurp(examples / "needs-aws.json"));
        const auto needs_path = dir.write(name + "-needs.json", needs.dump());
        needs["overlay_answers"] = answers;
        const auto answers_path = dir.write(name + "-answers.json", needs.dump());
        const auto made = home.run(
            {"plan", needs_path.string(), "--shape", "a", "--name", name, "--token-seed",
             "0123456789abcdef", "--offline", "--price-cache", prices.string(), "--overlay",
             dir.write(name + "-overlay.json", overlay.dump()).string(), "--json"},
            {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string install = parsed(made).value("install_id", "");
        return {install, ready_at(install, port, 1500), answers_path};
    }

    // Plans shape (c) of the example needs under `name` without reading quotas (an estate asks
    // more than moto's defaults allow) and writes the plan of its adoptions alone: the account's
    // default VPC and its default subnet in each of three zones. The install id and that file.
    std::pair<std::string, fs::path> network_plan(const std::string& name) {
        const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
        const auto prices = dir / "prices";
        if (!fs::exists(prices)) {
            fs::copy(examples / "prices", prices, fs::copy_options::recursive);
        }
        const auto planned = home.run(
            {"plan", (examples / "needs-aws.json").string(), "--shape", "c", "--name", name,
             "--offline", "--price-cache", prices.string(), "--json"},
            {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}, {"DIZAZUZAVIRU_PROVIDER", std::nullopt}});
        EXPECT_EQ(planned.status, 0) << planned.err;
        auto plan_doc = parsed(planned);
        json adopting = json::array();
        for (const auto& step : plan_doc["resources"]) {
            if (step.contains("adopt") && step["adopt"].is_object()) {
                adopting.push_back(step);
            }
        }
        EXPECT_EQ(adopting.size(), 4u) << plan_doc["resources"].dump();
        plan_doc["resources"] = adopting;
        return {plan_doc.value("install_id", ""), dir.write(name + ".json", plan_doc.dump())};
    }

    // Plans shape (c) of the example needs under `name` in the store of `h` (its own random
    // tokens), as `network_plan` does, and keeps in the store the plan of its adoptions and the
    // bucket that follows them, which every later command of the store then reads. The install
    // id and that plan file.
    std::pair<std::string, fs::path> estate_start(const testkit::Home& h, const std::string& name) {
        const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
        const auto prices = dir / "prices";
        if (!fs::exists(prices)) {
            fs::copy(examples / "prices", prices, fs::copy_options::recursive);
        }
        const auto planned =
            h.run({"plan", (examples / "needs-aws.json").string(), "--shape", "c", "--name", name,
                   "--offline", "--price-cache", prices.string(), "--json"},
                  {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}, {"DIZAZUZAVIRU_PROVIDER", std::nullopt}});
        EXPECT_EQ(planned.status, 0) << planned.err;
        auto plan_doc = parsed(planned);
        json kept = json::array();
        for (const auto& step : plan_doc["resources"]) {
            if ((step.contains("adopt") && step["adopt"].is_object()) || step["id"] == "bucket") {
                kept.push_back(step);
            }
        }
        EXPECT_EQ(kept.size(), 5u) << plan_doc["resources"].dump();
        EXPECT_EQ(kept.back()["id"], "bucket") << kept.dump();
        plan_doc["resources"] = kept;
        const std::string install = plan_doc.value("install_id", "");
        const auto path = h.install_dir(install) / "plan.json";
        std::ofstream(path, std::ios::trunc) << plan_doc.dump(2);
        return {install, path};
    }

    // The dizazuzaviru tags the account's default VPC and default subnets carry, each as
    // [network id, key, value], sorted.
    static json network_tags() {
        return boto3_json(R"(ec2 = boto3.client("ec2")
vpcs = ec2.describe_vpcs(Filters=[{"Name": "is-default", "Values": ["true"]}])["Vpcs"]
subnets = ec2.describe_subnets(Filters=[{"Name": "default-for-az", "Values": ["true"]}])["Subnets"]
print(json.dumps(sorted([r.get("SubnetId", r["VpcId"]), t["Key"], t["Value"]]
                        for r in vpcs + subnets for t in r.get("Tags", [])
                        if t["Key"].startswith("dizazuzaviru:"))))
)",
                          region);
    }

    // The name of the plan's bucket.
    static std::string bucket_of(const json& planned) {
        for (const auto& step : planned["resources"]) {
            if (step["id"] == "bucket") {
                return step["parameters"]["name"];
            }
        }
        ADD_FAILURE() << "no bucket step: " << planned.dump();
        return {};
    }

    // Makes a bucket stand under `name` as someone else's would, outside any run: `tags` as
    // [[key, value], ...] (none: untagged) and, when `versions` is above 0, versioning on and that
    // many object versions.
    static void stand_bucket(const std::string& name, const json& tags, int versions) {
        ASSERT_EQ(boto3_json(fmt::format(R"(s3 = boto3.client("s3")
name = {0}
s3.create_bucket(Bucket=name, CreateBucketConfiguration={{"LocationConstraint": "{1}"}})
if {2}:
    s3.put_bucket_tagging(Bucket=name, Tagging={{"TagSet": [
        {{"Key": k, "Value": v}} for k, v in {2}]}})
else:
    # moto hands a bucket made again under a deleted one's name that one's tags
    s3.delete_bucket_tagging(Bucket=name)
if {3} > 0:
    s3.put_bucket_versioning(Bucket=name, VersioningConfiguration={{"Status": "Enabled"}})
for i in range({3}):
    s3.put_object(Bucket=name, Key="ops/data-" + str(i % 2), Body=b"kept " + bytes([48 + i]))
print(json.dumps(True))
)",
                                         json(name).dump(), region, tags.dump(), versions),
                             region),
                  json(true));
    }

    // Everything a run could change of the bucket `name`: its tags, its settings and every
    // object version; "absent" when it stands no more.
    static json bucket_as_it_stands(const std::string& name) {
        return boto3_json(fmt::format(R"(s3 = boto3.client("s3")
name = {0}
try:
    s3.head_bucket(Bucket=name)
except s3.exceptions.ClientError:
    print(json.dumps("absent"))
    raise SystemExit
out = {{}}
try:
    out["tags"] = sorted([t["Key"], t["Value"]]
                         for t in s3.get_bucket_tagging(Bucket=name)["TagSet"])
except s3.exceptions.ClientError:
    out["tags"] = []
for what, ask in (("lifecycle", s3.get_bucket_lifecycle_configuration),
                  ("encryption", s3.get_bucket_encryption),
                  ("block", s3.get_public_access_block)):
    try:
        ask(Bucket=name)
        out[what] = True
    except s3.exceptions.ClientError:
        out[what] = False
out["versioning"] = s3.get_bucket_versioning(Bucket=name).get("Status")
listed = s3.list_object_versions(Bucket=name)
out["versions"] = sorted([v["Key"], v["VersionId"]] for v in listed.get("Versions", []))
print(json.dumps(out))
)",
                                      json(name).dump()),
                          region);
    }

    // The state of `install` in `h` with the record `id` as `status`, everything else as it
    // stands; the state.
    static json set_record(const testkit::Home& h, const std::string& install,
                           const std::string& id, const std::string& status) {
        auto state = h.state(install);
        for (auto& record : state["resources"]) {
            if (record["id"] == id) {
                record["status"] = status;
                record.erase("provider_id");
            }
        }
        std::ofstream(h.install_dir(install) / "state.json", std::ios::trunc) << state.dump(2);
        return state;
    }

    // Every text the runs printed and every file the store holds, for a scan for secrets.
    std::string everything(const std::vector<testkit::Outcome>& runs) const {
        std::string out;
        for (const auto& run : runs) {
            out += run.out + "\n" + run.err + "\n";
        }
        for (const auto& entry : fs::recursive_directory_iterator(home.store.path())) {
            out += entry.path().string() + "\n";
            if (entry.is_regular_file()) {
                out += testkit::slurp(entry.path()) + "\n";
            }
        }
        return out;
    }
};

TEST_F(CliAgainstMoto, AFreshInstallationIsListedEmptyWithTheUnreadNote) {
    const auto listed = home.run({"census", "zizizoz-fresh19", "--cloud", "aws", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto doc = parsed(listed);
    EXPECT_EQ(doc["count"], 0);
    EXPECT_EQ(doc["resources"], json::array());
    EXPECT_EQ(doc["by_kind"], json::object());
    EXPECT_EQ(doc["tag"], "dizazuzaviru:install=zizizoz-fresh19");
    EXPECT_EQ(doc["unread"], json::array({no_plan_note}));

    const auto text = home.run({"census", "zizizoz-fresh19", "--cloud", "aws"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, fmt::format("census: 0 resource(s) under "
                                    "dizazuzaviru:install=zizizoz-fresh19\n  UNREAD: {}\n",
                                    no_plan_note));
}

// The census only reads. It takes no lock, so it runs while an apply holds the installation and
// on a store it may not write, and it leaves no file or directory behind.
TEST_F(CliAgainstMoto, TheCensusWritesNothingTakesNoLockAndReadsAReadOnlyStore) {
    const std::string install = "zizizoz-fresh20";
    const std::vector<std::string> census = {"census", install, "--cloud", "aws", "--json"};
    const auto first = home.run(census);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(parsed(first)["count"], 0);
    EXPECT_TRUE(fs::is_empty(home.store.path())) << "the census created something in the store";

    // Another process (this test) holds the installation, as an apply does.
    fs::create_directories(home.install_dir(install));
    const auto lock_path = home.install_dir(install) / "lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto during = home.run(census);
    ::close(fd);
    ASSERT_EQ(during.status, 0) << during.err;
    EXPECT_EQ(parsed(during)["count"], 0);

    const auto read_only = testkit::run_read_only(home, census);
    if (!read_only) {
        GTEST_SKIP() << "this machine can make no read-only store (no permissions that hold, no "
                        "mount namespace)";
    }
    ASSERT_EQ(read_only->status, 0) << read_only->err;
    EXPECT_EQ(parsed(*read_only)["count"], 0);
    EXPECT_EQ(parsed(*read_only)["unread"], json::array({no_plan_note}));
}

// One apply (recorded) serves the whole round trip: every later command reads what it made.
TEST_F(CliAgainstMoto, AShapeBInstallationFromPlanToTeardownAndItsTapeReplayed) {
    const auto planned = plan("zizizoz", "0123456789abcdef");
    const std::string install = planned["install_id"];
    ASSERT_FALSE(install.empty());
    // The quota readings are moto's: every code read, nothing in use yet.
    ASSERT_EQ(planned["quotas"]["reads"].size(), 6u) << planned["quotas"];
    for (const auto& reading : planned["quotas"]["reads"]) {
        EXPECT_EQ(reading["status"], "ok") << reading;
        EXPECT_EQ(reading["in_use"], 0.0) << reading;
    }
    EXPECT_EQ(json::parse(testkit::slurp(home.install_dir(install) / "plan.json")), planned);

    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto plan_path = ready_at(install, box.number(), 1500);
    const auto plan_copy = dir.write("plan.json", testkit::slurp(plan_path));
    const auto tape = dir / "apply-tape.json";
    const auto applied =
        home.run({"apply", plan_path.string(), "--record", tape.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto result = parsed(applied);
    EXPECT_EQ(ids_of(result["resources"]), ids_of(planned["resources"]));
    // The credential signed every call and reached neither the tape nor the store.
    for (const auto& file : std::vector<fs::path>{tape, home.install_dir(install) / "state.json",
                                                  home.install_dir(install) / "apply.log"}) {
        const auto text = testkit::slurp(file);
        EXPECT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.find(testkit::fake_secret_key), std::string::npos) << file;
    }
    json ids = json::object();
    for (const auto& row : result["resources"]) {
        EXPECT_EQ(row["status"], "created") << row;
        EXPECT_TRUE(row["provider_id"].is_string()) << row;
        ids[row["id"].get<std::string>()] = row["provider_id"];
    }
    ASSERT_TRUE(ids["instance"].is_string() && ids["bucket"].is_string());
    const std::string ip = result["outputs"]["ipv4"];
    EXPECT_EQ(ids["box-ready"], fmt::format("ready@{}:{}", ip, box.number()));

    // The root volume carries the instance's tags too: two volumes, one of them the data volume.
    EXPECT_EQ(peers->count_tagged(install, region),
              json::parse(R"({"bucket": 1, "data-volume": 2, "elastic-ip": 1, "iam-role": 1,
                              "instance": 1, "instance-profile": 1, "s3-endpoint": 1,
                              "security-group": 1, "snapshot-policy": 1, "total": 10})"));
    // The references between the steps reached moto: the data volume is attached to the
    // instance, the address is the instance's, the endpoint is on the main route table. The
    // same script then puts objects of known sizes into the bucket (one of them written twice:
    // only its current version counts) and request figures as S3's metrics would post them.
    const std::string bucket = ids["bucket"];
    const auto wired = boto3_json(
        fmt::format(R"(import datetime
ec2 = boto3.client("ec2")
v = ec2.describe_volumes(VolumeIds=["{2}"])["Volumes"][0]["Attachments"]
a = ec2.describe_addresses(AllocationIds=["{3}"])["Addresses"][0]
e = ec2.describe_vpc_endpoints(VpcEndpointIds=["{4}"])["VpcEndpoints"][0]
main = ec2.describe_route_tables(Filters=[{{"Name": "vpc-id", "Values": [e["VpcId"]]}},
    {{"Name": "association.main", "Values": ["true"]}}])["RouteTables"][0]["RouteTableId"]
s3 = boto3.client("s3")
for key, size in (("{0}/wal/000001", 1000), ("{0}/layers/a b/\u00e9t\u00e9", 250),
                  ("{0}/empty", 0), ("{0}/wal/000001", 4096), ("other/x", 7)):
    s3.put_object(Bucket="{1}", Key=key, Body=b"z" * size)
now = datetime.datetime.now(datetime.timezone.utc)
for metric, value in (("PutRequests", 5), ("AllRequests", 12)):
    boto3.client("cloudwatch").put_metric_data(Namespace="AWS/S3", MetricData=[{{
        "MetricName": metric, "Value": value, "Timestamp": now,
        "Dimensions": [{{"Name": "BucketName", "Value": "{1}"}},
                       {{"Name": "FilterId", "Value": "dizazuzaviru"}}]}}])
print(json.dumps({{"attached": [[x["InstanceId"], x["Device"]] for x in v],
  "address": [a.get("InstanceId"), a["PublicIp"]], "tables": e["RouteTableIds"], "main": main}}))
)",
                    install, bucket, ids["data-volume"].get<std::string>(),
                    ids["elastic-ip"].get<std::string>(), ids["s3-endpoint"].get<std::string>()),
        region);
    EXPECT_EQ(wired["attached"], json::array({json::array({ids["instance"], "/dev/sdf"})}));
    EXPECT_EQ(wired["address"], json::array({ids["instance"], ip}));
    EXPECT_EQ(wired["tables"], json::array({wired["main"]}));

    // The daily policy targets a tag that only the data volume carries: the root volume, which
    // bears the instance's tags, is not snapshotted with it.
    json target;
    for (const auto& request : peers->dlm_requests()) {
        if (request["method"] == "POST") {
            const auto body = json::parse(request["body"].get<std::string>());
            if (body["Tags"]["dizazuzaviru:install"] == install) {
                target = body["PolicyDetails"]["TargetTags"];
            }
        }
    }
    ASSERT_EQ(target.size(), 1U) << target;
    const auto targeted = boto3_json(fmt::format(R"(ec2 = boto3.client("ec2")
vs = ec2.describe_volumes(Filters=[{{"Name": "tag:{}", "Values": ["{}"]}}])["Volumes"]
print(json.dumps([v["VolumeId"] for v in vs]))
)",
                                                 target[0]["Key"].get<std::string>(),
                                                 target[0]["Value"].get<std::string>()),
                                     region);
    EXPECT_EQ(targeted, json::array({ids["data-volume"]}));

    // The census lists the made resources (attachments, associations and the readiness check
    // are no resources of their own).
    const auto listed = home.run({"census", install, "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto census = parsed(listed);
    json expected = json::array();
    for (const auto* step :
         {"security-group", "bucket", "iam-role", "instance-profile", "s3-endpoint", "instance",
          "data-volume", "elastic-ip", "snapshot-policy"}) {
        expected.push_back(json::array({step, ids[step]}));
    }
    json seen = json::array();
    for (const auto& row : census["resources"]) {
        seen.push_back(json::array({row["kind"], row["id"]}));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(census["count"], 9);
    // The plan has no tunnel: a tunnel left unread is nothing to report.
    EXPECT_EQ(census["unread"], json::array());
    const auto text = home.run({"census", install});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find("tunnel"), std::string::npos) << text.out;

    const auto counted = home.run({"requests", install, "--written-bytes", "33554432", "--json"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    const auto requests = parsed(counted);
    EXPECT_EQ(requests["store"], json({{"id", bucket}, {"kind", "bucket"}}));
    EXPECT_EQ(requests["since"], home.state(install)["created_at"]);
    EXPECT_EQ(requests["measured"]["objects"], 4);
    EXPECT_EQ(requests["measured"]["bytes"], 4096 + 250 + 0 + 7);
    EXPECT_EQ(requests["measured"]["put_requests"], 5);
    EXPECT_EQ(requests["measured"]["all_requests"], 12);
    EXPECT_EQ(requests["measured"]["note"], "");
    EXPECT_EQ(requests["model"]["wal_puts"], 2);
    EXPECT_EQ(requests["model"]["layer_puts"], 1);
    EXPECT_NE(requests["line"].get<std::string>().find(
                  ", measured 5 PUT(s) (12 request(s) in all, 4 object(s)); ratio"),
              std::string::npos)
        << requests["line"];

    const auto down = teardown(install);
    ASSERT_EQ(down.status, 0) << down.err << down.out;
    const auto removed = parsed(down);
    EXPECT_EQ(removed["complete"], true);
    EXPECT_EQ(removed["left_under_tag"], 0);
    for (const auto& row : removed["resources"]) {
        EXPECT_EQ(row["status"], "deleted") << row;
    }
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));

    // The tape replayed in a fresh store, with no cloud reachable and no credential: the same
    // rows, ids and statuses as the apply it recorded.
    const testkit::Home fresh;
    const auto replayed =
        fresh.run({"apply", plan_copy.string(), "--replay", tape.string(), "--json"},
                  {{"AWS_ENDPOINT_URL", std::nullopt},
                   {"AWS_ENDPOINT_URL_DLM", std::nullopt},
                   {"AWS_ACCESS_KEY_ID", std::nullopt},
                   {"AWS_SECRET_ACCESS_KEY", std::nullopt}});
    ASSERT_EQ(replayed.status, 0) << replayed.err << replayed.out;
    const auto again = parsed(replayed);
    EXPECT_EQ(again["resources"], result["resources"]);
    EXPECT_EQ(again["outputs"]["provider_ids"], result["outputs"]["provider_ids"]);
    EXPECT_EQ(again["outputs"]["ipv4"], ip);
}

// Two stores that plan one choice under one name share its install id, never their tokens. The
// second one's fresh apply finds the first one's resources and makes nothing; where both stand
// anyway (the second store's first create failed before the first store applied, so its resume
// is no fresh apply), each teardown refuses the other's resources as foreign and leaves them.
TEST_F(CliAgainstMoto, TwoStoresOfOneInstallIdNeverTakeEachOthersResources) {
    testkit::Home other;
    connect_binary(other, region);
    const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
    const auto prices = dir / "prices";
    fs::copy(examples / "prices", prices, fs::copy_options::recursive);
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto plan_in = [&](const testkit::Home& h, const std::string& seed) {
        const auto made = h.run({"plan", (examples / "needs-aws.json").string(), "--shape", "a",
                                 "--name", "twins", "--token-seed", seed, "--offline",
                                 "--price-cache", prices.string(), "--json"},
                                {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string install = parsed(made)["install_id"];
        const auto path = h.install_dir(install) / "plan.json";
        testkit::point_box_ready(path, box.number(), 1500);
        return std::pair{install, path};
    };
    const auto [install, mine] = plan_in(home, "0123456789abcdef");
    const auto [same, theirs] = plan_in(other, "fedcba9876543210");
    ASSERT_EQ(install, same);

    const auto applied = home.run({"apply", mine.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const json one = peers->count_tagged(install, region);
    ASSERT_GT(one["total"].get<int>(), 0) << one;
    std::string instance;
    const auto made = parsed(applied);
    for (const auto& row : made["resources"]) {
        if (row["id"] == "instance") {
            instance = row["provider_id"].get<std::string>();
        }
    }
    ASSERT_FALSE(instance.empty()) << applied.out;

    const auto refused = other.run({"apply", theirs.string(), "--json"});
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.err.find(fmt::format("under tag dizazuzaviru:install={} were made by no "
                                           "record of this store's state: ",
                                           install)),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("instance " + instance), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("another store holds an installation of this id"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("plan under another --name (nothing was created)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(peers->count_tagged(install, region), one);
    const auto read_state = other.state(install);
    for (const auto& record : read_state["resources"]) {
        EXPECT_EQ(record["status"], "planned") << record;
    }
    // Refused again on a second try: its records are still all planned.
    EXPECT_EQ(other.run({"apply", theirs.string(), "--json"}).status, 2);
    EXPECT_EQ(peers->count_tagged(install, region), one);

    // As a failed first create leaves it (rolled back, nothing of it stands): the resume is no
    // fresh apply, and is refused as one, naming what stands, before anything is made.
    const auto failed =
        stop_first(other, install, "failed", "create security-group: RequestLimitExceeded");
    const auto after_failed = other.run({"apply", "--resume", install, "--json"});
    EXPECT_EQ(after_failed.status, 2) << after_failed.out;
    EXPECT_NE(after_failed.err.find("were made by no record of this store's state: "),
              std::string::npos)
        << after_failed.err;
    EXPECT_NE(after_failed.err.find("instance " + instance), std::string::npos) << after_failed.err;
    EXPECT_EQ(other.state(install)["resources"], failed["resources"]);
    EXPECT_EQ(peers->count_tagged(install, region), one);

    // Both stand only where each store's first create went out before the other listed: here
    // the other store's security group, made under its own token as its create would have made
    // it. That store's state then holds what stands, and its resume builds the rest beside ours.
    const auto& first = failed["resources"][0];
    ASSERT_EQ(first["kind"], "security-group") << first;
    boto3_json(fmt::format(R"(ec2 = boto3.client("ec2")
vpc = ec2.describe_vpcs(Filters=[{{"Name": "is-default", "Values": ["true"]}}])["Vpcs"][0]["VpcId"]
ec2.create_security_group(GroupName="twins-theirs", Description="theirs", VpcId=vpc,
    TagSpecifications=[{{"ResourceType": "security-group", "Tags": [
        {{"Key": "dizazuzaviru:install", "Value": "{0}"}},
        {{"Key": "dizazuzaviru:resource", "Value": "{1}"}},
        {{"Key": "dizazuzaviru:token", "Value": "{2}"}}]}}])
print(json.dumps(0))
)",
                           install, first["id"].get<std::string>(),
                           first["token"].get<std::string>()),
               region);
    stop_first(other, install, "creating");
    const auto resumed = other.run({"apply", "--resume", install, "--json"});
    ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    const int both = peers->count_tagged(install, region)["total"].get<int>();
    ASSERT_EQ(both, 2 * one["total"].get<int>());

    // Each census sets the other store's resources apart.
    const auto listed = home.run({"census", install, "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto census = parsed(listed);
    const auto theirs_listed = census["foreign"].size();
    EXPECT_GT(theirs_listed, 0u) << listed.out;
    EXPECT_EQ(theirs_listed, census["count"].get<std::size_t>() + census["children"].size())
        << listed.out;
    for (const auto& row : census["foreign"]) {
        EXPECT_EQ(row["tags"]["dizazuzaviru:install"], install) << row;
        EXPECT_NE(row["tags"]["dizazuzaviru:token"], "") << row;
    }
    const auto text = home.run({"census", install});
    EXPECT_NE(text.out.find("  FOREIGN: instance "), std::string::npos) << text.out;

    // Our teardown refuses theirs, removes nothing, and says so.
    const auto down = home.run({"teardown", install, "--confirm", install, "--json"});
    EXPECT_EQ(down.status, 2) << down.out;
    EXPECT_NE(down.err.find(fmt::format("resource(s) under tag dizazuzaviru:install={} were not "
                                        "created by this plan: ",
                                        install)),
              std::string::npos)
        << down.err;
    EXPECT_EQ(peers->count_tagged(install, region)["total"], both);
    // Passed over, ours go and theirs stand, each named.
    const auto past =
        home.run({"teardown", install, "--confirm", install, "--leave-foreign", "--json"});
    ASSERT_EQ(past.status, 0) << past.err << past.out;
    const auto doc = parsed(past);
    EXPECT_EQ(doc["foreign"].size(), theirs_listed) << past.out;
    EXPECT_EQ(doc["left_under_tag"], theirs_listed) << past.out;
    for (const auto& row : doc["resources"]) {
        EXPECT_TRUE(row["status"] == "deleted" || row["status"] == "foreign") << row;
    }
    EXPECT_EQ(peers->count_tagged(install, region), one);

    // Theirs are whole: their teardown removes them, and nothing is left.
    const auto gone = other.run({"teardown", install, "--confirm", install, "--json"});
    ASSERT_EQ(gone.status, 0) << gone.err << gone.out;
    EXPECT_EQ(parsed(gone)["complete"], true) << gone.out;
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
}

// The bucket of two such stores shares its name, never its token. What a store's state never
// made is never its own: after its own installation was torn down (every record deleted), or with
// its fresh apply refused (every record planned), its teardown removes nothing of the other
// store's whatever it is given (plain, --leave-foreign, --keep-data): it refuses, or names all of
// it as foreign and left standing, and says it is complete; its census counts none of it. The
// other store's census counts exactly what its own teardowns then remove or keep.
TEST_F(CliAgainstMoto, AStoreWhoseStateMadeNothingOfWhatStandsNeverRemovesAnyOfIt) {
    testkit::Home other;
    connect_binary(other, region);
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto plan_in = [&](const testkit::Home& h, const std::string& seed) {
        const auto made = plan_example(h, dir, "twinsb", seed);
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string install = parsed(made)["install_id"];
        const auto path = h.install_dir(install) / "plan.json";
        testkit::point_box_ready(path, box.number(), 1500);
        return std::pair{install, path};
    };
    const auto their_plan = plan_in(other, "fedcba9876543210");
    const auto my_plan = plan_in(home, "0123456789abcdef");
    const std::string install = their_plan.first;
    ASSERT_EQ(my_plan.first, install);
    const fs::path theirs = their_plan.second;
    const fs::path mine = my_plan.second;
    const std::vector<std::string> confirmed = {"teardown", install, "--confirm", install,
                                                "--json"};

    // The other store builds its installation and tears it down first.
    const auto built = other.run({"apply", theirs.string(), "--json"});
    ASSERT_EQ(built.status, 0) << built.err << built.out;
    const auto razed = other.run(confirmed);
    ASSERT_EQ(razed.status, 0) << razed.err << razed.out;
    ASSERT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));

    // Then this store builds, and its bucket holds data: five versions of four keys.
    const auto applied = home.run({"apply", mine.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    std::string bucket;
    const auto made = parsed(applied);
    for (const auto& row : made["resources"]) {
        if (row["id"] == "bucket") {
            bucket = row["provider_id"].get<std::string>();
        }
    }
    ASSERT_FALSE(bucket.empty()) << applied.out;
    const auto versions = [&] {
        return boto3_json(fmt::format(R"(s3 = boto3.client("s3")
try:
    listed = s3.list_object_versions(Bucket="{0}")
    print(json.dumps(sorted([v["Key"], v["VersionId"]] for v in listed.get("Versions", []))))
except Exception as e:
    print(json.dumps(str(e)))
)",
                                      bucket),
                          region);
    };
    boto3_json(fmt::format(R"(s3 = boto3.client("s3")
for key in ("{0}/wal/1", "{0}/wal/2", "{0}/layers/a", "{0}/wal/1", "{0}/catalog"):
    s3.put_object(Bucket="{1}", Key=key, Body=key.encode())
print(json.dumps(0))
)",
                           install, bucket),
               region);
    const json data = versions();
    ASSERT_EQ(data.size(), 5u) << data;
    const auto census_of = [&](const testkit::Home& h) {
        const auto listed = h.run({"census", install, "--json"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        return parsed(listed);
    };
    const auto ours = census_of(home);
    ASSERT_GT(ours["count"].get<std::size_t>(), 0u) << ours;
    EXPECT_EQ(ours["foreign"], json::array()) << ours;

    // Every way the other store's teardown can be asked, and its census.
    const auto removes_nothing = [&](const char* state, const std::vector<std::string>& gone) {
        SCOPED_TRACE(state);
        const auto mine_now = census_of(home);
        const auto listed = mine_now["count"].get<std::size_t>() + mine_now["children"].size();
        testkit::expect_teardowns_remove_nothing(
            [&](std::vector<std::string> args) { return other.run(args); }, confirmed,
            "bucket " + bucket, listed, gone);
        if (HasFatalFailure()) {
            return;
        }
        const auto census = census_of(other);
        EXPECT_EQ(census["count"], 0) << census;
        EXPECT_EQ(census["resources"], json::array()) << census;
        EXPECT_EQ(census["foreign"].size(), listed) << census;
        const auto mine_after = census_of(home);
        EXPECT_EQ(mine_after["resources"], mine_now["resources"]);
        EXPECT_EQ(mine_after["children"], mine_now["children"]);
        EXPECT_EQ(versions(), data);
    };
    removes_nothing("its own installation torn down", {});

    // Planned again (without reading the quotas this store's machine now uses), the other
    // store's fresh apply is refused and leaves every record planned.
    const auto replanned =
        other.run(example_plan_args(dir, "twinsb", "fedcba9876543210"),
                  {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}, {"DIZAZUZAVIRU_PROVIDER", std::nullopt}});
    ASSERT_EQ(replanned.status, 0) << replanned.err;
    ASSERT_EQ(parsed(replanned)["install_id"], install);
    const auto refused_naming_the_bucket = [&](const testkit::Outcome& run) {
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_NE(run.err.find("were made by no record of this store's state: "), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("bucket " + bucket), std::string::npos) << run.err;
    };
    refused_naming_the_bucket(other.run({"apply", theirs.string(), "--json"}));
    const auto read_state = other.state(install);
    for (const auto& record : read_state["resources"]) {
        EXPECT_EQ(record["status"], "planned") << record;
    }
    removes_nothing("its fresh apply refused", {});

    // As a run stopped right after its first record was marked creating, before that create
    // went out, leaves it: nothing of that state stands, so its resume is refused as its fresh
    // apply was, before anything is made, and the record stays as it was.
    const auto stopped = stop_first(other, install, "creating");
    refused_naming_the_bucket(other.run({"apply", "--resume", install, "--json"}));
    EXPECT_EQ(other.state(install)["resources"], stopped["resources"]);
    removes_nothing("its resume after a create that never went out refused",
                    {stopped["resources"][0]["id"].get<std::string>()});

    // What this store's census counts is what its teardowns remove or keep, and nothing else.
    auto kept_args = confirmed;
    kept_args.push_back("--keep-data");
    const auto kept = home.run(kept_args);
    ASSERT_EQ(kept.status, 0) << kept.err << kept.out;
    testkit::expect_census_accounted(ours, parsed(kept), {"deleted", "kept"});
    EXPECT_EQ(versions(), data);
    const auto left = census_of(home);
    EXPECT_EQ(left["by_kind"]["bucket"], 1) << left;
    removes_nothing("the other's data kept", {});

    const auto gone = home.run(confirmed);
    ASSERT_EQ(gone.status, 0) << gone.err << gone.out;
    testkit::expect_census_accounted(left, parsed(gone), {"deleted"});
    EXPECT_EQ(parsed(gone)["complete"], true);
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
}

// The operator's own role and profile stand under the plan's name (an inline policy "keep-me",
// the role in the profile): at path "/" with no tags at all, or with only a copy of the step's
// token tag at the tool's own path, where the apply's look-up by token meets them. The apply
// fails at the role naming it as not this installation's, and writes nothing into either; the
// census counts what the teardown then removes, and neither touches them.
TEST_F(CliAgainstMoto, AnOperatorsRoleAndProfileOfThePlannedNameAreNeverTaken) {
    struct Case {
        std::string name;
        // Whether the operator's role and profile carry the step's token tag, and nothing else.
        bool token_only;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"opsrole", false, "it carries no token of this tool"},
        {"opstoken", true,
         "it carries the step's token without this installation's install and step tags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto planned = plan(c.name, "0123456789abcdef");
        const std::string install = planned.value("install_id", "");
        ASSERT_FALSE(install.empty()) << planned;
        std::string name;
        std::string token;
        for (const auto& step : planned["resources"]) {
            if (step["id"] == "iam-role") {
                name = step["parameters"]["name"];
                token = step["client_token"];
            }
        }
        ASSERT_FALSE(name.empty()) << planned;
        ASSERT_FALSE(token.empty()) << planned;
        const auto operators = [&](std::string_view script) {
            return boto3_json(
                fmt::format(R"(iam = boto3.client("iam")
name = "{}"
tags = {}
path = "{}"
{})",
                            name,
                            c.token_only ? fmt::format(
                                R"([{{"Key": "dizazuzaviru:token", "Value": "{}"}}])", token)
                                         : std::string("[]"),
                            c.token_only ? "/dizazuzaviru/" : "/", script),
                region);
        };
        ASSERT_EQ(operators(R"(trust = json.dumps({"Version": "2012-10-17", "Statement": [{"Effect":
    "Allow", "Principal": {"Service": "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})
iam.create_role(RoleName=name, Path=path, AssumeRolePolicyDocument=trust, Tags=tags)
iam.put_role_policy(RoleName=name, PolicyName="keep-me", PolicyDocument=json.dumps({
    "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:GetObject",
    "Resource": "*"}]}))
iam.create_instance_profile(InstanceProfileName=name, Path=path, Tags=tags)
iam.add_role_to_instance_profile(InstanceProfileName=name, RoleName=name)
print(json.dumps(True)))"),
                  json(true));
        const auto as_they_stand = [&] {
            return operators(R"(r = iam.get_role(RoleName=name)["Role"]
p = iam.get_instance_profile(InstanceProfileName=name)["InstanceProfile"]
print(json.dumps({"policies": iam.list_role_policies(RoleName=name)["PolicyNames"],
                  "role": [r["Path"], r.get("Tags", [])],
                  "profile": [p["Path"], p.get("Tags", []),
                              [x["RoleName"] for x in p["Roles"]]]})))");
        };
        const json tags = c.token_only
                              ? json::array({{{"Key", "dizazuzaviru:token"}, {"Value", token}}})
                              : json::array();
        const std::string path = c.token_only ? "/dizazuzaviru/" : "/";
        const json untouched = {
            {"policies", {"keep-me"}}, {"role", {path, tags}}, {"profile", {path, tags, {name}}}};
        ASSERT_EQ(as_they_stand(), untouched);

        // An apply that went past the role would stop at a box that never answers, not wait
        // for it.
        const testkit::HeldPort silent(false);
        ASSERT_GT(silent.number(), 0);
        const auto applied =
            home.run({"apply", ready_at(install, silent.number(), 0).string(), "--json"});
        EXPECT_EQ(applied.status, 2) << applied.err << applied.out;
        const auto stopped = parsed(applied);
        json failed;
        for (const auto& row : stopped["resources"]) {
            if (row["status"] == "failed") {
                failed = row;
            }
        }
        ASSERT_TRUE(failed.is_object()) << applied.out;
        EXPECT_EQ(failed.value("id", ""), "iam-role") << applied.out;
        EXPECT_NE(
            failed.value("error", "")
                .find(fmt::format("role {} already exists and is not this installation's ({})",
                                  name, c.why)),
            std::string::npos)
            << failed;
        EXPECT_EQ(as_they_stand(), untouched);

        const auto listed = home.run({"census", install, "--json"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const auto census = parsed(listed);
        EXPECT_EQ(listed.out.find(name), std::string::npos) << listed.out;
        EXPECT_EQ(as_they_stand(), untouched);
        const auto razed = teardown(install);
        ASSERT_EQ(razed.status, 0) << razed.err << razed.out;
        const auto result = parsed(razed);
        testkit::expect_census_accounted(census, result, {"deleted"});
        EXPECT_EQ(result["complete"], true) << razed.out;
        for (const auto& row : result["resources"]) {
            EXPECT_NE(row["provider_id"], json(name)) << row;
        }
        EXPECT_EQ(as_they_stand(), untouched);
        EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
    }
}

// A bucket stands under the plan's bucket name before the first apply: the operator's, untagged
// with three object versions; one carrying another installation's tags; one carrying the name
// as its token tag alone (as plans whose bucket token was its name tagged it); and the
// operator's again under a plan written that way. Each apply and resume fails at the bucket
// naming it as not this installation's, the census never counts it, and the teardown never
// removes it: after every command it stands as it stood, tags, settings and every version.
TEST_F(CliAgainstMoto, ABucketStandingUnderThePlannedNameIsNeverTakenWrittenIntoOrDeleted) {
    struct Case {
        std::string name;
        std::function<json(const std::string& bucket)> tags;
        bool legacy_plan;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"opsbucket", [](const std::string&) { return json::array(); }, false,
         "it carries no token of this tool"},
        {"otherbucket",
         [](const std::string& bucket) {
             return json::array({json::array({"dizazuzaviru:install", "zizizoz-someone-0a1b2c"}),
                                 json::array({"dizazuzaviru:resource", "bucket"}),
                                 json::array({"dizazuzaviru:token", bucket})});
         },
         false, "owned by install zizizoz-someone-0a1b2c"},
        {"namebucket",
         [](const std::string& bucket) {
             return json::array({json::array({"dizazuzaviru:token", bucket})});
         },
         true, "it carries the step's token without this installation's install and step tags"},
        {"oldbucket", [](const std::string&) { return json::array(); }, true,
         "it carries no token of this tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto planned = plan(c.name, "0123456789abcdef");
        const std::string install = planned.value("install_id", "");
        const std::string bucket = bucket_of(planned);
        ASSERT_FALSE(install.empty() || bucket.empty()) << planned;
        const auto plan_path = home.install_dir(install) / "plan.json";
        auto plan_doc = json::parse(testkit::slurp(plan_path));
        for (auto& step : plan_doc["resources"]) {
            if (step["id"] == "bucket") {
                EXPECT_NE(step["client_token"], bucket) << "a name is no token";
                if (c.legacy_plan) {
                    step["client_token"] = bucket;
                }
            }
        }
        std::ofstream(plan_path, std::ios::trunc) << plan_doc.dump(2);
        stand_bucket(bucket, c.tags(bucket), 3);
        const json stood = bucket_as_it_stands(bucket);
        ASSERT_EQ(stood["versions"].size(), 3u) << stood;
        const std::string refusal =
            fmt::format("bucket {} already exists and is not this installation's ({}); nothing "
                        "was written into it and it is never deleted",
                        bucket, c.why);

        const testkit::HeldPort silent(false);
        const auto ready = ready_at(install, silent.number(), 0);
        for (const auto& args :
             {std::vector<std::string>{"apply", ready.string(), "--json"},
              std::vector<std::string>{"apply", "--resume", install, "--json"}}) {
            SCOPED_TRACE(args[1]);
            const auto applied = home.run(args);
            EXPECT_EQ(applied.status, 2) << applied.err << applied.out;
            json failed;
            const json rows = parsed(applied);
            for (const auto& row : rows["resources"]) {
                if (row["status"] == "failed") {
                    failed = row;
                }
            }
            ASSERT_TRUE(failed.is_object()) << applied.out;
            EXPECT_EQ(failed.value("id", ""), "bucket") << applied.out;
            EXPECT_NE(failed.value("error", "").find(refusal), std::string::npos) << failed;
            EXPECT_EQ(bucket_as_it_stands(bucket), stood);
            EXPECT_EQ(testkit::slurp(home.install_dir(install) / "apply.log")
                          .find("rollback: delete bucket"),
                      std::string::npos);
        }
        const json stood_state = home.state(install);
        for (const auto& record : stood_state["resources"]) {
            if (record["id"] == "bucket") {
                EXPECT_EQ(record["status"], "planned") << record;
            }
        }

        const auto listed = home.run({"census", install, "--json"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const auto census = parsed(listed);
        EXPECT_EQ(listed.out.find(bucket), std::string::npos) << listed.out;
        EXPECT_EQ(bucket_as_it_stands(bucket), stood);
        const auto razed = teardown(install);
        ASSERT_EQ(razed.status, 0) << razed.err << razed.out;
        const auto result = parsed(razed);
        testkit::expect_census_accounted(census, result, {"deleted"});
        EXPECT_EQ(result["complete"], true) << razed.out;
        for (const auto& row : result["resources"]) {
            EXPECT_NE(row["provider_id"], json(bucket)) << row;
        }
        EXPECT_EQ(bucket_as_it_stands(bucket), stood);
        EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
    }
}

// A run killed right after its CreateBucket went out leaves the bucket untagged under its name
// and its record "creating": the resume takes it only while it holds no data, tags and configures
// it, and the census and the teardown then treat it as made. Had anything been written into it
// meanwhile, it is not what the create made: the resume fails naming it, the record stays
// "creating", and neither the census nor the teardown takes it.
TEST_F(CliAgainstMoto, ABucketItsOwnStoppedCreateLeftUntaggedIsFinishedOnlyWhileItHoldsNoData) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    for (const int versions : {0, 2}) {
        SCOPED_TRACE(versions);
        const auto planned = plan(fmt::format("stopbucket{}", versions), "0123456789abcdef");
        const std::string install = planned.value("install_id", "");
        const std::string bucket = bucket_of(planned);
        ASSERT_FALSE(install.empty() || bucket.empty()) << planned;
        const auto stopped =
            home.run({"apply", ready_at(install, box.number(), 1500).string(), "--json"},
                     {{"DIZAZUZAVIRU_KILL_AFTER", "2"}});
        ASSERT_EQ(stopped.status, 2) << stopped.err << stopped.out;
        ASSERT_NE(stopped.err.find("apply interrupted after bucket was created"), std::string::npos)
            << stopped.err;
        // As CreateBucket alone leaves it: no tags, no settings.
        boto3_json(fmt::format(R"(s3 = boto3.client("s3")
s3.delete_bucket(Bucket={0})
print(json.dumps(0))
)",
                               json(bucket).dump()),
                   region);
        stand_bucket(bucket, json::array(), versions);
        std::string token;
        const json stopped_state = set_record(home, install, "bucket", "creating");
        for (const auto& record : stopped_state["resources"]) {
            if (record["id"] == "bucket") {
                token = record["token"];
            }
        }
        ASSERT_FALSE(token.empty());
        const json stood = bucket_as_it_stands(bucket);

        const auto resumed = home.run({"apply", "--resume", install, "--json"});
        const auto listed = home.run({"census", install, "--json"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const auto census = parsed(listed);
        std::string bucket_record;
        const json state_now = home.state(install);
        for (const auto& record : state_now["resources"]) {
            if (record["id"] == "bucket") {
                bucket_record = record["status"];
            }
        }
        if (versions == 0) {
            ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
            const auto now = bucket_as_it_stands(bucket);
            EXPECT_EQ(now["tags"], json::parse(fmt::format(R"([["dizazuzaviru:install", "{}"],
                                                 ["dizazuzaviru:resource", "bucket"],
                                                 ["dizazuzaviru:token", "{}"]])",
                                                           install, token)));
            EXPECT_EQ(now["versioning"], "Enabled");
            EXPECT_EQ(now["lifecycle"], true);
            EXPECT_EQ(bucket_record, "created");
            EXPECT_EQ(census["by_kind"]["bucket"], 1) << census;
            const auto razed = teardown(install);
            ASSERT_EQ(razed.status, 0) << razed.err << razed.out;
            testkit::expect_census_accounted(census, parsed(razed), {"deleted"});
            EXPECT_EQ(parsed(razed)["complete"], true) << razed.out;
            EXPECT_EQ(bucket_as_it_stands(bucket), json("absent"));
            continue;
        }
        EXPECT_EQ(resumed.status, 2) << resumed.err << resumed.out;
        EXPECT_NE(resumed.out.find(fmt::format("bucket {} already exists and is not this "
                                               "installation's (it carries no token of this tool)",
                                               bucket)),
                  std::string::npos)
            << resumed.out;
        EXPECT_EQ(bucket_record, "creating");
        EXPECT_EQ(bucket_as_it_stands(bucket), stood);
        EXPECT_FALSE(census["by_kind"].contains("bucket")) << census;
        const auto razed = teardown(install);
        ASSERT_EQ(razed.status, 0) << razed.err << razed.out;
        testkit::expect_census_accounted(census, parsed(razed), {"deleted"});
        EXPECT_EQ(parsed(razed)["complete"], true) << razed.out;
        EXPECT_EQ(bucket_as_it_stands(bucket), stood);
        EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
    }
}

// A record that --keep-data kept names its bucket by the bucket's name, which anyone may take
// once the kept bucket is gone: here another store of the install id makes its own bucket under
// it (its tags, its token) and writes into it, after the operator removed the kept one. The
// record holds it no more: the first store's census counts it as foreign, its teardowns (kept
// again, refused, passed over) never keep it as their own or delete it, and the other store's
// bucket stands after each of them as it stood.
TEST_F(CliAgainstMoto, ABucketKeptByKeepDataHoldsNoBucketAnotherStoreMakesUnderItsName) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto planned = plan("keptbucket", "0123456789abcdef");
    const std::string install = planned.value("install_id", "");
    const std::string bucket = bucket_of(planned);
    ASSERT_FALSE(install.empty() || bucket.empty()) << planned;
    const auto applied =
        home.run({"apply", ready_at(install, box.number(), 1500).string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto kept = home.run({"teardown", install, "--keep-data", "--json"});
    ASSERT_EQ(kept.status, 0) << kept.err << kept.out;
    bool bucket_kept = false;
    const json kept_rows = parsed(kept);
    for (const auto& row : kept_rows["resources"]) {
        bucket_kept = bucket_kept || (row["id"] == "bucket" && row["status"] == "kept");
    }
    ASSERT_TRUE(bucket_kept) << kept.out;

    // The operator removes the kept bucket; another store of the id makes its own under the name.
    boto3_json(fmt::format(R"(s3 = boto3.client("s3")
s3.delete_bucket(Bucket={0})
print(json.dumps(0))
)",
                           json(bucket).dump()),
               region);
    const std::string theirs = "zizizoz-keptbucket-bucket-another-store-0a1b2c3d";
    stand_bucket(bucket,
                 json::array({json::array({"dizazuzaviru:install", install}),
                              json::array({"dizazuzaviru:resource", "bucket"}),
                              json::array({"dizazuzaviru:token", theirs})}),
                 3);
    const json stood = bucket_as_it_stands(bucket);
    ASSERT_EQ(stood["versions"].size(), 3u) << stood;

    const auto listed = home.run({"census", install, "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto census = parsed(listed);
    EXPECT_FALSE(census["by_kind"].contains("bucket")) << census;
    bool foreign = false;
    for (const auto& row : census["foreign"]) {
        foreign = foreign || row["id"] == bucket;
    }
    EXPECT_TRUE(foreign) << census;
    EXPECT_EQ(bucket_as_it_stands(bucket), stood);

    const auto kept_again =
        home.run({"teardown", install, "--keep-data", "--leave-foreign", "--json"});
    ASSERT_EQ(kept_again.status, 0) << kept_again.err << kept_again.out;
    const json kept_again_rows = parsed(kept_again);
    for (const auto& row : kept_again_rows["resources"]) {
        if (row["id"] == "bucket") {
            EXPECT_EQ(row["status"], "absent") << row;
        }
    }
    EXPECT_EQ(bucket_as_it_stands(bucket), stood);
    const auto refused = teardown(install);
    EXPECT_EQ(refused.status, 2) << refused.out;
    EXPECT_NE(refused.err.find("bucket " + bucket), std::string::npos) << refused.err;
    EXPECT_EQ(bucket_as_it_stands(bucket), stood);
    const auto past =
        home.run({"teardown", install, "--confirm", install, "--leave-foreign", "--json"});
    ASSERT_EQ(past.status, 0) << past.err << past.out;
    EXPECT_EQ(parsed(past)["complete"], true) << past.out;
    const json past_rows = parsed(past);
    for (const auto& row : past_rows["resources"]) {
        EXPECT_TRUE(row["status"] == "deleted" || row["status"] == "foreign"
                    || row["status"] == "absent")
            << row;
    }
    EXPECT_EQ(bucket_as_it_stands(bucket), stood);
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"bucket": 1, "total": 1})"));
}

// An estate adopts the account's default VPC and its default subnets: each adoption writes this
// installation's tags on them (CreateTags). Its record is marked begun before that write, so an
// apply killed right after any of the writes leaves a record the teardown releases: no tag of
// the installation is left on the network, and the teardown is complete only then. The networks
// are not in the tag listing at all, so the records are all that tell it.
TEST_F(CliAgainstMoto, AnEstateKilledAfterAnyAdoptionsTagsLeavesNoTagOfItsOwnAfterItsTeardown) {
    testkit::KillProxy proxy(proxy_upstreams());
    ASSERT_TRUE(proxy.started()) << proxy.log();
    const auto [install, plan_file] = network_plan("estadopt");
    ASSERT_FALSE(install.empty());
    constexpr std::size_t adoptions = 4; // the VPC and a subnet in each of three zones
    for (std::size_t stop = 0; stop < adoptions; ++stop) {
        SCOPED_TRACE(fmt::format("killed after CreateTags {}", stop + 1));
        testkit::Home h;
        connect_binary(h, region);
        const auto env = through(proxy, h.env());
        proxy.arm(0, json::array({{{"method", "POST"},
                                   {"body", "Action=CreateTags"},
                                   {"after", stop},
                                   {"do", "kill"}}}));
        const auto killed = proxy.run({"apply", plan_file.string(), "--json"}, env);
        ASSERT_EQ(killed.status, 128 + 9) << killed.err << killed.out << proxy.log();
        const auto records = h.state(install)["resources"];
        for (std::size_t n = 0; n <= stop; ++n) {
            EXPECT_EQ(records[n]["status"], n < stop ? "adopted" : "creating") << records[n];
            EXPECT_TRUE(records[n].value("adopted_from", std::string()).starts_with("env:"))
                << records[n];
        }
        EXPECT_NE(network_tags(), json::array());
        const auto census = h.run({"census", install, "--json"});
        ASSERT_EQ(census.status, 0) << census.err;
        EXPECT_EQ(parsed(census)["count"], 0) << census.out;

        proxy.arm(0);
        const auto down = proxy.run({"teardown", install, "--confirm", install, "--json"}, env);
        ASSERT_EQ(down.status, 0) << down.err << down.out;
        const auto doc = parsed(down);
        EXPECT_EQ(doc["complete"], true) << down.out;
        EXPECT_EQ(doc["left_under_tag"], 0) << down.out;
        std::size_t released = 0;
        for (const auto& row : doc["resources"]) {
            EXPECT_EQ(row["status"], "released") << row;
            ++released;
        }
        EXPECT_EQ(released, stop + 1) << down.out;
        EXPECT_EQ(network_tags(), json::array());
    }
}

// Two estates of one account stand on its default VPC and default subnets. The first to adopt
// them writes its tags; the second finds them carrying the first's and uses them as they stand,
// as a shared S3 endpoint is used: it writes nothing over them, and its teardown, even of an
// adoption begun and never recorded, takes none of them off while the first still stands. The
// first's census and teardown work as before, and its release takes off its own tags, by their
// values: no tag of either is left.
TEST_F(CliAgainstMoto, TwoEstatesOnTheDefaultNetworkNeverTakeEachOthersTags) {
    const auto [first, first_plan] = network_plan("netfirst");
    const auto [second, second_plan] = network_plan("netsecond");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);
    const auto built = home.run({"apply", first_plan.string(), "--json"});
    ASSERT_EQ(built.status, 0) << built.err << built.out;
    const json tagged = network_tags();
    ASSERT_EQ(tagged.size(), 4u * 3u) << tagged; // install, resource and token on each
    for (const auto& tag : tagged) {
        if (tag[1] == "dizazuzaviru:install") {
            EXPECT_EQ(tag[2], first) << tag;
        }
    }

    const auto beside = home.run({"apply", second_plan.string(), "--json"});
    ASSERT_EQ(beside.status, 0) << beside.err << beside.out;
    for (const auto& row : parsed(beside)["resources"]) {
        EXPECT_EQ(row["status"], "adopted") << row;
    }
    EXPECT_EQ(network_tags(), tagged);
    auto state = home.state(second);
    for (const auto& record : state["resources"]) {
        EXPECT_EQ(record["adopted_from"], "shared:" + first) << record;
    }

    // As a run stopped between the VPC's adoption call and its record leaves it.
    auto& vpc = state["resources"][0];
    ASSERT_EQ(vpc["kind"], "vpc") << vpc;
    const std::string vpc_id = vpc["provider_id"];
    ASSERT_TRUE(vpc_id.starts_with("vpc-")) << vpc;
    vpc["status"] = "creating";
    vpc["provider_id"] = nullptr;
    vpc["adopted_from"] = home.state(first)["resources"][0]["adopted_from"];
    std::ofstream(home.install_dir(second) / "state.json", std::ios::trunc) << state.dump(2);
    const auto left = home.run({"teardown", second, "--confirm", second, "--json"});
    ASSERT_EQ(left.status, 0) << left.err << left.out;
    const auto left_doc = parsed(left);
    EXPECT_EQ(left_doc["complete"], true) << left.out;
    for (const auto& row : left_doc["resources"]) {
        EXPECT_EQ(row["status"], "released") << row;
        if (row["id"] == "vpc") {
            EXPECT_EQ(row["provider_id"], vpc_id) << row;
        }
    }
    EXPECT_EQ(network_tags(), tagged);

    const auto census = home.run({"census", first, "--json"});
    ASSERT_EQ(census.status, 0) << census.err;
    EXPECT_EQ(parsed(census)["foreign"], json::array()) << census.out;
    const auto down = home.run({"teardown", first, "--confirm", first, "--json"});
    ASSERT_EQ(down.status, 0) << down.err << down.out;
    const auto doc = parsed(down);
    EXPECT_EQ(doc["complete"], true) << down.out;
    std::set<std::string> released;
    for (const auto& row : doc["resources"]) {
        EXPECT_EQ(row["status"], "released") << row;
        released.insert(row["provider_id"].get<std::string>());
    }
    std::set<std::string> networks;
    for (const auto& tag : tagged) {
        networks.insert(tag[0].get<std::string>());
    }
    EXPECT_EQ(released, networks);
    EXPECT_EQ(network_tags(), json::array());
}

// Two stores of one install id plan the same estate, each with its own tokens. This store's
// apply stops right after it wrote its tags on the default network (the VPC and the three
// subnets), before its bucket; the other store then adopts the same network, whose tags read
// as its own since an adoption's are the same for every store of the id, and builds its bucket,
// which holds data. This store's state adopted but made nothing, so its resume lists under the
// install id as a fresh apply does and is refused, naming the other's bucket; its census counts
// none of it and its teardown refuses it. After every one of those the other's bucket keeps its
// versions and its tags, and the network its marks.
TEST_F(CliAgainstMoto, AStoreThatOnlyAdoptedIsRefusedBesideAnotherStoresInstallationOfItsId) {
    testkit::Home other;
    connect_binary(other, region);
    const auto [install, mine] = estate_start(home, "twinc");
    const auto [same, theirs] = estate_start(other, "twinc");
    ASSERT_FALSE(install.empty());
    ASSERT_EQ(install, same);

    testkit::KillProxy proxy(proxy_upstreams());
    ASSERT_TRUE(proxy.started()) << proxy.log();
    proxy.arm(
        0,
        json::array(
            {{{"method", "POST"}, {"body", "Action=CreateTags"}, {"after", 3}, {"do", "kill"}}}));
    const auto killed = proxy.run({"apply", mine.string(), "--json"}, through(proxy, home.env()));
    ASSERT_EQ(killed.status, 128 + 9) << killed.err << killed.out << proxy.log();
    const auto stopped = home.state(install);
    ASSERT_EQ(stopped["resources"].size(), 5u);
    EXPECT_EQ(stopped["resources"][3]["status"], "creating") << stopped["resources"][3];
    EXPECT_EQ(stopped["resources"][4]["status"], "planned") << stopped["resources"][4];

    const auto built = other.run({"apply", theirs.string(), "--json"});
    ASSERT_EQ(built.status, 0) << built.err << built.out;
    std::string bucket;
    const auto their_rows = parsed(built)["resources"];
    for (const auto& row : their_rows) {
        if (row["id"] == "bucket") {
            bucket = row["provider_id"].get<std::string>();
        }
    }
    ASSERT_FALSE(bucket.empty()) << built.out;
    const auto bucket_now = [&] {
        return boto3_json(fmt::format(R"(s3 = boto3.client("s3")
listed = s3.list_object_versions(Bucket="{0}")
print(json.dumps({{"versions": sorted([v["Key"], v["VersionId"]]
                                       for v in listed.get("Versions", [])),
                  "tags": sorted([t["Key"], t["Value"]] for t in
                                 s3.get_bucket_tagging(Bucket="{0}")["TagSet"])}}))
)",
                                      bucket),
                          region);
    };
    boto3_json(fmt::format(R"(s3 = boto3.client("s3")
for key in ("{0}/wal/1", "{0}/wal/1", "{0}/catalog"):
    s3.put_object(Bucket="{1}", Key=key, Body=key.encode())
print(json.dumps(0))
)",
                           install, bucket),
               region);
    const json theirs_then = bucket_now();
    ASSERT_EQ(theirs_then["versions"].size(), 3u) << theirs_then;
    const json marks = network_tags();
    ASSERT_EQ(marks.size(), 4u * 3u) << marks;
    const auto untouched = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(bucket_now(), theirs_then);
        EXPECT_EQ(network_tags(), marks);
    };

    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto resumed = home.run({"apply", "--resume", install, "--json"});
        EXPECT_EQ(resumed.status, 2) << resumed.err << resumed.out;
        EXPECT_NE(resumed.err.find(fmt::format("under tag dizazuzaviru:install={} were made by "
                                               "no record of this store's state: ",
                                               install)),
                  std::string::npos)
            << resumed.err;
        EXPECT_NE(resumed.err.find("bucket " + bucket), std::string::npos) << resumed.err;
        EXPECT_EQ(home.state(install)["resources"], stopped["resources"]);
        untouched("the resume");
    }
    const auto listed = home.run({"census", install, "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto census = parsed(listed);
    EXPECT_EQ(census["count"], 0) << listed.out;
    EXPECT_EQ(ids_of(census["foreign"]), std::vector<std::string>{bucket}) << listed.out;
    untouched("the census");
    const auto refused = home.run({"teardown", install, "--confirm", install, "--json"});
    EXPECT_EQ(refused.status, 2) << refused.err << refused.out;
    EXPECT_NE(refused.err.find("bucket " + bucket), std::string::npos) << refused.err;
    untouched("the teardown");

    // The other store's teardown removes what it made and its tags; this store's then releases
    // its begun and finished adoptions, and nothing of either is left.
    const auto theirs_down = other.run({"teardown", install, "--confirm", install, "--json"});
    ASSERT_EQ(theirs_down.status, 0) << theirs_down.err << theirs_down.out;
    const auto mine_down = home.run({"teardown", install, "--confirm", install, "--json"});
    ASSERT_EQ(mine_down.status, 0) << mine_down.err << mine_down.out;
    EXPECT_EQ(parsed(mine_down)["complete"], true) << mine_down.out;
    EXPECT_EQ(network_tags(), json::array());
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
}

// A restore that takes its source's bucket over (`plan --restore-from`) writes its own tags over
// the source's. Killed right after that write, before its record says it took the bucket over,
// it leaves a record that says the take-over began, with the source's tags as it found them:
// the source's census still counts its bucket, the restored installation's census calls it
// adopted, never foreign, and the restored installation's teardown puts the source's tags back,
// is complete and never tells the operator to remove the source's data. The bucket's objects
// stay through all of it.
TEST_F(CliAgainstMoto, ATakeOverStoppedRightAfterItsTagWriteLeavesTheBucketTheSources) {
    const auto planned = plan("takesrc", "0123456789abcdef");
    const std::string source = planned.value("install_id", "");
    ASSERT_FALSE(source.empty()) << planned;
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto built = home.run({"apply", ready_at(source, box.number(), 1500).string(), "--json"});
    ASSERT_EQ(built.status, 0) << built.err << built.out;
    std::string bucket;
    const auto source_rows = parsed(built)["resources"];
    for (const auto& row : source_rows) {
        if (row["id"] == "bucket") {
            bucket = row["provider_id"].get<std::string>();
        }
    }
    ASSERT_FALSE(bucket.empty()) << built.out;
    boto3_json(fmt::format(R"(s3 = boto3.client("s3")
for key in ("{0}/catalog", "{0}/wal/1"):
    s3.put_object(Bucket="{1}", Key=key, Body=key.encode())
print(json.dumps(0))
)",
                           source, bucket),
               region);
    const auto bucket_now = [&] {
        return boto3_json(fmt::format(R"(s3 = boto3.client("s3")
listed = s3.list_object_versions(Bucket="{0}")
print(json.dumps({{"versions": sorted([v["Key"], v["VersionId"]]
                                       for v in listed.get("Versions", [])),
                  "tags": {{t["Key"]: t["Value"] for t in
                           s3.get_bucket_tagging(Bucket="{0}")["TagSet"]}}}}))
)",
                                      bucket),
                          region);
    };
    const json as_made = bucket_now();
    ASSERT_EQ(as_made["versions"].size(), 2u) << as_made;
    ASSERT_EQ(as_made["tags"]["dizazuzaviru:install"], source) << as_made;
    const auto census_of = [&](const std::string& install) {
        const auto listed = home.run({"census", install, "--json"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        return parsed(listed);
    };
    // The ids a census counts, sorted.
    const auto counted = [](const json& census) {
        std::vector<std::string> out;
        for (const auto& row : census["resources"]) {
            out.push_back(row["id"].get<std::string>());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto source_census = census_of(source);
    const auto source_counts = counted(source_census);
    ASSERT_NE(std::find(source_counts.begin(), source_counts.end(), bucket), source_counts.end())
        << source_census;

    // Planned without reading the quotas, which the source's machine now uses.
    const auto restored_plan =
        home.run(example_plan_args(dir, "takenew", "fedcba9876543210", {"--restore-from", source}),
                 {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}, {"DIZAZUZAVIRU_PROVIDER", std::nullopt}});
    ASSERT_EQ(restored_plan.status, 0) << restored_plan.err;
    const std::string restored = parsed(restored_plan).value("install_id", "");
    ASSERT_FALSE(restored.empty()) << restored_plan.out;

    testkit::KillProxy proxy(proxy_upstreams());
    ASSERT_TRUE(proxy.started()) << proxy.log();
    proxy.arm(0, json::array({{{"method", "PUT"},
                               {"path", "/" + bucket + "$"},
                               {"query", "tagging"},
                               {"do", "kill"}}}));
    const auto killed =
        proxy.run({"apply", ready_at(restored, box.number(), 1500).string(), "--json"},
                  through(proxy, home.env()));
    ASSERT_EQ(killed.status, 128 + 9) << killed.err << killed.out << proxy.log();
    EXPECT_EQ(bucket_now()["tags"]["dizazuzaviru:install"], restored) << proxy.log();
    const auto record_of = [&](const std::string& install) {
        const auto state = home.state(install);
        for (const auto& r : state["resources"]) {
            if (r["id"] == "bucket") {
                return r;
            }
        }
        return json();
    };
    const auto record = record_of(restored);
    EXPECT_EQ(record["status"], "creating") << record;
    EXPECT_EQ(record["adopted_from"], source) << record;
    EXPECT_EQ(record["found_tags"], as_made["tags"]) << record;
    EXPECT_EQ(record_of(source)["status"], "created");

    // The source's census counts its bucket still; the restored installation's calls it adopted.
    const auto source_after = census_of(source);
    EXPECT_EQ(counted(source_after), source_counts) << source_after;
    EXPECT_EQ(source_after["count"], source_census["count"]) << source_after;
    const auto restored_census = census_of(restored);
    EXPECT_EQ(restored_census["foreign"], json::array()) << restored_census;
    EXPECT_EQ(ids_of(restored_census["adopted"]), std::vector<std::string>{bucket})
        << restored_census;

    const auto down = home.run({"teardown", restored, "--confirm", restored, "--json"});
    ASSERT_EQ(down.status, 0) << down.err << down.out;
    const auto doc = parsed(down);
    EXPECT_EQ(doc["complete"], true) << down.out;
    EXPECT_EQ(doc["left_under_tag"], 0) << down.out;
    EXPECT_EQ(down.err.find("remove them yourself"), std::string::npos) << down.err;
    EXPECT_EQ(down.out.find("remove them yourself"), std::string::npos) << down.out;
    bool given_back = false;
    for (const auto& row : doc["resources"]) {
        if (row["id"] == "bucket") {
            given_back = true;
            EXPECT_EQ(row["status"], "released") << row;
            EXPECT_EQ(row["provider_id"], bucket) << row;
            EXPECT_EQ(row["note"],
                      fmt::format("bucket was being taken over from {0} when its run stopped; "
                                  "{0}'s tags were put back on it and it is left standing as "
                                  "{0}'s",
                                  source))
                << row;
        }
    }
    EXPECT_TRUE(given_back) << down.out;
    EXPECT_EQ(bucket_now(), as_made);
    EXPECT_EQ(counted(census_of(source)), source_counts);
    EXPECT_EQ(peers->count_tagged(restored, region), json::parse(R"({"total": 0})"));

    const auto gone = home.run({"teardown", source, "--confirm", source, "--json"});
    ASSERT_EQ(gone.status, 0) << gone.err << gone.out;
    EXPECT_EQ(parsed(gone)["complete"], true) << gone.out;
    EXPECT_EQ(peers->count_tagged(source, region), json::parse(R"({"total": 0})"));
}

TEST_F(CliAgainstMoto, ABoxThatNeverAnswersFailsWithItsDiagnostics) {
    const auto planned = plan("late", "fedcba9876543210");
    const std::string install = planned["install_id"];
    ASSERT_FALSE(install.empty());
    const testkit::HeldPort silent(false);
    ASSERT_GT(silent.number(), 0);
    const auto plan_path = ready_at(install, silent.number(), 0);

    const auto applied = home.run({"apply", plan_path.string(), "--json"});
    EXPECT_EQ(applied.status, 2);
    EXPECT_EQ(applied.err, fmt::format("dizazuzaviru: apply stopped at box-ready; dizazuzaviru "
                                       "apply --resume {}\n",
                                       install));
    const auto result = parsed(applied);
    EXPECT_EQ(result["resumable"], true);
    EXPECT_EQ(result["outputs"]["failed_step"], "box-ready");
    ASSERT_EQ(ids_of(result["resources"]), ids_of(planned["resources"]));
    const auto& failed = result["resources"].back();
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_TRUE(failed["provider_id"].is_null());
    const std::string reason = failed["error"];
    const std::string instance = result["resources"][5]["provider_id"];
    ASSERT_EQ(result["resources"][5]["id"], "instance");
    // A bound of 0 still tries once; the reason then carries what the diagnostics read.
    EXPECT_TRUE(reason.starts_with("the box at 127.")) << reason;
    EXPECT_NE(reason.find(fmt::format(":{} did not answer within 0 s (the VM's user data installs "
                                      "ZizizOZ first",
                                      silent.number())),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find(fmt::format("; instance {}: state running, status checks: system ok, "
                                      "instance ok; command channel: registered; console (last ",
                                      instance)),
              std::string::npos)
        << reason;

    const auto state = home.state(install);
    const json* record = nullptr;
    for (const auto& r : state["resources"]) {
        if (r["id"] == "box-ready") {
            record = &r;
        }
    }
    ASSERT_NE(record, nullptr) << state.dump(2);
    EXPECT_EQ((*record)["status"], "failed");
    EXPECT_EQ((*record)["reason"], reason);
    const auto& diagnostics = (*record)["diagnostics"];
    EXPECT_EQ(diagnostics["instance"], instance);
    EXPECT_EQ(diagnostics["state"], "running");
    EXPECT_EQ(diagnostics["system_status"], "ok");
    EXPECT_EQ(diagnostics["instance_status"], "ok");
    EXPECT_EQ(diagnostics["channel"], "registered");
    EXPECT_EQ(diagnostics["console"], "read");
    EXPECT_FALSE(diagnostics["console_tail"].empty()) << diagnostics;

    // What the stopped apply made goes with its teardown.
    const auto down = teardown(install);
    ASSERT_EQ(down.status, 0) << down.err << down.out;
    EXPECT_EQ(parsed(down)["complete"], true);
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
}

// A box password handed in with --answers reaches the box: the user data moto holds for the
// instance writes it, from its Base64, to the secret file the box reads it from, and it is in
// no file of the store and no output.
TEST_F(CliAgainstMoto, ABoxPasswordFromTheAnswersReachesTheBoxUserDataAndNothingElse) {
    const auto planned = plan("pw", "1111222233334444");
    const std::string install = planned["install_id"];
    ASSERT_FALSE(install.empty());
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto plan_path = ready_at(install, box.number(), 1500);
    const std::string password = "Box-Pa55word-7c1e0d";
    const std::string encoded = "Qm94LVBhNTV3b3JkLTdjMWUwZA==";
    const auto answers = dir.write(
        "answers.json",
        json{{"schema", "needs/v1"}, {"overlay_answers", {{"pg_password", password}}}}.dump());

    const auto applied =
        home.run({"apply", plan_path.string(), "--answers", answers.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto result = parsed(applied);
    std::string instance;
    for (const auto& row : result["resources"]) {
        if (row["id"] == "instance") {
            instance = row["provider_id"].get<std::string>();
        }
    }
    ASSERT_FALSE(instance.empty());
    const auto read_back = boto3_json(fmt::format(R"(import base64
a = boto3.client("ec2").describe_instance_attribute(InstanceId="{}", Attribute="userData")
print(json.dumps(base64.b64decode(a["UserData"]["Value"]).decode()))
)",
                                                  instance),
                                      region);
    ASSERT_TRUE(read_back.is_string()) << read_back;
    const std::string user_data = read_back;
    EXPECT_NE(user_data.find(fmt::format(
                  "printf '%s' '{}' | base64 -d >/etc/dizazuzaviru/secrets/pg_password", encoded)),
              std::string::npos)
        << user_data;
    EXPECT_EQ(user_data.find(password), std::string::npos);
    EXPECT_NE(testkit::slurp(home.install_dir(install) / "apply.log")
                  .find("machine secret(s) handed to the provider for the user data: pg_password"),
              std::string::npos);
    for (const auto* text : {&applied.out, &applied.err}) {
        EXPECT_EQ(text->find(password), std::string::npos);
        EXPECT_EQ(text->find(encoded), std::string::npos);
    }
    for (const auto& e : fs::recursive_directory_iterator(home.store.path())) {
        if (e.is_regular_file()) {
            const auto text = testkit::slurp(e.path());
            EXPECT_EQ(text.find(password), std::string::npos) << e.path();
            EXPECT_EQ(text.find(encoded), std::string::npos) << e.path();
        }
    }

    const auto down = teardown(install);
    ASSERT_EQ(down.status, 0) << down.err << down.out;
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
}

// A state or plan in one installation's directory that names another installation is refused,
// naming both, before any call: the teardown deletes nothing in the cloud and writes over
// neither installation's state, and a resume changes nothing either.
TEST_F(CliAgainstMoto, AStateOrPlanThatNamesAnotherInstallIsRefusedAndNothingIsTouched) {
    const auto planned = plan("own", "5555666677778888");
    const std::string own = planned["install_id"];
    const auto other_plan = plan("other", "9999aaaabbbbcccc");
    const std::string other = other_plan["install_id"];
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(other.empty());
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto plan_path = ready_at(own, box.number(), 1500);
    const auto applied = home.run({"apply", plan_path.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto standing = peers->count_tagged(own, region);
    ASSERT_GT(standing["total"].get<int>(), 0) << standing;

    // The other installation's records, as its state file holds them.
    const auto own_dir = home.install_dir(own);
    const auto other_state = home.install_dir(other) / "state.json";
    json theirs = home.state(own);
    theirs["install_id"] = other;
    std::ofstream(other_state) << theirs.dump(2);
    const std::string other_before = testkit::slurp(other_state);
    // The planted copy: this installation's records under the other's id.
    const std::string own_state = testkit::slurp(own_dir / "state.json");
    json planted = json::parse(own_state);
    planted["install_id"] = other;
    std::ofstream(own_dir / "state.json") << planted.dump(2);
    const std::string planted_text = testkit::slurp(own_dir / "state.json");

    const auto refusal = [&](const fs::path& file, std::string_view what) {
        return fmt::format("{}: the {} names install \"{}\" but lies in the directory of install "
                           "\"{}\"; it was not used and nothing was touched",
                           file.string(), what, other, own);
    };
    for (const auto& confirm : {other, own}) {
        SCOPED_TRACE(confirm);
        const auto down = home.run({"teardown", own, "--confirm", confirm, "--json"});
        EXPECT_EQ(down.status, 2);
        EXPECT_EQ(down.out, "");
        EXPECT_EQ(down.err,
                  fmt::format("dizazuzaviru: {}\n", refusal(own_dir / "state.json", "state")));
    }
    EXPECT_EQ(peers->count_tagged(own, region), standing);
    EXPECT_EQ(testkit::slurp(other_state), other_before);
    EXPECT_EQ(testkit::slurp(own_dir / "state.json"), planted_text);

    // The state set right, the saved plan made to name the other installation.
    std::ofstream(own_dir / "state.json") << own_state;
    const std::string own_plan = testkit::slurp(own_dir / "plan.json");
    json renamed = json::parse(own_plan);
    renamed["install_id"] = other;
    std::ofstream(own_dir / "plan.json") << renamed.dump(2);
    const auto resumed = home.run({"apply", "--resume", own, "--json"});
    EXPECT_EQ(resumed.status, 2);
    EXPECT_EQ(resumed.out, "");
    EXPECT_EQ(resumed.err, fmt::format("dizazuzaviru: --resume {}: {}\n", own,
                                       refusal(own_dir / "plan.json", "plan")));
    EXPECT_EQ(peers->count_tagged(own, region), standing);
    EXPECT_EQ(testkit::slurp(other_state), other_before);
    EXPECT_EQ(testkit::slurp(own_dir / "state.json"), own_state);

    std::ofstream(own_dir / "plan.json") << own_plan;
    const auto down = teardown(own);
    ASSERT_EQ(down.status, 0) << down.err << down.out;
    EXPECT_EQ(parsed(down)["complete"], true);
    EXPECT_EQ(peers->count_tagged(own, region), json::parse(R"({"total": 0})"));
}

// The census hands Cloudflare only the secret that a step of the saved plan names as its API
// token; answers that merely look like one never leave, and without a saved plan none does.
TEST_F(CliAgainstMoto, TheCensusSendsCloudflareOnlyTheTokenThePlanNames) {
    const std::string token = "cf-api-token-5b2e91";
    const std::string account_answer = "cf-account-secret-0d4a";
    const std::string other_answer = "tunnel-secret-a7c3";
    testkit::CloudflareFake fake({{"accounts", {{{"id", "acct-1"}, {"name", "Ops"}}}},
                                  {"zones", {{{"id", "zone-1"}, {"name", "example.com"}}}}});
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = fake.api_url();
    const auto answers = dir.write("answers.json", json{{"schema", "needs/v1"},
                                                        {"overlay_answers",
                                                         {{"cf_account", account_answer},
                                                          {"cf_token", token},
                                                          {"tunnel_secret", other_answer}}}}
                                                       .dump());

    const auto bare = home.run(
        {"census", "zizizoz-cfbare", "--cloud", "aws", "--answers", answers.string(), "--json"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(parsed(bare)["unread"], json::array({no_plan_note}));
    EXPECT_TRUE(fake.requests().empty()) << fake.request_lines().size();

    const std::string planned = "zizizoz-cfplan";
    fs::create_directories(home.install_dir(planned));
    std::ofstream(home.install_dir(planned) / "plan.json")
        << testkit::plan_of(
               {apply::resources::step("overlay-erp-tunnel", apply::resources::Kind::tunnel,
                                       {{"token", "cf_token"}, {"name", "erp"}}, {})},
               planned)
               .dump();
    const auto listed = home.run({"census", planned, "--answers", answers.string(), "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(parsed(listed)["unread"], json::array());
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request["headers"]["authorization"], "Bearer " + token) << request;
        const auto text = request.dump();
        EXPECT_EQ(text.find(account_answer), std::string::npos) << text;
        EXPECT_EQ(text.find(other_answer), std::string::npos) << text;
    }
    for (const auto* text : {&bare.out, &bare.err, &listed.out, &listed.err}) {
        EXPECT_EQ(text->find(token), std::string::npos);
    }
}

// An answer is a Cloudflare token only when a Cloudflare step of the plan names it, whatever its
// name says: the operator's VPN key "vpn_tunnel_psk" is for the box alone, and a fresh apply, a
// census and a teardown of an installation without a Cloudflare step send nothing to Cloudflare.
TEST_F(CliAgainstMoto, AnAnswerNoCloudflareStepNamesIsSentToNoCloudflare) {
    const std::string psk = "psk-Hn4cX8-the-site-vpn-2Pe";
    testkit::CloudflareFake fake({{"accounts", {{{"id", "acct-1"}}}},
                                  {"zones", {{{"id", "zone-1"}, {"name", "example.com"}}}}});
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = fake.api_url();
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto [install, plan_path, answers] = plan_with("vpnonly", testoverlays::vpn_secret_only(),
                                                         {{"vpn_tunnel_psk", psk}}, box.number());
    ASSERT_FALSE(install.empty());
    std::vector<testkit::Outcome> runs;
    runs.push_back(
        home.run({"apply", plan_path.string(), "--answers", answers.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << runs.back().err << runs.back().out;
    runs.push_back(home.run({"census", install, "--answers", answers.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << runs.back().err;
    EXPECT_EQ(parsed(runs.back())["unread"], json::array()) << runs.back().out;
    runs.push_back(home.run(
        {"teardown", install, "--confirm", install, "--answers", answers.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << runs.back().err << runs.back().out;
    EXPECT_EQ(parsed(runs.back())["complete"], true);
    EXPECT_EQ(fake.requests(), std::vector<json>{})
        << fmt::format("{}", fmt::join(fake.request_lines(), "\n"));
    EXPECT_EQ(everything(runs).find(psk), std::string::npos);
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
}

// Two tunnels, each in its own account and zone, each made with its own token: every Cloudflare
// request goes with the token of the step whose resource it concerns (the fake refuses a token
// anywhere but its own account and zone). The census lists once per token and finds both; the
// teardown removes each with its own; no other answer ever reaches Cloudflare.
TEST_F(CliAgainstMoto, TwoTunnelsWithTwoTokensAreEachMadeListedAndRemovedWithTheirOwn) {
    const std::string token_a = "cfTOKEN-aws-side-a-6Tr3";
    const std::string token_b = "cfTOKEN-aws-side-b-1Nx8";
    const std::string psk = "psk-beside-aws-tunnels-5Kz0";
    testkit::CloudflareFake fake(testoverlays::two_tunnels_seed(token_a, token_b));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = fake.api_url();
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto [install, plan_path, answers] = plan_with(
        "pair", testoverlays::two_tunnels(),
        {{"cf_token_a", token_a}, {"cf_token_b", token_b}, {"vpn_tunnel_psk", psk}}, box.number());
    ASSERT_FALSE(install.empty());
    const auto runs =
        testkit::runs_of_two_tunnels(home, fake, install, plan_path, answers, token_a, token_b);
    EXPECT_EQ(runs.size(), 3u);
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));

    const auto written = everything(runs);
    for (const auto& secret : {token_a, token_b, psk}) {
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
    }
    for (const auto& request : fake.requests()) {
        EXPECT_EQ(request.dump().find(psk), std::string::npos) << request;
    }
}

// An operator's edit leaves the tunnel's configuration naming no host: the tunnel's CNAME is
// still found by the owner comment its create wrote, so the census lists it and the teardown
// removes it before the tunnel, complete with nothing left under the tag.
TEST_F(CliAgainstMoto, ATunnelsCnameIsFoundByItsOwnerCommentWhateverItsConfigurationNames) {
    const std::string secret = "cfTOKEN-aws-cname-2Wd5-never-written";
    testkit::CloudflareFake fake(testkit::example_seed(secret));
    home.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = fake.api_url();
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto answered = testkit::write_example_answers(
        dir, fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "needs-aws.json", secret, "cname-");
    auto args = example_plan_args(
        dir, "cnameaws", "0123456789abcdef",
        {"--overlay",
         dir.write("cname-overlay.json", testoverlays::tunnel_only().dump()).string()});
    args[1] = answered.needs.string();
    const auto planned = home.run(args, {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string install = parsed(planned).value("install_id", "");
    const auto applied = home.run({"apply", ready_at(install, box.number(), 1500).string(),
                                   "--answers", answered.answers.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
    const auto runs = testkit::runs_of_an_unnamed_cname(home, fake, install, answered.answers,
                                                        secret, "overlay-erp-tunnel");
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_EQ(testkit::ingress_of(fake.state(), install)["total"], 0) << fake.state().dump(1);
    EXPECT_EQ(peers->count_tagged(install, region), json::parse(R"({"total": 0})"));
    EXPECT_EQ(everything(runs).find(secret), std::string::npos);
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::cli_against_moto_test
