// Deletion of the live Azure provider's resources: the branch of each kind, the guard that keeps
// a resource group standing while it still holds something, and the vault taken apart before it
// can go.

#include "cloudflare/cloudflare.hpp"
#include "cloudflare/ingress.hpp"
#include "live_azure/live_azure.hpp"
#include "provider/poll.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using resources::Kind;

// A protected item is read every 5 s, 60 times: the 5 min its failure names.
constexpr provider::Pace item_settling{.interval = std::chrono::seconds{5}, .readings = 60};

// Whether a protected item's reading says it is done with: gone, or stopped and waiting for
// its deferred delete (a vault with soft delete still on keeps such items for a while).
bool item_settled(const Reply& reply) {
    if (arm_not_found(reply)) {
        return true;
    }
    const auto props = reply.body.is_object() ? reply.body.find("properties") : reply.body.end();
    if (!reply.body.is_object() || props == reply.body.end() || !props->is_object()) {
        return false;
    }
    const auto deferred = props->find("isScheduledForDeferredDelete");
    if (deferred != props->end() && deferred->is_boolean() && deferred->get<bool>()) {
        return true;
    }
    const auto state = props->find("protectionState");
    return state != props->end() && state->is_string()
           && state->get<std::string>() == "ProtectionStopped";
}

} // namespace

Result<void> LiveAzure::delete_resource(Kind kind, const std::string& id) {
    switch (kind) {
    case Kind::vm_ready:
        return {};
    case Kind::virtual_network:
        // The network's provider id is its first subnet's.
        return delete_wait(kind, std::string_view(id).substr(0, id.find("/subnets/")));
    case Kind::backup_policy:
        return delete_vault(id);
    case Kind::tunnel:
    case Kind::tunnel_record:
        return delete_cloudflare(kind, id);
    case Kind::resource_group:
        return delete_group(id);
    case Kind::storage_account:
    case Kind::blob_container:
    case Kind::role_assignment: {
        auto sent = arm("DELETE", id);
        if (!sent) {
            return std::unexpected(std::move(sent.error()));
        }
        return delete_answered(kind == Kind::storage_account ? "StorageAccounts.DELETE" : "DELETE",
                               kind, *sent);
    }
    default:
        return delete_wait(kind, id);
    }
}

Result<void> LiveAzure::delete_group(const std::string& id) {
    // A page that holds no listing says nothing of what the group holds: deleting the group on
    // what the other pages showed could delete what others keep there.
    auto listed = list_pages(
        id + "/resources", Missing::gone,
        [&id](const Reply& reply) {
            return call_err(
                "DELETE", Kind::resource_group,
                fmt::format("cannot list what {} still holds ({}); the group is left standing", id,
                            arm_error(reply.body)));
        },
        [&id](const std::string& reason) {
            return call_err("DELETE", Kind::resource_group,
                            fmt::format("cannot list what {} still holds ({}, not a listing); the "
                                        "group is left standing",
                                        id, reason));
        });
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    if (!*listed) {
        return {};
    }
    std::vector<std::string> held;
    for (const auto& entry : **listed) {
        const auto member = entry.is_object() ? entry.find("id") : entry.end();
        held.push_back(entry.is_object() && member != entry.end() && member->is_string()
                           ? member->get<std::string>()
                           : std::string("(a resource without an id)"));
    }
    if (!held.empty()) {
        std::string names;
        for (std::size_t i = 0; i < held.size() && i < 3; ++i) {
            names += (i == 0 ? "" : ", ") + held[i];
        }
        if (held.size() > 3) {
            names += ", ...";
        }
        return std::unexpected(
            call_err("DELETE", Kind::resource_group,
                     fmt::format("{} still holds {} resource(s) ({}); the group is left standing, "
                                 "since deleting it would delete them too",
                                 id, held.size(), names)));
    }
    return delete_wait(Kind::resource_group, id);
}

Result<void> LiveAzure::delete_vault(const std::string& id) {
    auto vault = get(Kind::backup_policy, id);
    if (!vault) {
        return std::unexpected(std::move(vault.error()));
    }
    if (!*vault) {
        return {};
    }
    // Best effort: with soft delete on, the items only go into deferred delete, which is
    // settled enough, and the vault's own delete reports what Azure answers.
    std::ignore = arm(
        "PUT", id + "/backupconfig/vaultconfig",
        json{{"properties",
              {{"enhancedSecurityState", "Disabled"}, {"softDeleteFeatureState", "Disabled"}}}});
    auto listed = list_pages(
        id + "/backupProtectedItems", Missing::fails,
        [](const Reply& reply) {
            return reply_err("BackupProtectedItems.list", Kind::backup_policy, reply.body);
        },
        [](const std::string& reason) {
            return call_err("BackupProtectedItems.list", Kind::backup_policy,
                            fmt::format("{}, not a listing of the vault's protected items; "
                                        "nothing was read from it, and the vault is left standing",
                                        reason));
        });
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    std::vector<std::string> items;
    for (const auto& entry : **listed) {
        const auto member = entry.is_object() ? entry.find("id") : entry.end();
        if (entry.is_object() && member != entry.end() && member->is_string()) {
            items.push_back(member->get<std::string>());
        }
    }
    for (const auto& item : items) {
        auto sent = arm("DELETE", item);
        if (!sent) {
            return std::unexpected(std::move(sent.error()));
        }
        if (auto answered = delete_answered("ProtectedItems.DELETE", Kind::backup_policy, *sent);
            !answered) {
            return answered;
        }
        auto settled = provider::poll<void>(
            clock_, item_settling,
            [&]() -> provider::Reading<void> {
                auto read = arm("GET", item);
                if (!read) {
                    return std::unexpected(std::move(read.error()));
                }
                if (item_settled(*read)) {
                    return Result<void>{};
                }
                return provider::not_yet;
            },
            [&] {
                return call_err("ProtectedItems.DELETE", Kind::backup_policy,
                                fmt::format("{} neither gone nor soft-deleted after 5 min", item));
            });
        if (!settled) {
            return settled;
        }
    }
    return delete_wait(Kind::backup_policy, id);
}

Result<void> LiveAzure::delete_cloudflare(Kind kind, const std::string& id) {
    return cloudflare::delete_ingress(secrets_, env_, cloudflare_, kind, id,
                                      call_err(kind == Kind::tunnel
                                                   ? "cloudflare DELETE cfd_tunnel/{id}"
                                                   : "cloudflare DELETE dns_records/{id}",
                                               kind, std::string(no_cloudflare_token)));
}

} // namespace dizazuzaviru::apply::live_azure
