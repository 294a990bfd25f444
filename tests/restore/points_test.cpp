// The pieces backup and restore share, and both through the in-memory cloud: the bucket at a
// past moment, the point ids, the records and the bucket a plan names, the snapshot wait, and
// the refusals of a restore in their order, each before anything is planned or created.
#include "plans/plan_document.hpp"
#include "resources/resources.hpp"
#include "restore/backup.hpp"
#include "restore/points.hpp"
#include "restore/restore.hpp"
#include "store/state.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"
#include "support/plan_inputs.hpp"
#include "support/tempdir.hpp"
#include "verbs.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::restore::points_test {
namespace {

using nlohmann::json;
using resources::CopyObject;
using resources::Kind;

json version(std::string key, std::string id, std::string modified, bool marker = false,
             std::uint64_t size = 10) {
    return json{{"key", std::move(key)},
                {"version_id", std::move(id)},
                {"last_modified", std::move(modified)},
                {"size", size},
                {"is_latest", true},
                {"delete_marker", marker}};
}

TEST(ViewAt, TheNewestVersionOfEachKeyAtTheMomentInKeyOrder) {
    const std::vector<json> listing = {
        version("p/b", "b2", "2026-01-10T00:00:05Z"),
        version("p/b", "b1", "2026-01-10T00:00:01Z"),
        version("p/a", "a1", "2026-01-10T00:00:00Z", false, 7),
        // Written after the moment: not yet there.
        version("p/a", "a2", "2026-01-10T00:00:09Z"),
        // Removed at the very second it was written: gone at the moment.
        version("p/c", "c1", "2026-01-10T00:00:02Z"),
        version("p/c", "m1", "2026-01-10T00:00:02Z", true),
        // A key whose newest version at the moment is a delete marker, written back later.
        version("p/d", "d1", "2026-01-10T00:00:01Z"),
        version("p/d", "m2", "2026-01-10T00:00:03Z", true),
        version("p/d", "d2", "2026-01-10T00:00:08Z"),
        json{{"key", 5}, {"last_modified", "2026-01-10T00:00:00Z"}},
        json{{"key", "p/e"}, {"version_id", "e1"}, {"last_modified", "yesterday"}},
    };
    struct Case {
        const char* moment;
        std::vector<CopyObject> want;
    };
    const Case cases[] = {
        {"2026-01-10T00:00:05Z", {{"p/a", "a1", 7}, {"p/b", "b2", 10}}},
        {"2026-01-10T00:00:01Z", {{"p/a", "a1", 7}, {"p/b", "b1", 10}, {"p/d", "d1", 10}}},
        {"2026-01-09T00:00:00Z", {}},
        // A moment that does not read takes every key's newest version.
        {"not a time", {{"p/a", "a2", 10}, {"p/b", "b2", 10}, {"p/d", "d2", 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        EXPECT_EQ(view_at(listing, c.moment), c.want);
    }
}

TEST(PointPieces, RecordsBucketsIdsAndTheWait) {
    const auto record = [](const char* id, state::Status status, state::Text provider_id) {
        state::Record r;
        r.id = id;
        r.status = status;
        r.provider_id = std::move(provider_id);
        return r;
    };
    state::State state;
    state.resources = {record("bucket", state::Status::adopted, "old"),
                       record("bucket", state::Status::created, "new"),
                       record("data-volume", state::Status::created, std::nullopt),
                       record("data-volume", state::Status::created, "vol-late")};
    EXPECT_EQ(created_id(state, "bucket"), "new");
    EXPECT_EQ(created_id(state, "data-volume"), std::nullopt);
    EXPECT_EQ(created_id(state, "instance"), std::nullopt);
    EXPECT_EQ(created_id(state::State{}, "bucket"), std::nullopt);

    plan_file::Plan bare_plan;
    plan_file::Resource bucket;
    bucket.kind = Kind::bucket;
    bare_plan.resources = {bucket};
    const auto bare = bucket_of(bare_plan);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, "");
    EXPECT_EQ(bare->noncurrent_days, 7u);
    EXPECT_FALSE(bare->versioning);
    plan_file::Plan shape_a_plan;
    shape_a_plan.install_id = "db-1a2b3c";
    shape_a_plan.alternative = {{"shape", "a"}};
    const auto shape_a = bucket_of(shape_a_plan);
    ASSERT_FALSE(shape_a);
    EXPECT_EQ(shape_a.error().message(),
              "plan/v1 is not valid: install db-1a2b3c has no bucket in its plan (shape a): "
              "backup and restore are shape (b) operations on aws");

    const json versions = json::array({{{"key", "k"}, {"version_id", "v"}}});
    const std::string first = point_id("db-1a2b3c", "nightly", versions, {});
    ASSERT_EQ(first.size(), 9u);
    EXPECT_EQ(first.substr(3),
              state::sha256_of(
                  json{{"install", "db-1a2b3c"}, {"label", "nightly"}, {"versions", versions}})
                  .substr(0, 6));
    std::vector<state::RestorePoint> points(1);
    points[0].id = record_fields::given(first);
    EXPECT_EQ(point_id("db-1a2b3c", "nightly", versions, points), first + "-2");
    points.emplace_back().id = record_fields::given(first + "-2");
    EXPECT_EQ(point_id("db-1a2b3c", "nightly", versions, points), first + "-3");
    EXPECT_NE(point_id("db-1a2b3c", "", versions, points).substr(0, 9), first);

    struct Wait {
        std::optional<std::string> value;
        std::uint64_t seconds;
    };
    const Wait waits[] = {{std::nullopt, 1500},
                          {"abc", 1500},
                          {"-5", 1500},
                          {"", 1500},
                          {"+30", 30},
                          {"0", 0},
                          {"99999999999999999999", 1500}};
    for (const auto& w : waits) {
        std::map<std::string, std::string> vars;
        if (w.value) {
            vars["DIZAZUZAVIRU_SNAPSHOT_WAIT_SECS"] = *w.value;
        }
        EXPECT_EQ(snapshot_wait_seconds(env::from_map(vars)), w.seconds) << w.value.value_or("-");
    }
}

// A shape (b) installation applied in the in-memory cloud, whose bucket is versioned and holds
// the box's objects.
struct Applied {
    testkit::EngineWorld world;
    std::string bucket;

    Applied() {
        auto steps = testkit::shape_b_steps();
        for (auto& s : steps) {
            if (s.kind == Kind::bucket) {
                s.params["versioning"] = true;
                s.params["prefix"] = "zz";
                s.params["noncurrent_days"] = 7;
            }
        }
        const json plan = testkit::plan_of(steps);
        auto applied = world.apply(plan);
        EXPECT_TRUE(applied) << applied.error().message();
        auto state = world.store.load_state(testkit::plan_install);
        bucket = *created_id(**state, "bucket");
        world.cloud.set_versions(bucket,
                                 {version("zz/dizazuzaviru/key", "k1", "2026-01-10T00:00:00Z"),
                                  version("zz/other", "o1", "2026-01-09T00:00:00Z")});
    }

    std::expected<json, error::Error> backup(std::optional<std::string> label = std::nullopt) {
        Engine engine(world.cloud, world.store);
        return restore::backup(engine, testkit::plan_install, label, env::from_map({}));
    }
};

TEST(Backup, RecordsTheCurrentVersionsAndATaggedSnapshotOnce) {
    Applied a;
    const auto first = a.backup("nightly");
    ASSERT_TRUE(first) << first.error().message();
    const json& point = (*first)["point"];
    EXPECT_EQ(point["versions"], json::parse(R"([{"key": "zz/dizazuzaviru/key",
        "last_modified": "2026-01-10T00:00:00Z", "size": 10, "version_id": "k1"}])"));
    EXPECT_EQ(point["prefix"], "zz");
    EXPECT_EQ(point["snapshot"]["state"], "completed");
    // The memory cloud gives no start time: the point stands at its newest version.
    EXPECT_EQ(point["at"], "2026-01-10T00:00:00Z");
    EXPECT_EQ((*first)["line"].get<std::string>().find("backup: point "
                                                       + point["id"].get<std::string>()
                                                       + " of zizizoz-ab12cd at "
                                                         "2026-01-10T00:00:00Z \u2014 1 object "
                                                         "version(s) under "),
              0u);
    const auto second = a.backup("nightly");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["point"]["id"], point["id"].get<std::string>() + "-2");
    const auto state = a.world.store.load_state(testkit::plan_install);
    EXPECT_EQ((**state).restore_points->size(), 2u);
}

TEST(Backup, RefusalsLeaveTheStateAsItWas) {
    Applied a;
    const auto path = *a.world.store.state_path(testkit::plan_install);
    const std::string before = testkit::slurp(path);
    a.world.cloud.set_versions(a.bucket,
                               {version("zz/dizazuzaviru/key", "m", "2026-01-10T00:00:00Z", true)});
    const auto none = a.backup();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "backup is not valid: install zizizoz-ab12cd: no object under " + a.bucket
                  + "/zz/dizazuzaviru/ (the restore key a (b) first boot uploads, the catalog "
                    "archives the sync timer writes); the box has not completed its first boot, "
                    "or this is not a (b) install's bucket");
    a.world.cloud.fail("snapshot-create", "throttled");
    a.world.cloud.set_versions(a.bucket,
                               {version("zz/dizazuzaviru/key", "k1", "2026-01-10T00:00:00Z")});
    const auto failed = a.backup();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("snapshot-create: "))
        << failed.error().message();
    EXPECT_EQ(testkit::slurp(path), before);
}

