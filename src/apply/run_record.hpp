#pragma once

// The working record of one apply run, shared by the engine's sources; not for callers.

#include "apply/engine.hpp"
#include "apply/ownership.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::detail {

// How a step's road ended when it did not end the run: the loop goes on, or it stops at a
// failed step (the run is then resumable).
enum class Next { go_on, stop };
using Road = std::expected<Next, error::Error>;

// Every secret value in the text replaced by "<secret NAME>" (the user data's redaction, the
// longest values first, so a secret that holds a shorter one leaves none of itself behind), so
// that nothing a provider or a script echoes carries a secret into the store.
std::string without_secrets(std::string text, const provider::Secrets& secrets);

// The same in every text of a JSON value, keys included; the structure stays as it is.
nlohmann::json without_secrets(const nlohmann::json& value, const provider::Secrets& secrets);

struct Run {
    Engine& engine;
    provider::Provider& provider;
    state::Store& store;
    const plan_file::Plan& plan;
    const ApplyOptions& options;
    const PlanMarkdown& markdown;
    std::string install_id;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    state::State state = {};
    std::vector<resources::Step> steps = {};
    resources::Known ids = {};
    nlohmann::json rows = nlohmann::json::array();
    std::uint64_t changes = 0; // cloud-changing calls so far
    bool stopped = false;
    // Whether this run knows it builds beside no other installation of its install id: a
    // resource this state made was found or made (so the state holds what stands; an adoption
    // shows nothing, its tags being every store's), or the listing under the install id found
    // nothing this state does not hold.
    bool beside_none = false;

    void log(std::string_view text) const { store.log(install_id, text); }
    // plan.md for a plan the engine saves itself.
    std::string engine_markdown(const std::vector<resources::Step>& plan_steps) const;
    std::string clean(std::string text) const {
        return without_secrets(std::move(text), options.secrets);
    }
    std::expected<void, error::Error> save() { return store.save_state(state); }
    void row(std::string_view id, std::string_view status,
             const std::optional<std::string>& provider_id,
             const std::optional<std::string>& error) {
        rows.push_back(result_row(id, status, provider_id, error));
    }
    // The count goes up by one; when it reaches `kill_after`, the line is logged and the run
    // ends with `Error::Interrupted`, before the call's record is written.
    std::expected<void, error::Error> count_change(std::string_view step_id, std::string_view line);
};

// What one step is while it is visited.
struct Visit {
    const resources::Step& step;
    state::Record* record; // none for a step without a record: every mark is skipped
    std::string token;
    resources::Tags tags;
    state::Status status = state::Status::planned;
    std::optional<std::string> provider_id;
};

// The roads of the step loop.
Road created_road(Run& run, Visit& visit);
Road new_step_road(Run& run, Visit& visit);
Road adoption_road(Run& run, Visit& visit);
Road post_install_road(Run& run, Visit& visit);

// A step that failed before anything was made: failed mark, save, failed row, stop.
Road fail_step(Run& run, Visit& visit, const std::string& reason);
// A step that exists with the id: created mark, save, "exists" row.
Road step_exists(Run& run, Visit& visit, const std::string& id);

// Before the run's first change of the cloud while nothing this state made was found standing
// (`Run::beside_none` unset): one listing under the install id, refused when it shows anything
// that no record of the state holds and nothing that a record of it made. A state that never made
// anything, or whose makes were stopped before they went out or were rolled back, holds nothing, so
// what stands there is another store's installation of the id, and what this run made beside it
// would be taken and torn down as each other's.
std::expected<void, error::Error> refuse_beside_another(Run& run);

// Ids under which a step's resource may stand although no tag shows it, from the step's
// parameters with their references resolved by `known`: a bucket's planned name (a bucket stands
// from its first request, and its tags come with a later one), and the ids a volume attachment
// or an address association joins ("<volume or allocation>@<instance>"), which carry no tags at
// all. Empty for every other kind, and for a join whose parts are not known.
std::vector<std::string> planned_ids(resources::Kind kind, const nlohmann::json& params,
                                     const resources::Known& known);

// How to judge what a look-up by an id a record names (a planned name, a rollback's leftover)
// found: a resource whose own create can stand before its tags (a bucket, known by the name its
// id shows) that carries no tag at all is the record's create's only while it holds no data, so
// its object versions are listed and, when there are none, it is `Lookup::named_empty`. Anything
// else, and anything whose versions cannot be read (the line `log` is given says why), is
// `Lookup::named_id`.
ownership::Lookup named_lookup(provider::Provider& provider, const provider::Found& found,
                               const std::function<void(const std::string&)>& log);

// A mark applied to the visit's record when it has one.
template <class Mark> std::expected<void, error::Error> mark(Visit& visit, Mark&& mark) {
    if (visit.record == nullptr) {
        return {};
    }
    return mark(*visit.record);
}

} // namespace dizazuzaviru::apply::detail
