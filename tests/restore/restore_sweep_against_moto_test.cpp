// A restore through the built binary against moto, ended right after one of its AWS requests was
// answered, once in every crash window of the restore (by a proxy that kills the process before the
// answer reaches it), then finished: by `apply --resume` when the new installation's state stands,
// else by the same restore again. The finished installation has one of each resource and the
// point's bytes in its bucket, and its teardown leaves nothing under its tag. The source is never
// changed by any of it.
//
// The stops are the first point of each crash window of an uninterrupted restore's requests
// (testkit::crash_stops, where DIZAZUZAVIRU_CRASH_SWEEP may choose others): a point is in the
// window of the one before it when its request only reads and the new installation's state and
// plan did not change.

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
        for (const auto& record : state.value("resources", json::array())) {
            if (record.value("id", "") == id && record.contains("provider_id")
                && record["provider_id"].is_string()) {
                return record["provider_id"];
            }
        }
        return {};
    }

    // The state of an installation; an empty object, after a failure naming the file, when it
    // cannot be read.
    json state_of(const std::string& install) const {
        const auto path = home.install_dir(install) / "state.json";
        if (auto doc = testkit::read_document(path)) {
            return *doc;
        }
        ADD_FAILURE() << "the state " << path
                      << " cannot be read: " << testkit::slurp(path).substr(0, 400);
        return json::object();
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
        const auto plan = testkit::printed_document(planned);
        ASSERT_TRUE(plan);
        lane.source = plan->value("install_id", "");
        ASSERT_FALSE(lane.source.empty()) << testkit::what_ran(planned);
        const auto source_dir = home.install_dir(lane.source);
        testkit::point_box_ready(source_dir / "plan.json", box);
        const auto applied = home.run({"apply", (source_dir / "plan.json").string(), "--json"});
        ASSERT_EQ(applied.status, 0) << testkit::what_ran(applied);
        std::string prefix;
        for (const auto& r : plan->value("resources", json::array())) {
            if (r.value("kind", "") == "bucket") {
                prefix = r.value("parameters", json::object()).value("prefix", "");
            }
        }
        const std::string bucket = provider_id(state_of(lane.source), "bucket");
        boto(fmt::format(R"(
s3 = boto3.client("s3")
for key, body in json.loads(r'''{}''').items():
    s3.put_object(Bucket="{}", Key="{}/" + key, Body=body.encode())
print(json.dumps(0))
)",
                         point_objects.dump(), bucket, prefix));
        const auto backed = home.run({"backup", "--state", lane.source, "--json"});
        const auto backup = testkit::printed_document(backed);
        ASSERT_TRUE(backup);
        lane.point = backup->value("point", json::object()).value("id", "");
        ASSERT_FALSE(lane.point.empty()) << testkit::what_ran(backed);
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

    // The files of the new installation under `name` that tell a restore's crash windows apart:
    // its state and its plan.
    std::vector<std::string> watched(const std::string& name) const {
        const auto installs = home.store.path() / "installs" / (name + "-*");
        return {(installs / "state.json").string(), (installs / "plan.json").string()};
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
            EXPECT_EQ(again.status, 2) << testkit::what_ran(again);
        }
        const std::string id = begun(name);
        ASSERT_FALSE(id.empty()) << "no installation under " << name << " has a state";
        const auto dir_of = home.install_dir(id);
        const auto plan = testkit::read_document(dir_of / "plan.json");
        ASSERT_TRUE(plan) << "the plan of " << id << " cannot be read";
        testkit::point_box_ready(dir_of / "plan.json", box);
        json state = state_of(id);
        state["plan_sha256"] =
            state::sha256_of(testkit::read_document(dir_of / "plan.json").value_or(json::object()));
        std::ofstream(dir_of / "state.json", std::ios::trunc) << state.dump(2);
        const auto resumed = lane.proxy.run({"apply", "--resume", id, "--json"}, through(lane));
        ASSERT_EQ(resumed.status, 0) << testkit::what_ran(resumed);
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
                                             provider_id(state_of(id), "bucket"), id));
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
    const auto preview = testkit::printed_document(dry);
    ASSERT_TRUE(preview);
    std::size_t creates = 0;
    for (const auto& r : preview->value("plan", json::object()).value("resources", json::array())) {
        if (r.value("kind", "") == "box-ready") {
            break;
        }
        creates += r.contains("adopt") && !r["adopt"].is_null() ? 0 : 1;
    }

    // The requests of a restore up to the box's readiness, from an uninterrupted one.
    first.proxy.watch(watched("ref"));
    first.proxy.arm(0);
    const auto clean = restore(first, "ref", creates);
    ASSERT_EQ(clean.status, 2) << testkit::what_ran(clean);
    const auto clean_points = first.proxy.points();
    const std::size_t requests = clean_points.size();
    ASSERT_EQ(requests, first.proxy.counted()["count"].get<std::size_t>());
    ASSERT_EQ(creates, 11u);
    ASSERT_GT(requests, 2u);
    finish(first, "ref", creates, box.number());

    const auto stops = testkit::part_of(testkit::crash_stops(clean_points), GetParam());
    testkit::visit_crash_points_once(
        stops, lanes.size(), [&](std::size_t n, const testkit::Stop& stop) {
            Lane& lane = *lanes[n];
            SCOPED_TRACE(fmt::format("restore stopped at {}", stop.label));
            // A port of the visit's own: the held port never accepts, so its queue of answered
            // connections is not shared out over the whole sweep.
            const testkit::HeldPort visit_box(true);
            ASSERT_GT(visit_box.number(), 0);
            const std::string name = fmt::format("at{}", stop.request);
            lane.proxy.watch(watched(name));
            lane.proxy.arm(stop);
            const auto killed = restore(lane, name, creates);
            testkit::expect_stopped(killed, lane.proxy.counted(), stop);
            finish(lane, name, creates, visit_box.number());
        });

    for (auto& lane : lanes) {
        lane->proxy.arm(0);
        testkit::expect_torn_down([&](std::vector<std::string> args) { return home.run(args); },
                                  lane->source);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("restore sweep, %s: %zu requests, %zu crash windows, %zu stops here, %zu lanes, "
                "%.1f s\n",
                testkit::part_name(GetParam()).c_str(), requests,
                testkit::window_count(clean_points), stops.size(), lane_count, took.count());
}
DIZAZUZAVIRU_SWEEP_IN_2_PARTS(RestoreSweepAgainstMoto);

} // namespace
} // namespace dizazuzaviru::apply::restore::restore_sweep_against_moto_test
