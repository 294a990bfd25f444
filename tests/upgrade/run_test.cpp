// The upgrade run in-process around the in-memory cloud: the record's life cycle in the state,
// the logs, the downtime and every way a step can end.
#include "base/clock.hpp"
#include "documents/schema.hpp"
#include "plans/tokens.hpp"
#include "resources/machine.hpp"
#include "resources/post_install.hpp"
#include "resources/resources.hpp"
#include "support/memory_provider.hpp"
#include "support/tempdir.hpp"
#include "upgrade/box_state.hpp"
#include "upgrade/run.hpp"
#include "upgrade/scripts.hpp"
#include "upgrade/steps.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace dizazuzaviru::apply::upgrade::run_test {
namespace {

using nlohmann::json;
using provider::PostInstallOutcome;
using testkit::upgrade::box_state;

// The order carries meaning: the full-run test reads position i as step number i + 1 and singles
// out i == 2 for the swap and i == 5 for the readiness probe, so a new or moved step means
// changing those indexes as well.
constexpr const char* step_ids[] = {"upgrade-1-fetch", "upgrade-2-stop",    "upgrade-3-swap",
                                    "upgrade-4-start", "upgrade-5-migrate", "upgrade-6-address",
                                    "upgrade-7-lake"};

// Gives each test its own directory, clock, store and in-memory cloud. A resume is played by
// calling run() again with what stored() reads back, so the state document is what carries
// progress from one run to the next, while the cloud's call list keeps growing across both.
class UpgradeRun : public ::testing::Test {
protected:
    // What a box answers when every script works: the stop and the start print their moments
    // 84.8 s apart on the box's clock.
    void box_answers_all() {
        // An outcome lists the exit status, the standard output, the standard error and the
        // channel id, in that order. Tests that want one step to misbehave call this helper first
        // and then set that step again, because the later setting replaces the earlier one.
        cloud_.set_outcome("upgrade-1-fetch", {0, "serving=1.5.7.18\nfetch=ok\n", "", "ssm:c-1"});
        // The stop and start moments come in two forms that differ on purpose: 1700000185000 -
        // 1700000100200 is 84800 ms, while the printed times 22:15:00 and 22:16:25 are 85 s apart.
        // A downtime of 84.8 therefore shows that the millisecond values were used.
        cloud_.set_outcome("upgrade-2-stop",
                           {0,
                            "stopped_epoch_ms=1700000100200\nstopped_at=2023-11-14T22:15:00Z\n"
                            "stop=ok\n",
                            "", "ssm:c-2"});
        cloud_.set_outcome("upgrade-3-swap", {0,
                                              "previous_prefix=/opt/zizizoz.prev-1.5.7.18\n"
                                              "swap=ok\n",
                                              "", "ssm:c-3"});
        cloud_.set_outcome("upgrade-4-start",
                           {0,
                            "ready_epoch_ms=1700000185000\nready_at=2023-11-14T22:16:25Z\n"
                            "serving=1.5.7.20\nstart=ok\n",
                            "", "ssm:c-4"});
        cloud_.set_outcome("upgrade-5-migrate", {0,
                                                 "tenant a: 7\ntenant b: 7\nmigrate_exit=0\n"
                                                 "migrate_last_line=tenant b: 7\n",
                                                 "", "ssm:c-5"});
        // The empty channel id covers the case of a step without one, which the logs print as "-".
        cloud_.set_outcome("upgrade-7-lake", {0, "lake: 3 tables\nlake_list_exit=0\n", "", ""});
    }

    // An upgrade that stops at a failed step still comes back as a value, with status "failed";
    // the error side is for refusals and for a provider that cannot answer. Every value, failed or
    // complete, is held against the upgrade-result schema here, so the tests that use this helper
    // need not do it.
    std::expected<json, error::Error> run(const json& state,
                                          const std::string& target = "1.5.7.20") {
        // A new engine for each call keeps nothing in memory from the previous run, which makes a
        // second call in the same test behave like a new start of the installer on the same store.
        Engine engine(cloud_, store_);
        auto result = upgrade::run(engine, testkit::upgrade::typed_state(state), target);
        if (result) {
            EXPECT_TRUE(schema::check_document(*result, "upgrade-result")) << result->dump(2);
        }
        return result;
    }

