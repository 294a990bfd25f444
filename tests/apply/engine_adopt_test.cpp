// Adoption and release: standing resources taken over, another installation's resources used
// as they stand, a restore's take-over of its source's records, and the Azure scope.
#include "apply/engine.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace dizazuzaviru::testkit::engine_adopt_test {
namespace {

using apply::resources::Kind;
using apply::state::Status;
using nlohmann::json;

apply::resources::Step adopting(apply::resources::Step s, json block) {
    s.adopt = std::move(block);
    return s;
}

TEST(Adoption, AStandingResourceIsTaggedOnEveryRunAndReleasedByTeardown) {
    EngineWorld w;
    w.cloud.seed(Kind::hosted_zone, "Z123", {{"owner", "operator"}});
    const json plan = plan_of({adopting(
        apply::resources::step("zone", Kind::hosted_zone, json{{"name", "example.org"}}, {}),
        apply::resources::standing_block("ZONE_ID", "Z123"))});
    auto first = w.apply(plan);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)["resources"][0]["status"], "adopted");
    const auto record = w.state().resources[0];
    EXPECT_EQ(record.status, Status::adopted);
    EXPECT_EQ(record.adopted_from, "env:ZONE_ID");
    EXPECT_EQ(w.cloud.find("Z123")->tags.at("dizazuzaviru:install"), "zizizoz-ab12cd");
    ASSERT_TRUE(w.apply(plan));
    EXPECT_EQ(calls_of(w.cloud, "adopt"), 2);
    EXPECT_EQ(calls_of(w.cloud, "create"), 0);

    auto down = w.teardown();
    ASSERT_TRUE(down) << down.error().message();
    const json& row = (*down)["resources"][0];
    EXPECT_EQ(row["status"], "released");
    EXPECT_EQ(row["note"], "zone was adopted from env:ZONE_ID and is left standing; only its "
                           "dizazuzaviru tags were removed");
    const auto* zone = w.cloud.find("Z123");
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->tags, (apply::resources::Tags{{"owner", "operator"}}));
    EXPECT_EQ(w.state().resources[0].status, Status::planned);
}

