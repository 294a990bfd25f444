// state/v1 as the store writes it holds exactly the members of its tables: a new state's
// top level, a record made from a plan resource, and what each transition adds to a record.
// Resumed runs, teardown and restores read these members back by name.
#include "store/state.hpp"
#include "support/engine_plans.hpp"
#include "support/keys.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::apply::state::state_keys_test {
namespace {

using nlohmann::json;
using testkit::Keys;
using testkit::keys_of;

// These are the members expected even when the plan carries none of the optional ones. Keys is
// filled and compared as a set, so the order here has no meaning, and an extra member fails the
// comparison just as a missing one does.
const Keys top = {"schema",   "install_id",      "plan_id",    "plan_sha256",
                  "provider", "region",          "stack_id",   "resources",
                  "outputs",  "zizizoz_version", "created_at", "updated_at"};
const Keys copied = {"overlay_answers", "overlay_name",     "overlay_version",
                     "capabilities",    "capability_notes", "restored_from"};
// A fresh record already has provider_id and reason, with null values. Transitions that just fill
// or clear them therefore add no key, which is why several cases further down list nothing.
const Keys record = {"id",          "kind",   "provider_type", "status",       "token",
                     "provider_id", "reason", "data_bearing",  "monthly_cents"};

// Builds the smallest plan the typed reader takes here, with one resource. With `copies` it also
// gets the sources of the six members in `copied`; the answers sit under needs_resolved in the
// plan but at the top level in the state.
json plan_with(bool copies) {
    json plan = json::parse(R"({"schema": "plan/v1", "install_id": "zizizoz-ab12cd",
        "provider": "aws", "region": "eu-west-1",
        "zizizoz": {"version": "1.5.7.20", "artifact_sha256": "ab"}, "needs_resolved": {},
        "alternative": {}, "credentials": {}, "teardown_order": ["bucket"],
        "resources": [{"id": "bucket", "kind": "bucket", "parameters": {}, "depends_on": [],
        "provider_type": "aws_s3_bucket", "client_token": "t", "data_bearing": true,
        "cost_line": {"monthly_cents": 230}}]})");
    if (copies) {
        plan["needs_resolved"]["overlay_answers"] = {{"seats", 3}};
        plan["overlay_name"] = "app";
        // A null is used on purpose: the key must still reach the state, so presence in the plan
        // decides the copy, not the value.
        plan["overlay_version"] = nullptr;
        plan["capabilities"] = json::array({"lake-in-bucket"});
        plan["capability_notes"] = json::object();
        plan["restored_from"] = {{"install_id", "zizizoz-000000"}};
    }
    return plan;
}

// Works on a copy of the base, so the shared constants stay unchanged between cases. A key present
// in both sets counts once.
Keys with(const Keys& base, const Keys& more) {
    Keys out = base;
    out.insert(more.begin(), more.end());
    return out;
}

// Returns a value, so it cannot use ASSERT, which needs a void function. On a refusal the failure
// is recorded and an empty object goes back, and the caller's key comparison then fails instead of
// reading a missing state.
json new_state_json(const json& plan) {
    auto state = new_state(testkit::typed(plan), "2026-12-15T10:00:00Z");
    EXPECT_TRUE(state.has_value());
    return state ? to_json(*state) : json::object();
}

TEST(StateKeys, ANewStateHasTheTopLevelMembersAndOnlyTheCopiesThePlanCarries) {
    EXPECT_EQ(keys_of(new_state_json(plan_with(false))), top);
    const json full = new_state_json(plan_with(true));
    EXPECT_EQ(keys_of(full), with(top, copied));
    ASSERT_EQ(full["resources"].size(), 1U);
    EXPECT_EQ(keys_of(full["resources"][0]), record);
    EXPECT_EQ(keys_of(full["outputs"]), Keys{});
}

TEST(StateKeys, EachTransitionAddsExactlyItsMembers) {
    using Transition = std::expected<void, error::Error> (*)(Record&);
    struct Case {
        const char* name;
        Transition apply;
        Keys adds;
    };
    // The members a post-install run adds whatever its outcome. The successful case adds
    // created_at as well; the failed one must not.
    const Keys post_install = {"idempotency_key", "exit", "started_at", "finished_at", "log"};
    const std::vector<Case> cases = {
        {"creating", [](Record& r) { return mark_creating(r, "t2"); }, {}},
        {"created", [](Record& r) { return mark_created(r, "vol-1", "t"); }, {"created_at"}},
        {"adopted",
         [](Record& r) { return mark_adopted(r, "vol-1", "by tag", "t"); },
         {"adopted_from", "adopted_at"}},
        {"failed", [](Record& r) { return mark_failed(r, "no"); }, {}},
        {"failed with diagnostics",
         [](Record& r) { return mark_failed_with_diagnostics(r, "no", std::nullopt); },
         {"diagnostics"}},
        {"post-install",
         [](Record& r) { return mark_post_install(r, "k", 0, "a", "b", "p.log", std::nullopt); },
         with(post_install, {"created_at"})},
        {"post-install failed",
         [](Record& r) { return mark_post_install(r, "k", 1, "a", "b", "p.log", "exit 1"); },
         post_install},
        {"deleted",
         [](Record& r) { return mark_deleted(r, "t"); },
         {"deleted_provider_id", "deleted_at"}},
        {"released", [](Record& r) { return mark_released(r, "t"); }, {"released_at"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = new_state(testkit::typed(plan_with(false)), "2026-12-15T10:00:00Z");
        ASSERT_TRUE(state.has_value());
        // The record is a reference into the state, so a transition applied to it shows in the
        // next to_json of that state. The state is made anew for each case, and nothing carries
        // over.
        Record& r = *record_mut(*state, "bucket");
        // Released and deleted records start from the statuses they are reached from.
        if (std::string_view(c.name) == "released") {
            ASSERT_TRUE(mark_adopted(r, "vol-1", "by tag", "t").has_value());
        }
        if (std::string_view(c.name) == "deleted") {
            ASSERT_TRUE(mark_created(r, "vol-1", "t").has_value());
        }
        // Used in the failure text alone; the expectation is built from the tables, not from this
        // set.
        const auto before = keys_of(to_json(*state)["resources"][0]);
        const auto moved = c.apply(r);
        ASSERT_TRUE(moved.has_value()) << moved.error().message();
        auto after = keys_of(to_json(*state)["resources"][0]);
        // The expected set is the fresh record, plus what the transition adds, plus what the
        // preparatory mark left. For "released" that is the base set, released_at, and the
        // adopted_from and adopted_at of the adoption before it, which a release keeps.
        Keys expected = with(record, c.adds);
        if (std::string_view(c.name) == "released") {
            expected = with(expected, {"adopted_from", "adopted_at"});
        }
        if (std::string_view(c.name) == "deleted") {
            expected = with(expected, {"created_at"});
        }
        EXPECT_EQ(after, expected) << "before: " << before.size();
    }
}

} // namespace
} // namespace dizazuzaviru::apply::state::state_keys_test