    // Reads the file from disk instead of asking the store, so the assertions are about what a
    // later run would find.
    json stored() const {
        return json::parse(testkit::slurp(dir_.path() / "installs" / testkit::upgrade::box_install
                                          / "state.json"));
    }
    std::string apply_log() const {
        return testkit::slurp(dir_.path() / "installs" / testkit::upgrade::box_install
                              / "apply.log");
    }
    // The apply.log lines without their time stamps.
    std::vector<std::string> log_lines() const {
        // Cuts each line after its first space, which ends the time stamp. A line without a space
        // is kept whole: find gives npos, and npos + 1 wraps round to 0.
        std::vector<std::string> out;
        std::istringstream in(apply_log());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line.substr(line.find(' ') + 1));
        }
        return out;
    }
    // The target version is fixed in the path, so this finds logs only for upgrades to 1.5.7.20.
    std::filesystem::path step_log(const std::string& step) const {
        return dir_.path() / "installs" / testkit::upgrade::box_install / "upgrades" / "1.5.7.20"
               / (step + ".log");
    }
    // Counts the scripts sent to the box since the test began, over all its runs. The readiness
    // probe goes through create and is not counted, so a full upgrade of seven steps gives 6.
    std::size_t runs() const {
        return static_cast<std::size_t>(
            std::count(cloud_.calls().begin(), cloud_.calls().end(), "run-after-install"));
    }

    // The declaration order matters: store_ is built from dir_ and clock_, so both must come
    // before it. The store follows this same clock, and advancing clock_ shows up in the times it
    // writes.
    testkit::TempDir dir_;
    clock::TestClock clock_;
    state::Store store_{dir_.path(), clock_};
    testkit::MemoryProvider cloud_;
};

