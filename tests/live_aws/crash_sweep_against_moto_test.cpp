// The engine's promise at the request level: an apply of the built binary against moto is ended
// right after one of its AWS requests was answered (by a proxy that kills the process before the
// answer reaches it), once in every crash window of the apply. Then either
//   - `apply --resume`, a description of everything that stands, compared with an uninterrupted
//     apply of the same plan (the same resources and configuration, one of each), and a
//     teardown that leaves nothing under the tag and a census that agrees; or
//   - the teardown straight after the kill, which leaves nothing either, untagged remains of a
//     create that stopped half-way included.
// The teardown sweeps do the same for a teardown of a whole installation: ended in each of its
// crash windows, the next teardown finishes it and nothing is left.
// A crash window is a run of stops that leave the same store and the same cloud: a stop after a
// request that only reads, with the state file as it was at the stop before, leaves what that
// stop left; every write and every state save opens a window (the kill proxy tells them apart,
// tests/fakes/kill_proxy.py). A visit stops the run at the first request of its window, counted
// as the run goes, so a run whose reads come a different number of times still stops in the
// window meant. CrashWindowsAgainstMoto shows on a recorded apply that two stops of one window
// leave the same store and the same cloud, and that the next window's stop does not.
// Each sweep's windows are split into parts (testkit::SweepPart), each a suite of its own
// (Part<n>of<m>/<suite>) and so a ctest test with a moto of its own, which `ctest -j` runs side
// by side with the rest; each visit gets installations of its own. Within a part the visits run
// side by side in lanes, each through a proxy of its own that keeps its runs in an account of their
// own in moto (the account's DLM default role is made again by every installation), and each with a
// describer of its own that stays up for the whole sweep (a fresh python would load boto3 and its
// service models again for every description).
//
// The overlay sweep plans shape b with the shipped example overlay (less its user-data block,
// which waits for a first boot that moto's machines never make): its Route 53 zone and record,
// its certificate, its post-install steps, and its tunnel and direct record, made through the
// Cloudflare fake of the lane. The Cloudflare requests pass the same proxy and count with the
// AWS requests, and what stands of the installation includes what the fake holds of it.
//
// DIZAZUZAVIRU_CRASH_SWEEP chooses the stops (testkit::crash_stops): every window (the default),
// "all" (every request), "sample" (the first, every fifth and the last window), or a
// comma-separated list of window numbers.

#include "live_aws/moto_suite.hpp"
#include "support/box_port.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/overlays.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace dizazuzaviru::apply::live_aws::crash_sweep_against_moto_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view region = "eu-west-1";

std::string fake(std::string_view name) {
    return fmt::format("{}/fakes/{}", DIZAZUZAVIRU_TESTS_DIR, name);
}

// The example overlay's Cloudflare API token, handed in with --answers only.
constexpr std::string_view cloudflare_token = "cfTOKEN-aws-sweep-never-written";

// The install id of a plan saved in the store; empty, after a failure naming the file, when it
// cannot be read.
std::string install_of(const fs::path& plan_file) {
    const auto plan = testkit::read_document(plan_file);
    const auto id = plan ? plan->value("install_id", "") : std::string();
    if (id.empty()) {
        ADD_FAILURE() << "the plan " << plan_file
                      << " names no install id: " << testkit::slurp(plan_file).substr(0, 400);
    }
    return id;
}

