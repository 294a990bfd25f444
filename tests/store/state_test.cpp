// The store as the engine and the commands use it: where files go, how they are written, what
// is refused before the disk is touched, and how state records change.
#include "base/digest.hpp"
#include "documents/schema.hpp"
#include "store/state.hpp"
#include "support/engine_plans.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/write_limit.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dizazuzaviru::apply::state::state_test {
namespace {

using nlohmann::json;
using testkit::slurp;
using testkit::TempDir;

// Returns the text by value, so it can be taken from the error of a temporary result, as in
// message(check_id("../x").error()), and compared after that result is gone.
std::string message(const error::Error& e) {
    return e.message();
}

// A clock that stands at these Unix seconds until a test moves it.
clock::TestClock at(std::int64_t seconds) {
    // The number is Unix seconds, so at(0) is 1970-01-01T00:00:00Z. Stores are given the clock
    // object itself and see it move, which is why tests that advance it keep it in a named
    // variable.
    return clock::TestClock(clock::TimePoint{std::chrono::seconds{seconds}});
}

// Every file under a directory, relative to it.
std::vector<std::string> files_under(const Path& dir) {
    std::vector<std::string> out;
    // With an error code the iterator's constructor does not throw on a directory that is missing;
    // it gives the end iterator and the list comes back empty. Tests use that to show that not
    // even the directory was made.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        // Directories are listed as well as files, so an expected list has to name both, such as
        // "a", "a/b" and "a/b/state.json". The iterator does not descend through symbolic links to
        // directories, so what a link points to is not listed.
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CheckId, RefusesAnythingThatCouldEscapeTheStore) {
    struct Case {
        std::string id;
        bool install_ok;
        bool step_ok;
    };
    // The two columns differ for "overlay.setup" and "setup." alone: a step id may hold a dot
    // anywhere but at its start, an install id nowhere. Length is tested on both sides of the
    // limit, 64 taken and 65 refused. The case with a zero byte passes its length explicitly,
    // since a plain literal would end at that byte and test "a" instead.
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
    // The whole message is compared because operators read it: it has to quote the id as given,
    // state the rule for that kind of id, and say that nothing was touched.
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
    // The variables are tried in the order of the cases: the program's own, HOME, USERPROFILE,
    // then the current directory. The program's own variable names the root itself, while the two
    // home variables get ".dizazuzaviru" added below them. An empty root joined with "installs"
    // gives a relative path without a leading "./".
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
    clock::TestClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The environment comes from a map, so the test neither depends on nor changes the
        // variables of the process that runs it.
        const auto store = Store::from_env(context::Context{clock, env::from_map(c.env)});
        EXPECT_EQ(store.state_path("zizizoz-ab12cd")->string(), c.state);
    }
}

TEST(StorePaths, LayOutAnInstallationAndRefuseBadIds) {
    clock::TestClock clock;
    // The root need not exist: this test checks how paths are put together and does not read or
    // write below it.
    const Store store("/s", clock);
    EXPECT_EQ(store.plan_path("i-1")->string(), "/s/installs/i-1/plan.json");
    EXPECT_EQ(store.plan_md_path("i-1")->string(), "/s/installs/i-1/plan.md");
    EXPECT_EQ(store.log_path("i-1")->string(), "/s/installs/i-1/apply.log");
    // The step id keeps its own dot and ".log" is added behind it, so "overlay.seed" becomes
    // "overlay.seed.log" and its second part is not taken for an extension to be replaced.
    EXPECT_EQ(store.post_install_log_path("i-1", "overlay.seed")->string(),
              "/s/installs/i-1/post-install/overlay.seed.log");
    EXPECT_EQ(store.upgrade_log_path("i-1", "1.5.7.20", "swap")->string(),
              "/s/installs/i-1/upgrades/1.5.7.20/swap.log");

    // Each part that ends up in a path is checked on its own, so one bad part is enough for a
    // refusal even when the others are good. For the upgrade log that means the release as well as
    // the step: "1.5/../.." would climb out of the upgrades directory if it were joined as given.
    EXPECT_FALSE(store.state_path("../x").has_value());
    EXPECT_FALSE(store.plan_path("").has_value());
    EXPECT_FALSE(store.post_install_log_path("i-1", "../../x").has_value());
    EXPECT_FALSE(store.post_install_log_path("../i", "ok").has_value());
    EXPECT_FALSE(store.upgrade_log_path("i-1", "..", "swap").has_value());
    EXPECT_FALSE(store.upgrade_log_path("i-1", "1.5/../..", "swap").has_value());
    EXPECT_FALSE(store.upgrade_log_path("i-1", "1.5.7.20", "a/b").has_value());
    // A release follows the same rule as a step id, dots included, but the message calls it a
    // release, so the reader knows which argument was wrong.
    EXPECT_EQ(message(store.upgrade_log_path("i-1", "../1", "s").error()),
              "release \"../1\" is not valid: it must be 1 to 64 characters of a-z, 0-9, \"-\", "
              "\"_\" and \".\", not starting with \".\"; nothing was touched");
}

TEST(StorePaths, NameReplayCursorsAfterTheTape) {
    clock::TestClock clock;
    const Store store("/s", clock);
    struct Case {
        std::string tape;
        std::string cursor;
    };
    // The cursor takes its name from the last part of the tape's path, less its last extension:
    // "runs/tape.v2.json" gives "tape.v2". Directories are dropped, so "../../etc/x.json" still
    // lands in the root as "x". A tape with no file name, or with one that is not UTF-8, falls
    // back to the stem "tape".
    const std::vector<Case> cases = {
        {"runs/first.json", "/s/recorded-first.cursor"},
        {"runs/tape.v2.json", "/s/recorded-tape.v2.cursor"},
        {"plain", "/s/recorded-plain.cursor"},
        {"", "/s/recorded-tape.cursor"},
        {"runs/", "/s/recorded-tape.cursor"},
        {"../../etc/x.json", "/s/recorded-x.cursor"},
        {"runs/\xff\xfe.json", "/s/recorded-tape.cursor"},
        {"runs/" + std::string(max_cursor_stem, 'a') + ".json",
         "/s/recorded-" + std::string(max_cursor_stem, 'a') + ".cursor"},
        // A longer stem would not leave room for the cursor's temporary in a file name: its
        // first bytes and its digest name the cursor, cut before a character's continuation.
        {"runs/" + std::string(246, 'b') + ".json",
         fmt::format("/s/recorded-{}-{}.cursor", std::string(long_cursor_stem_kept, 'b'),
                     digest::sha256_hex(std::string(246, 'b')))},
        {"other/" + std::string(long_cursor_stem_kept - 1, 'c') + "\u00e9" + std::string(200, 'c')
             + ".json",
         fmt::format("/s/recorded-{}-{}.cursor", std::string(long_cursor_stem_kept - 1, 'c'),
                     digest::sha256_hex(std::string(long_cursor_stem_kept - 1, 'c') + "\u00e9"
                                        + std::string(200, 'c')))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tape);
        const auto path = recorded_cursor_path(store.root(), c.tape);
        // The suffix is 21 bytes long, so the cursor's own name may take at most 255 - 21 = 234.
        // "recorded-" and ".cursor" use 16 of those, which leaves 218 for the stem. For a
        // shortened stem that has to cover the kept bytes, a dash and 64 hexadecimal digits.
        EXPECT_EQ(path.string(), c.cursor);
        // The temporary's name, with its further suffix, is a name the system takes.
        EXPECT_LE(path.filename().string().size()
                      + std::string_view(".tmp.4194304.0badf00d").size(),
                  255u);
    }
}

TEST(WriteAtomic, ReplacesTheTargetThroughATemporaryFileBesideIt) {
    const TempDir dir;
    const Path target = dir / "a/b/state.json";
    // The first write also has to make "a" and "a/b"; the second finds the target in place and
    // replaces it. The listing afterwards holds nothing but the target and its directories, so
    // neither write left its temporary behind.
    ASSERT_TRUE(write_atomic(target, "one\n").has_value());
    ASSERT_TRUE(write_atomic(target, "two\n").has_value());
    EXPECT_EQ(slurp(target), "two\n");
    EXPECT_EQ(files_under(dir.path()), (std::vector<std::string>{"a", "a/b", "a/b/state.json"}));
}

TEST(WriteAtomic, NeverWritesThroughWhatStandsAtTheTemporaryName) {
    // A file, a directory or a symbolic link planted at state.tmp.<pid>: the write goes to
    // another name beside it, and what stood there, and what a link points to, stays as it was.
    for (const std::string_view planted : {"file", "directory", "link"}) {
        SCOPED_TRACE(planted);
        const TempDir dir;
        const Path target = dir.write("installs/i/state.json", "old\n");
        // The test runs in the same process as the write, so getpid() gives the very name the
        // writer would otherwise use, and the planted entry is really in its way.
        const Path temporary = dir / fmt::format("installs/i/state.tmp.{}", getpid());
        const Path victim = dir.write("elsewhere/victim.txt", "untouched\n");
        if (planted == "file") {
            dir.write(fmt::format("installs/i/state.tmp.{}", getpid()), "someone's\n");
        } else if (planted == "directory") {
            std::filesystem::create_directories(temporary);
        } else {
            std::filesystem::create_symlink(victim, temporary);
        }
        const auto r = write_atomic(target, "new\n");
        ASSERT_TRUE(r.has_value()) << message(r.error());
        EXPECT_EQ(slurp(target), "new\n");
        EXPECT_EQ(slurp(victim), "untouched\n");
        // symlink_status looks at the entry itself and does not follow it, so this asks whether
        // the planted link is still there, not whether its target is. The victim's text is checked
        // separately, because a write through the link would leave the link in place and change
        // the file behind it.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
        if (planted == "file") {
            EXPECT_EQ(slurp(temporary), "someone's\n");
        }
    }
}

