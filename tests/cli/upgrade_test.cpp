// `dizazuzaviru upgrade` as an operator runs it, on a shape (b) box that a replayed apply built
// at an older release: the dry run's document and screen, its refusals, and runs through tapes
// recorded around the in-memory cloud (a failed step and its resume, a kill between steps, and
// the state file named by a copy).
#include "apply/engine.hpp"
#include "documents/schema.hpp"
#include "resources/resources.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/memory_provider.hpp"
#include "support/memory_tape.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"
#include "upgrade/run.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dizazuzaviru::testkit::upgrade_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path source = DIZAZUZAVIRU_SOURCE_DIR;

// A shape (b) box on ZizizOZ 1.5.7.18 in a home's store, as an operator gets one: the plan made
// by the binary, its apply recorded around the in-memory cloud and replayed by the binary. With
// `store_folder` the store is that folder of the home's store directory.
struct Box {
    Home home;
    TempDir dir;
    std::string install;
    fs::path store_root;

    explicit Box(const std::string& store_folder = {})
        : store_root(store_folder.empty() ? home.store.path() : home.store.path() / store_folder) {
        home.defaults["DIZAZUZAVIRU_HOME"] = store_root.string();
        const auto prices = dir / "prices";
        fs::copy(source / "examples" / "prices", prices, fs::copy_options::recursive);
        const auto planned =
            home.run({"plan", (source / "examples" / "needs-aws.json").string(), "--shape", "b",
                      "--zizizoz-version", "1.5.7.18", "--offline", "--price-cache",
                      prices.string(), "--token-seed", "0123456789abcdef", "--json"});
        EXPECT_EQ(planned.status, 0) << planned.err;
        const json plan = json::parse(planned.out);
        install = plan["install_id"].get<std::string>();

        const auto tape = dir / "apply.json";
        record_memory_tape(tape, plan,
                           [&](apply::Engine& engine, const apply::state::Store&, MemoryProvider&) {
                               auto applied = engine.apply(testkit::typed(plan), {});
                               EXPECT_TRUE(applied) << applied.error().message();
                           });
        const auto applied = home.run(
            {"apply", (install_dir() / "plan.json").string(), "--replay", tape.string(), "--json"});
        EXPECT_EQ(applied.status, 0) << applied.err;
    }

    fs::path install_dir() const { return store_root / "installs" / install; }
    fs::path state_path() const { return install_dir() / "state.json"; }
    json state() const { return json::parse(slurp(state_path())); }
    Outcome run(std::vector<std::string> args, Home::Env env = {}) const {
        args.insert(args.begin(), "upgrade");
        return home.run(std::move(args), std::move(env));
    }

    // A tape of the calls an upgrade to 1.5.7.20 makes from the box's state as it stands now,
    // recorded in-process around the in-memory cloud that `box` sets up.
    fs::path tape(const std::string& name,
                  const std::function<void(MemoryProvider&)>& box = {}) const {
        const auto path = dir / (name + ".json");
        const TempDir scratch;
        clock::TestClock clock;
        apply::state::Store store(scratch.path(), clock);
        MemoryProvider cloud;
        if (box) {
            box(cloud);
        }
        apply::recorded::Recorder recorder(cloud);
        apply::Engine engine(recorder, store);
        auto stored = apply::state::state_from_json(state());
        EXPECT_TRUE(stored) << stored.error().message();
        if (!stored) {
            return path;
        }
        auto ran = apply::upgrade::run(engine, *stored, "1.5.7.20");
        EXPECT_TRUE(ran) << ran.error().message();
        EXPECT_TRUE(recorder.tape(name, "memory", nullptr).save(path));
        return path;
    }
};

// The box's answers when everything works: the stop and the start print their moments on the
// box's clock, 84.8 s apart.
void box_works(MemoryProvider& cloud) {
    cloud.set_outcome("upgrade-2-stop", {0,
                                         "stopped_epoch_ms=1700000100200\n"
                                         "stopped_at=2023-11-14T22:15:00Z\nstop=ok\n",
                                         "", "ssm:cmd-2"});
    cloud.set_outcome("upgrade-4-start", {0,
                                          "ready_epoch_ms=1700000185000\n"
                                          "ready_at=2023-11-14T22:16:25Z\nstart=ok\n",
                                          "", "ssm:cmd-4"});
}

// The provider id of the state's record of that id; empty when there is none.
std::string provider_id_of(const json& state, const std::string& id) {
    for (const auto& r : state["resources"]) {
        if (r["id"] == id && r["provider_id"].is_string()) {
            return r["provider_id"].get<std::string>();
        }
    }
    return {};
}

// Every file under a directory with its content, for "nothing was written".
std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
    }
    return out;
}

