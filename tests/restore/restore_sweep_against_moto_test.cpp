// A restore through the built binary against moto, ended right after its k-th AWS request was
// answered (by a proxy that kills the process before the answer reaches it), then finished: by
// `apply --resume` when the new installation's state stands, else by the same restore again. The
// finished installation has one of each resource and the point's bytes in its bucket, and its
// teardown leaves nothing under its tag. The source is never changed by any of it.
//
// DIZAZUZAVIRU_CRASH_SWEEP chooses the k: "sample" (the first, every fifth and the last; the
// default here), "all" (every request) or a comma-separated list of counts.

#include "live_aws/moto_suite.hpp"
#include "store/state.hpp"
#include "support/box_port.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::restore::restore_sweep_against_moto_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view region = "eu-west-1";

// Lanes that visit one part's crash points side by side, each with a source of its own (a restore
// holds its source's lock, so two restores of one source do not run at once). The sweep is split
// into two parts, each a test of its own with a moto of its own (testkit::SweepPart), and each
// part keeps the two lanes the whole sweep had, as its runs spend much of their time waiting.
constexpr std::size_t lane_count = 2;

// What every visit's bucket must hold: the point's bytes under the new installation's prefix.
const json point_objects = {
    {"dizazuzaviru/pg-password", "the point's password"},
    {"dizazuzaviru/identity.json", "{\"id\": 1}"},
    {"dizazuzaviru/catalog/0001.dump", "catalog"},
    {"base/1", "a base of the box's storage"},
};

class RestoreSweepAgainstMoto : public live_aws::MotoSuite,
                                public testing::WithParamInterface<testkit::SweepPart> {
protected:
    void SetUp() override {
        connect_binary(home, region);
        home.defaults["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    }

    json boto(const std::string& script) { return boto3_json(script, region); }

    static std::string provider_id(const json& state, const std::string& id) {
        for (const auto& record : state["resources"]) {
            if (record["id"] == id && record["provider_id"].is_string()) {
                return record["provider_id"];
            }
        }
        return {};
    }

    // One way through the sweep: a source installation with one restore point, and a proxy of its
    // own in front of moto for the restores of it.
    struct Lane {
        testkit::KillProxy proxy;
        std::string source;
        std::string point;
        std::string plan_bytes;
        std::string state_bytes;

        explicit Lane(const testkit::AwsPeers& peers)
            : proxy({"--moto", peers.moto_url(), "--dlm", peers.dlm_url()}) {}
    };

    // The source of a lane: applied, the point's objects put under its prefix, one point.
    void make_source(Lane& lane, std::size_t n, int box) {
        const auto planned =
            plan_example(home, dir, fmt::format("src{}", n), fmt::format("5a5e{:04x}0123abcd", n));
        ASSERT_EQ(planned.status, 0) << planned.err;
        const json plan = json::parse(planned.out);
        lane.source = plan["install_id"];
        const auto source_dir = home.install_dir(lane.source);
        testkit::point_box_ready(source_dir / "plan.json", box);
        const auto applied = home.run({"apply", (source_dir / "plan.json").string(), "--json"});
        ASSERT_EQ(applied.status, 0) << applied.err;
        std::string prefix;
        for (const auto& r : plan["resources"]) {
            if (r["kind"] == "bucket") {
                prefix = r["parameters"]["prefix"];
            }
        }
        const std::string bucket = provider_id(home.state(lane.source), "bucket");
        boto(fmt::format(R"(
s3 = boto3.client("s3")
for key, body in json.loads(r'''{}''').items():
    s3.put_object(Bucket="{}", Key="{}/" + key, Body=body.encode())
print(json.dumps(0))
)",
                         point_objects.dump(), bucket, prefix));
        const auto backed = home.run({"backup", "--state", lane.source, "--json"});
        ASSERT_EQ(backed.status, 0) << backed.err;
        lane.point = parsed(backed)["point"]["id"];
        lane.plan_bytes = testkit::slurp(source_dir / "plan.json");
        lane.state_bytes = testkit::slurp(source_dir / "state.json");
    }

    testkit::Home::Env through(const Lane& lane, const testkit::Home::Env& more = {}) const {
        auto env = home.env();
        env["AWS_ENDPOINT_URL"] = lane.proxy.url();
        env["AWS_ENDPOINT_URL_DLM"] = lane.proxy.url();
        for (const auto& [name, value] : more) {
            env[name] = value;
        }
        return env;
    }

    // The restore of the lane's point under `name` through its proxy, stopped by the engine
    // right after its `creates`-th create (the one before the box's readiness, which only the
    // test's port answers and only once the plan names it).
    testkit::Outcome restore(const Lane& lane, const std::string& name, std::size_t creates) const {
        return lane.proxy.run(
            {"restore", "--from-state", lane.source, "--point", lane.point, "--name", name,
             "--json"},
            through(lane, {{"DIZAZUZAVIRU_KILL_AFTER", std::to_string(creates)}}));
    }

    // The new installation under `name`, or empty when none has a state.
    std::string begun(const std::string& name) const {
        std::error_code error;
        for (const auto& e : fs::directory_iterator(home.store.path() / "installs", error)) {
            const std::string id = e.path().filename().string();
            if (id.starts_with(name + "-") && fs::exists(e.path() / "state.json")) {
                return id;
            }
        }
        return {};
    }

    // Finishes a stopped restore under `name`: the restore again when it left no state, then the
    // box pointed at the test's port and `apply --resume`; then what it made is checked and torn
    // down, and the source is as it was.
    void finish(Lane& lane, const std::string& name, std::size_t creates, int box) {
        lane.proxy.arm(0);
        if (begun(name).empty()) {
            const auto again = restore(lane, name, creates);
            EXPECT_EQ(again.status, 2) << again.err;
        }
        const std::string id = begun(name);
        ASSERT_FALSE(id.empty());
        const auto dir_of = home.install_dir(id);
        testkit::point_box_ready(dir_of / "plan.json", box);
        json state = home.state(id);
        state["plan_sha256"] = state::sha256_of(json::parse(testkit::slurp(dir_of / "plan.json")));
        std::ofstream(dir_of / "state.json", std::ios::trunc) << state.dump(2);
        const auto resumed = lane.proxy.run({"apply", "--resume", id, "--json"}, through(lane));
        ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
        EXPECT_EQ(peers->count_tagged(id, region), json::parse(R"({
            "bucket": 1, "data-volume": 2, "elastic-ip": 1, "iam-role": 1, "instance": 1,
            "instance-profile": 1, "security-group": 1, "snapshot-policy": 1, "total": 9})"));
        // The current bytes of every key: the point's, and nothing else. (A copy stopped after
        // some objects is copied again, so a key may hold a second, equal version.)
        const json copied = boto(fmt::format(R"(
s3 = boto3.client("s3")
b, p = "{}", "{}/"
out = {{}}
for o in s3.list_objects_v2(Bucket=b).get("Contents", []):
    out[o["Key"][len(p):]] = s3.get_object(Bucket=b, Key=o["Key"])["Body"].read().decode()
print(json.dumps(out))
)",
                                             provider_id(home.state(id), "bucket"), id));
        EXPECT_EQ(copied, point_objects);
        testkit::expect_torn_down(
            [&](std::vector<std::string> args) { return lane.proxy.run(args, through(lane)); }, id);
        EXPECT_EQ(peers->count_tagged(id, region), json::parse(R"({"total": 0})"));
        const auto source_dir = home.install_dir(lane.source);
        EXPECT_EQ(testkit::slurp(source_dir / "plan.json"), lane.plan_bytes);
        EXPECT_EQ(testkit::slurp(source_dir / "state.json"), lane.state_bytes);
    }

    testkit::Home home;
    testkit::TempDir dir;
};

