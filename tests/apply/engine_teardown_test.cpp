// Teardown against the in-memory cloud: what it removes, keeps, releases and refuses, how it
// stops and resumes, and that nothing of the installation stands after an interrupted apply.
#include "apply/engine.hpp"
#include "base/digest.hpp"
#include "documents/schema.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <map>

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
    const auto listed_by_apply = calls_of(w.cloud, "list-by-tag");
    for (const auto& confirm : {std::string("ZIZIZOZ-AB12CD"), std::string("zizizoz-ab12c")}) {
        auto refused = w.teardown({.confirm = confirm});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(std::holds_alternative<error::Error::DataBearing>(refused.error().value()));
        EXPECT_NE(refused.error().message().find("(data-volume, bucket)"), std::string::npos);
    }
    EXPECT_EQ(calls_of(w.cloud, "list-by-tag"), listed_by_apply);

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

    // A snapshot the policy made from the volume carries the volume's tags, its token among them.
    w.cloud.seed(
        Kind::snapshot, "snap-1",
        {{"dizazuzaviru:install", "zizizoz-ab12cd"},
         {"dizazuzaviru:resource", "data-volume"},
         {"dizazuzaviru:token", *apply::state::find_record(w.state(), "data-volume")->token}});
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
    EXPECT_EQ((*stopped)["resume_command"],
              "dizazuzaviru teardown zizizoz-ab12cd --confirm zizizoz-ab12cd");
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

// A look-up by id that answers "not there" for a resource this teardown's own listing holds is
// never taken at its word: the record stays created (the installation still owns what it
// holds, so nothing of it turns foreign), its row fails saying why, the walk ends there as at a
// failed delete, and the next teardown, whose look-up answers honestly, removes it.
TEST(Teardown, ALookUpThatSaysGoneWhileTheListingHoldsItNeverDisownsTheRecord) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    const std::string address = *apply::state::find_record(w.state(), "elastic-ip")->provider_id;
    w.cloud.absent_to_probes(address);
    auto stopped = w.teardown(confirmed);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE((*stopped)["complete"].get<bool>());
    EXPECT_EQ(statuses(*stopped).back(), "elastic-ip:failed");
    const std::string message =
        fmt::format("the look-up by id answered that elastic-ip {} is not there, though this "
                    "teardown's listing holds it; the record is kept as it is and nothing of it "
                    "was deleted",
                    address);
    EXPECT_EQ((*stopped)["resources"].back()["error"], message);
    EXPECT_NE(w.log().find("elastic-ip: " + message), std::string::npos);
    EXPECT_EQ(apply::state::find_record(w.state(), "elastic-ip")->status,
              apply::state::Status::created);
    EXPECT_EQ(apply::state::find_record(w.state(), "security-group")->status,
              apply::state::Status::created);
    EXPECT_NE(w.cloud.find(address), nullptr);
    EXPECT_EQ(calls_of(w.cloud, "delete"), 3); // the three records walked before it

    // Still this installation's own: nothing is foreign, and the honest teardown removes it.
    apply::Engine engine(w.cloud, w.store);
    const auto listing = engine.census_with(plan_install, {});
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(listing->value("foreign", json::array()), json::array()) << listing->dump(1);
    EXPECT_EQ((*listing)["by_kind"]["elastic-ip"], 1);
    w.cloud.absent_to_probes("");
    auto resumed = w.teardown(confirmed);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE((*resumed)["complete"].get<bool>());
    EXPECT_EQ(statuses(*resumed).front(), "elastic-ip:deleted");
    EXPECT_TRUE(w.cloud.under_install(plan_install).empty());
}

