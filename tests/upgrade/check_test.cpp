/*
 * Tests the decision taken before an upgrade: whether a saved state and a target version may go
 * together, and what is reported about the box when they do. A case builds a state document with
 * box_state, edits its JSON and hands it through the state reader to check, which gives a Checked
 * or a refusal message. There are two ways in: typed_state where the document must read, and
 * check_read where a reading error is itself an expected result. The version comparison, newer, is
 * tested on its own. The cases share no state, so they can run in any order.
 */
#include "upgrade/box_state.hpp"
#include "upgrade/check.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace dizazuzaviru::apply::upgrade::check_test {
namespace {

using nlohmann::json;
using testkit::upgrade::box_state;
using testkit::upgrade::record_of;
using testkit::upgrade::typed_state;

// The document read as the store reads a state, then checked: a document that does not read is
// refused by the reader.
std::expected<Checked, error::Error> check_read(const json& document, std::string_view target) {
    // The reader's error is passed on unchanged, so the refusal table below looks at one message
    // whether the reader or the check refused.
    auto state = state::state_from_json(document);
    if (!state) {
        return std::unexpected(state.error());
    }
    return check(*state, target);
}

TEST(UpgradeVersions, CompareNumbersComponentByComponent) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.5.7.20", "1.5.7.19", true},
        {"1.5.7.19", "1.5.7.20", false},
        {"1.5.7.19", "1.5.7.9", true},
        {"1.5.7.20", "1.5.7.20", false},
        {"1.5.7.16", "", true},
        {"1.5.7.16", "not a version", true},
        {"1.5.7.1", "1.5.7", true},
        {"1.5.7", "1.5.7.0", false},
        {"1.5.7.20", " 1 . 5 .7.19", true},
        {"1.5.7.20", "1.5.7.99999999999999999999", true},
        {"2", "1.99", true},
        {"1.5.x", "1.5.0", false},
        {"+2", "1", false},
        {"1.+6", "1.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " over " + c.current);
        EXPECT_EQ(newer(c.candidate, c.current), c.newer);
    }
}

TEST(UpgradeCheck, ReadsTheBoxOfACreatedShapeBInstall) {
    auto state = box_state();
    state["resources"].push_back(testkit::upgrade::box_record("zone", "hosted-zone", "Z1"));
    state["resources"].push_back(testkit::upgrade::box_record("www", "dns-record", "r-1"));
    // The tunnel is added as failed to show the status filter on ingress_records: the zone and the
    // www record are created and come back in document order, the tunnel is left out.
    auto tunnel = testkit::upgrade::box_record("tunnel", "tunnel", "t-1");
    tunnel["status"] = "failed";
    state["resources"].push_back(tunnel);
    auto checked = check(typed_state(state), "1.5.7.20");
    // An ASSERT, because the lines below dereference checked, which holds no value after a
    // refusal.
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->install_id, "zizizoz-ab12cd");
    EXPECT_EQ(checked->from_version, "1.5.7.18");
    EXPECT_EQ(checked->instance, "i-0box");
    EXPECT_EQ(checked->elastic_address, "eipalloc-0box");
    EXPECT_EQ(checked->readiness_id, "ready@203.0.113.7:5432");
    EXPECT_EQ(checked->ingress_records, (std::vector<std::string>{"zone", "www"}));
    EXPECT_EQ(checked->target.version, "1.5.7.20");
    // The state has no upgrades list, so resume is empty. That differs from a resume of 0, which
    // continues an upgrade that has no step done.
    EXPECT_FALSE(checked->resume);
}

