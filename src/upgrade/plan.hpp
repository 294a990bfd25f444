#pragma once

#include "base/error.hpp"
#include "store/plan_file.hpp"
#include "store/state.hpp"
#include "upgrade/check.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

// The dry run of an upgrade: the upgrade-plan/v1 document the `upgrade` command prints without
// --yes, and the two small readings the run shares with it.
namespace dizazuzaviru::apply::upgrade {

// upgrade-plan/v1 for moving the installation of the state to `target`: the seven steps with
// what each does and whether the earlier run already did it, the two releases, the expected
// downtime, the ingress that stays as it is and the command that runs it. The refusal of
// `check`, unchanged. Reads nothing but its arguments; `saved_plan` is the installation's plan
// when the store holds one (it names the from release's artifact when the table does not).
std::expected<nlohmann::json, error::Error> plan(const state::State& state,
                                                 const std::optional<plan_file::Plan>& saved_plan,
                                                 std::string_view target);

// The artifact block {artifact_sha256, artifact_url, version} of the release a box runs: the
// table row of that version; else the saved plan's release digest and URL when the plan was
// made for that version (null where it carries none); else nulls.
nlohmann::json from_block(std::string_view version,
                          const std::optional<plan_file::Plan>& saved_plan);

// The state's "upgrades" array, made an empty array first when it is missing or not an array.
// The state must be a JSON object.
nlohmann::json& upgrades_mut(nlohmann::json& state);

} // namespace dizazuzaviru::apply::upgrade
