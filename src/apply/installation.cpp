/*
 * Opening an installation reads its plan and state from the store once and keeps each as a value
 * or an error, which the pointer accessors turn into null. A command may then take the state out
 * to work on it, and start_session hands the provider what it needs from the plan and the caller's
 * records. The estate functions instead go back to their copy of the store whenever the provider
 * asks.
 */
#include "apply/installation.hpp"

#include "apply/cloudflare_steps.hpp"
#include "apply/step_names.hpp"

namespace dizazuzaviru::apply {

provider::Estates estates_of(const state::Store& store) {
    provider::Estates estates;
    estates.of =
        [store](std::string_view install_id) -> std::expected<std::filesystem::path, std::string> {
        auto dir = store.estate_dir(install_id);
        if (!dir) {
            return std::unexpected(dir.error().message());
        }
        return std::move(*dir);
    };
    estates.every = [store] { return store.estate_dirs(); };
    estates.check_name = [](std::string_view name) -> std::optional<std::string> {
        if (auto checked = state::check_step_id(name); !checked) {
            return checked.error().message();
        }
        return std::nullopt;
    };
    return estates;
}

Installation Installation::open(const state::Store& store, std::string_view install_id) {
    return Installation(std::string(install_id), store.load_plan(install_id),
                        store.load_state(install_id), estates_of(store));
}

Installation Installation::open(const state::Store& store, const plan_file::Plan& plan) {
    return Installation(plan.install_id, plan, store.load_state(plan.install_id),
                        estates_of(store));
}

const state::State* Installation::state() const {
    // Both layers must hold a value, the read itself and the state inside it. The pointer aims
    // into this object, and a call after take_state gives null.
    return state_ && *state_ ? &**state_ : nullptr;
}

std::optional<state::State> Installation::take_state() {
    if (!state_ || !*state_) {
        return std::nullopt;
    }
    // Moving from an optional leaves it engaged, so without the reset that follows, state() would
    // go on handing out a moved-from state.
    std::optional<state::State> out = std::move(*state_);
    *state_ = std::nullopt;
    return out;
}

const plan_file::Plan* Installation::plan() const {
    return plan_ ? &*plan_ : nullptr;
}

void Installation::start_session(provider::Provider& provider, const provider::Secrets& secrets,
                                 const std::vector<state::Record>& records) const {
    if (!secrets.empty()) {
        provider.user_data_secrets(secrets);
    }
    if (const auto* saved = plan()) {
        provider.cloudflare_steps(cloudflare_steps_of(*saved, records));
    }
    provider.step_names(step_names_of(plan(), records));
    provider.estates(estates_);
}

} // namespace dizazuzaviru::apply
