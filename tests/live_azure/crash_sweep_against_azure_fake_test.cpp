// The engine's promise at the request level on Azure: an apply of the built binary against the
// Resource Manager fake is ended right after one of its Resource Manager requests was answered (by
// a proxy that kills the process before the answer reaches it), once in every crash window of
// the apply (testkit::crash_stops: a stop after a read with the state file unchanged leaves what
// the stop before it left; every write and every state save opens a window). Then either
//   - `apply --resume`, and what stands of the installation in the fake compared with an
//     uninterrupted apply of the same plan (the same resources and configuration, one of each),
//     then a teardown that leaves nothing and a census that agrees; or
//   - the teardown straight after the kill, which leaves nothing either.
// The teardown sweeps do the same for a teardown of a whole installation: ended in each of its
// crash windows, the next teardown finishes it and nothing is left.
// Each shape has its own suite and so its own fake; each visit gets installations of its own
// (and so resource groups of its own). The visits run side by side in lanes, each through a proxy
// of its own; sign-in goes straight to the fake, so only Resource Manager requests are counted. The
// overlay sweep plans shape b with the shipped example overlay, whose tunnel and direct record are
// made through the Cloudflare fake of the lane: Cloudflare requests pass the same proxy and count
// with the Resource Manager's, and what stands of the installation includes what the fake holds of
// it.
//
// DIZAZUZAVIRU_CRASH_SWEEP chooses the stops: every window (the default), "all" (every request),
// "sample" (the first, every fifth and the last window), or a comma-separated list of window
// numbers.

#include "support/azure_suite.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/held_port.hpp"
#include "support/home.hpp"
#include "support/kill_proxy.hpp"
#include "support/overlays.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::live_azure::crash_sweep_against_azure_fake_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Names that differ between two installations of one plan and what stands for them.
using Renames = std::vector<std::pair<std::string, std::string>>;

// What differs between two installations of one plan, replaced: the install id (also as the
// storage account spells it, without dashes), the subscription, the `renames` and every
// generated identifier (principal and client ids, role assignment names, machine ids) by a
// placeholder; the token tag's value by "{token}".
json normalised(const json& value, const std::string& install, const std::string& subscription,
                const Renames& renames = {}) {
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) {
            out[normalised(key, install, subscription, renames).get<std::string>()] =
                key == "dizazuzaviru:token" ? json("{token}")
                                            : normalised(item, install, subscription, renames);
        }
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) {
            out.push_back(normalised(item, install, subscription, renames));
        }
        return out;
    }
    if (!value.is_string()) {
        return value;
    }
    static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                                 "[0-9a-fA-F]{12}");
    auto text = value.get<std::string>();
    const auto replace_all = [&text](const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
    };
    replace_all(subscription, "{subscription}");
    for (const auto& [from, to] : renames) {
        replace_all(from, to);
    }
    replace_all(install, "{install}");
    auto squeezed = install;
    std::erase(squeezed, '-');
    replace_all(squeezed, "{install}");
    return std::regex_replace(text, uuid, "{uuid}");
}

// The example overlay's Cloudflare API token, handed in with --answers only.
constexpr std::string_view cloudflare_token = "cfTOKEN-azure-sweep-never-written";

// The proxy's arguments: everything to the fake, and with a Cloudflare fake its API there.
std::vector<std::string> upstreams(const testkit::AzureFake& fake,
                                   const testkit::CloudflareFake* cloudflare) {
    std::vector<std::string> args = {"--upstream", fake.url()};
    if (cloudflare != nullptr) {
        args.insert(args.end(),
                    {"--cloudflare", fmt::format("http://127.0.0.1:{}", cloudflare->port())});
    }
    return args;
}

// One way through the sweep: a proxy of its own in front of the fake (and, with the overlay, a
// Cloudflare fake of its own, since every installation of the plan names the same host names),
// and the runs of the binary through it.
class Lane {
public:
    Lane(const testkit::Home& home, testkit::AzureFake& fake, bool overlay)
        : home_(home), fake_(fake),
          cloudflare_(overlay ? std::make_unique<testkit::CloudflareFake>(
                          testkit::example_seed(std::string(cloudflare_token)))
                              : nullptr),
          proxy_(upstreams(fake, cloudflare_.get())) {}