// A point names the release the box runs: while the last upgrade is unfinished that is its
// artifact_on_vm, and where its swap may have run without its result read back the backup is
// refused before anything is listed.
TEST(Backup, NamesTheReleaseTheBoxRunsWhileAnUpgradeIsUnfinished) {
    const auto entry = [](const char* id, const char* status, int exit) {
        return json{{"id", id}, {"status", status}, {"exit", exit}};
    };
    const json stop = entry("upgrade-2-stop", "created", 0);
    const json steps_to_migrate = json::array(
        {entry("upgrade-1-fetch", "created", 0), stop, entry("upgrade-3-swap", "created", 0),
         entry("upgrade-4-start", "created", 0), entry("upgrade-5-migrate", "failed", 1)});
    struct Case {
        const char* name;
        json upgrades; // null: none recorded
        std::optional<std::string> release;
        bool known;
    };
    const auto record = [](const char* status, const char* on_vm, json steps,
                           json failed = nullptr) {
        return json::array({{{"from", "1.5.7.18"},
                             {"to", "1.5.7.20"},
                             {"status", status},
                             {"artifact_on_vm", on_vm},
                             {"failed_step", std::move(failed)},
                             {"steps", std::move(steps)}}});
    };
    const Case cases[] = {
        {"no upgrade", nullptr, "1.5.7.18", true},
        {"a completed upgrade", record("complete", "1.5.7.20", steps_to_migrate), "1.5.7.18", true},
        {"failed at its migrate",
         record("failed", "1.5.7.20", steps_to_migrate, "upgrade-5-migrate"), "1.5.7.20", true},
        {"failed at its stop",
         record("failed", "1.5.7.18",
                json::array(
                    {entry("upgrade-1-fetch", "created", 0), entry("upgrade-2-stop", "failed", 1)}),
                "upgrade-2-stop"),
         "1.5.7.18", true},
        {"its swap exited without swapping",
         record("failed", "1.5.7.18",
                json::array({entry("upgrade-1-fetch", "created", 0), stop,
                             entry("upgrade-3-swap", "failed", 4)}),
                "upgrade-3-swap"),
         "1.5.7.18", true},
        {"its swap's call failed",
         record("failed", "1.5.7.18",
                json::array({entry("upgrade-1-fetch", "created", 0), stop,
                             entry("upgrade-3-swap", "failed", -1)}),
                "upgrade-3-swap"),
         std::nullopt, false},
        {"its run ended after the stop",
         record("running", "1.5.7.18", json::array({entry("upgrade-1-fetch", "created", 0), stop})),
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Applied a;
        const auto path = *a.world.store.state_path(testkit::plan_install);
        json doc = json::parse(testkit::slurp(path));
        doc["zizizoz_version"] = "1.5.7.18";
        if (!c.upgrades.is_null()) {
            doc["upgrades"] = c.upgrades;
        }
        std::ofstream(path, std::ios::trunc) << doc.dump(2);
        auto typed = state::state_from_json(doc);
        ASSERT_TRUE(typed) << typed.error().message();
        const auto release = box_release(*typed);
        EXPECT_EQ(release.version, c.release);
        EXPECT_EQ(release.known, c.known);

        const std::string before = testkit::slurp(path);
        const auto log = a.world.store.root() / "installs" / testkit::plan_install / "apply.log";
        const std::string log_before = testkit::slurp(log);
        const auto made = a.backup();
        if (!c.known) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message(),
                      fmt::format("backup is not valid: install zizizoz-ab12cd: its upgrade "
                                  "1.5.7.18 -> 1.5.7.20 stopped {} before the swap's result was "
                                  "read back, so the release the box runs (the one that writes "
                                  "its data) is unknown and a point could not name it; finish "
                                  "the upgrade with `dizazuzaviru upgrade --state {} --to "
                                  "1.5.7.20 --yes`, then back up; nothing was listed or recorded",
                                  doc["upgrades"][0]["failed_step"].is_string()
                                      ? "at upgrade-3-swap"
                                      : "while a step ran (its run ended)",
                                  path.string()));
            EXPECT_EQ(testkit::slurp(path), before);
            EXPECT_EQ(testkit::slurp(log), log_before);
            continue;
        }
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ((*made)["point"]["zizizoz_version"], *c.release);
        const std::string line = (*made)["line"];
        const bool unfinished = !c.upgrades.is_null() && c.upgrades[0]["status"] != "complete";
        EXPECT_EQ(line.find(fmt::format("; ZizizOZ {} (the release the box runs: its upgrade "
                                        "1.5.7.18 -> 1.5.7.20 is unfinished, and until it "
                                        "completes the state still names 1.5.7.18); expires ",
                                        *c.release))
                      != std::string::npos,
                  unfinished)
            << line;
        EXPECT_EQ(line.find(fmt::format("; ZizizOZ {}; expires ", *c.release)) != std::string::npos,
                  !unfinished)
            << line;
        // A restore installs the default release unless told another: the line names the
        // point's where it is not that one.
        const bool other = *c.release != apply::resources::release_table().front().version;
        EXPECT_TRUE(line.ends_with(fmt::format(
            "; restore with: dizazuzaviru restore --from-state zizizoz-ab12cd --point {}{} --name "
            "<new install name>",
            (*made)["point"]["id"].get<std::string>(),
            other ? " --zizizoz-version " + *c.release : std::string())))
            << line;
    }
}