// The paths whose content differs between two listings, or that only one of them has.
std::vector<std::string> paths_changed(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    for (const auto& [path, content] : after) {
        const auto it = before.find(path);
        if (it == before.end() || it->second != content) {
            out.push_back(path);
        }
    }
    for (const auto& [path, content] : before) {
        if (!after.contains(path)) {
            out.push_back(path);
        }
    }
    return out;
}

TEST(UpgradeCommand, TheDryRunPrintsThePlanOrItsScreenAndWritesNothing) {
    const Box box;
    const json state = box.state();
    ASSERT_EQ(state["zizizoz_version"], "1.5.7.18");
    const auto before = files_under(box.home.store.path());
    const auto instance = [&](const std::string& id) { return provider_id_of(state, id); };

    // Without --yes there is no provider to name, and none is needed.
    const auto by_id = box.run({"--state", box.install, "--to", "1.5.7.20", "--json"});
    ASSERT_EQ(by_id.status, 0) << by_id.err;
    EXPECT_EQ(by_id.err, "");
    const json doc = json::parse(by_id.out);
    EXPECT_TRUE(schema::check_document(doc, "upgrade-plan"));
    EXPECT_EQ(doc["install_id"], box.install);
    EXPECT_EQ(doc["instance"], instance("instance"));
    EXPECT_EQ(doc["elastic_ip"], instance("elastic-ip"));
    EXPECT_EQ(doc["address"], instance("box-ready"));
    EXPECT_EQ(doc["from"]["version"], "1.5.7.18");
    EXPECT_EQ(doc["from"], apply::resources::artifact_for("1.5.7.18")->plan_block());
    EXPECT_EQ(doc["to"]["version"], "1.5.7.20");
    EXPECT_EQ(doc["region"], state["region"]);
    EXPECT_EQ(doc["resumes_at_step"], nullptr);
    EXPECT_EQ(doc["steps"].size(), 7u);

    // The state file itself, as a dry run, prints the screen; the document's text is the same.
    const auto screen =
        box.run({"--state", box.state_path().string(), "--to", "1.5.7.20", "--dry-run"});
    ASSERT_EQ(screen.status, 0) << screen.err;
    EXPECT_TRUE(screen.out.starts_with(
        fmt::format("upgrade plan (DRY RUN \u2014 nothing was called): install {} on aws {}\n"
                    "  instance {} at {}\n  from ZizizOZ 1.5.7.18 (sha256 {})\n"
                    "  to   ZizizOZ 1.5.7.20 (sha256 {})\n       {}\n",
                    box.install, state["region"].get<std::string>(), instance("instance"),
                    instance("box-ready"), doc["from"]["artifact_sha256"].get<std::string>(),
                    doc["to"]["artifact_sha256"].get<std::string>(),
                    doc["to"]["artifact_url"].get<std::string>())))
        << screen.out;
    EXPECT_NE(screen.out.find("    3. upgrade-3-swap \u2014 move /opt/zizizoz"), std::string::npos);
    EXPECT_NE(screen.out.find("used by nothing) [NON-REVERSIBLE]\n"), std::string::npos);
    EXPECT_NE(screen.out.find("    6. upgrade-6-address (from here) \u2014 the box-ready probe"),
              std::string::npos);
    EXPECT_NE(screen.out.find("  expected downtime: 85 s (ESTIMATE, not a measurement:"),
              std::string::npos);
    // The line runs as typed: the state file the store keeps is named by its install id, and the
    // document keeps its own form.
    EXPECT_TRUE(screen.out.ends_with("  run it: dizazuzaviru upgrade --state " + box.install
                                     + " --to 1.5.7.20 --yes\n"))
        << screen.out;
    EXPECT_EQ(doc["live_command"], "dizazuzaviru upgrade --state <state.json> --to 1.5.7.20 --yes");

    // A copy outside the store that differs from the store's state is refused in a dry run too.
    auto changed = state;
    changed["region"] = "us-east-1";
    const auto copy = box.dir.write("copy.json", changed.dump());

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string store_state = box.state_path().string();
    const std::vector<Refusal> refusals = {
        {{"--state", box.install, "--to", "1.5.7.20", "--dry-run", "--yes"},
         "dizazuzaviru: upgrade takes --dry-run or --yes, not both (without either it is a dry "
         "run)\n"},
        {{"--state", box.install, "--to", "1.5.7.21"},
         "dizazuzaviru: refused: ZizizOZ 1.5.7.21 is not a version this DizazUZAviru 1.0.4 "
         "installs; supported: 1.5.7.20 (default), 1.5.7.19, 1.5.7.18, 1.5.7.17, 1.5.7.16 "
         "(dizazuzaviru supported)\n"},
        {{"--state", box.install, "--to", "1.5.7.18", "--yes"},
         fmt::format("dizazuzaviru: refused: ZizizOZ 1.5.7.18 is not newer than the estate's "
                     "1.5.7.18 (install {}); an upgrade only moves forward \u2014 nothing was "
                     "touched\n",
                     box.install)},
        {{"--state", box.install, "--to", "1.5.7.17"},
         fmt::format("dizazuzaviru: refused: ZizizOZ 1.5.7.17 is not newer than the estate's "
                     "1.5.7.18 (install {}); an upgrade only moves forward \u2014 nothing was "
                     "touched\n",
                     box.install)},
        {{"--state", "zizizoz-000000", "--to", "1.5.7.20"},
         fmt::format(
             "dizazuzaviru: no state file for install zizizoz-000000 at {}\n",
             (box.home.store.path() / "installs" / "zizizoz-000000" / "state.json").string())},
        {{"--state", copy.string(), "--to", "1.5.7.20"},
         fmt::format("dizazuzaviru: the state file {} differs from the store's state of install "
                     "{} at {}; the upgrade works on the store's state, so name the install "
                     "(--state {}) or that file; nothing was touched\n",
                     copy.string(), box.install, store_state, box.install)},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(r.args, " ")));
        const auto got = box.run(r.args);
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, r.err);
    }

    // The other refusals, each from a copy of the state with its own install id so the store
    // holds none for it.
    struct Broken {
        const char* name;
        std::function<void(json&)> change;
        std::string reason;
    };
    const std::vector<Broken> broken = {
        {"on azure", [](json& s) { s["provider"] = "azure"; }, "the install is on azure;"},
        {"torn down",
         [](json& s) {
             s["resources"][0]["status"] = "deleted";
             s["resources"][0]["deleted_at"] = "2026-01-02T03:04:05Z";
         },
         "the install was torn down ("},
        {"not shape b",
         [](json& s) {
             auto& rs = s["resources"];
             for (auto it = rs.begin(); it != rs.end(); ++it) {
                 if ((*it)["id"] == "bucket") {
                     rs.erase(it);
                     break;
                 }
             }
         },
         "no bucket record: this is not a shape (b) install"},
        {"no box yet",
         [](json& s) {
             for (auto& r : s["resources"]) {
                 if (r["id"] == "instance") {
                     r["status"] = "failed";
                     r["reason"] = "RunInstances: InsufficientInstanceCapacity";
                 }
             }
         },
         "the instance record is failed (not created): RunInstances: "
         "InsufficientInstanceCapacity; nothing was touched"},
        {"not a state", [](json& s) { s.erase("resources"); }, "state/v1"},
        // The dry run reads the state as every reader of the store does, not only the run.
        {"a record member of another type", [](json& s) { s["resources"][0]["kind"] = 5; },
         "state/v1 is not valid: $.resources[0].kind: must be a text or null"},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        auto doc_copy = state;
        doc_copy["install_id"] = "zizizoz-0c0c0c";
        b.change(doc_copy);
        const auto file = box.dir.write(std::string("broken-") + b.name + ".json", doc_copy.dump());
        const auto got = box.run({"--state", file.string(), "--to", "1.5.7.20"});
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.out, "");
        EXPECT_NE(got.err.find(b.reason), std::string::npos) << got.err;
    }

    EXPECT_EQ(paths_changed(before, files_under(box.home.store.path())),
              std::vector<std::string>{});
}

