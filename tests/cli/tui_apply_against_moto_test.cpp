// The walk-through's apply through the live AWS provider against moto, with the snapshot
// service's endpoint a loopback port nothing listens on: the apply breaks off part-way, and
// the walk ends with the command that goes on; the same walk again meets the installation it
// began and names that command instead of planning over it.
#include "cli/tui_walker.hpp"
#include "live_aws/moto_suite.hpp"
#include "support/held_port.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit::tui_apply_against_moto_test {
namespace {

using nlohmann::json;

// The example answers are for this region; the provider takes its region from the environment.
constexpr std::string_view region = "eu-west-1";

const std::string plan_prompt =
    "\nType \"apply\" to build it, or \"quit\" to keep the plan and do nothing.\n";
const std::string menu = "\n[1] [2] [3] pick one   [d] show every line   [b] back to the numbers\n";

class TuiApplyAgainstMoto : public apply::live_aws::MotoSuite {
protected:
    void SetUp() override {
        connect_binary(walker.h, region);
        // The walk's own home stays HOME, so the store's paths show under "~"; the AWS files
        // stay the peers'.
        walker.h.defaults["HOME"] = walker.h.home.path().string();
        walker.h.defaults["DIZAZUZAVIRU_TODAY"] = "2026-12-15";
    }

    Walker walker;
};

TEST_F(TuiApplyAgainstMoto, ABrokenOffApplyNamesItsResumeAndTheSameWalkAgainGoesOnWithIt) {
    const auto answers = example_sizes + example_switches;

    // The first walk applies shape (b): every step before the snapshot policy is made, and the
    // run breaks off there (stopped right after the ten creates before it).
    const auto first = walker.walk(answers + std::vector<std::string>{"", "2", "apply"}, {},
                                   {{"DIZAZUZAVIRU_KILL_AFTER", "10"}});
    EXPECT_EQ(first.status, 2);
    const auto installs = walker.installs();
    ASSERT_EQ(installs.size(), 1u) << first.err;
    const std::string id = installs[0];
    EXPECT_TRUE(first.out.ends_with(plan_prompt)) << first.out;
    EXPECT_TRUE(first.err.starts_with("dizazuzaviru: apply interrupted after address-association "
                                      "was created"))
        << first.err;
    EXPECT_TRUE(
        first.err.ends_with(fmt::format("; resume with `dizazuzaviru apply --resume {}`\n", id)))
        << first.err;
    const json state = json::parse(slurp(walker.install_dir(id) / "state.json"));
    std::size_t made = 0;
    for (const auto& record : state["resources"]) {
        made += record["status"] == "created" ? 1 : 0;
    }
    EXPECT_GT(made, 0u) << state.dump();
    const std::string saved = slurp(walker.install_dir(id) / "plan.json");

    // The same walk again: the pick of the same shape names the command that goes on, the saved
    // plan stays as the state knows it, and the alternatives come again with the answers kept.
    const auto second = walker.walk(answers + std::vector<std::string>{"", "2", "1", "quit"});
    ASSERT_EQ(second.status, 0) << second.err;
    const std::string standing =
        fmt::format("Install {0} already stands: an apply of this same choice began it, and its "
                    "plan is kept as it was. Go on with `dizazuzaviru apply --resume {0}`, which "
                    "makes only what is missing, or remove it with `dizazuzaviru teardown {0}`.\n",
                    id);
    const auto at = second.out.find(menu + standing);
    ASSERT_NE(at, std::string::npos) << second.out;
    EXPECT_NE(second.out.find(menu + "Plan ", at + menu.size()), std::string::npos);
    EXPECT_EQ(slurp(walker.install_dir(id) / "plan.json"), saved);
    EXPECT_EQ(walker.installs().size(), 2u);

    // The named command goes on from the saved plan: what was made is found, the association
    // the stop left unrecorded is made again, the snapshot policy is made at last (the run is
    // stopped right after it, before the machine's readiness wait), and nothing is made twice.
    const auto resumed =
        walker.h.run({"apply", "--resume", id, "--json"}, {{"DIZAZUZAVIRU_KILL_AFTER", "2"}});
    EXPECT_EQ(resumed.status, 2);
    EXPECT_EQ(resumed.err, fmt::format("dizazuzaviru: apply interrupted after snapshot-policy was "
                                       "created; resume with `dizazuzaviru apply --resume {}`\n",
                                       id));
    const json after = json::parse(slurp(walker.install_dir(id) / "state.json"));
    std::size_t still = 0;
    for (std::size_t i = 0; i < after["resources"].size(); ++i) {
        const json& record = after["resources"][i];
        if (state["resources"][i]["status"] == "created") {
            EXPECT_EQ(record["provider_id"], state["resources"][i]["provider_id"]) << record.dump();
            ++still;
        }
    }
    EXPECT_EQ(still, made);
}

} // namespace
} // namespace dizazuzaviru::testkit::tui_apply_against_moto_test
