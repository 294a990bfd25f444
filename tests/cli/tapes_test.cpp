// The tapes that ship with the tool (tapes/ in the source tree, share/dizazuzaviru/tapes/ once
// installed): each is recorded here, in-process, from the engine around the in-memory cloud,
// and must be exactly what is shipped; the built binary replaying it must print the same
// documents and end with the same exit statuses as the recorded runs. Then what a replay
// refuses through the binary, and the tape a stopped run leaves when it records.
//
// After a change to the engine's calls, write the tapes again with
//   DIZAZUZAVIRU_WRITE_TAPES=1 ./build/tests/dizazuzaviru_tests --gtest_filter='ShippedTapes.*'
#include "apply/engine.hpp"
#include "base/env.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/memory_provider.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"
#include "tapes/recorded_tape.hpp"
#include "tapes/recording.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace dizazuzaviru::testkit::tapes_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path shipped = fs::path(DIZAZUZAVIRU_SOURCE_DIR) / "tapes";

enum class Verb { apply, resume, teardown };

struct Command {
    Verb verb;
    // DIZAZUZAVIRU_KILL_AFTER of an apply that is to stop part-way.
    std::optional<std::uint64_t> kill_after = {};
};

struct Scenario {
    std::string tape;
    std::string plan;
    std::vector<Command> commands;
};

// Every shipped tape, with the plan it replays and the commands it holds, in order.
const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"shape-a", "shape-a-plan.json", {{Verb::apply}, {Verb::teardown}}},
        {"shape-b", "shape-b-plan.json", {{Verb::apply}, {Verb::teardown}}},
        {"shape-b-stopped",
         "shape-b-plan.json",
         {{Verb::apply, 6}, {Verb::resume}, {Verb::teardown}}},
    };
    return all;
}

json plan_of(const Scenario& s) {
    return json::parse(slurp(shipped / s.plan));
}

std::string install_of(const json& plan) {
    return plan["install_id"].get<std::string>();
}

// What one command printed and how it ended.
struct Printed {
    int status = 0;
    // The document on standard output; null when the command printed none.
    json document;
    std::string err;
};

// How the binary ends a command whose engine step returned `result`: the document printed and
// exit 2 with a line on standard error when the run stopped part-way; no document and the
// error's line when there is no result.
Printed printed_of(Verb verb, const std::expected<json, error::Error>& result) {
    if (!result) {
        return {2, nullptr, fmt::format("dizazuzaviru: {}\n", result.error().message())};
    }
    const json& doc = *result;
    if (verb != Verb::teardown && doc["resumable"] == json(true)) {
        return {2, doc,
                fmt::format("dizazuzaviru: apply stopped at {}; {}\n",
                            doc["outputs"]["failed_step"].get<std::string>(),
                            doc["resume_command"].get<std::string>())};
    }
    if (verb == Verb::teardown && doc["complete"] == json(false)) {
        return {2, doc,
                fmt::format("dizazuzaviru: teardown stopped; {}\n",
                            doc["resume_command"].get<std::string>())};
    }
    return {0, doc, ""};
}

struct Recording {
    apply::recorded::Tape tape;
    std::vector<Printed> printed;
    // The number of calls taped when each command had returned: where the replay cursor must
    // stand after it.
    std::vector<std::size_t> cursor_after;
};

// The scenario's commands run in-process, as the binary runs them, around the in-memory cloud
// and recorded: the tape and what each command would print. The store is made at `root` and
// emptied afterwards, so that the binary given the same store prints the same paths. The lines
// a stopped run prints repeat `provider_options`, as the binary's lines repeat its tape options.
Recording record(const Scenario& s, const fs::path& root,
                 const std::string& provider_options = {}) {
    clock::TestClock clock;
    apply::state::Store store(root, clock);
    MemoryProvider cloud;
    apply::recorded::Recorder recorder(cloud);
    const json plan = plan_of(s);
    const std::string install = install_of(plan);
    Recording out;
    for (const auto& command : s.commands) {
        apply::Engine engine(recorder, store);
        engine.repeat_provider_options(provider_options);
        std::expected<json, error::Error> result;
        switch (command.verb) {
        case Verb::apply:
            result = engine.apply(testkit::typed(plan), {.kill_after = command.kill_after});
            break;
        case Verb::resume: {
            auto saved = store.load_plan(install);
            EXPECT_TRUE(saved) << saved.error().message();
            result = engine.apply(saved ? *saved : apply::plan_file::Plan{}, {});
            break;
        }
        case Verb::teardown: {
            auto state = store.load_state(install);
            EXPECT_TRUE(state && *state);
            result = engine.teardown(state && *state ? **state : apply::state::State{},
                                     {.confirm = install});
            break;
        }
        }
        out.printed.push_back(printed_of(command.verb, result));
        out.cursor_after.push_back(recorder.tape("", "", nullptr).calls.size());
    }
    const auto from =
        apply::recorded_from(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "memory"}}), clock);
    out.tape = recorder.tape(s.tape, from, plan);
    for (const auto& entry : fs::directory_iterator(root)) {
        fs::remove_all(entry.path());
    }
    return out;
}