// A second store of the same install id whose fresh apply was refused holds a state of planned
// records only: its bucket record even carries the bucket's name as its token, as the first
// store's does. It made nothing, so it holds nothing: its teardown removes nothing of the first
// store's, says so on every row and is complete with all of it left under the tag, and its
// census counts none of it.
TEST(Teardown, AStateThatMadeNothingRemovesNothingAndNamesAllOfItAsForeign) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    const auto standing = w.cloud.under_install(plan_install);
    TempDir other_dir;
    apply::state::Store other(other_dir.path(), w.clock);
    auto theirs = shape_b_plan();
    for (auto& resource : theirs["resources"]) {
        if (resource["kind"] != "bucket") {
            resource["client_token"] = resource["client_token"].get<std::string>() + "-theirs";
        }
    }
    auto typed = apply::plan_file::plan_from_json(theirs);
    ASSERT_TRUE(typed) << typed.error().message();
    apply::Engine engine(w.cloud, other);
    auto refused_apply = engine.apply(*typed, {});
    ASSERT_FALSE(refused_apply);
    EXPECT_NE(refused_apply.error().message().find("were made by no record of this store's state"),
              std::string::npos)
        << refused_apply.error().message();
    auto planned = other.load_state(plan_install);
    ASSERT_TRUE(planned && *planned);
    ASSERT_TRUE(apply::state::nothing_made(**planned));

    auto refused = engine.teardown(**planned, confirmed);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<error::Error::Foreign>(refused.error().value()));
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep data" : "remove data");
        auto left = engine.teardown(
            **planned, {.confirm = plan_install, .keep_data = keep, .leave_foreign = true});
        ASSERT_TRUE(left) << left.error().message();
        EXPECT_TRUE((*left)["complete"].get<bool>());
        EXPECT_EQ((*left)["left_under_tag"], standing.size());
        EXPECT_EQ((*left)["foreign"].size(), standing.size());
        for (const auto& row : (*left)["resources"]) {
            EXPECT_EQ(row["status"], "foreign") << row;
            EXPECT_NE(row.value("note", "").find("its state made nothing"), std::string::npos)
                << row;
        }
        EXPECT_EQ(w.cloud.under_install(plan_install).size(), standing.size());
    }
    EXPECT_EQ(calls_of(w.cloud, "delete"), 0);
    auto census = engine.census_with(plan_install, {});
    ASSERT_TRUE(census) << census.error().message();
    EXPECT_EQ((*census)["count"], 0);
    EXPECT_EQ((*census)["foreign"].size(), standing.size());
    // The first store's own census and teardown count and remove all of it.
    apply::Engine first(w.cloud, w.store);
    auto mine = first.census_with(plan_install, {});
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_EQ((*mine)["count"], standing.size());
    auto down = w.teardown(confirmed);
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_TRUE((*down)["complete"].get<bool>());
    EXPECT_TRUE(w.cloud.under_install(plan_install).empty());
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
    auto wrong = w.state();
    wrong.provider = "azure";
    auto mismatch = engine.teardown(wrong, confirmed);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(),
              "the plan is for azure and the provider is aws; nothing was created or removed");
}

// A resource that carries this installation's tags and a live record's resource tag and token
// under another id than the record holds is a twin of that record's (a create sent twice): the
// teardown removes it as its own. One that carries a deleted record's is no record's.
TEST(Teardown, ATwinOfALiveRecordIsRemovedAndOneOfADeletedRecordIsForeign) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    const auto tags_of = [&](const std::string& step) {
        return w.cloud.find(*apply::state::find_record(w.state(), step)->provider_id)->tags;
    };
    w.cloud.seed(Kind::elastic_ip, "eip-twin", tags_of("elastic-ip"));
    auto done = w.teardown(confirmed);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE((*done)["complete"].get<bool>());
    EXPECT_EQ((*done)["left_under_tag"], 0);
    EXPECT_EQ(w.cloud.find("eip-twin"), nullptr);
    EXPECT_TRUE(w.cloud.under_install("zizizoz-ab12cd").empty());
    const auto rows = (*done)["resources"];
    const auto twin = std::find_if(rows.begin(), rows.end(),
                                   [](const json& r) { return r["provider_id"] == "eip-twin"; });
    ASSERT_NE(twin, rows.end());
    EXPECT_EQ((*twin)["id"], "elastic-ip");
    EXPECT_EQ((*twin)["status"], "deleted");

    // A data volume that outlived an earlier teardown under the volume record's tags is no
    // record's any more: a deleted record holds nothing (another store's installation of the id
    // carries the same tags, and for a resource known by its name the same token). It is refused
    // as foreign and never removed; left under --leave-foreign, it counts under the tag.
    const std::string volume_token = *apply::state::find_record(w.state(), "data-volume")->token;
    w.cloud.seed(Kind::data_volume, "vol-twin",
                 {{"dizazuzaviru:install", "zizizoz-ab12cd"},
                  {"dizazuzaviru:resource", "data-volume"},
                  {"dizazuzaviru:token", volume_token}});
    auto refused = w.teardown(confirmed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "teardown: 1 resource(s) under tag dizazuzaviru:install=zizizoz-ab12cd were not "
              "created by this plan: data-volume vol-twin; remove them yourself or pass "
              "--leave-foreign (nothing was removed)");
    auto left = w.teardown({.confirm = "zizizoz-ab12cd", .leave_foreign = true});
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_TRUE((*left)["complete"].get<bool>());
    EXPECT_EQ((*left)["left_under_tag"], 1);
    EXPECT_EQ(statuses(*left), std::vector<std::string>{"data-volume vol-twin:foreign"});
    EXPECT_NE(w.cloud.find("vol-twin"), nullptr);
}

