#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "provider/provider.hpp"
#include "resources/scope.hpp"
#include "store/state.hpp"

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// A plan: the immutable, ordered list of resources one installation is to have, each with its
// client token fixed at plan time, built from a choice/v1 and the alternatives/v1 it names, and
// saved as plan.json and plan.md in the installation's directory. Nothing here calls a cloud.
namespace dizazuzaviru::apply {

// Builds the plan/v1 document (keys sorted throughout): the choice checks, the install id, the
// release and the lake, the shape's steps, the overlay's steps, the take-over of a restore
// source's bucket and access, a client token per step (seeded when `token_seed` is given), and
// the check against the plan/v1 schema. Refuses an installation whose state has live records
// (`Error::AlreadyApplied`, or `Error::OverlayChanged` when the overlay version moved). The
// overlay's steps follow the shape's (its user-data read-back first), and every machine's
// user-data values are checked for what its first-boot script can carry. Once every check has
// passed it takes the installation's lock (making installs/<id>/lock) and, under it, archives
// a torn-down installation's state (a rename and an apply.log line) so the next apply starts a
// new state; nothing else is written.
std::expected<nlohmann::json, error::Error>
plan_document(const nlohmann::json& choice, const nlohmann::json& alternatives,
              const state::Store& store, const std::optional<resources::AzureScope>& scope,
              const std::optional<std::string>& token_seed);

// The plan `plan_document` builds, with the same checks and refusals (an installation that
// stands is refused), but nothing is written: no lock is taken and a torn-down state stays where
// it is. A restore's dry run shows this plan and leaves the store as it was.
std::expected<nlohmann::json, error::Error>
plan_preview(const nlohmann::json& choice, const nlohmann::json& alternatives,
             const state::Store& store, const std::optional<resources::AzureScope>& scope,
             const std::optional<std::string>& token_seed);

// The install name a plan takes when the operator names none.
inline constexpr std::string_view default_install_name = "zizizoz";

// What an alternative's "not_installable_because" begins with when the planner refuses it as
// it is priced; the planner's refusal follows.
inline constexpr std::string_view refused_as_priced = "dizazuzaviru plan refuses it as priced: ";

// Whether the planner plans `alternative` (one of the alternatives document's) as it is priced:
// the plan of a choice of it under the default install name, with no overrides, no Azure scope
// and the document's release, is assembled as `plan_document` assembles it and dropped, so its
// refusal is the planner's own. The choice's own checks (the document's identity, an exclusion,
// the restore arms) and the installation's standing are not made; nothing is read or written.
std::expected<void, error::Error> plans_as_priced(const nlohmann::json& alternatives,
                                                  const nlohmann::json& alternative);

// Marks every alternative the document offers as installable that `plans_as_priced` refuses:
// "installable" false and "not_installable_because" `refused_as_priced` and the refusal. An
// alternative already not installable, and every other member, stays as it is.
void mark_unplannable(nlohmann::json& alternatives);

// With a provider, first reads the S3 gateway endpoint and the service quotas into the plan
// (its "s3_endpoint" and "quotas" members; a refusal of either is returned); then renders plan.md
// and saves plan.json and plan.md, each atomically, under the installation's lock and only
// while the installation still does not stand (an apply begun since the plan was built is
// refused as in `plan_document`, and a torn-down state is set aside as there); returns the plan.
// On an error nothing of this plan is saved, and a refusal of the readings takes no lock, so it
// leaves no installs/<id>/ behind.
// Without a provider the plan carries neither reading.
std::expected<nlohmann::json, error::Error>
plan_finish(nlohmann::json plan, const state::Store& store, provider::Provider* provider = nullptr);

// `plan_document` then `plan_finish`: the restore command's planning, with its own seed.
std::expected<nlohmann::json, error::Error>
plan_seeded(const nlohmann::json& choice, const nlohmann::json& alternatives,
            const state::Store& store, const std::optional<resources::AzureScope>& scope,
            const std::optional<std::string>& token_seed);

// The provider a walk's plan reads its S3 gateway endpoint and quotas through, asked once the
// plan is built (its cloud and install id known); null plans without the readings. The provider
// stays the caller's and must outlive the planning.
using ReadingsFor = std::function<provider::Provider*(const nlohmann::json& built)>;

// The walk-through's planning: the Azure scope of the environment (its refusal is returned),
// random tokens, then `plan_finish` through the provider `readings` gives (as the plan command
// finishes a plan, its refusals included). An installation whose apply has made anything (a
// state stands for its install id with a record that is not planned) is refused as
// `Error::AlreadyApplied` before anything is saved, so its saved plan stays the one its state
// was made from; the state of an apply that made nothing is set aside
// (`Store::archive_unbuilt_state`) and the new plan saved.
std::expected<nlohmann::json, error::Error> plan(const nlohmann::json& choice,
                                                 const nlohmann::json& alternatives,
                                                 const state::Store& store, const env::Lookup& env,
                                                 const ReadingsFor& readings = {});

} // namespace dizazuzaviru::apply