TEST(UpgradeCommand, AStepThatFailsIsResumableAndTheRerunCompletesIt) {
    const Box box;
    const auto failing = box.tape("fetch-fails", [](MemoryProvider& cloud) {
        cloud.set_outcome("upgrade-1-fetch",
                          {3, "on this VM: ZizizOZ 1.5.7.18 at /opt/zizizoz; target 1.5.7.20\n",
                           "dizazuzaviru-upgrade fetch: FATAL: sha256 MISMATCH want a got b\n",
                           "ssm:cmd-1"});
    });
    const auto stopped = box.run({"--state", box.install, "--to", "1.5.7.20", "--yes", "--replay",
                                  failing.string(), "--json"});
    EXPECT_EQ(stopped.status, 2);
    const json result = json::parse(stopped.out);
    EXPECT_TRUE(schema::check_document(result, "upgrade-result"));
    EXPECT_EQ(result["resumable"], true);
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result["failed_step"], "upgrade-1-fetch");
    EXPECT_EQ(result["artifact_on_vm"], "1.5.7.18");
    EXPECT_EQ(result["resume_command"],
              fmt::format("dizazuzaviru upgrade --state {} --to 1.5.7.20 --yes --replay {}",
                          box.install, failing.string()));
    EXPECT_EQ(stopped.err, "dizazuzaviru: " + result["reason"].get<std::string>() + "\n");
    EXPECT_TRUE(result["reason"].get<std::string>().starts_with(
        "upgrade stopped at upgrade-1-fetch (on the VM): exit 3; last line: on this VM: "))
        << result["reason"];

    const auto log =
        box.home.install_dir(box.install) / "upgrades" / "1.5.7.20" / "upgrade-1-fetch.log";
    const std::string text = slurp(log);
    EXPECT_TRUE(text.starts_with(fmt::format("# dizazuzaviru upgrade upgrade-1-fetch (install {})\n"
                                             "# started ",
                                             box.install)))
        << text;
    EXPECT_NE(text.find(" exit 3 channel ssm:cmd-1\n# the whole log stays on the VM under "
                        "/var/log/dizazuzaviru/post-install/\n--- stdout ---\non this VM: "),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("--- stderr ---\ndizazuzaviru-upgrade fetch: FATAL: sha256 "
                               "MISMATCH want a got b\n"));
    json state = box.state();
    EXPECT_EQ(state["zizizoz_version"], "1.5.7.18");
    EXPECT_EQ(state["upgrades"][0]["status"], "failed");

    // The rerun with every reply a success: the text screen, the record complete, the release
    // moved and the downtime measured on the box's clock.
    const auto working = box.tape("all-work", box_works);
    const auto done = box.run(
        {"--state", box.install, "--to", "1.5.7.20", "--yes", "--replay", working.string()});
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    EXPECT_TRUE(done.out.starts_with(
        fmt::format("upgrade 1.5.7.18 -> 1.5.7.20 on install {}: complete\n"
                    "  upgrade-1-fetch created exit 0 \u2014 ran upgrade-1-fetch\n",
                    box.install)))
        << done.out;
    EXPECT_NE(done.out.find("\n  downtime: 84.8 s (MEASURED on the VM's clock: zizizoz-box.service "
                            "stop at 2023-11-14T22:15:00Z to `select 1` answered on the loopback "
                            "at 2023-11-14T22:16:25Z (the box's own psql), 84800 ms)\n"),
              std::string::npos)
        << done.out;
    state = box.state();
    EXPECT_EQ(state["zizizoz_version"], "1.5.7.20");
    ASSERT_EQ(state["upgrades"].size(), 1u);
    EXPECT_EQ(state["upgrades"][0]["status"], "complete");
    EXPECT_EQ(state["upgrades"][0]["steps"].size(), 7u);
    EXPECT_TRUE(state["upgrades"][0]["downtime_basis"].get<std::string>().starts_with(
        "MEASURED on the VM's clock"));
    EXPECT_EQ(state["upgrades"][0]["downtime_seconds"], 84.8);
    // An upgrade to where the box is now is no upgrade.
    const auto again = box.run({"--state", box.install, "--to", "1.5.7.20"});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("is not newer than the estate's 1.5.7.20"), std::string::npos);
}