// Follows one upgrade without faults and checks it from every side: the returned document, the
// saved state, the calls the cloud received and both kinds of log.
TEST_F(UpgradeRun, AFirstRunThatSucceedsCompletesTheRecordAndMovesTheRelease) {
    box_answers_all();
    auto result = run(box_state());
    ASSERT_TRUE(result) << result.error().message();
    const json& doc = *result;
    EXPECT_EQ(doc["status"], "complete");
    EXPECT_EQ(doc["resumable"], false);
    EXPECT_EQ(doc["resume_command"], nullptr);
    EXPECT_EQ(doc["failed_step"], nullptr);
    EXPECT_EQ(doc["reason"], nullptr);
    EXPECT_EQ(doc["from"], "1.5.7.18");
    EXPECT_EQ(doc["to"], "1.5.7.20");
    EXPECT_EQ(doc["artifact_on_vm"], "1.5.7.20");
    EXPECT_EQ(doc["zizizoz_version"], "1.5.7.20");
    EXPECT_EQ(doc["address"], "ready@203.0.113.7:5432");
    EXPECT_EQ(doc["migrate_last_line"], "tenant b: 7");
    // (1700000185000 - 1700000100200) / 1000 gives 84.8; the basis text below has to name the same
    // 84800 ms and whose clock they came from.
    EXPECT_EQ(doc["downtime_seconds"], 84.8);
    EXPECT_EQ(doc["downtime_basis"],
              "MEASURED on the VM's clock: zizizoz-box.service stop at 2023-11-14T22:15:00Z to "
              "`select 1` answered on the loopback at 2023-11-14T22:16:25Z (the box's own psql), "
              "84800 ms");
    const auto state_path =
        (dir_.path() / "installs" / testkit::upgrade::box_install / "state.json").string();
    EXPECT_EQ(doc["state_path"], state_path);

    ASSERT_EQ(doc["steps"].size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        const json& entry = doc["steps"][i];
        SCOPED_TRACE(step_ids[i]);
        EXPECT_EQ(entry["id"], step_ids[i]);
        EXPECT_EQ(entry["n"], i + 1);
        EXPECT_EQ(entry["status"], "created");
        EXPECT_EQ(entry["exit"], 0);
        EXPECT_EQ(entry["reason"], nullptr);
        // Only the swap leaves a note, since it is the point of no return: a failure before it
        // reports the old artifact on the box, a failure after it the new one.
        EXPECT_EQ(entry["note"], i == 2 ? json("the swap is done: the box is on the new artifact "
                                               "from here (non-reversible)")
                                        : json(nullptr));
        // The probe is made by the installer and runs no script on the box, so it has no log file.
        // Its channel id is the fixed word "box-ready", and its last line names the resource that
        // create made.
        if (i == 5) {
            EXPECT_EQ(entry["on"], "installer");
            EXPECT_EQ(entry["log"], nullptr);
            EXPECT_EQ(entry["channel_id"], "box-ready");
            EXPECT_EQ(entry["last_line"], "box-ready: box-ready-1");
        } else {
            EXPECT_EQ(entry["on"], "vm");
            EXPECT_EQ(entry["log"], step_log(step_ids[i]).string());
            EXPECT_TRUE(std::filesystem::exists(step_log(step_ids[i])));
        }
    }

    // The state holds the same record, and the release moved; the resource records did not.
    const json state = stored();
    EXPECT_EQ(state["zizizoz_version"], "1.5.7.20");
    ASSERT_EQ(state["upgrades"].size(), 1u);
    const json& record = state["upgrades"][0];
    EXPECT_EQ(record["status"], "complete");
    EXPECT_EQ(record["steps"], doc["steps"]);
    EXPECT_EQ(record["previous_prefix"], "/opt/zizizoz.prev-1.5.7.18");
    EXPECT_EQ(record["non_reversible_step"], "upgrade-3-swap");
    EXPECT_EQ(record["to_sha256"], resources::artifact_for("1.5.7.20")->sha256);
    EXPECT_EQ(record["from_sha256"], resources::artifact_for("1.5.7.18")->sha256);
    EXPECT_FALSE(record.contains("resumed_at"));
    // The expected side is read into the typed state and written out again, so both sides have the
    // same serialized form and only a real change to the resources makes them differ.
    EXPECT_EQ(state["resources"],
              state::to_json(state::state_from_json(box_state()).value())["resources"]);

    // Six scripts through run-after-install, and one readiness probe through create with a
    // token every run of this upgrade repeats.
    EXPECT_EQ(runs(), 6u);
    const std::string token =
        seeded_token("upgrade-1.5.7.20", testkit::upgrade::box_install, "upgrade-6-address");
    EXPECT_EQ(cloud_.create_tokens(), std::vector<std::string>{token});
    const auto* probe = cloud_.find("box-ready-1");
    ASSERT_NE(probe, nullptr);
    // These parameters are compared whole, so an added or missing one fails the test. The 300
    // seconds are also the limit that the probe's own failure message quotes.
    EXPECT_EQ(probe->params,
              (json{{"address_id", "eipalloc-0box"}, {"port", 5432}, {"timeout_seconds", 300}}));
    EXPECT_EQ(probe->tags.at("dizazuzaviru:resource"), "upgrade-6-address");
    EXPECT_EQ(probe->tags.at("dizazuzaviru:token"), token);
    // The list holds script requests only, so from step 7 on its index no longer follows the step
    // number: requests[4] is the migration of step 5, and requests[5] is the lake step.
    const auto& requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 6u);
    // Each script gets its arguments by position: the fetch takes version, URL and digest, the
    // swap takes the old release before the new one, the start takes the new one, and the
    // migration takes none.
    EXPECT_EQ(requests[0]["args"],
              json::array({"1.5.7.20", resources::artifact_for("1.5.7.20")->url,
                           resources::artifact_for("1.5.7.20")->sha256}));
    EXPECT_EQ(requests[2]["args"], json::array({"1.5.7.18", "1.5.7.20"}));
    EXPECT_EQ(requests[3]["args"], json::array({"1.5.7.20"}));
    EXPECT_EQ(requests[4]["args"], json::array());

    // Fifteen lines in all: the heading, two for each of the six scripts (one when it is sent, one
    // with its exit), a single one for the probe, and the closing line.
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "upgrade 1.5.7.18 -> 1.5.7.20 (7 step(s)) on instance i-0box through the "
                  "command channel",
                  "upgrade step 1 (upgrade-1-fetch) on i-0box through ssm, timeout 1500 s",
                  "upgrade-1-fetch: exit 0 (ssm:c-1)",
                  "upgrade step 2 (upgrade-2-stop) on i-0box through ssm, timeout 600 s",
                  "upgrade-2-stop: exit 0 (ssm:c-2)",
                  "upgrade step 3 (upgrade-3-swap) on i-0box through ssm, timeout 300 s",
                  "upgrade-3-swap: exit 0 (ssm:c-3)",
                  "upgrade step 4 (upgrade-4-start) on i-0box through ssm, timeout 1200 s",
                  "upgrade-4-start: exit 0 (ssm:c-4)",
                  "upgrade step 5 (upgrade-5-migrate) on i-0box through ssm, timeout 1800 s",
                  "upgrade-5-migrate: exit 0 (ssm:c-5)",
                  "upgrade-6-address: exit 0 (box-ready)",
                  "upgrade step 7 (upgrade-7-lake) on i-0box through ssm, timeout 600 s",
                  "upgrade-7-lake: exit 0 (-)",
                  "upgrade complete: zizizoz_version 1.5.7.18 -> 1.5.7.20",
              }));
    // Start and finish show the same second because the test clock stands still until a test
    // advances it.
    EXPECT_EQ(testkit::slurp(step_log("upgrade-7-lake")),
              "# dizazuzaviru upgrade upgrade-7-lake (install zizizoz-ab12cd)\n"
              "# started 2023-11-14T22:13:20Z finished 2023-11-14T22:13:20Z exit 0 channel -\n"
              "# the whole log stays on the VM under /var/log/dizazuzaviru/post-install/\n"
              "--- stdout ---\nlake: 3 tables\nlake_list_exit=0\n--- stderr ---\n");
}

