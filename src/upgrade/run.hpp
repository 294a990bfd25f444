#pragma once

#include "apply/engine.hpp"
#include "base/error.hpp"
#include "store/state.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

// The run of an upgrade: the seven steps one after another through the engine's provider, each
// recorded in the installation's state file as it ends.
namespace dizazuzaviru::apply::upgrade {

// Runs, or resumes at the first step not done, the upgrade of the state's installation to
// `target`, and returns upgrade-result/v1. The five box scripts and the lake
// read run through the provider's run-after-install, the readiness probe through its create of
// a box-ready step (no resource record is added). After every step the state is saved to the
// installation's own state file in the engine's store and a box step's log is written to
// installs/<id>/upgrades/<target>/<step id>.log; apply.log gains a line when the run begins,
// before each box step, after each step and at completion.
//
// A step that fails stops the run and is no error: the document comes back with "resumable"
// true and the reason, and the next run to the same target resumes at that step, keeping
// exactly the step entries done before it. Errors: the refusals of `check` and of the engine's
// cloud check (nothing touched); a provider that cannot answer at all (a call the tape did not
// record, an unavailable provider), a state or log that cannot be written: the state keeps what
// was saved before. The given state is only read. Holds the installation's lock.
std::expected<nlohmann::json, error::Error> run(Engine& engine, const state::State& state,
                                                std::string_view target);

} // namespace dizazuzaviru::apply::upgrade
