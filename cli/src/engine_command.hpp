#pragma once

#include "apply/engine.hpp"
#include "apply/selection.hpp"
#include "base/context.hpp"
#include "command_line.hpp"

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace dizazuzaviru::cli {

// The engine's one operation of a command (apply, teardown, census, ...).
using EngineOperation =
    std::function<std::expected<nlohmann::json, error::Error>(apply::Engine& engine)>;

// The live providers this build carries, for DIZAZUZAVIRU_PROVIDER=live: the AWS provider of
// the environment's region and credentials, and the Azure provider of the environment's
// subscription and sign-in chain. The factory borrows the context and must not outlive it.
apply::LiveProviders live_providers(const context::Context& context);

// Whether a command holds the installation's lock while it runs. Only a command that writes
// nothing of the store (the census) runs without it: it reads only files that are replaced
// whole, and a lock would make it write (the lock file and its directory) and fail during an
// apply or on a store it may only read. Such a command's replay keeps its cursor in memory:
// it starts where the cursor file says and leaves the file as it was.
enum class TakeLock { yes, no };

// The run every command with the tape flags shares: refuses --record and --replay naming one
// tape, chooses the provider (the --replay tape, else DIZAZUZAVIRU_PROVIDER), takes the
// installation's lock (unless told not to), wraps the provider in a recorder under --record,
// runs the operation and, under --record, saves the tape once whatever the operation returned
// (a failed save replaces the operation's result). Errors come back as their display text.
std::expected<nlohmann::json, std::string>
engine_run(apply::provider::Cloud cloud, const std::string& install_id, const TapeFlags& tape,
           const nlohmann::json& tape_plan, const context::Context& context,
           const EngineOperation& operation, TakeLock locking = TakeLock::yes);

// What an argument that names an installation stands for: the argument itself as the install
// id unless it is an existing regular file; a file is a state/v1 document that stands for its
// installation's state in the store (`Store::working_state_for_file`: the store's own state of
// that install id when there is one, a differing file refused), and the install id is its own.
struct Target {
    std::string install_id;
    // The state a given file stands for; none when the argument was an install id.
    std::optional<apply::state::GivenState> given;
};
std::expected<Target, std::string> target_of(const apply::state::Store& store,
                                             const std::string& argument);

// The secret answers of an --answers file: every text member of its "overlay_answers"; empty
// without a file.
std::expected<apply::provider::Secrets, std::string> secrets_in(const std::optional<Path>& answers);

// Drops from `secrets` every answer that the installation's own record holds as a plain
// answer: `recorded` is the "overlay_answers" object of its state or plan, where a secret
// answer stands as {"secret": true} and any other value is a plain answer. An answers file
// carries the plain answers too (cf_account beside cf_api_token), and a plain one whose name
// looks like a Cloudflare token's must never be taken for the token. Names the record does not
// hold stay; a record that is not an object drops nothing.
void drop_plain_answers(apply::provider::Secrets& secrets, const nlohmann::json& recorded);

} // namespace dizazuzaviru::cli
