// Adoption and release: standing resources taken over, another installation's resources used
// as they stand, a restore's take-over of its source's records, and the Azure scope.
#include "apply/engine.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>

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

// A take-over writes this installation's tags over its source's. Its record says it began,
// with the source's tags as it found them, before that write: a run that ends right after the
// write leaves the bucket counted by the source's census, and then either the resume finishes
// the take-over (the source's record says transferred) or the teardown gives the bucket back
// with the source's tags, removing nothing.
TEST(Adoption, ATakeOverStoppedAfterItsTagWriteIsFinishedOrGivenBack) {
    const std::string source = "zizizoz-5rc001";
    for (const bool resumed : {true, false}) {
        SCOPED_TRACE(resumed ? "resumed" : "torn down");
        EngineWorld w;
        const json source_plan = plan_of(
            {apply::resources::step("bucket", Kind::bucket, json{{"name", source + "-lake"}}, {})},
            source);
        ASSERT_TRUE(w.apply(source_plan));
        const std::string bucket = *w.state(source).resources[0].provider_id;
        const auto sources_tags = w.cloud.find(bucket)->tags;
        ASSERT_EQ(sources_tags.at("dizazuzaviru:install"), source);
        const auto counted = [&] {
            apply::Engine engine(w.cloud, w.store);
            auto listing = engine.census_with(source, {});
            EXPECT_TRUE(listing) << listing.error().message();
            std::vector<std::string> out;
            for (const auto& row : (*listing)["resources"]) {
                out.push_back(row["id"].get<std::string>());
            }
            return out;
        };
        ASSERT_EQ(counted(), std::vector<std::string>{bucket});

        const json plan = plan_of({adopting(
            apply::resources::step("bucket", Kind::bucket, json{{"name", source + "-lake"}}, {}),
            apply::resources::take_over_block(source, bucket))});
        w.cloud.fail("adopt", apply::provider::unavailable("the connection closed"));
        ASSERT_FALSE(w.apply(plan));
        // The tags as the take-over's write left them before its answer was lost.
        auto written = sources_tags;
        written["dizazuzaviru:install"] = "zizizoz-ab12cd";
        written["dizazuzaviru:token"] = bucket;
        w.cloud.seed(Kind::bucket, bucket, written);
        const auto begun = w.state().resources[0];
        EXPECT_EQ(begun.status, Status::creating);
        EXPECT_EQ(begun.adopted_from, source);
        EXPECT_EQ(begun.found_tags,
                  (std::map<std::string, std::string>(sources_tags.begin(), sources_tags.end())));
        EXPECT_EQ(w.state(source).resources[0].status, Status::created);
        EXPECT_EQ(counted(), std::vector<std::string>{bucket});

        if (resumed) {
            auto done = w.apply(plan);
            ASSERT_TRUE(done) << done.error().message();
            EXPECT_EQ(w.state().resources[0].status, Status::created);
            EXPECT_FALSE(w.state().resources[0].found_tags);
            EXPECT_EQ(w.state(source).resources[0].status, Status::transferred);
            EXPECT_EQ(w.cloud.find(bucket)->tags.at("dizazuzaviru:install"), "zizizoz-ab12cd");
            continue;
        }
        auto down = w.teardown({.confirm = "zizizoz-ab12cd"});
        ASSERT_TRUE(down) << down.error().message();
        EXPECT_EQ((*down)["complete"], true);
        EXPECT_EQ((*down)["foreign"], json::array());
        EXPECT_EQ((*down)["resources"][0]["status"], "released");
        EXPECT_EQ((*down)["resources"][0]["note"],
                  fmt::format("bucket was being taken over from {0} when its run stopped; {0}'s "
                              "tags were put back on it and it is left standing as {0}'s",
                              source));
        EXPECT_EQ(calls_of(w.cloud, "delete"), 0);
        EXPECT_EQ(w.cloud.find(bucket)->tags, sources_tags);
        EXPECT_EQ(w.state().resources[0].status, Status::planned);
        EXPECT_EQ(w.state(source).resources[0].status, Status::created);
        EXPECT_EQ(counted(), std::vector<std::string>{bucket});
    }
}

// An adoption writes the same tags for every store of the install id, so a state that only
// adopted shows nothing of whose installation stands: its resume lists under the install id as
// a fresh apply does, and is refused beside another store's installation before its adoption
// writes anything again.
TEST(Adoption, AStateThatOnlyAdoptedIsRefusedBesideAnotherStoresInstallation) {
    EngineWorld w;
    w.cloud.seed(Kind::hosted_zone, "Z123", {{"owner", "operator"}});
    const auto plan_with = [](const std::string& volume_token) {
        json plan = plan_of(
            {adopting(apply::resources::step("zone", Kind::hosted_zone,
                                             json{{"name", "example.org"}}, {}),
                      apply::resources::standing_block("ZONE_ID", "Z123")),
             apply::resources::step("data-volume", Kind::data_volume, json{{"size_gb", 8}}, {})});
        plan["resources"][1]["client_token"] = volume_token;
        return plan;
    };
    // This store's run adopted the zone and stopped before its volume.
    const json mine = plan_with("zizizoz-ab12cd-data-volume-mine");
    w.cloud.fail("create", apply::provider::unavailable("the connection closed"));
    ASSERT_FALSE(w.apply(mine));
    ASSERT_EQ(w.state().resources[0].status, Status::adopted);
    ASSERT_EQ(w.state().resources[1].status, Status::creating);
    const auto stopped = records_of(w.state());

    // Another store of the id then builds the same plan under its own tokens; its fresh listing
    // does not show the zone, as an AWS listing never shows the default network an estate adopts.
    w.cloud.hide_from_next_listing("Z123");
    TempDir other_dir;
    apply::state::Store other(other_dir.path(), w.clock);
    auto theirs = apply::plan_file::plan_from_json(plan_with("zizizoz-ab12cd-data-volume-theirs"));
    ASSERT_TRUE(theirs) << theirs.error().message();
    apply::Engine engine(w.cloud, other);
    ASSERT_TRUE(engine.apply(*theirs, {}));

    const auto adopts = calls_of(w.cloud, "adopt");
    const auto creates = calls_of(w.cloud, "create");
    auto refused = w.apply(mine);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("were made by no record of this store's state"),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(calls_of(w.cloud, "adopt"), adopts);
    EXPECT_EQ(calls_of(w.cloud, "create"), creates);
    EXPECT_EQ(records_of(w.state()), stopped);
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
