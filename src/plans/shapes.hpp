#pragma once

#include "base/error.hpp"
#include "pricing/prices.hpp"
#include "resources/lines.hpp"
#include "resources/resources.hpp"
#include "resources/restore.hpp"
#include "resources/scope.hpp"
#include "resources/steps.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The resource graphs of the deployment shapes: each turns the chosen alternative into the
// ordered steps a plan lists, sized from the alternative's priced lines, every step carrying the
// line it realises. They call no provider, read no file and keep no state; the plan document
// adds client tokens, overlay steps and the rest. Every step's parameters are generic JSON
// objects (keys print sorted), and a parameter written "${step}" names that step's provider id.
namespace dizazuzaviru::apply::resources {

// Shape (a): one machine whose database lives on its own data disk. On AWS: security group,
// instance, data volume and its attachment, then the elastic IP, its association, the snapshot
// policy and the readiness wait, each only when its line is priced (the wait with the address).
// On Azure: resource group (adopted under the scope), network, security group, public IP,
// network interface, data disk, machine, readiness wait and backup policy, likewise. Reads the
// overrides "allowed_cidr" and "instance_sku" (another JSON type counts as absent). Refuses an
// alternative without an instance line or SKU, a priced line no step realises, and on Azure a
// step outside the scope.
std::expected<std::vector<Step>, error::Error>
shape_a(prices::Provider cloud, std::string_view install_id, std::string_view region,
        const nlohmann::json& alternative, const nlohmann::json& overrides,
        const std::optional<AzureScope>& scope, const Artifact& artifact);

// Shape (b): the machine of shape (a) with the cloud's object storage and the machine's own
// access to it (on AWS a bucket, role, instance profile and S3 gateway endpoint; on Azure a
// storage account, blob container, managed identity, role assignment and, when priced, a
// private endpoint). `storage_name` names the bucket, its prefix and the machine's access (the
// id of the installation whose bucket a take-over plan uses, else the install id);
// `restoring` tells the box to read its data back from the bucket; `lake_in_bucket` whether it
// keeps its lake there. A restore point adds the server-side copy of its objects, the volume
// made from its snapshot and the shared gateway endpoint; it is refused on Azure. Reads the
// overrides "allowed_cidr", "instance_sku", "noncurrent_days" and "ha". Always created, never
// under the Azure scope.
std::expected<std::vector<Step>, error::Error>
shape_b_from(prices::Provider cloud, std::string_view install_id, std::string_view region,
             const nlohmann::json& alternative, const nlohmann::json& overrides,
             std::string_view storage_name, bool restoring, bool lake_in_bucket,
             const Artifact& artifact, const std::optional<RestoreSpec>& restore_point);

// The most tenants one estate plans: one tenant step each, and far more tenant instances than
// one account's quotas hold, while the steps of that many still fit well within memory.
inline constexpr std::uint64_t max_estate_tenants = 1000;

// Shape (c), the estate: per-tenant compute across instances. On AWS the account's default
// network (adopted), the lake bucket with its gateway endpoint and two bucket identities, the
// safekeeper trio, the pageserver, the control plane (directory host and two members), an
// Elastic IP as the pooled endpoint on member 1 and a readiness wait; on Azure the same estate in
// one resource group (adopted under the scope) without a directory host. Then one tenant step per
// tenant (`tenant_count`, 0 read as 1), in rotating zones, the first carrying the price of all.
// Refuses, in this order: more than `max_estate_tenants` tenants (before any step is made); no
// tenant compute line, no safekeeper compute line (the second line of the same name), no
// "pageserver" line, no "control-plane" line; a port override above 65535; on AWS a trio outside
// three distinct zones of the region; a priced line no step realises; on Azure a step outside
// the scope.
std::expected<std::vector<Step>, error::Error>
shape_c(prices::Provider cloud, std::string_view install_id, std::string_view region,
        const nlohmann::json& alternative, const nlohmann::json& overrides,
        const std::optional<AzureScope>& scope, std::uint64_t tenant_count,
        const Artifact& artifact);

// What every single-machine shape starts from: the alternative's priced lines with the
// instance line taken, the address range admitted to the public ports and the machine type.
struct Box {
    Lines lines;
    // The "allowed_cidr" override when a text, else "0.0.0.0/0".
    std::string cidr;
    // The "ec2-instance" line on AWS, "vm" on Azure.
    nlohmann::json instance_line;
    // The "instance_sku" override when a text, else the instance line's "sku", unchanged (its
    // "ec2:" or "vm:" prefix stays; providers read the name after it).
    std::string sku;
};

// The preparation shared by the box shapes; `shape` ("a", "b") names the alternative in the
// refusals of a missing instance line or SKU.
std::expected<Box, error::Error> prepare_box(prices::Provider cloud, std::string_view shape,
                                             const nlohmann::json& alternative,
                                             const nlohmann::json& overrides);

// The four public ports (22 ssh, 5432 postgres, 8018 zizizoz-http, 8019 zizizoz-mcp) as rule
// objects {"cidr", "name", "port", "protocol": "tcp"}, in that order.
nlohmann::json ingress_rules(std::string_view cidr);

// A JSON value read as an unsigned integer: a JSON integer that is not negative; none for
// anything else (a fraction, a text, a negative number).
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& value);
// The same of a priced line's "quantity", none without a line.
std::optional<std::uint64_t> quantity_of(const std::optional<nlohmann::json>& line);

} // namespace dizazuzaviru::apply::resources
