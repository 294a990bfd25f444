// A restore reads its source and writes nothing of it but one line in its apply.log: through
// the built binary against moto, a shape (b) source is applied and backed up, then restored as
// a dry run and for real (stopped and resumed), and the source's lock, plan, state and the tags
// of its resources are the same bytes after each.
#include "live_aws/moto_suite.hpp"
#include "store/state.hpp"
#include "support/box_port.hpp"
#include "support/home.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::cli::restore_source_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view region = "eu-west-1";

class RestoreSourceAgainstMoto : public apply::live_aws::MotoSuite {
protected:
    void SetUp() override {
        connect_binary(home, region);
        home.defaults["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    }

    testkit::Home home;
    testkit::TempDir dir;
};

// What of the source a restore could change: its lock, plan and state files, and the tags of
// every resource its state names, as moto gives them.
struct Source {
    std::string lock;
    std::string plan;
    std::string state;
    json tags;

    bool operator==(const Source&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Source& s) {
    return out << "lock " << json(s.lock).dump() << "\nstate " << s.state << "\ntags "
               << s.tags.dump();
}

TEST_F(RestoreSourceAgainstMoto, TheSourcesLockPlanStateAndTagsStayTheSameBytes) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const auto planned = plan_example(home, dir, "origin", "0a1b2c3d4e5f6071");
    ASSERT_EQ(planned.status, 0) << planned.err;
    const std::string source = json::parse(planned.out)["install_id"];
    const fs::path source_dir = home.install_dir(source);
    testkit::point_box_ready(source_dir / "plan.json", box.number());
    const auto applied = home.run({"apply", (source_dir / "plan.json").string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err;

    std::vector<std::string> ec2_ids;
    std::string bucket;
    const json source_state = home.state(source);
    for (const auto& record : source_state["resources"]) {
        const auto& id = record["provider_id"];
        if (!id.is_string()) {
            continue;
        }
        const std::string text = id;
        if (record["kind"] == "bucket") {
            bucket = text;
        }
        for (const char* prefix : {"i-", "vol-", "sg-", "eipalloc-", "vpce-"}) {
            if (text.starts_with(prefix)) {
                ec2_ids.push_back(text);
            }
        }
    }
    ASSERT_FALSE(bucket.empty());
    ASSERT_GE(ec2_ids.size(), 5u) << json(ec2_ids).dump();
    const std::string prefix = [&] {
        const json plan = json::parse(testkit::slurp(source_dir / "plan.json"));
        for (const auto& r : plan["resources"]) {
            if (r["kind"] == "bucket") {
                return r["parameters"]["prefix"].get<std::string>();
            }
        }
        return std::string();
    }();
    const json put = boto3_json(fmt::format(R"(
s3 = boto3.client("s3")
for k in ["restore.key", "catalog/0000.tar"]:
    s3.put_object(Bucket="{0}", Key="{1}/dizazuzaviru/" + k, Body=k.encode())
print(json.dumps(len(s3.list_object_versions(Bucket="{0}", Prefix="{1}/")["Versions"])))
)",
                                            bucket, prefix),
                                region);
    ASSERT_EQ(put, 2);
    const auto backed = home.run({"backup", "--state", source, "--json"});
    ASSERT_EQ(backed.status, 0) << backed.err;
    const std::string point = parsed(backed)["point"]["id"];

    const auto now = [&] {
        return Source{testkit::slurp(source_dir / "lock"), testkit::slurp(source_dir / "plan.json"),
                      testkit::slurp(source_dir / "state.json"),
                      boto3_json(fmt::format(R"(
ids = {}
tags = boto3.client("ec2").describe_tags(Filters=[{{"Name": "resource-id", "Values": ids}}])
out = {{"ec2": sorted([t["ResourceId"], t["Key"], t["Value"]] for t in tags["Tags"])}}
tagset = boto3.client("s3").get_bucket_tagging(Bucket="{}")["TagSet"]
out["bucket"] = sorted([t["Key"], t["Value"]] for t in tagset)
print(json.dumps(out))
)",
                                             json(ec2_ids).dump(), bucket),
                                 region)};
    };
    const Source before = now();
    ASSERT_FALSE(before.tags["ec2"].empty()) << before.tags.dump();
    const auto log_lines = [&] {
        const std::string log = testkit::slurp(source_dir / "apply.log");
        return std::count(log.begin(), log.end(), '\n');
    };
    const auto lines_before = log_lines();

    const std::vector<std::string> restore = {"restore", "--from-state", source,   "--point",
                                              point,     "--name",       "replica"};
    auto dry_run = restore;
    dry_run.push_back("--dry-run");
    const auto dry = home.run(dry_run);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(now(), before);
    EXPECT_EQ(log_lines(), lines_before + 1);

    // The real restore, stopped right after the create of its machine, then resumed with its
    // box on the test's port.
    const auto killed = home.run(restore, {{"DIZAZUZAVIRU_KILL_AFTER", "6"}});
    ASSERT_EQ(killed.status, 2) << killed.err;
    EXPECT_EQ(now(), before);
    std::string copy;
    for (const auto& e : fs::directory_iterator(home.store.path() / "installs")) {
        if (e.path().filename().string().starts_with("replica-")) {
            copy = e.path().filename().string();
        }
    }
    ASSERT_FALSE(copy.empty());
    const fs::path copy_dir = home.install_dir(copy);
    testkit::point_box_ready(copy_dir / "plan.json", box.number());
    json copy_state = home.state(copy);
    copy_state["plan_sha256"] =
        apply::state::sha256_of(json::parse(testkit::slurp(copy_dir / "plan.json")));
    std::ofstream(copy_dir / "state.json", std::ios::trunc) << copy_state.dump(2);
    const auto resumed = home.run({"apply", "--resume", copy, "--json"});
    ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
    EXPECT_EQ(now(), before);

    const auto down = home.run({"teardown", copy, "--confirm", copy, "--json"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(now(), before);
    const auto gone = home.run({"teardown", source, "--confirm", source, "--json"});
    ASSERT_EQ(gone.status, 0) << gone.err;
}

} // namespace
} // namespace dizazuzaviru::cli::restore_source_test
