// The tapes that ship with the tool (tapes/ in the source tree, share/dizazuzaviru/tapes/ once
// installed): each is recorded here, in-process, from the engine around the in-memory cloud,
// and must be exactly what is shipped; the built binary replaying it must print the same
// documents and end with the same exit statuses as the recorded runs. Then what a replay
// refuses through the binary, and the tape a stopped run leaves when it records.
//
// After a change to the engine's calls, write the tapes again with
//   DIZAZUZAVIRU_WRITE_TAPES=1 ./build/tests/dizazuzaviru_tests --gtest_filter='ShippedTapes.*'
#include "apply/engine.hpp"
#include "apply/recorded_recorder.hpp"
#include "apply/recorded_tape.hpp"
#include "apply/recording.hpp"
#include "base/env.hpp"
#include "support/memory_provider.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::testkit {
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
};

// The scenario's commands run in-process, as the binary runs them, around the in-memory cloud
// and recorded: the tape and what each command would print. The store is made at `root` and
// emptied afterwards, so that the binary given the same store prints the same paths.
Recording record(const Scenario& s, const fs::path& root) {
    clock::TestClock clock;
    apply::state::Store store(root, clock);
    MemoryProvider cloud;
    apply::recorded::Recorder recorder(cloud);
    const json plan = plan_of(s);
    const std::string install = install_of(plan);
    Recording out;
    for (const auto& command : s.commands) {
        apply::Engine engine(recorder, store);
        std::expected<json, error::Error> result;
        switch (command.verb) {
        case Verb::apply:
            result = engine.apply(plan, {.kill_after = command.kill_after});
            break;
        case Verb::resume: {
            auto saved = store.load_plan(install);
            EXPECT_TRUE(saved) << saved.error().message();
            result = engine.apply(saved ? *saved : json(), {});
            break;
        }
        case Verb::teardown: {
            auto state = store.load_state(install);
            EXPECT_TRUE(state && *state);
            result = engine.teardown(state && *state ? apply::state::to_json(**state) : json(),
                                     {.confirm = install});
            break;
        }
        }
        out.printed.push_back(printed_of(command.verb, result));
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

struct Store {
    TempDir home;
    TempDir store;

    Outcome run(std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> more = {}) const {
        std::map<std::string, std::optional<std::string>> env = {
            {"HOME", home.path().string()},
            {"DIZAZUZAVIRU_HOME", store.path().string()},
            {"DIZAZUZAVIRU_PROVIDER", std::nullopt},
            {"DIZAZUZAVIRU_RECORDING", std::nullopt},
            {"DIZAZUZAVIRU_KILL_AFTER", std::nullopt},
            {"AWS_EC2_METADATA_DISABLED", "true"},
        };
        for (auto& [k, v] : more) {
            env[k] = v;
        }
        return run_tool({.args = std::move(args), .env = std::move(env)});
    }
};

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
        const auto recording = record(s, h.store.path());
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
        }
        EXPECT_EQ(slurp(h.store.path() / ("recorded-" + s.tape + ".cursor")),
                  std::to_string(recording.tape.calls.size()));
        // Every shipped scenario ends torn down.
        const json state =
            json::parse(slurp(h.store.path() / "installs" / install_of(plan_of(s)) / "state.json"));
        for (const auto& r : state["resources"]) {
            EXPECT_EQ(r["status"], "deleted") << r.dump();
        }
    }
}

} // namespace
} // namespace dizazuzaviru::testkit