// A failure before the swap: the box and the state both stay on the old release, and since no step
// was completed, the second run does all of them.
TEST_F(UpgradeRun, AFailedFetchStopsOnTheOldReleaseAndTheRerunStartsThere) {
    cloud_.set_outcome("upgrade-1-fetch",
                       {3, "serving=1.5.7.18\n",
                        "dizazuzaviru-upgrade fetch: FATAL: sha256 MISMATCH want a got b\n",
                        "ssm:c-1"});
    auto result = run(box_state());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["status"], "failed");
    EXPECT_EQ((*result)["resumable"], true);
    EXPECT_EQ((*result)["failed_step"], "upgrade-1-fetch");
    EXPECT_EQ((*result)["artifact_on_vm"], "1.5.7.18");
    EXPECT_EQ((*result)["zizizoz_version"], "1.5.7.18");
    // The run stops at the first failed step, and steps that were not reached get no entry.
    ASSERT_EQ((*result)["steps"].size(), 1u);
    EXPECT_EQ((*result)["steps"][0]["reason"], "upgrade-1-fetch exited 3");
    EXPECT_EQ((*result)["steps"][0]["status"], "failed");
    const std::string log = step_log("upgrade-1-fetch").string();
    EXPECT_EQ((*result)["reason"],
              "upgrade stopped at upgrade-1-fetch (on the VM): exit 3; last line: "
              "serving=1.5.7.18; the box is on ZizizOZ 1.5.7.18 (the OLD artifact); its log is "
                  + log
                  + "; fix what it names, then re-run `dizazuzaviru upgrade --state "
                    "zizizoz-ab12cd --to 1.5.7.20 --yes` to resume at that step");
    // The store holds the state the run saved: the install id names it to the next run.
    EXPECT_EQ((*result)["resume_command"],
              "dizazuzaviru upgrade --state zizizoz-ab12cd --to 1.5.7.20 --yes");
    EXPECT_NE(testkit::slurp(log).find("--- stderr ---\ndizazuzaviru-upgrade fetch: FATAL: sha256 "
                                       "MISMATCH"),
              std::string::npos);
    // The apply log repeats the complete reason, so the two texts must stay identical.
    EXPECT_EQ(log_lines().back(),
              "upgrade-1-fetch: FAILED " + (*result)["reason"].get<std::string>());
    // A copy taken before the second run, because that run rewrites the same file and the checks
    // further down compare the new record with this one.
    const json record = stored()["upgrades"][0];
    EXPECT_EQ(record["status"], "failed");
    EXPECT_NE(record["finished_at"], nullptr);

    // The rerun resumes a run that completed nothing: it keeps none of the old entries, so the
    // record ends with exactly the seven of this run.
    box_answers_all();
    result = run(stored());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["status"], "complete");
    EXPECT_EQ((*result)["steps"].size(), 7u);
    // The reason of the earlier failure outlives the successful rerun, so a record with status
    // "complete" can still have a reason that is not null.
    EXPECT_EQ((*result)["reason"], record["reason"]);
    const json state = stored();
    ASSERT_EQ(state["upgrades"].size(), 1u);
    // The second run continues the same record instead of adding another, and keeps its
    // started_at. It is not marked as resumed, because there was no finished step to resume after.
    EXPECT_FALSE(state["upgrades"][0].contains("resumed_at"));
    EXPECT_EQ(state["upgrades"][0]["started_at"], record["started_at"]);
    // One for the fetch that failed, then six for the full second run.
    EXPECT_EQ(runs(), 7u);
}