std::vector<std::string> args_of(const Scenario& s, const Command& command, const fs::path& tapes) {
    const fs::path tape = tapes / (s.tape + ".json");
    const std::string install = install_of(plan_of(s));
    switch (command.verb) {
    case Verb::apply:
        return {"apply", (tapes / s.plan).string(), "--replay", tape.string(), "--json"};
    case Verb::resume:
        return {"apply", "--resume", install, "--replay", tape.string(), "--json"};
    case Verb::teardown:
        return {"teardown", install, "--confirm", install, "--replay", tape.string(), "--json"};
    }
    return {};
}

// A throw-away home and store for the binary's runs.
using Store = testkit::Home;

// The document as printed, without the one member that is the run's own (its wall time).
json comparable(json doc) {
    if (doc.is_object() && doc.contains("elapsed_seconds")) {
        EXPECT_TRUE(doc["elapsed_seconds"].is_number());
        EXPECT_GE(doc["elapsed_seconds"].get<double>(), 0.0);
        doc.erase("elapsed_seconds");
    }
    return doc;
}

TEST(ShippedTapes, AreWhatTheEngineRecordsAroundTheMemoryCloud) {
    const bool write = std::getenv("DIZAZUZAVIRU_WRITE_TAPES") != nullptr;
    for (const auto& s : scenarios()) {
        SCOPED_TRACE(s.tape);
        const TempDir scratch;
        const auto recording = record(s, scratch.path());
        const fs::path path = shipped / (s.tape + ".json");
        if (write) {
            ASSERT_TRUE(recording.tape.save(path));
            continue;
        }
        auto tape = apply::recorded::Tape::load(path);
        ASSERT_TRUE(tape) << tape.error();
        EXPECT_EQ(tape->scenario, s.tape);
        EXPECT_EQ(tape->cloud, "aws");
        EXPECT_EQ(tape->plan, plan_of(s));
        // The calls are compared as the file holds them, so a change in the engine's calls
        // shows here first; write the tapes again (see the top of this file) and review them.
        EXPECT_EQ(render(*tape), render(recording.tape))
            << path << " is not what the engine records now";
    }
}

// Each shipped tape replayed by the binary, command by command with the cursor carried in the
// store between them, prints the documents the recorded runs returned and ends each command
// with their exit status; the last command leaves the cursor at the tape's end.
TEST(ShippedTapes, ReplayThroughTheBinaryReproducesEveryDocumentAndStatus) {
    for (const auto& s : scenarios()) {
        SCOPED_TRACE(s.tape);
        const Store h;
        const auto recording =
            record(s, h.store.path(), " --replay " + (shipped / (s.tape + ".json")).string());
        for (std::size_t i = 0; i < s.commands.size(); ++i) {
            const auto& command = s.commands[i];
            const auto& want = recording.printed[i];
            const auto args = args_of(s, command, shipped);
            SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
            std::map<std::string, std::optional<std::string>> env;
            if (command.kill_after) {
                env["DIZAZUZAVIRU_KILL_AFTER"] = std::to_string(*command.kill_after);
            }
            const auto got = h.run(args, env);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.err, want.err);
            if (want.document.is_null()) {
                EXPECT_EQ(got.out, "");
            } else {
                ASSERT_FALSE(got.out.empty()) << got.err;
                EXPECT_EQ(comparable(json::parse(got.out)), comparable(want.document));
            }
            // The cursor carries the position to the next command.
            EXPECT_EQ(slurp(h.store.path() / ("recorded-" + s.tape + ".cursor")),
                      std::to_string(recording.cursor_after[i]));
        }
        EXPECT_EQ(recording.cursor_after.back(), recording.tape.calls.size());
        // Every shipped scenario ends torn down.
        const json state =
            json::parse(slurp(h.store.path() / "installs" / install_of(plan_of(s)) / "state.json"));
        for (const auto& r : state["resources"]) {
            EXPECT_EQ(r["status"], "deleted") << r.dump();
        }
    }
}