// "complete" and "left_under_tag" come from a listing taken after the deletes. What the first
// listing missed and a record held is removed in the same run (once its record reads deleted, no
// later teardown would take it for its own); what no record held keeps the teardown incomplete,
// and the next one refuses it as foreign.
TEST(Teardown, WhatTheFirstListingMissedIsRemovedWhenItsOwnAndKeepsItIncompleteWhenNot) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    const auto applied = w.state();
    const auto* address = apply::state::find_record(applied, "elastic-ip");
    w.cloud.seed(Kind::elastic_ip, "eip-late", w.cloud.find(*address->provider_id)->tags);
    w.cloud.hide_from_next_listing("eip-late");
    auto stranger = w.cloud.find(*address->provider_id)->tags;
    stranger["dizazuzaviru:token"] = "zizizoz-ab12cd-elastic-ip-another-store";
    w.cloud.seed(Kind::elastic_ip, "eip-theirs", stranger);
    w.cloud.hide_from_next_listing("eip-theirs");
    const auto listed_by_apply = calls_of(w.cloud, "list-by-tag");
    auto first = w.teardown(confirmed);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(calls_of(w.cloud, "list-by-tag"), listed_by_apply + 2);
    EXPECT_EQ(w.cloud.find("eip-late"), nullptr);
    EXPECT_NE(w.log().find("delete elastic-ip eip-late (under the tags of elastic-ip, listed only "
                           "after the deletes)"),
              std::string::npos);
    EXPECT_NE(w.cloud.find("eip-theirs"), nullptr);
    EXPECT_FALSE((*first)["complete"].get<bool>());
    EXPECT_EQ((*first)["left_under_tag"], 1);
    EXPECT_EQ((*first)["resume_command"],
              "dizazuzaviru teardown zizizoz-ab12cd --confirm zizizoz-ab12cd");
    EXPECT_EQ((*first)["resources"].back()["provider_id"], "eip-theirs");
    EXPECT_EQ((*first)["resources"].back()["status"], "failed");
    EXPECT_NE(w.log().find("teardown: elastic-ip eip-theirs still stands under the tag after the "
                           "deletes"),
              std::string::npos);
    EXPECT_NE(w.log().find("teardown: stopped (1 under the tag)"), std::string::npos);

    auto second = w.teardown(confirmed);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("were not created by this plan: elastic-ip "
                                            "eip-theirs;"),
              std::string::npos)
        << second.error().message();
    auto third = w.teardown({.confirm = "zizizoz-ab12cd", .leave_foreign = true});
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_TRUE((*third)["complete"].get<bool>());
    EXPECT_EQ((*third)["left_under_tag"], 1);
    EXPECT_NE(w.cloud.find("eip-theirs"), nullptr);
}

// A bucket stands from its first request on, and its tags come with a later one: a create
// stopped in between leaves it untagged, and the teardown finds it by the name its step planned.
TEST(Teardown, ABucketMadeBeforeItsTagsIsFoundByItsPlannedName) {
    EngineWorld w;
    w.cloud.break_off_create(Kind::bucket, false);
    ASSERT_FALSE(w.apply(shape_b_plan()));
    ASSERT_EQ(w.cloud.resources().size(), 7u); // six steps and the bucket, which has no tag
    auto done = w.teardown(confirmed);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE((*done)["complete"].get<bool>());
    EXPECT_TRUE(w.cloud.resources().empty());
    EXPECT_EQ(apply::state::find_record(w.state(), "bucket")->status,
              apply::state::Status::deleted);
    EXPECT_NE(w.log().find("probe-by-id bucket zizizoz-ab12cd-lake"), std::string::npos);
}

