/*
 * Turns a priced alternative and the user's overrides into the pieces of a deployment plan for AWS
 * or Azure. prepare_box settles the choices both clouds share, namely the network range, the
 * instance line and its sku, and fails before a plan is built if no sku can be found. The builders
 * in parts then produce one step's JSON parameters each, without calling a cloud or keeping state.
 * Steps point at each other through "${step-id}" placeholders, so the ids written here must match
 * the ids the plan gives its steps.
 */
#include "plans/shape_parts.hpp"

#include "plans/shapes.hpp"
#include "resources/json_read.hpp"
#include "resources/tags.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {

using nlohmann::json;

// Accepts both integer forms of the JSON library. The unsigned test comes first because
// is_number_integer is also true for unsigned values, and reading one above the int64 maximum as
// signed would turn it negative: 18446744073709551615 would become -1 and be rejected. Negative
// numbers, floats such as 100.0 and numeric strings give nullopt.
std::optional<std::uint64_t> unsigned_of(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// A missing line, a line without a quantity and a quantity unsigned_of rejects all give nullopt,
// so callers can't tell these cases apart.
std::optional<std::uint64_t> quantity_of(const std::optional<json>& line) {
    if (!line) {
        return std::nullopt;
    }
    const auto* quantity = json_read::member(*line, "quantity");
    return quantity != nullptr ? unsigned_of(*quantity) : std::nullopt;
}

// Both clouds' firewall builders use this list, so a port added here opens on AWS and Azure alike.
// Each port gets its own rule, and all of them share the one cidr.
json ingress_rules(std::string_view cidr) {
    struct Port {
        std::uint64_t port;
        std::string_view name;
    };
    constexpr Port ports[] = {
        {22, "ssh"}, {5432, "postgres"}, {8018, "zizizoz-http"}, {8019, "zizizoz-mcp"}};
    json rules = json::array();
    for (const auto& p : ports) {
        json rule = json::object();
        rule["cidr"] = cidr;
        rule["name"] = p.name;
        rule["port"] = p.port;
        rule["protocol"] = "tcp";
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::expected<Box, error::Error> prepare_box(prices::Provider cloud, std::string_view shape,
                                             const json& alternative, const json& overrides) {
    Box box;
    box.lines = Lines::from_alternative(alternative);
    const auto* cidr = json_read::text_member(overrides, "allowed_cidr");
    box.cidr = cidr != nullptr ? *cidr : "0.0.0.0/0";
    const std::string_view instance = cloud == prices::Provider::aws ? "ec2-instance" : "vm";
    auto line = box.lines.take(instance);
    if (!line) {
        return std::unexpected(error::Error::Invalid{
            "alternatives/v1",
            {fmt::format("alternative ({}) has no {} line to size the instance from", shape,
                         instance)}});
    }
    // Moved into the box before the sku lookups, which read from box.instance_line and no longer
    // from the emptied local.
    box.instance_line = std::move(*line);
    // The order sets precedence: an override beats the priced sku, and also lets a plan go ahead
    // when the line is marked unavailable. That mark is looked at only when neither source names a
    // sku, to pick the more helpful error.
    if (const auto* sku = json_read::text_member(overrides, "instance_sku")) {
        box.sku = *sku;
    } else if (const auto* priced = json_read::text_member(box.instance_line, "sku")) {
        box.sku = *priced;
    } else if (json_read::text_member(box.instance_line, "unavailable") != nullptr) {
        // The advice names no instance when none of its catalogue holds the box.
        return std::unexpected(error::Error::Invalid{
            "alternatives/v1",
            {fmt::format("no instance of the catalogue is large enough for the box of "
                         "alternative ({})",
                         shape)}});
    } else {
        return std::unexpected(
            error::Error::Invalid{"alternatives/v1", {"the instance line carries no sku"}});
    }
    return box;
}

namespace parts {

// Doubled braces are literal in a format string, so "instance" yields "${instance}".
std::string ref(std::string_view step_id) {
    return fmt::format("${{{}}}", step_id);
}

// Takes the parameters by value so builders can move their object through; an existing
// resource_group would be overwritten.
json in_group(json params) {
    params["resource_group"] = ref("resource-group");
    return params;
}

json aws_security_group(std::string_view install_id, std::string_view cidr) {
    json p = json::object();
    p["name"] = fmt::format("{}-sg", install_id);
    p["description"] = fmt::format("ZizizOZ {}", install_id);
    // The account's default network.
    p["vpc_id"] = nullptr;
    p["ingress"] = ingress_rules(cidr);
    return p;
}

json aws_instance(std::string_view region, std::string_view sku, std::string_view user_data,
                  json vars) {
    json p = json::object();
    p["sku"] = sku;
    // The zone is the region plus "a", so us-east-1 gives us-east-1a. aws_data_volume must derive
    // the same zone, because an EBS volume attaches only to an instance in its own zone.
    p["availability_zone"] = fmt::format("{}a", region);
    p["image"] = {{"owner", "099720109477"},
                  {"name", "ubuntu/images/hvm-ssd-gp3/ubuntu-*-26.04-amd64-server-*"}};
    p["security_group_id"] = ref("security-group");
    p["root_volume_gb"] = root_volume_gb;
    p["user_data"] = user_data;
    p["user_data_vars"] = std::move(vars);
    return p;
}

json aws_data_volume(std::string_view region, std::optional<std::uint64_t> size_gb,
                     std::optional<std::uint64_t> iops,
                     std::optional<std::uint64_t> throughput_mibps) {
    json p = json::object();
    p["availability_zone"] = fmt::format("{}a", region);
    p["size_gb"] = size_gb.value_or(0);
    p["volume_type"] = "gp3";
    // An absent value is written as an explicit null, so the key is present either way.
    p["iops"] = iops ? json(*iops) : json(nullptr);
    p["throughput_mibps"] = throughput_mibps ? json(*throughput_mibps) : json(nullptr);
    return p;
}

json aws_volume_attachment() {
    return {{"instance_id", ref("instance")},
            {"volume_id", ref("data-volume")},
            {"device", "/dev/sdf"}};
}

json aws_elastic_ip() {
    return {{"domain", "vpc"}};
}

json aws_address_association() {
    return {{"allocation_id", ref("elastic-ip")}, {"instance_id", ref("instance")}};
}

json aws_snapshot_policy(std::string_view description) {
    json p = json::object();
    p["description"] = description;
    p["target_tag"] = {{"key", resources::token_tag}, {"value", ""}};
    // One snapshot a day with seven kept covers about a week.
    p["interval_hours"] = 24;
    p["retain_count"] = 7;
    p["execution_role_arn"] = nullptr;
    return p;
}

// Takes the id of the step that creates the address, not the address itself. Port 5432 is the one
// ingress_rules opens as postgres.
json box_ready(std::string_view address_step) {
    json p = json::object();
    p["address_id"] = ref(address_step);
    p["port"] = 5432;
    p["timeout_seconds"] = ready_timeout_seconds;
    return p;
}

json azure_resource_group(std::string_view name, std::string_view region) {
    return {{"name", name}, {"location", region}};
}

json azure_virtual_network(std::string_view install_id) {
    json p = json::object();
    p["name"] = fmt::format("{}-vnet", install_id);
    p["address_space"] = "10.42.0.0/16";
    p["subnet"] = {{"name", "default"}, {"prefix", "10.42.1.0/24"}};
    return in_group(std::move(p));
}

json azure_network_security_group(std::string_view install_id, std::string_view cidr) {
    json p = json::object();
    p["name"] = fmt::format("{}-nsg", install_id);
    p["ingress"] = ingress_rules(cidr);
    return in_group(std::move(p));
}

json azure_public_ip(std::string_view install_id) {
    json p = json::object();
    p["name"] = fmt::format("{}-ip", install_id);
    p["sku"] = "Standard";
    // Azure's Standard addresses require static allocation, so this and the sku must change
    // together.
    p["allocation"] = "Static";
    return in_group(std::move(p));
}

json azure_network_interface(std::string_view install_id, bool public_ip) {
    json p = json::object();
    p["name"] = fmt::format("{}-nic", install_id);
    p["subnet_id"] = ref("virtual-network");
    p["network_security_group_id"] = ref("network-security-group");
    // Without a public address the key stays, as null, and no reference is made to a public-ip
    // step the plan may lack.
    p["public_ip_id"] = public_ip ? json(ref("public-ip")) : json(nullptr);
    return in_group(std::move(p));
}

json azure_data_disk(std::string_view install_id, std::uint64_t size_gb) {
    json p = json::object();
    p["name"] = fmt::format("{}-data", install_id);
    p["size_gb"] = size_gb;
    p["sku"] = "Premium_LRS";
    return in_group(std::move(p));
}

// The network interface and data disk are named in the machine's own parameters, whereas on AWS
// the volume and address are joined to the instance by separate steps.
json azure_virtual_machine(std::string_view install_id, std::string_view sku,
                           std::string_view user_data, json vars) {
    json p = json::object();
    p["name"] = fmt::format("{}-vm", install_id);
    p["sku"] = sku;
    p["image"] = {{"publisher", "Canonical"},
                  {"offer", "ubuntu-26_04-lts"},
                  {"sku", "server"},
                  {"version", "latest"}};
    p["network_interface_id"] = ref("network-interface");
    p["data_disk_id"] = ref("data-disk");
    p["os_disk_gb"] = root_volume_gb;
    p["user_data"] = user_data;
    p["user_data_vars"] = std::move(vars);
    return in_group(std::move(p));
}

} // namespace parts
} // namespace dizazuzaviru::apply::resources
