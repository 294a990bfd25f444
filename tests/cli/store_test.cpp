// The store as an operator's runs meet it when something else has been put there: symbolic
// links planted for its files and directories, temporary files that killed runs left behind,
// and a file-size limit that makes every save fail. Each case runs the built binary on the
// shipped shape (b) tape in a throw-away store.
#include "support/home.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace dizazuzaviru::testkit::store_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path tapes = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "tapes";
const std::string install = "zizizoz-5516ec";

Outcome apply_shape_b(const Home& h, Home::Env env = {}, const std::string& tape = "shape-b") {
    return h.run({"apply", (tapes / "shape-b-plan.json").string(), "--replay",
                  (tapes / (tape + ".json")).string(), "--json"},
                 std::move(env));
}

// Every file under the directory, by path relative to it, with its content ("->" and the
// target for a link).
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) {
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto name = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) {
            out[name] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            out[name] = slurp(e.path());
        }
    }
    return out;
}

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Links planted in the store, each at the place of one of its files or directories: the run is
// refused naming the link, or (for the log, which never fails its run) the line is lost; the
// file or directory the link points to is never written, and a dangling link's target is never
// made.
TEST(StoreLinks, NoRunWritesOrReadsThroughALinkPlantedInTheStore) {
    struct Case {
        std::string name;
        // Plants the link in the store, pointing into `outside`.
        std::function<void(const Home&, const fs::path& outside)> plant;
        int status;
        // What standard error begins with, after the program's prefix; empty when the run
        // succeeds.
        std::string err;
    };
    const auto link = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    const std::vector<Case> cases = {
        {"lock to a file",
         [&](const Home& h, const fs::path& outside) {
             link(outside / "precious.txt", h.install_dir(install) / "lock");
         },
         2,
         "a symbolic link stands at the installation's lock, and the store follows no link; "
         "nothing was touched"},
        {"lock dangling",
         [&](const Home& h, const fs::path& outside) {
             link(outside / "made-by-nobody", h.install_dir(install) / "lock");
         },
         2,
         "a symbolic link stands at the installation's lock, and the store follows no link; "
         "nothing was touched"},
        {"installation directory",
         [&](const Home& h, const fs::path& outside) { link(outside, h.install_dir(install)); }, 2,
         "a symbolic link stands where the store keeps a directory of its own, and the store "
         "follows no link; nothing was touched"},
        {"installs directory",
         [&](const Home& h, const fs::path& outside) {
             link(outside, h.store.path() / "installs");
         },
         2,
         "a symbolic link stands where the store keeps a directory of its own, and the store "
         "follows no link; nothing was touched"},
        {"state file",
         [&](const Home& h, const fs::path& outside) {
             link(outside / "precious.txt", h.install_dir(install) / "state.json");
         },
         2, "a symbolic link is not read: only regular files are"},
        {"action log",
         [&](const Home& h, const fs::path& outside) {
             link(outside / "precious.txt", h.install_dir(install) / "apply.log");
         },
         0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Home h;
        const TempDir outside;
        outside.write("precious.txt", "the operator's own file\n");
        c.plant(h, outside.path());
        const auto before = contents(outside.path());

        const auto r = apply_shape_b(h);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        EXPECT_EQ(contents(outside.path()), before);
        EXPECT_FALSE(fs::exists(outside / "made-by-nobody"));
    }
}

// The refusal names the link, and a teardown and a census meet the same refusal as the apply:
// nothing of the installation is read through it.
TEST(StoreLinks, ALinkForTheInstallationsDirectoryIsNamedByEveryCommand) {
    const Home h;
    const TempDir outside;
    // What the link would lead the store to: another store's installation, complete.
    {
        const Home other;
        ASSERT_EQ(apply_shape_b(other).status, 0);
        fs::copy(other.install_dir(install), outside / "elsewhere", fs::copy_options::recursive);
    }
    fs::create_directories(h.store.path() / "installs");
    fs::create_symlink(outside / "elsewhere", h.install_dir(install));
    const auto before = contents(outside.path());
    const std::string named = fmt::format("{}: a symbolic link stands where the store keeps a "
                                          "directory of its own",
                                          h.install_dir(install).string());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"teardown", install, "--confirm", install, "--replay",
              (tapes / "shape-b.json").string(), "--json"},
             {"apply", "--resume", install, "--replay", (tapes / "shape-b.json").string()}}) {
        SCOPED_TRACE(args[0]);
        const auto r = h.run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    }
    EXPECT_EQ(contents(outside.path()), before);
}

// Temporary files that runs killed mid-write left beside the state, the plan and a step's log
// are removed by the next run that holds the installation; those of a live process, links and
// other names are left alone.
TEST(StoreTemporaries, TheNextRunRemovesWhatEndedRunsLeftAndNothingElse) {
    const Home h;
    const auto dir = h.install_dir(install);
    const TempDir outside;
    const auto target = outside.write("precious.txt", "the operator's own file\n");
    const pid_t gone = ended_pid();
    const pid_t live = ::getpid();
    const std::vector<std::string> stale = {
        fmt::format("state.tmp.{}", gone),
        fmt::format("plan.tmp.{}", gone),
        fmt::format("plan.tmp.{}.0badf00d", gone),
        fmt::format("post-install/post-install-hello.tmp.{}", gone),
    };
    const std::vector<std::string> kept = {
        fmt::format("state.tmp.{}", live),
        "notes.tmp.txt",
        "state.tmp.12ab",
    };
    for (const auto& name : stale) {
        put(dir / name, "half a document");
    }
    for (const auto& name : kept) {
        put(dir / name, "someone else's");
    }
    const auto linked = dir / fmt::format("state.json.tmp.{}", gone);
    fs::create_symlink(target, linked);

    const auto r = apply_shape_b(h);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& name : stale) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_EQ(slurp(dir / name), "someone else's") << name;
    }
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(slurp(target), "the operator's own file\n");
    EXPECT_EQ(h.state(install)["install_id"], install);
}

// Under a file-size limit every save fails: the run ends with the store's message naming the
// file, not by the limit's signal, the state keeps its last whole content and no temporary file
// stays behind.
TEST(StoreSaves, AFileSizeLimitFailsTheSaveWithAMessageAndTheStateStaysWhole) {
    const Home h;
    const auto stopped = apply_shape_b(h, {{"DIZAZUZAVIRU_KILL_AFTER", "6"}}, "shape-b-stopped");
    ASSERT_EQ(stopped.status, 2) << stopped.err;
    const auto state_file = h.install_dir(install) / "state.json";
    const std::string before = slurp(state_file);
    ASSERT_GT(before.size(), 1024u);

    // bash's ulimit -f counts 1024-byte blocks: no file may grow past 1 KiB.
    const auto r = run_program(
        "/bin/bash", {.args = {"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", DIZAZUZAVIRU_BINARY,
                               "apply", "--resume", install, "--replay",
                               (tapes / "shape-b-stopped.json").string(), "--json"},
                      .env = h.env()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("dizazuzaviru: {}: File too large\n", state_file.string()));
    EXPECT_EQ(slurp(state_file), before);
    for (const auto& e : fs::recursive_directory_iterator(h.store.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::store_test