// An upgrade stopped under --replay prints the command that goes on with it with that tape,
// named by its absolute path in quotes: pasted into a shell from another directory as it stands,
// it replays the rest of the tape and completes the upgrade.
TEST(UpgradeCommand, TheResumeLineOfAnUpgradeUnderATapeCompletesItWhenPasted) {
    const Box box;
    fs::create_directories(box.dir / "my tapes");
    const auto tape = box.dir / "my tapes" / "stopped.json";
    {
        // The fetch fails, then the rerun from the state the first run left completes.
        const TempDir scratch;
        clock::TestClock clock;
        apply::state::Store store(scratch.path(), clock);
        MemoryProvider cloud;
        box_works(cloud);
        cloud.set_outcome(
            "upgrade-1-fetch",
            {4, "", "dizazuzaviru-upgrade fetch: FATAL: download failed: u\n", "ssm:cmd-1"});
        apply::recorded::Recorder recorder(cloud);
        apply::Engine engine(recorder, store);
        auto stored = apply::state::state_from_json(box.state());
        ASSERT_TRUE(stored) << stored.error().message();
        const auto first = apply::upgrade::run(engine, *stored, "1.5.7.20");
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_EQ((*first)["resumable"], true);
        cloud.set_outcome("upgrade-1-fetch", {0, "fetch=ok\n", "", "ssm:cmd-1"});
        const auto left = store.load_state(box.install);
        ASSERT_TRUE(left && *left);
        const auto second = apply::upgrade::run(engine, **left, "1.5.7.20");
        ASSERT_TRUE(second) << second.error().message();
        ASSERT_EQ((*second)["status"], "complete");
        ASSERT_TRUE(recorder.tape("stopped", "memory", nullptr).save(tape));
    }
    const auto stopped = run_tool({.args = {"upgrade", "--state", box.install, "--to", "1.5.7.20",
                                            "--yes", "--replay", "my tapes/stopped.json", "--json"},
                                   .env = box.home.env(),
                                   .cwd = box.dir.path().string()});
    ASSERT_EQ(stopped.status, 2) << stopped.err;
    const std::string line = json::parse(stopped.out)["resume_command"];
    EXPECT_EQ(line, fmt::format("dizazuzaviru upgrade --state {} --to 1.5.7.20 --yes --replay '{}'",
                                box.install, tape.string()));
    // The reason on standard error names the same command.
    EXPECT_NE(stopped.err.find("re-run `" + line + "` to resume"), std::string::npos)
        << stopped.err;
    const auto pasted = run_pasted(line, {.env = box.home.env(), .cwd = "/"});
    ASSERT_EQ(pasted.status, 0) << pasted.err << pasted.out;
    const json state = box.state();
    EXPECT_EQ(state["zizizoz_version"], "1.5.7.20");
    ASSERT_EQ(state["upgrades"].size(), 1u);
    EXPECT_EQ(state["upgrades"][0]["status"], "complete");
}

