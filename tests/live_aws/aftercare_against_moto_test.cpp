// The AWS provider's work after the build against the patched moto: post-install runs over SSM
// and the console, shape c tenants through a stand-in executable, bucket copies at versions,
// bucket statistics, version listings and snapshots.

#include "apply/engine.hpp"
#include "apply/installation.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/moto_suite.hpp"
#include "resources/steps.hpp"
#include "store/state.hpp"
#include "support/aws_harness.hpp"
#include "support/engine_plans.hpp"
#include "support/peers.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws::aftercare_against_moto_test {
namespace {

using nlohmann::json;
using resources::Kind;

constexpr std::string_view secret_value = "pa55-word-never-shown";

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AftercareAgainstMoto : public MotoSuite {
protected:
    testkit::TempDir store;

    void SetUp() override {
        connect(
            "zizizoz-after1", {},
            {{"DIZAZUZAVIRU_HOME", store.path().string()},
             {"ZIZIZOZ_BIN", std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/zizizoz_standin.sh"}});
        if (aws) {
            // As the engine hands them before its first call.
            aws->estates(estates_of(state::Store(store.path(), clock)));
        }
    }

    // One running instance serves every test that needs one (each fixture script costs seconds).
    static std::string shared_instance() {
        static const std::string id = peers->run_instance();
        return id;
    }

    std::string boto3(const std::string& script) {
        const auto ran = peers->boto3("import boto3\n" + script);
        EXPECT_EQ(ran.status, 0) << ran.err;
        return ran.out;
    }
};

TEST_F(AftercareAgainstMoto, APostInstallStepRunsOverSsmWithoutItsSecret) {
    const auto instance = shared_instance();
    ASSERT_TRUE(instance.starts_with("i-"));
    aws->user_data_secrets({{"db_password", std::string(secret_value)}});
    const auto step =
        resources::step("post-install-migrate", Kind::post_install, json::object(), {});
    const std::string install_id(80, 'x');
    const json request = {{"instance", instance},
                          {"install_id", install_id},
                          {"step", "post-install-migrate"},
                          {"script", "#!/bin/sh\necho migrated\n"},
                          {"script_sha256", std::string(64, 'a')},
                          {"args", {"--password", "${db_password}"}},
                          {"secret_args", {"db_password"}},
                          {"idempotency_key", "key-1"},
                          {"timeout_seconds", 1200},
                          {"answers", json::object()}};
    const auto outcome = aws->run_after_install(step, request);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->exit, 0);
    ASSERT_TRUE(outcome->channel_id.starts_with("ssm:"));
    // The registration was seen at once; the one pause is the wait before the first poll.
    EXPECT_EQ(clock.sleeps(), (std::vector<clock::Duration>{std::chrono::seconds{5}}));

    const auto listed = json::parse(boto3(fmt::format(R"(import json
reply = boto3.client("ssm").list_commands(CommandId="{}")
print(json.dumps(reply["Commands"][0], default=str))
)",
                                                      outcome->channel_id.substr(4))));
    EXPECT_EQ(listed["DocumentName"], "AWS-RunShellScript");
    EXPECT_EQ(listed["TimeoutSeconds"], 600);
    EXPECT_EQ(listed["InstanceIds"], json::array({instance}));
    const std::string comment = listed["Comment"];
    EXPECT_EQ(comment.size(), 100u);
    EXPECT_EQ(comment, ("dizazuzaviru " + install_id + " post-install-migrate").substr(0, 100));
    EXPECT_EQ(listed["Parameters"]["executionTimeout"], json::array({"1200"}));
    const auto& commands = listed["Parameters"]["commands"];
    ASSERT_TRUE(commands.is_array());
    ASSERT_GT(commands.size(), 3u);
    for (const auto& line : commands) {
        EXPECT_EQ(line.get<std::string>().find('\n'), std::string::npos);
    }
    EXPECT_EQ(listed.dump().find(secret_value), std::string::npos);
}

TEST_F(AftercareAgainstMoto, TheConsoleChannelTakesTheExitFromTheMarker) {
    const auto instance = shared_instance();
    ASSERT_TRUE(instance.starts_with("i-"));
    peers->set_console(instance,
                       "cloud-init starting\r\n"
                       "[  12.0] DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: installing extras\n"
                       "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: done with 2 warnings\n"
                       "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=4 finished_at=2026-12-15T10:00:00Z "
                       "log=/var/log/dizazuzaviru/overlay-user-data.log\n");
    const auto step =
        resources::step("overlay-user-data", Kind::overlay_user_data, json::object(), {});
    const auto outcome =
        aws->run_after_install(step, {{"instance", instance}, {"channel", "console"}});
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->exit, 4);
    EXPECT_EQ(outcome->channel_id, "console:" + instance);
    EXPECT_EQ(outcome->stderr_text, "");
    EXPECT_EQ(outcome->stdout_text,
              "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: installing extras\n"
              "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: done with 2 warnings\n"
              "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=4 finished_at=2026-12-15T10:00:00Z "
              "log=/var/log/dizazuzaviru/overlay-user-data.log\n");
    EXPECT_TRUE(clock.sleeps().empty());

    // Without the record line the read is repeated every 15 s until the timeout.
    peers->set_console(instance, "still booting\n");
    const auto waited = aws->run_after_install(
        step, {{"instance", instance}, {"channel", "console"}, {"timeout_seconds", 40}});
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(),
              fmt::format("run-after-install overlay-user-data: overlay-user-data: the console "
                          "output of {} carried no `DIZAZUZAVIRU-OVERLAY-USER-DATA exit=` line "
                          "within 40 s (14 bytes read; the first boot has not finished the "
                          "overlay's user_data_append, or the instance's console does not carry "
                          "cloud-init's output); the VM's log is "
                          "/var/log/dizazuzaviru/overlay-user-data.log, its record "
                          "/var/lib/dizazuzaviru/overlay-user-data.exit",
                          instance));
    EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST_F(AftercareAgainstMoto, AnApplyRecordsTheOverlayBlockAndRunsItsScriptOverSsm) {
    const auto instance = shared_instance();
    ASSERT_TRUE(instance.starts_with("i-"));
    peers->set_console(instance, "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: extras in place\n"
                                 "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=0 "
                                 "finished_at=2026-12-15T10:00:00Z log=/var/log/x.log\n");
    const std::vector<resources::Step> steps = {
        resources::step("user-data-append", Kind::overlay_user_data,
                        json{{"instance", instance},
                             {"channel", "console"},
                             {"lines", 3},
                             {"sha256", "ab"},
                             {"idempotency_key", "ud-1"},
                             {"vm_log", "/var/log/x.log"}},
                        {}),
        resources::step("post-install-hello", Kind::post_install,
                        json{{"instance", instance},
                             {"script", "echo hello"},
                             {"script_sha256", std::string(64, 'b')},
                             {"secret_args", {"db_password"}},
                             {"args", {"${db_password}"}},
                             {"idempotency_key", "pi-1"},
                             {"timeout_seconds", 300}},
                        {"user-data-append"})};
    state::Store store_of(store.path(), clock);
    apply::Engine engine(*aws, store_of);
    const auto done = engine.apply(testkit::typed(testkit::plan_of(steps, "zizizoz-eng001")),
                                   {.secrets = {{"db_password", std::string(secret_value)}}});
    ASSERT_TRUE(done) << done.error().message();
    const auto state = store_of.load_state("zizizoz-eng001");
    ASSERT_TRUE(state && *state);
    ASSERT_TRUE((*state)->overlay_user_data);
    EXPECT_EQ((*(*state)->overlay_user_data)["exit"], 0);
    EXPECT_EQ((*(*state)->overlay_user_data)["channel"], "console");
    const auto log = slurp(store.path() / "installs" / "zizizoz-eng001" / "post-install"
                           / "post-install-hello.log");
    EXPECT_NE(log.find("ssm:"), std::string::npos) << log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(slurp(entry.path()).find(secret_value), std::string::npos) << entry.path();
        }
    }
}

