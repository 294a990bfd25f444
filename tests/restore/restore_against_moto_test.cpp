// Backup and restore of a shape (b) installation through the built binary against moto: the
// source is applied with a listener on its box port, the box's objects are put under its prefix
// with boto3, and a restore point of them is recorded, refused in each way it can be, shown by a
// dry run, and restored into a new installation that is stopped, resumed and torn down again,
// while the source's plan, state and resources never change.

#include "apply/engine.hpp"
#include "live_aws/moto_suite.hpp"
#include "store/state.hpp"
#include "support/aws_harness.hpp"
#include "support/box_port.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/memory_provider.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"
#include "upgrade/run.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::restore::restore_against_moto_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view region = "eu-west-1";

class RestoreAgainstMoto : public live_aws::MotoSuite {
protected:
    void SetUp() override {
        connect_binary(home, region);
        home.defaults["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    }

    json boto(const std::string& script) { return boto3_json(script, region); }

    // Every file of the store and the run's outputs are free of the fake secret key.
    void expect_no_secret(const std::vector<testkit::Outcome>& runs) {
        for (const auto& entry : fs::recursive_directory_iterator(home.store.path())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(testkit::slurp(entry.path()).find(testkit::fake_secret_key),
                          std::string::npos)
                    << entry.path();
            }
        }
        for (const auto& run : runs) {
            EXPECT_EQ((run.out + run.err).find(testkit::fake_secret_key), std::string::npos);
        }
    }

    // A shape (b) installation planned under `name` and applied with its box on `box`, and the
    // bucket and prefix it keeps the box's objects in.
    struct Source {
        std::string id;
        std::string bucket;
        std::string prefix;
        fs::path dir;
    };
    Source applied_source(const std::string& name, const std::string& seed, int box,
                          const std::vector<std::string>& more = {}) {
        Source s;
        const auto planned = plan_example(home, dir, name, seed, more);
        EXPECT_EQ(planned.status, 0) << planned.err;
        const json plan = json::parse(planned.out, nullptr, false);
        if (!plan.is_object()) {
            return s;
        }
        s.id = plan["install_id"];
        s.dir = home.install_dir(s.id);
        testkit::point_box_ready(s.dir / "plan.json", box);
        const auto applied = home.run({"apply", (s.dir / "plan.json").string(), "--json"});
        EXPECT_EQ(applied.status, 0) << applied.err;
        s.bucket = provider_id(home.state(s.id), "bucket");
        for (const auto& r : plan["resources"]) {
            if (r["kind"] == "bucket") {
                s.prefix = r["parameters"]["prefix"];
            }
        }
        return s;
    }

    // The provider id of the state's record of that id; empty when there is none.
    static std::string provider_id(const json& state, const std::string& id) {
        for (const auto& record : state["resources"]) {
            if (record["id"] == id && record["provider_id"].is_string()) {
                return record["provider_id"];
            }
        }
        return {};
    }

    // The install a restore under `name` began (its directory under the name), or empty.
    std::string begun_under(const std::string& name) const {
        for (const auto& e : fs::directory_iterator(home.store.path() / "installs")) {
            if (e.path().filename().string().starts_with(name + "-")) {
                return e.path().filename().string();
            }
        }
        return {};
    }

    // A stopped restore's box pointed at the test's port (its plan changed, and its state made
    // to name the changed plan), then `apply --resume`.
    testkit::Outcome resumed_on(const std::string& install, int box) const {
        const fs::path plan_file = home.install_dir(install) / "plan.json";
        testkit::point_box_ready(plan_file, box);
        json state = home.state(install);
        state["plan_sha256"] = state::sha256_of(json::parse(testkit::slurp(plan_file)));
        std::ofstream(home.install_dir(install) / "state.json", std::ios::trunc) << state.dump(2);
        return home.run({"apply", "--resume", install, "--json"});
    }

    // The current bytes of every key of a bucket, and how many versions each has.
    json bucket_bytes(const std::string& bucket) {
        return boto(fmt::format(R"(
s3 = boto3.client("s3")
out = {{}}
for v in s3.list_object_versions(Bucket="{0}").get("Versions", []):
    entry = out.setdefault(v["Key"], {{"versions": 0}})
    entry["versions"] += 1
    if v["IsLatest"]:
        entry["body"] = s3.get_object(Bucket="{0}", Key=v["Key"])["Body"].read().decode()
print(json.dumps(out))
)",
                                bucket));
    }

    testkit::Home home;
    testkit::TempDir dir;
};

