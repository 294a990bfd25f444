// Teardown: removes what the state says this installation made, last record first, after one
// listing of everything under the installation's tag, one phase after another.
#include "apply/engine.hpp"
#include "apply/installation.hpp"
#include "apply/run_record.hpp"
#include "apply/teardown.hpp"
#include "base/json_text.hpp"

#include <chrono>
#include <fmt/format.h>

namespace dizazuzaviru::apply {

using nlohmann::json;
using resources::Kind;

namespace detail {

std::vector<std::string> planned_ids(Kind kind, const json& params, const resources::Known& known) {
    const auto& facts = resources::owner_facts(kind);
    if (facts.planned == resources::OwnerFacts::Planned::name) {
        auto name = json_text::text_or(params, "name");
        if (name.empty()) {
            return {};
        }
        return {std::move(name)};
    }
    if (facts.planned != resources::OwnerFacts::Planned::join) {
        return {};
    }
    auto resolved = resources::resolve(params, known);
    if (!resolved) {
        return {}; // what it would join is not standing, so neither is it
    }
    const auto one = json_text::text_or(*resolved, facts.joins);
    const auto other = json_text::text_or(*resolved, "instance_id");
    if (one.empty() || other.empty()) {
        return {};
    }
    return {fmt::format("{}@{}", one, other)};
}

ownership::Lookup named_lookup(provider::Provider& provider, const provider::Found& found,
                               const std::function<void(const std::string&)>& log) {
    if (!found.tags.empty() || !ownership::id_shows_name(found.kind)
        || resources::owner_facts(found.kind).planned != resources::OwnerFacts::Planned::name) {
        return ownership::Lookup::named_id;
    }
    const std::string_view kind = resources::to_text(found.kind);
    log(fmt::format("list-versions {} {} (stands untagged under its name: what this tool made "
                    "and did not tag holds no data)",
                    kind, found.id));
    auto versions = provider.list_versions(found.id, "");
    if (!versions) {
        log(fmt::format("{} {}: its versions could not be read, so it is not taken: {}", kind,
                        found.id, versions.error().text()));
        return ownership::Lookup::named_id;
    }
    if (!versions->empty()) {
        log(fmt::format("{} {} stands untagged and holds {} object version(s): not this "
                        "installation's",
                        kind, found.id, versions->size()));
        return ownership::Lookup::named_id;
    }
    return ownership::Lookup::named_empty;
}

} // namespace detail

namespace {

// The names of the secrets handed to the provider go to apply.log; their values go nowhere.
void log_handed_secrets(const state::Store& store, std::string_view install_id,
                        const provider::Secrets& secrets) {
    if (secrets.empty()) {
        return;
    }
    std::string names;
    for (const auto& [name, value] : secrets) {
        names += names.empty() ? name : ", " + name;
    }
    store.log(install_id, fmt::format("teardown: {} overlay secret(s) handed to the provider: {}",
                                      secrets.size(), names));
}

} // namespace

std::expected<json, error::Error> Engine::teardown(const state::State& state,
                                                   const TeardownOptions& options) {
    if (auto same = check_cloud(state.provider.value_or("")); !same) {
        return std::unexpected(same.error());
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string install_id = state.install_id.value_or("");
    // Held until the teardown returns: no apply or second teardown changes the state meanwhile.
    auto lock = store_.lock(install_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    const auto installation = Installation::open(store_, install_id);
    const teardown::PlanFacts plan = teardown::plan_facts(installation.plan());
    const teardown::Start start = teardown::start_of(state, plan);
    if (!start.bearing.empty() && !teardown::confirmed(options, install_id)) {
        return std::unexpected(error::Error::DataBearing{install_id, start.bearing});
    }
    store_.log(install_id, "teardown: start");
    // The saved plan's Cloudflare steps name the only answers that are Cloudflare tokens, each
    // for its own step's resources; without a plan none is.
    installation.start_session(provider_, options.secrets, start.records);
    log_handed_secrets(store_, install_id, options.secrets);
    auto listing = provider_.list_by_tag(install_id);
    if (!listing) {
        return std::unexpected(provider_err("list-by-tag", listing.error()));
    }

    const teardown::Reach reach{provider_, store_, options};
    const auto claimed = teardown::claim(install_id, state, plan.steps, *listing, start.bearing);
    if (auto refused = teardown::refuse(reach, install_id, claimed); !refused) {
        return std::unexpected(refused.error());
    }
    teardown::Teardown t{.install_id = install_id, .state = state};
    auto snapshots_gone = teardown::delete_snapshots(reach, claimed.snapshots, t);
    if (!snapshots_gone) {
        return std::unexpected(snapshots_gone.error());
    }
    if (*snapshots_gone) {
        if (auto walked = teardown::walk_records(reach, plan, start, claimed.strays, *listing, t);
            !walked) {
            return std::unexpected(walked.error());
        }
    } else {
        t.stopped = true;
    }
    teardown::note_standing(reach, start, claimed.foreign, t);
    teardown::settle_outputs(t.state);
    if (auto saved = store_.save_state(t.state); !saved) {
        return std::unexpected(saved.error());
    }
    const bool walked_whole = *snapshots_gone && !t.walk_ended;
    auto left = teardown::recount(reach, plan, start, state, *listing, walked_whole, t);
    if (!left) {
        return std::unexpected(left.error());
    }
    store_.log(install_id, fmt::format("teardown: {} ({} under the tag)",
                                       t.stopped ? "stopped" : "done", *left));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    return teardown::document(t, options, provider_options_, claimed.foreign, *left,
                              plan.overlay_secrets, elapsed.count());
}

} // namespace dizazuzaviru::apply