    bool started() const { return proxy_.started(); }
    std::string url() const { return proxy_.url(); }
    std::string log() const { return proxy_.log(); }
    void arm(std::size_t kill_after) { proxy_.arm(kill_after); }
    void arm(const testkit::Stop& stop) { proxy_.arm(stop); }
    json counted() const { return proxy_.counted(); }
    std::vector<testkit::Point> points() const { return proxy_.points(); }
    // The runs from now on tell their crash windows apart by the installation's state file.
    void watch(const std::string& install) {
        proxy_.watch({(home_.install_dir(install) / "state.json").string()});
    }

    // The runs' commands that reach a provider take the overlay's secret answer.
    testkit::Outcome run(std::vector<std::string> args) const {
        auto env = home_.env();
        env["DIZAZUZAVIRU_AZURE_ARM_URL"] = proxy_.url();
        if (cloudflare_) {
            env["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = proxy_.url() + "/client/v4";
            args = testkit::with_answers(std::move(args), dir_ / "answers.json");
        }
        return proxy_.run(std::move(args), env);
    }

    // The plan of the example Azure needs in this shape under `name` (with the example overlay
    // when the lane has a Cloudflare fake), saved in the store, its readiness step pointed at
    // `box`; priced offline. Returns the install id; empty, after a failure naming the command,
    // when the plan was not made.
    std::string plan(const std::string& name, char shape, int box) const {
        const auto examples = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples";
        const auto prices = dir_ / "prices";
        if (!fs::exists(prices)) {
            fs::copy(examples / "prices", prices, fs::copy_options::recursive);
        }
        std::vector<std::string> args = {"plan",          (examples / "needs-azure.json").string(),
                                         "--shape",       std::string(1, shape),
                                         "--name",        name,
                                         "--token-seed",  "0123456789abcdef",
                                         "--offline",     "--price-cache",
                                         prices.string(), "--json"};
        if (cloudflare_) {
            args[1] = testkit::write_example_answers(dir_, examples / "needs-azure.json",
                                                     std::string(cloudflare_token))
                          .needs.string();
            args.insert(args.end(), {"--overlay", testoverlays::example_path});
        }
        const auto planned = home_.run(
            args, {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}, {"DIZAZUZAVIRU_PROVIDER", std::nullopt}});
        const auto printed = testkit::printed_document(planned);
        const auto id = printed ? printed->value("install_id", "") : std::string();
        const auto path = home_.install_dir(id) / "plan.json";
        auto saved = testkit::read_document(path);
        if (id.empty() || !saved) {
            ADD_FAILURE() << "no plan was saved at " << path << ": " << testkit::what_ran(planned);
            return {};
        }
        auto& doc = *saved;
        for (auto& step : doc["resources"]) {
            if (step["kind"] == "vm-ready") {
                step["parameters"]["port"] = box;
            }
        }
        std::ofstream(path, std::ios::trunc) << doc.dump(2);
        return id;
    }

    // What stands of the installation in the fake: every resource in its group or carrying its
    // install tag, normalised, ordered by id (a second resource of one step would show as a
    // second entry), and "total" counting them.
    json describe(const std::string& install) const {
        const auto group = lower(
            fmt::format("/subscriptions/{}/resourceGroups/{}-rg", fake_.subscription(), install));
        std::vector<json> mine;
        // A storage account's name is a hash of the install id and the step: it stands as its
        // step.
        Renames renames;
        for (const auto& resource : fake_.resources()) {
            const auto id = lower(resource.value("id", ""));
            const bool tagged = resource.contains("tags") && resource["tags"].is_object()
                                && resource["tags"].value("dizazuzaviru:install", "") == install;
            if (tagged || id == group || id.starts_with(group + "/")) {
                mine.push_back(resource);
                if (tagged && resource.value("type", "") == "Microsoft.Storage/storageAccounts") {
                    renames.emplace_back(resource.value("name", ""),
                                         "{" + resource["tags"].value("dizazuzaviru:resource", "")
                                             + "}");
                }
            }
        }
        std::vector<json> found;
        for (const auto& resource : mine) {
            found.push_back(normalised(resource, install, fake_.subscription(), renames));
        }
        std::ranges::sort(found, {}, [](const json& r) { return r.value("id", ""); });
        json described = {{"resources", found}, {"total", found.size()}};
        if (cloudflare_) {
            // A run stopped before its state was first saved has no address to name.
            const auto saved = testkit::read_document(home_.install_dir(install) / "state.json");
            described["cloudflare"] = saved
                                          ? testkit::ingress_of_state(cloudflare_->state(), *saved)
                                          : testkit::ingress_of(cloudflare_->state(), install);
            described["total"] = found.size() + described["cloudflare"]["total"].get<std::size_t>();
        }
        return described;
    }