// A failed create whose resource its rollback did not see (a bucket whose tagging and whose
// look-up by name were both refused; a hosted zone made before its tags, found only by the
// caller reference its token is) leaves a failed record and no leftover: the teardown still
// looks for it, by its token and its planned name, asks for the confirmation a data-bearing one
// needs, and removes it, so "complete" and "left_under_tag" tell the truth. A failed record of
// which nothing stands gets no row and stays as it is.
TEST(Teardown, WhatAFailedCreateLeftWhereItsRollbackCouldNotSeeIsRemoved) {
    using apply::resources::step;
    struct Case {
        Kind kind;
        apply::resources::Step made;
        MemoryProvider::Left left;
        bool data_bearing;
    };
    const Case cases[] = {
        {Kind::bucket, step("bucket", Kind::bucket, json{{"name", "zizizoz-ab12cd-lake"}}, {}),
         MemoryProvider::Left::untagged, true},
        {Kind::hosted_zone, step("zone", Kind::hosted_zone, json{{"name", "example.net"}}, {}),
         MemoryProvider::Left::by_token, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(apply::resources::to_text(c.kind));
        EngineWorld w;
        const json plan =
            plan_of({c.made, step("later", Kind::security_group, json::object(), {c.made.id})});
        w.cloud.half_make(c.kind, "its tagging was refused", 1, c.left);
        w.cloud.fail("probe-by-id", "Forbidden", std::string("403"), Kind::bucket);
        ASSERT_TRUE(w.apply(plan));
        ASSERT_EQ(w.cloud.resources().size(), 1u) << "the rollback did not see it";
        ASSERT_EQ(w.state().resources[0].status, apply::state::Status::failed);
        ASSERT_TRUE(w.state().resources[0].leftover_ids.empty());

        if (c.data_bearing) {
            auto refused = w.teardown({});
            ASSERT_FALSE(refused);
            EXPECT_NE(refused.error().message().find("data-bearing resources (bucket)"),
                      std::string::npos);
        }
        auto done = w.teardown(confirmed);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_TRUE((*done)["complete"].get<bool>()) << done->dump(2);
        EXPECT_EQ((*done)["left_under_tag"], 0);
        EXPECT_TRUE(w.cloud.resources().empty());
        EXPECT_EQ(statuses(*done), std::vector<std::string>{c.made.id + ":deleted"});
        EXPECT_EQ(w.state().resources[0].status, apply::state::Status::deleted);
        // The step that never ran has nothing standing: no row, and its record is as it was.
        EXPECT_EQ(w.state().resources[1].status, apply::state::Status::planned);
    }

    // A failed create that made nothing.
    EngineWorld w;
    w.cloud.fail("create", "BucketAlreadyExists", std::nullopt, Kind::bucket);
    const json plan =
        plan_of({step("bucket", Kind::bucket, json{{"name", "zizizoz-ab12cd-lake"}}, {})});
    ASSERT_TRUE(w.apply(plan));
    auto done = w.teardown(confirmed);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE((*done)["complete"].get<bool>());
    EXPECT_TRUE((*done)["resources"].empty()) << done->dump(2);
    EXPECT_EQ(w.state().resources[0].status, apply::state::Status::failed);
}

// What a failed create left may not be readable at teardown (its token refused, its listing
// denied): the record stays as it is with a failed row, the rest is torn down, and the teardown
// is not complete until one that can read it finds nothing.
TEST(Teardown, AFailedCreateWhoseLookupFailsWaitsAndTheRestIsTornDown) {
    using apply::resources::step;
    EngineWorld w;
    w.cloud.fail("create", "AccessDenied", std::nullopt, Kind::hosted_zone);
    const json plan =
        plan_of({step("group", Kind::security_group, json::object(), {}),
                 step("zone", Kind::hosted_zone, json{{"name", "example.net"}}, {"group"})});
    ASSERT_TRUE(w.apply(plan));
    ASSERT_EQ(w.state().resources[1].status, apply::state::Status::failed);
    ASSERT_EQ(w.cloud.resources().size(), 1u);

    w.cloud.fail("probe-by-token", "AccessDenied: ListHostedZones", std::string("403"),
                 Kind::hosted_zone);
    auto first = w.teardown(confirmed);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE((*first)["complete"].get<bool>()) << first->dump(2);
    EXPECT_EQ(statuses(*first), (std::vector<std::string>{"zone:failed", "group:deleted"}));
    EXPECT_NE((*first)["resources"][0].value("error", "").find("ListHostedZones"),
              std::string::npos)
        << first->dump(2);
    EXPECT_TRUE(w.cloud.resources().empty());
    EXPECT_EQ(w.state().resources[1].status, apply::state::Status::failed);

    auto again = w.teardown(confirmed);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE((*again)["complete"].get<bool>()) << again->dump(2);
}

// A volume attachment or an address association carries no tags: one whose record still says
// "creating" is looked up by the ids it joins and undone before its record is marked deleted,
// so the volume and the address behind it can go too.
TEST(Teardown, AStandingAttachmentIsUndoneBeforeItsRecordIsMarkedDeleted) {
    using apply::resources::step;
    namespace ref = apply::resources::references;
    const json plan = plan_of({
        step("instance", Kind::instance, json{{"user_data", "zizizoz-vm-b"}}, {}),
        step("data-volume", Kind::data_volume, json{{"size_gb", 100}}, {"instance"},
             json{{"resource", "ebs-gp3"}, {"monthly_cents", 960}}),
        step("volume-attachment", Kind::volume_attachment,
             json{{"volume_id", ref::to("data-volume")}, {"instance_id", ref::to("instance")}},
             {"data-volume", "instance"}),
        step("elastic-ip", Kind::elastic_ip, json::object(), {}),
        step("address-association", Kind::address_association,
             json{{"allocation_id", ref::to("elastic-ip")}, {"instance_id", ref::to("instance")}},
             {"elastic-ip", "instance"}),
    });
    for (const std::size_t stop : {3u, 5u}) {
        const std::string joined = stop == 3 ? "volume-attachment" : "address-association";
        SCOPED_TRACE(joined);
        EngineWorld w;
        w.cloud.tagless(Kind::volume_attachment);
        w.cloud.tagless(Kind::address_association);
        ASSERT_FALSE(w.apply(plan, {.kill_after = stop}));
        ASSERT_EQ(apply::state::find_record(w.state(), joined)->status,
                  apply::state::Status::creating);
        auto done = w.teardown(confirmed);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_TRUE((*done)["complete"].get<bool>()) << done->dump();
        EXPECT_TRUE(w.cloud.resources().empty());
        for (const auto& r : w.state().resources) {
            EXPECT_TRUE(r.status == apply::state::Status::deleted
                        || r.status == apply::state::Status::planned)
                << r.id;
        }
        const auto rows = (*done)["resources"];
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const json& r) { return r["id"] == joined; });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ((*row)["status"], "deleted");
    }
}

