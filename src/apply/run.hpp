#pragma once

#include "apply/engine.hpp"
#include "apply/selection.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "provider/provider.hpp"
#include "store/plan_file.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The one way a command runs the engine: the provider chosen, the installation locked, the
// calls recorded when asked, the engine's one operation, the tape saved. `apply`, `teardown`,
// the walk-through's apply and every other command that talks to a cloud go through it, so what
// a run refuses, holds and records is the same whichever of them started it.
namespace dizazuzaviru::apply {

// Whether a run holds the installation's lock while it runs. Only an operation that writes
// nothing of the store (the census) runs without it: it reads only files that are
// replaced whole, and a lock would make it write (the lock file and its directory) and fail
// during an apply or on a store it may only read. Such a run's replay keeps its cursor in
// memory: it starts where the cursor file says and leaves the file as it was.
enum class TakeLock { yes, no };

// How an operator who named no provider is told to name one: a command with the tape flags is
// pointed at `--replay` and the tapes that ship with the tool; the walk-through, which has no
// such flag and whose plans no shipped tape can replay (their tokens are new), at the live
// provider and the apply command of the plan it saved.
enum class ProviderNaming { tape_flags, live_only };

// What one engine run is made of, besides its operation.
struct RunSetup {
    // The cloud of the plan or state ("azure" there means Azure, anything else AWS).
    provider::Cloud cloud = provider::Cloud::aws;
    std::string install_id = {};
    // `--replay`: the tape replayed instead of the provider DIZAZUZAVIRU_PROVIDER names.
    std::optional<std::filesystem::path> replay = {};
    // `--record`: the tape the provider's calls are recorded into.
    std::optional<std::filesystem::path> record = {};
    // The plan the recorded tape carries: the plan/v1 of the run, or {"install_id": ...}.
    nlohmann::json tape_plan = nlohmann::json::object();
    TakeLock lock = TakeLock::yes;
    ProviderNaming naming = ProviderNaming::tape_flags;
    // With `ProviderNaming::live_only`: the command that builds the saved plan once a provider
    // is named (`resume_command`).
    std::string apply_command = {};
};

// The engine's one operation of a run (an apply, a teardown, a census, ...).
using Operation = std::function<std::expected<nlohmann::json, error::Error>(Engine& engine)>;

// Runs one operation through the engine: refuses `--record` and `--replay` naming one tape,
// makes the store of the context, chooses the provider (the `--replay` tape, else
// DIZAZUZAVIRU_PROVIDER; a refusal for want of one ends with the hint of `setup.naming`),
// takes the installation's lock (unless told not to) for the whole run, the tape's save
// included, wraps the provider in a recorder under `--record`, runs the operation and, under
// `--record`, saves the tape once whatever the operation returned (a failed save replaces the
// operation's result). Nothing is created before the provider is chosen and the lock taken.
std::expected<nlohmann::json, error::Error> run_engine(const RunSetup& setup,
                                                       const context::Context& context,
                                                       const LiveProviders& live,
                                                       const Operation& operation);

// The secrets a run of the plan hands to the provider, taken from the operator's answers (an
// "overlay_answers" object, or none): every overlay secret the plan names, each of which must
// be answered (`overlay::secrets_for_plan` refuses the first that is not, before anything is
// read or made), then, when answered by a non-empty text, the secrets its machines read (the
// estate directory's password, which the engine refuses the plan without) and a box's database
// password (without which the box makes its own). Other answers are not taken.
std::expected<provider::Secrets, error::Error>
plan_secrets(const plan_file::Plan& plan, const std::optional<nlohmann::json>& answers);

// Applies a plan as the apply command does: its secrets from the answers (`plan_secrets`), the
// options of the environment (DIZAZUZAVIRU_KILL_AFTER), the engine run of `setup` with the plan's
// cloud and install id and the plan as the tape's plan, and the result checked against
// apply-result/v1. A run that stopped at a
// failed step is a document with "resumable" true; an error means the run was refused or broken
// off, and `broke_off` tells which.
std::expected<nlohmann::json, error::Error>
apply_plan(const plan_file::Plan& plan, const std::optional<nlohmann::json>& answers,
           RunSetup setup, const context::Context& context, const LiveProviders& live);

// Whether an apply that ended with this error stopped part-way, its state saved, so that the
// same plan's next run goes on where it stopped: a provider failure broke the run off (a lost
// connection, an unreadable reply). A refusal before any call, and an interruption (whose text
// names the resume command itself), are not.
bool broke_off(const error::Error& error);

// Whether an apply that broke off did so because its tape holds other calls than the run made:
// the replayer's "unrecorded call" (a walk's new plan, whose client tokens are fresh, meets a
// tape recorded of another plan at its very first call).
bool tape_unmatched(const error::Error& error);

// The secrets a run of the plan is refused without, which an answers file must carry: the
// overlay secrets the plan names, then those its machines read, each once, in that order.
std::vector<std::string> resume_secrets(const plan_file::Plan& plan);
// The same of a plan/v1 document; one that is no whole plan gives only its overlay secrets.
std::vector<std::string> resume_secrets(const nlohmann::json& plan);

// The command that goes on with an installation's apply from its saved plan:
// "dizazuzaviru apply --resume <install id>", then `provider_options` (the run's tape options,
// `Engine::provider_options`), then " --answers <needs.json>" when the plan names an overlay
// secret or a secret its machines read (the run is refused without it).
std::string resume_command(const plan_file::Plan& plan, std::string_view provider_options = {});
// The same of a plan/v1 document; one that is no whole plan is read leniently (no install id
// reads as the empty text, and only its overlay secrets are seen).
std::string resume_command(const nlohmann::json& plan);

// The options a line printed by a run of `setup` repeats so that it is given the same provider:
// " --replay <tape>" and " --record <tape>", each tape by its absolute path as one shell word
// (`text::shell_word`), so that the line runs from any directory; empty without either.
std::string provider_options(const RunSetup& setup);

// The apply command's message for a run that stopped at a failed step (an apply-result/v1 whose
// "resumable" is true): "apply stopped at <failed step, or a resource>; <resume command>". None
// for a run that is not resumable.
std::optional<std::string> stop_message(const nlohmann::json& result);

} // namespace dizazuzaviru::apply