    // An apply of the plan ended at `stop`.
    void stopped_apply(const std::string& install, const testkit::Stop& stop) {
        watch(install);
        arm(stop);
        const auto killed =
            run({"apply", (home_.install_dir(install) / "plan.json").string(), "--json"});
        testkit::expect_stopped(killed, counted(), stop);
    }

    // A teardown that removes everything, confirmed, a census that finds nothing, and nothing
    // of the installation standing in the fake.
    void torn_down_whole(const std::string& install) {
        arm(0);
        testkit::expect_torn_down(
            [this](std::vector<std::string> args) { return run(std::move(args)); }, install);
        const auto left = describe(install);
        EXPECT_EQ(left.value("total", json()), 0) << left.dump(1);
    }

private:
    const testkit::Home& home_;
    testkit::AzureFake& fake_;
    testkit::TempDir dir_;
    std::unique_ptr<testkit::CloudflareFake> cloudflare_;
    testkit::KillProxy proxy_;
};

class CrashSweep : public testkit::AzureFakeToolSuite {
protected:
    // The lanes of a sweep, each through a proxy of its own; none when one did not start.
    std::vector<std::unique_ptr<Lane>> start_lanes() {
        std::vector<std::unique_ptr<Lane>> lanes;
        json roots = json::array();
        for (std::size_t i = 0; i < lane_count(); ++i) {
            lanes.push_back(std::make_unique<Lane>(home, fake(), overlay));
            if (!lanes.back()->started()) {
                ADD_FAILURE() << lanes.back()->log();
                return {};
            }
            roots.push_back(lanes.back()->url());
        }
        // The tool asks for tokens of the endpoint it is given, the proxy.
        fake().script({{"settings", {{"resource_manager_urls", roots}}}});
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
            const auto install = lane.plan(fmt::format("ref{}", shape), shape, box.number());
            ASSERT_FALSE(install.empty());
            lane.watch(install);
            lane.arm(0);
            const auto clean =
                lane.run({"apply", (home.install_dir(install) / "plan.json").string(), "--json"});
            ASSERT_EQ(clean.status, 0) << testkit::what_ran(clean);
            clean_points = lane.points();
            ASSERT_EQ(clean_points.size(), lane.counted()["count"].get<std::size_t>());
            reference = lane.describe(install);
            ASSERT_GT(reference["total"].get<int>(), 0) << reference.dump();
            lane.torn_down_whole(install);
        }
        const std::size_t requests = clean_points.size();