std::size_t lines_of(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(RestoreAgainstMoto, APointIsRecordedRefusedShownAndRestoredWhileTheSourceStaysWhole) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    std::vector<testkit::Outcome> runs;

    // The source: a shape (b) installation whose box answers on the test's own port.
    const auto planned = plan_example(home, dir, "source", "5e5e5e5e0123abcd");
    ASSERT_EQ(planned.status, 0) << planned.err;
    const json source_plan = json::parse(planned.out);
    const std::string source = source_plan["install_id"];
    const fs::path source_dir = home.install_dir(source);
    testkit::point_box_ready(source_dir / "plan.json", box.number());
    const auto applied = home.run({"apply", (source_dir / "plan.json").string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const json source_state = home.state(source);
    std::string bucket;
    std::string prefix;
    std::string endpoint;
    for (const auto& record : source_state["resources"]) {
        if (record["id"] == "bucket") {
            bucket = record["provider_id"];
        }
        if (record["id"] == "s3-endpoint") {
            endpoint = record["provider_id"];
        }
    }
    for (const auto& r : source_plan["resources"]) {
        if (r["kind"] == "bucket") {
            prefix = r["parameters"]["prefix"];
        }
    }
    ASSERT_FALSE(bucket.empty() || prefix.empty() || endpoint.empty());

    // What the box keeps under its folder: a restore key and sixteen catalog archives, one of
    // them written twice (the first version is no longer current), and a removed object whose
    // delete marker is current.
    const json put = boto(fmt::format(R"(
s3 = boto3.client("s3")
b, p = "{}", "{}/dizazuzaviru/"
keys = [p + "restore.key"] + [p + "catalog/%04d.tar" % i for i in range(16)]
for k in keys:
    s3.put_object(Bucket=b, Key=k, Body=("first " + k).encode())
s3.put_object(Bucket=b, Key=keys[3], Body=b"second")
s3.put_object(Bucket=b, Key=p + "gone", Body=b"x")
s3.delete_object(Bucket=b, Key=p + "gone")
listed = s3.list_object_versions(Bucket=b, Prefix=p)
print(json.dumps({{v["Key"]: v["VersionId"] for v in listed["Versions"] if v["IsLatest"]}}))
)",
                                      bucket, prefix));
    ASSERT_EQ(put.size(), 17u) << put;

    // A point: exactly the current versions, a snapshot with its four tags.
    const auto backed = home.run({"backup", "--state", source, "--label", "nightly", "--json"});
    runs.push_back(backed);
    ASSERT_EQ(backed.status, 0) << backed.err;
    const json backup = parsed(backed);
    EXPECT_EQ(backup["schema"], "backup/v1");
    const json point = backup["point"];
    const std::string point_id = point["id"];
    ASSERT_EQ(point_id.size(), 9u) << point_id;
    EXPECT_TRUE(point_id.starts_with("rp-"));
    json recorded = json::object();
    for (const auto& v : point["versions"]) {
        recorded[v["key"].get<std::string>()] = v["version_id"];
        EXPECT_EQ(v.size(), 4u) << v;
    }
    EXPECT_EQ(recorded, put);
    EXPECT_EQ(point["label"], "nightly");
    EXPECT_EQ(point["bucket"], bucket);
    EXPECT_EQ(point["snapshot"]["state"], "completed") << point;
    const std::string snapshot = point["snapshot"]["id"];
    EXPECT_EQ(boto(fmt::format(R"(
ec2 = boto3.client("ec2")
s = ec2.describe_snapshots(SnapshotIds=["{}"])["Snapshots"][0]
print(json.dumps({{t["Key"]: t["Value"] for t in s.get("Tags", [])}}))
)",
                               snapshot)),
              (json{{"dizazuzaviru:install", source},
                    {"dizazuzaviru:label", "nightly"},
                    {"dizazuzaviru:resource", "restore-point"},
                    {"dizazuzaviru:restore-point", point_id}}));
    EXPECT_EQ(home.state(source)["restore_points"], json::array({point}));

    // The same contents under the same label: the same digits with "-2"; without --json the line.
    const auto again = home.run({"backup", "--state", source, "--label", "nightly"});
    runs.push_back(again);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(
        again.out.starts_with(fmt::format("backup: point {}-2 of {} at ", point_id, source)))
        << again.out;
    EXPECT_NE(again.out.find("17 object version(s) under " + bucket + "/" + prefix
                             + "/dizazuzaviru/ (16 catalog archive(s))"),
              std::string::npos)
        << again.out;
    const auto census = home.run({"census", source});
    runs.push_back(census);
    ASSERT_EQ(census.status, 0) << census.err;
    EXPECT_NE(census.out.find(fmt::format("  restore point {} at {} (nightly; 17 version(s) "
                                          "under dizazuzaviru/; snapshot {} completed; ZizizOZ ",
                                          point_id, point["at"].get<std::string>(), snapshot)),
              std::string::npos)
        << census.out;

    // A snapshot still pending when the wait ends is recorded as it stands: a recorded backup
    // replayed with its snapshot's reply made pending, and no wait at all.
    const auto pending_tape = [&](const fs::path& tape) {
        json doc = json::parse(testkit::slurp(tape));
        for (auto& call : doc["calls"]) {
            if (call["call"] == "snapshot-facts") {
                call["reply"]["facts"]["state"] = "pending";
                call["reply"]["facts"]["progress"] = "40%";
            }
        }
        std::ofstream(tape, std::ios::trunc) << doc.dump(2);
    };
    const std::string two_points = testkit::slurp(source_dir / "state.json");
    const auto backup_tape = dir / "backup-tape.json";
    const auto taped = home.run({"backup", "--state", source, "--record", backup_tape.string()});
    ASSERT_EQ(taped.status, 0) << taped.err;
    std::ofstream(source_dir / "state.json", std::ios::trunc) << two_points;
    pending_tape(backup_tape);
    const auto waited =
        home.run({"backup", "--state", source, "--replay", backup_tape.string(), "--json"},
                 {{"DIZAZUZAVIRU_SNAPSHOT_WAIT_SECS", "0"}});
    runs.push_back(waited);
    ASSERT_EQ(waited.status, 0) << waited.err;
    const json pending = parsed(waited)["point"];
    EXPECT_EQ(pending["snapshot"]["state"], "pending") << pending;
    EXPECT_EQ(pending["snapshot"]["progress"], "40%");
    EXPECT_EQ(home.state(source)["restore_points"].size(), 3u);
    EXPECT_NE(testkit::slurp(source_dir / "apply.log")
                  .find(fmt::format("backup: snapshot {} still pending (40%) after 0 s; the point "
                                    "records it as is",
                                    pending["snapshot"]["id"].get<std::string>())),
              std::string::npos);
    // A restore of it, recorded as a dry run and replayed with the snapshot still pending.
    const auto restore_tape = dir / "restore-tape.json";
    const std::string pending_id = pending["id"];
    const auto recorded_dry =
        home.run({"restore", "--from-state", source, "--point", pending_id, "--name", "copy",
                  "--dry-run", "--record", restore_tape.string()});
    ASSERT_EQ(recorded_dry.status, 0) << recorded_dry.err;
    pending_tape(restore_tape);
    const auto not_ready =
        home.run({"restore", "--from-state", source, "--point", pending_id, "--name", "copy",
                  "--dry-run", "--replay", restore_tape.string()});
    EXPECT_EQ(not_ready.status, 2);
    EXPECT_TRUE(not_ready.err.starts_with(fmt::format(
        "dizazuzaviru: restore is not valid: restore point {} of {}: its snapshot {} is pending "
        "(40%), not completed; wait, then restore again; nothing was created",
        pending_id, source, pending["snapshot"]["id"].get<std::string>())))
        << not_ready.err;

    // The source's files as they stand now; nothing a restore does may change them.
    const std::string plan_bytes = testkit::slurp(source_dir / "plan.json");
    const std::string state_bytes = testkit::slurp(source_dir / "state.json");
    const auto tags_of_endpoint = [&] {
        return boto(fmt::format(R"(
e = boto3.client("ec2").describe_vpc_endpoints(VpcEndpointIds=["{}"])["VpcEndpoints"][0]
print(json.dumps(sorted([[t["Key"], t["Value"]] for t in e.get("Tags", [])])))
)",
                                endpoint));
    };
    const json endpoint_tags = tags_of_endpoint();
    const json standing = peers->count_tagged(source, region);

    // Each refusal, made by editing the point in the source's state; the state goes back after.
    const auto edited = [&](const std::function<void(json&)>& edit) {
        json doc = json::parse(state_bytes);
        edit(doc["restore_points"][0]);
        std::ofstream(source_dir / "state.json", std::ios::trunc) << doc.dump(2);
    };
    struct Refusal {
        const char* name;
        std::function<void(json&)> edit;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<std::string> restore = {"restore", "--from-state", source, "--point",
                                              point_id,  "--name",       "copy"};
    const std::vector<Refusal> refusals = {
        {"no such point",
         nullptr,
         {"restore", "--from-state", source, "--point", "rp-nope", "--name", "copy"},
         fmt::format("restore is not valid: install {0} has no restore point \"rp-nope\" (its "
                     "points: {1}, {1}-2, {2}); `dizazuzaviru census {0}` lists them",
                     source, point_id, pending_id)},
        {"expired", [](json& p) { p["at"] = "2020-01-01T00:00:00Z"; }, restore,
         fmt::format("restore is not valid: restore point {} of {} is EXPIRED: it is from "
                     "2020-01-01T00:00:00Z and the bucket's non-current window is 7 day(s) "
                     "(expired 2020-01-08T00:00:00Z)",
                     point_id, source)},
        {"another release", [](json& p) { p["zizizoz_version"] = "9.9.9"; }, restore,
         fmt::format("restore is not valid: restore point {} of {} is ZizizOZ 9.9.9 and this "
                     "restore would install ZizizOZ ",
                     point_id, source)},
        {"the source's name",
         nullptr,
         {"restore", "--from-state", source, "--point", point_id, "--name", "source"},
         fmt::format("restore is not valid: restore --name source: that is the SOURCE install's "
                     "own name ({})",
                     source)},
        {"the snapshot is gone", [](json& p) { p["snapshot"]["id"] = "snap-0123456789abcdef0"; },
         restore,
         fmt::format("restore is not valid: restore point {} of {}: its snapshot "
                     "snap-0123456789abcdef0 no longer exists",
                     point_id, source)},
        {"a recorded version is gone", [](json& p) { p["versions"][2]["version_id"] = "v0"; },
         restore,
         fmt::format("restore is not valid: restore point {} of {}: version v0 of {} is gone from "
                     "{}",
                     point_id, source, point["versions"][2]["key"].get<std::string>(), bucket)},
        {"nothing at the point",
         [](json& p) {
             p["at"] = "2001-01-01T00:00:00Z";
             p["noncurrent_days"] = 0;
             p["versions"] = json::array();
         },
         restore,
         fmt::format("restore is not valid: restore point {} of {}: no object of {}/{}/ is at or "
                     "before 2001-01-01T00:00:00Z; nothing to restore",
                     point_id, source, bucket, prefix)},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        if (r.edit) {
            edited(r.edit);
        }
        const auto refused = home.run(r.args);
        runs.push_back(refused);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.err.starts_with("dizazuzaviru: " + r.message)) << refused.err;
        std::ofstream(source_dir / "state.json", std::ios::trunc) << state_bytes;
    }
    const auto at_form = home.run(
        {"restore", "--from-state", source, "--at", "2026-12-01T00:00:00Z", "--name", "copy"});
    EXPECT_EQ(at_form.status, 2);
    EXPECT_TRUE(at_form.err.starts_with("dizazuzaviru: restore is not valid: restore --at "
                                        "2026-12-01T00:00:00Z: a point-in-time restore"))
        << at_form.err;

    // A dry run: the restore plan, nothing of the new install, one line in the source's log.
    const std::string log_before = testkit::slurp(source_dir / "apply.log");
    const auto dry = home.run({"restore", "--from-state", source, "--point", point_id, "--name",
                               "copy", "--dry-run", "--json"});
    runs.push_back(dry);
    ASSERT_EQ(dry.status, 0) << dry.err;
    const json preview = parsed(dry);
    EXPECT_EQ(preview["schema"], "restore-plan/v1");
    EXPECT_EQ(preview["dry_run"], true);
    EXPECT_EQ(preview["copy"]["objects"], 17);
    EXPECT_EQ(preview["copy"]["from"], fmt::format("s3://{}/{}/", bucket, prefix));
    EXPECT_EQ(preview["downtime_estimate"]["to_select_1_seconds"], 201 + 60 + 5);
    EXPECT_EQ(preview["point"]["snapshot_id"], snapshot);
    const std::string copy_id = preview["target"]["install_id"];
    EXPECT_TRUE(copy_id.starts_with("copy-")) << copy_id;
    EXPECT_TRUE(preview["line"].get<std::string>().ends_with("nothing was created"));
    EXPECT_FALSE(fs::exists(home.install_dir(copy_id)));
    const std::string log_after = testkit::slurp(source_dir / "apply.log");
    ASSERT_TRUE(log_after.starts_with(log_before));
    EXPECT_EQ(lines_of(log_after.substr(log_before.size())), 1u);
    EXPECT_NE(log_after.find("restore: list-versions " + bucket + " " + prefix
                             + "/ (read only; for copy)"),
              std::string::npos);
    const auto dry_text = home.run(
        {"restore", "--from-state", source, "--point", point_id, "--name", "copy", "--dry-run"});
    ASSERT_EQ(dry_text.status, 0) << dry_text.err;
    EXPECT_NE(dry_text.out.find("  copy: 17 object(s), "), std::string::npos) << dry_text.out;
    EXPECT_NE(dry_text.out.find(" (from snapshot " + snapshot + ")\n"), std::string::npos);
    EXPECT_EQ(testkit::slurp(source_dir / "plan.json"), plan_bytes);
    EXPECT_EQ(testkit::slurp(source_dir / "state.json"), state_bytes);

    // The real restore, stopped right after the create of its machine (the sixth cloud change,
    // after the copy into the new bucket), then resumed by `apply --resume` with its box on the
    // test's port.
    const auto killed = home.run(restore, {{"DIZAZUZAVIRU_KILL_AFTER", "6"}});
    runs.push_back(killed);
    EXPECT_EQ(killed.status, 2);
    EXPECT_EQ(killed.err,
              fmt::format("dizazuzaviru: apply interrupted after instance was created; resume "
                          "with `dizazuzaviru apply --resume {}`\n",
                          copy_id));
    const auto resumed = resumed_on(copy_id, box.number());
    runs.push_back(resumed);
    ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    EXPECT_EQ(peers->count_tagged(copy_id, region), json::parse(R"({
        "bucket": 1, "data-volume": 2, "elastic-ip": 1, "iam-role": 1, "instance": 1,
        "instance-profile": 1, "security-group": 1, "snapshot-policy": 1, "total": 9})"));

    // The new bucket holds each object of the point once, with the point's bytes.
    json copy_bucket;
    const json copy_records = home.state(copy_id)["resources"];
    for (const auto& record : copy_records) {
        if (record["id"] == "bucket") {
            copy_bucket = record["provider_id"];
        }
    }
    ASSERT_TRUE(copy_bucket.is_string());
    const json copied =
        boto(fmt::format(R"(
s3 = boto3.client("s3")
listed = s3.list_object_versions(Bucket="{}").get("Versions", [])
out = {{}}
for v in listed:
    body = s3.get_object(Bucket="{}", Key=v["Key"], VersionId=v["VersionId"])["Body"].read()
    out.setdefault(v["Key"], []).append(body.decode())
print(json.dumps(out))
)",
                         copy_bucket.get<std::string>(), copy_bucket.get<std::string>()));
    ASSERT_EQ(copied.size(), 17u) << copied;
    for (const auto& [key, id] : put.items()) {
        const std::string copy_key = copy_id + key.substr(prefix.size());
        const std::string body = key.ends_with("0002.tar") ? "second" : "first " + key;
        EXPECT_EQ(copied.value(copy_key, json()), json::array({body})) << copy_key;
    }

    // The same name again is refused: an install stands under it.
    const auto twice = home.run(restore);
    EXPECT_EQ(twice.status, 2);
    EXPECT_TRUE(twice.err.starts_with(fmt::format(
        "dizazuzaviru: restore is not valid: restore --name copy: install {} already stands "
        "under that name (",
        copy_id)))
        << twice.err;

    // The new install goes; the source stands as it was.
    const auto down = home.run({"teardown", copy_id, "--confirm", copy_id, "--json"});
    runs.push_back(down);
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(parsed(down)["complete"].get<bool>()) << down.out;
    EXPECT_EQ(peers->count_tagged(copy_id, region), json::parse(R"({"total": 0})"));
    EXPECT_EQ(peers->count_tagged(source, region), standing);
    EXPECT_EQ(tags_of_endpoint(), endpoint_tags);
    EXPECT_EQ(testkit::slurp(source_dir / "plan.json"), plan_bytes);
    EXPECT_EQ(testkit::slurp(source_dir / "state.json"), state_bytes);
    expect_no_secret(runs);

    const auto gone = home.run({"teardown", source, "--confirm", source, "--json"});
    ASSERT_EQ(gone.status, 0) << gone.err;
}

