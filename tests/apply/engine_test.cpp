// The apply run against the in-memory cloud: the step loop, resume after a stop at any call,
// rollback, the refusals before any call, derived references, post-install steps and the
// result document.
#include "apply/engine.hpp"
#include "apply/run.hpp"
#include "documents/schema.hpp"
#include "support/engine_plans.hpp"
#include "support/engine_world.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>

namespace dizazuzaviru::testkit::engine_test {
namespace {

using apply::resources::Kind;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t shape_b_changes = 9; // eight creates and one post-install run

std::size_t count(const std::vector<std::string>& calls, const std::string& op) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), op));
}

std::map<std::string, int> creates_per_token(const MemoryProvider& cloud) {
    std::map<std::string, int> out;
    for (const auto& token : cloud.create_tokens()) {
        ++out[token];
    }
    return out;
}

TEST(Apply, BuildsEveryStepThenFindsThemAgainOnTheNextRun) {
    EngineWorld w;
    const json plan = shape_b_plan();
    auto first = w.apply(plan);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(schema::check_document(*first, "apply-result"));
    EXPECT_FALSE((*first)["resumable"].get<bool>());
    EXPECT_TRUE((*first)["resume_command"].is_null());
    ASSERT_EQ((*first)["resources"].size(), 9u);
    for (const auto& row : (*first)["resources"]) {
        EXPECT_EQ(row["status"], "created") << row.dump();
    }
    const json& outputs = (*first)["outputs"];
    EXPECT_EQ(outputs["install_tag"], "dizazuzaviru:install=zizizoz-ab12cd");
    EXPECT_EQ(outputs["teardown_command"], "dizazuzaviru teardown zizizoz-ab12cd");
    EXPECT_EQ(outputs["address_id"], outputs["provider_ids"]["elastic-ip"]);
    EXPECT_EQ(outputs["ipv4"], "192.0.2.5");
    // The readiness step got the address read before its create.
    EXPECT_EQ(outputs["provider_ids"]["elastic-ip.address"], "192.0.2.5");
    // The references were resolved into what the provider was given.
    const auto* attachment = w.cloud.find(outputs["provider_ids"]["volume-attachment"]);
    ASSERT_NE(attachment, nullptr);
    EXPECT_EQ(attachment->params["volume"], outputs["provider_ids"]["data-volume"]);
    EXPECT_EQ(attachment->tags.at("dizazuzaviru:install"), "zizizoz-ab12cd");
    EXPECT_EQ(attachment->tags.at("dizazuzaviru:resource"), "volume-attachment");
    // The first run saved the plan beside the state, and the state says created.
    EXPECT_TRUE(fs::exists(w.dir.path() / "installs/zizizoz-ab12cd/plan.json"));
    EXPECT_TRUE(fs::exists(w.dir.path() / "installs/zizizoz-ab12cd/plan.md"));
    EXPECT_TRUE(fs::exists(w.dir.path()
                           / "installs/zizizoz-ab12cd/post-install/"
                             "post-install-hello.log"));
    for (const auto& r : w.state().resources) {
        EXPECT_EQ(r.status, apply::state::Status::created) << r.id;
    }

    const auto creates = count(w.cloud.calls(), "create");
    auto second = w.apply(plan);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(count(w.cloud.calls(), "create"), creates);
    EXPECT_EQ(count(w.cloud.calls(), "run-after-install"), 1u);
    for (const auto& row : (*second)["resources"]) {
        EXPECT_EQ(row["status"], "exists") << row.dump();
    }
    EXPECT_NE(w.log().find("post-install-hello: created under idempotency key \"hello-1\"; not "
                           "run again"),
              std::string::npos);
}

// The critical table: a run stopped right after any one of its cloud-changing calls, before
// that call's record, and then resumed, ends exactly where an uninterrupted run ends, with one
// create per client token.
TEST(Apply, AStopAfterAnyCallResumesToTheSameRecordsWithOneCreatePerToken) {
    const json plan = shape_b_plan();
    EngineWorld whole;
    ASSERT_TRUE(whole.apply(plan));
    const auto expected = records_of(whole.state());
    ASSERT_EQ(whole.cloud.create_tokens().size(), 8u);

    for (std::size_t n = 1; n <= shape_b_changes; ++n) {
        SCOPED_TRACE(n);
        EngineWorld w;
        auto stopped = w.apply(plan, {.kill_after = n});
        ASSERT_FALSE(stopped);
        ASSERT_TRUE(std::holds_alternative<error::Error::Interrupted>(stopped.error().value()))
            << stopped.error().message();
        EXPECT_NE(stopped.error().message().find("dizazuzaviru apply --resume zizizoz-ab12cd"),
                  std::string::npos);
        EXPECT_NE(w.log().find("interrupted after "), std::string::npos);
        // The resume finds its first resource by its token before any change: it lists nothing.
        const auto listed = count(w.cloud.calls(), "list-by-tag");
        auto resumed = w.apply(plan);
        ASSERT_TRUE(resumed) << resumed.error().message();
        EXPECT_EQ(count(w.cloud.calls(), "list-by-tag"), listed);
        EXPECT_FALSE((*resumed)["resumable"].get<bool>());
        EXPECT_EQ(records_of(w.state()), expected);
        for (const auto& [token, creates] : creates_per_token(w.cloud)) {
            EXPECT_EQ(creates, 1) << token;
        }
        EXPECT_EQ(creates_per_token(w.cloud).size(), 8u);
    }
}

