#pragma once

// The teardown, one phase at a time. `Engine::teardown` runs them in this order over one
// `Teardown` record: claim the first listing, refuse what may not be removed, delete the policy's
// snapshots, walk the records last first, note what stays on purpose, settle the outputs, recount
// what stands under the tag, and write the document. Each phase takes what it reads as its
// parameters, so each can be run alone on any provider.

#include "apply/engine.hpp"
#include "apply/ownership.hpp"
#include "provider/provider.hpp"
#include "resources/references.hpp"
#include "store/plan_file.hpp"
#include "store/state.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::teardown {

// What became of one resource: a row's "status".
enum class Fate { deleted, absent, released, kept, failed, foreign, transferred };

// The row status text of a fate ("deleted", "absent", ...).
std::string_view to_text(Fate fate);

// One row of the document's "resources". "monthly_cents" and "note" are written only when set.
struct Row {
    std::string id;
    std::string kind;
    std::optional<std::string> provider_id = {};
    Fate status = Fate::deleted;
    std::optional<std::string> error = {};
    std::optional<std::int64_t> monthly_cents = {};
    std::optional<std::string> note = {};
};

// The row as the document holds it: "error", "id", "kind", "provider_id", "status" (nulls where
// none), then "monthly_cents" and "note" where set; keys in sorted order.
nlohmann::json to_json(const Row& row);

// A found resource as the teardown reports it: its provider id, its kind text, and its name (the
// kind text and the id; "snapshot <id>" for a snapshot).
struct Entry {
    std::string id;
    std::string kind;
    std::string name;
};

Entry entry_of(const provider::Found& found);

// {"id", "kind", "name"}.
nlohmann::json to_json(const Entry& entry);

// What the teardown reads of the saved plan: the ids of the steps an overlay brought, each step's
// parameters, what the ownership rule reads of each step, and the provider id each adopting step
// names. Empty when there is no plan.
struct PlanFacts {
    std::set<std::string> overlay_ids = {};
    std::map<std::string, nlohmann::json> params = {};
    ownership::Steps steps = {};
    std::map<std::string, std::string> adopts = {};
    // The plan's overlay names a secret: its tunnels and records are reached only with it.
    bool overlay_secrets = false;
};

PlanFacts plan_facts(const plan_file::Plan* plan);

// The records as they stand when the teardown begins, and what is read of them once.
struct Start {
    std::vector<state::Record> records = {};
    // Record id to provider id of each live record (created or adopted, with a provider id):
    // what a record's parameters refer to.
    resources::Known live_ids = {};
    // The ids of the records whose data-bearing resource may stand: live ones, and unfinished
    // creates.
    std::vector<std::string> bearing = {};
    // Every record is planned: the state never sent a create, so it holds nothing.
    bool made_nothing = false;
};

Start start_of(const state::State& state, const PlanFacts& plan);

// Whether the options confirm removing this installation's data: --keep-data, or the install id
// typed byte for byte.
bool confirmed(const TeardownOptions& options, std::string_view install_id);

// What one teardown acts through, borrowed for its length.
struct Reach {
    provider::Provider& provider;
    const state::Store& store;
    const TeardownOptions& options;
};

// One teardown's record, as its phases fill it in.
struct Teardown {
    std::string install_id = {};
    // The working copy of the state, saved after every record.
    state::State state = {};
    std::vector<Row> rows = {};
    // Not complete: something this teardown was to remove still stands.
    bool stopped = false;
    // The walk ended at a failed call: the records before it were not reached.
    bool walk_ended = false;
    // A Cloudflare row was left for want of its API token: the next run needs the answers.
    bool needs_answers = false;
    std::int64_t kept_cents = 0;
    // Provider ids this teardown leaves standing on purpose: kept data, foreign resources under
    // --leave-foreign, what a restore took over. The closing listing may show these.
    std::vector<std::string> meant_to_stand = {};
    // Records that are not live (a create stopped before its record said created) whose resource
    // was left for want of the Cloudflare API token, each with the ids the listing found of it:
    // what they made stands as a created record's does, and counts the same.
    std::vector<std::vector<std::string>> left_unread = {};
};