const Scenario& scenario(const std::string& tape) {
    for (const auto& s : scenarios()) {
        if (s.tape == tape) {
            return s;
        }
    }
    throw std::logic_error("no scenario " + tape);
}

std::string compact(const json& value) {
    return value.dump();
}

// What a replay refuses, through the binary: a call the tape does not hold at the cursor stops
// the command at once, exit 2, naming the call asked for and the call taped there; the cursor
// stays where it was, so the same command with the right plan could go on.
TEST(TapeReplay, RefusesEveryCallTheTapeDoesNotHoldAtItsCursor) {
    const auto& s = scenario("shape-b");
    const json plan = plan_of(s);
    const auto tape = apply::recorded::Tape::load(shipped / "shape-b.json");
    ASSERT_TRUE(tape) << tape.error();
    const auto& calls = tape->calls;
    const auto call_text = [&](std::size_t n) {
        const auto& c = calls[n - 1];
        return fmt::format("{} {} {}", c.call, apply::recorded::kind_text(c.kind), c.key);
    };
    const auto token = [&](std::size_t i) {
        return plan["resources"][i]["client_token"].get<std::string>();
    };
    const std::string volume_token = token(6);
    std::size_t volume_create = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].call == "create" && calls[i].key == volume_token) {
            volume_create = i + 1;
        }
    }
    ASSERT_NE(volume_create, 0u);

    struct Case {
        std::string name;
        json plan;
        // The cursor file's text before the run; none for no file.
        std::optional<std::string> cursor;
        std::string err;
        // Where the cursor stands afterwards; none when no call was replayed and there was no
        // file (it is made by the first replayed call).
        std::optional<std::size_t> cursor_after;
    };
    std::vector<Case> cases;
    {
        // 68.0 is not 68: only the parameters differ, and the taped ones are shown.
        json p = plan;
        p["resources"][6]["parameters"]["size_gb"] = 68.0;
        cases.push_back(
            {"a parameter of another number form", p, std::nullopt,
             fmt::format("dizazuzaviru: create: recorded provider: unrecorded call {}: call #{} "
                         "of the tape aws/shape-b is {} with parameters {}\n",
                         call_text(volume_create), volume_create, call_text(volume_create),
                         compact(calls[volume_create - 1].params)),
             volume_create - 1});
    }
    {
        // The bucket asked for before the security group the tape made first (after the
        // fresh apply's listing, which the tape holds first).
        json p = plan;
        std::swap(p["resources"][0], p["resources"][1]);
        cases.push_back({"steps out of order", p, std::nullopt,
                         fmt::format("dizazuzaviru: probe-by-token: recorded provider: unrecorded "
                                     "call probe-by-token bucket {}: call #2 of the tape "
                                     "aws/shape-b is {}\n",
                                     token(1), call_text(2)),
                         1});
    }
    {
        // Another plan's tokens.
        json p = plan;
        p["resources"][0]["client_token"] = "zizizoz-5516ec-security-group-" + std::string(32, '0');
        cases.push_back(
            {"a token the tape never saw", p, std::nullopt,
             fmt::format("dizazuzaviru: probe-by-token: recorded provider: unrecorded "
                         "call probe-by-token security-group {}: call #2 of the tape "
                         "aws/shape-b is {}\n",
                         p["resources"][0]["client_token"].get<std::string>(), call_text(2)),
             1});
    }
    // A cursor left by other commands: the plan's first call is compared with call #3.
    cases.push_back({"a cursor past the plan's first call", plan, "2",
                     fmt::format("dizazuzaviru: probe-by-token: recorded provider: unrecorded call "
                                 "probe-by-token security-group {}: call #3 of the tape "
                                 "aws/shape-b is {}\n",
                                 token(0), call_text(3)),
                     2});
    // A tape replayed to its end has nothing more to answer.
    cases.push_back(
        {"a tape at its end", plan, std::to_string(calls.size()),
         fmt::format(
             "dizazuzaviru: probe-by-token: recorded provider: unrecorded call "
             "probe-by-token security-group {}: the tape aws/shape-b ends after {} call(s); "
             "this would be call #{}\n",
             token(0), calls.size(), calls.size() + 1),
         calls.size()});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Store h;
        const TempDir dir;
        const auto plan_path = dir.write("plan.json", c.plan.dump());
        const auto cursor = h.store.path() / "recorded-shape-b.cursor";
        if (c.cursor) {
            std::ofstream(cursor) << *c.cursor;
        }
        const auto r = h.run({"apply", plan_path.string(), "--replay",
                              (shipped / "shape-b.json").string(), "--json"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        if (c.cursor_after) {
            EXPECT_EQ(slurp(cursor), std::to_string(*c.cursor_after));
        } else {
            EXPECT_FALSE(fs::exists(cursor));
        }
    }
}

