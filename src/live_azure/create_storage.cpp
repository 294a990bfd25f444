// The data side of create: the storage account with its blob settings and lifecycle policy,
// the blob container, and the Recovery Services vault with its configuration, backup policy and
// the machine's protection. Each is a run of PUTs to fixed paths with fixed bodies, so a create
// stopped between them is finished by sending the same run again.

#include "live_azure/live_azure.hpp"
#include "provider/params.hpp"
#include "provider/standing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using provider::count_param;
using provider::text_param;
using resources::Kind;

constexpr std::string_view schedule_time = "2026-01-01T02:00:00Z";

// A switch parameter: its JSON boolean, else `fallback`.
bool switch_param(const json& params, std::string_view key, bool fallback) {
    if (params.is_object()) {
        const auto it = params.find(key);
        if (it != params.end() && it->is_boolean()) {
            return it->get<bool>();
        }
    }
    return fallback;
}

} // namespace

Result<std::string> LiveAzure::create_storage_account(const json& params, const json& tags) {
    const auto path = fmt::format("{}/providers/Microsoft.Storage/storageAccounts/{}",
                                  group_path(params), text_param(params, "name"));
    const bool hierarchical = switch_param(params, "hierarchical_namespace", true);
    const json account = {{"location", text_param(params, "location")},
                          {"tags", tags},
                          {"kind", text_param(params, "kind")},
                          {"sku", {{"name", text_param(params, "sku")}}},
                          {"properties",
                           {{"accessTier", text_param(params, "access_tier")},
                            {"isHnsEnabled", hierarchical},
                            {"allowBlobPublicAccess", false},
                            {"minimumTlsVersion", "TLS1_2"},
                            {"supportsHttpsTrafficOnly", true}}}};
    // A PUT of an account that stands already rewrites it, tags and settings alike: one of the
    // planned name in the group (an adopted group may hold the operator's own) is this step's only
    // when it carries the step's tags, which go with the account's first request; anything else
    // is left as it stands, nothing written into it.
    const auto what = "storage account " + text_param(params, "name");
    const auto own = tags_of(json{{"tags", tags}});
    auto standing = get(Kind::storage_account, path);
    if (!standing) {
        return std::unexpected(std::move(standing.error()));
    }
    if (*standing) {
        if (const auto theirs = tags_of(**standing);
            !provider::carries_step_tags(Kind::storage_account, theirs, own)) {
            return std::unexpected(provider::standing_failure(
                "StorageAccounts.PUT", Kind::storage_account, what, theirs, own));
        }
    }
    auto made = put("StorageAccounts.PUT", Kind::storage_account, path, account);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    // The account as its PUT left it: another store of the install id whose PUT met the same name
    // at the same moment wrote its own tags over the step's, and the account is then that
    // store's; nothing more is written into it.
    if (const auto written = tags_of(*made); !provider::carries_what_was_written(written, own)) {
        return std::unexpected(provider::call_error(
            "StorageAccounts.PUT", Kind::storage_account,
            fmt::format("{} does not carry this step's tags right after its PUT: another store of "
                        "the same install id made it at the same moment, so it is that store's; "
                        "nothing more is written into it and this step never deletes it: plan "
                        "under another --name",
                        what),
            std::string(provider::standing_code)));
    }
    if (!switch_param(params, "versioning", false)) {
        return path;
    }
    // An account with a hierarchical namespace cannot keep blob versions; it still keeps its
    // deleted blobs and containers for the retention days.
    const bool keep_versions = params.is_object() && params.contains("hierarchical_namespace")
                               && params["hierarchical_namespace"].is_boolean()
                               && !params["hierarchical_namespace"].get<bool>();
    const auto days = count_param(params, "noncurrent_days", 7);
    const json blob_service = {
        {"properties",
         {{"isVersioningEnabled", keep_versions},
          {"deleteRetentionPolicy", {{"enabled", true}, {"days", days}}},
          {"containerDeleteRetentionPolicy", {{"enabled", true}, {"days", days}}}}}};
    if (auto set = put("BlobServices.PUT", Kind::storage_account, path + "/blobServices/default",
                       blob_service);
        !set) {
        return std::unexpected(std::move(set.error()));
    }
    const json rule = {
        {"enabled", true},
        {"name", "dizazuzaviru-noncurrent"},
        {"type", "Lifecycle"},
        {"definition",
         {{"actions", {{"version", {{"delete", {{"daysAfterCreationGreaterThan", days}}}}}}},
          {"filters", {{"blobTypes", json::array({"blockBlob"})}}}}}};
    const json policy = {{"properties", {{"policy", {{"rules", json::array({rule})}}}}}};
    if (auto set = put("ManagementPolicies.PUT", Kind::storage_account,
                       path + "/managementPolicies/default", policy);
        !set) {
        return std::unexpected(std::move(set.error()));
    }
    return path;
}