TEST_F(UpgradeRun, AStartThatFailsAfterTheSwapLeavesTheNewReleaseAndResumesAtTheStart) {
    box_answers_all();
    // Must come after box_answers_all, which would otherwise overwrite it. The output holds a
    // ready_at, yet the downtime stays null, because the start step itself failed.
    cloud_.set_outcome("upgrade-4-start", {1, "ready_at=2023-11-14T22:16:25Z\n",
                                           "the box died before it answered\n", "ssm:c-4"});
    auto result = run(box_state());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["failed_step"], "upgrade-4-start");
    // The two versions part here: the artifact on the box is new since the swap, while the
    // recorded release waits for completion.
    EXPECT_EQ((*result)["artifact_on_vm"], "1.5.7.20");
    EXPECT_EQ((*result)["zizizoz_version"], "1.5.7.18");
    EXPECT_EQ((*result)["downtime_seconds"], nullptr);
    EXPECT_EQ((*result)["downtime_basis"], nullptr);
    EXPECT_NE((*result)["reason"].get<std::string>().find(
                  "the box is on ZizizOZ 1.5.7.20 (the NEW artifact: the swap is non-reversible)"),
              std::string::npos);

    // The next run skips fetch, stop and swap; the downtime stays unknown, since the stop this
    // run could measure from did not run in it.
    box_answers_all();
    // The first run sent four scripts: fetch, stop, swap and the failed start. The resumed one
    // adds three: start, migrate and lake.
    const auto before = runs();
    // Moves the clock from 22:13:20 to 22:14:20, so that resumed_at can be told apart from the
    // times of the first run.
    clock_.advance(std::chrono::seconds(60));
    result = run(stored());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["status"], "complete");
    EXPECT_EQ(runs() - before, 3u);
    EXPECT_EQ((*result)["downtime_seconds"], nullptr);
    // Three entries are kept from the first run and four are new. The failed start is replaced in
    // its place, not followed by a second entry, so index 3 now says "created".
    ASSERT_EQ((*result)["steps"].size(), 7u);
    EXPECT_EQ((*result)["steps"][3]["status"], "created");
    EXPECT_EQ((*result)["failed_step"], nullptr);
    // Counted from the end, because the first run's lines come before: the heading, two lines each
    // for start, migrate and lake, one for the probe and the closing line make nine.
    EXPECT_EQ(log_lines()[log_lines().size() - 9],
              "upgrade 1.5.7.18 -> 1.5.7.20 (7 step(s), resumed at step 4) on instance i-0box "
              "through the command channel");
    EXPECT_EQ(stored()["upgrades"][0]["resumed_at"], "2023-11-14T22:14:20Z");
}

