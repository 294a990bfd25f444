// Create: the dispatch over the step kinds, the rules every branch shares (the group, its
// location, the tags object), the finishing of a create an earlier run left half-made, and the
// network family (resource group, virtual network, security group, public address, interface).

#include "live_azure/live_azure.hpp"
#include "provider/params.hpp"
#include "provider/standing.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using provider::count_param;
using provider::text_param;
using resources::Kind;

json tags_object(const resources::Tags& tags) {
    json out = json::object();
    for (const auto& [key, value] : tags) {
        out[key] = value;
    }
    return out;
}

// The security rules of a group: one per element of `ingress`, in order, priorities 100, 110, ...
json security_rules(const json& params) {
    json rules = json::array();
    const json& ingress = resources::json_read::at(params, "ingress");
    if (!ingress.is_array()) {
        return rules;
    }
    std::uint64_t i = 0;
    for (const auto& element : ingress) {
        json rule = json::object();
        rule["name"] = text_param(element, "name");
        rule["properties"] = {
            {"priority", 100 + 10 * i},
            {"direction", "Inbound"},
            {"access", "Allow"},
            {"protocol", "Tcp"},
            {"sourceAddressPrefix", text_param(element, "cidr")},
            {"sourcePortRange", "*"},
            {"destinationAddressPrefix", "*"},
            // A port that is not a whole number reads as 0, which Azure refuses by name.
            {"destinationPortRange", std::to_string(count_param(element, "port", 0))},
        };
        rules.push_back(std::move(rule));
        ++i;
    }
    return rules;
}

} // namespace

std::string LiveAzure::group_path(const json& params) const {
    return fmt::format("/subscriptions/{}/resourceGroups/{}", subscription_,
                       last_segment(text_param(params, "resource_group")));
}

Result<void> LiveAzure::refuse_standing(std::string_view label, Kind kind, std::string_view path,
                                        const json& tags, std::string_view what) {
    // A write the guard refuses is refused as the PUT would be, before the read.
    if (auto refused = outside_scope("PUT", path)) {
        return std::unexpected(std::move(*refused));
    }
    auto standing = get(kind, path);
    if (!standing) {
        return std::unexpected(std::move(standing.error()));
    }
    if (!*standing) {
        return {};
    }
    const auto own = tags_of(json{{"tags", tags}});
    const auto theirs = tags_of(**standing);
    if (provider::carries_step_tags(kind, theirs, own)) {
        return {};
    }
    return std::unexpected(
        call_err(std::string(label), kind, provider::not_the_steps(what, theirs, own)));
}

Result<json> LiveAzure::group_location(const json& params) {
    auto group = get(Kind::resource_group, group_path(params));
    if (!group) {
        return std::unexpected(std::move(group.error()));
    }
    if (!*group) {
        return json(nullptr);
    }
    return resources::json_read::at(**group, "location");
}

Result<std::string> LiveAzure::create(const resources::Step& step, const json& params,
                                      const std::string& client_token,
                                      const resources::Tags& tags) {
    const json tag_set = tags_object(tags);
    switch (step.kind) {
    case Kind::resource_group:
    case Kind::virtual_network:
    case Kind::network_security_group:
    case Kind::public_ip:
    case Kind::network_interface:
        return create_network(step.kind, params, tag_set);
    case Kind::data_disk:
        return create_disk(params, tag_set);
    case Kind::virtual_machine:
        return create_machine(params, tag_set);
    case Kind::vm_ready:
        return create_vm_ready(params);
    case Kind::storage_account:
        return create_storage_account(params, tag_set);
    case Kind::blob_container:
        return create_blob_container(params);
    case Kind::backup_policy:
        return create_backup(params, tag_set);
    case Kind::managed_identity:
        return create_identity(params, tag_set);
    case Kind::role_assignment:
        return create_role_assignment(params, client_token);
    case Kind::private_endpoint:
        return create_private_endpoint(params, tag_set);
    case Kind::tunnel:
    case Kind::tunnel_record:
        return create_cloudflare(step.kind, params, tags);
    default:
        return std::unexpected(call_err("create", step.kind, "not an Azure resource"));
    }
}