// Both read the source's plan as every reader of the store does: a plan.json that is not a whole
// plan, or that names another installation, is refused in the store's own words, naming the
// file, before the cloud is asked anything or the state is written.
TEST(BackupAndRestore, TakeOnlyAWholePlanOfTheirOwnInstall) {
    Applied a;
    const auto made = a.backup();
    ASSERT_TRUE(made) << made.error().message();
    const std::string point = (*made)["point"]["id"];
    const auto plan_path = *a.world.store.plan_path(testkit::plan_install);
    const auto state_path = *a.world.store.state_path(testkit::plan_install);
    const json whole_plan = json::parse(testkit::slurp(plan_path));
    const std::string state_bytes = testkit::slurp(state_path);
    std::size_t bucket_at = 0;
    while (whole_plan["resources"][bucket_at]["kind"] != "bucket") {
        ++bucket_at;
    }
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string names;
    };
    const Case cases[] = {
        {"another install's plan", [](json& p) { p["install_id"] = "other-0a0b0c"; },
         "names install \"other-0a0b0c\" but lies in the directory of install"},
        {"a bucket whose kind is no text", [&](json& p) { p["resources"][bucket_at]["kind"] = 7; },
         fmt::format("$.resources[{}].kind", bucket_at)},
        {"no teardown order", [](json& p) { p.erase("teardown_order"); }, "teardown_order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json edited = whole_plan;
        c.edit(edited);
        std::ofstream(plan_path, std::ios::trunc) << edited.dump();
        const auto store_says = a.world.store.load_plan(testkit::plan_install);
        ASSERT_FALSE(store_says);
        const std::string refusal = store_says.error().message();
        EXPECT_NE(refusal.find(plan_path.string()), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(c.names), std::string::npos) << refusal;

        const auto calls_before = a.world.cloud.calls().size();
        const auto backed_up = a.backup();
        ASSERT_FALSE(backed_up);
        EXPECT_EQ(backed_up.error().message(), refusal);
        Engine engine(a.world.cloud, a.world.store);
        const auto restored = restore_plan(
            engine, {.source = testkit::plan_install, .point = point, .name = "copy"}, false);
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().message(), refusal);
        EXPECT_EQ(a.world.cloud.calls().size(), calls_before);
        EXPECT_EQ(testkit::slurp(state_path), state_bytes);
    }
}