// apply.log made a named pipe that the test holds open at both ends, so every line of the run
// reaches it (a log with no reader loses its lines and the run goes on). `until` reads lines
// until one holds `last`, then fills the pipe: the run's next log line then waits in its write,
// before anything that comes after it. It returns the lines read; a run that ends or stays
// silent for a minute ends the reading.
class LogPipe {
public:
    explicit LogPipe(const fs::path& fifo)
        : read_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
          write_(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~LogPipe() {
        ::close(read_);
        ::close(write_);
    }
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;

    bool open() const { return read_ >= 0 && write_ >= 0; }

    std::vector<std::string> until(const std::string& last, int pid) {
        std::vector<std::string> lines;
        std::string pending;
        const auto ends = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < ends) {
            pollfd p{read_, POLLIN, 0};
            char buffer[4096];
            const ssize_t n = ::poll(&p, 1, 50) > 0 ? ::read(read_, buffer, sizeof buffer) : 0;
            if (n > 0) {
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto end = pending.find('\n'); end != std::string::npos;
                     end = pending.find('\n')) {
                    lines.push_back(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
                if (!lines.empty() && lines.back().find(last) != std::string::npos) {
                    fill();
                    return lines;
                }
                continue;
            }
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return lines;
            }
        }
        return lines;
    }

private:
    // Fills the pipe to its last byte, so that no line the run writes next fits.
    void fill() const {
        const char block[4096] = {};
        while (::write(write_, block, sizeof block) > 0) {
        }
        while (::write(write_, block, 1) > 0) {
        }
    }

    int read_;
    int write_;
};

