#pragma once

#include "apply/engine.hpp"
#include "apply/run.hpp"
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
using EngineOperation = apply::Operation;

// The live providers this build carries, for DIZAZUZAVIRU_PROVIDER=live: the AWS provider of
// the environment's region and credentials, and the Azure provider of the environment's
// subscription and sign-in chain. The factory borrows the context and must not outlive it.
apply::LiveProviders live_providers(const context::Context& context);

// Whether a command holds the installation's lock while it runs (`apply::TakeLock`).
using TakeLock = apply::TakeLock;

// A command's run through `apply::run_engine` with its tape flags, the live providers of this
// build and the provider hint of the tape flags; errors come back as their display text.
std::expected<nlohmann::json, std::string>
engine_run(apply::provider::Cloud cloud, const std::string& install_id, const TapeFlags& tape,
           const nlohmann::json& tape_plan, const context::Context& context,
           const EngineOperation& operation, TakeLock locking = TakeLock::yes);

// The provider a plan's S3 gateway endpoint and quota readings go through, as `plan` takes it:
// the tape of `replay` (one that cannot be used is the error), else the provider
// DIZAZUZAVIRU_PROVIDER names for the plan's cloud and install id. Without a provider the plan
// goes on unread, and `unread` is the "quota: NOT READ (...)" line that says why: the named
// provider could not be made (`named` is then true; its refusal ends with `hint` as
// `apply::provider_for` words it), or none is named.
struct Readings {
    apply::ProviderHandle provider = {};
    std::string unread = {};
    bool named = false;
};
std::expected<Readings, std::string> readings_provider(const nlohmann::json& plan,
                                                       const std::optional<Path>& replay,
                                                       const context::Context& context,
                                                       const apply::state::Store& store,
                                                       std::string_view hint = {});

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