// A point is what it recorded: a write into the box's folder after the backup returned, even one
// the point's own moment covers, does not come back with it, and neither does a key made there
// since. A label that cannot be a snapshot's tag or one census line is refused before anything is
// listed. And a restore stopped before its first create is not planned again over its state: the
// next restore says to resume it, and the resume brings it up.
TEST_F(RestoreAgainstMoto, ThePointsBytesComeBackAndARestoreStoppedBeforeItsFirstCreateIsFinished) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const Source source = applied_source("later", "1a7e1a7e0123abcd", box.number());
    ASSERT_FALSE(source.bucket.empty() || source.prefix.empty());
    const std::string folder = source.prefix + "/dizazuzaviru/";
    const auto put = [&](const std::string& key, const std::string& body) {
        return boto(fmt::format(R"(
s3 = boto3.client("s3")
s3.put_object(Bucket="{0}", Key="{1}", Body=b"{2}")
h = s3.head_object(Bucket="{0}", Key="{1}")
print(json.dumps(h["LastModified"].strftime("%Y-%m-%dT%H:%M:%SZ")))
)",
                                source.bucket, key, body));
    };
    put(folder + "pg-password", "the point's password");
    put(folder + "identity.json", "{}");
    put(source.prefix + "/base/1", "a base of the box's storage");

    // Labels that are no tag value or that would split the census line: nothing is listed or
    // recorded, and no snapshot is made.
    const std::string state_before = testkit::slurp(source.dir / "state.json");
    const std::string log_before = testkit::slurp(source.dir / "apply.log");
    struct Label {
        const char* name;
        std::string label;
        std::string quoted;
    };
    const Label labels[] = {
        {"a line feed", "nightly\n2026-12-15T00:00:00Z point rp-000000", "\"nightly\\n2026"},
        {"300 characters", std::string(300, 'x'), "\"" + std::string(200, 'x') + "\u2026\""},
        {"257 characters", std::string(257, 'x'), "\"" + std::string(200, 'x') + "\u2026\""},
        {"an escape", "night\x1b[2Jly", "\"night\\u{1b}[2Jly\""},
    };
    for (const auto& l : labels) {
        SCOPED_TRACE(l.name);
        const auto refused = home.run({"backup", "--state", source.id, "--label", l.label});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(
            refused.err.starts_with("dizazuzaviru: backup is not valid: --label " + l.quoted))
            << refused.err;
        EXPECT_TRUE(refused.err.ends_with(
            " is not a label: a label is at most 256 characters of UTF-8 text without control "
            "characters (it becomes the snapshot's tag value and one line of the census); nothing "
            "was listed or recorded\n"))
            << refused.err;
    }
    EXPECT_EQ(testkit::slurp(source.dir / "state.json"), state_before);
    EXPECT_EQ(testkit::slurp(source.dir / "apply.log"), log_before);
    EXPECT_EQ(boto(fmt::format(R"(
ec2 = boto3.client("ec2")
s = ec2.describe_snapshots(Filters=[{{"Name": "tag:dizazuzaviru:install", "Values": ["{}"]}}])
print(json.dumps(len(s["Snapshots"])))
)",
                               source.id)),
              0);
    // The longest label a tag value holds is taken.
    const auto longest =
        home.run({"backup", "--state", source.id, "--label", std::string(256, 'x'), "--json"});
    ASSERT_EQ(longest.status, 0) << longest.err;

    testkit::KillProxy proxy({"--moto", peers->moto_url(), "--dlm", peers->dlm_url()});
    ASSERT_TRUE(proxy.started()) << proxy.log();
    auto proxied = home.env();
    proxied["AWS_ENDPOINT_URL"] = proxy.url();
    proxied["AWS_ENDPOINT_URL_DLM"] = proxy.url();

    // A version listing whose page names itself (its key and version) as the next one: the
    // backup stops after the two requests that show it, records no point and makes no
    // snapshot; the next backup lists every version.
    {
        const std::string before = testkit::slurp(source.dir / "state.json");
        const auto sent_before = proxy.log().size();
        proxy.arm(0, json::array({{{"method", "GET"},
                                   {"query", "versions"},
                                   {"do", "answer"},
                                   {"status", 200},
                                   {"times", 1000},
                                   {"reply", "<ListVersionsResult><IsTruncated>true</IsTruncated>"
                                             "<NextKeyMarker>k</NextKeyMarker><NextVersionIdMarker>"
                                             "v</NextVersionIdMarker></ListVersionsResult>"}}}));
        const auto endless = proxy.run({"backup", "--state", source.id, "--json"}, proxied);
        EXPECT_EQ(endless.status, 2) << endless.err << endless.out;
        EXPECT_EQ(endless.out, "");
        EXPECT_NE(endless.err.find("list-versions: ListObjectVersions bucket: unreadable reply: "
                                   "the reply to ListObjectVersions names the page just read as "
                                   "its next page"),
                  std::string::npos)
            << endless.err;
        const auto sent = proxy.requests_since(sent_before);
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                                [](const std::string& line) {
                                    return line.find("CreateSnapshot") != std::string::npos;
                                }),
                  0)
            << proxy.log();
        EXPECT_LE(sent.size(), 4u) << proxy.log().substr(sent_before);
        EXPECT_EQ(testkit::slurp(source.dir / "state.json"), before);
    }

    // The point, then at once a new password and a new key in the box's folder. The point's
    // moment is made the second of those writes, as when they land in the snapshot's own second.
    const auto backed = home.run({"backup", "--state", source.id, "--json"});
    ASSERT_EQ(backed.status, 0) << backed.err;
    const std::string point_id = parsed(backed)["point"]["id"];
    put(folder + "pg-password", "a later password");
    const json later = put(folder + "made-after-the-point", "not the point's");
    ASSERT_TRUE(later.is_string());
    {
        json state = home.state(source.id);
        for (auto& p : state["restore_points"]) {
            if (p["id"] == point_id) {
                p["at"] = later;
            }
        }
        std::ofstream(source.dir / "state.json", std::ios::trunc) << state.dump(2);
    }

    // The restore, ended by a proxy right after its third request: the new install's state and
    // plan stand, nothing of it was made.
    const std::vector<std::string> restore = {"restore", "--from-state", source.id,    "--point",
                                              point_id,  "--name",       "later-copy", "--json"};
    proxy.arm(3);
    const auto killed = proxy.run(restore, proxied);
    EXPECT_EQ(killed.status, 128 + 9) << killed.err << proxy.log();
    const std::string copy_id = begun_under("later-copy");
    ASSERT_FALSE(copy_id.empty());
    const fs::path copy_dir = home.install_dir(copy_id);
    const json begun = home.state(copy_id);
    for (const auto& record : begun["resources"]) {
        EXPECT_EQ(record["status"], "planned") << record.dump();
    }
    const std::string plan_bytes = testkit::slurp(copy_dir / "plan.json");
    EXPECT_EQ(begun["plan_sha256"], state::sha256_of(json::parse(plan_bytes)));

    // The same restore again is refused, naming the resume; the plan stays the one applied.
    const auto again = home.run(restore);
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err,
              fmt::format("dizazuzaviru: restore is not valid: restore --name later-copy: install "
                          "{0} was begun by an earlier restore that stopped part-way (none of its "
                          "{1} record(s) created); a restore never writes into an existing install "
                          "\u2014 finish that one with `dizazuzaviru apply --resume {0}`; nothing "
                          "was created\n",
                          copy_id, begun["resources"].size()));
    EXPECT_EQ(testkit::slurp(copy_dir / "plan.json"), plan_bytes);

    // Resumed with its box on the test's port, it comes up with one of each.
    const auto resumed = resumed_on(copy_id, box.number());
    ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    EXPECT_EQ(peers->count_tagged(copy_id, region), json::parse(R"({
        "bucket": 1, "data-volume": 2, "elastic-ip": 1, "iam-role": 1, "instance": 1,
        "instance-profile": 1, "security-group": 1, "snapshot-policy": 1, "total": 9})"));

    // The point's bytes: its password, not the later one; no key made after it; the storage.
    const json copied = bucket_bytes(provider_id(home.state(copy_id), "bucket"));
    EXPECT_EQ(
        copied,
        (json{{copy_id + "/dizazuzaviru/pg-password",
               {{"body", "the point's password"}, {"versions", 1}}},
              {copy_id + "/dizazuzaviru/identity.json", {{"body", "{}"}, {"versions", 1}}},
              {copy_id + "/base/1", {{"body", "a base of the box's storage"}, {"versions", 1}}}}))
        << copied.dump();

    testkit::expect_torn_down([&](std::vector<std::string> args) { return home.run(args); },
                              copy_id);
    testkit::expect_torn_down([&](std::vector<std::string> args) { return home.run(args); },
                              source.id);
}

