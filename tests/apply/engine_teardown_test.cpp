// Teardown against the in-memory cloud: what it removes, keeps, releases and refuses, how it
// stops and resumes, and that nothing of the installation stands after an interrupted apply.
#include "apply/engine.hpp"
#include "base/digest.hpp"
#include "documents/schema.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace dizazuzaviru::testkit::engine_teardown_test {
namespace {

using apply::resources::Kind;
using nlohmann::json;

const apply::TeardownOptions confirmed{.confirm = "zizizoz-ab12cd"};

std::vector<std::string> statuses(const json& doc) {
    std::vector<std::string> out;
    for (const auto& row : doc["resources"]) {
        out.push_back(row["id"].get<std::string>() + ":" + row["status"].get<std::string>());
    }
    return out;
}

TEST(Teardown, RemovesEverythingLastFirstAndIsCompleteAgainAfterwards) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    auto done = w.teardown(confirmed);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(schema::check_document(*done, "teardown-result"));
    EXPECT_TRUE((*done)["complete"].get<bool>());
    EXPECT_EQ((*done)["left_under_tag"], 0);
    EXPECT_EQ(statuses(*done),
              (std::vector<std::string>{
                  "post-install-hello:deleted", "box-ready:deleted", "bucket:deleted",
                  "address-association:deleted", "elastic-ip:deleted", "volume-attachment:deleted",
                  "data-volume:deleted", "instance:deleted", "security-group:deleted"}));
    EXPECT_TRUE(w.cloud.under_install("zizizoz-ab12cd").empty());
    const auto state = w.state();
    for (const auto& r : state.resources) {
        EXPECT_EQ(r.status, apply::state::Status::deleted) << r.id;
    }
    EXPECT_EQ(state.outputs["address_id"], nullptr);
    EXPECT_EQ(state.outputs["provider_ids"], json::object());

    auto again = w.teardown(confirmed);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE((*again)["resources"].empty());
    EXPECT_TRUE((*again)["complete"].get<bool>());
}

// After an apply stopped at any one of its calls, a teardown leaves nothing under the tag:
// the resource whose record was still "creating" is found by its token and removed too.
TEST(Teardown, AfterAnInterruptedApplyNothingOfTheInstallationStands) {
    const json plan = shape_b_plan();
    for (std::size_t n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        EngineWorld w;
        ASSERT_FALSE(w.apply(plan, {.kill_after = n}));
        auto done = w.teardown(confirmed);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_TRUE((*done)["complete"].get<bool>());
        EXPECT_EQ((*done)["left_under_tag"], 0);
        EXPECT_TRUE(w.cloud.under_install("zizizoz-ab12cd").empty());
        for (const auto& r : w.state().resources) {
            EXPECT_TRUE(r.status == apply::state::Status::deleted
                        || r.status == apply::state::Status::planned)
                << r.id << " " << apply::state::to_text(r.status);
        }
    }
}

TEST(Teardown, AnUnfinishedDataVolumeNeedsTheConfirmationToo) {
    EngineWorld w;
    ASSERT_FALSE(w.apply(shape_b_plan(), {.kill_after = 3})); // stopped after the data volume
    const auto calls = w.cloud.calls().size();
    auto refused = w.teardown({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "teardown would remove data-bearing resources (data-volume); type the install id "
              "to confirm (--confirm zizizoz-ab12cd) or pass --keep-data (nothing was removed)");
    EXPECT_EQ(w.cloud.calls().size(), calls + 1); // the cloud check alone
    // Kept under --keep-data, it is the record's own now and counts as left.
    auto kept = w.teardown({.keep_data = true});
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ((*kept)["left_under_tag"], 1);
    EXPECT_EQ((*kept)["kept_monthly_cents"], 960);
    EXPECT_EQ((*kept)["kept_monthly_line"], "kept data still bills $9.60/month");
    EXPECT_EQ(w.state().resources[2].status, apply::state::Status::created);
}

// A Cloudflare record gives its step back from its owner comment, in short form when the whole
// comment would not fit Cloudflare's limit. A record the stopped apply left "creating" is then
// still known as this installation's own and removed, never refused as foreign.
TEST(Teardown, ARecordNamedByTheShortFormOfItsStepIsItsOwn) {
    const std::string step_id = "overlay-erp-tunnel-direct";
    const json plan = plan_of({apply::resources::step(
        step_id, Kind::tunnel_record, json{{"zone", "z-1"}, {"name", "d.example.com"}}, {})});
    for (std::size_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        EngineWorld w;
        std::ignore = w.apply(plan, {.kill_after = n});
        for (auto made : w.cloud.under_install(plan_install)) {
            made.tags["dizazuzaviru:resource"] = "~" + digest::sha256_hex(step_id).substr(0, 8);
            w.cloud.seed(made.kind, made.id, made.tags);
        }
        auto done = w.teardown(confirmed);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_TRUE((*done)["complete"].get<bool>()) << done->dump(2);
        EXPECT_TRUE((*done)["foreign"].empty()) << done->dump(2);
        EXPECT_TRUE(w.cloud.under_install(plan_install).empty());
    }
}

TEST(Teardown, DataBearingResourcesNeedTheExactInstallIdOrKeepData) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    for (const auto& confirm : {std::string("ZIZIZOZ-AB12CD"), std::string("zizizoz-ab12c")}) {
        auto refused = w.teardown({.confirm = confirm});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(std::holds_alternative<error::Error::DataBearing>(refused.error().value()));
        EXPECT_NE(refused.error().message().find("(data-volume, bucket)"), std::string::npos);
    }
    EXPECT_EQ(std::count(w.cloud.calls().begin(), w.cloud.calls().end(), "list-by-tag"), 0);

    auto kept = w.teardown({.keep_data = true});
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_TRUE((*kept)["complete"].get<bool>());
    EXPECT_EQ((*kept)["kept_monthly_cents"], 960 + 120);
    EXPECT_EQ((*kept)["left_under_tag"], 2);
    const auto rows = (*kept)["resources"];
    const auto volume = std::find_if(rows.begin(), rows.end(),
                                     [](const json& r) { return r["id"] == "data-volume"; });
    ASSERT_NE(volume, rows.end());
    EXPECT_EQ((*volume)["status"], "kept");
    EXPECT_EQ((*volume)["note"], "data-volume is kept and still bills $9.60/month");
}

