/*
 * Tests the dry-run document that describes an upgrade, along with the helpers from_block and
 * upgrades_mut. A state from box_state goes through typed_state into plan with an optional saved
 * plan and a target version, and the resulting JSON is compared member by member. The state's
 * upgrades list decides which steps are marked as done, and its ingress records decide the ingress
 * note. The document is also held against the upgrade-plan schema, both for a release in the table
 * and for one whose artifact is unknown.
 */
#include "documents/schema.hpp"
#include "resources/resources.hpp"
#include "upgrade/box_state.hpp"
#include "upgrade/plan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::upgrade::plan_test {
namespace {

using nlohmann::json;
using testkit::upgrade::box_state;
using testkit::upgrade::typed_state;

// Every object of the document, at any depth, with its keys in sorted order as written.
void expect_sorted_keys(const json& value, const std::string& path = "$") {
    if (value.is_object()) {
        std::string previous;
        for (const auto& [key, member] : value.items()) {
            EXPECT_LT(previous, key) << path;
            previous = key;
            // The path grows on the way down, so a failure names the object it is in, such as
            // $.steps[2] for the third step.
            expect_sorted_keys(member, path + "." + key);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            expect_sorted_keys(value[i], path + "[" + std::to_string(i) + "]");
        }
    }
}

TEST(UpgradePlan, IsTheSchemaCheckedDryRunOfTheSevenSteps) {
    auto doc = plan(typed_state(box_state()), std::nullopt, "1.5.7.20");
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_TRUE(schema::check_document(*doc, "upgrade-plan"));
    expect_sorted_keys(*doc);

    EXPECT_EQ((*doc)["address"], "ready@203.0.113.7:5432");
    EXPECT_EQ((*doc)["elastic_ip"], "eipalloc-0box");
    EXPECT_EQ((*doc)["instance"], "i-0box");
    EXPECT_EQ((*doc)["dry_run"], true);
    EXPECT_EQ((*doc)["shape"], "b");
    EXPECT_EQ((*doc)["region"], "eu-west-1");
    // Null means there is nothing to resume. A resume that has no step done gives 1 instead, as
    // the next test shows.
    EXPECT_EQ((*doc)["resumes_at_step"], nullptr);
    EXPECT_EQ((*doc)["non_reversible_step"], "upgrade-3-swap");
    EXPECT_EQ((*doc)["expected_downtime"]["seconds"], 85);
    EXPECT_TRUE((*doc)["expected_downtime"]["basis"].get<std::string>().starts_with(
        "ESTIMATE, not a measurement:"));
    // plan is given the state and no path to it, so the command carries a placeholder for the
    // file.
    EXPECT_EQ((*doc)["live_command"],
              "dizazuzaviru upgrade --state <state.json> --to 1.5.7.20 --yes");
    EXPECT_EQ((*doc)["migrate"]["command"], "zizizoz estate migrate --data-dir /var/lib/zizizoz");
    EXPECT_EQ((*doc)["from"], resources::artifact_for("1.5.7.18")->plan_block());
    EXPECT_EQ((*doc)["to"], resources::artifact_for("1.5.7.20")->plan_block());

    struct Row {
        const char* id;
        const char* on;
        bool reversible;
        int timeout;
    };
    // Reversible turns false at the swap, the step named in non_reversible_step, and stays false
    // to the end. The address step is the one that runs on the installer instead of the box.
    const Row rows[] = {
        {"upgrade-1-fetch", "vm", true, 1500},    {"upgrade-2-stop", "vm", true, 600},
        {"upgrade-3-swap", "vm", false, 300},     {"upgrade-4-start", "vm", false, 1200},
        {"upgrade-5-migrate", "vm", false, 1800}, {"upgrade-6-address", "installer", false, 300},
        {"upgrade-7-lake", "vm", false, 600}};
    const json& steps = (*doc)["steps"];
    // The size is asserted first because the loop indexes a const array, where nlohmann::json does
    // not check the range.
    ASSERT_EQ(steps.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(steps[i]["n"], i + 1);
        EXPECT_EQ(steps[i]["id"], rows[i].id);
        EXPECT_EQ(steps[i]["on"], rows[i].on);
        EXPECT_EQ(steps[i]["reversible"], rows[i].reversible);
        EXPECT_EQ(steps[i]["timeout_seconds"], rows[i].timeout);
        EXPECT_EQ(steps[i]["resumed"], false);
    }
    // The box's unit is named as its first boot installs it.
    EXPECT_NE(steps[1]["what"].get<std::string>().find("then stop zizizoz-box.service;"),
              std::string::npos);
    EXPECT_NE(steps[3]["what"].get<std::string>().find("start zizizoz-box.service on the new"),
              std::string::npos);
    EXPECT_EQ(steps[2]["serving"], "nothing (down)");
}

TEST(UpgradePlan, MarksTheStepsAResumedRunSkips) {
    auto state = box_state();
    state["upgrades"] = json::array({{{"from", "1.5.7.18"},
                                      {"to", "1.5.7.20"},
                                      {"status", "failed"},
                                      {"steps",
                                       {{{"status", "created"}},
                                        {{"status", "created"}},
                                        {{"status", "created"}},
                                        {{"status", "failed"}}}}}});
    auto doc = plan(typed_state(state), std::nullopt, "1.5.7.20");
    ASSERT_TRUE(doc) << doc.error().message();
    // Three created steps put the resume at step 4: this number counts from one, while the resume
    // of a Checked would be 3 for the same record.
    EXPECT_EQ((*doc)["resumes_at_step"], 4);
    for (const auto& step : (*doc)["steps"]) {
        // True for steps 1 to 3 and false from the failed step 4 on, which has to run again.
        EXPECT_EQ(step["resumed"], step["n"].get<int>() <= 3) << step["id"];
    }
    // A resume that completed nothing starts at the first step and skips none.
    state["upgrades"][0]["steps"] = json::array({{{"status", "failed"}}});
    doc = plan(typed_state(state), std::nullopt, "1.5.7.20");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["resumes_at_step"], 1);
    for (const auto& step : (*doc)["steps"]) {
        EXPECT_EQ(step["resumed"], false);
    }
}