// A source that shares another installation's S3 gateway endpoint (its record "adopted") is
// restored onto that same endpoint: a VPC route table takes one S3 gateway route, so a second
// endpoint there is refused by AWS. Each teardown leaves what is not its own; the owner's last.
TEST_F(RestoreAgainstMoto, ARestoreOfASourceOnAnotherInstallsEndpointSharesThatEndpoint) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto endpoints = [&] {
        return boto(R"(
ec2 = boto3.client("ec2")
out = {}
for e in ec2.describe_vpc_endpoints()["VpcEndpoints"]:
    if e["ServiceName"].endswith(".s3") and e["State"].lower() not in ("deleted", "deleting"):
        for table in e.get("RouteTableIds", []):
            out.setdefault(table, []).append(e["VpcEndpointId"])
print(json.dumps(out))
)");
    };
    ASSERT_EQ(endpoints(), json::object());
    // Room for both sources' machines at once.
    peers->set_default_quota("ec2", "L-1216C47A", 64);
    const Source owner = applied_source("owner", "0a0e0a0e0123abcd", box.number());
    const std::string endpoint = provider_id(home.state(owner.id), "s3-endpoint");
    ASSERT_FALSE(endpoint.empty());
    const Source sharer = applied_source("sharer", "05a505a50123abcd", box.number());
    ASSERT_FALSE(sharer.bucket.empty());
    json sharer_endpoint;
    const json sharer_state = home.state(sharer.id);
    for (const auto& r : sharer_state["resources"]) {
        if (r["id"] == "s3-endpoint") {
            sharer_endpoint = r;
        }
    }
    ASSERT_EQ(sharer_endpoint["status"], "adopted") << sharer_endpoint.dump();
    ASSERT_EQ(sharer_endpoint["provider_id"], endpoint);

    boto(fmt::format(R"(
s3 = boto3.client("s3")
s3.put_object(Bucket="{0}", Key="{1}/dizazuzaviru/pg-password", Body=b"pw")
print(json.dumps(0))
)",
                     sharer.bucket, sharer.prefix));
    const auto backed = home.run({"backup", "--state", sharer.id, "--json"});
    ASSERT_EQ(backed.status, 0) << backed.err;
    const std::string point_id = parsed(backed)["point"]["id"];

    // The restore, stopped after its machine, resumed with its box on the test's port.
    const auto killed =
        home.run({"restore", "--from-state", sharer.id, "--point", point_id, "--name", "shared"},
                 {{"DIZAZUZAVIRU_KILL_AFTER", "6"}});
    EXPECT_EQ(killed.status, 2) << killed.err;
    const std::string copy_id = begun_under("shared");
    ASSERT_FALSE(copy_id.empty());
    const auto resumed = resumed_on(copy_id, box.number());
    ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    EXPECT_EQ(provider_id(home.state(copy_id), "s3-endpoint"), endpoint);
    // Its records and its log name the endpoint's owner, not the source that only shares it.
    const auto read_state = home.state(copy_id);
    for (const auto& r : read_state["resources"]) {
        if (r["id"] == "s3-endpoint") {
            EXPECT_EQ(r["adopted_from"], "shared:" + owner.id) << r.dump();
        }
    }
    const std::string copy_log = testkit::slurp(home.install_dir(copy_id) / "apply.log");
    EXPECT_NE(copy_log.find(fmt::format("use s3-endpoint {} of {} as it stands (shared;", endpoint,
                                        owner.id)),
              std::string::npos)
        << copy_log;
    EXPECT_EQ(copy_log.find(fmt::format("of {} as it stands", sharer.id)), std::string::npos)
        << copy_log;
    const json one = endpoints();
    ASSERT_EQ(one.size(), 1u) << one.dump();
    EXPECT_EQ(one.begin().value(), json::array({endpoint})) << one.dump();

    // Torn down, newest first: the endpoint stands until its owner goes.
    for (const auto& id : std::vector<std::string>{copy_id, sharer.id}) {
        SCOPED_TRACE(id);
        testkit::expect_torn_down([&](std::vector<std::string> args) { return home.run(args); },
                                  id);
        EXPECT_EQ(endpoints(), one);
    }
    testkit::expect_torn_down([&](std::vector<std::string> args) { return home.run(args); },
                              owner.id);
    EXPECT_EQ(endpoints(), json::object());
}