TEST_F(AftercareAgainstMoto, ATenantIsMadeOnceAndMadeAgainWhenItsInstanceIsGone) {
    const auto instance = peers->run_instance();
    ASSERT_TRUE(instance.starts_with("i-"));
    const resources::Tags tags = {{"dizazuzaviru:install", "zizizoz-est001"}};
    const auto dir = store.path() / "installs" / "zizizoz-est001" / "estate";
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "standin-instance") << instance; }
    const json params = {{"system_key", "sys-1"},         {"tenant_key", "acme"},
                         {"region", "us-east-1"},         {"availability_zone", "us-east-1a"},
                         {"ingress_cidr", "10.0.0.0/16"}, {"instance_sku", "t3.micro"},
                         {"estate_key", "k\"ey\\1"},      {"estate_address", "10.0.0.5"}};
    const auto step = resources::step("tenant-acme", Kind::tenant, params, {});
    const auto made = aws->create(step, params, "tok-acme", tags);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, instance);
    EXPECT_EQ(slurp(dir / "standin-runs"),
              fmt::format("tenant create acme --system sys-1 --data-dir {} cloud_only=1 "
                          "provider=live region=us-east-1 stdin=0\n",
                          dir.string()));
    const auto toml = slurp(dir / "quorv.toml");
    EXPECT_TRUE(toml.starts_with("[estate]\nplacement = \"aws\"\n")) << toml;
    EXPECT_NE(toml.find("estate_key = \"k\\\"ey\\\\1\"\n"), std::string::npos) << toml;

    // The journal names an instance AWS knows: nothing runs, and quorv.toml stays as written.
    auto other = params;
    other["region"] = "eu-west-1";
    const auto again = aws->create(step, other, "tok-acme", tags);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, instance);
    EXPECT_EQ(slurp(dir / "quorv.toml"), toml);
    const auto first_runs = slurp(dir / "standin-runs");
    EXPECT_EQ(std::count(first_runs.begin(), first_runs.end(), '\n'), 1);

    // A terminated instance is no tenant: the executable runs again and its new one is taken.
    const auto replacement = boto3(fmt::format(R"(ec2 = boto3.client("ec2")
ec2.terminate_instances(InstanceIds=["{}"])
image = ec2.describe_instances(InstanceIds=["{}"])["Reservations"][0]["Instances"][0]["ImageId"]
made = ec2.run_instances(ImageId=image, InstanceType="t3.micro", MinCount=1, MaxCount=1)
print(made["Instances"][0]["InstanceId"], end="")
)",
                                               instance, instance));
    ASSERT_TRUE(replacement.starts_with("i-")) << replacement;
    { std::ofstream(dir / "standin-instance") << replacement; }
    const auto remade = aws->create(step, params, "tok-acme", tags);
    ASSERT_TRUE(remade) << remade.error().text();
    EXPECT_EQ(*remade, replacement);
    const auto runs = slurp(dir / "standin-runs");
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2);

    // A plan's tenant step "tenant-1" keeps its journal under "t1": its client token finds the
    // instance the journal names, and a tenant without a journal is not found.
    std::filesystem::create_directories(dir / "tenants" / "t1");
    std::filesystem::copy_file(dir / "tenants" / "acme" / "create-journal.json",
                               dir / "tenants" / "t1" / "create-journal.json");
    const auto probed = aws->probe_by_token(Kind::tenant, "zizizoz-est001-tenant-1-0123abcd");
    ASSERT_TRUE(probed) << probed.error().text();
    ASSERT_TRUE(probed->has_value());
    EXPECT_EQ((*probed)->id, replacement);
    const auto none = aws->probe_by_token(Kind::tenant, "zizizoz-est001-tenant-2-0123abcd");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(none->has_value());
}