TEST(Restore, RefusalsComeInTheirOrderAndPlanNothing) {
    Applied a;
    const auto made = a.backup();
    ASSERT_TRUE(made) << made.error().message();
    const std::string id = (*made)["point"]["id"];
    const auto state_path = *a.world.store.state_path(testkit::plan_install);
    const std::string state_bytes = testkit::slurp(state_path);
    const auto with_point = [&](const std::function<void(json&)>& edit) {
        json doc = json::parse(state_bytes);
        edit(doc["restore_points"][0]);
        std::ofstream(state_path, std::ios::trunc) << doc.dump();
    };
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string point;
        std::string new_name;
        std::string message;
    };
    const std::string of = " of zizizoz-ab12cd";
    const Case cases[] = {
        {"no such point", nullptr, "rp-nope", "copy",
         "install zizizoz-ab12cd has no restore point \"rp-nope\" (its points: " + id + ")"},
        // One second past the end of its window; at the end itself it still passes.
        {"expired", [](json& p) { p["at"] = "2000-01-01T00:00:00Z"; }, id, "copy",
         "restore point " + id + of + " is EXPIRED: it is from 2000-01-01T00:00:00Z"},
        {"another known release", [](json& p) { p["zizizoz_version"] = "1.5.7.19"; }, id, "copy",
         "restore point " + id + of
             + " is ZizizOZ 1.5.7.19 and this restore would install "
               "ZizizOZ 1.5.7.20; a cross-version restore is refused by name (the golden copy "
               "across "
               "versions is a known gap [D-2026-10-26-e06dd0]) \u2014 name the point's version: "
               "--zizizoz-version 1.5.7.19; nothing was created"},
        {"the source's whole id", nullptr, id, "zizizoz-ab12cd",
         "restore --name zizizoz-ab12cd: that is the SOURCE install's own name"},
        {"the source's name", nullptr, id, "zizizoz", "restore --name zizizoz: that is the SOURCE"},
        {"the snapshot is gone", [](json& p) { p["snapshot"]["id"] = "snap-none"; }, id, "copy",
         "restore point " + id + of + ": its snapshot snap-none no longer exists"},
        {"a recorded version is gone", [](json& p) { p["versions"][0]["version_id"] = "k0"; }, id,
         "copy", "restore point " + id + of + ": version k0 of zz/dizazuzaviru/key is gone from "},
        // A point that recorded nothing of the box's folder, from before the storage's objects.
        {"nothing at the point",
         [](json& p) {
             p["at"] = "2026-01-08T00:00:00Z";
             p["noncurrent_days"] = 0;
             p["versions"] = json::array();
         },
         id, "copy",
         "restore point " + id + of + ": no object of " + a.bucket
             + "/zz/ is at or before 2026-01-08T00:00:00Z; nothing to restore"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.edit) {
            with_point(c.edit);
        }
        Engine engine(a.world.cloud, a.world.store);
        const auto refused = restore_plan(
            engine, {.source = testkit::plan_install, .point = c.point, .name = c.new_name}, false);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with("restore is not valid: " + c.message))
            << refused.error().message();
        std::ofstream(state_path, std::ios::trunc) << state_bytes;
        std::error_code error;
        std::size_t installs = 0;
        for (const auto& e :
             std::filesystem::directory_iterator(a.world.store.root() / "installs", error)) {
            installs += e.path().filename() != testkit::plan_install ? 1 : 0;
        }
        EXPECT_EQ(installs, 0u);
    }

    // A new name that is no install name is refused before the source's log gets its line, so
    // no text of the operator's can forge a line there.
    const auto log_path = *a.world.store.log_path(testkit::plan_install);
    const std::string log_before = testkit::slurp(log_path);
    {
        Engine engine(a.world.cloud, a.world.store);
        const auto forged = restore_plan(
            engine,
            {.source = testkit::plan_install, .point = id, .name = "x\n2026-01-01T00:00:00Z ok"},
            false);
        ASSERT_FALSE(forged);
        EXPECT_TRUE(
            forged.error().message().starts_with("choice/v1 is not valid: install_name \"x\\n2026"))
            << forged.error().message();
        EXPECT_EQ(testkit::slurp(log_path), log_before);
    }

    // The name rule: a directory under the new name whose state holds an adopted record (none
    // created).
    const auto taken = a.world.store.root() / "installs" / "copy-0a0b0c";
    std::filesystem::create_directories(taken);
    std::ofstream(taken / "state.json") << json::parse(R"({"schema": "state/v1",
        "install_id": "copy-0a0b0c", "resources": [{"id": "vpc", "status": "adopted",
        "provider_id": "vpc-1"}]})")
                                               .dump();
    Engine engine(a.world.cloud, a.world.store);
    const auto stands =
        restore_plan(engine, {.source = testkit::plan_install, .point = id, .name = "copy"}, false);
    ASSERT_FALSE(stands);
    EXPECT_EQ(stands.error().message(),
              "restore is not valid: restore --name copy: install copy-0a0b0c already stands "
              "under that name (0 record(s) created); a restore never writes into an existing "
              "install \u2014 give the new install a new name; nothing was created");
}