TEST(WriteAtomic, LeavesTheTargetWholeWhenTheRenameFails) {
    const TempDir dir;
    // A directory with something in it cannot be replaced by a file.
    const Path target = dir / "installs/i/state.json";
    // Writing a file below state.json makes state.json a directory. The temporary can then be
    // written beside it as usual, and the failure comes at the last step, the rename.
    dir.write("installs/i/state.json/inside", "kept\n");
    const auto r = write_atomic(target, "new\n");
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 is a test for a prefix. The rest of the message is the system's own
    // text, which is not pinned here.
    EXPECT_EQ(message(r.error()).rfind(target.string() + ": ", 0), 0u) << message(r.error());
    EXPECT_EQ(slurp(target / "inside"), "kept\n");
    // The listing shows that the temporary is gone after the failure too. Left behind, one would
    // gather in the directory with each failed save.
    EXPECT_EQ(files_under(dir.path() / "installs/i"),
              (std::vector<std::string>{"state.json", "state.json/inside"}));
}

TEST(WriteAtomic, MakesTheStoreDirectoriesForItsOwnerOnly) {
    const TempDir dir;
    ASSERT_TRUE(write_atomic(dir / "store/installs/i/state.json", "x").has_value());
    for (const auto* sub : {"store", "store/installs", "store/installs/i"}) {
        SCOPED_TRACE(sub);
        // Masking with perms::all leaves out the set-id and sticky bits, which a directory may
        // inherit from its parent. What remains must be exactly 0700: the owner has full access,
        // and group and others have none.
        const auto perms = std::filesystem::status(dir / sub).permissions();
        EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    }
}

TEST(WriteAtomic, NamesTheTargetWhenItsDirectoryCannotBeMade) {
    const TempDir dir;
    // A regular file stands where a directory is needed, so creating the parent fails before there
    // is any temporary. The error must still begin with the target's path, since that is the file
    // the caller asked for.
    dir.write("blocker", "a file, not a directory");
    const Path target = dir / "blocker/state.json";
    const auto r = write_atomic(target, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()).rfind(target.string() + ": ", 0), 0u) << message(r.error());
}

TEST(Pretty, IndentsByTwoAndEndsWithALineFeed) {
    // The digest and round-trip tests depend on this exact form: members sorted by name, two
    // spaces a level, empty lists and objects kept on one line, and a single line feed at the end.
    EXPECT_EQ(pretty(json::object()), "{}\n");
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
    // The cases cover text after the document, a document cut short, a member given twice, bytes
    // that are not UTF-8, and an empty file. The duplicate needs a check of its own: the library's
    // plain parse would accept {"a": 1, "a": 2} and keep one of the values without a word.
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
        EXPECT_EQ(message(r.error()).rfind(path.string() + ": " + c.message_starts, 0), 0u)
            << message(r.error());
    }
    // White space around the document is accepted, in contrast to the stray "x" in the first case.
    // A missing file gives the system's reason behind the path, not "not JSON", so it can be told
    // apart from a damaged one.
    EXPECT_EQ(*read_json(dir.write("ok.json", " \n{\"a\": [1]}\n ")), json::parse(R"({"a":[1]})"));
    EXPECT_EQ(message(read_json(dir / "missing.json").error()),
              (dir / "missing.json").string() + ": No such file or directory");
}

TEST(StoreStateAndPlan, SaveAndLoadUnderTheInstallId) {
    const TempDir dir;
    auto clock = at(1'700'000'000);
    const Store store(dir / "store", clock);
    // An installation without a state file is no error: the call succeeds with an empty optional.
    // Callers therefore have two things to test, whether the load worked and whether there was a
    // state.
    EXPECT_EQ(store.load_state("zizizoz-ab12cd").value(), std::nullopt);

    State state;
    state.install_id = "zizizoz-ab12cd";
    ASSERT_TRUE(store.save_state(state).has_value());
    // Saving writes the stamp into the state passed in, so the object in memory and the file agree
    // afterwards. The clock stands at 1700000000, which is this time in UTC.
    EXPECT_EQ(state.updated_at, "2023-11-14T22:13:20Z");
    const Path path = dir / "store/installs/zizizoz-ab12cd/state.json";
    EXPECT_EQ(slurp(path), pretty(to_json(state)));
    EXPECT_EQ(store.load_state("zizizoz-ab12cd").value(), state);

    // A state without an install id goes to a directory named "install". Such states would share
    // that directory, so one saved later replaces one saved earlier.
    State anonymous;
    ASSERT_TRUE(store.save_state(anonymous).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "store/installs/install/state.json"));

    const auto plan = testkit::typed(testkit::shape_b_plan());
    ASSERT_TRUE(store.save_plan(plan, "# plan\n").has_value());
    EXPECT_EQ(store.load_plan("zizizoz-ab12cd").value(), plan);
    // The file is compared with the JSON the typed plan was made from, not with the typed plan
    // written out again, so a member lost on the way into the type would show here.
    EXPECT_EQ(slurp(dir / "store/installs/zizizoz-ab12cd/plan.json"),
              pretty(testkit::shape_b_plan()));
    EXPECT_EQ(slurp(dir / "store/installs/zizizoz-ab12cd/plan.md"), "# plan\n");
    // A missing plan is an error, unlike a missing state: an installation may not have been
    // applied yet, but a caller that loads a plan needs one.
    EXPECT_FALSE(store.load_plan("never-planned").has_value());

    dir.write("store/installs/broken/state.json", "{");
    const auto broken = store.load_state("broken");
    ASSERT_FALSE(broken.has_value());
    // The error says which file it was and that the text did not parse. The case below parses, but
    // breaks the rules of a state, and gets a message that names the member instead.
    EXPECT_NE(message(broken.error()).find("state.json: not JSON: "), std::string::npos);

    // JSON that is no state/v1 document is refused with the file and the member at fault.
    dir.write("store/installs/wrong/state.json",
              R"({"schema": "state/v1", "resources": [{"id": "a", "status": "running"}]})");
    const auto wrong = store.load_state("wrong");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(message(wrong.error()),
              (dir / "store/installs/wrong/state.json").string()
                  + ": state/v1 is not valid: $.resources[0].status: \"running\" is not a record "
                    "status (planned, creating, created, adopted, failed, transferred, deleted)");
}

// A state file given to a command stands for its installation's state in the store: the
// store's own (given by its path or as an identical copy) is worked on, an older copy is refused
// with both paths and nothing touched, and only without a state in the store is the file itself
// worked on.
TEST(WorkingStateForFile, TheStoresStateWinsAndADifferingCopyIsRefusedUntouched) {
    const TempDir dir;
    auto clock = at(1'700'000'000);
    const Store store(dir / "store", clock);
    auto state = new_state(testkit::typed(testkit::shape_b_plan()), store.now());
    ASSERT_TRUE(state) << message(state.error());
    ASSERT_TRUE(store.save_state(*state));
    const Path own = dir / "store/installs/zizizoz-ab12cd/state.json";
    // The copy has the same bytes as the store's file but another path, so the loop below shows
    // that content decides whether a file may stand for the store's state.
    const Path copy = dir.write("copy.json", slurp(own));

    for (const Path& given : {own, copy}) {
        SCOPED_TRACE(given.string());
        auto same = store.working_state_for_file(given);
        ASSERT_TRUE(same) << message(same.error());
        EXPECT_EQ(same->install_id, "zizizoz-ab12cd");
        EXPECT_TRUE(same->from_store);
        // For the copy too, the path handed back is the store's own. Later saves then go to the
        // store and do not leave an updated copy beside an outdated original.
        EXPECT_EQ(same->path, own);
        EXPECT_EQ(same->document, json::parse(slurp(own)));
    }

    // The installation moves on; the copy is now an older state of it.
    ASSERT_TRUE(mark_creating(state->resources[0], "zizizoz-ab12cd-security-group"));
    // A planned record is moved through creating to created and saved, so the store's file now
    // holds a resource id the copy knows nothing of. Working from the copy would lose sight of
    // that resource.
    ASSERT_TRUE(mark_created(state->resources[0], "sg-1", store.now()));
    ASSERT_TRUE(store.save_state(*state));
    const std::string newer = slurp(own);
    const std::string older = slurp(copy);
    auto stale = store.working_state_for_file(copy);
    ASSERT_FALSE(stale);
    EXPECT_EQ(message(stale.error()),
              copy.string()
                  + ": this state of install zizizoz-ab12cd differs from the store's own "
                    "at "
                  + own.string()
                  + ", which holds the install's records as the "
                    "last run left them; give the install id zizizoz-ab12cd (or that "
                    "file) to work on the store's state; nothing was touched");
    // Both texts were read before the call under test's result is examined and are compared again
    // here, so the promise in the message that nothing was touched is checked for both files.
    EXPECT_EQ(slurp(own), newer);
    EXPECT_EQ(slurp(copy), older);

    // Without a state in the store the file given is the state.
    auto other = new_state(testkit::typed(testkit::shape_b_plan("zizizoz-ff0000")), store.now());
    ASSERT_TRUE(other);
    // This state belongs to an install id the store has no directory for. It is returned with its
    // own path and from_store false, which tells the caller where its changes will go, and looking
    // it up must not create the directory.
    const Path lone = dir.write("lone.json", pretty(to_json(*other)));
    auto alone = store.working_state_for_file(lone);
    ASSERT_TRUE(alone) << message(alone.error());
    EXPECT_FALSE(alone->from_store);
    EXPECT_EQ(alone->path, lone);
    EXPECT_EQ(alone->install_id, "zizizoz-ff0000");
    EXPECT_FALSE(std::filesystem::exists(dir / "store/installs/zizizoz-ff0000"));

    // A file that is no state, or names an install id that could leave the store, is refused.
    EXPECT_FALSE(store.working_state_for_file(dir.write("plan.json", R"({"schema": "plan/v1"})")));
    // The document is a good state apart from its install id, so the refusal can come from nothing
    // but that id. The id is read from the file's content and needs the same check as one typed on
    // the command line.
    auto escaping = to_json(*other);
    escaping["install_id"] = "../x";
    EXPECT_FALSE(store.working_state_for_file(dir.write("escape.json", escaping.dump())));
}

TEST(StoreStateAndPlan, RefuseAnIdThatLeavesTheStoreBeforeTouchingTheDisk) {
    const TempDir dir;
    clock::TestClock clock;
    const Store store(dir / "store", clock);
    for (const std::string id : {"../x", "../../escape", "/abs", "a/b", ".."}) {
        SCOPED_TRACE(id);
        // A new state in each round has no stamp yet. The check further down that updated_at is
        // still empty then shows that the id was refused before the state in memory was changed,
        // not just before the file was written.
        State state;
        state.install_id = id;
        const auto saved = store.save_state(state);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(message(saved.error()),
                  fmt::format("install id {} is not valid: it must be 1 to 64 characters of a-z, "
                              "0-9, \"-\" and \"_\"; nothing was touched",
                              json(id).dump()));
        EXPECT_EQ(state.updated_at, std::nullopt);
        EXPECT_FALSE(store.save_plan({.install_id = id}, "# x\n").has_value());
        EXPECT_FALSE(store.load_state(id).has_value());
        EXPECT_FALSE(store.write_post_install_log(id, "step", {}).has_value());
        EXPECT_FALSE(store.archive_torn_down_state(id).has_value());
        // log reports nothing back, so its refusal can be seen in just one way: the listing after
        // the loop is empty. That listing covers the store's root as well, which none of these
        // calls may create.
        store.log(id, "nothing");
    }
    EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{});
}