TEST_F(UpgradeRun, AResumeWithEveryStepDoneCompletesWithoutACall) {
    box_answers_all();
    auto state = box_state();
    json steps = json::array();
    for (const auto* id : step_ids) {
        steps.push_back({{"id", id}, {"status", "created"}, {"exit", 0}});
    }
    // Status "running" with all seven steps done describes a run that ended before it could write
    // its completion. What remains is to close the record and move the release, and neither needs
    // the box.
    state["upgrades"] = json::array({{{"from", "1.5.7.18"},
                                      {"to", "1.5.7.20"},
                                      {"status", "running"},
                                      {"artifact_on_vm", "1.5.7.20"},
                                      {"steps", steps}}});
    auto result = run(state);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["status"], "complete");
    EXPECT_EQ((*result)["zizizoz_version"], "1.5.7.20");
    // The cloud's name is no call; nothing else was asked.
    EXPECT_EQ(cloud_.calls(), std::vector<std::string>{"cloud"});
}

TEST_F(UpgradeRun, WithoutMomentsFromTheBoxTheDowntimeIsTheInstallersWholeSeconds) {
    box_answers_all();
    // One missing moment is enough to change the measure: the start still prints both of its own,
    // but without stopped_epoch_ms there is no pair to subtract.
    cloud_.set_outcome("upgrade-2-stop",
                       {0,
                        "zizizoz-box.service was not active (inactive); nothing to stop\n"
                        "stop=already\nstop=ok\n",
                        "", "ssm:c-2"});
    auto result = run(box_state());
    ASSERT_TRUE(result) << result.error().message();
    // Step 2 finished at the store clock's 22:13:20; the box answered at 22:16:25.
    EXPECT_EQ((*result)["downtime_seconds"], 185);
    EXPECT_EQ((*result)["downtime_basis"],
              "the installer's clock (the VM printed no moments): the stop step finished at "
              "2023-11-14T22:13:20Z, the start step at 2023-11-14T22:16:25Z; whole seconds");
}

// Covers calls that fail without giving an exit status, once for a script on the box and once for
// the probe, and checks how the error text travels into the entry, the overall reason and the log.
TEST_F(UpgradeRun, FailedCallsAndProbesAreRecordedAsTheStepsReason) {
    struct Case {
        const char* name;
        std::function<void(testkit::MemoryProvider&)> fault;
        const char* failed_step;
        std::string step_reason;
        std::string where;
    };
    const std::vector<Case> cases = {
        {"a box step's call",
         [](auto& c) {
             c.fail("run-after-install", "the command never reached the instance", std::nullopt,
                    resources::Kind::post_install);
         },
         "upgrade-1-fetch", "the command never reached the instance", "(on the VM)"},
        {"the readiness probe",
         [](auto& c) {
             // The instance is put there in a stopped state because the probe's failure also reads
             // the boot diagnostics; the word "stopped" in the expected reason comes from here.
             c.seed(resources::Kind::instance, "i-0box").state = "stopped";
             c.fail("create", "port 5432 did not answer within 300 s", std::nullopt,
                    resources::Kind::box_ready);
         },
         "upgrade-6-address",
         "port 5432 did not answer within 300 s; instance i-0box: state stopped, status "
         "checks: system ok, instance ok; command channel: ssm: registered; console (last 2 "
         "lines): booting i-0box | ready",
         "(from the installer)"},
    };
    // Each case gets its own directory, clock, store and cloud instead of the fixture's, so that
    // neither a fault nor a saved record carries over to the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        clock::TestClock clock;
        state::Store store(dir.path(), clock);
        testkit::MemoryProvider cloud;
        // No answers are set for the scripts. The second case still gets as far as step 6, which
        // depends on the in-memory cloud answering with success by default.
        c.fault(cloud);
        Engine engine(cloud, store);
        auto result = upgrade::run(engine, testkit::upgrade::typed_state(box_state()), "1.5.7.20");
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ((*result)["failed_step"], c.failed_step);
        const json& entry = (*result)["steps"].back();
        // -1 stands for a step that has no exit status because its call failed, and the channel id
        // is then an empty string, not null.
        EXPECT_EQ(entry["exit"], -1);
        EXPECT_EQ(entry["channel_id"], "");
        EXPECT_EQ(entry["reason"], c.step_reason);
        // The search text runs on to "; the box", so it also proves that nothing is added between
        // the step's reason and the sentence about the artifact.
        EXPECT_NE(
            (*result)["reason"].get<std::string>().find(fmt::format(
                "upgrade stopped at {} {}: {}; the box", c.failed_step, c.where, c.step_reason)),
            std::string::npos)
            << (*result)["reason"];
        const auto log = dir.path() / "installs" / testkit::upgrade::box_install / "upgrades"
                         / "1.5.7.20" / (std::string(c.failed_step) + ".log");
        // A null log marks the probe's case, where no file may exist. The script's case has a log
        // even though nothing ran: the call's error stands in the place of standard error.
        if (entry["log"].is_null()) {
            EXPECT_FALSE(std::filesystem::exists(log));
            // The probe's diagnostics are read over the command channel.
            EXPECT_EQ(cloud.calls().back(), "boot-diagnostics");
        } else {
            EXPECT_NE(testkit::slurp(log).find("exit -1 channel -\n"), std::string::npos);
            EXPECT_TRUE(testkit::slurp(log).ends_with(
                "--- stderr ---\nthe command never reached the instance\n"));
        }
    }
}

