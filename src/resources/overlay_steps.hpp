#pragma once

#include "pricing/prices.hpp"
#include "resources/steps.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// What an overlay adds to a plan.
struct OverlayPart {
    // In this order: the storage steps in row order (on Azure each storage account before its
    // container), the role assignments in permission order, the post-install steps before the
    // first one that waits on ingress, the ingress steps in row order, the other post-install
    // steps. Every id is unique, among these steps and against the plan's.
    std::vector<Step> steps;
    // One row per overlay resource (or post-install row) for which nothing is made, in the
    // order the refusals arise: {"cost_line", "id", "overlay", "provider_type", "reason",
    // "status": "not-buildable"}.
    std::vector<nlohmann::json> not_buildable;
    // One row per permission entry of the plan's cloud, in entry order: {"actions",
    // "overlay", "permission", "reason", "status"}, the status "granted", "not-granted" or
    // "refused" (whose "actions" is null).
    std::vector<nlohmann::json> permissions;
    // The plan's ingress summary line over `steps`.
    std::string ingress;

    bool operator==(const OverlayPart&) const = default;
};

// Turns the overlay description that alternatives/v1 carries (under "overlay") into the
// overlay's steps for a plan of that cloud: an S3 bucket per AWS storage row, a storage account
// and a blob container per Azure storage row, a role assignment per granted container
// permission, the ingress steps of every dns-record, tls-certificate and tunnel row, and one
// post-install step per post-install row, run one at a time in their order after the machine
// is ready, the overlay's storage and grants, and the ingress steps each names. Rows with an
// instance share are priced, not built, and yield nothing. A row or permission that cannot be
// built or granted becomes a row of the result with its reason and planning goes on: this never
// fails. Of the shape's steps only the first iam-role changes: on AWS it receives the granted
// bucket permissions under "overlay_grants" and, when a post-install step is made,
// "command_channel": "ssm". Run `overlay_ingress_clash` on the description first.
OverlayPart overlay_steps(prices::Provider cloud, std::string_view install_id,
                          std::string_view region, const nlohmann::json& alternative,
                          const nlohmann::json& description, std::vector<Step>& plan_steps);

} // namespace dizazuzaviru::apply::resources
