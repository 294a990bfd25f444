/*
 * Confines an Azure installation to one resource group taken from the environment.
 * AzureScope::from_env yields the subscription and group trimmed, and group_id joins them into the
 * ARM id that adopt_block, contains and check_scope all build on. check_scope walks the steps in
 * plan order and returns at the first one outside the group.
 */
#include "resources/scope.hpp"

#include "base/text.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
namespace {

constexpr std::string_view group_variable = "AZURE_RESOURCE_GROUP";
constexpr std::string_view subscription_variable = "AZURE_SUBSCRIPTION_ID";
constexpr std::string_view arm_prefix = "/subscriptions/";

// The variable's trimmed value when it is set, UTF-8 and not blank.
std::optional<std::string> usable(const std::optional<std::string>& value) {
    if (!value || !text::is_utf8(*value)) {
        return std::nullopt;
    }
    const auto trimmed = text::trim(*value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

error::Error outside(std::string resource, std::string value, std::string scope) {
    return error::Error::OutsideScope{std::move(resource), std::move(value), std::move(scope)};
}

} // namespace

std::expected<std::optional<AzureScope>, error::Error>
AzureScope::from_env(const env::Lookup& env) {
    // The raw value is kept beside the trimmed one so that the refusal below can quote the
    // variable as it was set.
    const auto group_raw = env(group_variable);
    const auto group = usable(group_raw);
    if (!group) {
        // No group is a success holding none. The subscription is not looked at in that case, so
        // setting it alone is never refused.
        return std::optional<AzureScope>{};
    }
    const auto subscription = usable(env(subscription_variable));
    if (!subscription) {
        return std::unexpected(
            outside("resource-group", fmt::format("{}={}", group_variable, *group_raw),
                    fmt::format("{} is unset, so the group's ARM id cannot be formed",
                                subscription_variable)));
    }
    return std::optional<AzureScope>{AzureScope{*subscription, *group}};
}

std::string AzureScope::group_id() const {
    return fmt::format("/subscriptions/{}/resourceGroups/{}", subscription, resource_group);
}

nlohmann::json AzureScope::adopt_block() const {
    return standing_block(group_variable, group_id());
}

bool AzureScope::contains(std::string_view arm_id) const {
    const auto group = text::lower(group_id());
    const auto id = text::lower(arm_id);
    // The "/" after the group's id keeps a longer name out: for group ".../resourceGroups/app",
    // ".../resourceGroups/app2" is refused and ".../resourceGroups/app/providers" passes. The size
    // test comes first so that the index stays inside the id.
    return id == group
           || (id.size() > group.size() && id.starts_with(group) && id[group.size()] == '/');
}

std::expected<void, error::Error> check_scope(const std::vector<Step>& steps,
                                              const AzureScope& scope) {
    const auto group = scope.group_id();
    for (const auto& one : steps) {
        if (!azure_side(one.kind)) {
            continue;
        }
        if (one.kind == Kind::resource_group) {
            const auto* id =
                one.adopt ? json_read::text_member(*one.adopt, "provider_id") : nullptr;
            // This is equality rather than contains, because an id below the group is not the
            // group itself. A step without an adopt block or a provider id ends here too, since it
            // would create a group.
            if (id == nullptr || !text::iequals(*id, group)) {
                const auto* name = json_read::text_member(one.params, "name");
                return std::unexpected(outside(
                    one.id,
                    fmt::format("a NEW group {} would be created", name != nullptr ? *name : "?"),
                    group));
            }
            continue;
        }
        if (!one.params.is_object()) {
            continue;
        }
        // A bare group name fails here even when it is the right one, because contains compares
        // full ARM ids. The reference form passes, as it points at the resource-group step checked
        // above.
        if (const auto* value = json_read::text_member(one.params, "resource_group");
            value != nullptr && *value != "${resource-group}" && !scope.contains(*value)) {
            return std::unexpected(outside(one.id, *value, group));
        }
        for (const auto& [key, value] : one.params.items()) {
            if (!value.is_string()) {
                continue;
            }
            const auto& text = value.get_ref<const std::string&>();
            // The prefix alone is already 15 characters, so a value of just "/subscriptions/" is
            // tested as an id and refused.
            if (text.size() >= 15 && text.starts_with(arm_prefix) && !scope.contains(text)) {
                return std::unexpected(outside(fmt::format("{}.{}", one.id, key), text, group));
            }
        }
    }
    return {};
}

} // namespace dizazuzaviru::apply::resources
