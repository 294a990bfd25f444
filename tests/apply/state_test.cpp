// The store as the engine and the commands use it: where files go, how they are written, what
// is refused before the disk is touched, and how state records change.
#include "apply/state.hpp"
#include "documents/schema.hpp"
#include "support/tempdir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace dizazuzaviru::apply::state {
namespace {

using nlohmann::json;
using testkit::slurp;
using testkit::TempDir;

// Returns a copy, so the text outlives an error read from a temporary result, as in
// check_id("../x").error().
std::string message(const error::Error& e) {
    return e.message();
}

// Sets the store's clock for one test.
class FixedClock {
public:
    // Seconds count from the Unix epoch. The code under test is given a pointer to the member, so
    // this object must live as long as the calls that read the time.
    explicit FixedClock(std::int64_t seconds)
        : clock_(clock::TimePoint{std::chrono::seconds{seconds}}) {
        use_clock(&clock_);
    }
    // Takes the pointer back before clock_ is destroyed. It sets null and not the clock that was
    // there before, so two of these must not overlap.
    ~FixedClock() { use_clock(nullptr); }
    // Gives access to the test clock, so that a test can advance it.
    clock::TestClock& operator*() { return clock_; }

private:
    clock::TestClock clock_;
};

// Every file under a directory, relative to it.
std::vector<std::string> files_under(const Path& dir) {
    // Directories are listed as well: a lone a/b/state.json gives "a", "a/b" and "a/b/state.json".
    std::vector<std::string> out;
    // With an error code, a directory that cannot be opened gives the end iterator and so an empty
    // list, not an exception.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    // The order of directory iteration is unspecified; sorting makes the list comparable with a
    // literal.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CheckId, RefusesAnythingThatCouldEscapeTheStore) {
    // Each id is judged by both rules. They differ only over the dot, which a step id may contain
    // but not start with.
    struct Case {
        std::string id;
        bool install_ok;
        bool step_ok;
    };
    // The length limit is tried on both sides, 64 and 65. The id with a zero byte is built with
    // its length, because a string made from the bare literal would stop after "a".
    const std::vector<Case> cases = {
        {"zizizoz-1a2b3c", true, true},
        {"a_b-9", true, true},
        {std::string(64, 'a'), true, true},
        {std::string(65, 'a'), false, false},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {".hidden", false, false},
        {"overlay.setup", false, true},
        {"setup.", false, true},
        {"a/b", false, false},
        {"../x", false, false},
        {"a\\b", false, false},
        {std::string("a\0b", 3), false, false},
        {"UPPER", false, false},
        {"a b", false, false},
        {"caf\xc3\xa9", false, false},
        {"~", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(check_id(c.id).has_value(), c.install_ok);
        EXPECT_EQ(check_step_id(c.id).has_value(), c.step_ok);
    }
    EXPECT_EQ(message(check_id("../x").error()),
              "install id \"../x\" is not valid: it must be 1 to 64 characters of a-z, 0-9, \"-\" "
              "and \"_\"; nothing was touched");
    EXPECT_EQ(message(check_step_id("..").error()),
              "step id \"..\" is not valid: it must be 1 to 64 characters of a-z, 0-9, \"-\", "
              "\"_\" and \".\", not starting with \".\"; nothing was touched");
}

TEST(HomeDir, FollowsTheVariablesInOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string state;
    };
    // DIZAZUZAVIRU_HOME is the store's directory itself, while HOME and USERPROFILE have
    // .dizazuzaviru added below them. With none of the three, the store lies under the current
    // directory.
    const std::vector<Case> cases = {
        {{{"DIZAZUZAVIRU_HOME", "/tmp/q"}, {"HOME", "/home/op"}},
         "/tmp/q/installs/zizizoz-ab12cd/state.json"},
        {{{"HOME", "/home/op"}, {"USERPROFILE", "C:/op"}},
         "/home/op/.dizazuzaviru/installs/zizizoz-ab12cd/state.json"},
        {{{"USERPROFILE", "/users/op"}},
         "/users/op/.dizazuzaviru/installs/zizizoz-ab12cd/state.json"},
        {{}, "./.dizazuzaviru/installs/zizizoz-ab12cd/state.json"},
        // Set but empty is still set, and taken unchanged.
        {{{"DIZAZUZAVIRU_HOME", ""}, {"HOME", "/home/op"}}, "installs/zizizoz-ab12cd/state.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The variables come from a map, so the result does not depend on the environment of the
        // test run.
        const auto store = Store::from_env(env::from_map(c.env));
        EXPECT_EQ(store.state_path("zizizoz-ab12cd")->string(), c.state);
    }
}

TEST(StorePaths, LayOutAnInstallationAndRefuseBadIds) {
    // The path methods are compared as text; the test puts nothing under /s.
    const Store store("/s");
    EXPECT_EQ(store.plan_path("i-1")->string(), "/s/installs/i-1/plan.json");
    EXPECT_EQ(store.plan_md_path("i-1")->string(), "/s/installs/i-1/plan.md");
    EXPECT_EQ(store.log_path("i-1")->string(), "/s/installs/i-1/apply.log");
    // The step's dot is kept and ".log" is added behind it.
    EXPECT_EQ(store.post_install_log_path("i-1", "overlay.seed")->string(),
              "/s/installs/i-1/post-install/overlay.seed.log");
    EXPECT_EQ(store.upgrade_log_path("i-1", "1.5.7.20", "swap")->string(),
              "/s/installs/i-1/upgrades/1.5.7.20/swap.log");

    EXPECT_FALSE(store.state_path("../x").has_value());
    EXPECT_FALSE(store.plan_path("").has_value());
    // Both parts are checked, so one bad id is enough to refuse, whichever of the two it is.
    EXPECT_FALSE(store.post_install_log_path("i-1", "../../x").has_value());
    EXPECT_FALSE(store.post_install_log_path("../i", "ok").has_value());
    EXPECT_FALSE(store.upgrade_log_path("i-1", "..", "swap").has_value());
    // A release may contain dots but no slash, so a version that climbs out after a good start is
    // refused as a whole.
    EXPECT_FALSE(store.upgrade_log_path("i-1", "1.5/../..", "swap").has_value());
    EXPECT_FALSE(store.upgrade_log_path("i-1", "1.5.7.20", "a/b").has_value());
    EXPECT_EQ(message(store.upgrade_log_path("i-1", "../1", "s").error()),
              "release \"../1\" is not valid: it must be 1 to 64 characters of a-z, 0-9, \"-\", "
              "\"_\" and \".\", not starting with \".\"; nothing was touched");
}

TEST(StorePaths, NameReplayCursorsAfterTheTape) {
    const Store store("/s");
    struct Case {
        std::string tape;
        std::string cursor;
    };
    // The name is the tape's last path component without its last extension: runs/tape.v2.json
    // gives tape.v2. Directories are dropped, so a tape given with ../ still has its cursor in the
    // store. A name that is empty or not UTF-8 falls back to "tape".
    const std::vector<Case> cases = {
        {"runs/first.json", "/s/recorded-first.cursor"},
        {"runs/tape.v2.json", "/s/recorded-tape.v2.cursor"},
        {"plain", "/s/recorded-plain.cursor"},
        {"", "/s/recorded-tape.cursor"},
        {"runs/", "/s/recorded-tape.cursor"},
        {"../../etc/x.json", "/s/recorded-x.cursor"},
        {"runs/\xff\xfe.json", "/s/recorded-tape.cursor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tape);
        EXPECT_EQ(store.recorded_cursor_path(c.tape).string(), c.cursor);
    }
}

TEST(WriteAtomic, ReplacesTheTargetThroughATemporaryFileBesideIt) {
    const TempDir dir;
    // Neither a nor a/b exists yet, so the first write has to make them.
    const Path target = dir / "a/b/state.json";
    ASSERT_TRUE(write_atomic(target, "one\n").has_value());
    ASSERT_TRUE(write_atomic(target, "two\n").has_value());
    EXPECT_EQ(slurp(target), "two\n");
    // The exact list also shows that no temporary file is left after either write.
    EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/state.json"}));
}

TEST(WriteAtomic, LeavesTheTargetWholeWhenTheWriteFails) {
    const TempDir dir;
    const Path target = dir.write("installs/i/state.json", "old\n");
    // Something already stands where the temporary file must go.
    std::filesystem::create_directories(dir / fmt::format("installs/i/state.tmp.{}", getpid()));
    // The temporary name is the target's, with the extension replaced by tmp and the process id. A
    // directory of that name stops the write before the target is replaced.
    const auto r = write_atomic(target, "new\n");
    ASSERT_FALSE(r.has_value());
    // The message starts with the target's path, the one the caller knows, and not with the
    // temporary one.
    EXPECT_EQ(message(r.error()).rfind(target.string() + ": ", 0), 0u) << message(r.error());
    EXPECT_EQ(slurp(target), "old\n");
}

TEST(WriteAtomic, NamesTheTargetWhenItsDirectoryCannotBeMade) {
    const TempDir dir;
    // A regular file cannot serve as a parent directory, so making the directory for
    // blocker/state.json fails.
    dir.write("blocker", "a file, not a directory");
    const Path target = dir / "blocker/state.json";
    const auto r = write_atomic(target, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()).rfind(target.string() + ": ", 0), 0u) << message(r.error());
}

TEST(Pretty, IndentsByTwoAndEndsWithALineFeed) {
    EXPECT_EQ(pretty(json::object()), "{}\n");
    // Members come out sorted by name, "a" before "b" although the input has them the other way
    // round. Empty arrays and objects stay on one line.
    EXPECT_EQ(pretty(json::parse(R"({"b": [], "a": {"c": [1, "x"]}, "d": {}})")),
              "{\n  \"a\": {\n    \"c\": [\n      1,\n      \"x\"\n    ]\n  },\n  \"b\": [],\n"
              "  \"d\": {}\n}\n");
    // A text that is not UTF-8 cannot make the save write nothing.
    EXPECT_EQ(pretty(json{{"a", "\xff"}}), "{\n  \"a\": \"\xef\xbf\xbd\"\n}\n");
}

TEST(ReadJson, NamesTheFileInEveryRefusal) {
    const TempDir dir;
    struct Case {
        std::string content;
        std::string message_starts;
    };
    // In order: text after the value, a value cut short, a repeated member, a byte that is not
    // UTF-8, and an empty file. The repeated member needs its own refusal, because the library's
    // parser would otherwise accept it and keep one value.
    const std::vector<Case> cases = {
        {"{\"a\": 1} x", "not JSON: "},
        {"{\"a\": ", "not JSON: "},
        {"{\"a\": 1, \"a\": 2}", "not JSON: duplicate field `a`"},
        {"{\"a\": \"\xff\"}", "the file is not UTF-8 text"},
        {"", "not JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const auto path = dir.write("doc.json", c.content);
        const auto r = read_json(path);
        ASSERT_FALSE(r.has_value());
        // Only the start is compared; the parser's detail after "not JSON: " is left open.
        EXPECT_EQ(message(r.error()).rfind(path.string() + ": " + c.message_starts, 0), 0u)
            << message(r.error());
    }
    // White space before and after the value is accepted, unlike the stray x above.
    EXPECT_EQ(*read_json(dir.write("ok.json", " \n{\"a\": [1]}\n ")), json::parse(R"({"a":[1]})"));
    EXPECT_EQ(message(read_json(dir / "missing.json").error()),
              (dir / "missing.json").string() + ": No such file or directory");
}

TEST(StoreStateAndPlan, SaveAndLoadUnderTheInstallId) {
    const TempDir dir;
    const FixedClock clock(1'700'000'000);
    const Store store(dir / "store");
    // A state that does not exist yet is a success holding an empty optional, so callers can tell
    // a new installation from an unreadable one.
    EXPECT_EQ(store.load_state("zizizoz-ab12cd").value(), std::nullopt);

    json state = {{"schema", "state/v1"}, {"install_id", "zizizoz-ab12cd"}};
    // save_state stamps updated_at in the caller's document before writing, so the copy in memory
    // and the file agree.
    ASSERT_TRUE(store.save_state(state).has_value());
    EXPECT_EQ(state["updated_at"], "2023-11-14T22:13:20Z");
    const Path path = dir / "store/installs/zizizoz-ab12cd/state.json";
    EXPECT_EQ(slurp(path), pretty(state));
    EXPECT_EQ(store.load_state("zizizoz-ab12cd").value(), state);

    // An install_id that is not a string is not refused: the state goes under the fixed directory
    // name "install".
    json anonymous = {{"install_id", 7}};
    ASSERT_TRUE(store.save_state(anonymous).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "store/installs/install/state.json"));

    const json plan = {{"schema", "plan/v1"}, {"install_id", "zizizoz-ab12cd"}};
    // One call writes both plan.json and plan.md. The plan is const and is loaded back equal, with
    // no time added.
    ASSERT_TRUE(store.save_plan(plan, "# plan\n").has_value());
    EXPECT_EQ(store.load_plan("zizizoz-ab12cd").value(), plan);
    EXPECT_EQ(slurp(dir / "store/installs/zizizoz-ab12cd/plan.md"), "# plan\n");
    // A missing plan is an error, where a missing state was not.
    EXPECT_FALSE(store.load_plan("never-planned").has_value());

    // A file that is there but cannot be parsed must be an error. Taken for a missing state, it
    // would hide what an earlier run had recorded.
    dir.write("store/installs/broken/state.json", "{");
    const auto broken = store.load_state("broken");
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(message(broken.error()).find("state.json: not JSON: "), std::string::npos);
}

TEST(StoreStateAndPlan, RefuseAnIdThatLeavesTheStoreBeforeTouchingTheDisk) {
    const TempDir dir;
    const Store store(dir / "store");
    // "/abs" matters as much as the ".." forms: joining an absolute path with std::filesystem
    // discards the left side, here the store's directory.
    for (const std::string id : {"../x", "../../escape", "/abs", "a/b", ".."}) {
        SCOPED_TRACE(id);
        json state = {{"schema", "state/v1"}, {"install_id", id}};
        const auto saved = store.save_state(state);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(message(saved.error()),
                  fmt::format("install id {} is not valid: it must be 1 to 64 characters of a-z, "
                              "0-9, \"-\" and \"_\"; nothing was touched",
                              json(id).dump()));
        // The refusal comes before the stamp, so the caller's document is unchanged too.
        EXPECT_FALSE(state.contains("updated_at"));
        EXPECT_FALSE(store.save_plan({{"install_id", id}}, "# x\n").has_value());
        EXPECT_FALSE(store.load_state(id).has_value());
        EXPECT_FALSE(store.write_post_install_log(id, "step", {}).has_value());
        EXPECT_FALSE(store.archive_torn_down_state(id).has_value());
        // log returns nothing, so a bad id can only drop the line; the listing below shows that it
        // wrote no file.
        store.log(id, "nothing");
    }
    // Not even the store's own directory was made, which would appear here as "store".
    EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{});
}

TEST(StoreStateAndPlan, AFailedPlanJsonLeavesPlanMdAsItWas) {
    const TempDir dir;
    const Store store(dir.path());
    dir.write("installs/i/plan.md", "old\n");
    // The blocker file inside makes plan.json a directory that is not empty, which a rename cannot
    // replace.
    dir.write("installs/i/plan.json/blocker", ""); // a directory stands where plan.json goes
    EXPECT_FALSE(store.save_plan({{"install_id", "i"}}, "new\n").has_value());
    // A failure on plan.json has to end the save before plan.md changes, or the readable plan
    // would describe a plan that was never stored.
    EXPECT_EQ(slurp(dir / "installs/i/plan.md"), "old\n");
}

TEST(StoreLog, AppendsOneTimedLinePerAction) {
    const TempDir dir;
    // Not const like the other clocks, because operator* is needed below to advance it: 61 seconds
    // after the epoch reads 00:01:01.
    FixedClock clock(0);
    const Store store(dir.path());
    store.log("i", "apply: bucket created");
    (*clock).advance(std::chrono::seconds(61));
    // Line feeds in the text are written as they are, so this entry takes two lines and only the
    // first has a time.
    store.log("i", "two\nlines");
    EXPECT_EQ(slurp(dir / "installs/i/apply.log"),
              "1970-01-01T00:00:00Z apply: bucket created\n1970-01-01T00:01:01Z two\nlines\n");
    // A log that cannot be opened loses the line quietly.
    dir.write("installs/j/apply.log/blocker", "");
    // There is nothing to compare; the case passes when the call returns without throwing.
    store.log("j", "lost");
}

TEST(StoreLogs, PostInstallAndUpgradeLogsHaveHeadersAndBothStreams) {
    const TempDir dir;
    const Store store(dir.path());
    RunRecord run;
    // With neither overlay nor script_sha256 among the parameters, the header shows "?" for both.
    // The script's text is not written either.
    run.parameters = {{"script", "echo"}};
    run.started_at = "2026-10-28T15:04:10Z";
    run.finished_at = "2026-10-28T15:04:12Z";
    run.exit = -1;
    // No line feed at the end, so the writer adds one. The output stays empty and leaves nothing
    // between the two headings.
    run.err = "boom";
    const auto path = store.write_post_install_log("zizizoz-ab12cd", "seed", run);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, dir / "installs/zizizoz-ab12cd/post-install/seed.log");
    EXPECT_EQ(slurp(*path),
              "# dizazuzaviru post-install seed (install zizizoz-ab12cd, overlay ?)\n"
              "# started 2026-10-28T15:04:10Z finished 2026-10-28T15:04:12Z exit -1 channel -\n"
              "# script sha256 ?; the step's arguments are not written here; the whole log stays "
              "on the VM under /var/log/dizazuzaviru/post-install/\n"
              "--- stdout ---\n"
              "--- stderr ---\n"
              "boom\n");

    run.parameters = {{"overlay", "app"}, {"script_sha256", "ab12"}};
    run.channel = "console";
    // This text already ends with a line feed and gets no second one.
    run.out = "done\n";
    run.err = "";
    // The same step is written again and the file equals the new text alone, so a later run
    // replaces the log and does not append to it.
    EXPECT_EQ(slurp(*store.write_post_install_log("zizizoz-ab12cd", "seed", run)),
              "# dizazuzaviru post-install seed (install zizizoz-ab12cd, overlay app)\n"
              "# started 2026-10-28T15:04:10Z finished 2026-10-28T15:04:12Z exit -1 channel "
              "console\n"
              "# script sha256 ab12; the step's arguments are not written here; the whole log "
              "stays on the VM under /var/log/dizazuzaviru/post-install/\n"
              "--- stdout ---\n"
              "done\n"
              "--- stderr ---\n");

    // write_upgrade_log takes a finished path, so the ids are checked here, when the path is made.
    const auto upgrade = store.upgrade_log_path("zizizoz-ab12cd", "1.5.7.20", "migrate");
    ASSERT_TRUE(upgrade.has_value());
    // An empty channel is shown as "-", like an unset one above. "out" gains a line feed while
    // "err\n" stays as it is.
    ASSERT_TRUE(store
                    .write_upgrade_log(*upgrade, "zizizoz-ab12cd", "migrate", "s", "f", 3, "",
                                       "out", "err\n")
                    .has_value());
    EXPECT_EQ(slurp(*upgrade),
              "# dizazuzaviru upgrade migrate (install zizizoz-ab12cd)\n"
              "# started s finished f exit 3 channel -\n"
              "# the whole log stays on the VM under /var/log/dizazuzaviru/post-install/\n"
              "--- stdout ---\n"
              "out\n"
              "--- stderr ---\n"
              "err\n");
}

TEST(StoreArchive, MovesATornDownStateAsideAndSaysSo) {
    const TempDir dir;
    const FixedClock clock(1'700'000'000);
    const Store store(dir.path());
    dir.write("installs/i/state.json", "{}\n");
    ASSERT_TRUE(store.archive_torn_down_state("i").has_value());
    // The name carries the clock's Unix seconds, which is why the clock is fixed.
    const Path archived = dir / "installs/i/state.torn-down-1700000000.json";
    EXPECT_EQ(slurp(archived), "{}\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "installs/i/state.json"));
    // The move leaves one line in the installation's own log, stamped from the same clock.
    EXPECT_EQ(slurp(dir / "installs/i/apply.log"),
              fmt::format("2023-11-14T22:13:20Z plan: the torn-down state kept as {} (a new state "
                          "starts at the next apply)\n",
                          archived.string()));

    // A second archive in the same second never replaces the first.
    dir.write("installs/i/state.json", "{\"second\": true}\n");
    // The clock has not moved, so the archive's name is already taken. The call must fail and
    // leave both files as they were, since replacing the first archive would lose its record.
    const auto again = store.archive_torn_down_state("i");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(message(again.error()).rfind((dir / "installs/i/state.json").string() + ": ", 0), 0u);
    EXPECT_EQ(slurp(archived), "{}\n");
    EXPECT_EQ(slurp(dir / "installs/i/state.json"), "{\"second\": true}\n");

    // Here a missing state is an error, unlike in load_state, because there is nothing to move.
    const auto missing = store.archive_torn_down_state("none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(message(missing.error()),
              (dir / "installs/none/state.json").string() + ": No such file or directory");
}

TEST(Sha256Of, HashesTheCompactSortedText) {
    // The input has "b" first, but the digest is of {"a":[true,null],"b":1}, so the order in which
    // members were written makes no difference.
    EXPECT_EQ(sha256_of(json::parse(R"({"b":1,"a":[true,null]})")),
              "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d");
    // {"n":40.0,"s":"\u0001/é\n"}: a whole double keeps ".0"; controls escaped, the rest as is.
    EXPECT_EQ(sha256_of(json{{"s", "\x01/\xc3\xa9\n"}, {"n", 40.0}}),
              "fe3b319f22fe1187fe73eb74aaf35b93c66aad674166cdda88c76823eddeedad");
    // 40.0 and 40 are written differently, so a number that changes type on its way through a file
    // changes the digest. plan_sha256 depends on this.
    EXPECT_NE(sha256_of(json{{"n", 40.0}}), sha256_of(json{{"n", 40}}));
}

// The digest of the library's own compact text, for comparison.
std::string digest_of_dump(const json& value) {
    // Indent -1 gives the compact form, false keeps characters outside ASCII unescaped, and
    // replace puts U+FFFD for bytes that are not UTF-8 where the default would throw.
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size comes back as 32 for SHA-256, which makes 64 hex digits.
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // The width keeps leading zeros: a byte of 10 gives "0a", not "a".
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

TEST(Sha256Of, HashesExactlyTheCompactTextTheLibraryWrites) {
    std::string controls;
    // Covers the 32 control characters, zero included; push_back keeps the zero byte that a
    // literal would end at.
    for (int c = 0; c < 0x20; ++c) {
        controls.push_back(static_cast<char>(c));
    }
    // These are the places where a separate writer could differ from the library: the ends of the
    // 64-bit integer ranges, negative zero, the smallest and largest doubles, escapes, bad bytes
    // in names and values, and a long run with a quote at its end. The literal "a\xff" "b" is
    // split because a hex escape would also take in the b.
    const std::vector<json> values = {
        json::object(),
        json::array(),
        nullptr,
        true,
        json::parse(R"({"z": [1, -1, 0, 18446744073709551615, -9223372036854775808],
                        "a": {"": "", "k\"ey": "v\\al/ue"}, "m": [[], {}, [null, false]]})"),
        json{{"d", {0.0, -0.0, 40.0, 0.1, 1e20, 1e-7, 1.7976931348623157e308, 5e-324}}},
        json{{"s", controls + "\x7f tail"}},
        json{{"u", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}},
        json{{"bad", "a\xff"
                     "b"},
             {"\xfe", 1}},
        json{{"long", std::string(200000, 'x') + "\""}},
    };
    for (const auto& v : values) {
        // replace is needed here too, or the value with bad bytes would throw. The cut to 80 bytes
        // keeps the long string out of the trace.
        SCOPED_TRACE(v.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 80));
        EXPECT_EQ(sha256_of(v), digest_of_dump(v));
    }
}

TEST(Now, WritesUtcToTheSecond) {
    struct Case {
        std::int64_t seconds;
        std::string text;
    };
    // Includes a leap day, the last second a four-digit year can hold, and a time before the
    // epoch, which is written as the epoch itself.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {1'700'000'000, "2023-11-14T22:13:20Z"},
        {1'709'210'096, "2024-02-29T12:34:56Z"},
        {253'402'300'799, "9999-12-31T23:59:59Z"},
        {-5, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(utc_text(c.seconds), c.text);
    }
    {
        // The inner blocks keep the two clocks apart: the first must be destroyed before the
        // second is set, since the destructor clears whatever clock is in use.
        FixedClock clock(1'700'000'000);
        (*clock).advance(std::chrono::milliseconds(999));
        // 999 milliseconds past the second are cut off, not rounded up.
        EXPECT_EQ(now(), "2023-11-14T22:13:20Z");
    }
    {
        // now() holds times before the epoch at zero, just as utc_text does.
        FixedClock before(-100);
        EXPECT_EQ(now(), "1970-01-01T00:00:00Z");
    }
}

// The box leaves out provider_type and data_bearing and has a null cost_line, so new_state has to
// cope with an incomplete resource beside a complete one.
json one_resource_plan() {
    return json::parse(R"({
        "schema": "plan/v1", "install_id": "zizizoz-ab12cd", "provider": "aws",
        "region": "us-east-1", "zizizoz": {"version": "1.5.7.20"},
        "overlay_version": null, "capabilities": ["lake"],
        "resources": [
            {"id": "bucket", "kind": "bucket", "provider_type": "aws_s3_bucket",
             "client_token": "zizizoz-ab12cd-data", "data_bearing": true,
             "cost_line": {"monthly_cents": 230}},
            {"id": "box", "kind": "instance", "client_token": "t-box", "cost_line": null}
        ]})");
}

TEST(NewState, MakesOnePlannedRecordPerPlanResource) {
    const FixedClock clock(1'700'000'000);
    const json plan = one_resource_plan();
    const json state = new_state(plan);
    EXPECT_EQ(state["schema"], "state/v1");
    EXPECT_EQ(state["install_id"], "zizizoz-ab12cd");
    EXPECT_EQ(state["plan_id"], "zizizoz-ab12cd");
    // The digest covers the whole plan, so a change to one of its members gives a different value.
    EXPECT_EQ(state["plan_sha256"], sha256_of(plan));
    EXPECT_EQ(state["stack_id"], nullptr);
    EXPECT_EQ(state["outputs"], json::object());
    EXPECT_EQ(state["zizizoz_version"], "1.5.7.20");
    EXPECT_EQ(state["created_at"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(state["updated_at"], "2023-11-14T22:13:20Z");
    // Some members change name or place: client_token becomes token, and cost_line.monthly_cents
    // moves up to monthly_cents. The provider id stays null until something is created.
    EXPECT_EQ(state["resources"][0],
              json::parse(R"({"id": "bucket", "kind": "bucket", "provider_type": "aws_s3_bucket",
                  "status": "planned", "token": "zizizoz-ab12cd-data", "provider_id": null,
                  "reason": null, "data_bearing": true, "monthly_cents": 230})"));
    // An unknown cost stays null; a zero would claim that the box costs nothing.
    EXPECT_EQ(state["resources"][1]["monthly_cents"], nullptr);
    EXPECT_FALSE(state.contains("overlay_answers"));
    EXPECT_FALSE(state.contains("overlay_name"));
    // The plan's null is copied as null, while the two members above are absent from the plan and
    // so from the state. state is const, and operator[] on a const json requires the member to
    // exist.
    EXPECT_EQ(state["overlay_version"], nullptr);
    EXPECT_EQ(state["capabilities"], json::array({"lake"}));

    json with_answers = plan;
    with_answers["needs_resolved"] = {{"overlay_answers", {{"seats", 3}}}};
    EXPECT_EQ(new_state(with_answers)["overlay_answers"], json({{"seats", 3}}));

    json tokenless = plan;
    tokenless["resources"][1].erase("client_token");
    // A missing client_token becomes a null token, not an error.
    EXPECT_EQ(new_state(tokenless)["resources"][1]["token"], nullptr);

    // A plan missing everything still gives a state, with nulls.
    const json bare = new_state(json::array());
    // The plan is an array here, so each lookup by name has to find nothing without throwing.
    EXPECT_EQ(bare["install_id"], nullptr);
    EXPECT_EQ(bare["resources"], json::array());
    EXPECT_EQ(bare["zizizoz_version"], nullptr);
}

TEST(Transitions, SetExactlyTheirMembers) {
    const FixedClock clock(1'700'000'000);
    const std::string t = "2023-11-14T22:13:20Z";
    json state = new_state(one_resource_plan());
    // The steps below share this one record, and later checks rely on what earlier steps left in
    // it, so their order matters.
    json& r = *record_mut(state, "bucket");

    mark_creating(r, "tok-2");
    EXPECT_EQ(r["status"], "creating");
    EXPECT_EQ(r["token"], "tok-2");
    mark_created(r, "vol-1");
    EXPECT_EQ(r["status"], "created");
    EXPECT_EQ(r["provider_id"], "vol-1");
    EXPECT_EQ(r["created_at"], t);
    // The provider's id moves to deleted_provider_id, so the record still says what was deleted
    // while provider_id no longer names a standing resource.
    mark_deleted(r);
    EXPECT_EQ(r["status"], "deleted");
    EXPECT_EQ(r["provider_id"], nullptr);
    EXPECT_EQ(r["deleted_provider_id"], "vol-1");
    EXPECT_EQ(r["deleted_at"], t);

    mark_adopted(r, "rg-1", "the resource group named by AZURE_RESOURCE_GROUP");
    EXPECT_EQ(r["status"], "adopted");
    EXPECT_EQ(r["adopted_at"], t);
    // Release is not deletion: the status goes back to planned and the id is dropped, but
    // adopted_from stays as a trace of where the resource came from.
    mark_released(r);
    EXPECT_EQ(r["status"], "planned");
    EXPECT_EQ(r["provider_id"], nullptr);
    EXPECT_EQ(r["released_at"], t);
    EXPECT_EQ(r["adopted_from"], "the resource group named by AZURE_RESOURCE_GROUP");

    mark_failed_with_diagnostics(r, "box never answered", json{{"state", "running"}});
    EXPECT_EQ(r["reason"], "box never answered");
    EXPECT_EQ(r["diagnostics"], json({{"state", "running"}}));
    // Without diagnostics the member is set to null, so the earlier failure's details do not stay
    // beside the new reason.
    mark_failed_with_diagnostics(r, "no console", std::nullopt);
    EXPECT_EQ(r["diagnostics"], nullptr);
    // Success clears the reason of the failure before it.
    mark_created(r, "vol-2");
    EXPECT_EQ(r["reason"], nullptr);
    EXPECT_TRUE(r.contains("diagnostics")); // kept after a later success
    // The failure also drops the id "vol-2" that the last success had set.
    mark_failed(r, "again");
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["provider_id"], nullptr);

    // The provider id is built from the exit status and the finishing time. created_at is that
    // finishing time as well, not the fixed clock's.
    mark_post_install(r, "k-1", 0, "2026-10-28T15:04:00Z", "2026-10-28T15:04:10Z", "p.log",
                      std::nullopt);
    EXPECT_EQ(r["status"], "created");
    EXPECT_EQ(r["provider_id"], "exit=0@2026-10-28T15:04:10Z");
    EXPECT_EQ(r["created_at"], "2026-10-28T15:04:10Z");
    EXPECT_TRUE(r["exit"].is_number_integer());
    // The failed run replaces the status, id, reason and exit, but created_at still shows the
    // earlier success. The times are stored as given, even "a" and "b".
    mark_post_install(r, "k-1", 7, "a", "b", "p.log", "exit status 7");
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["provider_id"], nullptr);
    EXPECT_EQ(r["reason"], "exit status 7");
    EXPECT_EQ(r["exit"], 7);
    EXPECT_EQ(r["created_at"], "2026-10-28T15:04:10Z");

    // The box was never created, so there is no id to keep and deleted_provider_id is null.
    mark_deleted(*record_mut(state, "box"));
    EXPECT_EQ((*record_mut(state, "box"))["deleted_provider_id"], nullptr);
    // Whatever the transitions did, the document still meets its own schema.
    const auto checked = schema::check_document(state, "state");
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
}

TEST(Records, AreFoundAndListedByStatus) {
    // Holds two records with the same id, a null provider id, an id that is a number and an entry
    // that is not an object.
    json state = json::parse(R"({"resources": [
        {"id": "a", "status": "created", "provider_id": "p-1"},
        {"id": "a", "status": "failed", "provider_id": "p-2"},
        {"id": "b", "status": "created", "provider_id": null},
        {"id": "c", "status": "adopted", "provider_id": "p-3"},
        {"id": "d", "status": "deleted"},
        {"id": 5, "status": "created", "provider_id": "p-5"},
        "not a record"
    ]})");
    // With two records named "a", the first in the list is the one returned.
    EXPECT_EQ((*record_mut(state, "a"))["provider_id"], "p-1");
    EXPECT_EQ(record_mut(state, "zz"), nullptr);
    json no_list = {{"resources", 3}};
    // A resources member that is not a list gives null, the same as an unknown id, so callers must
    // test the pointer before using it.
    EXPECT_EQ(record_mut(no_list, "a"), nullptr);
    // Only created and adopted records with text for both ids are listed. That drops the failed
    // "a", "b" with its null provider id, the deleted "d" and the record whose id is 5.
    EXPECT_EQ(standing_provider_ids(state),
              (std::map<std::string, std::string>{{"a", "p-1"}, {"c", "p-3"}}));
    // "d" has no provider_id and is still listed; the status alone decides here.
    const auto deleted = deleted_records(state);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]["id"], "d");
}

} // namespace
} // namespace dizazuzaviru::apply::state
