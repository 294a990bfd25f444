// `dizazuzaviru apply` and `teardown` as an operator runs them, through tapes recorded from the
// in-memory cloud: whole runs, a stop and its resume, recording through the binary, the
// refusals, and two applies of one installation at once.
#include "apply/engine.hpp"
#include "documents/schema.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/memory_provider.hpp"
#include "support/plan_inputs.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace dizazuzaviru::testkit::apply_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Records the runs' calls in-process with the teardown taken from the store the applies left.
void record_apply_and_teardown(const fs::path& tape, const json& plan,
                               std::vector<apply::ApplyOptions> applies,
                               const std::function<void(MemoryProvider&)>& set_up = {}) {
    const TempDir scratch;
    clock::TestClock clock;
    apply::state::Store store(scratch.path(), clock);
    MemoryProvider cloud;
    if (set_up) {
        set_up(cloud);
    }
    apply::recorded::Recorder recorder(cloud);
    for (const auto& options : applies) {
        apply::Engine engine(recorder, store);
        std::ignore = engine.apply(testkit::typed(plan), options);
    }
    auto state = store.load_state(plan["install_id"].get<std::string>());
    ASSERT_TRUE(state && *state);
    apply::Engine engine(recorder, store);
    auto down = engine.teardown(**state, {.confirm = plan["install_id"].get<std::string>()});
    ASSERT_TRUE(down) << down.error().message();
    ASSERT_TRUE(recorder.tape(tape.stem().string(), "memory", plan).save(tape));
}