        // Each crash window is visited twice, stopped at its first point: stopped and resumed,
        // then compared with the clean apply and torn down; and stopped, then torn down at once.
        const auto stops = testkit::part_of(testkit::crash_stops(clean_points), part);
        testkit::visit_crash_points(
            stops, lanes.size(), [&](std::size_t n, const testkit::Stop& stop, bool resume) {
                Lane& lane = *lanes[n];
                SCOPED_TRACE(fmt::format("shape {}: stopped at {}, {}", shape, stop.label,
                                         resume ? "resumed" : "torn down"));
                const testkit::HeldPort box(true);
                const auto install =
                    lane.plan(fmt::format("{}{}{}", resume ? 'r' : 't', shape, stop.request), shape,
                              box.number());
                if (install.empty()) {
                    return;
                }
                lane.stopped_apply(install, stop);
                if (resume) {
                    lane.arm(0);
                    const auto again = lane.run({"apply", "--resume", install, "--json"});
                    EXPECT_EQ(again.status, 0) << testkit::what_ran(again);
                    EXPECT_EQ(lane.describe(install), reference);
                }
                lane.torn_down_whole(install);
            });

        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::printf("crash sweep of Azure shape %c%s, %s: %zu requests, %zu crash windows, %zu "
                    "stops here, %zu lanes, %.1f s\n",
                    shape, overlay ? " with the example overlay" : "",
                    testkit::part_name(part).c_str(), requests, testkit::window_count(clean_points),
                    stops.size(), lane_count(), took.count());
    }

    // A teardown of a whole applied installation ended once in each of its crash windows, then a
    // teardown again: it says complete, leaves nothing, the census counts nothing, and nothing of
    // the installation stands in the fake.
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
            const auto install = lane.plan(fmt::format("dref{}", shape), shape, box.number());
            ASSERT_FALSE(install.empty());
            lane.watch(install);
            lane.arm(0);
            const auto clean =
                lane.run({"apply", (home.install_dir(install) / "plan.json").string(), "--json"});
            ASSERT_EQ(clean.status, 0) << testkit::what_ran(clean);
            lane.arm(0);
            const auto down = lane.run({"teardown", install, "--confirm", install, "--json"});
            ASSERT_EQ(down.status, 0) << testkit::what_ran(down);
            clean_points = lane.points();
            ASSERT_EQ(clean_points.size(), lane.counted()["count"].get<std::size_t>());
            EXPECT_EQ(lane.describe(install).value("total", json()), 0);
        }
        const std::size_t requests = clean_points.size();

        const auto stops = testkit::part_of(testkit::crash_stops(clean_points), part);
        testkit::visit_crash_points_once(
            stops, lanes.size(), [&](std::size_t n, const testkit::Stop& stop) {
                Lane& lane = *lanes[n];
                SCOPED_TRACE(fmt::format("shape {}: teardown stopped at {}", shape, stop.label));
                const testkit::HeldPort box(true);
                const auto install =
                    lane.plan(fmt::format("d{}{}", shape, stop.request), shape, box.number());
                if (install.empty()) {
                    return;
                }
                lane.watch(install);
                lane.arm(0);
                const auto applied = lane.run(
                    {"apply", (home.install_dir(install) / "plan.json").string(), "--json"});
                ASSERT_EQ(applied.status, 0) << testkit::what_ran(applied);
                lane.arm(stop);
                const auto killed = lane.run({"teardown", install, "--confirm", install, "--json"});
                testkit::expect_stopped(killed, lane.counted(), stop);
                lane.torn_down_whole(install);
            });

        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::printf("teardown sweep of Azure shape %c%s, %s: %zu requests, %zu crash windows, "
                    "%zu stops here, %zu lanes, %.1f s\n",
                    shape, overlay ? " with the example overlay" : "",
                    testkit::part_name(part).c_str(), requests, testkit::window_count(clean_points),
                    stops.size(), lane_count(), took.count());
    }

    // Lanes that visit crash points side by side (one part's, for a sweep in parts). The fake
    // answers one request at a time, so more lanes than two gain little, but for the overlay's
    // runs, which spend most of their time waiting for their Run Commands, not on a processor:
    // each of its parts keeps the twelve lanes the whole sweep had.
    std::size_t lane_count() const { return overlay ? 12 : 2; }
    // Whether the plans carry the shipped example overlay.
    bool overlay = false;
    // Which of the sweep's parts this test visits (all of it, for a sweep not split).
    testkit::SweepPart part;
};

class CrashSweepShapeAAgainstAzureFake : public CrashSweep {};
class CrashSweepShapeBAgainstAzureFake : public CrashSweep {};

TEST_F(CrashSweepShapeAAgainstAzureFake,
       EveryStoppedRequestResumesToTheCleanResultAndTearsDownWhole) {
    sweep('a');
}

TEST_F(CrashSweepShapeBAgainstAzureFake,
       EveryStoppedRequestResumesToTheCleanResultAndTearsDownWhole) {
    sweep('b');
}

// Shape b with the shipped example overlay: its tunnel (made, configured and routed by its
// CNAME, three Cloudflare writes) and its direct record, its post-install steps and its
// user-data block. Its sweep of every request is the longest, so it is split into parts, each a
// test of its own with a fake of its own (testkit::SweepPart), named Part<n>of3/<suite>.
class CrashSweepShapeBOverlayAgainstAzureFake
    : public CrashSweep,
      public testing::WithParamInterface<testkit::SweepPart> {
protected:
    CrashSweepShapeBOverlayAgainstAzureFake() { overlay = true; }
};

TEST_P(CrashSweepShapeBOverlayAgainstAzureFake,
       EveryStoppedRequestResumesToTheCleanResultAndTearsDownWhole) {
    part = GetParam();
    sweep('b');
}
DIZAZUZAVIRU_SWEEP_IN_3_PARTS(CrashSweepShapeBOverlayAgainstAzureFake);

class TeardownSweepShapeAAgainstAzureFake : public CrashSweep {};
class TeardownSweepShapeBAgainstAzureFake : public CrashSweep {};

TEST_F(TeardownSweepShapeAAgainstAzureFake, EveryStoppedRequestIsFinishedByTheNextTeardown) {
    teardown_sweep('a');
}

TEST_F(TeardownSweepShapeBAgainstAzureFake, EveryStoppedRequestIsFinishedByTheNextTeardown) {
    teardown_sweep('b');
}

} // namespace
} // namespace dizazuzaviru::apply::live_azure::crash_sweep_against_azure_fake_test