// An adoption marks its record begun ("creating", with where the resource comes from) before its
// tags go on the standing resource. A run that ends after they went on and before the record says
// adopted (the reply lost, the provider gone), or an adoption whose call failed, leaves a record
// the teardown releases: the tags come off, the resource stays, and the record reads planned.
TEST(Adoption, ABegunAdoptionIsReleasedByTeardownWhereverItsRunEnded) {
    const json plan = plan_of({adopting(
        apply::resources::step("zone", Kind::hosted_zone, json{{"name", "example.org"}}, {}),
        apply::resources::standing_block("ZONE_ID", "Z123"))});
    struct Case {
        const char* what;
        apply::provider::ProviderError error;
        Status left;
    };
    const Case cases[] = {
        {"the run ended", apply::provider::unavailable("the connection closed"), Status::creating},
        {"the call failed", apply::provider::call_error("adopt", Kind::hosted_zone, "Throttling"),
         Status::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineWorld w;
        w.cloud.seed(Kind::hosted_zone, "Z123", {{"owner", "operator"}});
        w.cloud.fail("adopt", c.error);
        std::ignore = w.apply(plan);
        // The tags as the adoption's write left them before its answer was lost.
        w.cloud.seed(Kind::hosted_zone, "Z123",
                     {{"owner", "operator"},
                      {"dizazuzaviru:install", "zizizoz-ab12cd"},
                      {"dizazuzaviru:resource", "zone"},
                      {"dizazuzaviru:token", "Z123"}});
        const auto begun = w.state().resources[0];
        EXPECT_EQ(begun.status, c.left);
        EXPECT_EQ(begun.adopted_from, "env:ZONE_ID");
        EXPECT_EQ(begun.token, "Z123");
        // Nothing stands that a teardown would remove, and the census shows the resource as
        // adopted, not as the installation's own.
        apply::Engine engine(w.cloud, w.store);
        auto listed = engine.census_with(plan_install, {});
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ((*listed)["count"], 0);
        ASSERT_EQ((*listed)["adopted"].size(), 1u) << listed->dump(2);
        EXPECT_EQ((*listed)["adopted"][0]["id"], "Z123");

        auto down = w.teardown();
        ASSERT_TRUE(down) << down.error().message();
        EXPECT_TRUE((*down)["complete"].get<bool>()) << down->dump(2);
        EXPECT_EQ((*down)["left_under_tag"], 0);
        ASSERT_EQ((*down)["resources"].size(), 1u) << down->dump(2);
        EXPECT_EQ((*down)["resources"][0]["status"], "released");
        EXPECT_EQ((*down)["resources"][0]["provider_id"], "Z123");
        EXPECT_EQ(w.cloud.find("Z123")->tags, (apply::resources::Tags{{"owner", "operator"}}));
        EXPECT_EQ(calls_of(w.cloud, "delete"), 0);
        EXPECT_EQ(w.state().resources[0].status, Status::planned);
    }

    // A release that fails leaves the teardown incomplete, and the next one releases it.
    EngineWorld w;
    w.cloud.seed(Kind::hosted_zone, "Z123", {{"owner", "operator"}});
    w.cloud.fail("adopt", apply::provider::unavailable("the connection closed"));
    std::ignore = w.apply(plan);
    w.cloud.fail("release", "Throttling");
    auto stopped = w.teardown();
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE((*stopped)["complete"].get<bool>());
    EXPECT_EQ((*stopped)["resources"][0]["status"], "failed");
    EXPECT_EQ(w.state().resources[0].status, Status::creating);
    auto resumed = w.teardown();
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE((*resumed)["complete"].get<bool>());
    EXPECT_EQ(w.state().resources[0].status, Status::planned);
}

TEST(Adoption, ASharedResourceIsOnlyProbedAndNeverTouched) {
    EngineWorld w;
    const apply::resources::Tags theirs = {{"dizazuzaviru:install", "zizizoz-0ther1"}};
    w.cloud.seed(Kind::s3_endpoint, "vpce-1", theirs);
    const json plan = plan_of(
        {adopting(apply::resources::step("s3-endpoint", Kind::s3_endpoint, json::object(), {}),
                  apply::resources::shared_block("zizizoz-0ther1", "vpce-1"))});
    auto done = w.apply(plan);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ((*done)["resources"][0]["status"], "adopted");
    EXPECT_EQ(calls_of(w.cloud, "adopt"), 0);
    EXPECT_EQ(w.state().resources[0].adopted_from, "shared:zizizoz-0ther1");
    EXPECT_EQ(w.cloud.find("vpce-1")->tags, theirs);

    auto down = w.teardown();
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_EQ((*down)["resources"][0]["note"],
              "s3-endpoint is zizizoz-0ther1's, used as it stood; nothing was written on it and "
              "nothing is removed");
    EXPECT_EQ(calls_of(w.cloud, "release"), 0);
    EXPECT_EQ(calls_of(w.cloud, "delete"), 0);
    EXPECT_EQ(w.cloud.find("vpce-1")->tags, theirs);
}

TEST(Adoption, AVanishedSharedEndpointIsMadeByThisInstallation) {
    EngineWorld w;
    const json plan = plan_of(
        {adopting(apply::resources::step("s3-endpoint", Kind::s3_endpoint, json::object(), {}),
                  apply::resources::shared_block("zizizoz-0ther1", "vpce-gone"))});
    auto done = w.apply(plan);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ((*done)["resources"][0]["status"], "created");
    EXPECT_NE(w.log().find("s3-endpoint: zizizoz-0ther1's s3-endpoint vpce-gone is gone (the "
                           "route is free); creating this install's own"),
              std::string::npos);
}

TEST(Adoption, AMissingStandingResourceFailsTheStep) {
    EngineWorld w;
    const json plan =
        plan_of({adopting(apply::resources::step("zone", Kind::hosted_zone, json::object(), {}),
                          apply::resources::standing_block("ZONE_ID", "Z404"))});
    auto stopped = w.apply(plan);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ((*stopped)["resources"][0]["error"],
              "zone: the standing hosted-zone Z404 (env:ZONE_ID) does not exist or is not visible "
              "to this principal; nothing to adopt");
}

// A restore takes its source's bucket over; the source's record says transferred, and a run
// stopped before the hand-over hands it over on the next run.
TEST(Adoption, ARestoreTakesTheSourcesRecordOverUntilTheSourceSaysSo) {
    EngineWorld w;
    const std::string source = "zizizoz-5rc001";
    const json source_plan = plan_of(
        {apply::resources::step("bucket", Kind::bucket, json{{"name", source + "-lake"}}, {})},
        source);
    ASSERT_TRUE(w.apply(source_plan));
    const std::string bucket = *w.state(source).resources[0].provider_id;

    const json plan = plan_of({adopting(
        apply::resources::step("bucket", Kind::bucket, json{{"name", source + "-lake"}}, {}),
        apply::resources::take_over_block(source, bucket))});
    auto done = w.apply(plan);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ((*done)["resources"][0]["status"], "adopted");
    EXPECT_EQ(w.state().resources[0].status, Status::created);
    EXPECT_EQ(w.state().resources[0].adopted_from, source);
    auto held = w.state(source).resources[0];
    EXPECT_EQ(held.status, Status::transferred);
    EXPECT_EQ(held.transferred_to, "zizizoz-ab12cd");
    EXPECT_NE(w.log(source).find("bucket: transferred to zizizoz-ab12cd (restore-from)"),
              std::string::npos);

    // As if the run had stopped between its save and the hand-over.
    auto lost = w.state(source);
    lost.resources[0] = held;
    lost.resources[0].status = Status::created;
    ASSERT_TRUE(w.store.save_state(lost));
    const auto creates = w.cloud.create_tokens().size();
    ASSERT_TRUE(w.apply(plan));
    EXPECT_EQ(w.state(source).resources[0].status, Status::transferred);
    EXPECT_EQ(w.cloud.create_tokens().size(), creates);

    // The source's teardown leaves what is now the restored installation's.
    auto down = w.teardown({.confirm = source}, source);
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_EQ((*down)["resources"][0]["status"], "transferred");
    EXPECT_NE(w.cloud.find(bucket), nullptr);
}

TEST(Scope, APlanScopeIsReadOnlyFromAGroupPath) {
    struct Case {
        json scope;
        std::optional<apply::resources::AzureScope> expected;
    };
    const std::vector<Case> cases = {
        {json{{"resource_group", "/subscriptions/sub-1/resourceGroups/rg/x"}},
         apply::resources::AzureScope{"sub-1", "rg/x"}},
        {json{{"resource_group", "/subscriptions/sub-1/groups/rg"}}, std::nullopt},
        {json{{"resource_group", 7}}, std::nullopt},
        {json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope.dump());
        EXPECT_EQ(apply::plan_scope(json{{"scope", c.scope}}), c.expected);
    }
}

TEST(Scope, AStepOutsideTheGroupIsRefusedAndLoggedBeforeAnyCall) {
    EngineWorld w(apply::provider::Cloud::azure);
    json plan = plan_of({apply::resources::step("resource-group", Kind::resource_group,
                                                json{{"name", "rg-new"}}, {})},
                        plan_install, "azure");
    plan["scope"] = {{"resource_group", "/subscriptions/sub-1/resourceGroups/rg-op"}};
    auto refused = w.apply(plan);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<error::Error::OutsideScope>(refused.error().value()));
    EXPECT_NE(w.log().find("apply: refused before any call: refused: resource"), std::string::npos);
    EXPECT_TRUE(w.cloud.create_tokens().empty());
}

} // namespace
} // namespace dizazuzaviru::testkit::engine_adopt_test
