// state/v1 as the store writes it holds exactly the members of its tables: a new state's
// top level, a record made from a plan resource, and what each transition adds to a record.
// Resumed runs, teardown and restores read these members back by name.
#include "apply/state.hpp"
#include "support/keys.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::apply::state {
namespace {

using nlohmann::json;
using testkit::Keys;
using testkit::keys_of;

// Compared for equality with the members of a new state, so a member added to or dropped from
// new_state fails here until this table is changed too.
const Keys top = {"schema",   "install_id",      "plan_id",    "plan_sha256",
                  "provider", "region",          "stack_id",   "resources",
                  "outputs",  "zizizoz_version", "created_at", "updated_at"};
// Present in a state only when the plan has them. overlay_answers is read from the plan's
// needs_resolved, the others from its top level.
const Keys copied = {"overlay_answers", "overlay_name",     "overlay_version",
                     "capabilities",    "capability_notes", "restored_from"};
// What a record holds before any transition; the cases below add to this set.
const Keys record = {"id",          "kind",   "provider_type", "status",       "token",
                     "provider_id", "reason", "data_bearing",  "monthly_cents"};

// With copies false, needs_resolved is present but empty, which must not produce an
// overlay_answers member.
json plan_with(bool copies) {
    json plan = json::parse(R"({"schema": "plan/v1", "install_id": "zizizoz-ab12cd",
        "provider": "aws", "region": "eu-west-1", "zizizoz": {"version": "1.5.7.20"},
        "needs_resolved": {}, "resources": [{"id": "bucket", "kind": "bucket",
        "provider_type": "aws_s3_bucket", "client_token": "t", "data_bearing": true,
        "cost_line": {"monthly_cents": 230}}]})");
    if (copies) {
        plan["needs_resolved"]["overlay_answers"] = {{"seats", 3}};
        plan["overlay_name"] = "app";
        // A member that is present with null counts as carried: overlay_version is still expected
        // in the state.
        plan["overlay_version"] = nullptr;
        plan["capabilities"] = json::array({"lake-in-bucket"});
        plan["capability_notes"] = json::object();
        plan["restored_from"] = {{"install_id", "zizizoz-000000"}};
    }
    return plan;
}

// The union of two sets; base is taken by reference and left as it was.
Keys with(const Keys& base, const Keys& more) {
    Keys out = base;
    out.insert(more.begin(), more.end());
    return out;
}

TEST(StateKeys, ANewStateHasTheTopLevelMembersAndOnlyTheCopiesThePlanCarries) {
    EXPECT_EQ(keys_of(new_state(plan_with(false))), top);
    const json full = new_state(plan_with(true));
    EXPECT_EQ(keys_of(full), with(top, copied));
    ASSERT_EQ(full["resources"].size(), 1U);
    EXPECT_EQ(keys_of(full["resources"][0]), record);
    // outputs starts as an empty object.
    EXPECT_EQ(keys_of(full["outputs"]), Keys{});
}

TEST(StateKeys, EachTransitionAddsExactlyItsMembers) {
    using Transition = void (*)(json&);
    // The lambdas capture nothing, so they convert to the plain function pointer and each fixes
    // its own arguments. An empty adds means that the transition only rewrites members the record
    // already has.
    struct Case {
        const char* name;
        Transition apply;
        Keys adds;
    };
    // Written for a failed step as well as a good one; only success adds created_at, so exit 0
    // expects six new members and exit 1 expects five.
    const Keys post_install = {"idempotency_key", "exit", "started_at", "finished_at", "log"};
    const std::vector<Case> cases = {
        {"creating", [](json& r) { mark_creating(r, "t2"); }, {}},
        {"created", [](json& r) { mark_created(r, "vol-1"); }, {"created_at"}},
        {"adopted",
         [](json& r) { mark_adopted(r, "vol-1", "by tag"); },
         {"adopted_from", "adopted_at"}},
        {"failed", [](json& r) { mark_failed(r, "no"); }, {}},
        {"failed with diagnostics",
         [](json& r) { mark_failed_with_diagnostics(r, "no", std::nullopt); },
         {"diagnostics"}},
        {"post-install",
         [](json& r) { mark_post_install(r, "k", 0, "a", "b", "p.log", std::nullopt); },
         with(post_install, {"created_at"})},
        {"post-install failed",
         [](json& r) { mark_post_install(r, "k", 1, "a", "b", "p.log", "exit 1"); }, post_install},
        {"deleted", [](json& r) { mark_deleted(r); }, {"deleted_provider_id", "deleted_at"}},
        {"released", [](json& r) { mark_released(r); }, {"released_at"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new state, since members added by one transition would otherwise
        // show up in the next.
        json state = new_state(plan_with(false));
        // record_mut gives a pointer into state, so state has to outlive r.
        json& r = *record_mut(state, "bucket");
        c.apply(r);
        // Equality catches both a missing member and one too many.
        EXPECT_EQ(keys_of(r), with(record, c.adds));
    }
}

} // namespace
} // namespace dizazuzaviru::apply::state