TEST(Teardown, ForeignResourcesRefuseUnlessLeftAndPolicySnapshotsNeedConfirming) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    w.cloud.seed(Kind::security_group, "sg-stray", {{"dizazuzaviru:install", "zizizoz-ab12cd"}});
    auto refused = w.teardown(confirmed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "teardown: 1 resource(s) under tag dizazuzaviru:install=zizizoz-ab12cd were not "
              "created by this plan: security-group sg-stray; remove them yourself or pass "
              "--leave-foreign (nothing was removed)");
    EXPECT_NE(w.log().find("teardown: refused, foreign resources under the tag"),
              std::string::npos);

    // A snapshot the policy made from the volume carries the volume's resource tag.
    w.cloud.seed(
        Kind::snapshot, "snap-1",
        {{"dizazuzaviru:install", "zizizoz-ab12cd"}, {"dizazuzaviru:resource", "data-volume"}});
    auto unconfirmed = w.teardown({.keep_data = false, .leave_foreign = true});
    ASSERT_FALSE(unconfirmed);
    EXPECT_NE(unconfirmed.error().message().find("data-bearing resources (data-volume, bucket)"),
              std::string::npos);

    auto left = w.teardown({.confirm = "zizizoz-ab12cd", .leave_foreign = true});
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ((*left)["resources"][0]["id"], "snapshot snap-1");
    EXPECT_EQ((*left)["resources"][0]["status"], "deleted");
    EXPECT_EQ((*left)["resources"].back()["status"], "foreign");
    EXPECT_EQ((*left)["foreign"].size(), 1u);
    EXPECT_EQ((*left)["left_under_tag"], 1);
    EXPECT_TRUE((*left)["complete"].get<bool>());
    EXPECT_NE(w.cloud.find("sg-stray"), nullptr);
    EXPECT_EQ(w.cloud.find("snap-1"), nullptr);
}

TEST(Teardown, AFailedDeleteStopsTheWalkAndTheSameCommandResumes) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    w.cloud.fail("delete", "DependencyViolation: still attached", std::nullopt, Kind::elastic_ip);
    auto stopped = w.teardown(confirmed);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE((*stopped)["complete"].get<bool>());
    EXPECT_EQ((*stopped)["resume_command"], "dizazuzaviru teardown zizizoz-ab12cd");
    EXPECT_EQ((*stopped)["resources"].back()["error"], "DependencyViolation: still attached");
    EXPECT_EQ(statuses(*stopped).back(), "elastic-ip:failed");
    EXPECT_EQ((*stopped)["left_under_tag"], 5); // the address and the four before it
    EXPECT_NE(w.log().find("elastic-ip: delete FAILED DependencyViolation: still attached"),
              std::string::npos);

    auto resumed = w.teardown(confirmed);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE((*resumed)["complete"].get<bool>());
    EXPECT_EQ(statuses(*resumed).front(), "elastic-ip:deleted");
    EXPECT_TRUE(w.cloud.under_install("zizizoz-ab12cd").empty());
}

TEST(Teardown, AResourceAlreadyGoneIsAbsentAndAnUnreadableStateIsRefused) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    const std::string sg = *w.state().resources[0].provider_id;
    ASSERT_TRUE(w.cloud.delete_resource(Kind::security_group, sg));
    auto done = w.teardown(confirmed);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(statuses(*done).back(), "security-group:absent");

    apply::Engine engine(w.cloud, w.store);
    json wrong = apply::state::to_json(w.state());
    wrong["provider"] = "azure";
    auto mismatch = engine.teardown(wrong, confirmed);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(),
              "the plan is for azure and the provider is aws; nothing was created or removed");
}

} // namespace
} // namespace dizazuzaviru::testkit::engine_teardown_test