TEST_P(RestoreSweepAgainstMoto, ARestoreStoppedAfterAnyRequestIsFinishedWithThePointsBytes) {
    const auto started = std::chrono::steady_clock::now();
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    // Room for every lane's source and restore at once.
    peers->set_default_quota("ec2", "L-1216C47A", 64);
    std::vector<std::unique_ptr<Lane>> lanes;
    for (std::size_t n = 0; n < lane_count; ++n) {
        lanes.push_back(std::make_unique<Lane>(*peers));
        ASSERT_TRUE(lanes.back()->proxy.started()) << lanes.back()->proxy.log();
        make_source(*lanes.back(), n, box.number());
        ASSERT_FALSE(HasFatalFailure());
    }

    // The creates before the box's readiness: those of the plan's resources that it does not
    // take as they stand (the source's endpoint is shared).
    Lane& first = *lanes.front();
    const auto dry = home.run({"restore", "--from-state", first.source, "--point", first.point,
                               "--name", "dry", "--dry-run", "--json"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    std::size_t creates = 0;
    const json preview = parsed(dry);
    for (const auto& r : preview["plan"]["resources"]) {
        if (r["kind"] == "box-ready") {
            break;
        }
        creates += r.contains("adopt") && !r["adopt"].is_null() ? 0 : 1;
    }

    // The requests of a restore up to the box's readiness, from an uninterrupted one.
    first.proxy.arm(0);
    const auto clean = restore(first, "ref", creates);
    ASSERT_EQ(clean.status, 2) << clean.err;
    const std::size_t requests = first.proxy.counted()["count"].get<std::size_t>();
    ASSERT_EQ(creates, 11u);
    ASSERT_GT(requests, 2u);
    finish(first, "ref", creates, box.number());

    const auto points = testkit::part_of(testkit::crash_points(requests, "sample"), GetParam());
    testkit::visit_crash_points_once(points, lanes.size(), [&](std::size_t n, std::size_t k) {
        Lane& lane = *lanes[n];
        SCOPED_TRACE(fmt::format("restore stopped after request {} of {}", k, requests));
        // A port of the visit's own: the held port never accepts, so its queue of answered
        // connections is not shared out over the whole sweep.
        const testkit::HeldPort visit_box(true);
        ASSERT_GT(visit_box.number(), 0);
        const std::string name = fmt::format("at{}", k);
        lane.proxy.arm(k);
        const auto killed = restore(lane, name, creates);
        testkit::expect_stopped(killed, lane.proxy.counted());
        finish(lane, name, creates, visit_box.number());
    });

    for (auto& lane : lanes) {
        lane->proxy.arm(0);
        testkit::expect_torn_down([&](std::vector<std::string> args) { return home.run(args); },
                                  lane->source);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("restore sweep, %s: %zu requests, %zu crash points, %zu lanes, %.1f s\n",
                testkit::part_name(GetParam()).c_str(), requests, points.size(), lane_count,
                took.count());
}
DIZAZUZAVIRU_SWEEP_IN_2_PARTS(RestoreSweepAgainstMoto);

} // namespace
} // namespace dizazuzaviru::apply::restore::restore_sweep_against_moto_test
