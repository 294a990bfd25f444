/*
 * These tests follow a recording from the command flags to the tape on disk. check_tape_flags
 * compares the two paths, start_recording wraps a provider in a recorder that may continue an
 * existing tape, the provider calls are made through that recorder, and save_recording writes the
 * result with a plan and a line on its origin. A MemoryProvider stands in for the cloud and a
 * TestClock fixes the time, so texts can be compared exactly. The last test feeds a replayed tape
 * back through the same path.
 */
#include "base/clock.hpp"
#include "base/env.hpp"
#include "support/memory_provider.hpp"
#include "support/tempdir.hpp"
#include "support/write_limit.hpp"
#include "tapes/recording.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace dizazuzaviru::apply::recording_test {
namespace {

using nlohmann::json;
using resources::Kind;
using testkit::MemoryProvider;

// start_recording is given this id and accepts an existing tape only if the install_id in the
// tape's plan matches it.
constexpr const char* install = "zizizoz-1a2b3c";

// The install_id decides whether a later run may continue the tape; the token_seed is also copied
// into the tape's own field of that name.
json plan_of(std::string_view id) {
    return json{{"schema", "plan/v1"}, {"install_id", id}, {"token_seed", "seed"}};
}

resources::Step sg_step() {
    resources::Step s;
    s.id = "sg";
    s.kind = Kind::security_group;
    return s;
}

// Paths are compared component by component without consulting the disk; none of these files
// exists. Doubled separators and an inner "." make no difference, while a leading "." and ".."
// count as components, so a/../a/t.json and a/t.json differ.
TEST(TapeFlags, RefusesRecordAndReplayNamingOneTape) {
    struct Case {
        const char* record;
        const char* replay;
        bool refused;
    };
    constexpr Case cases[] = {
        {"t.json", "t.json", true},       {"a//t.json", "a/t.json", true},
        {"a/./t.json", "a/t.json", true}, {"/x/t.json", "/x//t.json", true},
        {"./t.json", "t.json", false},    {"a/../a/t.json", "a/t.json", false},
        {"a/t.json", "b/t.json", false},  {"/t.json", "t.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " / " + c.replay);
        auto checked =
            check_tape_flags(std::filesystem::path(c.record), std::filesystem::path(c.replay));
        ASSERT_EQ(!checked.has_value(), c.refused);
        if (c.refused) {
            // The message repeats the --record path as it was typed, for example a//t.json, not in
            // a normalised form.
            EXPECT_EQ(checked.error().message(),
                      fmt::format("--record is not valid: --record and --replay name the same "
                                  "tape {}; record into a new file",
                                  c.record));
        }
    }
    // With only one of the two flags there is nothing to compare, so the check passes.
    EXPECT_TRUE(check_tape_flags(std::filesystem::path("t.json"), std::nullopt).has_value());
    EXPECT_TRUE(check_tape_flags(std::nullopt, std::filesystem::path("t.json")).has_value());
}

// Only the exact text "live" goes without the "(dizazuzaviru --record)" suffix; "Live" is kept as
// written but gets it. An unset variable and a value that is not UTF-8 both read as "replay".
TEST(Recording, RecordedFromSaysWhatAnsweredAndWhen) {
    clock::TestClock clock; // 2023-11-14T22:13:20Z
    EXPECT_EQ(recorded_from(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "live"}}), clock),
              "live 2023-11-14T22:13:20Z");
    EXPECT_EQ(recorded_from(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "recorded"}}), clock),
              "recorded 2023-11-14T22:13:20Z (dizazuzaviru --record)");
    EXPECT_EQ(recorded_from(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "Live"}}), clock),
              "Live 2023-11-14T22:13:20Z (dizazuzaviru --record)");
    EXPECT_EQ(recorded_from(env::from_map({}), clock),
              "replay 2023-11-14T22:13:20Z (dizazuzaviru --record)");
    EXPECT_EQ(recorded_from(env::from_map({{"DIZAZUZAVIRU_PROVIDER", "\xff"}}), clock),
              "replay 2023-11-14T22:13:20Z (dizazuzaviru --record)");
}