// The first listing, split by the ownership rule.
struct Claim {
    // Snapshots the cloud made of the installation's data (a snapshot policy's).
    std::vector<provider::Found> snapshots = {};
    // What no record holds: another store's installation of this id, or anyone else's.
    std::vector<provider::Found> foreign = {};
    // By record id, what a record holds as made without holding its id: a create stopped before
    // its record, a failed rollback's leftovers, a twin of a create sent twice.
    std::map<std::string, std::vector<provider::Found>> strays = {};
    // The names of the data-bearing strays of records that were not already counted as bearing.
    std::vector<std::string> stray_bearing = {};
};

// Claim: splits `listing` (everything under the install tag) by which of `state`'s records holds
// each resource. `bearing` is `Start::bearing`. Calls nothing.
Claim claim(std::string_view install_id, const state::State& state, const ownership::Steps& steps,
            const std::vector<provider::Found>& listing, const std::vector<std::string>& bearing);

// Refuse: unconfirmed policy snapshots and data-bearing strays (`Error::DataBearing`), then,
// without --leave-foreign, foreign resources (`Error::Foreign`, after its apply.log line).
std::expected<void, error::Error> refuse(const Reach& reach, std::string_view install_id,
                                         const Claim& claim);

// Delete snapshots: keeps each under --keep-data, else deletes it, with a row either way. False
// when a delete failed (its row says why); an error when the provider could not be reached.
std::expected<bool, error::Error>
delete_snapshots(const Reach& reach, const std::vector<provider::Found>& snapshots, Teardown& t);

// Walk the records: from the last record to the first, removes, releases or keeps what each
// holds (its own resource and its `strays`), saving the state after each; ends at the first
// failed delete or release. A record whose resource `listing` (this teardown's first listing)
// holds is never marked absent on a probe's word: its row fails, the record stays as it is, and
// the walk ends there.
std::expected<void, error::Error>
walk_records(const Reach& reach, const PlanFacts& plan, const Start& start,
             const std::map<std::string, std::vector<provider::Found>>& strays,
             const std::vector<provider::Found>& listing, Teardown& t);

// Note what stays: a row for each foreign resource left under --leave-foreign (saying, when the
// state made nothing, that none of it is this installation's, with an apply.log line), then one
// for each record a restore took over (the other installation's now, whatever tags it wears);
// each is meant to stand. Calls no provider.
void note_standing(const Reach& reach, const Start& start,
                   const std::vector<provider::Found>& foreign, Teardown& t);

// Settle the outputs: "provider_ids" becomes the standing records' map, and an address that no
// standing record holds is cleared with its "ipv4". Outputs that are not an object stay.
void settle_outputs(state::State& state);

// Recount: lists under the tag again after the deletes, removes what the first listing
// (`first_listing`) missed and a record of `at_start` held as made, gives a failed row (and stops
// the teardown) for anything else that still stands though it was this teardown's to remove,
// and returns what is left under the tag: the closing listing, the live records it cannot show,
// and what was left unread. `walked_whole`: the walk reached every record, so nothing is
// expected to stand but what `t` keeps on purpose.
std::expected<std::int64_t, error::Error> recount(const Reach& reach, const PlanFacts& plan,
                                                  const Start& start, const state::State& at_start,
                                                  const std::vector<provider::Found>& first_listing,
                                                  bool walked_whole, Teardown& t);

// Write the document: teardown-result/v1 of the record, the foreign entries, what is left under
// the tag and the time it took. The retry line of a stopped teardown repeats the run's options
// and `provider_options` (`Engine::provider_options`).
nlohmann::json document(const Teardown& t, const TeardownOptions& options,
                        std::string_view provider_options,
                        const std::vector<provider::Found>& foreign, std::int64_t left_under_tag,
                        bool overlay_secrets, double elapsed_seconds);

} // namespace dizazuzaviru::apply::teardown