// A second store of the same install id whose run made nothing that stands (its first create
// stopped before it went out, or failed and was rolled back) holds nothing of the first store's
// installation: its resume lists what stands and is refused as its fresh apply was, before any
// change, its records as they were.
TEST(Apply, AResumeWhoseStateHoldsNothingStandingIsRefusedBeforeAnyChange) {
    EngineWorld w;
    ASSERT_TRUE(w.apply(shape_b_plan()));
    TempDir other_dir;
    apply::state::Store other(other_dir.path(), w.clock);
    auto theirs = shape_b_plan();
    for (auto& resource : theirs["resources"]) {
        resource["client_token"] = resource["client_token"].get<std::string>() + "-theirs";
    }
    auto typed = apply::plan_file::plan_from_json(theirs);
    ASSERT_TRUE(typed) << typed.error().message();
    apply::Engine engine(w.cloud, other);
    ASSERT_FALSE(engine.apply(*typed, {}));
    for (const auto status : {apply::state::Status::creating, apply::state::Status::failed}) {
        SCOPED_TRACE(apply::state::to_text(status));
        auto state = other.load_state(plan_install);
        ASSERT_TRUE(state && *state);
        (*state)->resources[0].status = status;
        ASSERT_TRUE(other.save_state(**state));
        const auto creates = count(w.cloud.calls(), "create");
        const auto listed = count(w.cloud.calls(), "list-by-tag");
        auto refused = engine.apply(*typed, {});
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("were made by no record of this store's state"),
                  std::string::npos)
            << refused.error().message();
        EXPECT_EQ(count(w.cloud.calls(), "create"), creates);
        EXPECT_EQ(count(w.cloud.calls(), "list-by-tag"), listed + 1);
        auto after = other.load_state(plan_install);
        ASSERT_TRUE(after && *after);
        EXPECT_EQ(records_of(**after), records_of(**state));
    }
}

// The same table for a shape b box as the plan command writes it (the plan shipped with the
// tapes), and a teardown straight after each stopped run: nothing of the installation stands.
TEST(Apply, TheCriticalTableHoldsForAPlannedShapeBBox) {
    const json plan =
        json::parse(slurp(fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "tapes/shape-b-plan.json"));
    const std::string install = plan["install_id"].get<std::string>();
    EngineWorld whole;
    ASSERT_TRUE(whole.apply(plan));
    const auto expected = records_of(whole.state(install));
    const std::size_t changes = whole.cloud.create_tokens().size();
    ASSERT_EQ(changes, plan["resources"].size());

    for (std::size_t n = 1; n <= changes; ++n) {
        SCOPED_TRACE(n);
        {
            EngineWorld w;
            ASSERT_FALSE(w.apply(plan, {.kill_after = n}));
            auto resumed = w.apply(plan);
            ASSERT_TRUE(resumed) << resumed.error().message();
            EXPECT_FALSE((*resumed)["resumable"].get<bool>());
            EXPECT_EQ(records_of(w.state(install)), expected);
            const auto creates = creates_per_token(w.cloud);
            EXPECT_EQ(creates.size(), changes);
            for (const auto& [token, count] : creates) {
                EXPECT_EQ(count, 1) << token;
            }
        }
        {
            EngineWorld w;
            ASSERT_FALSE(w.apply(plan, {.kill_after = n}));
            auto down = w.teardown({.confirm = install}, install);
            ASSERT_TRUE(down) << down.error().message();
            EXPECT_TRUE((*down)["complete"].get<bool>());
            EXPECT_TRUE(w.cloud.under_install(install).empty());
        }
    }
}

TEST(Apply, KillAfterZeroNeverStops) {
    EngineWorld w;
    auto done = w.apply(shape_b_plan(), {.kill_after = 0});
    ASSERT_TRUE(done) << done.error().message();
}

TEST(Apply, AVanishedResourceIsMadeAgainUnderItsToken) {
    EngineWorld w;
    const json plan = shape_b_plan();
    ASSERT_TRUE(w.apply(plan));
    const std::string bucket = *w.state().resources[6].provider_id;
    ASSERT_TRUE(w.cloud.delete_resource(Kind::bucket, bucket));
    auto again = w.apply(plan);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(w.log().find("bucket: created record " + bucket + " is gone; creating again"),
              std::string::npos);
    EXPECT_EQ((*again)["resources"][6]["status"], "created");
    EXPECT_EQ(w.cloud.create_tokens().back(), *w.state().resources[6].token);
}

// A created record names its bucket by the bucket's name, which anyone may take once its own is
// gone. Another's bucket made under it (another store's of the install id, or the operator's) is
// not the record's: the next apply fails the step naming it and writes nothing into it, deletes
// nothing of it, and leaves the record as it read.
TEST(Apply, ACreatedBucketsNameTakenByAnotherIsNeverTakenAsTheRecords) {
    const json plan = shape_b_plan();
    const std::vector<std::pair<const char*, apply::resources::Tags>> cases = {
        {"another store's",
         apply::resources::tags(plan_install, "bucket", "zizizoz-ab12cd-bucket-theirs")},
        {"the operator's", {{"team", "ops"}}},
    };
    for (const auto& [what, tags] : cases) {
        SCOPED_TRACE(what);
        EngineWorld w;
        ASSERT_TRUE(w.apply(plan));
        const auto made = w.state();
        const auto* record = apply::state::find_record(made, "bucket");
        ASSERT_NE(record, nullptr);
        const std::string bucket = *record->provider_id;
        ASSERT_TRUE(w.cloud.delete_resource(Kind::bucket, bucket));
        // Kept under the record's id, and found under the planned name, as a cloud finds it.
        w.cloud.seed(Kind::bucket, bucket, tags).params = {{"name", "zizizoz-ab12cd-lake"}};

        auto again = w.apply(plan);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_NE(w.log().find("bucket: created record " + bucket
                               + " is gone (what stands under its name does not carry its tags)"),
                  std::string::npos)
            << w.log();
        const json row = (*again)["resources"].back();
        EXPECT_EQ(row["id"], "bucket");
        EXPECT_EQ(row["status"], "failed");
        EXPECT_NE(row["error"].get<std::string>().find(
                      "bucket zizizoz-ab12cd-lake already exists and is not this installation's"),
                  std::string::npos)
            << row;
        const auto* standing = w.cloud.find(bucket);
        ASSERT_NE(standing, nullptr) << "deleted";
        EXPECT_EQ(standing->tags, tags);
        EXPECT_EQ(count(w.cloud.calls(), "finish-create"), 0u);
        EXPECT_EQ(w.log().find("rollback: delete bucket"), std::string::npos) << w.log();
        const auto after = w.state();
        EXPECT_EQ(*apply::state::find_record(after, "bucket"), *record);
    }
}

