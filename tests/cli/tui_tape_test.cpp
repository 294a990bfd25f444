// A walk that types "apply", through the built binary with the recorded provider: the walk is
// held at its plan prompt while the tape of that very plan is recorded (its client tokens are
// random, so no tape can be made before the plan), then "apply" builds the installation from the
// tape and the done screen closes the walk.
#include "apply/engine.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/units.hpp"
#include "cli/tui_walker.hpp"
#include "support/engine_plans.hpp"
#include "support/memory_provider.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"
#include "tapes/recording.hpp"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace dizazuzaviru::testkit::tui_tape_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The binary with a pipe on its standard input that the test writes as it goes, its output
// streams in files.
class Dialogue {
public:
    Dialogue(const std::vector<std::string>& args, const Home::Env& changes, const fs::path& dir)
        : out_(dir / "walk.out"), err_(dir / "walk.err") {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (const auto eq = entry.find('='); eq != std::string::npos) {
                env[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
        }
        for (const auto& [key, value] : changes) {
            if (value) {
                env[key] = *value;
            } else {
                env.erase(key);
            }
        }
        std::vector<std::string> env_texts;
        for (const auto& [key, value] : env) {
            env_texts.push_back(key + "=" + value);
        }
        std::vector<std::string> argv_texts = {DIZAZUZAVIRU_BINARY};
        argv_texts.insert(argv_texts.end(), args.begin(), args.end());
        const auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> out;
            for (auto& t : texts) {
                out.push_back(t.data());
            }
            out.push_back(nullptr);
            return out;
        };
        auto argv = pointers(argv_texts);
        auto envp = pointers(env_texts);
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        in_ = fds[1];
    }
    ~Dialogue() {
        close_input();
        if (pid_ > 0) {
            std::ignore = wait();
        }
    }
    Dialogue(const Dialogue&) = delete;
    Dialogue& operator=(const Dialogue&) = delete;

    bool started() const { return pid_ > 0; }

    void type(const std::vector<std::string>& lines) const {
        for (const auto& line : lines) {
            const std::string text = line + "\n";
            ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        }
    }
    void close_input() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

    // Waits until standard output ends with the text (the walk waits for its answer there).
    bool shows(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().ends_with(text)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The exit status, once the binary has ended.
    int wait() {
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    int in_ = -1;
};

// The tape of one apply of the plan, recorded in-process around the in-memory cloud, in a store
// of its own so the walk's store starts with no state.
// With `fail_instance` the cloud refuses the machine, so the run stops at that step.
// With `secrets` as well, the tape goes on with a second run that resumes the stopped one and
// builds the rest, as `apply --resume` handed those secrets does.
apply::recorded::Tape tape_of(const json& plan, bool fail_instance = false,
                              const apply::provider::Secrets& secrets = {}) {
    const TempDir scratch;
    clock::TestClock clock;
    apply::state::Store store(scratch.path(), clock);
    MemoryProvider cloud;
    if (fail_instance) {
        cloud.fail("create", "InsufficientInstanceCapacity: no m7i.xlarge in the zone",
                   std::nullopt, apply::resources::Kind::instance);
    }
    apply::recorded::Recorder recorder(cloud);
    apply::Engine engine(recorder, store);
    const apply::ApplyOptions options{.secrets = secrets};
    const auto result = engine.apply(testkit::typed(plan), options);
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    if (fail_instance && !secrets.empty()) {
        const auto resumed = engine.apply(testkit::typed(plan), options);
        EXPECT_TRUE(resumed && (*resumed)["resumable"] == false)
            << (resumed ? resumed->dump() : resumed.error().message());
    }
    const auto from =
        apply::recorded_from(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "memory"}}), clock);
    return recorder.tape("tui-walk", from, plan);
}

const std::string plan_prompt =
    "\nType \"apply\" to build it, or \"quit\" to keep the plan and do nothing.\n";

