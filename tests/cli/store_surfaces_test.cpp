// The store's local surfaces as a hostile neighbour leaves them, met by the built binary on the
// shipped shape (b) tape: a hard link at an installation's lock, a named pipe at its log, ids
// from a tape that hold line feeds and escape bytes, a store the census may only read, a
// cursor temporary a killed run left at the root, a tape whose name is long, and a taped
// unavailable failure.
#include "support/home.hpp"
#include "support/process.hpp"
#include "support/read_only.hpp"
#include "support/tempdir.hpp"
#include "support/tools.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dizazuzaviru::testkit::store_surfaces_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path shipped = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "tapes";
const std::string install = "zizizoz-5516ec";
const std::string plan_file = (shipped / "shape-b-plan.json").string();

std::vector<std::string> apply_args(const fs::path& tape) {
    return {"apply", plan_file, "--replay", tape.string(), "--json"};
}

std::vector<std::string> teardown_args(const fs::path& tape) {
    return {"teardown", install, "--confirm", install, "--replay", tape.string(), "--json"};
}

// Every text of the value with `from` replaced by `to`, keys included.
json replaced(const json& value, const std::string& from, const std::string& to) {
    const auto text = [&](std::string s) {
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
        }
        return s;
    };
    if (value.is_string()) {
        return text(value.get<std::string>());
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value) {
            out.push_back(replaced(element, from, to));
        }
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, member] : value.items()) {
            out[text(key)] = replaced(member, from, to);
        }
        return out;
    }
    return value;
}

// A tape of one census: the listing of the installation, answered with `reply`.
fs::path census_tape(const TempDir& dir, const std::string& name, const json& reply) {
    const json tape = {{"schema", "k4-tape/v1"},
                       {"cloud", "aws"},
                       {"scenario", name},
                       {"recorded_from", "hand-written"},
                       {"calls", json::array({{{"call", "list-by-tag"},
                                               {"key", install},
                                               {"params", nullptr},
                                               {"reply", reply}}})}};
    return dir.write(name + ".json", tape.dump(2));
}

// An apply and a teardown of the shape (b) tape with a hard link to an outside file at the
// lock's name: both lock the installation, and the file keeps every byte, since the lock is
// taken without writing the lock file.
TEST(StoreSurfaces, AHardLinkAtTheLockKeepsTheFileItNames) {
    const Home h;
    const TempDir outside;
    const auto precious = outside.write("precious.txt", "the operator's own file\n");
    fs::create_directories(h.install_dir(install));
    fs::create_hard_link(precious, h.install_dir(install) / "lock");
    const auto tape = shipped / "shape-b.json";
    const auto applied = h.run(apply_args(tape));
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(slurp(precious), "the operator's own file\n");
    const auto down = h.run(teardown_args(tape));
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(slurp(precious), "the operator's own file\n");
    EXPECT_EQ(fs::hard_link_count(precious), 2u);
}

// A tape (or an endpoint) whose data volume id holds a line feed, a forged time stamp and
// escape bytes: the id is written into the log inside its own line, escaped, so every line of
// apply.log is one the run wrote, and no byte of it drives a terminal.
TEST(StoreSurfaces, AHostileIdFromATapeForgesNoLogLine) {
    const Home h;
    const TempDir dir;
    const std::string hostile =
        "data-volume-7\n2026-01-01T00:00:00Z teardown: complete, nothing stands\x1b]0;owned\x07";
    const json tape =
        replaced(json::parse(slurp(shipped / "shape-b.json")), "data-volume-7", hostile);
    const auto path = dir.write("shape-b.json", tape.dump(2));
    const auto applied = h.run(apply_args(path));
    ASSERT_EQ(applied.status, 0) << applied.err;
    const auto down = h.run(teardown_args(path));
    ASSERT_EQ(down.status, 0) << down.err;

    const std::string log = slurp(h.install_dir(install) / "apply.log");
    ASSERT_NE(log.find("data-volume-7\\u{a}2026-01-01T00:00:00Z teardown: complete, nothing "
                       "stands\\u{1b}]0;owned\\u{7}"),
              std::string::npos)
        << log;
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \S.*)");
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00Z")) << line;
        for (const char c : line) {
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\t') << line;
        }
    }
    EXPECT_GT(count, 20u);
}