// A backup taken while an upgrade is unfinished names the release the box runs: an upgrade that
// swapped the box to 1.5.7.20 and failed at its migrate leaves the state on 1.5.7.18, and the
// point is 1.5.7.20's, which the restore installs without being told. Where the upgrade stopped
// with its swap's result unread, the backup is refused and nothing is listed or recorded.
TEST_F(RestoreAgainstMoto, ABackupDuringAnUnfinishedUpgradeNamesTheBoxsRelease) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const Source source = applied_source("upgraded", "0b0e0b0e0123abcd", box.number(),
                                         {"--zizizoz-version", "1.5.7.18"});
    ASSERT_FALSE(source.bucket.empty());
    boto(fmt::format(R"(
s3 = boto3.client("s3")
s3.put_object(Bucket="{0}", Key="{1}/dizazuzaviru/pg-password", Body=b"pw")
print(json.dumps(0))
)",
                     source.bucket, source.prefix));
    ASSERT_EQ(home.state(source.id)["zizizoz_version"], "1.5.7.18");

    // A point of 1.5.7.18, before the upgrade: its restore line names that release, which a
    // restore would not install untold, and pasted with a new name it is taken (as a dry run).
    const auto before = home.run({"backup", "--state", source.id});
    ASSERT_EQ(before.status, 0) << before.err;
    const std::string marker = "restore with: ";
    const auto at = before.out.find(marker);
    ASSERT_NE(at, std::string::npos) << before.out;
    std::string restore_line = before.out.substr(at + marker.size());
    restore_line = restore_line.substr(0, restore_line.find('\n'));
    EXPECT_NE(restore_line.find(" --zizizoz-version 1.5.7.18 --name <new install name>"),
              std::string::npos)
        << restore_line;
    const std::string named =
        restore_line.replace(restore_line.find("<new install name>"),
                             std::string("<new install name>").size(), "older-copy");
    const auto pasted = testkit::run_pasted(named + " --dry-run --json", {.env = home.env()});
    ASSERT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_EQ(parsed(pasted)["target"]["zizizoz_version"], "1.5.7.18");

    // The upgrade's box steps, recorded around the in-memory cloud from this state: the swap
    // done, the migrate failed; replayed by the binary.
    const auto tape = dir / "upgrade.json";
    {
        const testkit::TempDir scratch;
        clock::TestClock test_clock;
        state::Store store(scratch.path(), test_clock);
        testkit::MemoryProvider cloud;
        cloud.set_outcome("upgrade-5-migrate",
                          {1, "migrate_last_line=ERROR: the catalog is newer\n", "", "ssm:cmd-5"});
        recorded::Recorder recorder(cloud);
        Engine engine(recorder, store);
        auto stored = state::state_from_json(home.state(source.id));
        ASSERT_TRUE(stored) << stored.error().message();
        auto ran = upgrade::run(engine, *stored, "1.5.7.20");
        ASSERT_TRUE(ran) << ran.error().message();
        ASSERT_TRUE(recorder.tape("upgrade", "memory", nullptr).save(tape));
    }
    const auto upgraded = home.run({"upgrade", "--state", source.id, "--to", "1.5.7.20", "--yes",
                                    "--replay", tape.string(), "--json"});
    EXPECT_EQ(upgraded.status, 2) << upgraded.err;
    const json record = home.state(source.id)["upgrades"].back();
    ASSERT_EQ(record["failed_step"], "upgrade-5-migrate") << record.dump();
    ASSERT_EQ(record["artifact_on_vm"], "1.5.7.20");
    ASSERT_EQ(home.state(source.id)["zizizoz_version"], "1.5.7.18");

    const auto backed = home.run({"backup", "--state", source.id, "--json"});
    ASSERT_EQ(backed.status, 0) << backed.err;
    const json point = parsed(backed)["point"];
    EXPECT_EQ(point["zizizoz_version"], "1.5.7.20");
    EXPECT_NE(parsed(backed)["line"].get<std::string>().find(
                  "; ZizizOZ 1.5.7.20 (the release the box runs: its upgrade 1.5.7.18 -> 1.5.7.20 "
                  "is unfinished, and until it completes the state still names 1.5.7.18); "),
              std::string::npos)
        << backed.out;
    // The default release: the restore line names none.
    EXPECT_EQ(parsed(backed)["line"].get<std::string>().find("--zizizoz-version"),
              std::string::npos)
        << backed.out;

    // The restore takes the point's release without --zizizoz-version.
    const auto dry =
        home.run({"restore", "--from-state", source.id, "--point", point["id"].get<std::string>(),
                  "--name", "upgraded-copy", "--dry-run", "--json"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(parsed(dry)["source"]["zizizoz_version"], "1.5.7.20");
    EXPECT_EQ(parsed(dry)["target"]["zizizoz_version"], "1.5.7.20");

    // The same upgrade stopped with its swap's call failed: the box may be on either release.
    {
        json state = home.state(source.id);
        auto& last = state["upgrades"].back();
        last["artifact_on_vm"] = "1.5.7.18";
        last["failed_step"] = "upgrade-3-swap";
        json steps = json::array({last["steps"][0], last["steps"][1], last["steps"][2]});
        steps[2]["status"] = "failed";
        steps[2]["exit"] = -1;
        last["steps"] = steps;
        std::ofstream(source.dir / "state.json", std::ios::trunc) << state.dump(2);
    }
    const std::string state_before = testkit::slurp(source.dir / "state.json");
    const std::string log_before = testkit::slurp(source.dir / "apply.log");
    const auto refused = home.run({"backup", "--state", source.id});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              fmt::format("dizazuzaviru: backup is not valid: install {0}: its upgrade 1.5.7.18 -> "
                          "1.5.7.20 stopped at upgrade-3-swap before the swap's result was read "
                          "back, so the release the box runs (the one that writes its data) is "
                          "unknown and a point could not name it; finish the upgrade with "
                          "`dizazuzaviru upgrade --state {1} --to 1.5.7.20 --yes`, then back up; "
                          "nothing was listed or recorded\n",
                          source.id, (source.dir / "state.json").string()));
    EXPECT_EQ(testkit::slurp(source.dir / "state.json"), state_before);
    EXPECT_EQ(testkit::slurp(source.dir / "apply.log"), log_before);

    testkit::expect_torn_down([&](std::vector<std::string> args) { return home.run(args); },
                              source.id);
}