// A plan whose overlay asks for a secret is refused without it, so every command that goes on
// with its installation hands the answers in: the stopped apply's, the interrupted one's and the
// stopped teardown's; a plan that reads none keeps the bare commands (above and below).
TEST(Apply, EveryResumeOfAPlanThatReadsASecretNamesTheAnswersFile) {
    EngineWorld w;
    json plan = shape_b_plan();
    plan["overlay_secrets"] = json::array({"cf_api_token"});
    apply::ApplyOptions options;
    options.secrets.emplace("cf_api_token", "tok-4711");
    const std::string answers = " --answers <needs.json>";

    options.kill_after = 1;
    auto interrupted = w.apply(plan, options);
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error().message(),
              "apply interrupted after security-group was created; resume with `dizazuzaviru "
              "apply --resume zizizoz-ab12cd"
                  + answers + "`");

    options.kill_after.reset();
    w.cloud.fail("create", "InsufficientInstanceCapacity", std::nullopt, Kind::instance);
    auto stopped = w.apply(plan, options);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ((*stopped)["resume_command"], "dizazuzaviru apply --resume zizizoz-ab12cd" + answers);
    EXPECT_EQ(apply::stop_message(*stopped),
              "apply stopped at instance; dizazuzaviru apply --resume zizizoz-ab12cd" + answers);
    auto done = w.apply(plan, options);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ((*done)["resume_command"], nullptr);
    EXPECT_EQ(apply::stop_message(*done), std::nullopt);

    w.cloud.fail("delete", "DependencyViolation: still attached", std::nullopt, Kind::elastic_ip);
    auto torn = w.teardown({.confirm = "zizizoz-ab12cd", .secrets = options.secrets});
    ASSERT_TRUE(torn) << torn.error().message();
    EXPECT_EQ((*torn)["complete"], false);
    EXPECT_EQ((*torn)["resume_command"],
              "dizazuzaviru teardown zizizoz-ab12cd --confirm zizizoz-ab12cd" + answers);
}

TEST(Apply, AFailedCreateIsRolledBackAndSparesAnotherInstallationsLookAlike) {
    EngineWorld w;
    // Another installation's instance with the same step id; it must survive our rollback.
    w.cloud.seed(
        Kind::instance, "i-other",
        {{"dizazuzaviru:install", "zizizoz-ff0000"}, {"dizazuzaviru:resource", "instance"}});
    w.cloud.half_make(Kind::instance, "the instance did not start (InsufficientCapacity)");
    const json plan = shape_b_plan();
    auto stopped = w.apply(plan);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_TRUE((*stopped)["resumable"].get<bool>());
    EXPECT_EQ((*stopped)["resume_command"], "dizazuzaviru apply --resume zizizoz-ab12cd");
    EXPECT_EQ((*stopped)["outputs"]["failed_step"], "instance");
    const json& last = (*stopped)["resources"].back();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["error"], "the instance did not start (InsufficientCapacity)");
    EXPECT_NE(w.cloud.find("i-other"), nullptr);
    for (const auto& r : w.cloud.under_install("zizizoz-ab12cd")) {
        EXPECT_NE(r.kind, Kind::instance) << r.id;
    }
    EXPECT_NE(w.log().find("instance: FAILED the instance did not start (InsufficientCapacity); "
                           "rolling back"),
              std::string::npos);
    EXPECT_EQ(w.state().resources[1].status, apply::state::Status::failed);

    // The next run tries the step again under its token and goes on.
    auto resumed = w.apply(plan);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_FALSE((*resumed)["resumable"].get<bool>());
    EXPECT_NE(w.cloud.find("i-other"), nullptr);
}

TEST(Apply, ARollbackThatCouldNotDeleteIsRememberedAndFinishedByTheNextRun) {
    EngineWorld w;
    w.cloud.half_make(Kind::instance, "the instance did not start");
    w.cloud.fail("delete", "RequestLimitExceeded", std::nullopt, Kind::instance);
    const json plan = shape_b_plan();
    auto broken = w.apply(plan);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("delete: ", 0), 0u) << broken.error().message();
    const auto record = w.state().resources[1];
    EXPECT_EQ(record.status, apply::state::Status::failed);
    ASSERT_EQ(record.leftover_ids.size(), 1u);
    const std::string half_made = record.leftover_ids.front();
    EXPECT_NE(w.cloud.find(half_made), nullptr);

    // The next run removes the half-made machine before it makes the step again, so the
    // half-made one is never taken for the step's resource.
    auto resumed = w.apply(plan);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(w.cloud.find(half_made), nullptr);
    EXPECT_NE(*w.state().resources[1].provider_id, half_made);
    EXPECT_TRUE(w.state().resources[1].leftover_ids.empty());
    EXPECT_NE(w.log().find("instance: the last rollback left " + half_made + " standing"),
              std::string::npos);
}