TEST(UpgradePlan, TheIngressNoteNamesTheRecordsThatStayAsTheyAre) {
    auto doc = plan(typed_state(box_state()), std::nullopt, "1.5.7.19");
    ASSERT_TRUE(doc);
    // The whole block is compared, so an added or missing member fails too. Without ingress
    // records the list is an empty array, not null.
    EXPECT_EQ((*doc)["ingress"],
              (json{{"note", "the install carries no ingress line; its address is the elastic "
                             "address, which the swap never touches"},
                    {"records", json::array()},
                    {"unchanged", true}}));
    auto state = box_state();
    state["resources"].push_back(testkit::upgrade::box_record("cert", "tls-certificate", "arn"));
    state["resources"].push_back(testkit::upgrade::box_record("tunnel", "tunnel", "a/t"));
    doc = plan(typed_state(state), std::nullopt, "1.5.7.19");
    ASSERT_TRUE(doc);
    // Records are listed by id, not by kind: the tls-certificate record appears as cert. The note
    // below repeats the same ids in the same order.
    EXPECT_EQ((*doc)["ingress"]["records"], json::array({"cert", "tunnel"}));
    EXPECT_EQ((*doc)["ingress"]["note"],
              "unchanged: the overlay's ingress records (cert, tunnel) point at the elastic "
              "address eipalloc-0box, which the swap never touches; no DNS, certificate or "
              "tunnel change");
}

TEST(UpgradeFromBlock, TakesTheTableThenTheSavedPlanThenNothing) {
    plan_file::Plan plan_of_own;
    plan_of_own.zizizoz.version = "1.5.6-own";
    plan_of_own.zizizoz.artifact_sha256 = "ab";
    plan_of_own.zizizoz.artifact_url = "https://x/z";
    // Copied before the URL is dropped, so plan_of_own keeps its own URL for the other rows.
    plan_file::Plan without_url = plan_of_own;
    without_url.zizizoz.artifact_url.reset();
    struct Case {
        const char* name;
        std::string version;
        std::optional<plan_file::Plan> saved;
        json block;
    };
    // The saved plan counts only when its version equals the one asked for: 1.5.6 does not match
    // 1.5.6-own and gets nulls. What is unknown stays in the block as null instead of being left
    // out, and a missing URL does not discard the known hash.
    const std::vector<Case> cases = {
        {"a table release", "1.5.7.17", plan_of_own,
         resources::artifact_for("1.5.7.17")->plan_block()},
        {"the saved plan's own artifact",
         "1.5.6-own",
         plan_of_own,
         {{"artifact_sha256", "ab"}, {"artifact_url", "https://x/z"}, {"version", "1.5.6-own"}}},
        {"a saved plan of another release",
         "1.5.6",
         plan_of_own,
         {{"artifact_sha256", nullptr}, {"artifact_url", nullptr}, {"version", "1.5.6"}}},
        {"no saved plan",
         "1.5.6-own",
         std::nullopt,
         {{"artifact_sha256", nullptr}, {"artifact_url", nullptr}, {"version", "1.5.6-own"}}},
        {"a saved plan without a URL",
         "1.5.6-own",
         without_url,
         {{"artifact_sha256", "ab"}, {"artifact_url", nullptr}, {"version", "1.5.6-own"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_block(c.version, c.saved), c.block);
    }
    // The plan takes the block, and the schema takes its nulls.
    auto state = box_state("1.5.6-own");
    // 1.5.6-own is outside the table and no saved plan is given, so the from block has no hash;
    // the upgrade is still planned.
    auto doc = plan(typed_state(state), std::nullopt, "1.5.7.16");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["from"]["artifact_sha256"], nullptr);
    EXPECT_TRUE(schema::check_document(*doc, "upgrade-plan"));
}

TEST(UpgradeRecords, TheUpgradesListIsMadeAnArrayWhenItIsNone) {
    // The loop variable is a copy because the elements of an initializer list are const and
    // upgrades_mut changes its argument. The four states cover a missing list, a null, a string
    // and an object.
    for (json state : {json{{"schema", "state/v1"}}, json{{"upgrades", nullptr}},
                       json{{"upgrades", "x"}}, json{{"upgrades", json::object()}}}) {
        SCOPED_TRACE(state.dump());
        // The push goes through the returned reference, so the check below also proves that it
        // refers into state and not to a copy.
        upgrades_mut(state).push_back(1);
        EXPECT_EQ(state["upgrades"], json::array({1}));
    }
    // A list that is already an array keeps its entries: 1 and 2 stay, and 3 goes to the end.
    json state = {{"upgrades", {1, 2}}};
    upgrades_mut(state).push_back(3);
    EXPECT_EQ(state["upgrades"], json::array({1, 2, 3}));
}

} // namespace
} // namespace dizazuzaviru::apply::upgrade::plan_test