// Waits until the walk's store holds one installation and its saved plan (a walk under --json
// shows nothing while it waits at its plan prompt); whether it came.
bool plan_saved(const Walker& w) {
    const auto saved = [&] {
        const auto found = w.installs();
        return found.size() == 1 && fs::exists(w.install_dir(found[0]) / "plan.json");
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!saved() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return saved();
}

TEST(TuiApply, AWalkThatTypesApplyBuildsFromTheTapeAndShowsTheDoneScreen) {
    const Walker w;
    const fs::path tape = w.h.home.path() / "walk-tape.json";
    Dialogue walk(
        w.args(),
        w.h.env({{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", tape.string()}}),
        w.h.home.path());
    ASSERT_TRUE(walk.started());
    walk.type(example_sizes + example_switches + std::vector<std::string>{"", "2"});
    const std::string prompt =
        "\nType \"apply\" to build it, or \"quit\" to keep the plan and do nothing.\n";
    ASSERT_TRUE(walk.shows(prompt)) << walk.out() << walk.err();

    const auto installs = w.installs();
    ASSERT_EQ(installs.size(), 1u);
    const std::string install = installs[0];
    const json plan = json::parse(slurp(w.install_dir(install) / "plan.json"));
    const auto recorded = tape_of(plan);
    ASSERT_TRUE(recorded.save(tape));

    walk.type({"apply"});
    walk.close_input();
    EXPECT_EQ(walk.wait(), 0) << walk.err();
    EXPECT_EQ(walk.err(), "");
    const std::string out = walk.out();
    const std::string screens = out.substr(out.rfind(prompt) + prompt.size());

    // One row per resource of the plan, each made, then the done screen with what is known.
    const auto& resources = plan["resources"];
    ASSERT_FALSE(resources.empty());
    const std::string total = std::to_string(resources.size());
    EXPECT_TRUE(screens.starts_with("  1/" + total + "  " + resources[0]["id"].get<std::string>()))
        << screens;
    EXPECT_EQ(screens.find("FAILED"), std::string::npos) << screens;
    EXPECT_EQ(screens.find("Stopped."), std::string::npos) << screens;
    const std::string version = plan["zizizoz"]["version"].get<std::string>();
    const std::string done_screen = "ZizizOZ " + version
                                    + " is running.\n"
                                      "  connect:  postgresql://cloud_admin@192.0.2.";
    EXPECT_NE(screens.find(done_screen), std::string::npos) << screens;
    EXPECT_NE(screens.find(":5432/postgres   (password: on the box in /etc/zizizoz/pg-password"),
              std::string::npos)
        << screens;
    EXPECT_TRUE(
        screens.ends_with("  state:    ~/.dizazuzaviru/installs/" + install
                          + "/state.json\n"
                            "  cost:     "
                          + units::dollars(plan["alternative"]["monthly_cents"].get<std::int64_t>())
                          + "/month at today's prices.\n"
                            "  remove:   dizazuzaviru teardown "
                          + install + "\n"))
        << screens;
    // No alarm is claimed: none is made.
    EXPECT_EQ(screens.find("bill alarm"), std::string::npos);

    const json state = json::parse(slurp(w.install_dir(install) / "state.json"));
    ASSERT_EQ(state["resources"].size(), resources.size());
    for (const auto& r : state["resources"]) {
        EXPECT_EQ(r["status"], "created") << r.dump();
    }
    // The replay ran the whole tape.
    EXPECT_EQ(slurp(w.store() / "recorded-walk-tape.cursor"),
              std::to_string(recorded.calls.size()));
}

// A run that stops at a failed step ends the walk as it ends the apply command: the apply screen
// says how to go on and no done screen claims a running database (text), or the alternatives
// are printed (--json); then the apply command's stop message and exit status 2.
TEST(TuiApply, AStoppedApplyEndsWithTheStopMessageAndExitStatusTwo) {
    for (const bool json_mode : {false, true}) {
        SCOPED_TRACE(json_mode ? "--json" : "text");
        const Walker w;
        const fs::path tape = w.h.home.path() / "walk-tape.json";
        Dialogue walk(
            w.args(json_mode ? std::vector<std::string>{"--json"} : std::vector<std::string>{}),
            w.h.env(
                {{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", tape.string()}}),
            w.h.home.path());
        ASSERT_TRUE(walk.started());
        walk.type(example_sizes + example_switches + std::vector<std::string>{"", "2"});
        // Under --json nothing is shown: the plan is saved (whole, by a rename) before the walk
        // waits at its prompt.
        if (json_mode) {
            ASSERT_TRUE(plan_saved(w)) << walk.err();
        } else {
            ASSERT_TRUE(walk.shows(plan_prompt)) << walk.out() << walk.err();
        }
        const auto installs = w.installs();
        ASSERT_EQ(installs.size(), 1u);
        const std::string install = installs[0];
        const json plan = json::parse(slurp(w.install_dir(install) / "plan.json"));
        ASSERT_TRUE(tape_of(plan, true).save(tape));

        walk.type({"APPLY"});
        walk.close_input();
        EXPECT_EQ(walk.wait(), 2) << walk.err();
        EXPECT_EQ(walk.err(), "dizazuzaviru: apply stopped at instance; dizazuzaviru apply "
                              "--resume "
                                  + install + "\n");
        const std::string out = walk.out();
        if (json_mode) {
            const json printed = json::parse(out);
            EXPECT_EQ(printed["schema"], "alternatives/v1");
            continue;
        }
        const std::string screens = out.substr(out.rfind(plan_prompt) + plan_prompt.size());
        EXPECT_NE(screens.find("  6/6  instance                                    FAILED: "),
                  std::string::npos)
            << screens;
        EXPECT_NE(screens.find("Stopped. 5 of 6 created; nothing was removed.\n"),
                  std::string::npos)
            << screens;
        EXPECT_TRUE(screens.ends_with("  resume:    dizazuzaviru apply --resume " + install
                                      + "\n  tear down: dizazuzaviru teardown " + install + "\n"))
            << screens;
        EXPECT_EQ(screens.find("is running"), std::string::npos);
    }
}

// The resume commands a walk prints, in the order they appear.
std::vector<std::string> resume_commands(const std::string& text) {
    static const std::regex command(
        R"(dizazuzaviru apply --resume [a-z0-9-]+( --answers <needs\.json>)?)");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), command);
         it != std::sregex_iterator(); ++it) {
        out.push_back(it->str());
    }
    return out;
}

// An overlay in the walk's home that asks for a Cloudflare API token, a secret, and makes
// nothing; its file.
fs::path secret_overlay(const Walker& w) {
    const fs::path overlay = w.h.home.path() / "overlay.json";
    std::ofstream(overlay) << R"({"schema": "overlay/v1", "name": "app", "version": "1",
        "questions": [{"key": "cf_api_token", "kind": "secret",
                       "text": "The Cloudflare API token", "unit": "token", "infer": "",
                       "basis": "handed in at apply time only"}],
        "resources": []})";
    return overlay;
}

// A plan whose overlay asks for a secret cannot be resumed without it, and the walk never writes
// it down: every resume command it prints (the apply screen, the stop message, the "already
// stands" text of the same walk again) names the answers file, the walk says what that file
// holds, and each command run with such a file builds the rest.
TEST(TuiApply, EveryResumeOfAPlanThatReadsASecretNamesTheAnswersFile) {
    const Walker w;
    const fs::path overlay = secret_overlay(w);
    const std::string secret = "tok-SECRET-5150";
    const std::vector<std::string> answers =
        example_sizes + std::vector<std::string>{secret} + example_switches;
    const fs::path tape = w.h.home.path() / "walk-tape.json";
    const Home::Env recorded = {{"DIZAZUZAVIRU_PROVIDER", "recorded"},
                                {"DIZAZUZAVIRU_RECORDING", tape.string()}};
    Dialogue walk(w.args({"--overlay", overlay.string()}), w.h.env(recorded), w.h.home.path());
    ASSERT_TRUE(walk.started());
    walk.type(answers + std::vector<std::string>{"", "2"});
    ASSERT_TRUE(walk.shows(plan_prompt)) << walk.out() << walk.err();
    const auto installs = w.installs();
    ASSERT_EQ(installs.size(), 1u);
    const std::string install = installs[0];
    const json plan = json::parse(slurp(w.install_dir(install) / "plan.json"));
    ASSERT_EQ(plan["overlay_secrets"], json::array({"cf_api_token"}));
    // The walk's run stops at the machine; the tape goes on with the resumed run that builds it.
    ASSERT_TRUE(tape_of(plan, true, {{"cf_api_token", secret}}).save(tape));
    walk.type({"apply"});
    walk.close_input();
    ASSERT_EQ(walk.wait(), 2) << walk.err();
    const std::string resume = "dizazuzaviru apply --resume " + install + " --answers <needs.json>";
    EXPECT_EQ(walk.err(), "dizazuzaviru: apply stopped at instance; " + resume + "\n");
    const std::string holds = "The walk never writes a secret down: --answers <needs.json> names a "
                              "file of your own that holds "
                              R"({"overlay_answers": {"cf_api_token": "<the token>"}})"
                              "\n";
    const std::string out = walk.out();
    EXPECT_NE(out.find("  resume:    " + resume + "\n  tear down: dizazuzaviru teardown " + install
                       + "\n" + holds),
              std::string::npos)
        << out;

    // The same walk again meets what its apply began and names the same command.
    const auto again = w.walk(answers + std::vector<std::string>{"", "2", "1", "quit"},
                              {"--overlay", overlay.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Install " + install
                             + " already stands: an apply of this same "
                               "choice began it, and its plan is kept as it was. Go on with `"
                             + resume
                             + "`, which makes only what is missing, or remove it with "
                               "`dizazuzaviru teardown "
                             + install + "`.\n" + holds),
              std::string::npos)
        << again.out;
    // Under --json the same refusal, and what the file holds, are on standard error.
    const auto quiet = w.walk(answers + std::vector<std::string>{"", "2", "1", "quit"},
                              {"--overlay", overlay.string(), "--json"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "Install " + install
                             + " already stands: an apply of this same choice began it, and its "
                               "plan is kept as it was. Go on with `"
                             + resume
                             + "`, which makes only what is missing, or remove it with "
                               "`dizazuzaviru teardown "
                             + install + "`.\n" + holds);
    EXPECT_EQ(json::parse(quiet.out)["schema"], "alternatives/v1");
    // (The second walk's quit names the apply command of the plan it kept, of another shape.)
    for (const auto& text : {out, walk.err(), again.out}) {
        const auto commands = resume_commands(text);
        EXPECT_FALSE(commands.empty()) << text;
        for (const auto& command : commands) {
            if (command.find(" " + install + " ") != std::string::npos) {
                EXPECT_EQ(command, resume);
            } else {
                EXPECT_TRUE(command.ends_with(" --answers <needs.json>")) << command;
            }
        }
        EXPECT_EQ(text.find(secret), std::string::npos);
    }

    // Without the file the command is refused before any call; with a file that holds what the
    // walk said, it builds the rest.
    const auto refused = w.h.run({"apply", "--resume", install}, recorded);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("asks for the secret \"cf_api_token\""), std::string::npos)
        << refused.err;
    const fs::path needs = w.h.home.path() / "needs.json";
    std::ofstream(needs) << json{{"overlay_answers", {{"cf_api_token", secret}}}}.dump();
    std::string typed = resume;
    typed.replace(typed.find("<needs.json>"), std::string("<needs.json>").size(), needs.string());
    std::vector<std::string> args;
    std::istringstream words(typed.substr(std::string("dizazuzaviru ").size()));
    for (std::string word; words >> word;) {
        args.push_back(word);
    }
    args.push_back("--json");
    const auto built = w.h.run(args, recorded);
    ASSERT_EQ(built.status, 0) << built.err;
    const json result = json::parse(built.out);
    EXPECT_EQ(result["resumable"], false);
    EXPECT_EQ(result["resume_command"], nullptr);
    const json state = json::parse(slurp(w.install_dir(install) / "state.json"));
    for (const auto& r : state["resources"]) {
        EXPECT_EQ(r["status"], "created") << r.dump();
    }
}

// A walk whose apply is refused for a secret it was not given (an overlay secret skipped, or the
// estate's own password, which the walk never asks) ends naming the installation, the command
// that builds its kept plan with an answers file, and what that file must hold.
TEST(TuiApply, AnApplyRefusedForAMissingSecretSaysHowToGoOn) {
    const Walker w;
    const fs::path tape = w.h.home.path() / "shipped.json";
    fs::copy_file(fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "tapes" / "shape-b.json", tape);
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        std::vector<std::string> args;
        Home::Env env;
        std::string refusal;
        std::string holds;
    };
    const std::vector<Case> cases = {
        {"an overlay secret skipped",
         example_sizes + std::vector<std::string>{""} + example_switches
             + std::vector<std::string>{"", "2", "apply"},
         {"--overlay", secret_overlay(w).string()},
         {},
         "overlay/v1 is not valid: the plan's overlay asks for the secret \"cf_api_token\" and "
         "the answers given carry none (dizazuzaviru apply <plan> --answers <needs.json> with "
         "overlay_answers.cf_api_token); nothing was created",
         R"({"cf_api_token": "<the token>"})"},
        {"the estate's password, never asked",
         example_sizes + example_switches + std::vector<std::string>{"", "3", "apply"},
         {},
         {{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", tape.string()}},
         "plan/v1 is not valid: the plan's machines read the secret \"estate_password\" and none "
         "was given (dizazuzaviru apply <plan> --answers <needs.json> with "
         "overlay_answers.estate_password); nothing was created",
         R"({"estate_password": "<the password>"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& install : w.installs()) {
            fs::remove_all(w.install_dir(install));
        }
        const auto walked = w.walk(c.answers, c.args, c.env);
        EXPECT_EQ(walked.status, 2) << walked.out;
        const auto installs = w.installs();
        ASSERT_EQ(installs.size(), 1u) << walked.err;
        const std::string install = installs[0];
        EXPECT_EQ(walked.err,
                  fmt::format("dizazuzaviru: {0}; install {1} keeps its plan at "
                              "~/.dizazuzaviru/installs/{1}/plan.md: build it with `dizazuzaviru "
                              "apply --resume {1} --answers <needs.json>`; The walk never writes a "
                              "secret down: --answers <needs.json> names a file of your own that "
                              "holds {{\"overlay_answers\": {2}}}\n",
                              c.refusal, install, c.holds));
        // Nothing was made: a state, when the engine began one, holds planned records only.
        if (const auto state = w.install_dir(install) / "state.json"; fs::exists(state)) {
            for (const auto& r : json::parse(slurp(state))["resources"]) {
                EXPECT_EQ(r["status"], "planned") << r.dump();
            }
        }
    }
}

// Under --json a stop is told on standard error as the screen tells it: what the answers file of
// its resume command must hold comes before the stop message that names the command.
TEST(TuiApply, UnderJsonAStopOfAPlanThatReadsASecretSaysWhatTheAnswersFileHolds) {
    const Walker w;
    const fs::path overlay = secret_overlay(w);
    const std::string secret = "tok-SECRET-6160";
    const fs::path tape = w.h.home.path() / "walk-tape.json";
    Dialogue walk(
        w.args({"--overlay", overlay.string(), "--json"}),
        w.h.env({{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", tape.string()}}),
        w.h.home.path());
    ASSERT_TRUE(walk.started());
    walk.type(example_sizes + std::vector<std::string>{secret} + example_switches
              + std::vector<std::string>{"", "2"});
    // Nothing is shown: the plan is saved (whole, by a rename) before the walk waits at its
    // prompt.
    ASSERT_TRUE(plan_saved(w)) << walk.err();
    const std::string install = w.installs()[0];
    const json plan = json::parse(slurp(w.install_dir(install) / "plan.json"));
    // The run stops at the machine (the tape goes on with a resumed run the walk never makes).
    ASSERT_TRUE(tape_of(plan, true, {{"cf_api_token", secret}}).save(tape));
    walk.type({"apply"});
    walk.close_input();
    EXPECT_EQ(walk.wait(), 2) << walk.err();
    EXPECT_EQ(walk.err(),
              "The walk never writes a secret down: --answers <needs.json> names a file of your "
              "own that holds {\"overlay_answers\": {\"cf_api_token\": \"<the token>\"}}\n"
              "dizazuzaviru: apply stopped at instance; dizazuzaviru apply --resume "
                  + install + " --answers <needs.json>\n");
    EXPECT_EQ(json::parse(walk.out())["schema"], "alternatives/v1");
    EXPECT_EQ(walk.err().find(secret), std::string::npos);
}

// A walk's plan has new client tokens, so a shipped tape fails at its first call: nothing was
// made, and the walk says so rather than naming a resume; the same walk again plans anew, the
// state of that apply set aside.
TEST(TuiApply, AWalkThroughATapeThatCannotMatchMadeNothingAndTheSameWalkPlansAgain) {
    const Walker w;
    const fs::path tape = w.h.home.path() / "shipped.json";
    fs::copy_file(fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "tapes" / "shape-b.json", tape);
    const Home::Env recorded = {{"DIZAZUZAVIRU_PROVIDER", "recorded"},
                                {"DIZAZUZAVIRU_RECORDING", tape.string()}};
    const auto answers = example_sizes + example_switches + std::vector<std::string>{"", "2"};
    const auto first = w.walk(answers + std::vector<std::string>{"apply"}, {}, recorded);
    EXPECT_EQ(first.status, 2);
    const auto installs = w.installs();
    ASSERT_EQ(installs.size(), 1u);
    const std::string install = installs[0];
    EXPECT_TRUE(first.err.starts_with("dizazuzaviru: probe-by-token: recorded provider: "
                                      "unrecorded call "))
        << first.err;
    EXPECT_NE(first.err.find("; nothing was created: the tape holds the calls of another plan, "
                             "and a walk's new plan (its client tokens are new) cannot replay a "
                             "shipped tape;"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(first.err.find("part-way"), std::string::npos) << first.err;
    EXPECT_TRUE(resume_commands(first.err).empty()) << first.err;
    const std::string saved = slurp(w.install_dir(install) / "plan.json");

    const auto again = w.walk(answers + std::vector<std::string>{"quit"}, {}, recorded);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("already stands"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("Plan " + install + " (saved to "), std::string::npos) << again.out;
    EXPECT_TRUE(again.out.find(plan_prompt) != std::string::npos) << again.out;
    EXPECT_NE(slurp(w.install_dir(install) / "plan.json"), saved);
    EXPECT_FALSE(fs::exists(w.install_dir(install) / "state.json"));
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(w.install_dir(install))) {
        aside += e.path().filename().string().starts_with("state.unbuilt-") ? 1 : 0;
    }
    EXPECT_EQ(aside, 1u);
}

// The not-built screen names a command; that very command builds the plan the walk saved once a
// provider is named (here the tape of that plan).
TEST(TuiApply, TheNotBuiltScreenNamesTheCommandThatBuildsTheSavedPlan) {
    const Walker w;
    const auto walked =
        w.walk(example_sizes + example_switches + std::vector<std::string>{"", "2", "apply"});
    ASSERT_EQ(walked.status, 0) << walked.err;
    const auto installs = w.installs();
    ASSERT_EQ(installs.size(), 1u);
    const std::string install = installs[0];
    const std::string named = "`dizazuzaviru apply --resume " + install + "`";
    ASSERT_NE(walked.out.find("then build the saved plan with " + named), std::string::npos)
        << walked.out;

    const fs::path tape = w.h.home.path() / "later.json";
    const json plan = json::parse(slurp(w.install_dir(install) / "plan.json"));
    ASSERT_TRUE(tape_of(plan).save(tape));
    const auto built =
        w.h.run({"apply", "--resume", install, "--json"},
                {{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", tape.string()}});
    ASSERT_EQ(built.status, 0) << built.err;
    const json result = json::parse(built.out);
    ASSERT_EQ(result["resources"].size(), plan["resources"].size());
    for (const auto& row : result["resources"]) {
        EXPECT_EQ(row["status"], "created") << row.dump();
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::tui_tape_test
