#pragma once

// One installation as a command finds it in the store: its state, its saved plan, and what the
// provider is handed before its first call for it (the secrets it may hold, the plan's
// Cloudflare steps and where the store keeps its estates). Apply, census, teardown, backup,
// restore and upgrade open it the same way.

#include "base/error.hpp"
#include "provider/provider.hpp"
#include "store/plan_file.hpp"
#include "store/state.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply {

// The store's estates as a provider is handed them: each estate directory where the store's own
// layout puts it (`Store::estate_dir`, `Store::estate_dirs`, read when asked), and a name held
// to the store's rule of step ids. The functions keep their own copy of the store.
provider::Estates estates_of(const state::Store& store);

class Installation {
public:
    // Reads installation `install_id` of the store: its state and its saved plan, each as it
    // reads. Never fails: what does not read is kept as its error, for a command that cannot go
    // on without it. Reads only; nothing is written or locked.
    static Installation open(const state::Store& store, std::string_view install_id);
    // The installation that a run of `plan` builds: the plan is that one (the store may hold no
    // saved plan yet), and its state is read from the store under the plan's install id.
    static Installation open(const state::Store& store, const plan_file::Plan& plan);

    const std::string& install_id() const { return install_id_; }

    // The state, or none when the store holds no state; or why it could not be read.
    const std::expected<std::optional<state::State>, error::Error>& state_read() const {
        return state_;
    }
    // The state; null when the store holds none or it does not read.
    const state::State* state() const;
    // The state taken out for a run that works on it; none when `state` is null.
    std::optional<state::State> take_state();

    // The saved plan, or why there is none (no file, or one that does not read).
    const std::expected<plan_file::Plan, error::Error>& plan_read() const { return plan_; }
    // The saved plan; null when there is none or it does not read.
    const plan_file::Plan* plan() const;

    // Hands the provider what its calls for this installation need, before the first: `secrets`
    // when there are any (their values go to the provider and nowhere else), then, when there is
    // a plan, its Cloudflare steps with what `records` hold of each, then the names the plan
    // and `records` give the installation's resources (`step_names_of`), and last the store's
    // estates (`estates_of`). Without a plan no Cloudflare step is named, and the provider sends
    // nothing to Cloudflare.
    void start_session(provider::Provider& provider, const provider::Secrets& secrets,
                       const std::vector<state::Record>& records) const;

private:
    Installation(std::string install_id, std::expected<plan_file::Plan, error::Error> plan,
                 std::expected<std::optional<state::State>, error::Error> state,
                 provider::Estates estates)
        : install_id_(std::move(install_id)), plan_(std::move(plan)), state_(std::move(state)),
          estates_(std::move(estates)) {}

    std::string install_id_;
    std::expected<plan_file::Plan, error::Error> plan_;
    std::expected<std::optional<state::State>, error::Error> state_;
    provider::Estates estates_;
};

} // namespace dizazuzaviru::apply