// What a restore copies is said as it is done: the box's folder at the versions the point
// recorded, the rest of the prefix as of the point's second. A restore whose machine is refused
// stops past its first create; the same restore then names the resume, which finishes it.
TEST_F(RestoreAgainstMoto, ARestoreSaysHowItCopiesAndOneStoppedPastItsFirstCreateNamesItsResume) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const Source source = applied_source("counted", "0c0c0c0c0123abcd", box.number());
    ASSERT_FALSE(source.bucket.empty());
    boto(fmt::format(R"(
s3 = boto3.client("s3")
for k in ["dizazuzaviru/pg-password", "dizazuzaviru/catalog/0001.tar", "base/1", "base/2", "wal/1"]:
    s3.put_object(Bucket="{0}", Key="{1}/" + k, Body=k.encode())
print(json.dumps(0))
)",
                     source.bucket, source.prefix));
    const auto backed = home.run({"backup", "--state", source.id, "--json"});
    ASSERT_EQ(backed.status, 0) << backed.err;
    const json point = parsed(backed)["point"];
    const std::string point_id = point["id"];
    const std::vector<std::string> restore = {"restore", "--from-state", source.id,     "--point",
                                              point_id,  "--name",       "counted-copy"};

    // The dry run: two objects at recorded versions, three as of the point's second.
    auto dry_args = restore;
    dry_args.push_back("--dry-run");
    auto dry_json = dry_args;
    dry_json.push_back("--json");
    const auto dry = home.run(dry_json);
    ASSERT_EQ(dry.status, 0) << dry.err;
    const json copy = parsed(dry)["copy"];
    EXPECT_EQ(copy["objects"], 5);
    EXPECT_EQ(copy["at_recorded_versions"], 2);
    EXPECT_EQ(copy["as_of_point_second"], 3);
    const std::string how = copy["how"];
    EXPECT_NE(how.find(fmt::format("2 object(s) of the box's folder {}/dizazuzaviru/ at the "
                                   "version ids the point recorded, and 3 of the rest of the "
                                   "prefix",
                                   source.prefix)),
              std::string::npos)
        << how;
    EXPECT_NE(how.find("as of the point's second " + point["at"].get<std::string>()),
              std::string::npos)
        << how;
    const auto text = home.run(dry_args);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(" bytes) to copy (2 at the point's recorded versions, 3 as of its "
                            "second), "),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("/: 2 at the point's recorded versions, 3 as of the point's second\n  "
                            + how + "\n"),
              std::string::npos)
        << text.out;

    // The real run, its RunInstances refused: it stops at the machine, resumable.
    testkit::KillProxy proxy({"--moto", peers->moto_url(), "--dlm", peers->dlm_url()});
    ASSERT_TRUE(proxy.started()) << proxy.log();
    auto proxied = home.env();
    proxied["AWS_ENDPOINT_URL"] = proxy.url();
    proxied["AWS_ENDPOINT_URL_DLM"] = proxy.url();
    proxy.arm(0,
              json::array({{{"body", "Action=RunInstances"},
                            {"do", "answer"},
                            {"times", 20},
                            {"status", 400},
                            {"reply", "<Response><Errors><Error><Code>InvalidParameterValue</Code>"
                                      "<Message>refused by the test</Message></Error></Errors>"
                                      "<RequestID>r-1</RequestID></Response>"}}}));
    const auto stopped = proxy.run(restore, proxied);
    EXPECT_EQ(stopped.status, 2) << stopped.err << proxy.log();
    const std::string copy_id = begun_under("counted-copy");
    ASSERT_FALSE(copy_id.empty());
    EXPECT_NE(
        stopped.out.find(fmt::format("restore: {} from point {} of {} at {} (5 object(s): 2 "
                                     "at the point's recorded versions, 3 as of its second) "
                                     "\u2014 STOPPED at instance",
                                     copy_id, point_id, source.id, point["at"].get<std::string>())),
        std::string::npos)
        << stopped.out;
    const json begun = home.state(copy_id);
    std::size_t made = 0;
    for (const auto& r : begun["resources"]) {
        made += r["status"] == "created" ? 1 : 0;
    }
    ASSERT_GT(made, 0u) << begun.dump();

    // The same restore again names the resume and the teardown; nothing changes.
    const std::string state_bytes = testkit::slurp(home.install_dir(copy_id) / "state.json");
    const auto again = home.run(restore);
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err,
              fmt::format("dizazuzaviru: restore is not valid: restore --name counted-copy: "
                          "install {0} was begun by an earlier restore of point {1} of {2} that "
                          "stopped part-way ({3} of its {4} record(s) created); a restore never "
                          "writes into an existing install \u2014 finish that one with "
                          "`dizazuzaviru apply --resume {0}`, or remove it with `dizazuzaviru "
                          "teardown {0} --confirm {0}`; nothing was created\n",
                          copy_id, point_id, source.id, made, begun["resources"].size()));
    EXPECT_EQ(testkit::slurp(home.install_dir(copy_id) / "state.json"), state_bytes);

    // That resume finishes it, with the point's five objects.
    const auto resumed = resumed_on(copy_id, box.number());
    ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    const json copied = bucket_bytes(provider_id(home.state(copy_id), "bucket"));
    EXPECT_EQ(copied.size(), 5u) << copied.dump();

    testkit::expect_torn_down([&](std::vector<std::string> args) { return home.run(args); },
                              copy_id);
    testkit::expect_torn_down([&](std::vector<std::string> args) { return home.run(args); },
                              source.id);
}

} // namespace
} // namespace dizazuzaviru::apply::restore::restore_against_moto_test