// `value` with every text's `renames` made (the longest first) and every time (a member named
// "..._at") replaced by "{time}".
json renamed(const json& value, const std::vector<std::pair<std::string, std::string>>& renames) {
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) {
            out[key] =
                key.ends_with("_at") && item.is_string() ? json("{time}") : renamed(item, renames);
        }
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) {
            out.push_back(renamed(item, renames));
        }
        return out;
    }
    if (!value.is_string()) {
        return value;
    }
    auto text = value.get<std::string>();
    for (const auto& [from, to] : renames) {
        for (auto at = text.find(from); !from.empty() && at != std::string::npos;
             at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// What a run left in the store of an installation, in a form two installations of one plan
// share: its state file with the install id, the plan's digest, the box's address, each record's
// cloud id, token and client token (by the record's step) and every time replaced; "no state"
// when it has none.
json stored_state(const fs::path& state_file, const std::string& install) {
    if (!fs::exists(state_file)) {
        return "no state";
    }
    const auto doc = testkit::read_document(state_file);
    if (!doc) {
        return "unreadable: " + testkit::slurp(state_file);
    }
    std::vector<std::pair<std::string, std::string>> renames = {{install, "{install}"}};
    // The plan's digest (each installation's plan names its own box port) and the address the
    // cloud gave the box.
    if (doc->contains("plan_sha256") && (*doc)["plan_sha256"].is_string()) {
        renames.emplace_back((*doc)["plan_sha256"].get<std::string>(), "{plan_sha256}");
    }
    const auto outputs = doc->value("outputs", json::object());
    if (outputs.is_object() && outputs.contains("ipv4") && outputs["ipv4"].is_string()) {
        renames.emplace_back(outputs["ipv4"].get<std::string>(), "{ipv4}");
    }
    for (const auto& record : doc->value("resources", json::array())) {
        for (const char* key : {"provider_id", "deleted_provider_id", "token", "idempotency_key"}) {
            if (record.contains(key) && record[key].is_string()) {
                renames.emplace_back(record[key].get<std::string>(),
                                     fmt::format("{{{} of {}}}", key, record.value("id", "")));
            }
        }
    }
    std::ranges::sort(renames,
                      [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return renamed(*doc, renames);
}

// The way a run went, one line per request: what it was, with the install id and the cloud ids
// its path names replaced, and the crash window it stood in.
std::vector<std::string> way_of(const std::vector<testkit::Point>& points,
                                const std::string& install) {
    static const std::regex cloud_id("\\b[a-z]+-[0-9a-f]{8,}\\b");
    std::vector<std::string> out;
    for (const auto& point : points) {
        const auto what = renamed(point.what, {{install, "{install}"}}).get<std::string>();
        out.push_back(fmt::format("{} in window {}", std::regex_replace(what, cloud_id, "{id}"),
                                  point.window));
    }
    return out;
}

// The proxy's arguments: moto and the DLM fake in this lane's account, and with a Cloudflare fake
// its API there.
std::vector<std::string> upstreams(const testkit::AwsPeers& peers, std::string account,
                                   const testkit::CloudflareFake* cloudflare) {
    std::vector<std::string> args = {"--moto",        peers.moto_url(), "--dlm",
                                     peers.dlm_url(), "--account",      std::move(account)};
    if (cloudflare != nullptr) {
        args.insert(args.end(),
                    {"--cloudflare", fmt::format("http://127.0.0.1:{}", cloudflare->port())});
    }
    return args;
}

// One way through the sweep: a proxy of its own in front of moto, keeping its runs in an account
// of their own (and, with the overlay, a Cloudflare fake of its own, since every installation of
// the plan names the same host names), and the runs of the binary through it.
class Lane {
public:
    Lane(const testkit::Home& home, const testkit::AwsPeers& peers, std::string account,
         bool overlay)
        : home_(home), cloudflare_(overlay ? std::make_unique<testkit::CloudflareFake>(
                                       testkit::example_seed(std::string(cloudflare_token)))
                                           : nullptr),
          proxy_(upstreams(peers, std::move(account), cloudflare_.get())) {
        // The describer answers through this lane's proxy, in its account, for every visit.
        if (proxy_.started()) {
            describer_ =
                testkit::start_listener(testkit::python_for(testkit::Peer::boto3),
                                        {fake("describe_tagged.py"), "--serve", "--port", "{port}"},
                                        env(), (dir_ / "describer.log").string(), 60.0);
        }
    }
    ~Lane() { testkit::stop_child(describer_.pid); }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    bool started() const { return proxy_.started() && describer_.pid > 0; }
    std::string log() const {
        return "proxy: " + proxy_.log() + "\ndescriber: " + describer_.failure + "\n"
               + testkit::slurp(dir_ / "describer.log");
    }
    void arm(std::size_t kill_after) { proxy_.arm(kill_after); }
    void arm(const testkit::Stop& stop) { proxy_.arm(stop); }
    json counted() const { return proxy_.counted(); }
    std::vector<testkit::Point> points() const { return proxy_.points(); }
    // What the plan's installation has left in the store (`stored_state`).
    json stored(const fs::path& plan_file) const {
        const auto id = install_of(plan_file);
        return stored_state(home_.install_dir(id) / "state.json", id);
    }
    // The runs from now on tell their crash windows apart by the state file of the plan's
    // installation.
    void watch(const fs::path& plan_file) {
        proxy_.watch({(home_.install_dir(install_of(plan_file)) / "state.json").string()});
    }

    testkit::Home::Env env() const {
        auto env = home_.env();
        env["AWS_ENDPOINT_URL"] = proxy_.url();
        env["AWS_ENDPOINT_URL_DLM"] = proxy_.url();
        if (cloudflare_) {
            env["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = proxy_.url() + "/client/v4";
        }
        return env;
    }

    // The runs' commands that reach a provider take the overlay's secret answer.
    testkit::Outcome run(std::vector<std::string> args) const {
        if (cloudflare_) {
            args = testkit::with_answers(std::move(args), dir_ / "answers.json");
        }
        return proxy_.run(std::move(args), env());
    }

    // The plan of the example needs in this shape under `name` (with the example overlay when
    // the lane has a Cloudflare fake), saved in the store, its
    // readiness step pointed at `box`; priced offline, and no provider is asked for quotas.
    // Empty, after a failure naming the command, when the plan was not made.
    fs::path plan(const std::string& name, char shape, int box) const {
        const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
        const auto prices = dir_ / "prices";
        if (!fs::exists(prices)) {
            fs::copy(examples / "prices", prices, fs::copy_options::recursive);
        }
        std::vector<std::string> args = {"plan",          (examples / "needs-aws.json").string(),
                                         "--shape",       std::string(1, shape),
                                         "--name",        name,
                                         "--token-seed",  "c4a5c4a5c4a5c4a5",
                                         "--offline",     "--price-cache",
                                         prices.string(), "--json"};
        if (cloudflare_) {
            args[1] = testkit::write_example_answers(dir_, examples / "needs-aws.json",
                                                     std::string(cloudflare_token))
                          .needs.string();
            auto overlay = testoverlays::example();
            overlay.erase("user_data_append");
            args.insert(args.end(),
                        {"--overlay", dir_.write("overlay.json", overlay.dump()).string()});
        }
        const auto planned = home_.run(args, {{"DIZAZUZAVIRU_PROVIDER", std::nullopt}});
        const auto doc = testkit::printed_document(planned);
        const auto id = doc ? doc->value("install_id", "") : std::string();
        if (id.empty()) {
            return {};
        }
        const auto path = home_.install_dir(id) / "plan.json";
        testkit::point_box_ready(path, box);
        return path;
    }

    // What stands of the plan's installation in this lane's account; with `forget_dlm_role`
    // the account's DLM default role goes afterwards, so the next installation makes it again
    // (and a stop between its requests is a crash point of that installation too). A
    // description that fails is {"unreadable": ...}, after a failure naming it.
    json describe(const fs::path& plan_file, bool forget_dlm_role) {
        arm(0);
        auto ran = testkit::run_program(
            "/bin/sh",
            {.args = {"-c", "exec curl \"$@\"", "curl", "-sS", "--fail-with-body", "--noproxy", "*",
                      "--max-time", "300", "-H", "Content-Type: application/json", "--data-binary",
                      "@-", fmt::format("http://127.0.0.1:{}/", describer_.port)},
             .input =
                 json{{"plan", plan_file.string()}, {"forget_dlm_role", forget_dlm_role}}.dump()});
        // The describer's requests pass the lane's proxy, which names any it gave up.
        ran.notes = proxy_.notes();
        auto doc = testkit::printed_document(ran);
        if (!doc || !(*doc)["total"].is_number_unsigned()) {
            if (doc) {
                ADD_FAILURE() << "the description counts nothing: " << testkit::what_ran(ran);
            }
            return json{{"unreadable", ran.out + ran.err}};
        }
        if (cloudflare_) {
            // A run stopped before its state was first saved has no address to name.
            const auto id = install_of(plan_file);
            const auto saved = testkit::read_document(home_.install_dir(id) / "state.json");
            (*doc)["cloudflare"] = saved ? testkit::ingress_of_state(cloudflare_->state(), *saved)
                                         : testkit::ingress_of(cloudflare_->state(), id);
            (*doc)["total"] = (*doc)["total"].get<std::size_t>()
                              + (*doc)["cloudflare"]["total"].get<std::size_t>();
        }
        return *doc;
    }

    // An apply of the plan ended at `stop`.
    void stopped_apply(const fs::path& plan_file, const testkit::Stop& stop) {
        watch(plan_file);
        proxy_.arm(stop);
        const auto killed = run({"apply", plan_file.string(), "--json"});
        testkit::expect_stopped(killed, counted(), stop);
    }

    // A teardown that removes everything, confirmed, a census that finds nothing, and nothing of
    // the plan's installation standing in the account, tagged or not.
    void torn_down_whole(const fs::path& plan_file) {
        const auto id = install_of(plan_file);
        if (id.empty()) {
            return;
        }
        arm(0);
        testkit::expect_torn_down(
            [this](std::vector<std::string> args) { return run(std::move(args)); }, id);
        const json left = describe(plan_file, true);
        EXPECT_EQ(left.value("total", json()), 0) << left.dump();
    }

private:
    const testkit::Home& home_;
    testkit::TempDir dir_;
    std::unique_ptr<testkit::CloudflareFake> cloudflare_;
    testkit::KillProxy proxy_;
    testkit::Listener describer_;
};

class CrashSweep : public MotoSuite {
protected:
    void SetUp() override {
        connect_binary(home, region);
        home.defaults["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    }

    // The lanes of a sweep, each in an account of its own.
    std::vector<std::unique_ptr<Lane>> start_lanes() {
        std::vector<std::unique_ptr<Lane>> lanes;
        for (std::size_t i = 1; i <= lane_count(); ++i) {
            lanes.push_back(
                std::make_unique<Lane>(home, *peers, fmt::format("{:012}", 100 + i), overlay));
            if (!lanes.back()->started()) {
                ADD_FAILURE() << lanes.back()->log();
                return {};
            }
        }
        return lanes;
    }

    void sweep(char shape) {
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        auto lanes = start_lanes();
        ASSERT_FALSE(lanes.empty());

        json reference;
        std::vector<testkit::Point> clean_points;
        {
            Lane& lane = *lanes.front();
            const testkit::HeldPort box(true);
            const auto plan_file = lane.plan(fmt::format("ref{}", shape), shape, box.number());
            ASSERT_FALSE(plan_file.empty());
            lane.watch(plan_file);
            lane.arm(0);
            const auto clean = lane.run({"apply", plan_file.string(), "--json"});
            ASSERT_EQ(clean.status, 0) << testkit::what_ran(clean);
            clean_points = lane.points();
            ASSERT_EQ(clean_points.size(), lane.counted()["count"].get<std::size_t>());
            reference = lane.describe(plan_file, false);
            ASSERT_GT(reference.value("total", 0), 0) << reference.dump();
            lane.torn_down_whole(plan_file);
        }
        const std::size_t requests = clean_points.size();

        // Each crash window is visited twice, stopped at its first point: stopped and resumed,
        // then compared with the clean apply and torn down; and stopped, then torn down at
        // once. The visits share out over the lanes (each in an account of its own, left empty
        // by every visit).
        const auto stops = testkit::part_of(testkit::crash_stops(clean_points), part);
        testkit::visit_crash_points(
            stops, lanes.size(), [&](std::size_t n, const testkit::Stop& stop, bool resume) {
                Lane& lane = *lanes[n];
                SCOPED_TRACE(fmt::format("shape {}: stopped at {}, {}", shape, stop.label,
                                         resume ? "resumed" : "torn down"));
                const testkit::HeldPort box(true);
                const auto plan_file =
                    lane.plan(fmt::format("{}{}{}", resume ? 'r' : 't', shape, stop.request), shape,
                              box.number());
                if (plan_file.empty()) {
                    return;
                }
                lane.stopped_apply(plan_file, stop);
                if (resume) {
                    lane.arm(0);
                    const auto again =
                        lane.run({"apply", "--resume", install_of(plan_file), "--json"});
                    EXPECT_EQ(again.status, 0) << testkit::what_ran(again);
                    EXPECT_EQ(lane.describe(plan_file, false), reference);
                }
                lane.torn_down_whole(plan_file);
            });

        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::printf("crash sweep of shape %c%s, %s: %zu requests, %zu crash windows, %zu stops "
                    "here, %zu lanes, %.1f s\n",
                    shape, overlay ? " with the example overlay" : "",
                    testkit::part_name(part).c_str(), requests, testkit::window_count(clean_points),
                    stops.size(), lane_count(), took.count());
    }

    // A teardown of a whole installation ended once in each of its crash windows (a delete is
    // often several requests: detach then delete, terminate then wait, empty then delete), then
    // a teardown again: it says complete, leaves nothing under the tag, the census
    // counts nothing, and nothing of the installation stands in the account, tagged or not.
    void teardown_sweep(char shape) {
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        auto lanes = start_lanes();
        ASSERT_FALSE(lanes.empty());

        std::vector<testkit::Point> clean_points;
        {
            Lane& lane = *lanes.front();
            const testkit::HeldPort box(true);
            const auto plan_file = lane.plan(fmt::format("dref{}", shape), shape, box.number());
            ASSERT_FALSE(plan_file.empty());
            const auto id = install_of(plan_file);
            lane.watch(plan_file);
            lane.arm(0);
            const auto clean = lane.run({"apply", plan_file.string(), "--json"});
            ASSERT_EQ(clean.status, 0) << testkit::what_ran(clean);
            lane.arm(0);
            const auto down = lane.run({"teardown", id, "--confirm", id, "--json"});
            ASSERT_EQ(down.status, 0) << testkit::what_ran(down);
            clean_points = lane.points();
            ASSERT_EQ(clean_points.size(), lane.counted()["count"].get<std::size_t>());
            ASSERT_GT(clean_points.size(), 0u);
            EXPECT_EQ(lane.describe(plan_file, true).value("total", json()), 0);
        }
        const std::size_t requests = clean_points.size();

        const auto stops = testkit::part_of(testkit::crash_stops(clean_points), part);
        testkit::visit_crash_points_once(
            stops, lanes.size(), [&](std::size_t n, const testkit::Stop& stop) {
                Lane& lane = *lanes[n];
                SCOPED_TRACE(fmt::format("shape {}: teardown stopped at {}", shape, stop.label));
                const testkit::HeldPort box(true);
                const auto plan_file =
                    lane.plan(fmt::format("d{}{}", shape, stop.request), shape, box.number());
                if (plan_file.empty()) {
                    return;
                }
                const auto id = install_of(plan_file);
                lane.watch(plan_file);
                lane.arm(0);
                const auto applied = lane.run({"apply", plan_file.string(), "--json"});
                ASSERT_EQ(applied.status, 0) << testkit::what_ran(applied);
                lane.arm(stop);
                const auto killed = lane.run({"teardown", id, "--confirm", id, "--json"});
                testkit::expect_stopped(killed, lane.counted(), stop);
                lane.torn_down_whole(plan_file);
            });

        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::printf("teardown sweep of shape %c, %s: %zu requests, %zu crash windows, %zu stops "
                    "here, %zu lanes, %.1f s\n",
                    shape, testkit::part_name(part).c_str(), requests,
                    testkit::window_count(clean_points), stops.size(), lane_count(), took.count());
    }

    // Lanes that visit one part's crash points side by side; the part's wall time is about its
    // runs' time divided by this. The runs spend much of their time waiting (on their SSM
    // commands above all), not on a processor, so each part keeps as many lanes as the whole
    // sweep had: with fewer, a part holds its ctest slot mostly asleep.
    std::size_t lane_count() const { return overlay ? 12 : 4; }

    testkit::Home home;
    // Whether the plans carry the shipped example overlay.
    bool overlay = false;
    // Which of the sweep's parts this test visits.
    testkit::SweepPart part;
};

class CrashSweepShapeAAgainstMoto : public CrashSweep,
                                    public testing::WithParamInterface<testkit::SweepPart> {};
class CrashSweepShapeBAgainstMoto : public CrashSweep,
                                    public testing::WithParamInterface<testkit::SweepPart> {};

TEST_P(CrashSweepShapeAAgainstMoto, EveryStoppedRequestResumesToTheCleanResultAndTearsDownWhole) {
    part = GetParam();
    sweep('a');
}
DIZAZUZAVIRU_SWEEP_IN_2_PARTS(CrashSweepShapeAAgainstMoto);

TEST_P(CrashSweepShapeBAgainstMoto, EveryStoppedRequestResumesToTheCleanResultAndTearsDownWhole) {
    part = GetParam();
    sweep('b');
}
DIZAZUZAVIRU_SWEEP_IN_2_PARTS(CrashSweepShapeBAgainstMoto);

// Shape b with the shipped example overlay: its tunnel (made, configured and routed by its
// CNAME, three Cloudflare writes) and direct record among its ingress.
class CrashSweepShapeBOverlayAgainstMoto : public CrashSweep,
                                           public testing::WithParamInterface<testkit::SweepPart> {
protected:
    CrashSweepShapeBOverlayAgainstMoto() { overlay = true; }
};

TEST_P(CrashSweepShapeBOverlayAgainstMoto,
       EveryStoppedRequestResumesToTheCleanResultAndTearsDownWhole) {
    part = GetParam();
    sweep('b');
}
DIZAZUZAVIRU_SWEEP_IN_3_PARTS(CrashSweepShapeBOverlayAgainstMoto);

// The window splitter on a recorded teardown of shape a, whose deletes are followed by reads that
// wait for them: two stops it puts in one window (the first and the last point of the longest
// that a write opened) leave the same store and the same cloud, and a stop at the first point of
// the next window does not. Each stop is a teardown of an installation of its own that went the
// clean run's way up to it.
class CrashWindowsAgainstMoto : public CrashSweep {};

TEST_F(CrashWindowsAgainstMoto, TwoStopsOfOneWindowLeaveTheSameStoreAndCloudAndTheNextDoesNot) {
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    auto lanes = start_lanes();
    ASSERT_FALSE(lanes.empty());
    std::vector<std::string> clean;
    std::vector<testkit::Point> points;
    {
        Lane& lane = *lanes.front();
        const testkit::HeldPort box(true);
        const auto plan_file = lane.plan("wref", 'a', box.number());
        ASSERT_FALSE(plan_file.empty());
        const auto id = install_of(plan_file);
        lane.arm(0);
        const auto applied = lane.run({"apply", plan_file.string(), "--json"});
        ASSERT_EQ(applied.status, 0) << testkit::what_ran(applied);
        lane.watch(plan_file);
        lane.arm(0);
        const auto down = lane.run({"teardown", id, "--confirm", id, "--json"});
        ASSERT_EQ(down.status, 0) << testkit::what_ran(down);
        points = lane.points();
        ASSERT_EQ(points.size(), lane.counted()["count"].get<std::size_t>());
        clean = way_of(points, id);
        lane.torn_down_whole(plan_file);
    }
    // The longest window that a write opened, with one after it (something stands in the cloud
    // by then, and reads follow it): its first and last point, and the next one's first.
    std::size_t first = 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i < points.size();) {
        std::size_t end = i;
        while (end + 1 < points.size() && points[end + 1].window == points[i].window) {
            ++end;
        }
        if (!points[i].read && end + 1 < points.size() && end - i + 1 > length) {
            first = i;
            length = end - i + 1;
        }
        i = end + 1;
    }
    ASSERT_GE(length, 2u) << "no window a write opened in the recorded teardown holds two points: "
                          << fmt::format("{}", fmt::join(clean, "\n"));
    const std::size_t last = first + length - 1;
    const std::size_t next = last + 1;
    std::vector<testkit::Stop> stops;
    for (const std::size_t i : {first, last, next}) {
        stops.push_back({.window = 0,
                         .request = points[i].request,
                         .label = fmt::format("request {} ({})", points[i].request, clean[i])});
    }

    // What each stop left, by its request; its visit fails unless it went the clean run's way.
    std::map<std::size_t, json> left;
    std::mutex guard;
    testkit::visit_crash_points_once(
        stops, lanes.size(), [&](std::size_t n, const testkit::Stop& stop) {
            Lane& lane = *lanes[n];
            SCOPED_TRACE(fmt::format("stopped after {}", stop.label));
            const testkit::HeldPort box(true);
            const auto plan_file = lane.plan(fmt::format("w{}", stop.request), 'a', box.number());
            if (plan_file.empty()) {
                return;
            }
            const auto id = install_of(plan_file);
            lane.arm(0);
            const auto applied = lane.run({"apply", plan_file.string(), "--json"});
            ASSERT_EQ(applied.status, 0) << testkit::what_ran(applied);
            lane.watch(plan_file);
            lane.arm(stop);
            const auto killed = lane.run({"teardown", id, "--confirm", id, "--json"});
            testkit::expect_stopped(killed, lane.counted(), stop);
            const auto went = way_of(lane.points(), id);
            EXPECT_EQ(went, std::vector<std::string>(clean.begin(), clean.begin() + stop.request));
            json found = {{"store", lane.stored(plan_file)},
                          {"cloud", lane.describe(plan_file, false)}};
            {
                const std::lock_guard lock(guard);
                left[stop.request] = std::move(found);
            }
            lane.torn_down_whole(plan_file);
        });
    ASSERT_EQ(left.size(), 3u);
    const auto& at_first = left[points[first].request];
    const auto& at_last = left[points[last].request];
    const auto& at_next = left[points[next].request];
    EXPECT_EQ(at_first, at_last) << "the stops after " << stops[0].label << " and "
                                 << stops[1].label << " share a window";
    EXPECT_NE(at_last, at_next) << "the stop after " << stops[2].label
                                << " opens a window of its own";
}

class TeardownSweepShapeAAgainstMoto : public CrashSweep,
                                       public testing::WithParamInterface<testkit::SweepPart> {};
class TeardownSweepShapeBAgainstMoto : public CrashSweep,
                                       public testing::WithParamInterface<testkit::SweepPart> {};

TEST_P(TeardownSweepShapeAAgainstMoto, EveryStoppedRequestIsFinishedByTheNextTeardown) {
    part = GetParam();
    teardown_sweep('a');
}
DIZAZUZAVIRU_SWEEP_IN_2_PARTS(TeardownSweepShapeAAgainstMoto);

TEST_P(TeardownSweepShapeBAgainstMoto, EveryStoppedRequestIsFinishedByTheNextTeardown) {
    part = GetParam();
    teardown_sweep('b');
}
DIZAZUZAVIRU_SWEEP_IN_2_PARTS(TeardownSweepShapeBAgainstMoto);

} // namespace
} // namespace dizazuzaviru::apply::live_aws::crash_sweep_against_moto_test