// A source planned as `plan` plans it from the example needs, applied in the in-memory cloud,
// with one restore point of its box's objects.
struct PlannedSource {
    testkit::EngineWorld world;
    std::string id;
    std::string point;
    std::string bucket;
    std::string prefix;

    PlannedSource() {
        const json alternatives = testkit::advised("aws");
        const json choice = cli::choice_for(alternatives, "b", "source");
        auto plan = plan_seeded(choice, alternatives, world.store, std::nullopt,
                                std::string("0123456789abcdef"));
        EXPECT_TRUE(plan) << plan.error().message();
        id = (*plan)["install_id"];
        auto applied = world.apply(*plan);
        EXPECT_TRUE(applied && !(*applied)["resumable"].get<bool>())
            << (applied ? applied->dump() : applied.error().message());
        auto state = world.store.load_state(id);
        bucket = *created_id(**state, "bucket");
        prefix = bucket_of(testkit::typed(*plan))->prefix;
        world.cloud.set_versions(
            bucket, {version(prefix + "/dizazuzaviru/key", "k1", "2026-01-10T00:00:00Z"),
                     version(prefix + "/base/1", "b1", "2026-01-10T00:00:00Z", false, 4),
                     version(prefix + "/base/2", "b2", "2026-01-10T00:00:00Z", false, 4)});
        Engine engine(world.cloud, world.store);
        auto made = backup(engine, id, std::nullopt, env::from_map({}));
        EXPECT_TRUE(made) << made.error().message();
        point = made ? (*made)["point"]["id"].get<std::string>() : "";
    }