// A state or plan is taken only from the directory of the installation it names: one that
// names another (or none) would have every later save land in the other's directory.
TEST(StoreStateAndPlan, ADocumentThatNamesAnotherInstallIsRefusedNamingBoth) {
    const TempDir dir;
    clock::TestClock clock;
    const Store store(dir.path(), clock);
    struct Case {
        json install_id;
        std::string names;
    };
    // The last case differs from the directory's name in its letters' case alone. It is still
    // another install: the names are compared exactly, which matters on file systems that treat
    // both spellings as one directory.
    const Case cases[] = {
        {"zizizoz-other1", "names install \"zizizoz-other1\""},
        {nullptr, "names no install id"},
        {"ZIZIZOZ-OWN123", "names install \"ZIZIZOZ-OWN123\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install_id.dump());
        json state = {
            {"schema", "state/v1"}, {"install_id", c.install_id}, {"resources", json::array()}};
        // Both files are written over in each round, so the state and the plan name the same wrong
        // install and are tested under the same conditions.
        const auto state_file = dir.write("installs/zizizoz-own123/state.json", state.dump());
        const auto plan_file =
            dir.write("installs/zizizoz-own123/plan.json",
                      json{{"schema", "plan/v1"}, {"install_id", c.install_id}}.dump());
        // Builds the expected text for either kind of document. The file, the word "state" or
        // "plan", and the name found inside vary; the directory's install stays the same.
        const auto expected = [&](const Path& file, std::string_view what) {
            return fmt::format("{}: the {} {} but lies in the directory of install "
                               "\"zizizoz-own123\"; it was not used and nothing was touched",
                               file.string(), what, c.names);
        };
        const auto loaded = store.load_state("zizizoz-own123");
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(message(loaded.error()), expected(state_file, "state"));
        // The raw document is refused with the same message as the typed state, so a caller cannot
        // get round the check by asking for the JSON.
        const auto document = store.state_document("zizizoz-own123");
        ASSERT_FALSE(document.has_value());
        EXPECT_EQ(message(document.error()), expected(state_file, "state"));
        const auto plan = store.load_plan("zizizoz-own123");
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(message(plan.error()), expected(plan_file, "plan"));
    }
    EXPECT_EQ(files_under(dir / "installs"),
              (std::vector<std::string>{"zizizoz-own123", "zizizoz-own123/plan.json",
                                        "zizizoz-own123/state.json"}));
}

// Nothing of the store is read or written below a symbolic link standing for one of its
// directories, whichever operation asks; the directory the link points to stays empty.
TEST(StoreLinks, NothingIsReadOrWrittenBelowALinkedDirectory) {
    for (const std::string linked : {"installs", "installs/i", "installs/i/post-install",
                                     "installs/i/upgrades", "installs/i/upgrades/1.5.7.20"}) {
        SCOPED_TRACE(linked);
        const TempDir dir;
        const TempDir outside;
        clock::TestClock clock;
        const Store store(dir.path(), clock);
        // Everything above the link is a real directory, so the link is the one irregular thing in
        // the path. For "installs" the parent is the store's root, which is there already.
        std::filesystem::create_directories((dir / linked).parent_path());
        std::filesystem::create_symlink(outside.path(), dir / linked);
        // A link at one of the upper two levels stands above everything the installation has, so
        // all the operations are refused. One further down blocks just the operation whose path
        // leads through it: with "installs/i/post-install" linked, the state, the plan and the
        // upgrade log still succeed.
        const bool whole = linked == "installs" || linked == "installs/i";

        State state;
        state.install_id = "i";
        EXPECT_EQ(store.save_state(state).has_value(), !whole);
        EXPECT_EQ(store.save_plan({.install_id = "i"}, "# i\n").has_value(), !whole);
        // The lock is a temporary and is released at the end of this statement, so it does not
        // stand in the way of the operations that follow or of the next round.
        EXPECT_EQ(store.lock("i").has_value(), !whole);
        EXPECT_EQ(store.load_state("i").has_value(), !whole);
        store.log("i", "a line");
        EXPECT_EQ(store.write_post_install_log("i", "step", {}).has_value(),
                  !whole && linked != "installs/i/post-install");
        const auto log = store.upgrade_log_path("i", "1.5.7.20", "stop-box");
        ASSERT_TRUE(log.has_value());
        const auto upgraded =
            store.write_upgrade_log(*log, "i", "stop-box", "a", "b", 0, "", "", "");
        // Both "installs/i/upgrades" and the release directory below it lie on the way to this
        // log, so either one being a link blocks it. A linked post-install directory does not.
        EXPECT_EQ(upgraded.has_value(), linked.find("upgrades") == std::string::npos && !whole);
        if (!upgraded) {
            EXPECT_NE(message(upgraded.error())
                          .find("a symbolic link stands where the store keeps "
                                "a directory of its own"),
                      std::string::npos)
                << message(upgraded.error());
        }
        // Checked after all the operations of the round, log among them. Its line has no result to
        // test, and one written through the link would show up here.
        EXPECT_EQ(files_under(outside.path()), std::vector<std::string>{});
    }
}

// A file the store is to write is checked before anything it records is done: only a regular
// file, or nothing, may stand at its name, and only directories above it.
TEST(StoreCheckWritable, TakesARegularFileOrNothingBelowRealDirectoriesOnly) {
    // `plant` puts something at the log's path, and `refusal` is a pattern for the start of the
    // message. Its {log} and {dir} are filled in later, because the paths depend on the temporary
    // directory made for each case.
    struct Case {
        const char* name;
        std::function<void(const Path& log)> plant;
        std::string refusal; // empty: taken
    };
    const Case cases[] = {
        {"nothing there", [](const Path&) {}, ""},
        {"a regular file", [](const Path& log) { std::ofstream(log) << "an earlier run's log\n"; },
         ""},
        {"a directory", [](const Path& log) { std::filesystem::create_directories(log); },
         "{log}: a directory stands where the store writes this file"},
        {"a symbolic link",
         [](const Path& log) { std::filesystem::create_symlink("/nowhere", log); },
         "{log}: a symbolic link stands where the store writes this file"},
        {"a named pipe", [](const Path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "{log}: a named pipe stands where the store writes this file"},
        {"a file where its directory goes",
         [](const Path& log) {
             // The directory made for every case is taken away again and a file put at its name.
             // The fault then lies one level above the log, and the message has to name the
             // directory, not the log.
             std::filesystem::remove_all(log.parent_path());
             std::ofstream(log.parent_path()) << "x";
         },
         "{dir}: a regular file stands where the store keeps a directory of its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        clock::TestClock clock;
        const Store store(dir.path(), clock);
        const auto log = store.upgrade_log_path("i", "1.5.7.20", "upgrade-3-swap");
        ASSERT_TRUE(log.has_value());
        std::filesystem::create_directories(log->parent_path());
        c.plant(*log);
        // The listings around the call show that the check itself neither creates the log nor
        // leaves a probe file behind. It can therefore run ahead of any recorded work.
        const auto before = files_under(dir.path());
        const auto checked = store.check_writable(*log);
        EXPECT_EQ(files_under(dir.path()), before);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << message(checked.error());
            // A taken path has no message to examine, so the rest of the round is for refusals.
            continue;
        }
        ASSERT_FALSE(checked);
        // The pattern is chosen at run time, and fmt checks its format strings at compile time
        // unless told otherwise, hence fmt::runtime. A pattern may leave one of the two named
        // arguments unused.
        EXPECT_TRUE(
            message(checked.error())
                .starts_with(fmt::format(fmt::runtime(c.refusal), fmt::arg("log", log->string()),
                                         fmt::arg("dir", log->parent_path().string()))))
            << message(checked.error());
        EXPECT_TRUE(message(checked.error())
                        .ends_with("nothing was touched (remove it, then run "
                                   "again)"))
            << message(checked.error());
        // The write at that path is refused the same way.
        EXPECT_FALSE(store.write_upgrade_log(*log, "i", "upgrade-3-swap", "a", "b", 0, "", "", ""));
    }
}

TEST(StoreStateAndPlan, AFailedPlanJsonLeavesPlanMdAsItWas) {
    const TempDir dir;
    clock::TestClock clock;
    const Store store(dir.path(), clock);
    dir.write("installs/i/plan.md", "old\n");
    // A directory with something in it cannot be replaced by a rename, so saving plan.json fails.
    // As plan.md must keep its old text, it may not be replaced until plan.json is in place;
    // otherwise the readable plan could describe something plan.json does not hold.
    dir.write("installs/i/plan.json/blocker", ""); // a directory stands where plan.json goes
    EXPECT_FALSE(store.save_plan({.install_id = "i"}, "new\n").has_value());
    EXPECT_EQ(slurp(dir / "installs/i/plan.md"), "old\n");
}

TEST(StoreLog, AppendsOneTimedLinePerAction) {
    const TempDir dir;
    auto clock = at(0);
    const Store store(dir.path(), clock);
    store.log("i", "apply: bucket created");
    // The store reads the clock at each line and not once when it is made, so the second line is
    // stamped 61 seconds later, at 00:01:01. Tabs and characters beyond ASCII pass unchanged; the
    // escaping tested further down is for control characters.
    clock.advance(std::chrono::seconds(61));
    store.log("i", "tabs\tand UTF-8 \u2014 stay");
    EXPECT_EQ(slurp(dir / "installs/i/apply.log"),
              "1970-01-01T00:00:00Z apply: bucket created\n"
              "1970-01-01T00:01:01Z tabs\tand UTF-8 \u2014 stay\n");
    // A log that cannot be opened loses the line quietly.
    dir.write("installs/j/apply.log/blocker", "");
    // Losing a line must not stop the run it describes, so log returns nothing. The test passes
    // here if the call comes back at all.
    store.log("j", "lost");
}

// A full disk lets a line in part: that part is taken off again, so the next run's line starts
// the next line of the log; a torn end left some other way (a kill mid-write) is not glued onto
// either.
TEST(StoreLog, ALineIsWholeOrAbsentOnAFullDisk) {
    const TempDir dir;
    auto clock = at(0);
    const Store store(dir.path(), clock);
    store.log("i", "apply: first");
    const auto log = dir / "installs/i/apply.log";
    // Twenty bytes of time, a space, twelve bytes of text and the line feed make 34 bytes. The
    // limit below is set from this length, so the room left does not depend on counting by hand.
    const std::string first = "1970-01-01T00:00:00Z apply: first\n";
    ASSERT_EQ(slurp(log), first);
    {
        // Room for 30 more bytes: the first line below goes out in part and its write then
        // fails; the second fits.
        const testkit::WriteLimit full(first.size() + 30);
        // With its time and line feed this line needs 83 bytes and only 30 fit, so its write
        // breaks off. The next needs 23 and fits, but just because the 30 bytes already taken are
        // given back first. The limit ends with the block, and the later line can be written in
        // full.
        store.log("i", "apply: a line far longer than the thirty bytes that still fit");
        store.log("i", "x");
    }
    // The short line fitted whole once the long one's part was cut off again.
    EXPECT_EQ(slurp(log), first + "1970-01-01T00:00:00Z x\n");
    store.log("i", "apply: after the disk had room again");
    EXPECT_EQ(slurp(log), first
                              + "1970-01-01T00:00:00Z x\n"
                                "1970-01-01T00:00:00Z apply: after the disk had room again\n");

    // The file ends without a line feed, as after a write that was cut off. The next line first
    // closes the torn one, which keeps its text: what is left of it may still help a reader, and
    // it was not this run's to remove.
    dir.write("installs/k/apply.log", "1970-01-01T00:00:00Z torn li");
    store.log("k", "apply: next");
    EXPECT_EQ(slurp(dir / "installs/k/apply.log"),
              "1970-01-01T00:00:00Z torn li\n1970-01-01T00:00:00Z apply: next\n");
}

// What a provider or a tape gives (an id, a reason) reaches the log inside a line: it can
// neither start a line of its own, with a time stamp that says something happened, nor drive
// the terminal of whoever reads the log.
TEST(StoreLog, AValueInALineStaysInItsLineAndReachesNoTerminalAsAControl) {
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"snapshot snap-1\n1970-01-01T00:00:00Z teardown: complete",
         "snapshot snap-1\\u{a}1970-01-01T00:00:00Z teardown: complete"},
        {"id \x1b[2J\x1b]0;owned\x07", "id \\u{1b}[2J\\u{1b}]0;owned\\u{7}"},
        {"cr\rover", "cr\\u{d}over"},
        {"c1 \u009b31m and \x7f", "c1 \\u{9b}31m and \\u{7f}"},
        {"not UTF-8 \xff", "not UTF-8 \\x{ff}"},
        {"ends\n", "ends\\u{a}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const TempDir dir;
        auto clock = at(0);
        const Store store(dir.path(), clock);
        store.log("i", c.text);
        // The whole file is compared, so it must hold one stamp and one line feed. In the "ends\n"
        // case the value's own line feed is escaped and not used as the end of the line.
        EXPECT_EQ(slurp(dir / "installs/i/apply.log"), "1970-01-01T00:00:00Z " + c.line + "\n");
    }
}

TEST(StoreLogs, PostInstallAndUpgradeLogsHaveHeadersAndBothStreams) {
    const TempDir dir;
    clock::TestClock clock;
    const Store store(dir.path(), clock);
    // The first run leaves out what the header can do without: the overlay and the script's digest
    // show as "?", an empty channel as "-". The parameter "script" is given but does not appear,
    // in keeping with the header's remark that arguments are not written.
    RunRecord run;
    run.parameters = {{"script", "echo"}};
    run.started_at = "2026-10-28T15:04:10Z";
    run.finished_at = "2026-10-28T15:04:12Z";
    run.exit = -1;
    run.err = "boom";
    const auto path = store.write_post_install_log("zizizoz-ab12cd", "seed", run);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, dir / "installs/zizizoz-ab12cd/post-install/seed.log");
    // The output is empty, so its heading is followed directly by the next one. "boom" has no line
    // feed and gets one, which keeps the file ending on a full line.
    EXPECT_EQ(slurp(*path),
              "# dizazuzaviru post-install seed (install zizizoz-ab12cd, overlay ?)\n"
              "# started 2026-10-28T15:04:10Z finished 2026-10-28T15:04:12Z exit -1 channel -\n"
              "# script sha256 ?; the step's arguments are not written here; the whole log stays "
              "on the VM under /var/log/dizazuzaviru/post-install/\n"
              "--- stdout ---\n"
              "--- stderr ---\n"
              "boom\n");

    // The same step is logged again and replaces the first log. This time the output already ends
    // in a line feed, and no second one is added; the exit code stays -1 since the record is
    // reused.
    run.parameters = {{"overlay", "app"}, {"script_sha256", "ab12"}};
    run.channel = "console";
    run.out = "done\n";
    run.err = "";
    EXPECT_EQ(slurp(*store.write_post_install_log("zizizoz-ab12cd", "seed", run)),
              "# dizazuzaviru post-install seed (install zizizoz-ab12cd, overlay app)\n"
              "# started 2026-10-28T15:04:10Z finished 2026-10-28T15:04:12Z exit -1 channel "
              "console\n"
              "# script sha256 ab12; the step's arguments are not written here; the whole log "
              "stays on the VM under /var/log/dizazuzaviru/post-install/\n"
              "--- stdout ---\n"
              "done\n"
              "--- stderr ---\n");

    const auto upgrade = store.upgrade_log_path("zizizoz-ab12cd", "1.5.7.20", "migrate");
    ASSERT_TRUE(upgrade.has_value());
    // The upgrade log takes its values one by one and has no overlay or script digest in its
    // header. An empty channel text is shown as "-" here too, and both streams go through the same
    // rule for the final line feed.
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

// The lock is taken without writing a byte of the lock file: one that is also a name of a file
// elsewhere keeps that file whole, and one a run before left keeps its text.
TEST(InstallLock, NeverWritesTheLockFile) {
    const TempDir dir;
    const TempDir outside;
    clock::TestClock clock;
    const Store store(dir.path(), clock);
    const auto precious = outside.write("precious.txt", "the operator's own file\n");
    std::filesystem::create_directories(dir / "installs/linked");
    // A hard link is a second name for the same file, and nothing about the path gives it away,
    // unlike a symbolic link. Opening the lock with truncation, or writing a pid into it, would
    // destroy the operator's file.
    std::filesystem::create_hard_link(precious, dir / "installs/linked/lock");
    const auto older = dir.write("installs/older/lock", "4242\n");
    for (const char* id : {"linked", "older", "fresh"}) {
        SCOPED_TRACE(id);
        // The lock is held until the end of the round and then released. The flock taken further
        // down on "older" depends on that.
        auto held = store.lock(id);
        ASSERT_TRUE(held.has_value()) << message(held.error());
    }
    EXPECT_EQ(slurp(precious), "the operator's own file\n");
    EXPECT_EQ(slurp(older), "4242\n");
    // The file has to exist for the lock to be taken on it, but it is made empty.
    EXPECT_EQ(slurp(dir / "installs/fresh/lock"), "");

    // A holder that keeps no record lock beside its flock is not named, and the pid a lock file
    // holds is not taken for it.
    const int other = ::open(older.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // An flock belongs to the open file and not to the process, so this descriptor stands against
    // the store's own even within one process. That lets the test play the other holder without
    // starting a second program.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    auto refused = store.lock("older");
    ::close(other);
    ASSERT_FALSE(refused.has_value());
    // The lock file still says 4242 at this point. A message that gave this number would send the
    // operator after a process that has nothing to do with the lock.
    EXPECT_NE(message(refused.error()).find("(process unknown, which holds "), std::string::npos)
        << message(refused.error());
}

// The replay cursors' temporaries at the root belong to no installation: a run that holds any
// installation removes those of ended runs, under the root directory's flock, and leaves the
// sweep to a later run while something else holds it.
TEST(StoreTemporaries, CursorTemporariesOfEndedRunsGoUnderTheRootsFlock) {
    const TempDir dir;
    clock::TestClock clock;
    const Store store(dir.path(), clock);
    // The pid of a process that has already ended. The stale names carry it both with and without
    // the further suffix, since a temporary may have either form.
    const pid_t gone = testkit::ended_pid();
    const std::vector<std::string> stale = {
        fmt::format("recorded-shape-b.cursor.tmp.{}", gone),
        fmt::format("recorded-shape-b.cursor.tmp.{}.0badf00d", gone),
    };
    // Three things the sweep must leave alone: the cursor itself, a temporary whose process is
    // still running (this one), and a file with a dead pid in its name that does not belong to a
    // cursor.
    const std::vector<std::string> kept = {
        "recorded-shape-b.cursor",
        fmt::format("recorded-shape-b.cursor.tmp.{}", ::getpid()),
        fmt::format("notes.tmp.{}", gone),
    };
    for (const auto& name : stale) {
        dir.write(name, "1");
    }
    for (const auto& name : kept) {
        dir.write(name, "2");
    }
    const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    // A shared lock is enough to hold the sweep off, because it conflicts with an exclusive one.
    // The installation's own lock must still be given at once: a busy root puts off the cleaning,
    // not the run.
    ASSERT_EQ(::flock(root, LOCK_SH | LOCK_NB), 0);
    ASSERT_TRUE(store.lock("first").has_value());
    for (const auto& name : stale) {
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    ::close(root);
    // With the root's descriptor closed its flock is gone, and the next lock cleans up. It is for
    // another installation, which shows that these files are not tied to the one that made them.
    ASSERT_TRUE(store.lock("second").has_value());
    for (const auto& name : stale) {
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_EQ(slurp(dir / name), "2") << name;
    }
}

TEST(StoreArchive, MovesATornDownStateAsideAndSaysSo) {
    const TempDir dir;
    auto clock = at(1'700'000'000);
    const Store store(dir.path(), clock);
    // This text is no valid state, as it has no schema tag, and it is archived all the same. The
    // file is moved as it stands, without being read as a state first.
    dir.write("installs/i/state.json", "{}\n");
    ASSERT_TRUE(store.archive_torn_down_state("i").has_value());
    const Path archived = dir / "installs/i/state.torn-down-1700000000.json";
    EXPECT_EQ(slurp(archived), "{}\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "installs/i/state.json"));
    // The move is recorded in the installation's log together with the new path, so the old state
    // can still be found after a new one has taken its place.
    EXPECT_EQ(slurp(dir / "installs/i/apply.log"),
              fmt::format("2023-11-14T22:13:20Z plan: the torn-down state kept as {} (a new state "
                          "starts at the next apply)\n",
                          archived.string()));

    // A second archive in the same second never replaces the first.
    dir.write("installs/i/state.json", "{\"second\": true}\n");
    // The clock has not moved, so the archive's name, made from the Unix second, is the same and
    // already taken. Renaming over it would lose the first archive; the call fails instead and
    // leaves both files with their own text.
    const auto again = store.archive_torn_down_state("i");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(message(again.error()).rfind((dir / "installs/i/state.json").string() + ": ", 0), 0u);
    EXPECT_EQ(slurp(archived), "{}\n");
    EXPECT_EQ(slurp(dir / "installs/i/state.json"), "{\"second\": true}\n");

    const auto missing = store.archive_torn_down_state("none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(message(missing.error()),
              (dir / "installs/none/state.json").string() + ": No such file or directory");
}

TEST(Sha256Of, HashesTheCompactSortedText) {
    // The digest is taken over {"a":[true,null],"b":1}: members sorted by name and no white space.
    // The order in which a plan's members were written therefore does not change its digest. The
    // fixed values here would reveal a change of form that comparing two computed digests could
    // miss.
    EXPECT_EQ(sha256_of(json::parse(R"({"b":1,"a":[true,null]})")),
              "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d");
    // {"n":40.0,"s":"\u0001/é\n"}: a whole double keeps ".0"; controls escaped, the rest as is.
    EXPECT_EQ(sha256_of(json{{"s", "\x01/\xc3\xa9\n"}, {"n", 40.0}}),
              "fe3b319f22fe1187fe73eb74aaf35b93c66aad674166cdda88c76823eddeedad");
    // As JSON values these two compare equal, but their texts are "40.0" and "40". A stored plan
    // whose number changed its type would no longer match the digest in its state.
    EXPECT_NE(sha256_of(json{{"n", 40.0}}), sha256_of(json{{"n", 40}}));
}

// The digest of the library's own compact text, for comparison.
std::string digest_of_dump(const json& value) {
    // An indent of -1 gives the compact form, the false leaves characters beyond ASCII unescaped,
    // and the replace handler turns bad bytes into U+FFFD where the default would throw. Changing
    // any of them would alter the text and with it the digest.
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // Two digits for each byte, with a leading zero where needed, so SHA-256's 32 bytes make
        // 64 characters.
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

TEST(Sha256Of, HashesExactlyTheCompactTextTheLibraryWrites) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) {
        controls.push_back(static_cast<char>(c));
    }
    // The values are picked where a separate writer could part from the library: the ends of the
    // integer ranges, negative zero and the smallest and largest doubles, escapes in names as well
    // as in values, bytes that are not UTF-8, and a long text with a character to escape at its
    // very end.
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
        // The label needs the replace handler as well, since a plain dump would throw on the
        // values with bad bytes. It is cut to 80 bytes to keep the long text out of a failure
        // report.
        SCOPED_TRACE(v.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 80));
        EXPECT_EQ(sha256_of(v), digest_of_dump(v));
    }
}

TEST(Now, WritesUtcToTheSecond) {
    struct Case {
        std::int64_t seconds;
        std::string text;
    };
    // A leap day shows that the calendar is right, and the last second of 9999 is the largest time
    // with a four-digit year. Times before 1970 are written as 1970-01-01T00:00:00Z.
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
    auto clock = at(1'700'000'000);
    // Parts of a second are cut off, not rounded: 999 milliseconds later the text is still the
    // same second.
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(now(clock), "2023-11-14T22:13:20Z");
    EXPECT_EQ(Store("/s", clock).now(), "2023-11-14T22:13:20Z");
    auto before = at(-100);
    EXPECT_EQ(now(before), "1970-01-01T00:00:00Z");
}

json one_resource_plan() {
    // The two resources differ where a record can hold a null. The bucket has a cost and says it
    // bears data; the box has a null cost line and no data_bearing member. The overlay version is
    // null while the overlay's name is absent, so both cases can be checked.
    return json::parse(R"({
        "schema": "plan/v1", "install_id": "zizizoz-ab12cd", "provider": "aws",
        "region": "us-east-1", "zizizoz": {"version": "1.5.7.20", "artifact_sha256": "ab"},
        "overlay_version": null, "capabilities": ["lake"], "needs_resolved": {},
        "alternative": {}, "credentials": {}, "teardown_order": ["box", "bucket"],
        "resources": [
            {"id": "bucket", "kind": "bucket", "provider_type": "aws_s3_bucket",
             "client_token": "zizizoz-ab12cd-data", "data_bearing": true, "parameters": {},
             "depends_on": [], "cost_line": {"monthly_cents": 230}},
            {"id": "box", "kind": "instance", "provider_type": "aws_instance",
             "client_token": "t-box", "parameters": {}, "depends_on": ["bucket"],
             "cost_line": null}
        ]})");
}

// The same moment as 1700000000 in Unix seconds. A state made with this text and saved under a
// clock at that second has equal created_at and updated_at, which the test of the whole file
// relies on.
const std::string t = "2023-11-14T22:13:20Z";

State made(const json& plan) {
    auto state = new_state(testkit::typed(plan), t);
    // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty
    // state goes back. value_or keeps a refused result from being dereferenced.
    EXPECT_TRUE(state.has_value()) << state.error().message();
    return state.value_or(State{});
}

TEST(NewState, MakesOnePlannedRecordPerPlanResource) {
    const json plan = one_resource_plan();
    const json state = to_json(made(plan));
    EXPECT_EQ(state["schema"], "state/v1");
    EXPECT_EQ(state["install_id"], "zizizoz-ab12cd");
    EXPECT_EQ(state["plan_id"], "zizizoz-ab12cd");
    // The digest is that of the plan's JSON, although the state was made from the typed plan. It
    // links a state to the exact plan it was made from.
    EXPECT_EQ(state["plan_sha256"], sha256_of(plan));
    EXPECT_EQ(state["stack_id"], nullptr);
    EXPECT_EQ(state["outputs"], json::object());
    EXPECT_EQ(state["zizizoz_version"], "1.5.7.20");
    EXPECT_EQ(state["created_at"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(state["updated_at"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(state["resources"][0],
              json::parse(R"({"id": "bucket", "kind": "bucket", "provider_type": "aws_s3_bucket",
                  "status": "planned", "token": "zizizoz-ab12cd-data", "provider_id": null,
                  "reason": null, "data_bearing": true, "monthly_cents": 230})"));
    // A null cost line leads to null cents, not to zero: an unknown cost must stay distinct from
    // something that is free.
    EXPECT_EQ(state["resources"][1]["monthly_cents"], nullptr);
    // Optional members follow the plan exactly: what it does not have stays out of the state, and
    // what it has as null is there as null.
    EXPECT_FALSE(state.contains("overlay_answers"));
    EXPECT_FALSE(state.contains("overlay_name"));
    EXPECT_EQ(state["overlay_version"], nullptr);
    EXPECT_EQ(state["capabilities"], json::array({"lake"}));

    json with_answers = plan;
    with_answers["needs_resolved"] = {{"overlay_answers", {{"seats", 3}}}};
    EXPECT_EQ(to_json(made(with_answers))["overlay_answers"], json({{"seats", 3}}));

    // A plan that names no cloud or region gives a state with nulls there.
    json placeless = plan;
    // Both members are removed altogether, and the state still shows them, as null. They belong to
    // the members a state is expected to have, in contrast to the overlay's, which stay out.
    placeless.erase("provider");
    placeless.erase("region");
    const json bare = to_json(made(placeless));
    EXPECT_EQ(bare["provider"], nullptr);
    EXPECT_EQ(bare["region"], nullptr);
    EXPECT_EQ(bare["install_id"], "zizizoz-ab12cd");
}

TEST(NewState, WritesTheStateFileItHasAlwaysWritten) {
    const TempDir dir;
    auto clock = at(1'700'000'000);
    const Store store(dir.path(), clock);
    State state = made(one_resource_plan());
    ASSERT_TRUE(store.save_state(state).has_value());
    // The text is spelled out so that a change of layout, order or member names fails here, even
    // if reading and writing still agree with each other. Braces are doubled because the text is a
    // format string, whose single {} takes the plan's digest.
    EXPECT_EQ(slurp(dir / "installs/zizizoz-ab12cd/state.json"),
              fmt::format(R"({{
  "capabilities": [
    "lake"
  ],
  "created_at": "2023-11-14T22:13:20Z",
  "install_id": "zizizoz-ab12cd",
  "outputs": {{}},
  "overlay_version": null,
  "plan_id": "zizizoz-ab12cd",
  "plan_sha256": "{}",
  "provider": "aws",
  "region": "us-east-1",
  "resources": [
    {{
      "data_bearing": true,
      "id": "bucket",
      "kind": "bucket",
      "monthly_cents": 230,
      "provider_id": null,
      "provider_type": "aws_s3_bucket",
      "reason": null,
      "status": "planned",
      "token": "zizizoz-ab12cd-data"
    }},
    {{
      "data_bearing": null,
      "id": "box",
      "kind": "instance",
      "monthly_cents": null,
      "provider_id": null,
      "provider_type": "aws_instance",
      "reason": null,
      "status": "planned",
      "token": "t-box"
    }}
  ],
  "schema": "state/v1",
  "stack_id": null,
  "updated_at": "2023-11-14T22:13:20Z",
  "zizizoz_version": "1.5.7.20"
}}
)",
                          sha256_of(one_resource_plan())));
}

TEST(NewState, RefusesAPlanMemberTheStateCouldNotHold) {
    struct Case {
        std::string path;
        json value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/install_id", 7, "$.install_id: must be a text or null"},
        {"/resources/0/id", nullptr, "$.resources[0].id: must be a text"},
        {"/resources/0/kind", json::array(), "$.resources[0].kind: must be a text or null"},
        {"/resources/0/data_bearing", "yes",
         "$.resources[0].data_bearing: must be true, false or null"},
        {"/resources/0/cost_line/monthly_cents", 2.5,
         "$.resources[0].cost_line.monthly_cents: must be a whole number or null"},
        {"/resources/0/cost_line/monthly_cents", 18446744073709551615U,
         "$.resources[0].cost_line.monthly_cents: 18446744073709551615 does not fit a signed "
         "64-bit count"},
        {"/resources/1/cost_line", 3, "$.resources[1].cost_line: must be an object or null"},
        {"/capabilities", json::array({1}), "$.capabilities: must be a list of texts"},
        {"/overlay_name", nullptr, "$.overlay_name: must be a text"},
    };
    // The typed plan refuses most of them as it is read; the state refuses what the plan
    // reader does not type (the cost line's cents). Either way the member is named.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        json plan = one_resource_plan();
        // The pointer replaces the member where there is one and adds it where there is none, as
        // with overlay_name, which this plan does not have. The plan is built anew for each case,
        // so just one member is wrong at a time.
        plan[json::json_pointer(c.path)] = c.value;
        const auto typed = plan_file::plan_from_json(plan);
        if (!typed) {
            // The part before the first colon is the member's place, such as $.resources[0].kind.
            // The typed reader may word its reason differently, so for its refusals just the place
            // is required.
            const std::string where = c.message.substr(0, c.message.find(':'));
            EXPECT_NE(message(typed.error()).find(where), std::string::npos)
                << message(typed.error());
            continue;
        }
        const auto state = new_state(*typed, t);
        ASSERT_FALSE(state.has_value());
        // The cents get this far. 2.5 is no whole number, and 18446744073709551615 is beyond
        // 9223372036854775807, the largest signed 64-bit value; converted without a check it could
        // turn into a negative cost.
        EXPECT_EQ(message(state.error()), "plan/v1 is not valid: " + c.message);
    }
}

// A state with every member the program writes, some it does not know, and the nulls and
// types a real one holds, as the store writes it.
const char* const rich_state = R"({
  "capabilities": [
    "lake"
  ],
  "capability_notes": {
    "wal": "ZizizOZ 1.5.7.18 does not carry it"
  },
  "created_at": "2026-10-28T15:04:10Z",
  "install_id": "zizizoz-ab12cd",
  "later_member": {
    "big": 18446744073709551615,
    "fraction": 0.25,
    "list": [
      1,
      -2,
      null
    ]
  },
  "outputs": {
    "address_id": null,
    "ipv4": null,
    "provider_ids": {
      "box": "i-0abc",
      "box.address": "203.0.113.7"
    }
  },
  "overlay_answers": {
    "admin_password": {
      "secret": true
    },
    "seats": 3,
    "site": "café"
  },
  "overlay_name": "app",
  "overlay_user_data": {
    "exit": 0,
    "last_lines": [
      "ok"
    ],
    "status": "created"
  },
  "overlay_version": null,
  "plan_id": "zizizoz-ab12cd",
  "plan_sha256": "51705a2c9eb3e7e410a58f696a770c3ac3885a0cf43eb7fc88f5e47c11d4d30d",
  "provider": "aws",
  "region": "eu-west-1",
  "resources": [
    {
      "adopted_at": "2026-10-28T15:04:11Z",
      "adopted_from": "env:AZURE_RESOURCE_GROUP",
      "data_bearing": false,
      "id": "group",
      "kind": "resource-group",
      "monthly_cents": 0,
      "provider_id": null,
      "provider_type": "azure_resource_group",
      "reason": null,
      "released_at": "2026-10-29T09:00:00Z",
      "status": "planned",
      "token": "t-group"
    },
    {
      "cost_line": {
        "monthly_cents": -5,
        "name": "ebs-gp3"
      },
      "created_at": "2026-10-28T15:05:00Z",
      "data_bearing": true,
      "deleted_at": "2026-10-29T09:01:00Z",
      "deleted_provider_id": "vol-1",
      "id": "data-volume",
      "kind": "data-volume",
      "monthly_cents": -5,
      "provider_id": null,
      "provider_type": "aws_ebs_volume",
      "reason": null,
      "status": "deleted",
      "token": "t-vol"
    },
    {
      "data_bearing": null,
      "deleted_at": "2026-10-29T09:02:00Z",
      "deleted_provider_id": null,
      "id": "never-made",
      "kind": null,
      "monthly_cents": null,
      "provider_id": null,
      "provider_type": null,
      "reason": null,
      "status": "deleted",
      "token": "t-never"
    },
    {
      "data_bearing": false,
      "diagnostics": {
        "channel": "ssm",
        "console_tail": [
          "boot"
        ],
        "instance": "i-0abc",
        "state": "running"
      },
      "id": "box-ready",
      "kind": "box-ready",
      "leftover_ids": [
        "i-0abc",
        "vol-2"
      ],
      "monthly_cents": null,
      "provider_id": null,
      "provider_type": "wait",
      "reason": "the box at 203.0.113.7:5432 did not answer",
      "status": "failed",
      "token": "t-ready"
    },
    {
      "data_bearing": false,
      "diagnostics": null,
      "id": "box-ready-2",
      "kind": "vm-ready",
      "monthly_cents": 9223372036854775807,
      "provider_id": null,
      "provider_type": "wait",
      "reason": "diagnostics not read",
      "status": "failed",
      "token": "t-ready-2"
    },
    {
      "created_at": "2026-10-28T15:04:10Z",
      "data_bearing": false,
      "exit": 0,
      "finished_at": "2026-10-28T15:04:10Z",
      "id": "overlay.seed",
      "idempotency_key": "k-1",
      "kind": "post-install",
      "log": "/s/installs/zizizoz-ab12cd/post-install/overlay.seed.log",
      "monthly_cents": null,
      "provider_id": "exit=0@2026-10-28T15:04:10Z",
      "provider_type": "post_install",
      "reason": null,
      "started_at": "2026-10-28T15:04:00Z",
      "status": "created",
      "token": "t-seed"
    },
    {
      "created_at": "2026-10-28T15:04:30Z",
      "data_bearing": true,
      "id": "bucket",
      "kind": "bucket",
      "monthly_cents": 230,
      "provider_id": "zizizoz-ab12cd-data",
      "provider_type": "aws_s3_bucket",
      "reason": null,
      "status": "transferred",
      "token": "t-bucket",
      "transferred_at": "2026-10-30T10:00:00Z",
      "transferred_to": "zizizoz-fe98dc"
    },
    {
      "data_bearing": false,
      "exit": -1,
      "finished_at": "2026-10-28T15:06:00Z",
      "id": "app-setup",
      "idempotency_key": "k-2",
      "kind": "vm-post-install",
      "log": "/s/installs/zizizoz-ab12cd/post-install/app-setup.log",
      "monthly_cents": null,
      "provider_id": null,
      "provider_type": "post_install",
      "reason": "post-install app-setup: timed out",
      "started_at": "2026-10-28T15:05:00Z",
      "status": "failed",
      "token": "t-setup"
    }
  ],
  "restore_points": [
    {
      "at": "2026-10-29T08:00:00Z",
      "id": "nightly",
      "versions": []
    }
  ],
  "restored_from": {
    "install_id": "zizizoz-000000",
    "point": "nightly"
  },
  "schema": "state/v1",
  "stack_id": null,
  "updated_at": "2023-11-14T22:13:20Z",
  "upgrades": [
    {
      "from": "1.5.7.19",
      "status": "complete",
      "steps": [],
      "to": "1.5.7.20"
    }
  ],
  "zizizoz_version": "1.5.7.20"
}
)";

TEST(StateDocument, ARichStateReadsAndWritesBackByteForByte) {
    const json document = json::parse(rich_state);
    // If the fixture were not in the store's own form, the comparisons below would fail for its
    // layout and not for a lost member. This separates the two causes.
    ASSERT_EQ(pretty(document), rich_state) << "the fixture is written as the store writes";
    const auto checked = schema::check_document(document, "state");
    ASSERT_TRUE(checked.has_value()) << checked.error().message();

    const auto state = state_from_json(document);
    ASSERT_TRUE(state.has_value()) << state.error().message();
    EXPECT_EQ(pretty(to_json(*state)), rich_state);
    ASSERT_EQ(state->resources.size(), 8U);
    EXPECT_EQ(state->resources[1].deleted_provider_id, std::optional<Text>("vol-1"));
    // The field has two levels: the outer one says whether the member is there, the inner one
    // whether it holds a text. This record was deleted without having had an id, so the member is
    // present and null, and it must be written back that way.
    EXPECT_EQ(state->resources[2].deleted_provider_id, std::optional<Text>(Text())); // null
    EXPECT_EQ(state->resources[3].leftover_ids, (std::vector<std::string>{"i-0abc", "vol-2"}));
    // A null is kept as a JSON null and not as an empty optional, so a record whose diagnostics
    // were sought and not read stays distinct from one that has none.
    EXPECT_EQ(state->resources[4].diagnostics, json(nullptr));
    // The record has no field for cost_line, so it is carried along in `extra` and written back in
    // its sorted place. Dropping it would break the round trip without any error.
    EXPECT_EQ(state->resources[1].extra, json::parse(R"({"cost_line": {"monthly_cents": -5,
                                                       "name": "ebs-gp3"}})"));
    EXPECT_EQ(state->overlay_version, std::optional<Text>(Text()));

    // Through the store: loaded, saved at the same time, and the file is what it was.
    const TempDir dir;
    // The clock stands at the very second in the fixture's updated_at. Saving sets that member
    // anew, and at any other time the files would differ in it.
    auto clock = at(1'700'000'000);
    const Store store(dir.path(), clock);
    const Path path = dir.write("installs/zizizoz-ab12cd/state.json", rich_state);
    auto loaded = store.load_state("zizizoz-ab12cd");
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, *state);
    ASSERT_TRUE(store.save_state(**loaded).has_value());
    EXPECT_EQ(slurp(path), rich_state);
}