TEST(ApplyCommand, AppliesAndTearsDownThroughATape) {
    const Home h;
    const TempDir dir;
    const json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto tape = dir / "box.json";
    record_apply_and_teardown(tape, plan, {{}});

    const auto applied =
        h.run({"apply", plan_path.string(), "--json"},
              {{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", tape.string()}});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.err, "");
    const json result = json::parse(applied.out);
    EXPECT_TRUE(schema::check_document(result, "apply-result"));
    EXPECT_EQ(result["resources"].size(), 9u);
    EXPECT_TRUE(fs::exists(h.install_dir() / "plan.json"));
    EXPECT_NE(slurp(h.install_dir() / "apply.log").find(" apply: done\n"), std::string::npos);

    const auto down = h.run(
        {"teardown", plan_install, "--confirm", plan_install, "--replay", tape.string(), "--json"});
    ASSERT_EQ(down.status, 0) << down.err;
    const json teardown = json::parse(down.out);
    EXPECT_TRUE(schema::check_document(teardown, "teardown-result"));
    EXPECT_TRUE(teardown["complete"].get<bool>());
    const json state = h.state();
    for (const auto& r : state["resources"]) {
        EXPECT_EQ(r["status"], "deleted");
    }
}

// Plans are no longer made under a name that begins with "-", but an installation stored under
// one earlier still reads: its plan applies, and its state tears down when the commands are told
// where the options end.
TEST(ApplyCommand, AnInstallStoredUnderANameBeginningWithADashStillReads) {
    const Home h;
    const TempDir dir;
    const std::string install = "-old-0a0b0c";
    const json plan = shape_b_plan(install);
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto tape = dir / "dash.json";
    record_apply_and_teardown(tape, plan, {{}});

    const auto applied = h.run({"apply", "--replay", tape.string(), "--json", plan_path.string()});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(json::parse(applied.out)["install_id"], install);
    const auto down = h.run(
        {"teardown", "--confirm=" + install, "--replay", tape.string(), "--json", "--", install});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(json::parse(down.out)["complete"].get<bool>());
    const auto read_state = h.state(install);
    for (const auto& r : read_state["resources"]) {
        EXPECT_EQ(r["status"], "deleted");
    }
}

// A run stopped by DIZAZUZAVIRU_KILL_AFTER, its resume and the teardown, each replayed from a
// tape and recorded again through the binary; the recording replays the same way elsewhere.
TEST(ApplyCommand, AStoppedRunResumesAndTheBinaryRecordsWhatItReplays) {
    const TempDir dir;
    const json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto source = dir / "source.json";
    record_apply_and_teardown(source, plan, {{.kill_after = 4}, {}});
    const auto recorded = dir / "recorded.json";

    const auto sequence = [&](const Home& h, const std::vector<std::string>& tape_args) {
        auto args = [&](std::vector<std::string> a) {
            a.insert(a.end(), tape_args.begin(), tape_args.end());
            return a;
        };
        const auto stopped = h.run(args({"apply", plan_path.string(), "--json"}),
                                   {{"DIZAZUZAVIRU_KILL_AFTER", "4"}});
        EXPECT_EQ(stopped.status, 2);
        EXPECT_EQ(stopped.out, "");
        // The resume repeats the tapes (their paths need no quotes).
        std::string tapes;
        for (const auto& word : tape_args) {
            tapes += " " + word;
        }
        EXPECT_EQ(stopped.err, "dizazuzaviru: apply interrupted after volume-attachment was "
                               "created; resume with `dizazuzaviru apply --resume "
                               "zizizoz-ab12cd"
                                   + tapes + "`\n");
        EXPECT_EQ(h.state()["resources"][3]["status"], "creating");
        const auto resumed = h.run(args({"apply", "--resume", plan_install, "--json"}));
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        const json result = json::parse(resumed.out);
        EXPECT_EQ(result["resources"][3]["status"], "exists");
        const auto down =
            h.run(args({"teardown", plan_install, "--confirm", plan_install, "--json"}));
        EXPECT_EQ(down.status, 0) << down.err;
        EXPECT_TRUE(json::parse(down.out)["complete"].get<bool>());
    };
    {
        SCOPED_TRACE("replayed and recorded");
        const Home h;
        sequence(h, {"--replay", source.string(), "--record", recorded.string()});
    }
    {
        SCOPED_TRACE("the binary's own recording replayed");
        const Home h;
        sequence(h, {"--replay", recorded.string()});
    }
    const json taped = json::parse(slurp(recorded));
    EXPECT_EQ(taped["schema"], "k4-tape/v1");
    EXPECT_EQ(taped["calls"].size(), json::parse(slurp(source))["calls"].size());
}

TEST(ApplyCommand, AStepThatFailsPrintsTheDocumentThenStops) {
    const Home h;
    const TempDir dir;
    const json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto tape = dir / "failing.json";
    record_apply_and_teardown(tape, plan, {{}}, [](MemoryProvider& cloud) {
        cloud.half_make(apply::resources::Kind::instance, "InsufficientInstanceCapacity");
    });
    const auto stopped = h.run({"apply", plan_path.string(), "--replay", tape.string(), "--json"});
    EXPECT_EQ(stopped.status, 2);
    EXPECT_EQ(stopped.err, "dizazuzaviru: apply stopped at instance; dizazuzaviru apply --resume "
                           "zizizoz-ab12cd --replay "
                               + tape.string() + "\n");
    const json result = json::parse(stopped.out);
    EXPECT_TRUE(result["resumable"].get<bool>());
    EXPECT_EQ(result["resources"].back()["error"], "InsufficientInstanceCapacity");
}

// Without --json the runs print their text screens; a run that stopped at a failed step prints
// its screen first and then the stop on standard error.
TEST(ApplyCommand, WithoutJsonTheRunsPrintTheirScreens) {
    const TempDir dir;
    const json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    {
        SCOPED_TRACE("a whole run and its teardown");
        const Home h;
        const auto tape = dir / "box.json";
        record_apply_and_teardown(tape, plan, {{}});
        const auto applied = h.run({"apply", plan_path.string(), "--replay", tape.string()});
        EXPECT_EQ(applied.status, 0) << applied.err;
        EXPECT_EQ(applied.err, "");
        // The post-install step's id carries the time it ran.
        const std::string ran = h.state()["resources"][8]["provider_id"].get<std::string>();
        EXPECT_EQ(applied.out, "  1/9  security-group security-group-1             created\n"
                               "  2/9  instance instance-2                         created\n"
                               "  3/9  data-volume data-volume-3                   created\n"
                               "  4/9  volume-attachment volume-attachment-4       created\n"
                               "  5/9  elastic-ip elastic-ip-5                     created\n"
                               "  6/9  address-association address-association-6   created\n"
                               "  7/9  bucket bucket-7                             created\n"
                               "  8/9  box-ready box-ready-8                       created\n"
                               "  9/9  post-install-hello "
                                   + ran + " created\n");
        const auto down =
            h.run({"teardown", plan_install, "--confirm", plan_install, "--replay", tape.string()});
        EXPECT_EQ(down.status, 0) << down.err;
        EXPECT_EQ(down.err, "");
        // The post-install row's name passes the column: one blank still parts it from its
        // status.
        EXPECT_GE(("post-install-hello " + ran).size(), 44U);
        EXPECT_EQ(down.out, "  1/9  post-install-hello " + ran
                                + " deleted\n"
                                  "  2/9  box-ready box-ready-8                       deleted\n"
                                  "  3/9  bucket bucket-7                             deleted\n"
                                  "  4/9  address-association address-association-6   deleted\n"
                                  "  5/9  elastic-ip elastic-ip-5                     deleted\n"
                                  "  6/9  volume-attachment volume-attachment-4       deleted\n"
                                  "  7/9  data-volume data-volume-3                   deleted\n"
                                  "  8/9  instance instance-2                         deleted\n"
                                  "  9/9  security-group security-group-1             deleted\n"
                                  "Done. 0 resource(s) still carry the install tag.\n");
    }
    {
        SCOPED_TRACE("a step that fails");
        const Home h;
        const auto tape = dir / "failing.json";
        // The cloud's error text reaches the terminal with its control characters escaped.
        record_apply_and_teardown(tape, plan, {{}}, [](MemoryProvider& cloud) {
            cloud.half_make(apply::resources::Kind::instance,
                            "InsufficientInstanceCapacity\x1b[2J");
        });
        const auto stopped = h.run({"apply", plan_path.string(), "--replay", tape.string()});
        EXPECT_EQ(stopped.status, 2);
        EXPECT_EQ(stopped.out, "  1/2  security-group security-group-1             created\n"
                               "  2/2  instance                                    FAILED: "
                               "InsufficientInstanceCapacity\\u{1b}[2J\n"
                               "Stopped. 1 of 2 created; nothing was removed.\n"
                               "  resume:    dizazuzaviru apply --resume zizizoz-ab12cd --replay "
                                   + tape.string()
                                   + "\n"
                                     "  tear down: dizazuzaviru teardown zizizoz-ab12cd\n");
        EXPECT_EQ(stopped.err, "dizazuzaviru: apply stopped at instance; dizazuzaviru apply "
                               "--resume zizizoz-ab12cd --replay "
                                   + tape.string() + "\n");
    }
}

TEST(ApplyCommand, RefusalsLeaveTheStoreUntouched) {
    const TempDir dir;
    json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    plan["overlay_secrets"] = {"cf_token"};
    const auto secret_plan = dir.write("secret-plan.json", plan.dump());
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"apply"}, {}, "dizazuzaviru: apply takes <plan.json> or --resume <install-id>\n"},
        {{"apply", plan_path.string(), "--resume", plan_install},
         {},
         "dizazuzaviru: apply takes <plan.json> or --resume <install-id>\n"},
        {{"apply", plan_path.string()},
         {},
         "dizazuzaviru: no provider: DIZAZUZAVIRU_PROVIDER is unset; "},
        // The live AWS provider is built in; with no credential source it is refused.
        {{"apply", plan_path.string()},
         {{"DIZAZUZAVIRU_PROVIDER", "live"},
          {"AWS_ACCESS_KEY_ID", std::nullopt},
          {"AWS_SECRET_ACCESS_KEY", std::nullopt},
          {"AWS_PROFILE", std::nullopt},
          {"AWS_CONFIG_FILE", (dir / "no-aws-config").string()},
          {"AWS_SHARED_CREDENTIALS_FILE", (dir / "no-aws-credentials").string()},
          {"AWS_EC2_METADATA_DISABLED", "true"}},
         "dizazuzaviru: no provider: provider unavailable: no credentials in the SDK chain (aws "
         "sso login, a profile, or the environment)"},
        // The secret is refused before any provider is chosen.
        {{"apply", secret_plan.string()},
         {},
         "dizazuzaviru: overlay/v1 is not valid: the plan's overlay asks for the secret "
         "\"cf_token\""},
        {{"apply", plan_path.string(), "--replay", "a//t.json", "--record", "a/./t.json"},
         {},
         "dizazuzaviru: --record is not valid: --record and --replay name the same tape "
         "a/./t.json; record into a new file\n"},
        {{"teardown", plan_install},
         {},
         "dizazuzaviru: no state file for install zizizoz-ab12cd at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        const Home h;
        const auto r = h.run(c.args, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_TRUE(fs::is_empty(h.store.path())) << r.err;
    }
}

// A copy of a state given to teardown, census or requests stands for the store's state of that
// installation: a copy the store has moved on from is refused, naming both files, before any
// provider is chosen, and nothing is touched; the store's own file works as its install id does.
TEST(ApplyCommand, AnOlderCopyOfAStateIsRefusedAndTheStoresOwnIsWorkedOn) {
    const Home h;
    const TempDir dir;
    const json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto tape = dir / "box.json";
    record_apply_and_teardown(tape, plan, {{.kill_after = 4}, {}});
    const auto stopped = h.run({"apply", plan_path.string(), "--replay", tape.string(), "--json"},
                               {{"DIZAZUZAVIRU_KILL_AFTER", "4"}});
    ASSERT_EQ(stopped.status, 2) << stopped.err;
    const auto state_path = h.install_dir() / "state.json";
    const auto copy = dir.write("old-copy.json", slurp(state_path));
    const auto resumed =
        h.run({"apply", "--resume", plan_install, "--replay", tape.string(), "--json"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;

    const std::string newer = slurp(state_path);
    const std::string log = slurp(h.install_dir() / "apply.log");
    const std::string cursor = slurp(h.store.path() / "recorded-box.cursor");
    const std::string refusal =
        fmt::format("dizazuzaviru: {}: this state of install zizizoz-ab12cd differs from the "
                    "store's own at {}, which holds the install's records as the last run left "
                    "them; give the install id zizizoz-ab12cd (or that file) to work on the "
                    "store's state; nothing was touched\n",
                    copy.string(), state_path.string());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"teardown", copy.string(), "--confirm", plan_install, "--replay", tape.string()},
             {"census", copy.string(), "--replay", tape.string(), "--json"},
             {"requests", copy.string(), "--json"}}) {
        SCOPED_TRACE(args[0]);
        const auto refused = h.run(args);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, refusal);
        EXPECT_EQ(slurp(state_path), newer);
        EXPECT_EQ(slurp(h.install_dir() / "apply.log"), log);
        EXPECT_EQ(slurp(h.store.path() / "recorded-box.cursor"), cursor);
    }

    const auto down = h.run({"teardown", state_path.string(), "--confirm", plan_install, "--replay",
                             tape.string(), "--json"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(json::parse(down.out)["complete"].get<bool>());
    const auto read_state = h.state();
    for (const auto& r : read_state["resources"]) {
        EXPECT_EQ(r["status"], "deleted") << r.dump();
    }
}

TEST(ApplyCommand, NoSecretAnswerReachesAnyFileOrOutput) {
    const Home h;
    const TempDir dir;
    const std::string secret = "cf-S3cret-Answer-9f1e";
    json plan = shape_b_plan();
    plan["overlay_secrets"] = {"cf_token"};
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto answers = dir.write("answers.json", json{{"schema", "needs/v1"},
                                                        {"cloud", "aws"},
                                                        {"region", "eu-west-1"},
                                                        {"overlay_answers", {{"cf_token", secret}}}}
                                                       .dump());
    const auto tape = dir / "secret.json";
    {
        const TempDir scratch;
        clock::TestClock clock;
        apply::state::Store store(scratch.path(), clock);
        MemoryProvider cloud;
        cloud.set_outcome("post-install-hello", {0, "echo " + secret + "\n", secret, "run-1"});
        apply::recorded::Recorder recorder(cloud);
        apply::Engine engine(recorder, store);
        ASSERT_TRUE(engine.apply(testkit::typed(plan), {.secrets = {{"cf_token", secret}}}));
        auto state = store.load_state(plan_install);
        apply::Engine down(recorder, store);
        ASSERT_TRUE(
            down.teardown(**state, {.confirm = plan_install, .secrets = {{"cf_token", secret}}}));
        ASSERT_TRUE(recorder.tape("secret", "memory", plan).save(tape));
    }
    const auto recorded = dir / "again.json";
    const auto applied =
        h.run({"apply", plan_path.string(), "--answers", answers.string(), "--replay",
               tape.string(), "--record", recorded.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const auto down =
        h.run({"teardown", plan_install, "--confirm", plan_install, "--answers", answers.string(),
               "--replay", tape.string(), "--record", recorded.string(), "--json"});
    ASSERT_EQ(down.status, 0) << down.err;
    for (const auto* text : {&applied.out, &applied.err, &down.out, &down.err}) {
        EXPECT_EQ(text->find(secret), std::string::npos);
    }
    for (const auto& e : fs::recursive_directory_iterator(h.store.path())) {
        if (e.is_regular_file()) {
            EXPECT_EQ(slurp(e.path()).find(secret), std::string::npos) << e.path();
        }
    }
    EXPECT_EQ(slurp(recorded).find(secret), std::string::npos);
    EXPECT_EQ(slurp(tape).find(secret), std::string::npos);
}

// The plan measures a machine's user data without the secrets, which do not exist then. An
// overlay block that fits there, with a 40-byte Cloudflare token handed in, does not fit EC2's
// 16384 bytes: the apply refuses it before its first create, says by how much and what each
// part takes, and makes no call at all.
TEST(ApplyCommand, UserDataTooLargeWithTheSecretsIsRefusedBeforeAnyCreate) {
    const Home h;
    const TempDir dir;
    fs::copy(examples_dir / "prices", dir / "prices", fs::copy_options::recursive);
    const auto plan_with = [&](std::size_t filler) {
        auto overlay = json::parse(slurp(examples_dir / "overlay-drovik-erp.json"));
        overlay["user_data_append"] = "# " + std::string(filler, 'x') + "\n";
        const auto path = dir.write("overlay.json", overlay.dump());
        return h.run({"plan", (examples_dir / "needs-aws.json").string(), "--shape", "b",
                      "--offline", "--price-cache", (dir / "prices").string(), "--overlay",
                      path.string(), "--json"},
                     {{"DIZAZUZAVIRU_TODAY", "2026-12-15"}});
    };
    // Too large even without secrets: planning says by how much, which sets the filler so that
    // the plan's own measure is 16374 bytes.
    const std::size_t first = 16000;
    const auto refused = plan_with(first);
    ASSERT_EQ(refused.status, 2);
    const std::string marker = "the VM's user data is ";
    const auto at = refused.err.find(marker);
    ASSERT_NE(at, std::string::npos) << refused.err;
    const std::size_t total = std::stoul(refused.err.substr(at + marker.size()));
    ASSERT_GT(total, 16384U);
    const auto planned = plan_with(first - (total - 16384) - 10);
    ASSERT_EQ(planned.status, 0) << planned.err;
    const auto plan = json::parse(planned.out);
    const std::string install = plan["install_id"];

    const std::string token = "cfTOKEN-0123456789abcdef0123456789abcdef";
    ASSERT_EQ(token.size(), 40U);
    auto needs = json::parse(slurp(examples_dir / "needs-aws.json"));
    needs["overlay_answers"] = {{"cf_api_token", token}, {"cf_account", "acc-1"}};
    const auto answers = dir.write("answers.json", needs.dump());
    // A tape without a single call: any call the apply made would be refused by it.
    const auto tape = dir.write("empty.json", json{{"schema", "k4-tape/v1"},
                                                   {"cloud", "aws"},
                                                   {"scenario", "empty"},
                                                   {"recorded_from", "nothing"},
                                                   {"plan", plan},
                                                   {"calls", json::array()}}
                                                  .dump());
    const auto applied =
        h.run({"apply", (h.install_dir(install) / "plan.json").string(), "--answers",
               answers.string(), "--replay", tape.string(), "--json"});
    EXPECT_EQ(applied.status, 2);
    EXPECT_EQ(applied.out, "");
    EXPECT_TRUE(applied.err.starts_with("dizazuzaviru: step instance: the VM's user data with this "
                                        "run's secrets is "))
        << applied.err;
    EXPECT_NE(applied.err.find(" more than the 16384 bytes EC2 takes (the engine's own block "),
              std::string::npos)
        << applied.err;
    EXPECT_NE(applied.err.find("; nothing was created;"), std::string::npos) << applied.err;
    EXPECT_EQ(applied.err.find(token), std::string::npos);
    const auto read_state = h.state(install);
    for (const auto& record : read_state["resources"]) {
        EXPECT_EQ(record["status"], "planned") << record;
    }
    EXPECT_NE(slurp(h.install_dir(install) / "apply.log").find("refused before any create"),
              std::string::npos);
}

// Two applies of one plan at once: the one that holds the installation runs, the other is
// refused at once naming it, and the state keeps every record exactly once.
TEST(ApplyCommand, TwoAppliesAtOnceOneRunsAndTheOtherIsRefused) {
    const TempDir dir;
    auto steps = shape_b_steps();
    for (int i = 0; i < 150; ++i) {
        steps.push_back(apply::resources::step(
            fmt::format("rule-{}", i), apply::resources::Kind::security_group, json{{"n", i}}, {}));
    }
    const json plan = plan_of(steps);
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto tape = dir / "many.json";
    record_apply_and_teardown(tape, plan, {{}});

    bool overlapped = false;
    for (int attempt = 0; attempt < 5 && !overlapped; ++attempt) {
        const Home h;
        const auto env = h.env(
            {{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", tape.string()}});
        const auto log = (h.home / "first.log").string();
        const int first =
            start_child(DIZAZUZAVIRU_BINARY, {"apply", plan_path.string(), "--json"}, env, log);
        const auto apply_log = h.install_dir() / "apply.log";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (slurp(apply_log).find("apply: start") == std::string::npos
               && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(first, SIGSTOP);
        // Waits until the child has stopped, or has ended before the signal reached it.
        int status = 0;
        if (::waitpid(first, &status, WUNTRACED) != first || !WIFSTOPPED(status)) {
            // It had already finished: nothing overlapped, try again with a fresh store.
            continue;
        }
        overlapped = true;
        const auto second = run_tool({.args = {"apply", plan_path.string(), "--json"}, .env = env});
        ::kill(first, SIGCONT);
        ::waitpid(first, &status, 0);
        EXPECT_EQ(second.status, 2);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err.rfind("dizazuzaviru: install zizizoz-ab12cd is in use by another "
                                   "dizazuzaviru run (process "
                                       + std::to_string(first) + ", which holds ",
                                   0),
                  0u)
            << second.err;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(log);
        const json state = h.state();
        ASSERT_EQ(state["resources"].size(), steps.size());
        std::set<std::string> ids;
        for (const auto& r : state["resources"]) {
            EXPECT_EQ(r["status"], "created") << r.dump();
            ids.insert(r["provider_id"].get<std::string>());
        }
        EXPECT_EQ(ids.size(), steps.size());
        // The refused run made no call: the first consumed exactly the apply's calls.
        const auto log_text = slurp(apply_log);
        EXPECT_EQ(log_text.find("apply: start"), log_text.rfind("apply: start"));
    }
    EXPECT_TRUE(overlapped) << "the first apply always finished before the second started";
}

// A teardown that stops names the command that finishes it with the run's own options, each one
// shell word: pasted into a shell as it stands, it confirms, keeps the data and hands the same
// answers file as the stopped run did, on either cloud, and the kept data still stands after it.
TEST(TeardownCommand, TheRetryLineOfAStoppedTeardownFinishesItWhenPastedIntoAShell) {
    using apply::resources::Kind;
    using apply::resources::step;
    struct Case {
        apply::provider::Cloud cloud;
        json plan;
        // The kind whose first delete fails, stopping the first teardown.
        Kind refused;
    };
    const std::vector<Case> cases = {
        {apply::provider::Cloud::aws, shape_b_plan(), Kind::elastic_ip},
        {apply::provider::Cloud::azure,
         plan_of({step("network-security-group", Kind::network_security_group, json::object(), {}),
                  step("public-ip", Kind::public_ip, json::object(), {"network-security-group"}),
                  step("data-disk", Kind::data_disk, json{{"size_gb", 64}}, {"public-ip"},
                       json{{"resource", "managed-disk"}, {"monthly_cents", 500}})},
                 plan_install, "azure"),
         Kind::public_ip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(apply::provider::to_text(c.cloud));
        const Home h;
        const TempDir dir;
        // A path the shell must be given quoted: a blank and a single quote.
        const auto answers = dir.write("my answers 'v1'.json", R"({"overlay_answers": {}})");
        const apply::TeardownOptions options{
            .confirm = plan_install, .keep_data = true, .leave_foreign = true};
        const auto tape = dir / "retry.json";
        {
            const TempDir scratch;
            clock::TestClock clock;
            apply::state::Store store(scratch.path(), clock);
            MemoryProvider cloud(c.cloud);
            apply::recorded::Recorder recorder(cloud);
            apply::Engine engine(recorder, store);
            ASSERT_TRUE(engine.apply(typed(c.plan), {}));
            cloud.fail("delete", "the cloud refused this delete", std::nullopt, c.refused);
            for (const bool complete : {false, true}) {
                auto state = store.load_state(plan_install);
                ASSERT_TRUE(state && *state);
                const auto down = engine.teardown(**state, options);
                ASSERT_TRUE(down) << down.error().message();
                ASSERT_EQ((*down)["complete"], complete) << down->dump();
            }
            ASSERT_TRUE(recorder.tape("retry", "memory", c.plan).save(tape));
        }
        const Home::Env recorded = {{"DIZAZUZAVIRU_PROVIDER", "recorded"},
                                    {"DIZAZUZAVIRU_RECORDING", tape.string()}};
        const auto applied =
            h.run({"apply", dir.write("plan.json", c.plan.dump()).string(), "--json"}, recorded);
        ASSERT_EQ(applied.status, 0) << applied.err;
        const auto stopped =
            h.run({"teardown", plan_install, "--confirm", plan_install, "--keep-data",
                   "--leave-foreign", "--answers", answers.string()},
                  recorded);
        ASSERT_EQ(stopped.status, 2) << stopped.out;
        std::string quoted_path;
        for (const char ch : answers.string()) {
            quoted_path += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        }
        const std::string line = fmt::format("dizazuzaviru teardown {0} --confirm {0} --keep-data "
                                             "--leave-foreign --answers '{1}'",
                                             plan_install, quoted_path);
        EXPECT_EQ(stopped.err, "dizazuzaviru: teardown stopped; " + line + "\n");
        EXPECT_NE(stopped.out.find("  retry:    " + line + "\n"), std::string::npos) << stopped.out;

        // The line through a shell that finds the tool on its path, from another directory.
        const auto pasted = run_pasted(line, {.env = h.env(recorded), .cwd = "/"});
        ASSERT_EQ(pasted.status, 0) << pasted.err << pasted.out;
        EXPECT_NE(pasted.out.find("kept data still bills "), std::string::npos) << pasted.out;
        // Only the data stands, its record still "created"; everything else was removed.
        for (const auto& record : h.state()["resources"]) {
            const auto kind = apply::resources::parse_kind(record["kind"].get<std::string>());
            ASSERT_TRUE(kind) << record;
            EXPECT_EQ(record["status"],
                      apply::resources::data_bearing(*kind) ? "created" : "deleted")
                << record;
        }
    }
}

// The text of a printed line after `mark` up to `end` (the line's end when empty); empty when
// the mark is not there.
std::string printed_after(const std::string& text, const std::string& mark,
                          const std::string& end = "\n") {
    const auto at = text.find(mark);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + mark.size();
    return text.substr(from, text.find(end, from) - from);
}

// The words a test expects a path to be printed as: in single quotes, each quote as '\''.
std::string single_quoted(const fs::path& path) {
    std::string out = "'";
    for (const char ch : path.string()) {
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return out + "'";
}

// Every line a run under --replay and --record prints to go on with it repeats both tapes, each
// by its absolute path in quotes the shell reads: pasted into a shell from another directory as
// it stands, each finishes what the run before it left, against the same tape, and the recording
// goes on in the same tape. A stopped apply, an interrupted one and a stopped teardown, in turn;
// the teardown's answers file holds a control byte, which its retry line writes back through
// printf, so that the line shows as it stands and names that very file.
TEST(PrintedLines, EveryResumeAndRetryLineOfARunUnderTapesRunsAsPrinted) {
    using apply::resources::Kind;
    const TempDir dir;
    const json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    fs::create_directories(dir / "tapes of 'v1'");
    const auto tape = dir / "tapes of 'v1'" / "stops.json";
    {
        const TempDir scratch;
        clock::TestClock clock;
        apply::state::Store store(scratch.path(), clock);
        MemoryProvider cloud;
        apply::recorded::Recorder recorder(cloud);
        apply::Engine engine(recorder, store);
        cloud.fail("create", "InsufficientInstanceCapacity", std::nullopt, Kind::instance);
        const auto failed = engine.apply(typed(plan), {});
        ASSERT_TRUE(failed && (*failed)["resumable"] == true);
        ASSERT_FALSE(engine.apply(typed(plan), {.kill_after = 1}));
        ASSERT_TRUE(engine.apply(typed(plan), {}));
        cloud.fail("delete", "the cloud refused this delete", std::nullopt, Kind::elastic_ip);
        for (const bool complete : {false, true}) {
            auto state = store.load_state(plan_install);
            ASSERT_TRUE(state && *state);
            const auto down = engine.teardown(**state, {.confirm = plan_install});
            ASSERT_TRUE(down) << down.error().message();
            ASSERT_EQ((*down)["complete"], complete) << down->dump();
        }
        ASSERT_TRUE(recorder.tape("stops", "memory", plan).save(tape));
    }
    const auto recorded = dir / "tapes of 'v1'" / "again.json";
    const std::string tapes =
        fmt::format(" --replay {} --record {}", single_quoted(tape), single_quoted(recorded));
    const Home h;
    // Each run from the plan's own directory with the tapes named relative to it; the lines it
    // prints are pasted from the root.
    const auto from_dir = [&](std::vector<std::string> args, Home::Env more = {}) {
        args.insert(args.end(), {"--replay", fs::relative(tape, dir.path()).string(), "--record",
                                 fs::relative(recorded, dir.path()).string()});
        return run_tool(
            {.args = std::move(args), .env = h.env(std::move(more)), .cwd = dir.path().string()});
    };

    const auto stopped = from_dir({"apply", "plan.json"});
    ASSERT_EQ(stopped.status, 2) << stopped.err;
    const std::string resume = "dizazuzaviru apply --resume zizizoz-ab12cd" + tapes;
    EXPECT_EQ(stopped.err, "dizazuzaviru: apply stopped at instance; " + resume + "\n");
    EXPECT_NE(stopped.out.find("  resume:    " + resume + "\n"), std::string::npos) << stopped.out;
    // The screen's teardown line stays the bare command.
    EXPECT_NE(stopped.out.find("  tear down: dizazuzaviru teardown zizizoz-ab12cd\n"),
              std::string::npos)
        << stopped.out;

    // Each line is pasted as the run printed it.
    const auto interrupted =
        run_pasted(printed_after(stopped.err, "apply stopped at instance; "),
                   {.env = h.env({{"DIZAZUZAVIRU_KILL_AFTER", "1"}}), .cwd = "/"});
    ASSERT_EQ(interrupted.status, 2) << interrupted.err;
    EXPECT_EQ(interrupted.err.find("dizazuzaviru: apply interrupted after instance was created; "
                                   "resume with `"
                                   + resume + "`\n"),
              0u)
        << interrupted.err;
    const auto resumed = run_pasted(printed_after(interrupted.err, "resume with `", "`"),
                                    {.env = h.env(), .cwd = "/"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    for (const auto& record : h.state()["resources"]) {
        EXPECT_NE(record["status"], "failed") << record;
    }

    const auto answers = dir.write("answers\x01.json", R"({"overlay_answers": {}})");
    const auto down = from_dir(
        {"teardown", plan_install, "--confirm", plan_install, "--answers", answers.string()});
    ASSERT_EQ(down.status, 2) << down.out;
    const std::string retry =
        fmt::format("dizazuzaviru teardown {0} --confirm {0}{1} --answers \"$(printf '{2}')\"",
                    plan_install, tapes, (dir / "answers\\001.json").string());
    EXPECT_EQ(down.err, "dizazuzaviru: teardown stopped; " + retry + "\n");
    EXPECT_NE(down.out.find("  retry:    " + retry + "\n"), std::string::npos) << down.out;
    const auto finished =
        run_pasted(printed_after(down.err, "teardown stopped; "), {.env = h.env(), .cwd = "/"});
    ASSERT_EQ(finished.status, 0) << finished.err << finished.out;
    for (const auto& record : h.state()["resources"]) {
        EXPECT_EQ(record["status"], "deleted") << record;
    }
    // The tape recorded along the way holds every call of the runs, as the replayed one does.
    EXPECT_EQ(json::parse(slurp(recorded))["calls"].size(),
              json::parse(slurp(tape))["calls"].size());
}

} // namespace
} // namespace dizazuzaviru::testkit::apply_test