// Shape b with a tunnel and its direct record, whose steps name the secret cf_api_token as
// their Cloudflare API token.
json plan_with_tunnel() {
    auto steps = shape_b_steps();
    steps.push_back(apply::resources::step(
        "overlay-erp-tunnel", Kind::tunnel,
        json{{"token", "cf_api_token"}, {"name", "zizizoz-ab12cd-erp-tunnel"}}, {"box-ready"}));
    steps.push_back(apply::resources::step("overlay-erp-tunnel-direct", Kind::tunnel_record,
                                           json{{"token", "cf_api_token"}, {"zone", "z-1"}},
                                           {"overlay-erp-tunnel"}));
    return plan_of(steps);
}

// The provider learns which answer is each Cloudflare step's token from the plan's steps alone,
// and from the state which ids each step's record holds, so that a token goes only with its own
// step's resources: the apply names the steps before its first call, the teardown with the ids.
TEST(Teardown, NamesEachCloudflareStepWithItsSecretAndTheIdsItsRecordHolds) {
    EngineWorld w;
    const apply::provider::Secrets answers = {{"cf_api_token", "cf-secret"},
                                              {"vpn_tunnel_psk", "psk"}};
    ASSERT_TRUE(w.apply(plan_with_tunnel(), {.secrets = answers}));
    const auto named = [&] {
        std::vector<std::string> out;
        for (const auto& step :
             w.cloud.cloudflare_named().value_or(std::vector<apply::provider::CloudflareStep>{})) {
            out.push_back(
                fmt::format("{}={} {}", step.step, step.secret, fmt::join(step.provider_ids, ",")));
        }
        return out;
    };
    EXPECT_EQ(named(), (std::vector<std::string>{"overlay-erp-tunnel=cf_api_token ",
                                                 "overlay-erp-tunnel-direct=cf_api_token "}));
    std::map<std::string, std::string> held;
    for (const auto& record : w.state().resources) {
        held[record.id] = record.provider_id.value_or("");
    }
    auto done = w.teardown({.confirm = plan_install, .secrets = answers});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(named(),
              (std::vector<std::string>{
                  "overlay-erp-tunnel=cf_api_token " + held["overlay-erp-tunnel"],
                  "overlay-erp-tunnel-direct=cf_api_token " + held["overlay-erp-tunnel-direct"]}));
}

