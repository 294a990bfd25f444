#pragma once

#include "base/error.hpp"
#include "resources/kinds.hpp"
#include "resources/steps.hpp"

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// plan/v1 as the store keeps it: a plan is checked against its schema and read into typed
// members at the store boundary, so no reader past it meets a member of the wrong type. A plan
// read and written again is byte for byte the plan that was read: members keep their JSON
// values, optional ones are written only when they were present, and members this module does
// not type travel unchanged in `extra`.
namespace dizazuzaviru::apply::plan_file {

// A text member that may be written as null.
using Text = std::optional<std::string>;

// One resource of a plan: the step it makes and the client token it was given.
struct Resource {
    std::string id = {};
    resources::Kind kind = resources::Kind::security_group;
    std::string provider_type = {};
    nlohmann::json parameters = nlohmann::json::object();
    // Null in the document when the step realises no priced line.
    std::optional<nlohmann::json> cost_line = {};
    std::string client_token = {};
    std::vector<std::string> depends_on = {};
    std::optional<bool> data_bearing = {};
    std::optional<nlohmann::json> adopt = {};
    nlohmann::json extra = nlohmann::json::object();

    // The step the resource was made from.
    resources::Step step() const;

    bool operator==(const Resource&) const = default;
};

// The release block: what the machines download and check.
struct Release {
    std::string version = {};
    std::string artifact_sha256 = {};
    std::optional<std::string> artifact_url = {};
    // "matrix" or "override".
    std::optional<std::string> source = {};
    nlohmann::json extra = nlohmann::json::object();

    bool operator==(const Release&) const = default;
};

struct Plan {
    // Always present (the schema requires them).
    std::string install_id = {};
    nlohmann::json needs_resolved = nlohmann::json::object();
    nlohmann::json alternative = nlohmann::json::object();
    std::vector<Resource> resources = {};
    nlohmann::json credentials = nlohmann::json::object();
    Release zizizoz = {};
    std::vector<std::string> teardown_order = {};
    // Present when the document has them.
    std::optional<std::string> install_tag = {};
    std::optional<std::string> provider = {}; // "aws" or "azure"
    std::optional<std::string> region = {};
    std::optional<std::string> planned_at = {};
    std::optional<nlohmann::json> overrides = {}; // an object
    std::optional<std::string> token_seed = {};
    std::optional<Text> restore_from = {};
    std::optional<std::string> overlay_name = {};
    std::optional<Text> overlay_version = {};
    std::optional<std::vector<std::string>> overlay_secrets = {};
    std::optional<std::vector<std::string>> capabilities = {};
    std::optional<std::map<std::string, std::string>> capability_notes = {};
    std::optional<bool> installable = {};
    std::optional<std::string> not_installable = {};
    // Every other member, as read.
    nlohmann::json extra = nlohmann::json::object();

    bool operator==(const Plan&) const = default;
};

// Reads a plan/v1 document: the schema check first (its refusal unchanged), then every typed
// member, the first of another type refused as `Error::Invalid` for "plan/v1" naming its path
// ("$.resources[2].kind: ..."); a resource kind the engine does not know is refused too.
std::expected<Plan, error::Error> plan_from_json(const nlohmann::json& document);

// The document again, every object's keys sorted.
nlohmann::json to_json(const Plan& plan);

} // namespace dizazuzaviru::apply::plan_file
