// census, requests and destroy as an operator runs them, and the plan-time readings of the plan
// command, through tapes recorded from the in-memory cloud.
#include "apply/engine.hpp"
#include "plans/quota_check.hpp"
#include "plans/s3_endpoint.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/http_fake.hpp"
#include "support/memory_provider.hpp"
#include "support/memory_tape.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace dizazuzaviru::testkit::census_test {
namespace {

using apply::resources::Kind;
using nlohmann::json;
namespace fs = std::filesystem;

// The root of the source tree, fixed when the tests are built. The plan tests read the example
// needs from here, and copy the example prices out of it before any run uses them.
const std::string source = DIZAZUZAVIRU_SOURCE_DIR;

// Runs of this file get a fixed day for prices and fake AWS credentials, so nothing of the
// machine's own is read.
struct CensusHome : Home {
    CensusHome() {
        // These are only the defaults of a run; a test passes further variables per call, as
        // recorded() does. A test about missing credentials has to use the plain Home instead,
        // since the two keys here would count as a credential source.
        defaults = {{"DIZAZUZAVIRU_TODAY", "2026-12-15"},
                    {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                    {"AWS_SECRET_ACCESS_KEY", "not-a-secret"}};
    }
};

// Names the tape through the environment, where other runs here use --replay. A sequence of
// commands must be given the same tape each time, because each one goes on from the cursor the
// last one left. The values are optional so that a map of this type can also say that a variable
// has no value at all, as the live test does with nullopt.
std::map<std::string, std::optional<std::string>> recorded(const fs::path& tape) {
    return {{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", tape.string()}};
}

// A census writes nothing, its replay cursor included: it answers from the call at the cursor
// the last command left, as often as it is run, so the tape of a census between other commands
// is one of its own.
TEST(CensusCommand, AfterApplyAndAfterTeardownAndTheRequestFigures) {
    // The directory and the plan file outlive the inner block, so both halves of the test apply
    // the same plan under the same install id.
    const TempDir dir;
    const json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    {
        // This half has a home of its own. The second half applies the same install again and must
        // start from a store that holds nothing of this one.
        const CensusHome h;
        const auto tape = dir / "after-apply.json";
        // The calls made in the callback are what the tape can answer later, so they stand in the
        // order in which the commands below are run: apply first, then the census.
        record_memory_tape(tape, plan,
                           [&](apply::Engine& engine, const apply::state::Store&, MemoryProvider&) {
                               // An ASSERT in a lambda returns from the lambda and not from the
                               // test, so a failed recording is reported here while the body below
                               // still goes on.
                               ASSERT_TRUE(engine.apply(testkit::typed(plan), {}));
                               ASSERT_TRUE(engine.census_with(plan_install, {}));
                           });
        ASSERT_EQ(h.run({"apply", plan_path.string(), "--json"}, recorded(tape)).status, 0);
        // No --cloud is given, because the apply above has saved a plan for this install. In a
        // home without a saved plan the same command line is refused, as RefusalsBeforeAnyProvider
        // checks.
        const auto listed = h.run({"census", plan_install, "--replay", tape.string(), "--json"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        const json listing = json::parse(listed.out);
        EXPECT_EQ(listing["count"], 8);
        EXPECT_EQ(listing["provider"], "aws");
        EXPECT_EQ(listing["tag"], "dizazuzaviru:install=zizizoz-ab12cd");

        // The second census on the same tape finds the same 8 resources though only one census was
        // recorded, which shows that the JSON run before it did not move the cursor.
        const auto text = h.run({"census", plan_install, "--replay", tape.string()});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_TRUE(text.out.starts_with("census: 8 resource(s) under dizazuzaviru:install="
                                         "zizizoz-ab12cd\n  "))
            << text.out;
        EXPECT_NE(text.out.find("\n  instance instance-"), std::string::npos) << text.out;
    }

    const CensusHome h;
    const auto tape = dir / "census.json";
    // Four commands share this tape: apply, requests, teardown and census. The runs below follow
    // that order, and a step added or moved here has to be added or moved there as well.
    record_memory_tape(
        tape, plan, [&](apply::Engine& engine, const apply::state::Store& store, MemoryProvider&) {
            ASSERT_TRUE(engine.apply(testkit::typed(plan), {}));
            // 16777217 is one byte more than 16 * 1024 * 1024 = 16777216. The start and the byte
            // count are repeated in the requests command below, whose model is expected to hold 2
            // WAL segments and 1 layer for them.
            ASSERT_TRUE(engine.requests(plan_install, "2099-01-01T00:00:00Z", 16777217));
            auto loaded = store.load_state(plan_install);
            // Two things are checked: that the load itself succeeded, and that it found a state.
            // Only after both may **loaded be read, which is what the teardown is given.
            ASSERT_TRUE(loaded && *loaded);
            ASSERT_TRUE(engine.teardown(**loaded, {.confirm = std::string(plan_install)}));
            ASSERT_TRUE(engine.census_with(plan_install, {}));
        });
    ASSERT_EQ(h.run({"apply", plan_path.string(), "--json"}, recorded(tape)).status, 0);
    const auto counted = h.run({"requests", plan_install, "--since", "2099-01-01T00:00:00Z",
                                "--written-bytes", "16777217", "--json"},
                               recorded(tape));
    ASSERT_EQ(counted.status, 0) << counted.err;
    const json requests = json::parse(counted.out);
    EXPECT_EQ(requests["schema"], "requests/v1");
    EXPECT_EQ(requests["model"]["wal_puts"], 2);
    EXPECT_EQ(requests["model"]["layer_puts"], 1);
    EXPECT_EQ(requests["model"]["commit_puts"], 0);
    // The line repeats the figures above as a sum: 2 + 1 + 0 = 3 PUTs in the model. Nothing was
    // measured in the window, so the ratio is 0 / 3, printed with two decimals as 0.00.
    EXPECT_EQ(requests["line"], "requests: model 3 PUT(s) for the window (2 WAL segments + 1 "
                                "layers + 0 commits), measured 0 PUT(s) (0 request(s) in all, 0 "
                                "object(s)); ratio measured/model 0.00");

    const auto down = h.run(
        {"teardown", plan_install, "--confirm", plan_install, "--replay", tape.string(), "--json"});
    ASSERT_EQ(down.status, 0) << down.err;
    // This census was recorded after the teardown, so the count that was 8 in the first half is
    // now 0.
    const auto after = h.run({"census", plan_install, "--replay", tape.string()});
    ASSERT_EQ(after.status, 0) << after.err;
    // The whole output is compared, so an empty census is its heading line alone, with no rows
    // under it.
    EXPECT_EQ(after.out, "census: 0 resource(s) under dizazuzaviru:install=zizizoz-ab12cd\n");
}

// A resource made for a plan step but of another kind (a snapshot the policy took of the data
// volume) is a child row: its id, its kind and the step it belongs to, nothing more.
TEST(CensusCommand, AChildRowIsItsIdKindAndStep) {
    const CensusHome h;
    const TempDir dir;
    const json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto tape = dir / "children.json";
    record_memory_tape(
        tape, plan, [&](apply::Engine& engine, const apply::state::Store&, MemoryProvider& cloud) {
            // The snapshot is seeded between the two engine calls, so the apply is recorded
            // without it and the census with it. Its token is taken from resources[2] by position,
            // which means the data volume has to stay third in shape_b_plan().
            ASSERT_TRUE(engine.apply(testkit::typed(plan), {}));
            // The policy tags its snapshots like the volume, the volume's token among them.
            cloud.seed(
                Kind::snapshot, "snap-1",
                {{"dizazuzaviru:install", plan_install},
                 {"dizazuzaviru:resource", "data-volume"},
                 {"dizazuzaviru:token", plan["resources"][2]["client_token"].get<std::string>()}});
            ASSERT_TRUE(engine.census_with(plan_install, {}));
        });

    ASSERT_EQ(h.run({"apply", plan_path.string(), "--json"}, recorded(tape)).status, 0);
    const auto listed = h.run({"census", plan_install, "--replay", tape.string(), "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const json listing = json::parse(listed.out);
    // The rows are compared whole, so a further field in a child row, such as its tags or its
    // token, would fail here.
    EXPECT_EQ(listing["children"],
              json::array({{{"id", "snap-1"}, {"kind", "snapshot"}, {"of", "data-volume"}}}));
    // The count is the same 8 as after a plain apply: a child is listed but not counted among the
    // resources.
    EXPECT_EQ(listing["count"], 8);
}

TEST(CensusCommand, RefusalsBeforeAnyProvider) {
    const CensusHome h;
    // Each case is a command line with the whole of its expected stderr. An empty text marks the
    // one case where only the quoted id is looked for in the message. The destroy case confirms
    // with the right id in capitals, so the comparison is shown to be case-sensitive.
    const std::vector<std::tuple<std::vector<std::string>, std::string>> cases = {
        {{"census", plan_install, "--cloud", "AWS"}, "dizazuzaviru: --cloud AWS: aws or azure\n"},
        {{"census", plan_install},
         "dizazuzaviru: census zizizoz-ab12cd: no saved plan at "
             + (h.store.path() / "installs" / plan_install / "plan.json").string()
             + "; say --cloud aws|azure\n"},
        {{"requests", plan_install},
         "dizazuzaviru: requests zizizoz-ab12cd: no state file; say --since <RFC 3339 UTC>\n"},
        {{"requests", plan_install, "--since", "yesterday"},
         "dizazuzaviru: --since \"yesterday\" is not RFC 3339 UTC to the second "
         "(2026-10-23T05:00:00Z)\n"},
        {{"destroy", plan_install, "--confirm", "ZIZIZOZ-AB12CD"},
         "dizazuzaviru: destroy terminates the VM of zizizoz-ab12cd outside the engine (its data "
         "stays in the bucket); type the install id to confirm (--confirm zizizoz-ab12cd); "
         "nothing was touched\n"},
        {{"census", "../x", "--cloud", "aws"}, ""},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto r = h.run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        if (!err.empty()) {
            EXPECT_EQ(r.err, err);
        } else {
            EXPECT_NE(r.err.find("\"../x\""), std::string::npos) << r.err;
        }
        // The cases share one home, so a directory made by a refused command would show up here
        // and in the cases after it. The id with a path in it must leave nothing behind either.
        EXPECT_FALSE(fs::exists(h.store.path() / "installs"));
    }
    // A plain start with no state file is taken as it stands: the state is not read at all.
    const auto given = h.run({"requests", plan_install, "--since", "2026-10-23T05:00:00Z"});
    // With a valid start the missing state file no longer matters, and the command gets as far as
    // the missing plan. That is why the message names plan.json and not the state file.
    EXPECT_EQ(given.status, 2);
    EXPECT_NE(given.err.find("plan.json"), std::string::npos) << given.err;
}

// The live AWS provider with no credential source anywhere (no variable, no file under an
// empty HOME, no metadata service): the census is refused before any request leaves, and the
// store stays as it was.
TEST(CensusCommand, LiveWithoutAnyCredentialIsRefusedAndSendsNothing) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    // The plain Home is used on purpose, as CensusHome would put an access key into the
    // environment of the run.
    const Home h;
    // The fake serves no routes but still keeps a list of what it receives. AWS_ENDPOINT_URL
    // points the provider at it, so a request sent in spite of the missing credentials would be
    // seen in that list.
    const HttpFake cloud(json{{"routes", json::array()}});
    Home::Env env = {{"DIZAZUZAVIRU_PROVIDER", "live"}, {"AWS_ENDPOINT_URL", cloud.url("")}};
    for (const auto* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
        env[name] = std::nullopt;
    }
    const auto r = h.run({"census", plan_install, "--cloud", "aws"}, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dizazuzaviru: no provider: provider unavailable: no credentials in the SDK "
                     "chain (aws sso login, a profile, or the environment); nothing was created "
                     "or removed\n");
    EXPECT_TRUE(cloud.requests().empty());
    // Stricter than looking for an installs directory: nothing at all may have been written to the
    // store.
    EXPECT_TRUE(fs::is_empty(h.store.path()));
}

// A census of an install without a saved plan, told the cloud and recorded: the tape's plan is
// the install id alone, and the secret answers reach no output and no file.
TEST(CensusCommand, RecordedWithoutAPlanAndWithSecretAnswers) {
    const CensusHome h;
    const TempDir dir;
    // One string is used for the answers file, for the recording and for the searches at the end,
    // so a leak in any of those places is found by a plain text search.
    const std::string secret = "cf-token-3f9a1c7e5b";
    // The secret reaches the command inside a file, so it never stands among the arguments of the
    // run.
    const auto answers =
        dir.write("answers.json",
                  json{{"schema", "needs/v1"}, {"overlay_answers", {{"cf_token", secret}}}}.dump());
    const auto tape = dir / "bare.json";
    // The census is recorded with the same answer the command will read from the answers file. The
    // tape's plan is a single field, the install id, because there is no saved plan to take more
    // from.
    record_memory_tape(tape, json{{"install_id", plan_install}},
                       [&](apply::Engine& engine, const apply::state::Store&, MemoryProvider&) {
                           ASSERT_TRUE(engine.census_with(plan_install, {{"cf_token", secret}}));
                       });
    const auto recorded_tape = dir / "again.json";
    // The run replays one tape while it records another. The new tape, again.json, is the file
    // that is searched for the secret below, and --cloud takes the place of the plan that was
    // never saved.
    const auto r = h.run({"census", plan_install, "--cloud", "aws", "--answers", answers.string(),
                          "--replay", tape.string(), "--record", recorded_tape.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "census: 0 resource(s) under dizazuzaviru:install=zizizoz-ab12cd\n");
    const json taped = json::parse(slurp(recorded_tape));
    EXPECT_EQ(taped["plan"], json({{"install_id", plan_install}}));
    // Only the new tape and stderr need a search, because stdout has already been compared in full
    // above.
    EXPECT_EQ(slurp(recorded_tape).find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
    // Neither a log nor a state file may appear for the install: a census leaves no trace of
    // itself there, even when it is told to record.
    EXPECT_FALSE(fs::exists(h.install_dir() / "apply.log"));
    EXPECT_FALSE(fs::exists(h.install_dir() / "state.json"));
}

// The destroy acts on the cloud alone. The state file goes on listing the machine, and the only
// trace the test looks for in the install directory is a line in apply.log.
TEST(DestroyCommand, DeletesTheMachineAndLeavesStateJsonByteIdentical) {
    const CensusHome h;
    const TempDir dir;
    const json plan = shape_b_plan();
    const auto plan_path = dir.write("plan.json", plan.dump());
    const auto tape = dir / "destroy.json";
    // One apply and one destroy are recorded, yet destroy is run several times below. The refused
    // run before the real one must therefore use up nothing.
    record_memory_tape(tape, plan,
                       [&](apply::Engine& engine, const apply::state::Store&, MemoryProvider&) {
                           ASSERT_TRUE(engine.apply(testkit::typed(plan), {}));
                           ASSERT_TRUE(engine.destroy_vm(plan_install));
                       });
    ASSERT_EQ(h.run({"apply", plan_path.string(), "--json"}, recorded(tape)).status, 0);
    const auto state_path = h.install_dir() / "state.json";
    // The raw text is kept, not the parsed JSON, so that even a rewrite with the same content in
    // another layout would be noticed.
    const std::string before = slurp(state_path);
    const json state = json::parse(before);
    // The machine is taken by position, as the second resource of the state. The id must match
    // what destroy prints and logs further down.
    const std::string machine = state["resources"][1]["provider_id"];

    // While another run holds the installation the machine stays, and the refused run takes
    // nothing from the tape: the destroy after it still finds its calls.
    {
        // A flock belongs to one opening of the file, so the command, which opens the lock for
        // itself, is kept out by this one. O_CLOEXEC keeps the descriptor from being inherited by
        // the child, so closing it here gives the lock up.
        const int fd =
            ::open((h.install_dir() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // LOCK_NB makes the test fail at once instead of hanging if the lock is still held, so
        // this also checks that the apply before it has let go.
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const auto held =
            h.run({"destroy", plan_install, "--confirm", plan_install, "--json"}, recorded(tape));
        ::close(fd);
        EXPECT_EQ(held.status, 2);
        EXPECT_EQ(held.out, "");
        EXPECT_NE(held.err.find("install zizizoz-ab12cd is in use by another dizazuzaviru run"),
                  std::string::npos)
            << held.err;
    }

    const auto destroyed =
        h.run({"destroy", plan_install, "--confirm", plan_install, "--json"}, recorded(tape));
    ASSERT_EQ(destroyed.status, 0) << destroyed.err;
    // The output is compared as text, so the two-space indent, the order of the keys and the final
    // newline all count.
    EXPECT_EQ(destroyed.out, "{\n  \"destroyed\": \"" + machine
                                 + "\",\n  \"install_id\": \"zizizoz-ab12cd\"\n}\n");
    EXPECT_EQ(slurp(state_path), before);
    EXPECT_NE(slurp(h.install_dir() / "apply.log")
                  .find(" destroy instance " + machine + " OUTSIDE the engine"),
              std::string::npos);

    // Without a provider the entry refuses after reading the plan, naming how to give one.
    const auto unnamed = h.run({"destroy", plan_install, "--confirm", plan_install});
    EXPECT_EQ(unnamed.status, 2);
    EXPECT_NE(unnamed.err.find("DIZAZUZAVIRU_PROVIDER"), std::string::npos) << unnamed.err;
    // A refusal for want of a provider leaves the state file as it was too.
    EXPECT_EQ(slurp(state_path), before);
}

// A plan of the example needs, made without a provider: the one whose readings a tape holds.
json unread_plan(const Home& h, const fs::path& prices, std::vector<std::string> more = {}) {
    // These arguments have to stay the same as those in plan_args below, apart from the tape. The
    // plan made here is the one a tape is recorded for, and the replaying command has to ask the
    // same questions.
    std::vector<std::string> args = {"plan",
                                     (fs::path(source) / "examples" / "needs-aws.json").string(),
                                     "--shape",
                                     "b",
                                     "--offline",
                                     "--price-cache",
                                     prices.string(),
                                     "--token-seed",
                                     "0123456789abcdef",
                                     "--json"};
    args.insert(args.end(), more.begin(), more.end());
    const auto r = h.run(args);
    // A function that returns a value cannot use ASSERT, so a failed run is only noted here. If it
    // printed no plan, the parse at the end throws.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "quota: NOT READ (no provider named; DIZAZUZAVIRU_PROVIDER=live reads the "
                     "account's service quotas at plan time, --replay <tape> replays a taped "
                     "read)\n");
    return json::parse(r.out);
}

// Makes the tape a plan command can replay: it sets up an in-memory cloud, runs the two plan-time
// readings against it through a recorder, and saves what was asked and answered under the given
// name.
fs::path readings_tape(const fs::path& dir, const std::string& name, const json& plan,
                       const std::function<void(MemoryProvider&)>& set_up) {
    const auto tape = dir / (name + ".json");
    // The tape holds exactly the plan-time calls, in the order the plan command makes them.
    MemoryProvider cloud;
    // The set-up works on the cloud itself and before the recorder exists, so none of it ends up
    // on the tape.
    set_up(cloud);
    apply::recorded::Recorder recorder(cloud);
    // The readings are given a copy, so the plan saved with the tape is the one passed in, without
    // any decision taken from the readings.
    json copy = plan;
    // The endpoint comes before the quotas, the order in which the command prints them. The
    // results are dropped because some tapes are meant to hold a refusal, and that is judged in
    // the command's own run.
    std::ignore = apply::s3_endpoint::read_and_decide(copy, recorder);
    std::ignore = apply::quota::read_and_check(copy, recorder);
    EXPECT_TRUE(recorder.tape(name, "memory", plan).save(tape));
    return tape;
}

// One plan is made without readings, then replayed against clouds that differ only in their quotas
// or their S3 endpoint. Each case has a fresh home, so a file found in its store comes from that
// case.
TEST(PlanReadings, QuotaReadingsRefuseOrAreSkippedAndTheEndpointIsDecided) {
    const TempDir dir;
    const auto prices = dir / "prices";
    // The runs are given a copy of the example prices as their cache, so the directory in the
    // source tree is not the one they work on.
    fs::copy(fs::path(source) / "examples" / "prices", prices, fs::copy_options::recursive);
    // Builds the same command as unread_plan with a tape added. The tape must stay the last pair
    // before any extra arguments, since the last case of this test drops it by cutting two entries
    // off the end.
    const auto plan_args = [&](const fs::path& tape, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {
            "plan",
            (fs::path(source) / "examples" / "needs-aws.json").string(),
            "--shape",
            "b",
            "--offline",
            "--price-cache",
            prices.string(),
            "--token-seed",
            "0123456789abcdef",
            "--json",
            "--replay",
            tape.string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const CensusHome first;
    const json plan = unread_plan(first, prices);
    // The id from the first home is used to look into the stores of the other cases; the runs
    // share the same needs and the same token seed.
    const std::string install = plan["install_id"];
    const std::string region = plan["region"];

    {
        SCOPED_TRACE("an exceeded quota refuses and saves nothing");
        const CensusHome h;
        // The quota is set to a limit of 1 with 1 already in use, so whatever the plan asks for on
        // top goes over it: asking for 1 would make 2 against 1.
        const auto tape = readings_tape(dir.path(), "tight", plan, [](MemoryProvider& cloud) {
            cloud.set_quota("L-1216C47A", {1, 1, ""});
        });
        const auto r = h.run(plan_args(tape));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("quota: ec2 Running On-Demand Standard (A, C, D, H, I, M, "
                                      "R, T, Z) instances (L-1216C47A) = 1 in use 1 plan asks "))
            << r.err;
        // Another quota line follows the exceeded one, so the readings are printed on past the
        // first failure and the refusal comes after them.
        EXPECT_NE(r.err.find(" EXCEEDED\nquota: ec2 "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\ndizazuzaviru: refused: the account's quota L-1216C47A "),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(h.install_dir(install) / "plan.json"));
        EXPECT_FALSE(fs::exists(h.install_dir(install) / "plan.md"));
        // Not even the installation's lock: the plan is settled in the store only once its
        // readings pass.
        EXPECT_FALSE(fs::exists(h.install_dir(install))) << h.install_dir(install);
    }
    {
        SCOPED_TRACE("quota=skip: printed, not refused; the endpoint is new");
        const CensusHome h;
        // The override is given here as well as in the replaying run, so the tape is recorded for
        // a plan made with the same arguments.
        const json skipped = unread_plan(h, prices, {"--override", "quota=skip"});
        // The quota is the same 1 of 1 as in the refused case, which leaves the override as the
        // reason this plan goes through.
        const auto tape = readings_tape(dir.path(), "skip", skipped, [](MemoryProvider& cloud) {
            cloud.set_quota("L-1216C47A", {1, 1, ""});
        });
        const auto r = h.run(plan_args(tape, {"--override", "quota=skip"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const json saved = json::parse(r.out);
        const std::string id = saved["install_id"];
        EXPECT_EQ(saved["quotas"]["override"], "skip");
        EXPECT_EQ(saved["quotas"]["reads"][0]["status"], "overridden");
        EXPECT_EQ(saved["s3_endpoint"]["status"], "new");
        EXPECT_TRUE(r.err.starts_with("s3-endpoint: NEW (no S3 gateway endpoint for ")) << r.err;
        EXPECT_NE(r.err.find(" EXCEEDED, OVERRIDDEN (--override quota=skip)\n"), std::string::npos);
        EXPECT_NE(r.err.find("\nquota: override quota=skip given: "), std::string::npos);
        // What was printed and what was saved must agree on the quotas, so a later command reading
        // plan.json sees the overridden reading too.
        EXPECT_EQ(json::parse(slurp(h.install_dir(id) / "plan.json"))["quotas"], saved["quotas"]);
        const std::string md = slurp(h.install_dir(id) / "plan.md");
        EXPECT_NE(md.find("\nService quotas read in " + region + " before this plan was written"),
                  std::string::npos);
        EXPECT_NE(md.find("- `s3-endpoint: NEW "), std::string::npos);
    }
    {
        SCOPED_TRACE("another install's endpoint is shared as it stands");
        const CensusHome h;
        const auto tape = readings_tape(dir.path(), "shared", plan, [&](MemoryProvider& cloud) {
            // The install tag names an owner other than this plan's install. That makes the
            // endpoint one to be shared: adopted by its id, with the owner named in the message.
            cloud.set_s3_gateway(apply::s3_endpoint::reading(
                "vpce-7", "vpc-1", "rtb-1", "com.amazonaws." + region + ".s3",
                {{"dizazuzaviru:install", "zizizoz-ffffff"}}, std::nullopt));
        });
        const auto r = h.run(plan_args(tape));
        ASSERT_EQ(r.status, 0) << r.err;
        const json saved = json::parse(r.out);
        EXPECT_TRUE(r.err.starts_with("s3-endpoint: ADOPTED vpce-7 (owner zizizoz-ffffff) on "
                                      "rtb-1\nquota: ec2 "))
            << r.err;
        // The checks sit inside the loop and would be passed over if the plan had no s3-endpoint
        // resource, so the flag makes sure one was met.
        bool found = false;
        for (const auto& resource : saved["resources"]) {
            if (resource["id"] == "s3-endpoint") {
                found = true;
                EXPECT_EQ(resource["adopt"]["provider_id"], "vpce-7");
                EXPECT_EQ(resource["adopt"]["shared"], true);
            }
        }
        EXPECT_TRUE(found);
    }
    {
        SCOPED_TRACE("an endpoint without an owner refuses the plan");
        const CensusHome h;
        const auto tape = readings_tape(dir.path(), "unowned", plan, [&](MemoryProvider& cloud) {
            // The same kind of endpoint as in the case before but with no tags at all, so no owner
            // can be read from it.
            cloud.set_s3_gateway(apply::s3_endpoint::reading(
                "vpce-8", "vpc-1", "rtb-2", "com.amazonaws." + region + ".s3", {}, std::nullopt));
        });
        const auto r = h.run(plan_args(tape));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The whole of stderr is compared, so no quota line may appear: the endpoint's refusal is
        // all the operator sees.
        EXPECT_EQ(r.err,
                  "s3-endpoint: REFUSED vpce-8 on rtb-2 (owner none: no dizazuzaviru:install "
                  "tag)\ndizazuzaviru: refused: the VPC's route table rtb-2 already routes S3 "
                  "through vpce-8, another install's (no dizazuzaviru:install tag); it carries no "
                  "dizazuzaviru:install tag, so this engine cannot name its owner or adopt it "
                  "exactly; remove the endpoint, or plan this install into another VPC "
                  "(parameters.vpc_id); nothing was created\n");
        EXPECT_FALSE(fs::exists(h.install_dir(install) / "plan.json"));
    }
    {
        SCOPED_TRACE("a provider that cannot be made: planned without readings");
        const CensusHome h;
        // No tape of this name is ever written. Named with --replay it ends the command, because
        // the operator asked for that very tape.
        const auto r = h.run(plan_args(dir / "none.json"), {{"DIZAZUZAVIRU_PROVIDER", "recorded"}});
        EXPECT_EQ(r.status, 2) << "a --replay tape that cannot be used ends the command";
        std::vector<std::string> args = plan_args(dir / "none.json");
        // Cuts off --replay and its path, the last two entries because no extra arguments were
        // passed.
        args.resize(args.size() - 2);
        // The recorded provider is now named by the environment without any recording to go with
        // it. It cannot be made, but the plan is still written and the reason is given on stderr.
        const auto unnamed = h.run(args, {{"DIZAZUZAVIRU_PROVIDER", "recorded"}});
        ASSERT_EQ(unnamed.status, 0) << unnamed.err;
        EXPECT_TRUE(unnamed.err.starts_with("quota: NOT READ (provider unavailable: "))
            << unnamed.err;
        // The key is absent rather than empty, so a plan without readings can be told from one
        // whose quotas were read.
        EXPECT_FALSE(json::parse(unnamed.out).contains("quotas"));
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::census_test
