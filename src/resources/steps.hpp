#pragma once

#include "base/error.hpp"
#include "resources/kinds.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// An adopt block read for what the engine decides from it: members that are missing or of
// another JSON type take the defaults below. The block itself stays on the step as written, so a
// plan read back and written again is byte for byte the plan that was read.
struct Adoption {
    // The resource stands outside any installation and is taken over.
    bool standing = false;
    // The resource is used as it stands: no tag is written, nothing is changed.
    bool shared = false;
    // The installation the resource comes from.
    std::string from_install;
    // The environment variable (or the description) that named a standing resource.
    std::string from_env = "?";
    // The resource's provider id.
    std::string provider_id;

    // What the record keeps as "adopted_from": "env:" and from_env for a standing resource,
    // "shared:" and from_install for one shared with another installation, else from_install
    // (a restore's take-over).
    std::string adopted_from() const;

    bool operator==(const Adoption&) const = default;
};

// The typed reading of an adopt block; never fails.
Adoption adoption_of(const nlohmann::json& block);

// {"from_env", "provider_id", "standing": true}: a standing resource taken over (the Azure
// group named by the environment, the account's default VPC and subnets, a zone found by name).
nlohmann::json standing_block(std::string_view from_env, std::string_view provider_id);
// {"from_install", "provider_id", "shared": true}: another installation's resource used as it
// stands (an S3 gateway endpoint already on the route table).
nlohmann::json shared_block(std::string_view from_install, std::string_view provider_id);
// {"from_install", "provider_id"}: a resource of the installation a restore takes over.
nlohmann::json take_over_block(std::string_view from_install, std::string_view provider_id);

// One resource to make, adopt or one action to run: the unit that shapes, ingress and overlays
// produce, that a plan lists in order and that the engine walks. It owns all its fields.
struct Step {
    // Unique within a plan, kebab case; also the "dizazuzaviru:resource" tag's value and the
    // name references point at.
    std::string id;
    Kind kind = Kind::security_group;
    // The ids of the steps this one depends on, in the builder's order ("depends_on").
    std::vector<std::string> after;
    // The parameters the kind's provider reads; string values may hold references.
    nlohmann::json params = nlohmann::json::object();
    // The priced line this step realises (a priced-line object of the alternative).
    std::optional<nlohmann::json> cost_line;
    // The adopt block: the step takes an existing resource instead of creating one.
    std::optional<nlohmann::json> adopt;

    // The plan/v1 resource object (keys print sorted): "adopt" (only with an adopt block),
    // "client_token", "cost_line" (null without one), "data_bearing", "depends_on", "id",
    // "kind", "parameters", "provider_type". Never fails.
    nlohmann::json to_plan_resource(std::string_view client_token) const;

    // The overlay this step was made for: its "overlay" parameter when that is a text. The
    // engine tags such a step with "dizazuzaviru:overlay".
    std::optional<std::string> overlay() const;

    // The adopt block read typed; none for an ordinary step.
    std::optional<Adoption> adoption() const;

    bool operator==(const Step&) const = default;
};

// The one constructor every builder uses: no adopt block (builders that adopt set it after).
Step step(std::string_view id, Kind kind, nlohmann::json params, std::vector<std::string> after,
          std::optional<nlohmann::json> cost_line = std::nullopt);

// A plan resource read back into its step: "id" (empty when not a text), "kind", "parameters"
// (null when missing), the texts of "depends_on", "cost_line" and "adopt" (null or missing read
// as none). "provider_type", "client_token" and "data_bearing" are not part of a step. A missing,
// non-text or unknown kind is refused (plan/v1) naming the resource. What `to_plan_resource`
// wrote reads back as the same step.
std::expected<Step, error::Error> step_from_plan_resource(const nlohmann::json& resource);

// Whether a step id may name a file of the store: 1 to 64 characters of a-z, 0-9, "-", "_"
// and ".", not starting with ".". The store refuses any other, so a plan never holds one.
bool storable_step_id(std::string_view id);

// The refusal of an overlay row one of whose step ids is not storable, naming the id, the
// rule it breaks (its length past 64, or its characters) and the row: "...; nothing is
// created for {resource}".
std::string unstorable_step_id(std::string_view id, std::string_view resource);

// Every resource of a plan's "resources" array (none when it is missing or not an array), in
// order; the first refused resource refuses them all.
std::expected<std::vector<Step>, error::Error> steps_from_plan(const nlohmann::json& plan);

// The step's parameter of that key when it is a text; empty otherwise.
std::string text_param(const Step& s, std::string_view key);

} // namespace dizazuzaviru::apply::resources