Result<std::string> LiveAzure::create_blob_container(const json& params) {
    const auto path = fmt::format("{}/blobServices/default/containers/{}",
                                  text_param(params, "account"), text_param(params, "name"));
    const json body = {{"properties", {{"publicAccess", "None"}}}};
    if (auto made = put("BlobContainers.PUT", Kind::blob_container, path, body); !made) {
        return std::unexpected(std::move(made.error()));
    }
    return path;
}

Result<std::string> LiveAzure::create_backup(const json& params, const json& tags) {
    const auto group = last_segment(text_param(params, "resource_group"));
    const auto vault = fmt::format("{}/providers/Microsoft.RecoveryServices/vaults/{}",
                                   group_path(params), text_param(params, "vault"));
    auto location = group_location(params);
    if (!location) {
        return std::unexpected(std::move(location.error()));
    }
    const json vault_body = {{"location", *location},
                             {"tags", tags},
                             {"sku", {{"name", "RS0"}, {"tier", "Standard"}}},
                             {"properties",
                              {{"publicNetworkAccess", "Enabled"},
                               {"securitySettings",
                                {{"softDeleteSettings",
                                  {{"softDeleteState", "Disabled"},
                                   {"enhancedSecurityState", "Disabled"},
                                   {"softDeleteRetentionPeriodInDays", 14}}}}}}}};
    if (auto free = refuse_standing("Vaults.PUT", Kind::backup_policy, vault, tags,
                                    "recovery services vault " + text_param(params, "vault"));
        !free) {
        return std::unexpected(std::move(free.error()));
    }
    if (auto made = put("Vaults.PUT", Kind::backup_policy, vault, vault_body); !made) {
        return std::unexpected(std::move(made.error()));
    }
    // Soft delete off in the vault's own configuration too, so that a teardown can remove the
    // protected items at once. Best effort: a vault that refuses it still takes backups.
    const json config = {
        {"properties",
         {{"softDeleteFeatureState", "Disabled"}, {"enhancedSecurityState", "Disabled"}}}};
    std::ignore = arm("PUT", vault + "/backupconfig/vaultconfig", config);

    const auto policy = fmt::format("{}/backupPolicies/{}", vault, text_param(params, "name"));
    const auto interval = count_param(params, "interval_hours", 0);
    const json policy_body = {{"properties",
                               {{"backupManagementType", "AzureIaasVM"},
                                {"policyType", "V1"},
                                {"instantRpRetentionRangeInDays", 2},
                                {"timeZone", "UTC"},
                                {"schedulePolicy",
                                 {{"schedulePolicyType", "SimpleSchedulePolicy"},
                                  {"scheduleRunFrequency", interval >= 25 ? "Weekly" : "Daily"},
                                  {"scheduleRunTimes", json::array({schedule_time})},
                                  {"scheduleWeeklyFrequency", 0}}},
                                {"retentionPolicy",
                                 {{"retentionPolicyType", "LongTermRetentionPolicy"},
                                  {"dailySchedule",
                                   {{"retentionTimes", json::array({schedule_time})},
                                    {"retentionDuration",
                                     {{"count", count_param(params, "retain_count", 7)},
                                      {"durationType", "Days"}}}}}}}}}};
    if (auto made = put("BackupPolicies.PUT", Kind::backup_policy, policy, policy_body); !made) {
        return std::unexpected(std::move(made.error()));
    }

    const auto target = text_param(params, "target");
    const auto machine = last_segment(target);
    const auto item = fmt::format("{}/backupFabrics/Azure/protectionContainers/"
                                  "IaasVMContainer;iaasvmcontainerv2;{};{}/protectedItems/"
                                  "VM;iaasvmcontainerv2;{};{}",
                                  vault, group, machine, group, machine);
    const json item_body = {{"properties",
                             {{"protectedItemType", "Microsoft.Compute/virtualMachines"},
                              {"sourceResourceId", target},
                              {"policyId", policy}}}};
    if (auto made = put("ProtectedItems.PUT", Kind::backup_policy, item, item_body); !made) {
        return std::unexpected(std::move(made.error()));
    }
    return vault;
}

} // namespace dizazuzaviru::apply::live_azure
