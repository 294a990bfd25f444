/*
 * Turns alternative (a), one VM with a data disk, into the list of steps an apply carries out on
 * AWS or Azure. shape_a prepares the box, hands it to the graph of the chosen cloud, then checks
 * what the graph left behind. The graphs share the box's price lines and change them: taking a
 * line marks it used, may put its price on a step and decides whether an optional step exists. The
 * leftovers check therefore has to come after the graph, and the scope check comes last, over the
 * finished steps.
 */
#include "plans/shape_parts.hpp"
#include "plans/shapes.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
// The steps of the shape, apart from the other shapes' helpers of the same names.
namespace shape_a_steps {
namespace {

using nlohmann::json;
using namespace parts;

// The box of shape (a) learns nothing but its release and where it runs; it makes its own
// database password on first boot.
json box_vars(prices::Provider cloud, std::string_view region, const Artifact& artifact) {
    json vars = json::object();
    vars["cloud"] = prices::to_text(cloud);
    vars["region"] = region;
    vars["sha256"] = artifact.sha256;
    vars["url"] = artifact.url;
    vars["version"] = artifact.version;
    return vars;
}

// Box comes by mutable reference because taking a line changes it. Steps name their predecessors
// by id, so renaming an id here also means changing the lists that mention it.
std::vector<Step> aws_graph(Box& box, std::string_view install_id, std::string_view region,
                            const Artifact& artifact) {
    // Three lines describe one volume: size, IOPS and throughput. Their quantities meet in the
    // data-volume step, which carries the gp3 line as its cost.
    auto gp3 = box.lines.take("ebs-gp3");
    auto iops = box.lines.take("ebs-gp3-iops");
    auto throughput = box.lines.take("ebs-gp3-throughput");
    auto security_group = box.lines.take("security-group");

    std::vector<Step> steps;
    steps.push_back(step("security-group", Kind::security_group,
                         aws_security_group(install_id, box.cidr), {}, security_group));
    steps.push_back(step("instance", Kind::instance,
                         aws_instance(region, box.sku, "zizizoz-vm-a",
                                      box_vars(prices::Provider::aws, region, artifact)),
                         {"security-group"}, box.instance_line));
    steps.push_back(
        step("data-volume", Kind::data_volume,
             aws_data_volume(region, quantity_of(gp3), quantity_of(iops), quantity_of(throughput)),
             {}, gp3));
    // Volume and instance do not wait for each other; this step is where the two meet, so it needs
    // both.
    steps.push_back(step("volume-attachment", Kind::volume_attachment, aws_volume_attachment(),
                         {"instance", "data-volume"}));
    // Held in a variable because the readiness wait below asks about it again; a line that has
    // been taken is not handed out twice.
    const auto address = box.lines.take("elastic-ip");
    if (address) {
        steps.push_back(step("elastic-ip", Kind::elastic_ip, aws_elastic_ip(), {}, address));
        steps.push_back(step("address-association", Kind::address_association,
                             aws_address_association(), {"elastic-ip", "instance"}));
    }
    if (auto snapshots = box.lines.take("ebs-snapshot")) {
        steps.push_back(step(
            "snapshot-policy", Kind::snapshot_policy,
            aws_snapshot_policy(fmt::format("ZizizOZ {} daily data-volume snapshots", install_id)),
            {"data-volume"}, snapshots));
    }
    // Without a public address there is nothing to wait on from outside.
    if (address) {
        steps.push_back(step("box-ready", Kind::box_ready, box_ready("elastic-ip"),
                             {"address-association", "volume-attachment"}));
    }
    return steps;
}

std::vector<Step> azure_graph(Box& box, std::string_view install_id, std::string_view region,
                              const std::optional<AzureScope>& scope, const Artifact& artifact) {
    const auto disk = box.lines.take("managed-disk");
    const auto nsg = box.lines.take("nsg");

    std::vector<Step> steps;
    if (scope) {
        // The operator holds rights on this one group only: the plan adopts it as it stands.
        auto group = azure_resource_group(scope->resource_group, region);
        group["adopted_from_env"] = "AZURE_RESOURCE_GROUP";
        // Both branches use the id resource-group, so the steps below depend on it without knowing
        // whether the group is adopted or created.
        auto adopted = step("resource-group", Kind::resource_group, std::move(group), {});
        adopted.adopt = scope->adopt_block();
        steps.push_back(std::move(adopted));
    } else {
        steps.push_back(step("resource-group", Kind::resource_group,
                             azure_resource_group(fmt::format("{}-rg", install_id), region), {}));
    }
    steps.push_back(step("virtual-network", Kind::virtual_network,
                         azure_virtual_network(install_id), {"resource-group"}));
    steps.push_back(step("network-security-group", Kind::network_security_group,
                         azure_network_security_group(install_id, box.cidr), {"resource-group"},
                         nsg));
    const auto address = box.lines.take("public-ip");
    // This list and the has_value flag passed below must agree: an interface that refers to a
    // public address has to wait for its step.
    std::vector<std::string> nic_after = {"virtual-network", "network-security-group"};
    if (address) {
        steps.push_back(step("public-ip", Kind::public_ip, azure_public_ip(install_id),
                             {"resource-group"}, address));
        nic_after.push_back("public-ip");
    }
    steps.push_back(step("network-interface", Kind::network_interface,
                         azure_network_interface(install_id, address.has_value()),
                         std::move(nic_after)));
    steps.push_back(step("data-disk", Kind::data_disk,
                         azure_data_disk(install_id, azure_disk_gib(disk)), {"resource-group"},
                         disk));
    // There is no attachment step on Azure, so the disk has to be there before the machine.
    steps.push_back(step("virtual-machine", Kind::virtual_machine,
                         azure_virtual_machine(install_id, box.sku, "zizizoz-vm-a",
                                               box_vars(prices::Provider::azure, region, artifact)),
                         {"network-interface", "data-disk"}, box.instance_line));
    if (address) {
        steps.push_back(
            step("vm-ready", Kind::vm_ready, box_ready("public-ip"), {"virtual-machine"}));
    }
    // One backup every 24 hours with 7 kept covers about a week. The target is the whole machine,
    // not the data disk alone.
    if (auto snapshots = box.lines.take("disk-snapshot")) {
        json policy = json::object();
        policy["vault"] = fmt::format("{}-vault", install_id);
        policy["name"] = "daily";
        policy["target"] = ref("virtual-machine");
        policy["interval_hours"] = 24;
        policy["retain_count"] = 7;
        steps.push_back(step("backup-policy", Kind::backup_policy, in_group(std::move(policy)),
                             {"virtual-machine"}, snapshots));
    }
    return steps;
}

} // namespace
} // namespace shape_a_steps

std::expected<std::vector<Step>, error::Error>
shape_a(prices::Provider cloud, std::string_view install_id, std::string_view region,
        const nlohmann::json& alternative, const nlohmann::json& overrides,
        const std::optional<AzureScope>& scope, const Artifact& artifact) {
    using namespace shape_a_steps;
    auto box = prepare_box(cloud, "a", alternative, overrides);
    if (!box) {
        return std::unexpected(box.error());
    }
    const bool aws = cloud == prices::Provider::aws;
    auto steps = aws ? aws_graph(*box, install_id, region, artifact)
                     : azure_graph(*box, install_id, region, scope, artifact);
    // Runs after the graph, which does the taking; a priced line that no step accounted for fails
    // the plan instead of being dropped.
    if (auto all = box->lines.leftovers("a"); !all) {
        return std::unexpected(all.error());
    }
    // A scope given with an AWS plan has no effect; azure_graph and this check are its two users.
    if (!aws && scope) {
        if (auto inside = check_scope(steps, *scope); !inside) {
            return std::unexpected(inside.error());
        }
    }
    return steps;
}

} // namespace dizazuzaviru::apply::resources