TEST_F(AftercareAgainstMoto, ABucketCopyCopiesTheListedVersionsExactly) {
    // Two versions of each key; the step asks for the first ones.
    const auto versions = json::parse(boto3(R"(import json
s3 = boto3.client("s3")
s3.create_bucket(Bucket="copy-dst-2")
for name in ("copy-src-1", "copy-dst-1"):
    s3.create_bucket(Bucket=name)
    s3.put_bucket_versioning(Bucket=name, VersioningConfiguration={"Status": "Enabled"})
keys = ["zizizoz-src/base/000001", "zizizoz-src/dir with space/x y", "zizizoz-src/ünïcødé/ß€.txt",
        "outside/key"] + ["zizizoz-src/wal/%02d" % i for i in range(9)]
out = []
for key in keys:
    first = s3.put_object(Bucket="copy-src-1", Key=key, Body=("old " + key).encode())
    s3.put_object(Bucket="copy-src-1", Key=key, Body=b"new")
    out.append({"key": key, "version_id": first["VersionId"], "size": len(("old " + key).encode())})
print(json.dumps(out))
)"));
    ASSERT_EQ(versions.size(), 13u);
    json objects = versions;
    objects.push_back({{"key", 7}, {"version_id", "v"}, {"size", 1}});
    const json params = {{"source_bucket", "copy-src-1"},
                         {"dest_bucket", "copy-dst-1"},
                         {"source_prefix", "zizizoz-src"},
                         {"dest_prefix", "zizizoz-dst"},
                         {"objects", objects},
                         {"at", "2026-12-15T09:00:00Z"}};
    const auto step = resources::step("bucket-copy", Kind::bucket_copy, params, {});
    const auto copied = aws->create(step, params, "tok-copy", {});
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(*copied, "copy:13@2026-12-15T09:00:00Z");
    const auto written = json::parse(boto3(R"(import json
s3 = boto3.client("s3")
out = {}
for page in s3.get_paginator("list_objects_v2").paginate(Bucket="copy-dst-1"):
    for item in page.get("Contents", []):
        out[item["Key"]] = s3.get_object(Bucket="copy-dst-1", Key=item["Key"])["Body"].read().decode()
print(json.dumps(out))
)"));
    ASSERT_EQ(written.size(), 13u) << written.dump();
    EXPECT_EQ(written["zizizoz-dst/base/000001"], "old zizizoz-src/base/000001");
    EXPECT_EQ(written["zizizoz-dst/dir with space/x y"], "old zizizoz-src/dir with space/x y");
    EXPECT_EQ(written["zizizoz-dst/ünïcødé/ß€.txt"], "old zizizoz-src/ünïcødé/ß€.txt");
    EXPECT_EQ(written["zizizoz-dst/outside/key"], "old outside/key");

    // An object over 5 GiB refuses the step before the first copy.
    json big = params;
    big["dest_bucket"] = "copy-dst-2";
    big["objects"] =
        json::array({versions[0], {{"key", "huge"}, {"version_id", "v"}, {"size", 5368709121ULL}}});
    const auto refused = aws->create(step, big, "tok-copy", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "CopyObject bucket-copy: huge is 5368709121 bytes: an object over 5 GiB needs a "
              "multipart copy this engine does not make (a named limit)");
    EXPECT_EQ(boto3("print(boto3.client('s3').list_objects_v2(Bucket='copy-dst-2')['KeyCount'])\n"),
              "0\n");

    // A version that does not exist fails the step, naming the point, the version and the key.
    json missing = params;
    missing["point"] = "rp-0a0b0c";
    missing["objects"] = json::array(
        {{{"key", "zizizoz-src/base/000001"}, {"version_id", "no-such-version"}, {"size", 3}}});
    const auto failed = aws->create(step, missing, "tok-copy", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "CopyObject bucket-copy: restore point rp-0a0b0c: version no-such-version of "
              "zizizoz-src/base/000001 is gone from copy-src-1 (expired by the lifecycle rule, or "
              "deleted, since the restore was planned); the point is unusable (NoSuchVersion)");

    // A version the plan chose that was deleted since fails the step naming the point, the
    // version, the key and the bucket.
    const auto gone = json::parse(boto3(R"(import json
s3 = boto3.client("s3")
key = "zizizoz-src/base/gone"
first = s3.put_object(Bucket="copy-src-1", Key=key, Body=b"the point's")["VersionId"]
s3.put_object(Bucket="copy-src-1", Key=key, Body=b"later")
s3.delete_object(Bucket="copy-src-1", Key=key, VersionId=first)
print(json.dumps(first))
)"));
    json deleted = params;
    deleted["point"] = "rp-0a0b0c";
    deleted["objects"] =
        json::array({{{"key", "zizizoz-src/base/gone"}, {"version_id", gone}, {"size", 11}}});
    const auto stopped = aws->create(step, deleted, "tok-copy", {});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(),
              fmt::format("CopyObject bucket-copy: restore point rp-0a0b0c: version {} of "
                          "zizizoz-src/base/gone is gone from copy-src-1 (expired by the lifecycle "
                          "rule, or deleted, since the restore was planned); the point is unusable "
                          "(NoSuchVersion)",
                          gone.get<std::string>()));
}

TEST_F(AftercareAgainstMoto, BucketStatisticsVersionsAndSnapshots) {
    const auto volume = boto3(R"(import datetime
s3 = boto3.client("s3")
s3.create_bucket(Bucket="stats-1")
s3.put_bucket_versioning(Bucket="stats-1", VersioningConfiguration={"Status": "Enabled"})
for i in range(3):
    s3.put_object(Bucket="stats-1", Key="zizizoz-s/obj%d" % i, Body=b"x" * (100 * (i + 1)))
s3.put_object(Bucket="stats-1", Key="zizizoz-s/obj0", Body=b"y" * 10)
s3.delete_object(Bucket="stats-1", Key="zizizoz-s/obj2")
s3.create_bucket(Bucket="stats-empty")
cw = boto3.client("cloudwatch")
now = datetime.datetime.now(datetime.timezone.utc)
for metric, value in (("PutRequests", 4), ("AllRequests", 9)):
    cw.put_metric_data(Namespace="AWS/S3", MetricData=[{
        "MetricName": metric, "Value": value, "Timestamp": now,
        "Dimensions": [{"Name": "BucketName", "Value": "stats-1"},
                       {"Name": "FilterId", "Value": "dizazuzaviru"}]}])
v = boto3.client("ec2").create_volume(AvailabilityZone="us-east-1a", Size=12)
print(v["VolumeId"], end="")
)");
    clock.set(std::chrono::system_clock::now());
    const auto empty = aws->bucket_stats(Kind::bucket, "stats-empty", "2026-01-01T00:00:00Z");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ((*empty)["objects"], 0);
    EXPECT_EQ((*empty)["bytes"], 0);
    EXPECT_TRUE((*empty)["put_requests"].is_null());
    EXPECT_TRUE((*empty)["all_requests"].is_null());
    EXPECT_TRUE((*empty)["note"].get<std::string>().starts_with("no datapoint yet"));

    const auto stats = aws->bucket_stats(Kind::bucket, "stats-1", "not a time");
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ((*stats)["objects"], 2);
    EXPECT_EQ((*stats)["bytes"], 10 + 200);
    EXPECT_EQ((*stats)["put_requests"], 4);
    EXPECT_EQ((*stats)["all_requests"], 9);
    EXPECT_EQ((*stats)["note"], "");
    EXPECT_EQ((*stats)["source"], "CloudWatch AWS/S3 PutRequests/AllRequests (request metrics "
                                  "filter dizazuzaviru, 1-minute sums) + ListObjectsV2");

    const auto refused = aws->bucket_stats(Kind::storage_account, "stats-1", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "bucket-stats storage-account: not an AWS object store");

    const auto versions = aws->list_versions("stats-1", "zizizoz-s/");
    ASSERT_TRUE(versions) << versions.error().text();
    ASSERT_EQ(versions->size(), 5u);
    std::size_t markers = 0;
    for (const auto& entry : *versions) {
        EXPECT_TRUE(entry["last_modified"].is_string()) << entry.dump();
        EXPECT_TRUE(entry["last_modified"].get<std::string>().ends_with("Z"));
        if (entry["delete_marker"] == true) {
            ++markers;
            EXPECT_EQ(entry["size"], 0);
            EXPECT_EQ(entry["key"], "zizizoz-s/obj2");
        }
    }
    EXPECT_EQ(markers, 1u);
    EXPECT_EQ(versions->back()["delete_marker"], true);

    const auto snapshot =
        aws->snapshot_create(volume, "restore point rp-1", {{"dizazuzaviru:install", "zizizoz-s"}});
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_TRUE(snapshot->starts_with("snap-"));
    const auto facts = aws->snapshot_facts(*snapshot);
    ASSERT_TRUE(facts) << facts.error().text();
    ASSERT_TRUE(*facts);
    EXPECT_EQ((**facts)["state"], "completed");
    EXPECT_EQ((**facts)["volume_size_gb"], 12);
    EXPECT_TRUE((**facts)["started_at"].is_string());
    EXPECT_EQ(boto3(fmt::format(R"(s = boto3.client("ec2").describe_snapshots(SnapshotIds=["{}"])
print(s["Snapshots"][0]["Tags"])
)",
                                *snapshot)),
              "[{'Key': 'dizazuzaviru:install', 'Value': 'zizizoz-s'}]\n");

    const auto gone = aws->snapshot_facts("snap-0123456789abcdef0");
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_FALSE(*gone);
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::aftercare_against_moto_test