TEST_F(UpgradeRun, TheMigrationsLastLineIsKeptWhenItFails) {
    box_answers_all();
    // This output has no migrate_last_line key and ends with an empty line, so the value has to
    // come from the last line that has text.
    cloud_.set_outcome("upgrade-5-migrate",
                       {4, "tenant a: 7\ntenant b: refused (locked)\n\n", "", "ssm:c-5"});
    auto result = run(box_state());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["failed_step"], "upgrade-5-migrate");
    EXPECT_EQ((*result)["migrate_last_line"], "tenant b: refused (locked)");
    // The downtime was measured before the failure and stays.
    EXPECT_EQ((*result)["downtime_seconds"], 84.8);
}

// A large estate's migration refused at one tenant: the step's real script, run by the real
// wrapper on a throw-away box with a stand-in release that prints 600 tenant lines before the
// refusal and exits 4, handed back as SSM hands back a command's output (its first 24,000
// characters). The record names the refused tenant, not a line cut from the middle.
TEST_F(UpgradeRun, ALongMigrationsRefusalReachesTheRecordWhole) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare", "base64", "flock");
    testkit::machine::Machine box;
    box.preset("/etc/zizizoz/pg-password", "pw", 0600);
    box.preset("/etc/zizizoz/box.env", "ZIZIZOZ_PG_DISTRIB=/opt/zizizoz/pg_install\n", 0640);
    box.preset("/opt/zizizoz/bin/zizizoz",
               "#!/bin/bash\n[ \"$1 $2\" = 'estate migrate' ] || exit 9\n"
               "for i in $(seq 1 600); do printf 'migrating tenant t%03d: schema 7 -> 8 ... ok "
               "(0.01 s)\\n' \"$i\"; done\n"
               "echo 'tenant t423: refused: a running job holds its lock'\n\nexit 4\n",
               0755);
    // Drops the leading options and runs the rest of the command as it is, so the script works on
    // this box without a change of user.
    box.stub("setpriv", "while [[ ${1-} == --* ]]; do shift; done\nexec \"$@\"");
    // Filled in by hand with the install id, the instance and the target version, in place of a
    // full check of a state.
    Checked checked;
    checked.install_id = testkit::upgrade::box_install;
    checked.instance = "i-1";
    checked.target.version = "1.5.7.20";
    const auto* row = step_row("upgrade-5-migrate");
    ASSERT_NE(row, nullptr);
    const auto ran = box.run(resources::render_post_install_wrapper(
        vm_params(checked, *row, *script_for("upgrade-5-migrate"), {})));
    // The wrapper has to hand on the release's own exit status; the upgrade's reason later quotes
    // this 4.
    ASSERT_EQ(ran.status, 4) << ran.err;
    // The box's log keeps every line.
    const auto vm_log = ran.file("/var/log/dizazuzaviru/post-install/upgrade-5-migrate.log");
    EXPECT_NE(vm_log.find("\nmigrating tenant t001: "), std::string::npos);
    EXPECT_NE(vm_log.find("\nmigrating tenant t600: "), std::string::npos);
    // The notice about omitted lines is expected on standard error, apart from the standard output
    // that the last line is taken from.
    EXPECT_NE(ran.err.find("line(s) of the output are left out here; the whole output is in "
                           "/var/log/dizazuzaviru/post-install/upgrade-5-migrate.log"),
              std::string::npos)
        << ran.err;

    box_answers_all();
    // Cuts the output as the channel would. If the wrapper did not shorten it first, the refused
    // tenant would be lost here and the checks below would fail. A shorter output passes
    // unchanged, since substr stops at the end.
    cloud_.set_outcome("upgrade-5-migrate", {4, ran.out.substr(0, 24000), ran.err, "ssm:c-5"});
    auto result = run(box_state());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["failed_step"], "upgrade-5-migrate");
    EXPECT_EQ((*result)["migrate_last_line"], "tenant t423: refused: a running job holds its lock");
    const std::string reason = (*result)["reason"];
    // The reason quotes the raw last line with its key, while the migrate_last_line field above
    // holds the value alone.
    EXPECT_NE(reason.find("exit 4; last line: migrate_last_line=tenant t423: refused: a running "
                          "job holds its lock;"),
              std::string::npos)
        << reason;
}

