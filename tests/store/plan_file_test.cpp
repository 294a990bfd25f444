// The plan and the state as the store keeps them: every file the store reads into its typed form
// and writes again is the file it read, byte for byte, including members the typed form does not
// know; and a stored plan that does not read is refused naming the file and the member.
#include "plans/plan_document.hpp"
#include "store/plan_file.hpp"
#include "store/state.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"
#include "support/plan_inputs.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::plan_file_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path shipped_tapes = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "tapes";

fs::path install_dir(const state::Store& store, const std::string& install) {
    return store.root() / "installs" / install;
}

// The stored plan of the install read into the typed plan and saved again; the test fails when
// either does not succeed.
void read_and_save_plan(const state::Store& store, const std::string& install) {
    const auto loaded = store.load_plan(install);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(store.save_plan(*loaded, "# again\n"));
}

// The same for the state, which the store stamps when it saves: the stamp is the clock's, and
// the clock has not moved, so the bytes are comparable.
void read_and_save_state(const state::Store& store, const std::string& install) {
    auto loaded = store.load_state(install);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(*loaded);
    ASSERT_TRUE(store.save_state(**loaded));
}

// Both files of the install, read, written back, and compared with what stood before.
void expect_stored_files_survive_a_round_trip(const state::Store& store,
                                              const std::string& install) {
    const auto dir = install_dir(store, install);
    const std::string plan_before = testkit::slurp(dir / "plan.json");
    read_and_save_plan(store, install);
    EXPECT_EQ(testkit::slurp(dir / "plan.json"), plan_before);
    if (fs::exists(dir / "state.json")) {
        const std::string state_before = testkit::slurp(dir / "state.json");
        read_and_save_state(store, install);
        EXPECT_EQ(testkit::slurp(dir / "state.json"), state_before);
    }
}

TEST(StoredPlan, EveryShapeWithAnOverlayIsWrittenBackToItsOwnBytes) {
    struct Case {
        std::string cloud;
        std::string shape;
    };
    const Case cases[] = {{"aws", "a"},   {"aws", "b"},   {"aws", "c"},
                          {"azure", "a"}, {"azure", "b"}, {"azure", "c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cloud + " " + c.shape);
        const testkit::TempDir dir;
        clock::TestClock clock;
        const state::Store store(dir / "store", clock);
        const auto alternatives = testkit::advised(c.cloud, true);
        const auto built = plan_document(testkit::choice_of(alternatives, c.shape, "rt"),
                                         alternatives, store, std::nullopt, "00112233445566778899");
        ASSERT_TRUE(built) << built.error().message();
        ASSERT_TRUE(built->contains("overlay_name")) << "the overlay did not reach the plan";
        const auto saved = plan_finish(*built, store);
        ASSERT_TRUE(saved) << saved.error().message();
        const std::string install = (*built)["install_id"];
        // What the store wrote is the document as built, and it survives a read and a write.
        EXPECT_EQ(testkit::slurp(install_dir(store, install) / "plan.json"), state::pretty(*built));
        // The state made from the typed plan carries the digest of the document as built.
        const auto typed = store.load_plan(install);
        ASSERT_TRUE(typed) << typed.error().message();
        auto fresh = state::new_state(*typed, store.now());
        ASSERT_TRUE(fresh) << fresh.error().message();
        EXPECT_EQ(fresh->plan_sha256, state::sha256_of(*built));
        ASSERT_TRUE(store.save_state(*fresh));
        expect_stored_files_survive_a_round_trip(store, install);
    }
}

// The plans the shipped tapes replay, stored as the store stores them, then applied (once
// straight through, once stopped part-way, once torn down): at each point the plan and state
// files read back to their own bytes.
TEST(StoredPlan, TheShippedTapesPlansAndTheirStatesAreWrittenBackToTheirOwnBytes) {
    for (const char* name : {"shape-a-plan.json", "shape-b-plan.json"}) {
        SCOPED_TRACE(name);
        const json plan = json::parse(testkit::slurp(shipped_tapes / name));
        const std::string install = plan["install_id"];
        {
            testkit::EngineWorld w;
            ASSERT_TRUE(w.store.save_plan(testkit::typed(plan), "# plan\n"));
            EXPECT_EQ(testkit::slurp(install_dir(w.store, install) / "plan.json"),
                      state::pretty(plan));
            expect_stored_files_survive_a_round_trip(w.store, install);
            ASSERT_TRUE(w.apply(plan));
            expect_stored_files_survive_a_round_trip(w.store, install);
            ASSERT_TRUE(w.teardown({.confirm = install}, install));
        }
        {
            testkit::EngineWorld w;
            ASSERT_FALSE(w.apply(plan, {.kill_after = 3}));
            expect_stored_files_survive_a_round_trip(w.store, install);
            ASSERT_TRUE(w.apply(plan));
            expect_stored_files_survive_a_round_trip(w.store, install);
        }
    }
}

// Members a newer or older writer left, which the typed plan does not know, travel through a
// read and a write: at the top, in a resource and in the release block.
TEST(StoredPlan, MembersTheTypedPlanDoesNotKnowAreKept) {
    testkit::EngineWorld w;
    json plan = testkit::shape_b_plan();
    plan["written_by_a_later_release"] = {{"big", 18446744073709551615U}, {"list", {1, "two"}}};
    plan["resources"][0]["later_note"] = "kept";
    plan["resources"][3]["weights"] = {0.5, 2};
    plan["zizizoz"]["mirror"] = "https://mirror.example/z";
    const std::string install = plan["install_id"];
    const auto dir = install_dir(w.store, install);
    w.dir.write("installs/" + install + "/plan.json", state::pretty(plan));
    expect_stored_files_survive_a_round_trip(w.store, install);
    EXPECT_EQ(testkit::slurp(dir / "plan.json"), state::pretty(plan));
    // The engine works from the typed plan and leaves the stored one as it was.
    ASSERT_TRUE(w.apply(plan));
    EXPECT_EQ(testkit::slurp(dir / "plan.json"), state::pretty(plan));
    EXPECT_EQ(w.state(install).plan_sha256, state::sha256_of(plan));
}

TEST(StoredPlan, OneThatDoesNotReadIsRefusedNamingTheFileAndTheMember) {
    struct Case {
        std::string pointer;
        json value;
        std::string member;
    };
    const Case cases[] = {
        {"/resources/1/data_bearing", "yes", "$.resources[1].data_bearing: must be true or false"},
        {"/resources/2/kind", "moat", "$.resources[2].kind: must be a kind the engine knows"},
        {"/overlay_secrets", json::array({7}), "$.overlay_secrets[0]: wrong type"},
        {"/zizizoz", "1.5.7.20", "$.zizizoz: wrong type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        testkit::EngineWorld w;
        json plan = testkit::shape_b_plan();
        plan[json::json_pointer(c.pointer)] = c.value;
        const std::string install = plan["install_id"];
        const auto file = w.dir.write("installs/" + install + "/plan.json", state::pretty(plan));
        const auto loaded = w.store.load_plan(install);
        ASSERT_FALSE(loaded);
        const std::string message = loaded.error().message();
        EXPECT_TRUE(message.starts_with(file.string() + ": plan/v1 is not valid: ")) << message;
        EXPECT_NE(message.find(c.member), std::string::npos) << message;
        // Nothing was written over it.
        EXPECT_EQ(testkit::slurp(file), state::pretty(plan));
    }
}

} // namespace
} // namespace dizazuzaviru::apply::plan_file_test