TEST(UpgradeCommand, ARunKilledBetweenStepsResumesAtTheNextStep) {
    const Box box;
    const auto tape = box.tape("killed", box_works);
    const auto log = box.home.install_dir(box.install) / "apply.log";
    const std::string state_before = slurp(box.state_path());
    const auto cursor = box.home.store.path() / "recorded-killed.cursor";
    const std::vector<std::string> args = {"upgrade",  "--state",     box.install,
                                           "--to",     "1.5.7.20",    "--yes",
                                           "--replay", tape.string(), "--json"};
    // The stop is exact only when the pipe is full before the run writes its next log line; on
    // a machine so loaded that it was not, the next call went through, and the run is tried
    // again.
    bool killed_between = false;
    for (int attempt = 0; attempt < 3 && !killed_between; ++attempt) {
        fs::remove(log);
        fs::remove(cursor);
        fs::remove_all(box.home.install_dir(box.install) / "upgrades");
        { std::ofstream(box.state_path()) << state_before; }
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        LogPipe pipe(log);
        ASSERT_TRUE(pipe.open());
        const int pid = start_child(DIZAZUZAVIRU_BINARY, args, box.home.env(),
                                    (box.dir / "killed.out").string());
        const auto lines = pipe.until("upgrade-3-swap: exit 0", pid);
        ASSERT_FALSE(lines.empty());
        ASSERT_NE(lines.back().find("upgrade-3-swap: exit 0"), std::string::npos)
            << slurp(box.dir / "killed.out");
        // The third step's entry is saved before the fourth step's first log line.
        const auto saved = [&] {
            const json s = json::parse(slurp(box.state_path()));
            return s.contains("upgrades") && s["upgrades"][0]["steps"].size() == 3;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!saved() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        killed_between = slurp(cursor) == "3";
    }
    ASSERT_TRUE(killed_between);
    json state = box.state();
    EXPECT_EQ(state["upgrades"][0]["status"], "running");
    EXPECT_EQ(state["upgrades"][0]["steps"].size(), 3u);
    EXPECT_EQ(state["zizizoz_version"], "1.5.7.18");

    fs::remove(log);
    const auto resumed = box.home.run(args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const json result = json::parse(resumed.out);
    EXPECT_EQ(result["status"], "complete");
    ASSERT_EQ(result["steps"].size(), 7u);
    EXPECT_EQ(result["steps"][3]["id"], "upgrade-4-start");
    // The downtime's stop moment was printed by the killed run, so this one cannot measure it.
    EXPECT_EQ(result["downtime_seconds"], nullptr);
    EXPECT_EQ(slurp(cursor), "7");
    const std::string lines = slurp(log);
    EXPECT_TRUE(lines.substr(0, lines.find('\n'))
                    .ends_with(fmt::format(" upgrade 1.5.7.18 -> 1.5.7.20 (7 step(s), resumed at "
                                           "step 4) on instance {} through the command channel",
                                           provider_id_of(state, "instance"))))
        << lines;
    EXPECT_EQ(box.state()["zizizoz_version"], "1.5.7.20");
}

TEST(UpgradeCommand, ACopyOfTheStoresStateIsRunOnTheStoresOwnFile) {
    const Box box;
    const auto copy = box.dir.write("copy.json", slurp(box.state_path()));
    const auto failing = box.tape("copy-fails", [](MemoryProvider& cloud) {
        cloud.set_outcome("upgrade-2-stop", {1, "", "systemctl stop failed\n", "ssm:cmd-2"});
    });
    const auto stopped = box.run(
        {"--state", copy.string(), "--to", "1.5.7.20", "--yes", "--replay", failing.string()});
    EXPECT_EQ(stopped.status, 2);
    EXPECT_TRUE(stopped.err.starts_with(fmt::format(
        "dizazuzaviru: note: the record is written to the install's own state file, {}, not to "
        "{}\ndizazuzaviru: upgrade stopped at upgrade-2-stop (on the VM): exit 1; last line: ;",
        box.state_path().string(), copy.string())))
        << stopped.err;
    EXPECT_EQ(box.state()["upgrades"][0]["failed_step"], "upgrade-2-stop");
    EXPECT_EQ(slurp(copy).find("upgrades"), std::string::npos);

    // The copy is now older than the store's state: refused, nothing touched.
    const std::string stored = slurp(box.state_path());
    const auto refused = box.run(
        {"--state", copy.string(), "--to", "1.5.7.20", "--yes", "--replay", failing.string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("differs from the store's state of install"), std::string::npos);
    EXPECT_EQ(slurp(box.state_path()), stored);

    // The store's own file by a relative path is the same file: no note.
    const auto working = box.tape("copy-works", box_works);
    const auto done = run_tool({.args = {"upgrade", "--state", "state.json", "--to", "1.5.7.20",
                                         "--yes", "--replay", working.string(), "--json"},
                                .env = box.home.env(),
                                .cwd = box.home.install_dir(box.install).string()});
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(json::parse(done.out)["resumable"], false);
}

// A stopped upgrade names the command that resumes it on its screen and in its reason on
// standard error. Pasted into a shell as it stands, that command resumes the upgrade, also where
// the store's path holds a blank: the line names the installation, not the path. The provider is
// named by the environment here, so the line names no tape.
TEST(UpgradeCommand, TheResumeLineOfAStoppedUpgradeRunsWhenPastedIntoAShell) {
    const Box box("my store");
    ASSERT_NE(box.state_path().string().find(' '), std::string::npos);
    const auto failing = box.tape("stop-fails", [](MemoryProvider& cloud) {
        cloud.set_outcome("upgrade-2-stop", {1, "", "systemctl stop failed\n", "ssm:cmd-2"});
    });
    // Named by its state file, as an operator who knows only the path types it.
    const auto stopped = box.run(
        {"--state", box.state_path().string(), "--to", "1.5.7.20", "--yes"},
        {{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", failing.string()}});
    ASSERT_EQ(stopped.status, 2) << stopped.err;
    const std::string mark = "\n  stopped at upgrade-2-stop: ";
    const auto shown_at = stopped.out.find(mark);
    ASSERT_NE(shown_at, std::string::npos) << stopped.out;
    const auto from = shown_at + mark.size();
    const std::string on_screen = stopped.out.substr(from, stopped.out.find('\n', from) - from);
    const std::string rerun = "re-run `";
    const auto named_at = stopped.err.find(rerun);
    ASSERT_NE(named_at, std::string::npos) << stopped.err;
    const auto begins = named_at + rerun.size();
    const std::string in_reason =
        stopped.err.substr(begins, stopped.err.find('`', begins) - begins);
    EXPECT_EQ(on_screen,
              fmt::format("dizazuzaviru upgrade --state {} --to 1.5.7.20 --yes", box.install));
    EXPECT_EQ(in_reason, on_screen);

    // The line through a shell that finds the tool on its path, with a tape of the rest working
    // as the provider: the upgrade resumes at the failed step and completes.
    const auto working = box.tape("all-work", box_works);
    const char* path = std::getenv("PATH");
    const auto pasted = run_program(
        "/bin/sh",
        {.args = {"-c", on_screen},
         .env = box.home.env({{"PATH", fs::path(DIZAZUZAVIRU_BINARY).parent_path().string() + ":"
                                           + (path != nullptr ? path : "/usr/bin:/bin")},
                              {"DIZAZUZAVIRU_PROVIDER", "recorded"},
                              {"DIZAZUZAVIRU_RECORDING", working.string()}})});
    ASSERT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_TRUE(pasted.out.starts_with(
        fmt::format("upgrade 1.5.7.18 -> 1.5.7.20 on install {}: complete\n", box.install)))
        << pasted.out;
    EXPECT_EQ(box.state()["zizizoz_version"], "1.5.7.20");
}

// A swap that moved the prefixes and then could not write the box's marker: the record says the
// box is on the new release, no upgrade to another release starts (the state still names the old
// one, so a "newer" target could be older than what the box runs, and its swap would move the
// new release aside under the old one's name), and the same upgrade resumed completes.
TEST(UpgradeCommand, AnUpgradeStoppedPastTheSwapGoesOnOnlyToItsOwnTarget) {
    const Box box;
    const auto failing = box.tape("marker-fails", [](MemoryProvider& cloud) {
        box_works(cloud);
        cloud.set_outcome(
            "upgrade-3-swap",
            {1,
             "moved: /opt/zizizoz is now 1.5.7.20, the previous artifact at "
             "/opt/zizizoz.prev-1.5.7.18\nswap=moved\n",
             "bash: /etc/zizizoz/bootstrap-complete: Read-only file system\n"
             "dizazuzaviru-upgrade swap: FATAL: /etc/zizizoz/bootstrap-complete could not be "
             "written; the prefixes are swapped (/opt/zizizoz is 1.5.7.20): make it writable, then "
             "run this step again\n",
             "ssm:cmd-3"});
    });
    const auto stopped = box.run({"--state", box.install, "--to", "1.5.7.20", "--yes", "--replay",
                                  failing.string(), "--json"});
    EXPECT_EQ(stopped.status, 2);
    const json result = json::parse(stopped.out);
    EXPECT_EQ(result["failed_step"], "upgrade-3-swap");
    EXPECT_EQ(result["artifact_on_vm"], "1.5.7.20");
    EXPECT_NE(result["reason"].get<std::string>().find(
                  "the box is on ZizizOZ 1.5.7.20 (the NEW artifact: the swap is non-reversible)"),
              std::string::npos)
        << result["reason"];
    EXPECT_EQ(box.state()["zizizoz_version"], "1.5.7.18");

    // Another target, lower than the box's release though newer than the state's: refused by the
    // dry run and the run alike, naming the command that finishes the upgrade; nothing touched.
    const auto before = files_under(box.home.store.path());
    const std::string refusal = fmt::format(
        "dizazuzaviru: refused: install {0} cannot be upgraded: its upgrade 1.5.7.18 -> 1.5.7.20 "
        "is unfinished (failed at upgrade-3-swap; the box is on ZizizOZ 1.5.7.20), and no other "
        "upgrade starts before it completes; finish it with `dizazuzaviru upgrade --state {0} "
        "--to 1.5.7.20 --yes`; nothing was touched\n",
        box.install);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--state", box.install, "--to", "1.5.7.19"},
          std::vector<std::string>{"--state", box.install, "--to", "1.5.7.19", "--yes", "--replay",
                                   failing.string()}}) {
        SCOPED_TRACE(args.size());
        const auto r = box.run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal);
    }
    EXPECT_EQ(paths_changed(before, files_under(box.home.store.path())),
              std::vector<std::string>{});

    // The same upgrade again: the swap finds the moved prefixes and writes the marker.
    const auto resumed = box.tape("marker-written", [](MemoryProvider& cloud) {
        box_works(cloud);
        cloud.set_outcome("upgrade-3-swap",
                          {0,
                           "already moved: /opt/zizizoz is 1.5.7.20, the box's marker read "
                           "1.5.7.18\nswap=moved\nalready swapped: /opt/zizizoz is 1.5.7.20 (the "
                           "marker written again)\nswap=already\n",
                           "", "ssm:cmd-3b"});
    });
    const auto done = box.run({"--state", box.install, "--to", "1.5.7.20", "--yes", "--replay",
                               resumed.string(), "--json"});
    ASSERT_EQ(done.status, 0) << done.err;
    const json finished = json::parse(done.out);
    EXPECT_EQ(finished["status"], "complete");
    EXPECT_EQ(finished["steps"].size(), 7u);
    EXPECT_EQ(finished["steps"][2]["status"], "created");
    EXPECT_EQ(box.state()["zizizoz_version"], "1.5.7.20");
}

// Anything but a regular file at a box step's log path (a directory, a symbolic link, a named
// pipe) fails that step before it is sent: the box is not asked to do what the run could not
// record. The state records the refusal, and once the path is clear the same upgrade resumes
// there and completes.
TEST(UpgradeCommand, AWrongFileAtAStepsLogFailsTheStepBeforeItIsSent) {
    const Box box;
    const auto tape = box.tape("planted", box_works);
    const auto cursor = box.home.store.path() / "recorded-planted.cursor";
    const auto log =
        box.home.install_dir(box.install) / "upgrades" / "1.5.7.20" / "upgrade-3-swap.log";
    const auto apply_log = box.home.install_dir(box.install) / "apply.log";
    const auto sent = [&] {
        const std::string text = fs::exists(apply_log) ? slurp(apply_log) : std::string();
        return text.find("upgrade step 3 (upgrade-3-swap)") != std::string::npos;
    };
    const auto elsewhere = box.dir / "elsewhere.log";
    struct Planted {
        const char* kind;
        std::function<void()> plant;
    };
    const Planted planted[] = {
        {"a directory", [&] { fs::create_directories(log); }},
        {"a symbolic link",
         [&] {
             fs::create_directories(log.parent_path());
             fs::create_symlink(elsewhere, log);
         }},
        {"a named pipe",
         [&] {
             fs::create_directories(log.parent_path());
             ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         }},
    };
    const std::vector<std::string> args = {"--state", box.install, "--to",        "1.5.7.20",
                                           "--yes",   "--replay",  tape.string(), "--json"};
    for (const auto& p : planted) {
        SCOPED_TRACE(p.kind);
        p.plant();
        const auto r = box.run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        const json result = json::parse(r.out);
        EXPECT_EQ(result["failed_step"], "upgrade-3-swap");
        EXPECT_EQ(result["artifact_on_vm"], "1.5.7.18");
        ASSERT_EQ(result["steps"].size(), 3u);
        const json& step = result["steps"][2];
        EXPECT_EQ(step["status"], "failed");
        EXPECT_EQ(step["exit"], -1);
        EXPECT_EQ(step["log"], nullptr);
        EXPECT_EQ(step["reason"],
                  fmt::format("the step was not sent to the box: its log {}: {} stands where the "
                              "store writes this file, and the store writes only regular files; "
                              "nothing was touched (remove it, then run again)",
                              log.string(), p.kind));
        const json recorded = box.state()["upgrades"][0];
        EXPECT_EQ(recorded["status"], "failed");
        EXPECT_EQ(recorded["failed_step"], "upgrade-3-swap");
        // Fetch and stop went out, the swap did not.
        EXPECT_EQ(slurp(cursor), "2");
        EXPECT_FALSE(sent());
        EXPECT_FALSE(fs::exists(elsewhere));
        fs::remove_all(log);
    }
    const auto done = box.run(args);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(json::parse(done.out)["status"], "complete");
    EXPECT_EQ(slurp(cursor), "7");
    EXPECT_TRUE(sent());
    EXPECT_TRUE(fs::is_regular_file(log));
    EXPECT_EQ(box.state()["zizizoz_version"], "1.5.7.20");
}

// A state in the installation's directory that names another installation is refused, naming
// both, by the dry run and the run alike: the run would lock that installation and save its
// records over that installation's state.
TEST(UpgradeCommand, AStateThatNamesAnotherInstallIsRefusedAndNothingIsTouched) {
    const Box box;
    const auto working = box.tape("works", box_works);
    json planted = box.state();
    planted["install_id"] = "zizizoz-other1";
    std::ofstream(box.state_path()) << planted.dump(2);
    const auto before = files_under(box.home.store.path());
    const std::string refusal = fmt::format(
        "dizazuzaviru: {}: the state names install \"zizizoz-other1\" but lies in the directory "
        "of install \"{}\"; it was not used and nothing was touched\n",
        box.state_path().string(), box.install);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--state", box.install, "--to", "1.5.7.20", "--json"},
          std::vector<std::string>{"--state", box.install, "--to", "1.5.7.20", "--yes", "--replay",
                                   working.string(), "--json"}}) {
        SCOPED_TRACE(args.size());
        const auto r = box.run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal);
    }
    EXPECT_EQ(files_under(box.home.store.path()), before);
}

} // namespace
} // namespace dizazuzaviru::testkit::upgrade_test
