#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "provider/provider.hpp"
#include "resources/references.hpp"
#include "resources/scope.hpp"
#include "resources/steps.hpp"
#include "store/state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply {

// The options of one apply run.
struct ApplyOptions {
    // Stop right after the n-th cloud-changing call of the run (a create that returned an id,
    // a post-install run whose log was written), before its record is written; none never
    // stops, and neither does 0.
    std::optional<std::uint64_t> kill_after = {};
    // The overlay's secret answers by name. They go to the provider and nowhere else.
    provider::Secrets secrets = {};
    // The plan.md of a plan the store does not hold yet (a restore's): the run writes plan.json
    // and this beside it when it makes the installation's first state, over any plan files that
    // stood there, so they are written only once the run has taken the plan. Without it a run
    // writes the plan files only where none stand.
    std::optional<std::string> plan_md = {};
};

// `kill_after` from DIZAZUZAVIRU_KILL_AFTER when that is an unsigned decimal count (digits, an
// optional leading "+", at most 2^64 - 1); none otherwise. `secrets` is empty. Never fails.
ApplyOptions apply_options_from_env(const env::Lookup& env);

// The options of one teardown, as the teardown command builds them.
struct TeardownOptions {
    // The install id as the operator typed it after --confirm; it confirms only when it equals
    // the state's install id byte for byte.
    std::optional<std::string> confirm = {};
    // The overlay's secret answers, handed to the provider for its own calls.
    provider::Secrets secrets = {};
    // Data-bearing resources stay standing (and are reported with what they still cost).
    bool keep_data = false;
    // Resources under the tag that no record accounts for are left standing instead of
    // refusing the teardown.
    bool leave_foreign = false;
    // The --answers file as the run names it; the retry line of a stopped teardown names it
    // again, so that the pasted line hands the same secrets.
    std::optional<std::string> answers_file = {};
};

// A provider error as the program's error: "<operation>: <provider error text>".
error::Error provider_err(std::string_view operation, const provider::ProviderError& error);

// One row of apply-result/v1: {"error", "id", "provider_id", "status"}, nulls where given none.
nlohmann::json result_row(std::string_view id, std::string_view status,
                          const std::optional<std::string>& provider_id,
                          const std::optional<std::string>& error);

// The Azure scope that the plan's "scope" -> "resource_group" names
// ("/subscriptions/<subscription>/resourceGroups/<group>"), or none for any other value.
std::optional<resources::AzureScope> plan_scope(const nlohmann::json& plan);

// The overlay user-data summary the state keeps of the last run of an "overlay-user-data"
// step; does nothing for other kinds and never saves. `output` is the run's standard output
// with every secret value already removed.
void record_overlay_user_data(state::State& state, resources::Kind kind,
                              const nlohmann::json& params, std::int64_t exit,
                              std::string_view started, std::string_view finished,
                              std::string_view log_path, std::string_view channel_id,
                              std::string_view output, const std::optional<std::string>& reason);

// What a failed readiness step records: the reason to keep and, when the machine could be
// read, the diagnostics object (the BootDiagnostics JSON form with "instance", the machine id).
struct ReadinessFailure {
    std::string reason;
    std::optional<nlohmann::json> diagnostics;
};

// Renders plan.md for a plan the engine saves at its first apply. The plan command saves
// both files itself; an engine without a renderer writes a short plan.md of the steps.
using PlanMarkdown = std::function<std::string(const nlohmann::json& plan)>;

// Applies plans and tears installations down through a borrowed provider and a borrowed store.
// The provider is the engine's only view of a cloud; every action is written to the
// installation's apply.log before it is made, and the state is saved at every transition, so
// a run stopped at any instant is resumed by the next without making anything twice.
class Engine {
public:
    // Both are borrowed and must outlive the engine.
    Engine(provider::Provider& provider, state::Store& store, PlanMarkdown plan_markdown = {})
        : provider_(provider), store_(store), plan_markdown_(std::move(plan_markdown)) {}

    // Builds what the plan says, one step at a time in plan order, and returns
    // apply-result/v1. A run that stops at a failed step returns its document with "resumable"
    // true; an error means the run was refused or broken off (no document), and everything
    // saved before it stays saved. Holds the installation's lock for the whole run.
    std::expected<nlohmann::json, error::Error> apply(const plan_file::Plan& plan,
                                                      const ApplyOptions& options);

    // Removes what the state says this installation made, last record first, and
    // returns teardown-result/v1 ("complete" false when a delete or release failed). Refuses
    // unconfirmed data-bearing resources and, without `leave_foreign`, resources under the tag
    // that no record accounts for, before anything is removed. Holds the installation's lock.
    std::expected<nlohmann::json, error::Error> teardown(const state::State& state,
                                                         const TeardownOptions& options);

    // The provider and the store the engine borrows, for the operations built above the engine
    // (the in-place upgrade) that run through the same pair.
    provider::Provider& provider() { return provider_; }
    state::Store& store() { return store_; }

    // The options that every resume or retry line the engine prints repeats, so that the pasted
    // line is given the provider this run was given: " --replay <tape>" and " --record <tape>",
    // each path one shell word; empty (the default) when the environment named the provider.
    void repeat_provider_options(std::string options) { provider_options_ = std::move(options); }
    const std::string& provider_options() const { return provider_options_; }

    // The cloud a plan or state names ("provider") against the provider's cloud: equal, or
    // `Error::CloudMismatch` (the named cloud first; "" when it names none).
    std::expected<void, error::Error> check_cloud(std::string_view named);

    // Reads every derived output the step's parameters name (an address, a private address,
    // a certificate's validation record) into `known`, waiting up to 30 reads two seconds
    // apart for each; none on success, else the failure text.
    std::optional<std::string> derived_refs(const resources::Step& step, resources::Known& known);

    // The reason and diagnostics of a failed box-ready or vm-ready step, read from the plan's
    // first machine step.
    ReadinessFailure box_ready_diagnostics(const std::vector<resources::Step>& steps,
                                           const resources::Known& known, std::string_view reason);

    // The census listing of one installation: what the provider lists under its tag, split
    // into resources, children of plan steps and adopted resources, beside the state's shared
    // records and restore points and what the provider could not read. Read-only: nothing is
    // created, changed or written, apply.log included. Of the secret answers, only those that
    // the saved plan's tunnel and tunnel-record steps name as their Cloudflare token go to the
    // provider, before the listing (they let it list the tunnels); with no saved plan none go,
    // and the provider's tunnel note says that no plan named a token.
    std::expected<nlohmann::json, error::Error> census_with(const std::string& install_id,
                                                            const provider::Secrets& secrets);

    // requests/v1: the request counters of the installation's own object store since `since`
    // against the modelled PUTs of the window. Writes one apply.log line before it asks the
    // provider, and nothing else.
    std::expected<nlohmann::json, error::Error>
    requests(const std::string& install_id, const std::string& since, std::uint64_t written_bytes);

    // Deletes the installation's first created machine outside the engine's bookkeeping and
    // returns its provider id. The state file is read, never written: it still names the
    // machine as created. The apply.log line is written before the delete call.
    std::expected<std::string, error::Error> destroy_vm(const std::string& install_id);

    // Marks the source installation's record of the step transferred to this installation
    // (a restore's take-over), under the source's lock; nothing when the source has no state.
    std::expected<void, error::Error> transfer_record(std::string_view source_install,
                                                      std::string_view step_id,
                                                      std::string_view this_install);

private:
    provider::Provider& provider_;
    state::Store& store_;
    PlanMarkdown plan_markdown_;
    std::string provider_options_;
};

} // namespace dizazuzaviru::apply