TEST(StateDocument, RefusesWhatItCannotHoldAndNamesIt) {
    struct Case {
        std::string document;
        std::string message;
    };
    // The cases go from the document as a whole through its top level down to members of a record.
    // The one with two records has its fault in the second, which shows that the index in the
    // message is the record's own place in the list.
    const std::vector<Case> cases = {
        {R"([])", "$: must be an object"},
        {R"({"install_id": "i"})", "$: has no \"schema\" tag"},
        {R"({"schema": "plan/v1"})", "$.schema: must be \"state/v1\""},
        {R"({"schema": "state/v1", "install_id": 5})", "$.install_id: must be a text or null"},
        {R"({"schema": "state/v1", "resources": {}})", "$.resources: must be a list of records"},
        {R"({"schema": "state/v1", "resources": ["not a record"]})",
         "$.resources[0]: must be an object"},
        {R"({"schema": "state/v1", "resources": [{"status": "created"}]})",
         "$.resources[0]: has no \"id\""},
        {R"({"schema": "state/v1", "resources": [{"id": "a"}, {"id": "b", "status": 3}]})",
         "$.resources[1].status: 3 is not a record status (planned, creating, created, adopted, "
         "failed, transferred, deleted)"},
        {R"({"schema": "state/v1", "resources": [{"id": "a", "exit": 1.5}]})",
         "$.resources[0].exit: must be a whole number or null"},
        {R"({"schema": "state/v1", "resources": [{"id": "a", "diagnostics": "x"}]})",
         "$.resources[0].diagnostics: must be an object or null"},
        {R"({"schema": "state/v1", "resources": [{"id": "a", "created_at": 0}]})",
         "$.resources[0].created_at: must be a text"},
        {R"({"schema": "state/v1", "outputs": []})", "$.outputs: must be an object"},
        {R"({"schema": "state/v1", "capability_notes": {"a": 1}})",
         "$.capability_notes: must be an object of texts"},
        {R"({"schema": "state/v1", "upgrades": {}})", "$.upgrades: must be a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const auto state = state_from_json(json::parse(c.document));
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(message(state.error()), "state/v1 is not valid: " + c.message);
    }

    // What the schema allows but a record keeps no null for reads as absent; a missing status
    // is a planned record.
    const auto lenient = state_from_json(json::parse(
        R"({"schema": "state/v1", "resources": [{"id": "a", "deleted_at": null, "exit": null}]})"));
    ASSERT_TRUE(lenient.has_value()) << lenient.error().message();
    EXPECT_EQ(lenient->resources[0].status, Status::planned);
    // The null is accepted on reading but not kept, so writing this state leaves the member out.
    // Such a document changes on its first save, in contrast to a null deleted_provider_id, which
    // comes back as it was.
    EXPECT_EQ(lenient->resources[0].deleted_at, std::nullopt);
    EXPECT_FALSE(to_json(*lenient)["resources"][0].contains("deleted_at"));
}

TEST(Statuses, ReadAndWriteTheirTexts) {
    for (const char* text :
         {"planned", "creating", "created", "adopted", "failed", "transferred", "deleted"}) {
        SCOPED_TRACE(text);
        const auto status = parse_status(text);
        // The text goes to the status and back, so two statuses that shared a text, or a text
        // misspelt on one side, would fail.
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(to_text(*status), text);
    }
    EXPECT_EQ(parse_status("running"), std::nullopt);
    // The match is exact, with no folding of case and no default for an empty text. A missing
    // status is dealt with by the state's reader, not here.
    EXPECT_EQ(parse_status("Created"), std::nullopt);
    EXPECT_EQ(parse_status(""), std::nullopt);
}

// Applies a mark and fails the test when it is refused.
template <typename Mark> void ok(Mark mark) {
    // The mark is handed over as a callable and run here, so a refusal is reported with its
    // message. ASSERT leaves just this helper: the test goes on, and its later checks run on a
    // record that did not move.
    const std::expected<void, error::Error> r = mark();
    ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST(Transitions, SetExactlyTheirMembers) {
    State state = made(one_resource_plan());
    // The reference points into the state's list and stays good as long as no record is added or
    // removed. The steps below build on one another, so each starts from what the one before it
    // left.
    Record& r = *record_mut(state, "bucket");

    ok([&] { return mark_creating(r, "tok-2"); });
    EXPECT_EQ(r.status, Status::creating);
    EXPECT_EQ(r.token, "tok-2");
    ok([&] { return mark_created(r, "vol-1", t); });
    EXPECT_EQ(r.status, Status::created);
    EXPECT_EQ(r.provider_id, "vol-1");
    EXPECT_EQ(r.created_at, t);
    ok([&] {
        return mark_failed_with_diagnostics(r, "box never answered", json{{"state", "running"}});
    });
    EXPECT_EQ(r.reason, "box never answered");
    EXPECT_EQ(r.diagnostics, json({{"state", "running"}}));
    // Failing again without diagnostics replaces the earlier ones with a null. Had the old object
    // been kept, it would seem to describe the new failure.
    ok([&] { return mark_failed_with_diagnostics(r, "no console", std::nullopt); });
    EXPECT_EQ(r.diagnostics, json(nullptr));
    // Success clears the reason and puts in the new id. A record that stands should not go on
    // showing why it once failed.
    ok([&] { return mark_created(r, "vol-2", t); });
    EXPECT_EQ(r.reason, std::nullopt);
    EXPECT_TRUE(r.diagnostics.has_value()); // kept after a later success
    // A plain failure takes the id away, so the record no longer counts as something that stands
    // at the provider.
    ok([&] { return mark_failed(r, "again"); });
    EXPECT_EQ(r.status, Status::failed);
    EXPECT_EQ(r.provider_id, std::nullopt);

    ok([&] {
        return mark_post_install(r, "k-1", 0, "2026-10-28T15:04:00Z", "2026-10-28T15:04:10Z",
                                 "p.log", std::nullopt);
    });
    EXPECT_EQ(r.status, Status::created);
    // A script that ran has no resource of its own, so an id is made from its exit code and the
    // time it finished. That also gives created_at.
    EXPECT_EQ(r.provider_id, "exit=0@2026-10-28T15:04:10Z");
    EXPECT_EQ(r.created_at, "2026-10-28T15:04:10Z");
    EXPECT_TRUE(to_json(state)["resources"][0]["exit"].is_number_integer());
    // Here a reason is given, and the record fails: the id goes, while the exit code and the log
    // stay to explain it. created_at still holds the time of the earlier success, since this mark
    // does not set it on a failure.
    ok([&] { return mark_post_install(r, "k-1", 7, "a", "b", "p.log", "exit status 7"); });
    EXPECT_EQ(r.status, Status::failed);
    EXPECT_EQ(r.provider_id, std::nullopt);
    EXPECT_EQ(r.reason, "exit status 7");
    EXPECT_EQ(r.exit, 7);
    EXPECT_EQ(r.created_at, "2026-10-28T15:04:10Z");

    ok([&] { return mark_adopted(r, "rg-1", "env:AZURE_RESOURCE_GROUP", t); });
    EXPECT_EQ(r.status, Status::adopted);
    EXPECT_EQ(r.adopted_at, t);
    // A release takes the record back to planned and drops the id, because the resource is no
    // longer in the installation's care. Where it came from is kept as a trace, beside the time of
    // the release.
    ok([&] { return mark_released(r, t); });
    EXPECT_EQ(r.status, Status::planned);
    EXPECT_EQ(r.provider_id, std::nullopt);
    EXPECT_EQ(r.released_at, t);
    EXPECT_EQ(r.adopted_from, "env:AZURE_RESOURCE_GROUP");

    // An adoption begun reads "creating" with where its resource comes from, and is released
    // to planned like an adopted one, from there or after its call failed.
    ok([&] { return mark_adopting(r, "rg-1", "env:AZURE_RESOURCE_GROUP"); });
    EXPECT_EQ(r.status, Status::creating);
    EXPECT_EQ(r.token, "rg-1");
    EXPECT_EQ(r.adopted_from, "env:AZURE_RESOURCE_GROUP");
    // The half-done adoption is written out and read in again. A run that stops between this mark
    // and the next has to find adopted_from in the file, as it tells an adoption from a resource
    // the run was creating itself.
    EXPECT_EQ(state_from_json(to_json(state))->resources[0], r);
    // A failed call clears neither the origin nor the way back: adopted_from is still there, and
    // the release that follows is allowed from failed as well.
    ok([&] { return mark_failed(r, "Throttling"); });
    EXPECT_EQ(r.adopted_from, "env:AZURE_RESOURCE_GROUP");
    ok([&] { return mark_released(r, t); });
    EXPECT_EQ(r.status, Status::planned);

    ok([&] { return mark_creating(r, "tok-3"); });
    ok([&] { return mark_created(r, "vol-3", t); });
    // The id moves from provider_id to deleted_provider_id. The record then no longer claims a
    // standing resource, but it still says which one was removed.
    ok([&] { return mark_deleted(r, t); });
    EXPECT_EQ(r.status, Status::deleted);
    EXPECT_EQ(r.provider_id, std::nullopt);
    EXPECT_EQ(r.deleted_provider_id, std::optional<Text>("vol-3"));
    EXPECT_EQ(r.deleted_at, t);

    Record& box = *record_mut(state, "box");
    ok([&] { return mark_creating(box, "t-box"); });
    // This record was being created and had not been given an id. Deleting it is allowed and
    // leaves a null, which says that there was no known resource to name.
    ok([&] { return mark_deleted(box, t); });
    EXPECT_EQ(box.deleted_provider_id, std::optional<Text>(Text()));
    EXPECT_EQ(to_json(state)["resources"][1]["deleted_provider_id"], nullptr);

    // Whatever the transitions did, the document still meets its own schema.
    const auto checked = schema::check_document(to_json(state), "state");
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
}

TEST(Transitions, MoveOnlyWhereTheEngineEverMovesARecord) {
    using enum Status;
    const std::vector<Status> all = {planned, creating,    created, adopted,
                                     failed,  transferred, deleted};
    // Planned cannot go to deleted, since nothing was made that could be removed. Deleted leads
    // nowhere, and transferred leads just to itself. In total 29 of the 49 pairs are allowed, and
    // the loops below try the other 20 as well.
    const std::map<Status, std::vector<Status>> allowed = {
        {planned, {creating, created, adopted, failed}},
        {creating, {planned, creating, created, adopted, failed, deleted}},
        {created, {creating, created, failed, transferred, deleted}},
        {adopted, {planned, creating, created, adopted, failed, transferred, deleted}},
        {failed, {planned, creating, created, adopted, failed, deleted}},
        {transferred, {transferred}},
        {deleted, {}},
    };
    for (const auto from : all) {
        for (const auto to : all) {
            SCOPED_TRACE(fmt::format("{} -> {}", to_text(from), to_text(to)));
            const auto& list = allowed.at(from);
            const bool expected = std::find(list.begin(), list.end(), to) != list.end();
            // The question and the move are tested against the same table, so a caller that asks
            // may_move first gets the answer transition will act on.
            EXPECT_EQ(may_move(from, to), expected);
            // The record starts with an id and a reason so that both outcomes show. An allowed
            // move puts "p-2" in and clears the reason; a refused one must leave the whole record
            // equal to its copy, with no field changed on the way.
            Record r{.id = "bucket", .status = from, .provider_id = "p-1", .reason = "why"};
            const Record before = r;
            const auto moved = transition(r, to, "p-2", std::nullopt);
            EXPECT_EQ(moved.has_value(), expected);
            const Record after{.id = "bucket", .status = to, .provider_id = "p-2"};
            EXPECT_EQ(r, expected ? after : before);
        }
    }

    // A status that leads nowhere has wording of its own, as the list of possible next statuses
    // would be empty. The second message below shows that list with its commas and the "or" before
    // the last.
    Record deleted_record{.id = "data-volume", .status = deleted};
    EXPECT_EQ(message(mark_creating(deleted_record, "t").error()),
              "moving record \"data-volume\" from \"deleted\" to \"creating\" is not valid: a "
              "\"deleted\" record may become nothing else; the record was not changed");
    Record planned_record{.id = "box", .status = planned};
    EXPECT_EQ(message(mark_deleted(planned_record, t).error()),
              "moving record \"box\" from \"planned\" to \"deleted\" is not valid: a \"planned\" "
              "record may become \"creating\", \"created\", \"adopted\" or \"failed\"; the record "
              "was not changed");
    // The mark sets its own members after the move has been accepted. Set before, the record would
    // still be planned and yet carry a time of deletion.
    EXPECT_EQ(planned_record.deleted_at, std::nullopt);
}

TEST(Transitions, AFailedRollbackKeepsItsLeftoversUntilTheNextMark) {
    Record r{.id = "box", .token = "t-box", .status = Status::creating};
    // The ids in the last argument are resources the failed attempt made and could not remove
    // again. They go into a member of their own because a failed record has no provider_id, and
    // without them nothing would point to what was left.
    ok([&] { return mark_failed(r, "create failed; vol-9 could not be deleted", {"vol-9"}); });
    EXPECT_EQ(r.leftover_ids, std::vector<std::string>{"vol-9"});
    EXPECT_EQ(to_json(State{.resources = {r}})["resources"][0]["leftover_ids"],
              json::array({"vol-9"}));
    // The next run rolls them back before it creates again.
    ok([&] { return mark_creating(r, "t-box"); });
    // The list is empty once the next mark is made, and an empty list is not written to the file
    // at all. The caller has to deal with the leftovers before it marks the record, or their ids
    // are lost.
    EXPECT_TRUE(r.leftover_ids.empty());
    EXPECT_FALSE(to_json(State{.resources = {r}})["resources"][0].contains("leftover_ids"));
}

TEST(Transitions, ATransferKeepsTheIdAndSaysWhereItWent) {
    Record r{.id = "bucket", .status = Status::created, .provider_id = "zizizoz-ab12cd-data"};
    ok([&] { return mark_transferred(r, "zizizoz-fe98dc", t); });
    EXPECT_EQ(r.status, Status::transferred);
    // Unlike a deletion, a transfer keeps the id: the resource still exists, and the record says
    // what was handed over and to whom.
    EXPECT_EQ(r.provider_id, "zizizoz-ab12cd-data");
    EXPECT_EQ(r.transferred_to, "zizizoz-fe98dc");
    EXPECT_EQ(r.transferred_at, t);
    // Transferring again (a run that stopped before it saw the first) is allowed; anything else
    // is not: the resource is the other installation's now.
    ok([&] { return mark_transferred(r, "zizizoz-fe98dc", t); });
    // Deleting it from here would destroy something another installation now uses. The refusal
    // leaves the status as it was.
    EXPECT_FALSE(mark_deleted(r, t).has_value());
    EXPECT_EQ(r.status, Status::transferred);
}

TEST(Records, AreFoundAndListedByStatus) {
    // The list is made to have two records with the id "a" and one created record without a
    // provider id. Nothing refuses the repeated id on reading, so the lookups below have to settle
    // which one counts.
    const auto parsed = state_from_json(json::parse(R"({"schema": "state/v1", "resources": [
        {"id": "a", "status": "created", "provider_id": "p-1"},
        {"id": "a", "status": "failed", "provider_id": "p-2"},
        {"id": "b", "status": "created", "provider_id": null},
        {"id": "c", "status": "adopted", "provider_id": "p-3"},
        {"id": "d", "status": "deleted"},
        {"id": "e", "status": "transferred", "provider_id": "p-5"}
    ]})"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    State state = *parsed;
    // The first match in the list wins, so "a" gives p-1 and not the failed record's p-2. An
    // unknown id gives a null pointer, which callers have to test before they use it.
    EXPECT_EQ(record_mut(state, "a")->provider_id, "p-1");
    EXPECT_EQ(find_record(state, "c")->provider_id, "p-3");
    EXPECT_EQ(record_mut(state, "zz"), nullptr);
    EXPECT_EQ(find_record(state, "zz"), nullptr);
    // A record counts when it is created or adopted and has an id. That leaves out "b", whose id
    // is null, the failed second "a", the deleted "d", and "e", whose resource now belongs to
    // another installation although its id is still there.
    EXPECT_EQ(standing_provider_ids(state),
              (std::map<std::string, std::string>{{"a", "p-1"}, {"c", "p-3"}}));
    const auto deleted = deleted_records(state);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].id, "d");
}
} // namespace
} // namespace dizazuzaviru::apply::state::state_test