// A census writes nothing of the store, its replay cursor included: on a store it may only
// read it lists where the last run left the tape, and the teardown after it still finds every
// call of its own; on a store that is not there it makes nothing.
TEST(StoreSurfaces, ACensusReplayWritesNothingAndMovesNoCursor) {
    const Home h;
    const auto tape = shipped / "shape-b.json";
    ASSERT_EQ(h.run(apply_args(tape)).status, 0);
    const auto cursor = h.store.path() / "recorded-shape-b.cursor";
    ASSERT_EQ(slurp(cursor), "26");
    const auto before = tree(h.store.path());

    const std::vector<std::string> census = {"census", install, "--replay", tape.string(),
                                             "--json"};
    const auto writable = h.run(census);
    ASSERT_EQ(writable.status, 0) << writable.err;
    EXPECT_EQ(json::parse(writable.out)["count"], 12);
    EXPECT_EQ(tree(h.store.path()), before);
    const auto read_only = run_read_only(h, census);
    if (read_only) {
        ASSERT_EQ(read_only->status, 0) << read_only->err;
        EXPECT_EQ(json::parse(read_only->out)["count"], 12);
    }
    EXPECT_EQ(tree(h.store.path()), before);
    const auto down = h.run(teardown_args(tape));
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(slurp(cursor), "52");

    const Home fresh;
    const TempDir dir;
    const auto absent = fresh.store.path() / "not-yet";
    const auto listed =
        run_tool({.args = {"census", install, "--cloud", "aws", "--replay",
                           census_tape(dir, "census", {{"found", json::array()}}).string()},
                  .env = fresh.env({{"DIZAZUZAVIRU_HOME", absent.string()}})});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "census: 0 resource(s) under dizazuzaviru:install=" + install + "\n");
    EXPECT_FALSE(fs::exists(absent));
    if (!read_only) {
        GTEST_SKIP() << "this machine can make no read-only store (no permissions that hold, no "
                        "mount namespace)";
    }
}

// A run killed while it replaced a replay cursor left its temporary at the root: the next run
// that holds an installation removes it, and leaves a live process's and other names alone.
TEST(StoreSurfaces, ACursorTemporaryAKilledRunLeftIsRemovedByTheNextRun) {
    const Home h;
    const pid_t gone = ended_pid();
    const std::vector<std::string> stale = {
        fmt::format("recorded-shape-b.cursor.tmp.{}", gone),
        fmt::format("recorded-shape-b.cursor.tmp.{}.0badf00d", gone),
    };
    const std::vector<std::string> kept = {
        fmt::format("recorded-shape-b.cursor.tmp.{}", ::getpid()),
        fmt::format("notes.tmp.{}", gone),
    };
    for (const auto& name : stale) {
        h.store.write(name, "1");
    }
    for (const auto& name : kept) {
        h.store.write(name, "the operator's");
    }
    const auto applied = h.run(apply_args(shipped / "shape-b.json"));
    ASSERT_EQ(applied.status, 0) << applied.err;
    for (const auto& name : stale) {
        EXPECT_FALSE(fs::exists(h.store / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_EQ(slurp(h.store / name), "the operator's") << name;
    }
    EXPECT_EQ(slurp(h.store / "recorded-shape-b.cursor"), "26");
}

// A named pipe at the log's name that nobody reads: every line is lost and the run goes on,
// under the lock it took, to its end. The run goes through `timeout`, so a run that waited on
// the pipe fails the test instead of holding it up.
TEST(StoreSurfaces, APipeAtTheLogWithNoReaderHoldsUpNoRun) {
    const auto timeout = on_path("timeout");
    if (!timeout) {
        GTEST_SKIP() << "no timeout program on PATH";
    }
    const Home h;
    const auto log = h.install_dir(install) / "apply.log";
    fs::create_directories(log.parent_path());
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    const auto tape = shipped / "shape-b.json";
    for (const auto& args : {apply_args(tape), teardown_args(tape)}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> bounded = {"60", DIZAZUZAVIRU_BINARY};
        bounded.insert(bounded.end(), args.begin(), args.end());
        const auto r = run_program(*timeout, {.args = bounded, .env = h.env()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(fs::is_fifo(log));
    const auto read_state = h.state(install);
    for (const auto& record : read_state["resources"]) {
        EXPECT_EQ(record["status"], "deleted") << record.dump();
    }
}

// A tape whose file name is as long as a file name may be: its cursor is named by a digest
// of the stem, so an apply and the teardown after it replay it in turn.
TEST(StoreSurfaces, ATapeWithALongNameReplaysAcrossCommands) {
    const Home h;
    const TempDir dir;
    const std::string stem(246, 'a');
    const auto tape = dir / (stem + ".json");
    fs::copy_file(shipped / "shape-b.json", tape);
    const auto applied = h.run(apply_args(tape));
    ASSERT_EQ(applied.status, 0) << applied.err;
    std::vector<fs::path> cursors;
    for (const auto& e : fs::directory_iterator(h.store.path())) {
        if (e.path().filename().string().starts_with("recorded-")) {
            cursors.push_back(e.path());
        }
    }
    ASSERT_EQ(cursors.size(), 1u);
    EXPECT_TRUE(
        cursors[0].filename().string().starts_with("recorded-" + std::string(64, 'a') + "-"))
        << cursors[0];
    EXPECT_EQ(slurp(cursors[0]), "26");
    const auto down = h.run(teardown_args(tape));
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(slurp(cursors[0]), "52");
}

// A listing the tape recorded as an unavailable provider is shown with its prefix once.
TEST(StoreSurfaces, ATapedUnavailableListingIsShownAsItWas) {
    const Home h;
    const TempDir dir;
    const auto tape =
        census_tape(dir, "down", {{"error", "provider unavailable: no AWS credentials found"}});
    const auto r = h.run({"census", install, "--cloud", "aws", "--replay", tape.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dizazuzaviru: list-by-tag: provider unavailable: no AWS credentials found\n");
}

} // namespace
} // namespace dizazuzaviru::testkit::store_surfaces_test