// Without the Cloudflare API token nothing of Cloudflare's can be read or removed, and nothing
// of the cloud's waits on it: each Cloudflare row fails naming the answer, with no call, the
// cloud's resources are removed, and the teardown says it is not complete and how to resume,
// with the answers; the same command with them removes the rest. A record the stopped apply left
// "creating", or whose create failed, is no exception: its tunnel may stand, so it is never
// taken for absent.
TEST(Teardown, WithoutTheCloudflareTokenTheCloudIsTornDownAndTheTunnelWaitsForTheAnswers) {
    const json plan = plan_with_tunnel();
    const apply::provider::Secrets token = {{"cf_api_token", "cf-secret"}};
    struct Case {
        std::string name;
        std::optional<std::size_t> kill_after;
        bool tunnel_fails;
        std::vector<std::string> left; // the rows of the Cloudflare records
        std::vector<Kind> standing;    // what of Cloudflare's stands after the first teardown
    };
    const std::vector<Case> cases = {
        {"applied whole",
         std::nullopt,
         false,
         {"overlay-erp-tunnel-direct:failed", "overlay-erp-tunnel:failed"},
         {Kind::tunnel, Kind::tunnel_record}},
        {"stopped after the tunnel", 10, false, {"overlay-erp-tunnel:failed"}, {Kind::tunnel}},
        // A failed create may have left its tunnel standing: without the token nobody can say.
        {"the tunnel's create failed", std::nullopt, true, {"overlay-erp-tunnel:failed"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld w;
        if (c.tunnel_fails) {
            w.cloud.fail("create", "record erp.example.com exists and is not this tunnel's",
                         std::nullopt, Kind::tunnel);
        }
        const auto applied = w.apply(plan, {.kill_after = c.kill_after, .secrets = token});
        ASSERT_EQ(applied.has_value(), !c.kill_after) << (applied ? "" : applied.error().message());
        auto stopped = w.teardown(confirmed);
        ASSERT_TRUE(stopped) << stopped.error().message();
        EXPECT_TRUE(schema::check_document(*stopped, "teardown-result"));
        EXPECT_FALSE((*stopped)["complete"].get<bool>());
        EXPECT_EQ((*stopped)["resume_command"],
                  "dizazuzaviru teardown zizizoz-ab12cd --confirm zizizoz-ab12cd --answers "
                  "<needs.json>");
        std::vector<std::string> failed;
        for (const auto& row : (*stopped)["resources"]) {
            if (row["status"] == "failed") {
                failed.push_back(row["id"].get<std::string>() + ":failed");
                const std::string what = row["kind"] == "tunnel" ? "tunnel" : "direct-reach record";
                EXPECT_EQ(row["error"],
                          fmt::format("no Cloudflare API token: the secret \"cf_api_token\" was "
                                      "not handed to this teardown, so the {} of {} is left "
                                      "as it stands; pass --answers <needs.json> with "
                                      "overlay_answers.cf_api_token to remove it",
                                      what, row["id"].get<std::string>()));
            }
        }
        EXPECT_EQ(failed, c.left) << stopped->dump(2);
        // The cloud's resources are gone; Cloudflare's stand, never asked about.
        std::vector<Kind> standing;
        for (const auto& r : w.cloud.under_install(plan_install)) {
            standing.push_back(r.kind);
        }
        std::ranges::sort(standing);
        EXPECT_EQ(standing, c.standing);
        EXPECT_NE(
            w.log().find("overlay-erp-tunnel: left as it stands, no Cloudflare API token (the "
                         "secret \"cf_api_token\" was not handed to this teardown)"),
            std::string::npos);

        auto resumed = w.teardown({.confirm = plan_install, .secrets = token});
        ASSERT_TRUE(resumed) << resumed.error().message();
        EXPECT_TRUE((*resumed)["complete"].get<bool>()) << resumed->dump(2);
        EXPECT_EQ((*resumed)["left_under_tag"], 0);
        EXPECT_TRUE(w.cloud.under_install(plan_install).empty());
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::engine_teardown_test