// A create can fail after its first request made the resource and before its tags went on (a
// bucket whose tagging was refused), and what an attachment or an association joins carries no
// tags at all: the rollback finds such a resource by its planned name or the ids it joins, and
// removes it, so the failed step leaves nothing standing and the next run makes it once.
TEST(Apply, ARollbackFindsWhatTheTagsCannotShowByItsPlannedNameOrItsJoinedIds) {
    using apply::resources::step;
    namespace ref = apply::resources::references;
    const json joined = plan_of({
        step("instance", Kind::instance, json{{"user_data", "zizizoz-vm-b"}}, {}),
        step("elastic-ip", Kind::elastic_ip, json::object(), {}),
        step("address-association", Kind::address_association,
             json{{"allocation_id", ref::to("elastic-ip")}, {"instance_id", ref::to("instance")}},
             {"elastic-ip", "instance"}),
    });
    struct Case {
        Kind kind;
        json plan;
        std::string looked_up; // the id the rollback asks for, with what the run made before
    };
    const Case cases[] = {
        {Kind::bucket, shape_b_plan(), "zizizoz-ab12cd-lake"},
        {Kind::address_association, joined, "elastic-ip-2@instance-1"},
    };
    for (const auto& c : cases) {
        const std::string kind(apply::resources::to_text(c.kind));
        SCOPED_TRACE(kind);
        EngineWorld w;
        w.cloud.tagless(Kind::address_association);
        w.cloud.half_make(c.kind, "its second request was refused", 1,
                          MemoryProvider::Left::untagged);
        auto failed = w.apply(c.plan);
        ASSERT_TRUE(failed) << failed.error().message();
        EXPECT_TRUE((*failed)["resumable"].get<bool>());
        EXPECT_EQ((*failed)["resources"].back()["error"], "its second request was refused");
        for (const auto& [id, r] : w.cloud.resources()) {
            EXPECT_NE(r.kind, c.kind) << id << " still stands";
        }
        EXPECT_NE(w.log().find(fmt::format("rollback: probe-by-id {} {}", kind, c.looked_up)),
                  std::string::npos)
            << w.log();
        const auto state = w.state();
        const auto* record = apply::state::find_record(state, kind);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->status, apply::state::Status::failed);
        EXPECT_TRUE(record->leftover_ids.empty());

        auto resumed = w.apply(c.plan);
        ASSERT_TRUE(resumed) << resumed.error().message();
        EXPECT_FALSE((*resumed)["resumable"].get<bool>());
        std::size_t standing = 0;
        for (const auto& [id, r] : w.cloud.resources()) {
            standing += r.kind == c.kind ? 1 : 0;
        }
        EXPECT_EQ(standing, 1u);
    }
}

// A planned name the provider refuses to look up (a bucket name another account holds answers
// so) is no reason to break the run off: the step fails with its own reason, the resource is
// left as it stands, and the next run or the teardown looks again.
TEST(Apply, APlannedNameTheProviderCannotLookUpLeavesTheStepFailedWithItsOwnReason) {
    EngineWorld w;
    w.cloud.half_make(Kind::bucket, "PutBucketTagging bucket: internal error", 1,
                      MemoryProvider::Left::untagged);
    w.cloud.fail("probe-by-id", "Forbidden", std::string("403"), Kind::bucket);
    auto failed = w.apply(shape_b_plan());
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ((*failed)["resources"].back()["error"], "PutBucketTagging bucket: internal error");
    EXPECT_NE(w.log().find("rollback: bucket zizizoz-ab12cd-lake could not be looked up by its "
                           "planned name, so it is left as it stands: Forbidden"),
              std::string::npos)
        << w.log();
    std::size_t buckets = 0;
    for (const auto& [id, r] : w.cloud.resources()) {
        buckets += r.kind == Kind::bucket ? 1 : 0;
    }
    EXPECT_EQ(buckets, 1u);
}

