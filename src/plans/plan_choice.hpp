#pragma once

#include "base/error.hpp"
#include "pricing/prices.hpp"
#include "resources/resources.hpp"
#include "resources/restore.hpp"
#include "store/state.hpp"

#include <array>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply {

// The nineteen overrides the engine takes, in the order refusals list them.
const std::array<std::string_view, 19>& override_keys();

// "aws" or "azure", compared exactly; any other text is refused (plan/v1), quoted.
std::expected<prices::Provider, error::Error> cloud_of(std::string_view text);

// The installation a shape (b) plan takes the bucket of: its id, its state and its saved plan.
struct RestoreSource {
    std::string install_id;
    state::State state;
    plan_file::Plan plan;
};

// What the checks of a choice yield for the plan builder.
struct CheckedChoice {
    // "a", "b" or "c".
    std::string shape;
    // A copy of the first alternative of that shape.
    nlohmann::json alternative;
    prices::Provider cloud = prices::Provider::aws;
    // The alternative's region text; the empty text when it has none.
    std::string region;
    // The choice's overrides ({} without any), "pg_password" removed.
    nlohmann::json overrides = nlohmann::json::object();
    std::optional<RestoreSource> restore_from;
    std::optional<resources::RestoreSpec> restore_point;
    std::string install_name;
};

// The checks a choice must pass before anything of its plan is built, in this order, the first
// failure ending them: the token seed (when given), the choice/v1 and alternatives/v1 schemas,
// the alternatives' SHA-256, the chosen alternative and its exclusion, its cloud and region,
// the override keys, the quota override, the port overrides, the restore source (its state and
// plan are read from the store), the restore point and the install name. Nothing is written.
std::expected<CheckedChoice, error::Error> check_choice(const nlohmann::json& choice,
                                                        const nlohmann::json& alternatives,
                                                        const state::Store& store,
                                                        const std::optional<std::string>& seed);

// The release a plan installs and where it came from.
// An install name as every plan takes it: 1 to 40 characters of a-z, 0-9 and "-", the first not
// "-"; otherwise the choice's refusal naming it. Install ids stored under such a name earlier
// are still read: the store's own id rule is unchanged.
std::expected<void, error::Error> check_install_name(std::string_view name);

struct Release {
    resources::Artifact artifact;
    // "override" for the operator's three artifact keys, else "matrix".
    std::string source;
};

// The three artifact overrides when given (a partial or malformed set is refused); otherwise
// the built-in table's row of the choice's "zizizoz_version", else the alternatives', else the
// newest row (an unknown version is refused with the supported list).
std::expected<Release, error::Error> release_for(const nlohmann::json& choice,
                                                 const nlohmann::json& alternatives,
                                                 const nlohmann::json& overrides);

// A refusal of the choice document ("choice/v1") for that reason.
error::Error choice_invalid(std::string reason);

} // namespace dizazuzaviru::apply