Result<std::string> LiveAzure::finish_create(const resources::Step& step, const json& params,
                                             const std::string& client_token,
                                             const resources::Tags& tags, const Found& found) {
    // The account and the vault carry the token from their first request on; what follows them
    // is settings and parts at fixed paths, so the whole create is sent again, every PUT to the
    // same path with the same body as the first time.
    if (step.kind == Kind::storage_account || step.kind == Kind::backup_policy) {
        return create(step, params, client_token, tags);
    }
    if (step.kind == Kind::tunnel || step.kind == Kind::tunnel_record) {
        return finish_cloudflare(step.kind, params, tags, found);
    }
    return found.id;
}

Result<std::string> LiveAzure::create_network(Kind kind, const json& params, const json& tags) {
    const auto name = text_param(params, "name");
    if (kind == Kind::resource_group) {
        const auto path = fmt::format("/subscriptions/{}/resourceGroups/{}", subscription_, name);
        json body = {{"location", text_param(params, "location")}, {"tags", tags}};
        if (auto free =
                refuse_standing("ResourceGroups.PUT", kind, path, tags, "resource group " + name);
            !free) {
            return std::unexpected(std::move(free.error()));
        }
        if (auto made = put("ResourceGroups.PUT", kind, path, body); !made) {
            return std::unexpected(std::move(made.error()));
        }
        return path;
    }
    const auto rg = group_path(params);
    // The rules need no request, so a group that cannot be read fails before any write either
    // way.
    const json rules = kind == Kind::network_security_group ? security_rules(params) : json();
    auto location = group_location(params);
    if (!location) {
        return std::unexpected(std::move(location.error()));
    }
    json body = {{"location", *location}, {"tags", tags}};
    std::string path;
    std::string label;
    std::string what;
    switch (kind) {
    case Kind::virtual_network: {
        path = fmt::format("{}/providers/Microsoft.Network/virtualNetworks/{}", rg, name);
        label = "VirtualNetworks.PUT";
        what = "virtual network";
        const json& subnet = resources::json_read::at(params, "subnet");
        body["properties"] = {
            {"addressSpace",
             {{"addressPrefixes", json::array({text_param(params, "address_space")})}}},
            {"subnets",
             json::array({{{"name", text_param(subnet, "name")},
                           {"properties", {{"addressPrefix", text_param(subnet, "prefix")}}}}})}};
        break;
    }
    case Kind::network_security_group:
        path = fmt::format("{}/providers/Microsoft.Network/networkSecurityGroups/{}", rg, name);
        label = "NetworkSecurityGroups.PUT";
        what = "network security group";
        body["properties"] = {{"securityRules", rules}};
        break;
    case Kind::public_ip:
        path = fmt::format("{}/providers/Microsoft.Network/publicIPAddresses/{}", rg, name);
        label = "PublicIPAddresses.PUT";
        what = "public IP address";
        body["sku"] = {{"name", text_param(params, "sku")}};
        body["properties"] = {{"publicIPAllocationMethod", text_param(params, "allocation")},
                              {"publicIPAddressVersion", "IPv4"}};
        break;
    default: {
        path = fmt::format("{}/providers/Microsoft.Network/networkInterfaces/{}", rg, name);
        label = "NetworkInterfaces.PUT";
        what = "network interface";
        json config = {{"subnet", {{"id", text_param(params, "subnet_id")}}},
                       {"privateIPAllocationMethod", "Dynamic"}};
        if (const auto address = text_param(params, "public_ip_id"); !address.empty()) {
            config["publicIPAddress"] = {{"id", address}};
        }
        body["properties"] = {
            {"ipConfigurations",
             json::array({{{"name", "ipconfig1"}, {"properties", std::move(config)}}})},
            {"networkSecurityGroup", {{"id", text_param(params, "network_security_group_id")}}}};
        break;
    }
    }
    if (auto free = refuse_standing(label, kind, path, tags, what + " " + name); !free) {
        return std::unexpected(std::move(free.error()));
    }
    auto made = put(label, kind, path, body);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    if (kind == Kind::virtual_network) {
        // The network is known to the rest of the system by its first subnet, which is what
        // interfaces and endpoints refer to.
        const json& subnets =
            resources::json_read::at(resources::json_read::at(*made, "properties"), "subnets");
        if (subnets.is_array() && !subnets.empty()
            && resources::json_read::at(subnets[0], "id").is_string()) {
            return subnets[0]["id"].get<std::string>();
        }
        return fmt::format("{}/subnets/{}", path,
                           text_param(resources::json_read::at(params, "subnet"), "name"));
    }
    return path;
}

} // namespace dizazuzaviru::apply::live_azure