// Two commands recording into one tape: the second continues it, and a failed save of a third
// leaves the two runs' calls whole.
TEST(Recording, AContinuedTapeKeepsEarlierRunsAndAFailedSaveLosesNone) {
    testkit::TempDir dir;
    clock::TestClock clock;
    const auto env = env::from_map({{"DIZAZUZAVIRU_PROVIDER", "live"}});
    const auto path = dir / "tapes/apply-then-teardown.json";
    MemoryProvider memory;

    {
        // The first run: a new file, two calls, then a stop (the engine step failed).
        auto recorder = start_recording(path, memory, install);
        ASSERT_TRUE(recorder.has_value()) << recorder.error().message();
        // Calls have to go through the recorder rather than to memory directly, since only then do
        // they land on the tape. This probe and the create below are the two calls counted later.
        ASSERT_TRUE(recorder->probe_by_token(Kind::security_group, "tok-sg").has_value());
        ASSERT_TRUE(recorder
                        ->create(sg_step(), json::object(), "tok-sg",
                                 resources::tags(install, "sg", "tok-sg"))
                        .has_value());
        // Calls are held in the recorder until this save; the tape file does not exist before it.
        ASSERT_TRUE(save_recording(*recorder, path, plan_of(install), env, clock).has_value());
    }
    auto first = recorded::Tape::load(path);
    ASSERT_TRUE(first.has_value()) << first.error();
    // The scenario is taken from the file name without its extension.
    EXPECT_EQ(first->scenario, "apply-then-teardown");
    EXPECT_EQ(first->recorded_from, "live 2023-11-14T22:13:20Z");
    EXPECT_EQ(first->token_seed, "seed");
    ASSERT_EQ(first->calls.size(), 2u);

    // The hour makes the two runs distinguishable: 22:13:20 becomes 23:13:20 in the recorded_from
    // line.
    clock.advance(std::chrono::hours(1));
    {
        // The second run continues the tape of the same install.
        auto recorder = start_recording(path, std::make_unique<MemoryProvider>(), install);
        ASSERT_TRUE(recorder.has_value()) << recorder.error().message();
        // The recorder starts with the two calls already on the tape, so saving it writes old and
        // new calls together rather than appending to the file.
        EXPECT_EQ(recorder->calls().size(), 2u);
        ASSERT_TRUE(recorder->list_by_tag(install).has_value());
        ASSERT_TRUE(save_recording(*recorder, path, plan_of(install), env::from_map({}), clock)
                        .has_value());
    }
    auto second = recorded::Tape::load(path);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->calls.size(), 3u);
    // Earlier calls must keep their content and their place, with the new one after them.
    EXPECT_EQ(second->calls[0], first->calls[0]);
    EXPECT_EQ(second->calls[1], first->calls[1]);
    EXPECT_EQ(second->calls[2].call, "list-by-tag");
    // A tape has a single recorded_from line, and it describes the latest save: the second run had
    // an empty environment, so "live" from the first run is gone.
    EXPECT_EQ(second->recorded_from, "replay 2023-11-14T23:13:20Z (dizazuzaviru --record)");
    const std::string before = testkit::slurp(path);

    {
        auto recorder = start_recording(path, memory, install);
        ASSERT_TRUE(recorder.has_value());
        ASSERT_TRUE(recorder->probe_by_id(Kind::instance, "i-1").has_value());
        // The lambda confines the write limit to the save; it is lifted on return, before the
        // checks run.
        auto saved = [&] {
            testkit::WriteLimit full(0);
            return save_recording(*recorder, path, plan_of(install), env, clock);
        }();
        ASSERT_FALSE(saved.has_value());
        EXPECT_TRUE(std::holds_alternative<error::Error::Context2>(saved.error().value()));
        // The path is expected twice: once from the tape's own save error and once from the
        // context that save_recording puts around it.
        EXPECT_EQ(saved.error().message().rfind(path.string() + ": " + path.string() + ": ", 0), 0u)
            << saved.error().message();
    }
    EXPECT_EQ(testkit::slurp(path), before);
}