// Each refusal in the order the check makes them: a case that breaks two rules gets the first.
TEST(UpgradeCheck, RefusesWithTheFirstRuleThatFails) {
    // The start of the refusals that concern the install. The refusals of an unknown target and of
    // a target that is not newer have their own wording and do not use it.
    const std::string refused = "refused: install zizizoz-ab12cd cannot be upgraded: ";
    struct Case {
        const char* name;
        std::string target;
        std::function<void(json&)> change;
        std::string message;
    };
    // The rows that erase a record rely on the order in box_state: 1 is the bucket, 2 the
    // instance, 4 the elastic-ip. Reordering that list would make them remove the wrong record.
    // The row with slashes in its version needs a rule of its own, since newer counts an
    // unreadable current version as older.
    const std::vector<Case> cases = {
        {"not a state document", "1.5.7.20", [](json& s) { s["schema"] = "plan/v1"; }, "state/v1"},
        {"a target outside the table, before anything else", "1.5.7.21",
         [](json& s) {
             s["provider"] = "azure";
             s["zizizoz_version"] = "9.9";
         },
         "refused: ZizizOZ 1.5.7.21 is not a version this DizazUZAviru 1.0.4 installs; supported: "
         "1.5.7.20 (default), 1.5.7.19, 1.5.7.18, 1.5.7.17, 1.5.7.16 (dizazuzaviru supported)"},
        {"a target that differs only in case or spacing", " 1.5.7.20", [](json&) {},
         "refused: ZizizOZ  1.5.7.20 is not a version"},
        {"a from version that could name another directory", "1.5.7.20",
         [](json& s) { s["zizizoz_version"] = "1.5/../../etc"; },
         refused + "the state's zizizoz_version \"1.5/../../etc\" is not a release version"},
        {"the same release", "1.5.7.18", [](json&) {},
         "refused: ZizizOZ 1.5.7.18 is not newer than the estate's 1.5.7.18 (install "
         "zizizoz-ab12cd); an upgrade only moves forward \u2014 nothing was touched"},
        {"an older release, before the cloud", "1.5.7.19",
         [](json& s) {
             s["zizizoz_version"] = "1.5.7.20";
             s["provider"] = "azure";
         },
         "refused: ZizizOZ 1.5.7.19 is not newer than the estate's 1.5.7.20"},
        {"azure", "1.5.7.20", [](json& s) { s["provider"] = "azure"; },
         refused
             + "the install is on azure; the upgrade's box steps run through the instance's "
               "command channel and the Azure Run Command half is NOT BUILT (the live Azure "
               "client refuses a step by name); nothing was touched"},
        {"torn down, even with the box records created", "1.5.7.20",
         [](json& s) {
             // One deleted record is enough: the instance, bucket, elastic-ip and box-ready
             // records all stay created here. The message quotes deleted_at, and the next row,
             // which sets none, gets a question mark in its place.
             auto& r = record_of(s, "data-volume");
             r["status"] = "deleted";
             r["deleted_at"] = "2026-01-02T03:04:05Z";
         },
         refused
             + "the install was torn down (data-volume deleted at 2026-01-02T03:04:05Z); "
               "nothing to upgrade; nothing was touched"},
        {"torn down, no time", "1.5.7.20",
         [](json& s) { record_of(s, "instance")["status"] = "deleted"; },
         refused + "the install was torn down (instance deleted at ?)"},
        {"no bucket", "1.5.7.20", [](json& s) { s["resources"].erase(1); },
         refused + "no bucket record: this is not a shape (b) install"},
        {"no instance", "1.5.7.20", [](json& s) { s["resources"].erase(2); },
         refused
             + "no instance record in the state file; the install is not created; nothing was "
               "touched"},
        {"an adopted instance", "1.5.7.20",
         [](json& s) { record_of(s, "instance")["status"] = "adopted"; },
         refused + "the instance record is adopted (not created); nothing was touched"},
        {"a failed readiness record keeps its reason", "1.5.7.20",
         [](json& s) {
             // The stored reason follows the status after a colon. In the adopted row above the
             // reason is null, and the message goes on without one.
             auto& r = record_of(s, "box-ready");
             r["status"] = "failed";
             r["reason"] = "port 5432 did not answer";
         },
         refused
             + "the box-ready record is failed (not created): port 5432 did not answer; "
               "nothing was touched"},
        {"no elastic address", "1.5.7.20", [](json& s) { s["resources"].erase(4); },
         refused + "no elastic-ip record in the state file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = box_state();
        c.change(state);
        // Not typed_state, which would record a test failure for the first row, whose document is
        // meant not to read.
        auto checked = check_read(state, c.target);
        ASSERT_FALSE(checked);
        // A search rather than an equality, because some rows give just a telling piece of the
        // message, such as "state/v1" in the first.
        EXPECT_NE(checked.error().message().find(c.message), std::string::npos)
            << checked.error().message();
    }
}

TEST(UpgradeCheck, AnUnfinishedUpgradeToTheSameTargetResumesWithoutTheDirectionTest) {
    const json created = {{"id", "x"}, {"status", "created"}};
    const json failed = {{"id", "x"}, {"status", "failed"}};
    struct Case {
        const char* name;
        json upgrades;
        std::string target;
        // The number of steps already done, which is also the zero-based index of the step to
        // continue with; nullopt means an ordinary upgrade from the beginning.
        std::optional<std::uint64_t> resume;
    };
    const std::vector<Case> cases = {
        {"failed at step 3",
         json::array({{{"from", "1.5.7.18"},
                       {"to", "1.5.7.20"},
                       {"status", "failed"},
                       {"steps", {created, created, failed}}}}),
         "1.5.7.20", 2},
        {"stopped while running, no step done",
         json::array({{{"from", "1.5.7.18"},
                       {"to", "1.5.7.20"},
                       {"status", "running"},
                       {"steps", json::array()}}}),
         "1.5.7.20", 0},
        {"only the last record counts",
         json::array({{{"from", "1.5.7.18"},
                       {"to", "1.5.7.20"},
                       {"status", "failed"},
                       {"steps", json::array()}},
                      {{"from", "1.5.7.18"},
                       {"to", "1.5.7.19"},
                       {"status", "complete"},
                       {"steps", json::array()}}}),
         "1.5.7.20", std::nullopt},
        {"a completed upgrade to another target",
         json::array({{{"from", "1.5.7.18"},
                       {"to", "1.5.7.19"},
                       {"status", "complete"},
                       {"steps", json::array()}}}),
         "1.5.7.20", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = box_state();
        state["upgrades"] = c.upgrades;
        auto checked = check(typed_state(state), c.target);
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_EQ(checked->resume, c.resume);
    }
    // The box may still say it runs the release it was upgraded to: a resume is no step back.
    auto state = box_state("1.5.7.20");
    state["upgrades"] = cases[0].upgrades;
    auto checked = check(typed_state(state), "1.5.7.20");
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->resume, 2u);
}

// While the last upgrade is unfinished the state still names the release it started from, and
// the box may run its target: any other target is refused, a lower one as a higher one, naming
// the command that finishes the unfinished upgrade.
TEST(UpgradeCheck, AnUnfinishedUpgradeTakesNoOtherTarget) {
    const json created = {{"id", "x"}, {"status", "created"}};
    struct Case {
        const char* name;
        json record;
        std::string target;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"past the swap, a lower target",
         {{"from", "1.5.7.18"},
          {"to", "1.5.7.20"},
          {"status", "failed"},
          {"failed_step", "upgrade-4-start"},
          {"artifact_on_vm", "1.5.7.20"},
          {"steps", {created, created, created}}},
         "1.5.7.19",
         "its upgrade 1.5.7.18 -> 1.5.7.20 is unfinished (failed at upgrade-4-start; the box is "
         "on ZizizOZ 1.5.7.20), and no other upgrade starts before it completes; finish it with "
         "`dizazuzaviru upgrade --state zizizoz-ab12cd --to 1.5.7.20 --yes`"},
        {"stopped while running, a higher target",
         {{"from", "1.5.7.17"},
          {"to", "1.5.7.19"},
          {"status", "running"},
          {"failed_step", nullptr},
          {"artifact_on_vm", "1.5.7.17"},
          {"steps", json::array()}},
         "1.5.7.20",
         "its upgrade 1.5.7.17 -> 1.5.7.19 is unfinished (running; the box is on ZizizOZ "
         "1.5.7.17), and no other upgrade starts before it completes; finish it with "
         "`dizazuzaviru upgrade --state zizizoz-ab12cd --to 1.5.7.19 --yes`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = box_state();
        state["upgrades"] = json::array({c.record});
        auto checked = check(typed_state(state), c.target);
        ASSERT_FALSE(checked);
        // The whole message is compared here, since it carries a command to be run as printed: the
        // install id and the unfinished target in it must be exact.
        EXPECT_EQ(checked.error().message(), "refused: install zizizoz-ab12cd cannot be upgraded: "
                                                 + c.says + "; nothing was touched");
    }
}

} // namespace
} // namespace dizazuzaviru::apply::upgrade::check_test