// What stands under a bucket's planned name when its step comes to be made is taken only as what
// the step's own create left when it stopped before its tags: while the state's record shows that
// create ("creating", or "failed") and the bucket holds no data. Anything else (under a record
// that never sent its create, holding data, carrying another's tags or the step's token alone) is
// never taken, written into or rolled back: the step fails naming it, its record reads as it
// did, and the teardown after it leaves the bucket standing as it was.
TEST(Apply, ABucketUnderItsPlannedNameIsTakenOnlyAsWhatItsOwnStoppedCreateLeft) {
    using apply::state::Status;
    const std::string name = "zizizoz-ab12cd-lake";
    const json plan = shape_b_plan();
    std::string token;
    for (const auto& resource : plan["resources"]) {
        if (resource["id"] == "bucket") {
            token = resource["client_token"];
        }
    }
    ASSERT_NE(token, name);
    struct Case {
        const char* what;
        Status record; // as the bucket's record reads before the run
        apply::resources::Tags tags;
        bool data;
        const char* why; // none: taken
    };
    const std::vector<Case> cases = {
        {"planned, untagged and empty",
         Status::planned,
         {},
         false,
         "it carries no token of this tool"},
        {"planned, the operator's with data",
         Status::planned,
         {{"team", "ops"}},
         true,
         "it carries no token of this tool"},
        {"creating, untagged and empty", Status::creating, {}, false, nullptr},
        {"failed, untagged and empty", Status::failed, {}, false, nullptr},
        {"creating, untagged with data",
         Status::creating,
         {},
         true,
         "it carries no token of this tool"},
        {"creating, another store's", Status::creating,
         apply::resources::tags(plan_install, "bucket", "zizizoz-ab12cd-bucket-theirs"), false,
         "made under another token"},
        {"creating, another installation's", Status::creating,
         apply::resources::tags("zizizoz-ff00ee", "bucket", token), false,
         "owned by install zizizoz-ff00ee"},
        {"creating, the step's token alone",
         Status::creating,
         {{"dizazuzaviru:token", token}},
         false,
         "it carries the step's token without this installation's install and step tags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineWorld w;
        std::string id = name;
        if (c.record == Status::creating) {
            // A run killed between the bucket's first request and its tagging.
            w.cloud.break_off_create(Kind::bucket, false);
            ASSERT_FALSE(w.apply(plan));
        } else if (c.record == Status::failed) {
            // Its tagging refused, and its rollback unable to look it up by its name.
            w.cloud.half_make(Kind::bucket, "PutBucketTagging bucket: internal error", 1,
                              MemoryProvider::Left::untagged);
            w.cloud.fail("probe-by-id", "Forbidden", std::string("403"), Kind::bucket);
            ASSERT_TRUE(w.apply(plan));
        }
        for (const auto& [key, r] : w.cloud.resources()) {
            if (r.kind == Kind::bucket) {
                id = key;
            }
        }
        w.cloud.seed(Kind::bucket, id, c.tags).params = {{"name", name}};
        if (c.data) {
            w.cloud.set_versions(id, {{{"key", "keep/me"}, {"version_id", "v1"}}});
        }
        const auto state_before = w.state();
        if (const auto* before = apply::state::find_record(state_before, "bucket")) {
            ASSERT_EQ(before->status, c.record);
        } else {
            ASSERT_EQ(c.record, Status::planned) << "no state before a fresh apply";
        }

        auto run = w.apply(plan);
        ASSERT_TRUE(run) << run.error().message();
        const auto* bucket = w.cloud.find(id);
        ASSERT_NE(bucket, nullptr);
        const auto state_after = w.state();
        const auto* after = apply::state::find_record(state_after, "bucket");
        ASSERT_NE(after, nullptr);
        if (c.why == nullptr) {
            EXPECT_FALSE((*run)["resumable"].get<bool>()) << run->dump();
            EXPECT_EQ(after->status, Status::created);
            EXPECT_EQ(after->provider_id, std::optional<std::string>(id));
            EXPECT_EQ(bucket->tags, apply::resources::tags(plan_install, "bucket", token));
            EXPECT_EQ(count(w.cloud.calls(), "finish-create"), 1u);
            continue;
        }
        EXPECT_TRUE((*run)["resumable"].get<bool>());
        const json row = (*run)["resources"].back();
        EXPECT_EQ(row["id"], "bucket");
        EXPECT_EQ(row["status"], "failed");
        EXPECT_EQ(row["error"].get<std::string>().find(fmt::format(
                      "bucket {} already exists and is not this installation's ({})", name, c.why)),
                  0u)
            << row;
        if (c.record == Status::planned) {
            EXPECT_EQ(after->status, Status::planned) << "the record changed";
            EXPECT_EQ(after->token, std::optional<std::string>(token));
        } else {
            EXPECT_EQ(records_of(state_after), records_of(state_before)) << "the records changed";
        }
        EXPECT_EQ(bucket->tags, c.tags);
        EXPECT_EQ(w.log().find("rollback: delete bucket"), std::string::npos) << w.log();
        EXPECT_EQ(count(w.cloud.calls(), "finish-create"), 0u);

        // Another store's bucket stands under the install tag, so the teardown is told to leave
        // it; any other is under no tag of the installation.
        auto down = w.teardown({.confirm = std::string(plan_install), .leave_foreign = true});
        ASSERT_TRUE(down) << down.error().message();
        bucket = w.cloud.find(id);
        ASSERT_NE(bucket, nullptr) << "the teardown deleted it";
        EXPECT_EQ(bucket->tags, c.tags);
    }
}

// A create of several requests stopped after its first (the resource stands under its token,
// its settings never sent) is finished by the next run before the record says created: the
// provider gets the parameters the create was given, once, and nothing is made twice.
TEST(Apply, ACreateStoppedBetweenItsRequestsIsFinishedBeforeItsRecordSaysCreated) {
    const json plan = shape_b_plan();
    for (const auto kind : {Kind::security_group, Kind::instance, Kind::bucket}) {
        const std::string step(apply::resources::to_text(kind));
        SCOPED_TRACE(step);
        EngineWorld w;
        w.cloud.break_off_create(kind);
        auto broken = w.apply(plan);
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().message().rfind("create: provider unavailable: the run broke "
                                                 "off after the first request of ",
                                                 0),
                  0u)
            << broken.error().message();
        const auto stopped = w.state();
        const auto* record = apply::state::find_record(stopped, step);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->status, apply::state::Status::creating);
        const auto half = w.cloud.under_install("zizizoz-ab12cd");
        const auto made =
            std::find_if(half.begin(), half.end(), [&](const auto& r) { return r.kind == kind; });
        ASSERT_NE(made, half.end());
        ASSERT_FALSE(made->finished);

        auto resumed = w.apply(plan);
        ASSERT_TRUE(resumed) << resumed.error().message();
        EXPECT_FALSE((*resumed)["resumable"].get<bool>());
        const auto* finished = w.cloud.find(made->id);
        ASSERT_NE(finished, nullptr);
        EXPECT_TRUE(finished->finished);
        EXPECT_EQ(count(w.cloud.calls(), "finish-create"), 1u);
        const auto after = w.state();
        const auto* now = apply::state::find_record(after, step);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->status, apply::state::Status::created);
        EXPECT_EQ(now->provider_id, made->id);
        for (const auto& [token, creates] : creates_per_token(w.cloud)) {
            EXPECT_EQ(creates, 1) << token;
        }
        EXPECT_NE(w.log().find(fmt::format("finish {} {} token=", step, made->id)),
                  std::string::npos);
    }
    // The instance's parameters reached the finish resolved, as they reach a create.
    EngineWorld w;
    w.cloud.break_off_create(Kind::instance);
    ASSERT_FALSE(w.apply(plan));
    auto resumed = w.apply(plan);
    ASSERT_TRUE(resumed) << resumed.error().message();
    const auto ids = (*resumed)["outputs"]["provider_ids"];
    EXPECT_EQ(w.cloud.find(ids["instance"])->params["security_group"], ids["security-group"]);
}