    std::string file(const std::string& install, const char* name) {
        return testkit::slurp(world.store.root() / "installs" / install / name);
    }

    std::expected<json, error::Error> run(bool dry_run, ApplyOptions options = {}) {
        Engine engine(world.cloud, world.store);
        return restore::restore(engine, {.source = id, .point = point, .name = "copy"}, dry_run,
                                options);
    }
};

TEST(Restore, ARunBringsTheNewInstallUpOrStopsResumablyAndLeavesTheSourceAsItWas) {
    PlannedSource s;
    const std::string plan = s.file(s.id, "plan.json");
    const std::string state = s.file(s.id, "state.json");
    const std::string log = s.file(s.id, "apply.log");

    // A dry run writes nothing of the new install, and an earlier plan under its id stays.
    const auto dry = s.run(true);
    ASSERT_TRUE(dry) << dry.error().message();
    const std::string copy = (*dry)["target"]["install_id"];
    EXPECT_FALSE(std::filesystem::exists(s.world.store.root() / "installs" / copy));
    EXPECT_EQ((*dry)["copy"]["objects"], 3);
    EXPECT_EQ((*dry)["copy"]["bytes"], 18);
    EXPECT_EQ((*dry)["downtime_estimate"]["to_select_1_seconds"], 262);
    const auto earlier = s.world.store.root() / "installs" / copy / "plan.json";
    std::filesystem::create_directories(earlier.parent_path());
    std::ofstream(earlier) << "{\"earlier\": true}";
    ASSERT_TRUE(s.run(true));
    EXPECT_EQ(testkit::slurp(earlier), "{\"earlier\": true}");
    std::filesystem::remove_all(earlier.parent_path());

    // A run whose machine cannot be made stops there, resumable and no error.
    s.world.cloud.fail("create", "InsufficientInstanceCapacity", std::nullopt, Kind::instance);
    const auto stopped = s.run(false);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ((*stopped)["apply"]["resumable"], true);
    const std::string line = (*stopped)["line"];
    EXPECT_TRUE(line.starts_with("restore: " + copy + " from point " + s.point + " of " + s.id))
        << line;
    EXPECT_NE(line.find("STOPPED at instance (dizazuzaviru apply --resume " + copy + ")"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("s from the listing to the stop;"), std::string::npos) << line;
    EXPECT_NE(s.file(copy, "apply.log")
                  .find(" restore: from point " + s.point + " of " + s.id + " at "
                        + "2026-01-10T00:00:00Z (3 object(s) to copy: 1 at the point's recorded "
                          "versions, 2 as of its second; snapshot "),
              std::string::npos)
        << s.file(copy, "apply.log");
    EXPECT_NE(line.find(" (3 object(s): 1 at the point's recorded versions, 2 as of its second) "
                        "\u2014 STOPPED"),
              std::string::npos)
        << line;

    // The same restore again, past its first create, is that run's to finish; a restore of
    // another point under the name is refused as any install standing there.
    const json copy_state = json::parse(s.file(copy, "state.json"));
    std::size_t made = 0;
    for (const auto& r : copy_state["resources"]) {
        made += r["status"] == "created" ? 1 : 0;
    }
    ASSERT_GT(made, 0u);
    const auto unfinished = s.run(false);
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error().message(),
              fmt::format("restore is not valid: restore --name copy: install {0} was begun by an "
                          "earlier restore of point {1} of {2} that stopped part-way ({3} of its "
                          "{4} record(s) created); a restore never writes into an existing "
                          "install \u2014 finish that one with `dizazuzaviru apply --resume {0}`, "
                          "or remove it with `dizazuzaviru teardown {0} --confirm {0}`; nothing "
                          "was created",
                          copy, s.point, s.id, made, copy_state["resources"].size()));
    {
        json other = copy_state;
        other["restored_from"]["point"] = "rp-000000";
        std::ofstream(s.world.store.root() / "installs" / copy / "state.json", std::ios::trunc)
            << other.dump(2);
        const auto taken = s.run(false);
        ASSERT_FALSE(taken);
        EXPECT_TRUE(taken.error().message().starts_with(
            "restore is not valid: restore --name copy: install " + copy + " already stands"))
            << taken.error().message();
        std::ofstream(s.world.store.root() / "installs" / copy / "state.json", std::ios::trunc)
            << copy_state.dump(2);
    }

    // Resumed, the new install comes up; the same name is then taken.
    Engine engine(s.world.cloud, s.world.store);
    const auto resumed = engine.apply(testkit::typed(json::parse(s.file(copy, "plan.json"))), {});
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ((*resumed)["resumable"], false) << resumed->dump();
    const auto again = s.run(false);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with(
        "restore is not valid: restore --name copy: install " + copy + " already stands"));

    // The source: the same plan and state; its log gained one list-versions line per restore.
    EXPECT_EQ(s.file(s.id, "plan.json"), plan);
    EXPECT_EQ(s.file(s.id, "state.json"), state);
    const std::string added = s.file(s.id, "apply.log").substr(log.size());
    // The refused one is refused before it reads the bucket.
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 3);
    EXPECT_NE(added.find(" (read only; for copy)\n"), std::string::npos) << added;
}