// An unavailable provider says nothing about the step itself, so the run returns an error instead
// of recording a failed step, and the record stays open for another resume.
TEST_F(UpgradeRun, AProviderThatCannotAnswerEndsTheRunWithWhatWasSaved) {
    auto state = box_state();
    state["upgrades"] = json::array({{{"from", "1.5.7.18"},
                                      {"to", "1.5.7.20"},
                                      {"status", "failed"},
                                      {"failed_step", "upgrade-3-swap"},
                                      {"artifact_on_vm", "1.5.7.18"},
                                      {"steps",
                                       {{{"id", "upgrade-1-fetch"}, {"status", "created"}},
                                        {{"id", "upgrade-2-stop"}, {"status", "created"}},
                                        {{"id", "upgrade-3-swap"}, {"status", "failed"}}}}}});
    cloud_.fail("run-after-install", provider::unavailable("the tape ended"));
    auto result = run(state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "upgrade-3-swap: provider unavailable: the tape ended");
    // The resume was saved before the step; the step itself left nothing.
    const json record = stored()["upgrades"][0];
    // Resuming sets the record back to "running", clears failed_step and drops the failed swap
    // entry, which leaves the two created ones. All of this is on disk before the swap is sent.
    EXPECT_EQ(record["status"], "running");
    EXPECT_EQ(record["failed_step"], nullptr);
    EXPECT_EQ(record["steps"].size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(step_log("upgrade-3-swap")));
}

TEST_F(UpgradeRun, RefusalsTouchNothing) {
    testkit::MemoryProvider azure(provider::Cloud::azure);
    Engine engine(azure, store_);
    auto result = upgrade::run(engine, testkit::upgrade::typed_state(box_state()), "1.5.7.20");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "the plan is for aws and the provider is azure; nothing was created or removed");
    // A target equal to the current release counts as not newer. The provider is still the azure
    // one, yet the version is what gets refused, so that check comes before the comparison of
    // clouds.
    result = upgrade::run(engine, testkit::upgrade::typed_state(box_state()), "1.5.7.18");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("is not newer"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    // Two runs but a single entry: the second was refused before it asked for the cloud's name.
    EXPECT_EQ(azure.calls(), std::vector<std::string>{"cloud"});
}

} // namespace
} // namespace dizazuzaviru::apply::upgrade::run_test
