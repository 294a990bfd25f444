// The access side of create: the machine's managed identity, its role on the storage, the
// private endpoint, and the installation's Cloudflare tunnels and direct records.

#include "base/text.hpp"
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/ingress.hpp"
#include "live_azure/live_azure.hpp"
#include "provider/params.hpp"
#include "provider/poll.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using provider::count_param;
using provider::text_param;
using resources::Kind;

// Storage Blob Data Contributor, the built-in role a box needs on its container.
constexpr std::string_view default_role = "ba92f5b4-2d11-453d-a403-e96b0029c9fe";
// An assignment refused for a principal not yet known is sent again every 5 s, 24 times in all.
constexpr provider::Pace assignment_retries{.interval = std::chrono::seconds{5}, .readings = 24};
constexpr std::uint64_t default_record_ttl = 300;

} // namespace

Result<std::string> LiveAzure::create_identity(const json& params, const json& tags) {
    const auto path =
        fmt::format("{}/providers/Microsoft.ManagedIdentity/userAssignedIdentities/{}",
                    group_path(params), text_param(params, "name"));
    const json body = {{"location", text_param(params, "location")}, {"tags", tags}};
    if (auto free = refuse_standing("UserAssignedIdentities.PUT", Kind::managed_identity, path,
                                    tags, "managed identity " + text_param(params, "name"));
        !free) {
        return std::unexpected(std::move(free.error()));
    }
    if (auto made = put("UserAssignedIdentities.PUT", Kind::managed_identity, path, body); !made) {
        return std::unexpected(std::move(made.error()));
    }
    return path;
}

Result<std::string> LiveAzure::create_role_assignment(const json& params,
                                                      const std::string& client_token) {
    constexpr std::string_view label = "RoleAssignments.PUT";
    auto identity = get(Kind::managed_identity, text_param(params, "principal_id"));
    if (!identity) {
        return std::unexpected(std::move(identity.error()));
    }
    if (!*identity) {
        return std::unexpected(call_err("GET", Kind::role_assignment, "the identity is gone"));
    }
    std::string principal;
    if (identity->value().is_object() && identity->value().contains("properties")) {
        principal = text_param((**identity)["properties"], "principalId");
    }
    const json* given = params.is_object() && params.contains("role_definition_id")
                            ? &params["role_definition_id"]
                            : nullptr;
    const auto role = given != nullptr && given->is_string() ? given->get<std::string>()
                                                             : std::string(default_role);
    // The name comes from the step's token, so a repeated create names the same assignment.
    const auto path = fmt::format("{}/providers/Microsoft.Authorization/roleAssignments/{}",
                                  text_param(params, "scope"), uuid_of(client_token));
    const json body = {
        {"properties",
         {{"roleDefinitionId",
           fmt::format("/subscriptions/{}/providers/Microsoft.Authorization/roleDefinitions/{}",
                       subscription_, role)},
          {"principalId", principal},
          {"principalType", "ServicePrincipal"}}}};
    // The refusal of the last attempt is the failure when the principal never shows.
    std::optional<ProviderError> refused;
    return provider::poll<std::string>(
        clock_, assignment_retries,
        [&]() -> provider::Reading<std::string> {
            auto sent = arm("PUT", path, body);
            if (!sent) {
                return std::unexpected(std::move(sent.error()));
            }
            if (sent->status >= 200 && sent->status <= 299) {
                return path;
            }
            const auto why = arm_error(sent->body);
            if (sent->status == 409 && why.find("RoleAssignmentExists") != std::string::npos) {
                return path;
            }
            auto failure = reply_err(std::string(label), Kind::role_assignment, sent->body);
            // A new identity's principal takes a while to reach the directory that
            // assignments are checked against; only that is waited for.
            if (why.find("PrincipalNotFound") != std::string::npos) {
                refused = std::move(failure);
                return provider::not_yet;
            }
            return std::unexpected(std::move(failure));
        },
        [&] { return std::move(*refused); });
}

Result<std::string> LiveAzure::create_private_endpoint(const json& params, const json& tags) {
    const auto name = text_param(params, "name");
    const auto path =
        fmt::format("{}/providers/Microsoft.Network/privateEndpoints/{}", group_path(params), name);
    const json body = {
        {"location", text_param(params, "location")},
        {"tags", tags},
        {"properties",
         {{"subnet", {{"id", text_param(params, "subnet_id")}}},
          {"privateLinkServiceConnections",
           json::array({{{"name", name},
                         {"properties",
                          {{"privateLinkServiceId", text_param(params, "target_id")},
                           {"groupIds", json::array({text_param(params, "group")})}}}}})}}}};
    if (auto free = refuse_standing("PrivateEndpoints.PUT", Kind::private_endpoint, path, tags,
                                    "private endpoint " + name);
        !free) {
        return std::unexpected(std::move(free.error()));
    }
    if (auto made = put("PrivateEndpoints.PUT", Kind::private_endpoint, path, body); !made) {
        return std::unexpected(std::move(made.error()));
    }
    return path;
}

Result<std::string> LiveAzure::create_cloudflare(Kind kind, const json& params,
                                                 const resources::Tags& tags) {
    return cloudflare::create_ingress(
        secrets_, env_, cloudflare_, kind, params, tags,
        kind == Kind::tunnel ? "cloudflare POST cfd_tunnel" : "cloudflare POST dns_records", kind);
}

Result<std::string> LiveAzure::finish_cloudflare(Kind kind, const json& params,
                                                 const resources::Tags& tags, const Found& found) {
    return cloudflare::finish_ingress(
        secrets_, env_, kind, params, tags, found.id,
        kind == Kind::tunnel ? "cloudflare POST cfd_tunnel" : "cloudflare POST dns_records", kind);
}

} // namespace dizazuzaviru::apply::live_azure