TEST(Recording, RefusesATapeOfAnotherInstallOrNoTapeAtAll) {
    testkit::TempDir dir;
    clock::TestClock clock;
    MemoryProvider memory;
    const auto other = dir / "other.json";
    {
        // A recorder built directly skips the install check of start_recording, which makes it
        // easy to lay down a tape with a foreign id. It holds no calls, and such a tape is still
        // valid.
        recorded::Recorder recorder(memory);
        ASSERT_TRUE(
            save_recording(recorder, other, plan_of("zizizoz-999999"), env::from_map({}), clock)
                .has_value());
    }
    auto refused = start_recording(other, std::make_unique<MemoryProvider>(), install);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              fmt::format("--record is not valid: {} is a tape of install \"zizizoz-999999\", not "
                          "\"zizizoz-1a2b3c\"; record into a new file",
                          other.string()));

    const auto planless = dir / "planless.json";
    {
        recorded::Recorder recorder(memory);
        // A null plan is left out of the file, so the tape names no install. start_recording then
        // reports the install as "" and refuses it like a foreign one.
        ASSERT_TRUE(save_recording(recorder, planless, nullptr, env::from_map({}), clock));
    }
    auto no_plan = start_recording(planless, memory, install);
    ASSERT_FALSE(no_plan.has_value());
    EXPECT_NE(no_plan.error().message().find("is a tape of install \"\", not"), std::string::npos);

    const auto junk = dir.write("junk.json", "not json");
    auto unreadable = start_recording(junk, memory, install);
    ASSERT_FALSE(unreadable.has_value());
    // An unreadable tape is refused rather than overwritten: the load error is placed between the
    // flag's name and a hint on what --record accepts.
    EXPECT_EQ(unreadable.error().message().rfind(
                  "--record is not valid: " + junk.string() + ": not a tape: ", 0),
              0u);
    EXPECT_NE(unreadable.error().message().find("; --record continues a tape or starts a new file"),
              std::string::npos);
    // Nothing was written by the refusals.
    EXPECT_EQ(testkit::slurp(junk), "not json");
}

// A recorded apply replayed by the next command, whose own run is recorded again into a new
// tape: the replayer can itself be recorded, and a replayed run says so.
TEST(Recording, AReplayedRunCanBeRecordedAgain) {
    testkit::TempDir dir;
    clock::TestClock clock;
    MemoryProvider memory;
    const auto live = dir / "live.json";
    {
        auto recorder = start_recording(live, memory, install);
        ASSERT_TRUE(recorder.has_value());
        ASSERT_TRUE(recorder->probe_by_id(Kind::instance, "i-1").has_value());
        ASSERT_TRUE(save_recording(*recorder, live, plan_of(install),
                                   env::from_map({{"DIZAZUZAVIRU_PROVIDER", "live"}}), clock));
    }
    // Recording and replaying at once is allowed as long as the two flags name different tapes.
    ASSERT_TRUE(check_tape_flags(dir / "again.json", live).has_value());
    auto replayer = recorded_provider(provider::Cloud::aws, dir / "store", live);
    ASSERT_TRUE(replayer.has_value());
    // The replayer is moved into the recorder, which owns it from here on; *replayer must not be
    // used afterwards.
    auto recorder = start_recording(dir / "again.json", std::move(*replayer), install);
    ASSERT_TRUE(recorder.has_value());
    // This repeats the one call on the live tape with the same kind and id, so the replayer has a
    // matching entry to answer from.
    ASSERT_TRUE(recorder->probe_by_id(Kind::instance, "i-1").has_value());
    ASSERT_TRUE(
        save_recording(*recorder, dir / "again.json", plan_of(install), env::from_map({}), clock));
    auto again = recorded::Tape::load(dir / "again.json");
    ASSERT_TRUE(again.has_value());
    // The calls must be equal in full, replies included, so nothing is lost or altered by a second
    // recording. Only the origin differs: the empty environment gives "replay".
    EXPECT_EQ(again->calls, recorded::Tape::load(live)->calls);
    EXPECT_EQ(again->recorded_from.rfind("replay ", 0), 0u);
}

} // namespace
} // namespace dizazuzaviru::apply::recording_test
