#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "resources/steps.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// The one Azure resource group an operator may hold rights on (Contributor on that group). When
// `AZURE_RESOURCE_GROUP` names it, the whole installation goes inside it: the plan adopts the
// group and never creates one, the engine refuses a plan with any Azure step outside it before
// its first call, and the Azure provider refuses every write outside it.
struct AzureScope {
    // The subscription id, surrounding white space removed.
    std::string subscription;
    // The group's name, surrounding white space removed.
    std::string resource_group;

    // None when `AZURE_RESOURCE_GROUP` is unset, not UTF-8 or blank; else the scope with
    // `AZURE_SUBSCRIPTION_ID`, refused (`Error::OutsideScope` on "resource-group") when that one
    // is unset, not UTF-8 or blank, since the group's id cannot be formed without it.
    static std::expected<std::optional<AzureScope>, error::Error> from_env(const env::Lookup& env);

    // "/subscriptions/{subscription}/resourceGroups/{resource_group}".
    std::string group_id() const;

    // The resource-group step's adopt block: {"from_env": "AZURE_RESOURCE_GROUP",
    // "provider_id": the group's id, "standing": true}.
    nlohmann::json adopt_block() const;

    // Whether the Resource Manager id is the group's id or lies under it ("/" after it), ASCII
    // case ignored; nothing else is normalised.
    bool contains(std::string_view arm_id) const;

    bool operator==(const AzureScope&) const = default;
};

// Success when every Azure-side step of the plan lies inside the scope's group: a resource-group
// step must adopt exactly that group; any other Azure step must name its group as
// "${resource-group}" or by an id inside the scope, and every top-level parameter that is an
// ARM id ("/subscriptions/..." of 15 characters or more) must lie inside it. The first step
// outside is refused with `Error::OutsideScope`; later steps are not examined. Steps of AWS and
// Cloudflare kinds always pass.
std::expected<void, error::Error> check_scope(const std::vector<Step>& steps,
                                              const AzureScope& scope);

} // namespace dizazuzaviru::apply::resources