// A finish that fails is a failed create: what carries the step's tags goes, the record says
// failed, and the next run makes the step afresh.
TEST(Apply, AFinishThatFailsIsRolledBackLikeAFailedCreate) {
    const json plan = shape_b_plan();
    EngineWorld w;
    w.cloud.break_off_create(Kind::security_group);
    ASSERT_FALSE(w.apply(plan));
    w.cloud.fail("finish-create", "InvalidPermission.Malformed", std::nullopt,
                 Kind::security_group);
    auto stopped = w.apply(plan);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_TRUE((*stopped)["resumable"].get<bool>());
    EXPECT_EQ((*stopped)["resources"][0]["status"], "failed");
    EXPECT_EQ((*stopped)["resources"][0]["error"], "InvalidPermission.Malformed");
    EXPECT_TRUE(w.cloud.under_install("zizizoz-ab12cd").empty());
    EXPECT_EQ(w.state().resources[0].status, apply::state::Status::failed);
    auto again = w.apply(plan);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)["resources"][0]["status"], "created");
}

TEST(Apply, AFailedReadinessStepKeepsTheMachinesDiagnostics) {
    EngineWorld w;
    w.cloud.half_make(Kind::box_ready, "the box at 192.0.2.5:5432 did not answer");
    auto stopped = w.apply(shape_b_plan());
    ASSERT_TRUE(stopped) << stopped.error().message();
    const auto state = w.state();
    const auto& record = state.resources[7];
    EXPECT_EQ(record.status, apply::state::Status::failed);
    ASSERT_TRUE(record.diagnostics && record.diagnostics->is_object());
    EXPECT_EQ((*record.diagnostics)["instance"], *state.resources[1].provider_id);
    // No iam-role step names a channel: the stored channel says so.
    EXPECT_EQ((*record.diagnostics)["channel"], "none: the plan carries no step");
    EXPECT_EQ(record.reason->rfind("the box at 192.0.2.5:5432 did not answer; instance ", 0), 0u)
        << *record.reason;
    EXPECT_NE(record.reason->find("state running"), std::string::npos);
}

TEST(Apply, ProviderErrorsThatAreNotFailedCallsEndTheRunWithoutADocument) {
    EngineWorld w;
    w.cloud.fail("probe-by-token",
                 apply::provider::ProviderError{apply::provider::ProviderError::Unrecorded{
                     "probe-by-token security-group", "the tape has ended"}});
    auto broken = w.apply(shape_b_plan());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(),
              "probe-by-token: recorded provider: unrecorded call probe-by-token security-group: "
              "the tape has ended");
    EXPECT_EQ(count(w.cloud.calls(), "create"), 0u);
}

// Every refusal comes before the first call that could change the cloud.
TEST(Apply, EveryRefusalComesBeforeAnyCloudCall) {
    struct Case {
        std::string name;
        std::function<void(EngineWorld&, json&, apply::ApplyOptions&)> set_up;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"not a plan", [](EngineWorld&, json& p, apply::ApplyOptions&) { p.erase("zizizoz"); },
         "plan/v1"},
        {"other cloud",
         [](EngineWorld&, json& p, apply::ApplyOptions&) { p["provider"] = "azure"; },
         "the plan is for azure and the provider is aws"},
        {"unknown kind",
         [](EngineWorld&, json& p, apply::ApplyOptions&) { p["resources"][2]["kind"] = "moat"; },
         "$.resources[2].kind: must be a kind the engine knows (\"moat\" is none"},
        {"not installable",
         [](EngineWorld&, json& p, apply::ApplyOptions&) {
             p["installable"] = false;
             p["not_installable"] = "the shape (c) engine is not built";
         },
         "plan/v1 is not valid: the shape (c) engine is not built; nothing was created"},
        {"missing secret",
         [](EngineWorld&, json& p, apply::ApplyOptions&) { p["overlay_secrets"] = {"cf_token"}; },
         "the plan's overlay asks for the secret \"cf_token\" and none was given"},
        {"changed plan",
         [](EngineWorld& w, json& p, apply::ApplyOptions&) {
             ASSERT_TRUE(w.apply(p, {.kill_after = 1}).error().message().size());
             p["region"] = "eu-west-2";
         },
         "refused: install zizizoz-ab12cd was applied from plan sha256"},
        {"torn down",
         [](EngineWorld& w, json& p, apply::ApplyOptions&) {
             ASSERT_TRUE(w.apply(p));
             ASSERT_TRUE(w.teardown({.confirm = "zizizoz-ab12cd"}));
         },
         "install zizizoz-ab12cd was torn down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineWorld w;
        json plan = shape_b_plan();
        apply::ApplyOptions options;
        c.set_up(w, plan, options);
        const auto creates = w.cloud.create_tokens().size();
        const auto calls = w.cloud.calls().size();
        auto refused = w.apply(plan, options);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find(c.message_part), std::string::npos)
            << refused.error().message();
        EXPECT_EQ(w.cloud.create_tokens().size(), creates);
        for (std::size_t i = calls; i < w.cloud.calls().size(); ++i) {
            EXPECT_TRUE(w.cloud.calls()[i] == "cloud") << w.cloud.calls()[i];
        }
    }
}