// The box's folder comes back exactly as the point recorded it, whatever was written there since,
// even in the point's own second; the rest of the prefix (the box's storage, which a point does
// not record) as it stood at the point.
TEST(Restore, CopiesTheRecordedVersionsOfTheBoxsFolderAndTheStorageAtThePoint) {
    PlannedSource s;
    const std::string at = "2026-01-10T00:00:00Z";
    s.world.cloud.set_versions(
        s.bucket, {
                      // Written again, and made, in the point's second after it was recorded.
                      version(s.prefix + "/dizazuzaviru/key", "k2", at, false, 12),
                      version(s.prefix + "/dizazuzaviru/made-since", "n1", at),
                      version(s.prefix + "/dizazuzaviru/key", "k1", at),
                      version(s.prefix + "/base/2", "b2", at, false, 4),
                      version(s.prefix + "/base/1", "b1", at, false, 4),
                      version(s.prefix + "/base/3", "b3", "2026-01-10T00:00:01Z"),
                  });
    const auto dry = s.run(true);
    ASSERT_TRUE(dry) << dry.error().message();
    json objects;
    for (const auto& r : (*dry)["plan"]["resources"]) {
        if (r["id"] == "bucket-copy") {
            objects = r["parameters"]["objects"];
        }
    }
    EXPECT_EQ(objects,
              (json::array({CopyObject{s.prefix + "/base/1", "b1", 4}.to_json(),
                            CopyObject{s.prefix + "/base/2", "b2", 4}.to_json(),
                            CopyObject{s.prefix + "/dizazuzaviru/key", "k1", 10}.to_json()})))
        << objects.dump();
    EXPECT_EQ((*dry)["copy"]["objects"], 3);
    EXPECT_EQ((*dry)["copy"]["bytes"], 18);
    // Said as it is done: one object at the point's recorded version, two as of its second.
    EXPECT_EQ((*dry)["copy"]["at_recorded_versions"], 1);
    EXPECT_EQ((*dry)["copy"]["as_of_point_second"], 2);
    EXPECT_EQ((*dry)["copy"]["how"],
              fmt::format("server-side CopyObject per object (reads the source, writes the new "
                          "bucket): 1 object(s) of the box's folder {}/dizazuzaviru/ at the "
                          "version ids the point recorded, and 2 of the rest of the prefix (the "
                          "box's storage, whose versions the point does not record) at the newest "
                          "version the bucket still holds as of the point's second {}, which may "
                          "be one written later in that second",
                          s.prefix, at));
    EXPECT_NE((*dry)["line"].get<std::string>().find(
                  ": 3 object(s) (18 bytes) to copy (1 at the point's recorded versions, 2 as of "
                  "its second), "),
              std::string::npos)
        << (*dry)["line"];
}

TEST(Restore, AFinishedRunSaysUpWithTheAddress) {
    PlannedSource s;
    const auto up = s.run(false);
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ((*up)["dry_run"], false);
    EXPECT_EQ((*up)["apply"]["resumable"], false);
    EXPECT_TRUE((*up)["restore_seconds"].is_number_unsigned()
                || (*up)["restore_seconds"].is_number_integer());
    const std::string line = (*up)["line"];
    const auto& ip = (*up)["apply"]["outputs"]["ipv4"];
    EXPECT_NE(line.find(" \u2014 UP ("), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(fmt::format("s from the listing to box-ready; the address {}); the "
                                           "source was not modified",
                                           ip.is_string() ? ip.get<std::string>() : "unread")))
        << line;
}

} // namespace
} // namespace dizazuzaviru::apply::restore::points_test