// A tape recorded before a fresh apply first listed what stands under its install id holds no
// listing before its first probe: the replay goes on from that probe, and makes nothing.
TEST(TapeReplay, ATapeFromBeforeTheFreshApplysListingStillReplays) {
    auto text = json::parse(slurp(shipped / "shape-b.json"));
    ASSERT_EQ(text["calls"][0]["call"], "list-by-tag");
    text["calls"].erase(0);
    const TempDir dir;
    const auto older = dir.write("older.json", text.dump(2));
    const Store h;
    const auto applied = h.run(
        {"apply", (shipped / "shape-b-plan.json").string(), "--replay", older.string(), "--json"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    for (const auto& row : json::parse(applied.out)["resources"]) {
        EXPECT_EQ(row["status"], "created") << row;
    }
    // The apply replayed every call up to the teardown's listing.
    std::size_t applied_calls = 0;
    while (applied_calls < text["calls"].size()
           && text["calls"][applied_calls]["call"] != "list-by-tag") {
        ++applied_calls;
    }
    EXPECT_EQ(slurp(h.store.path() / "recorded-older.cursor"), std::to_string(applied_calls));
}

// A run stopped by DIZAZUZAVIRU_KILL_AFTER under --record leaves a tape of exactly the calls
// it made, the stopping change the last; the resume and the teardown continue that tape, which
// ends up call for call the tape it was replayed from.
TEST(TapeRecording, AStoppedRunsTapeHoldsItsCallsAndTheNextCommandsContinueIt) {
    const auto& s = scenario("shape-b-stopped");
    const auto source = apply::recorded::Tape::load(shipped / "shape-b-stopped.json");
    ASSERT_TRUE(source) << source.error();
    const Store h;
    const auto recording = record(s, h.store.path());
    const TempDir dir;
    const auto taped = dir / "killed.json";
    for (std::size_t i = 0; i < s.commands.size(); ++i) {
        const auto& command = s.commands[i];
        auto args = args_of(s, command, shipped);
        args.insert(args.end(), {"--record", taped.string()});
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        std::map<std::string, std::optional<std::string>> env;
        if (command.kill_after) {
            env["DIZAZUZAVIRU_KILL_AFTER"] = std::to_string(*command.kill_after);
        }
        const auto got = h.run(args, env);
        EXPECT_EQ(got.status, recording.printed[i].status) << got.err;
        auto tape = apply::recorded::Tape::load(taped);
        ASSERT_TRUE(tape) << tape.error();
        ASSERT_EQ(tape->calls.size(), recording.cursor_after[i]);
        EXPECT_TRUE(std::equal(tape->calls.begin(), tape->calls.end(), source->calls.begin()));
        EXPECT_EQ(tape->scenario, "killed");
        EXPECT_TRUE(tape->recorded_from.starts_with("replay ")) << tape->recorded_from;
        EXPECT_TRUE(tape->recorded_from.ends_with(" (dizazuzaviru --record)"));
        EXPECT_EQ(tape->plan["install_id"], install_of(plan_of(s)));
        if (command.kill_after) {
            // The stopping change is the last call taped.
            EXPECT_EQ(tape->calls.back().call, "create");
            EXPECT_EQ(tape->calls.back().kind, apply::resources::Kind::instance);
            std::size_t creates = 0;
            for (const auto& c : tape->calls) {
                creates += c.call == "create" ? 1 : 0;
            }
            EXPECT_EQ(creates, *command.kill_after);
        }
    }
}

// Tapes and replay cursors are read like every other document: a file that is not a regular
// one (a device that never ends, a pipe nobody writes, a link in the store) or a tape past the
// tapes' limit is refused at once by what it is, in the reader's own words, whichever command
// and setting names it; nothing is replayed and the store gains nothing but what it had.
TEST(TapeReplay, OnlyRegularFilesWithinTheirLimitAreReadAsTapesOrCursors) {
    const auto plan_path = (shipped / "shape-b-plan.json").string();
    const auto tape = (shipped / "shape-b.json").string();
    const TempDir dir;
    const auto fifo = dir / "pipe.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Sparse: past the limit by one byte, and costing no disk.
    const auto huge = dir / "huge.json";
    std::ofstream(huge).close();
    fs::resize_file(huge, apply::recorded::max_tape_bytes + 1);
    const std::string pipe_refusal = "a named pipe (FIFO) is not read: only regular files are";
    const std::string none = "; nothing was created or removed\n";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        Store::Env env;
        // Plants something in the store before the run.
        std::function<void(const Store&)> plant;
        std::string err;
    };
    const auto cursor = [](const Store& h) { return h.store.path() / "recorded-shape-b.cursor"; };
    const std::vector<Case> cases = {
        {"a device as the tape",
         {"apply", plan_path, "--replay", "/dev/zero", "--json"},
         {},
         {},
         "dizazuzaviru: no provider: /dev/zero: a character device is not read: only regular "
         "files are"
             + none},
        {"a pipe as the tape",
         {"apply", plan_path, "--replay", fifo.string(), "--json"},
         {},
         {},
         fmt::format("dizazuzaviru: no provider: {}: {}{}", fifo.string(), pipe_refusal, none)},
        {"a pipe as the census's tape",
         {"census", "zizizoz-5516ec", "--cloud", "aws", "--replay", fifo.string()},
         {},
         {},
         fmt::format("dizazuzaviru: no provider: {}: {}{}", fifo.string(), pipe_refusal, none)},
        {"a pipe as the recording the environment names",
         {"census", "zizizoz-5516ec", "--cloud", "aws"},
         {{"DIZAZUZAVIRU_PROVIDER", "recorded"}, {"DIZAZUZAVIRU_RECORDING", fifo.string()}},
         {},
         fmt::format("dizazuzaviru: no provider: {}: {}{}", fifo.string(), pipe_refusal, none)},
        {"a tape past the limit",
         {"apply", plan_path, "--replay", huge.string(), "--json"},
         {},
         {},
         fmt::format("dizazuzaviru: no provider: {}: the file is larger than 8 MiB, the most "
                     "this tool reads of one document; nothing of it was used{}",
                     huge.string(), none)},
        {"a pipe as the cursor",
         {"apply", plan_path, "--replay", tape, "--json"},
         {},
         [&](const Store& h) { ASSERT_EQ(::mkfifo(cursor(h).c_str(), 0600), 0); },
         ""},
        {"a link as the cursor",
         {"apply", plan_path, "--replay", tape, "--json"},
         {},
         [&](const Store& h) {
             fs::create_directories(h.store.path());
             fs::create_symlink(dir / "elsewhere.cursor", cursor(h));
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Store h;
        if (c.plant) {
            c.plant(h);
        }
        const auto r = h.run(c.args, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            const std::string why = fs::is_symlink(cursor(h))
                                        ? "a symbolic link is not read: only regular files are"
                                        : pipe_refusal;
            EXPECT_EQ(r.err, fmt::format("dizazuzaviru: no provider: {}: {}{}", cursor(h).string(),
                                         why, none));
        }
        EXPECT_FALSE(fs::exists(h.store.path() / "installs")) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere.cursor"));
}

} // namespace
} // namespace dizazuzaviru::testkit::tapes_test