TEST(Apply, SecretsGoToTheProviderOnlyAndNoneReachesTheStore) {
    EngineWorld w;
    const std::string secret = "cf-Sup3r-s3cret-value";
    json plan = shape_b_plan();
    plan["overlay_secrets"] = {"cf_token"};
    w.cloud.set_outcome("post-install-hello",
                        {0, "token is " + secret + "\n", "echoed " + secret, "run-1"});
    auto done = w.apply(plan, {.secrets = {{"cf_token", secret}, {"unused", "other-value"}}});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(w.cloud.secrets(), (apply::provider::Secrets{{"cf_token", secret}}));
    EXPECT_NE(w.log().find("apply: 1 overlay secret(s) handed to the provider for the user data: "
                           "cf_token"),
              std::string::npos);
    EXPECT_EQ(done->dump().find(secret), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(w.dir.path())) {
        if (e.is_regular_file()) {
            EXPECT_EQ(slurp(e.path()).find(secret), std::string::npos) << e.path();
        }
    }
    EXPECT_NE(slurp(w.dir.path() / "installs/zizizoz-ab12cd/post-install/post-install-hello.log")
                  .find("token is <secret cf_token>"),
              std::string::npos);
}

// What a script or a machine's console echoes is redacted before any of it is stored: a
// secret that holds another one leaves no tail of itself behind, and a secret in the boot
// diagnostics is redacted inside its texts, whatever characters it holds.
TEST(Apply, EchoedSecretsAreRedactedWholeInLogsStateAndDiagnostics) {
    const std::string shorter = "Sh0rt-S3cret";
    const std::string longer = shorter + "-and-its-L0ng-Tail";
    const std::string quoted = "qu\"ote\\d-S3cret";
    const apply::provider::Secrets secrets = {
        {"a_short", shorter}, {"b_long", longer}, {"c_quoted", quoted}};
    json plan = shape_b_plan();
    plan["overlay_secrets"] = {"a_short", "b_long", "c_quoted"};
    const std::string echo = "long " + longer + " short " + shorter + " quoted " + quoted + "\n";
    const auto scan = [&](const EngineWorld& w) {
        for (const auto& e : fs::recursive_directory_iterator(w.dir.path())) {
            if (!e.is_regular_file()) {
                continue;
            }
            const std::string text = slurp(e.path());
            for (const std::string& leak :
                 {shorter, std::string("-and-its-L0ng-Tail"), quoted, json(quoted).dump()}) {
                EXPECT_EQ(text.find(leak), std::string::npos) << e.path() << " holds " << leak;
            }
        }
    };
    {
        SCOPED_TRACE("a script's output");
        EngineWorld w;
        w.cloud.set_outcome("post-install-hello", {0, echo, echo, "run-1"});
        auto done = w.apply(plan, {.secrets = secrets});
        ASSERT_TRUE(done) << done.error().message();
        scan(w);
        EXPECT_NE(
            slurp(w.dir.path() / "installs/zizizoz-ab12cd/post-install/post-install-hello.log")
                .find("long <secret b_long> short <secret a_short> quoted <secret c_quoted>"),
            std::string::npos);
    }
    {
        SCOPED_TRACE("a machine's console");
        EngineWorld w;
        w.cloud.set_console("cloud-init: " + echo);
        w.cloud.half_make(Kind::box_ready, "the box did not answer");
        auto stopped = w.apply(plan, {.secrets = secrets});
        ASSERT_TRUE(stopped) << stopped.error().message();
        const auto state = w.state();
        ASSERT_TRUE(state.resources[7].diagnostics);
        EXPECT_NE(state.resources[7].diagnostics->dump().find("<secret c_quoted>"),
                  std::string::npos);
        scan(w);
    }
}

TEST(Apply, PostInstallRunsOncePerKeyAndAFailedExitStopsTheRun) {
    EngineWorld w;
    const json plan = shape_b_plan();
    w.cloud.set_outcome("post-install-hello", {3, "partly\n", "no database\n", "run-9"});
    auto stopped = w.apply(plan);
    ASSERT_TRUE(stopped) << stopped.error().message();
    const json& last = (*stopped)["resources"].back();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["error"].get<std::string>().rfind("post-install post-install-hello exited 3; "
                                                     "its log is ",
                                                     0),
              0u);
    const auto log = slurp(w.dir.path()
                           / "installs/zizizoz-ab12cd/post-install/"
                             "post-install-hello.log");
    EXPECT_NE(log.find("--- stdout ---\npartly\n--- stderr ---\nno database\n"), std::string::npos);

    w.cloud.set_outcome("post-install-hello", {0, "done\n", "", ""});
    auto resumed = w.apply(plan);
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ((*resumed)["resources"].back()["status"], "created");
    EXPECT_NE(w.log().find("post-install-hello: exit 0 (no channel id); log "), std::string::npos);
    EXPECT_EQ(count(w.cloud.calls(), "run-after-install"), 2u);
    // The script ran on the machine the reference names.
    EXPECT_EQ(w.cloud.requests().back()["instance"], *w.state().resources[1].provider_id);
}

