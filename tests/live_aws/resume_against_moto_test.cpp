// A shape (b) apply of the built binary against moto, stopped by DIZAZUZAVIRU_KILL_AFTER right
// after one of its creates and before that create's record, then resumed: moto ignores client
// tokens, so only the engine's probe by token keeps the resume from making the stopped step's
// resource a second time. The installation is torn down again at the end.

#include "live_aws/moto_suite.hpp"
#include "support/aws_harness.hpp"
#include "support/box_port.hpp"
#include "support/home.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::live_aws::resume_against_moto_test {
namespace {

using nlohmann::json;

// The example needs are for this region; the provider takes its region from the environment
// only, so the runs are given it.
constexpr std::string_view region = "eu-west-1";
struct Stop {
    // The step whose create a run is stopped after, before its record is written.
    std::string step;
    // What the next run makes of it: "exists" where its token finds what the stopped run made;
    // a kind that carries no token (an association) is made again, which its create does
    // without a second resource (and which counts as a change of that run again).
    std::string resumed;
};

class ResumeAgainstMoto : public MotoSuite {
protected:
    void SetUp() override {
        connect_binary(home, region);
        home.defaults["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    }

    testkit::Home home;
    testkit::TempDir dir;
};

// One installation, stopped four times: the first run by `apply <plan>`, each later one by
// `apply --resume`, every stop right after a create: the first cloud change, the instance, the
// address association and the last step that changes the cloud. The last resume ends it; then
// exactly one of everything stands, and the teardown removes it all.
TEST_F(ResumeAgainstMoto, AnApplyStoppedAgainAndAgainEndsWithOneOfEveryResourceAndTearsDown) {
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);
    const std::vector<Stop> stops = {
        {"security-group", "exists"},
        {"instance", "exists"},
        {"address-association", "created"},
        {"snapshot-policy", "exists"},
    };

    // Priced offline from a copy of the example cache: only the quota readings ask moto.
    const auto planned = plan_example(home, dir, "resumed", "5e5e5e5e0123abcd");
    ASSERT_EQ(planned.status, 0) << planned.err;
    const json plan = json::parse(planned.out);
    const std::string id = plan["install_id"];
    // The plan as the store holds it, its readiness step pointed at this test's own port.
    const auto plan_path = home.install_dir(id) / "plan.json";
    testkit::point_box_ready(plan_path, box.number());
    const auto place = [&](const std::string& step) {
        for (std::size_t i = 0; i < plan["resources"].size(); ++i) {
            if (plan["resources"][i]["id"] == step) {
                return i + 1;
            }
        }
        ADD_FAILURE() << "no step " << step << " in the plan";
        return std::size_t{0};
    };

    std::size_t done = 0; // the place of the last stopped step
    bool again = false;   // whether the next run makes the last stopped step again
    for (const auto& stop : stops) {
        SCOPED_TRACE("stopped after " + stop.step);
        const std::size_t at = place(stop.step);
        ASSERT_GT(at, done);
        // Every step of a run up to the stop is one create.
        const std::size_t kill_after = at - done + (again ? 1 : 0);
        const std::vector<std::string> args =
            done == 0 ? std::vector<std::string>{"apply", plan_path.string(), "--json"}
                      : std::vector<std::string>{"apply", "--resume", id, "--json"};
        const auto killed =
            home.run(args, {{"DIZAZUZAVIRU_KILL_AFTER", std::to_string(kill_after)}});
        EXPECT_EQ(killed.status, 2);
        EXPECT_EQ(killed.out, "");
        EXPECT_EQ(killed.err, fmt::format("dizazuzaviru: apply interrupted after {} was created; "
                                          "resume with `dizazuzaviru apply --resume {}`\n",
                                          stop.step, id));
        // Everything before the stopped step is recorded; its own record still says it is
        // being made.
        const json state = home.state(id);
        ASSERT_EQ(state["resources"].size(), plan["resources"].size());
        for (std::size_t i = 0; i < at; ++i) {
            const json& record = state["resources"][i];
            EXPECT_EQ(record["status"], i + 1 < at ? "created" : "creating") << record.dump();
        }
        done = at;
        again = stop.resumed == "created";
    }

    const auto resumed = home.run({"apply", "--resume", id, "--json"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const json result = json::parse(resumed.out);
    ASSERT_EQ(result["resources"].size(), plan["resources"].size());
    for (std::size_t i = 0; i < result["resources"].size(); ++i) {
        const json& row = result["resources"][i];
        const std::string wanted = i + 1 < done    ? "exists"
                                   : i + 1 == done ? stops.back().resumed
                                                   : "created";
        EXPECT_EQ(row["status"], wanted) << row.dump();
        EXPECT_TRUE(row["provider_id"].is_string()) << row.dump();
    }
    // One of every kind; the instance's root volume carries the install tag beside the data
    // volume.
    EXPECT_EQ(peers->count_tagged(id, region), json::parse(R"({
        "bucket": 1, "data-volume": 2, "elastic-ip": 1, "iam-role": 1, "instance": 1,
        "instance-profile": 1, "s3-endpoint": 1, "security-group": 1, "snapshot-policy": 1,
        "total": 10})"));

    const auto down = home.run({"teardown", id, "--confirm", id, "--json"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(json::parse(down.out)["complete"].get<bool>()) << down.out;
    EXPECT_EQ(peers->count_tagged(id, region), json::parse(R"({"total": 0})"));
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::resume_against_moto_test
