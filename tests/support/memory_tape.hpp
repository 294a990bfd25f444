// Tapes recorded in-process around the in-memory cloud, for the binary to replay.
#pragma once

#include "apply/engine.hpp"
#include "base/clock.hpp"
#include "support/memory_provider.hpp"
#include "support/tempdir.hpp"
#include "tapes/recorded_recorder.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace dizazuzaviru::testkit {

// Runs `calls` in-process against the in-memory cloud through a recorder, in a store of its own,
// and saves the tape of `plan` at `tape` under `scenario` (the tape's file stem when empty). The
// calls may change the cloud behind the recorder's back, as the cloud itself would.
inline void record_memory_tape(
    const std::filesystem::path& tape, const nlohmann::json& plan,
    const std::function<void(apply::Engine&, const apply::state::Store&, MemoryProvider&)>& calls,
    const std::string& scenario = {}) {
    const TempDir scratch;
    clock::TestClock clock;
    apply::state::Store store(scratch.path(), clock);
    MemoryProvider cloud;
    apply::recorded::Recorder recorder(cloud);
    apply::Engine engine(recorder, store);
    calls(engine, store, cloud);
    ASSERT_TRUE(recorder.tape(scenario.empty() ? tape.stem().string() : scenario, "memory", plan)
                    .save(tape));
}

} // namespace dizazuzaviru::testkit