// The providers begin a failed run's message with the step's id; the reason names the step
// once, and a message that does not begin so is kept whole.
TEST(Apply, AFailedPostInstallRunNamesItsStepOnce) {
    struct Case {
        std::string message;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"post-install-hello: timed out after 900 s (SSM command c-1 TimedOut)",
         "timed out after 900 s (SSM command c-1 TimedOut)"},
        {"instance i-1 did not register with SSM", "instance i-1 did not register with SSM"},
        {"post-install-hellothere: not this step", "post-install-hellothere: not this step"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EngineWorld w;
        w.cloud.fail("run-after-install", c.message);
        auto stopped = w.apply(shape_b_plan());
        ASSERT_TRUE(stopped) << stopped.error().message();
        const json& last = (*stopped)["resources"].back();
        EXPECT_EQ(last["status"], "failed");
        EXPECT_EQ(last["error"].get<std::string>().rfind(
                      fmt::format("post-install post-install-hello: {}; its log is ", c.cause), 0),
                  0u)
            << last["error"];
    }
}

TEST(Apply, AnOverlayUserDataStepLeavesItsSummaryInTheStateAndOutputs) {
    EngineWorld w;
    auto steps = shape_b_steps();
    steps.push_back(apply::resources::step("user-data-append", Kind::overlay_user_data,
                                           json{{"instance", "${instance}"},
                                                {"channel", "console"},
                                                {"lines", 3},
                                                {"sha256", "ab"},
                                                {"idempotency_key", "ud-1"},
                                                {"vm_log", "/var/log/x.log"}},
                                           {"box-ready"}));
    std::string out;
    for (int i = 1; i <= 25; ++i) {
        out += "line " + std::to_string(i) + "\r\n";
    }
    w.cloud.set_outcome("user-data-append", {0, out, "", "console-1"});
    auto done = w.apply(plan_of(steps));
    ASSERT_TRUE(done) << done.error().message();
    const json summary = (*done)["outputs"]["overlay_user_data"];
    EXPECT_EQ(summary["status"], "created");
    EXPECT_EQ(summary["exit"], 0);
    EXPECT_TRUE(summary["finished_on_vm"].is_null());
    ASSERT_EQ(summary["last_lines"].size(), 20u);
    EXPECT_EQ(summary["last_lines"][0], "line 6");
    EXPECT_EQ(summary["channel"], "console");
    EXPECT_EQ(*w.state().overlay_user_data, summary);
}

TEST(DerivedRefs, WaitsThirtyReadsTwoSecondsApartThenFails) {
    EngineWorld w;
    apply::Engine engine(w.cloud, w.store);
    apply::resources::Known known{{"machine", "instance-404"}};
    const auto step =
        apply::resources::step("ready", Kind::box_ready, json{{"a", "${machine.address}"}}, {});
    const auto failure = engine.derived_refs(step, known);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "machine (instance-404) reports no address after 30 reads two seconds "
                        "apart");
    EXPECT_EQ(count(w.cloud.calls(), "address-of"), 30u);
    EXPECT_EQ(w.clock.sleeps(),
              std::vector<clock::Duration>(29, clock::Duration(std::chrono::seconds(2))));
}

TEST(DerivedRefs, ReadsEachOutputOnceAndRefusesWhatItCannotRead) {
    EngineWorld w;
    w.cloud.seed(Kind::tls_certificate, "cert-1");
    w.cloud.set_validation("cert-1", {{"_a.example.", "_va."}, {"_b.example.", "_vb."}});
    w.cloud.seed(Kind::instance, "instance-7");
    apply::Engine engine(w.cloud, w.store);
    apply::resources::Known known{{"cert", "cert-1"}, {"vm", "instance-7"}};
    const auto step = apply::resources::step("record", Kind::dns_record,
                                             json{{"n0", "${cert.validation-name-0}"},
                                                  {"n1", "${cert.validation-value-2}"},
                                                  {"p", "${vm.private-address}"},
                                                  {"again", "${vm.private-address}"},
                                                  {"text", "not ${vm.address}"}},
                                             {});
    EXPECT_EQ(engine.derived_refs(step, known), std::nullopt);
    EXPECT_EQ(known["cert.validation-name-0"], "_a.example.");
    EXPECT_EQ(known["cert.validation-value-2"], "_vb.");
    EXPECT_EQ(known["vm.private-address"], "10.0.0.7");
    EXPECT_EQ(count(w.cloud.calls(), "instance-facts"), 1u);
    EXPECT_EQ(count(w.cloud.calls(), "address-of"), 0u);

    struct Case {
        std::string reference;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"${cert.validation-name-x}", "derived reference \"validation-name-x\": not a number"},
        {"${vm.disk}", "no derived reference \"disk\" (address, private-address, "
                       "validation-name-N, validation-value-N)"},
        {"${later.address}", "depends on later, which has no provider id yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const auto calls = w.cloud.calls().size();
        const auto one =
            apply::resources::step("s", Kind::dns_record, json{{"v", c.reference}}, {});
        EXPECT_EQ(engine.derived_refs(one, known), c.failure);
        EXPECT_EQ(w.cloud.calls().size(), calls);
    }
}

TEST(ApplyOptions, KillAfterReadsOnlyAnUnsignedCount) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> count;
    };
    const std::vector<Case> cases = {{"+3", 3},
                                     {"0", 0},
                                     {"-1", {}},
                                     {"3 ", {}},
                                     {"", {}},
                                     {"abc", {}},
                                     {"+", {}},
                                     {"18446744073709551615", 18446744073709551615u},
                                     {"18446744073709551616", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto options =
            apply::apply_options_from_env(env::from_map({{"DIZAZUZAVIRU_KILL_AFTER", c.value}}));
        EXPECT_EQ(options.kill_after, c.count);
    }
    EXPECT_EQ(apply::apply_options_from_env(env::from_map({})).kill_after, std::nullopt);
}

} // namespace
} // namespace dizazuzaviru::testkit::engine_test
