/*
 * Builds the steps of alternative (b): one VM with an object store beside it, created fresh or, on
 * AWS, restored from a point of another install. shape_b_from refuses what cannot be built, reads
 * the settings, and passes them with the prepared box to one graph per cloud. Inside a graph,
 * storage and the identity that may reach it come before the machine, since the machine's
 * parameters refer to them. Price lines are taken from the box along the way, and whatever stays
 * untaken fails the plan at the end.
 */
#include "plans/shape_parts.hpp"
#include "plans/shapes.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
// The steps of the shape, apart from the other shapes' helpers of the same names.
namespace shape_b_steps {
namespace {

using nlohmann::json;
using namespace parts;

// The settings both clouds' object stores take from the alternative and the overrides.
struct Storage {
    // A priced "backups" line asks for versioned objects.
    bool versioning = false;
    // Stays in force when the override is absent or unsigned_of yields nothing for it.
    std::uint64_t noncurrent_days = 7;
};

// Bundles what the graphs read but do not change. Its views and references point at the caller's
// arguments, so it must not outlive the shape_b_from call that fills it.
struct Inputs {
    std::string_view install_id;
    std::string_view region;
    std::string_view storage_name;
    bool restoring = false;
    bool lake_in_bucket = false;
    const Artifact& artifact;
    const std::optional<RestoreSpec>& point;
    const json& overrides;
};

// The box of shape (b) learns where its bucket is and whether it restores from it; references
// reach it as the provider ids the engine resolves at apply time. No password: the box makes
// its own, or a restoring box reads it back from the bucket.
json box_vars(prices::Provider cloud, const Inputs& in) {
    const bool aws = cloud == prices::Provider::aws;
    json vars = json::object();
    // On AWS the bucket alone identifies the store, so the account is null. On Azure the account
    // is a reference and the bucket is the fixed container name, which has to match the name
    // azure_graph gives the blob-container step.
    vars["account"] = aws ? json(nullptr) : json(ref("storage-account"));
    vars["bucket"] = aws ? ref("bucket") : std::string("zizizoz");
    vars["cloud"] = prices::to_text(cloud);
    if (in.point) {
        vars["lake_bucket"] = in.point->source_bucket;
    }
    vars["lake_in_bucket"] = in.lake_in_bucket;
    vars["prefix"] = in.storage_name;
    vars["region"] = in.region;
    vars["restore"] = in.restoring;
    vars["sha256"] = in.artifact.sha256;
    vars["url"] = in.artifact.url;
    vars["version"] = in.artifact.version;
    return vars;
}

// Describes the copy from the source install's bucket into the new one: the objects of the point,
// where they go and their total size. An empty list gives 0 bytes.
json bucket_copy(const RestoreSpec& point, std::string_view storage_name) {
    json p = json::object();
    p["source_bucket"] = point.source_bucket;
    p["source_prefix"] = point.source_prefix;
    p["dest_bucket"] = ref("bucket");
    p["dest_prefix"] = storage_name;
    p["point"] = point.point_id;
    p["at"] = point.at;
    json objects = json::array();
    std::uint64_t bytes = 0;
    // The size is compared with the room left before it is added, so the addition cannot wrap:
    // with the total 10 below the limit, a size of 11 sets it to the limit.
    for (const auto& object : point.objects) {
        objects.push_back(object.to_json());
        // A sum past 64 bits is no size a bucket holds; it stays at the largest count.
        bytes = object.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + object.size;
    }
    p["objects"] = std::move(objects);
    p["bytes"] = bytes;
    return p;
}

std::vector<Step> aws_graph(Box& box, const Storage& storage, const Inputs& in) {
    auto gp3 = box.lines.take("ebs-gp3");
    auto iops = box.lines.take("ebs-gp3-iops");
    auto throughput = box.lines.take("ebs-gp3-throughput");
    auto security_group = box.lines.take("security-group");
    auto s3 = box.lines.take("s3-storage");
    // The priced line goes to the iam-role step; the instance-profile step below carries no price,
    // which keeps the amount from being counted twice.
    auto profile_line = box.lines.take("iam-instance-profile");
    auto endpoint_line = box.lines.take("s3-gateway-endpoint");

    std::vector<Step> steps;
    steps.push_back(step("security-group", Kind::security_group,
                         aws_security_group(in.install_id, box.cidr), {}, security_group));

    json bucket = json::object();
    // Storage names derive from storage_name, not from install_id. With storage_name abc the
    // bucket is zizizoz-abc and its prefix abc; the same prefix goes to the box and to the copy,
    // and the three must stay equal.
    bucket["name"] = fmt::format("zizizoz-{}", in.storage_name);
    bucket["region"] = in.region;
    bucket["prefix"] = in.storage_name;
    bucket["versioning"] = storage.versioning;
    bucket["noncurrent_days"] = storage.noncurrent_days;
    bucket["encryption"] = "AES256";
    bucket["block_public_access"] = true;
    bucket["request_metrics_id"] = "dizazuzaviru";
    steps.push_back(step("bucket", Kind::bucket, std::move(bucket), {}, s3));

    if (in.point) {
        steps.push_back(step("bucket-copy", Kind::bucket_copy,
                             bucket_copy(*in.point, in.storage_name), {"bucket"}));
    }

    const auto access = fmt::format("zizizoz-{}-vm", in.storage_name);
    json role = json::object();
    role["name"] = access;
    role["path"] = "/dizazuzaviru/";
    role["bucket"] = ref("bucket");
    role["actions"] = {"s3:GetObject", "s3:PutObject", "s3:DeleteObject", "s3:ListBucket"};
    role["description"] =
        fmt::format("ZizizOZ {}: the VM's access to its one bucket", in.storage_name);
    role["command_channel"] = "ssm";
    if (in.point) {
        // The role's own bucket is the new one; the source bucket is added here because a
        // restoring box is also told of it as lake_bucket. json::array is spelled out since braces
        // around a single value can be read as that value instead of a list.
        role["read_buckets"] = json::array({in.point->source_bucket});
    }
    steps.push_back(step("iam-role", Kind::iam_role, std::move(role), {"bucket"}, profile_line));

    json profile = json::object();
    profile["name"] = access;
    profile["path"] = "/dizazuzaviru/";
    profile["role_name"] = ref("iam-role");
    steps.push_back(
        step("instance-profile", Kind::instance_profile, std::move(profile), {"iam-role"}));

    // The id s3-endpoint matters beyond this graph: the plan-time endpoint check looks for that
    // step and settles it against what stands on the route table, unless it already adopts
    // something.
    json endpoint = json::object();
    endpoint["vpc_id"] = nullptr;
    endpoint["service_name"] = fmt::format("com.amazonaws.{}.s3", in.region);
    endpoint["route_tables"] = "main";
    auto endpoint_step =
        step("s3-endpoint", Kind::s3_endpoint, std::move(endpoint), {}, endpoint_line);
    if (in.point && in.point->source_endpoint_id) {
        // The route table takes one S3 gateway route: the restored install uses the source's
        // endpoint as it stands and leaves it standing at teardown.
        endpoint_step.adopt = shared_block(in.point->source_install, *in.point->source_endpoint_id);
    }
    steps.push_back(std::move(endpoint_step));

    auto instance =
        aws_instance(in.region, box.sku, "zizizoz-vm-b", box_vars(prices::Provider::aws, in));
    instance["instance_profile"] = ref("instance-profile");
    // The instance's parameters refer to the bucket and the profile by reference, and a reference
    // resolves to an id that exists only once its step has run; hence these predecessors.
    std::vector<std::string> instance_after = {"security-group", "instance-profile", "bucket"};
    if (in.point) {
        // The box reads the copied objects on its first boot.
        instance_after.push_back("bucket-copy");
    }
    steps.push_back(step("instance", Kind::instance, std::move(instance), std::move(instance_after),
                         box.instance_line));

    auto size_gb = quantity_of(gp3);
    auto volume = aws_data_volume(in.region, size_gb, quantity_of(iops), quantity_of(throughput));
    // An EBS volume cannot be smaller than the snapshot it is made from, so the larger size wins:
    // a priced 100 GB and a 250 GB snapshot give 250, a priced 500 stays 500.
    if (in.point && in.point->snapshot_id) {
        volume["snapshot_id"] = *in.point->snapshot_id;
        volume["size_gb"] = std::max(size_gb.value_or(0), in.point->snapshot_size_gb.value_or(0));
    }
    steps.push_back(step("data-volume", Kind::data_volume, std::move(volume), {}, gp3));
    steps.push_back(step("volume-attachment", Kind::volume_attachment, aws_volume_attachment(),
                         {"instance", "data-volume"}));
    // Taken without a check because shape_b_from has already refused an alternative that lacks
    // this line.
    steps.push_back(
        step("elastic-ip", Kind::elastic_ip, aws_elastic_ip(), {}, box.lines.take("elastic-ip")));
    steps.push_back(step("address-association", Kind::address_association,
                         aws_address_association(), {"elastic-ip", "instance"}));
    if (auto snapshots = box.lines.take("ebs-snapshot")) {
        steps.push_back(step("snapshot-policy", Kind::snapshot_policy,
                             aws_snapshot_policy(fmt::format("ZizizOZ {} daily data-volume "
                                                             "snapshots - shape b cache disk "
                                                             "beside the bucket versioning",
                                                             in.install_id)),
                             {"data-volume"}, snapshots));
    }
    steps.push_back(step("box-ready", Kind::box_ready, box_ready("elastic-ip"),
                         {"address-association", "volume-attachment"}));
    return steps;
}

std::vector<Step> azure_graph(Box& box, const Storage& storage, const Inputs& in) {
    const auto disk = box.lines.take("managed-disk");
    const auto nsg = box.lines.take("nsg");
    const auto blob = box.lines.take("blob-storage");
    const auto identity_line = box.lines.take("managed-identity");
    const auto private_endpoint = box.lines.take("private-endpoint");
    // Only a JSON true counts; a text or a number under ha keeps the locally redundant sku.
    const auto* ha = json_read::member(in.overrides, "ha");
    const bool zone_redundant = ha != nullptr && ha->is_boolean() && ha->get<bool>();

    std::vector<Step> steps;
    steps.push_back(step("resource-group", Kind::resource_group,
                         azure_resource_group(fmt::format("{}-rg", in.install_id), in.region), {}));
    steps.push_back(step("virtual-network", Kind::virtual_network,
                         azure_virtual_network(in.install_id), {"resource-group"}));
    steps.push_back(step("network-security-group", Kind::network_security_group,
                         azure_network_security_group(in.install_id, box.cidr), {"resource-group"},
                         nsg));

    json account = json::object();
    // Azure account names allow only lower-case letters and digits, 24 at most, hence the helper;
    // the prefix keeps storage_name unchanged.
    account["name"] = storage_account_name(in.storage_name);
    account["location"] = in.region;
    account["kind"] = "StorageV2";
    account["sku"] = zone_redundant ? "Standard_ZRS" : "Standard_LRS";
    account["access_tier"] = "Hot";
    account["hierarchical_namespace"] = true;
    account["versioning"] = storage.versioning;
    account["noncurrent_days"] = storage.noncurrent_days;
    account["prefix"] = in.storage_name;
    steps.push_back(step("storage-account", Kind::storage_account, in_group(std::move(account)),
                         {"resource-group"}, blob));

    json container = json::object();
    container["account"] = ref("storage-account");
    container["name"] = "zizizoz";
    steps.push_back(step("blob-container", Kind::blob_container, in_group(std::move(container)),
                         {"storage-account"}));

    json identity = json::object();
    identity["name"] = fmt::format("{}-vm", in.storage_name);
    identity["location"] = in.region;
    steps.push_back(step("managed-identity", Kind::managed_identity, in_group(std::move(identity)),
                         {"resource-group"}, identity_line));

    // The grant is scoped to the container, not to the whole account, and needs both the identity
    // and the container to exist.
    json grant = json::object();
    grant["principal_id"] = ref("managed-identity");
    grant["role"] = "Storage Blob Data Contributor";
    // That built-in role's published id.
    grant["role_definition_id"] = "ba92f5b4-2d11-453d-a403-e96b0029c9fe";
    grant["scope"] = ref("blob-container");
    steps.push_back(step("role-assignment", Kind::role_assignment, in_group(std::move(grant)),
                         {"managed-identity", "blob-container"}));

    if (private_endpoint) {
        json p = json::object();
        p["name"] = fmt::format("{}-pe", in.install_id);
        p["location"] = in.region;
        p["subnet_id"] = ref("virtual-network");
        p["target_id"] = ref("storage-account");
        p["group"] = "blob";
        steps.push_back(step("private-endpoint", Kind::private_endpoint, in_group(std::move(p)),
                             {"virtual-network", "storage-account"}, private_endpoint));
    }

    steps.push_back(step("public-ip", Kind::public_ip, azure_public_ip(in.install_id),
                         {"resource-group"}, box.lines.take("public-ip")));
    // The flag says the interface has a public address; it is fixed here because (b) is not built
    // without one, whereas (a) decides it from the price lines.
    steps.push_back(step("network-interface", Kind::network_interface,
                         azure_network_interface(in.install_id, true),
                         {"virtual-network", "network-security-group", "public-ip"}));
    steps.push_back(step("data-disk", Kind::data_disk,
                         azure_data_disk(in.install_id, azure_disk_gib(disk)), {"resource-group"},
                         disk));
    auto machine = azure_virtual_machine(in.install_id, box.sku, "zizizoz-vm-b",
                                         box_vars(prices::Provider::azure, in));
    machine["identity_id"] = ref("managed-identity");
    // role-assignment is listed although no parameter refers to it: the machine should not start
    // before its identity may reach the container.
    steps.push_back(step("virtual-machine", Kind::virtual_machine, std::move(machine),
                         {"network-interface", "data-disk", "managed-identity", "role-assignment"},
                         box.instance_line));
    steps.push_back(step("vm-ready", Kind::vm_ready, box_ready("public-ip"), {"virtual-machine"}));
    return steps;
}

// Looks without taking. Using take for the test would mark the line used, and the graph that needs
// it later would come away empty.
bool has_line(const Lines& lines, std::string_view name) {
    for (const auto& entry : lines.entries) {
        if (entry.name == name && !entry.taken) {
            return true;
        }
    }
    return false;
}

} // namespace
} // namespace shape_b_steps

// Runs its refusals before any step is built, then the graph, then the leftovers check. No
// resource-group scope comes in here, so Azure plans of (b) create their own group.
std::expected<std::vector<Step>, error::Error>
shape_b_from(prices::Provider cloud, std::string_view install_id, std::string_view region,
             const nlohmann::json& alternative, const nlohmann::json& overrides,
             std::string_view storage_name, bool restoring, bool lake_in_bucket,
             const Artifact& artifact, const std::optional<RestoreSpec>& restore_point) {
    using namespace shape_b_steps;
    const bool aws = cloud == prices::Provider::aws;
    // After this check azure_graph can rely on there being no restore point, which is why it has
    // no copy, snapshot or source-bucket handling.
    if (!aws && restore_point) {
        return std::unexpected(error::Error::Invalid{
            "choice/v1",
            {fmt::format("restore from point {} of {}: the restore verb is built for aws (the S3 "
                         "version copy, the EBS snapshot); {} is not this row's",
                         restore_point->point_id, restore_point->source_install, "azure")}});
    }
    auto box = prepare_box(cloud, "b", alternative, overrides);
    if (!box) {
        return std::unexpected(box.error());
    }
    Storage storage;
    // The backups line has no step of its own; taking it turns versioning on and keeps it out of
    // the leftovers.
    storage.versioning = box->lines.take("backups").has_value();
    if (const auto* days = json_read::member(overrides, "noncurrent_days")) {
        storage.noncurrent_days = unsigned_of(*days).value_or(storage.noncurrent_days);
    }
    // The box is reached at its public address; without one there is no (b) to build.
    const std::string_view address = aws ? "elastic-ip" : "public-ip";
    if (!has_line(box->lines, address)) {
        return std::unexpected(error::Error::Invalid{
            "alternatives/v1",
            {fmt::format("alternative (b) has no {} line (private_networking is not a (b) arm the "
                         "engine builds)",
                         address)}});
    }
    // Positional initialisation: the order here has to follow the fields of Inputs, and
    // neighbouring members of the same type, such as the two flags, would swap unnoticed.
    const Inputs in{install_id,     region,   storage_name,  restoring,
                    lake_in_bucket, artifact, restore_point, overrides};
    auto steps = aws ? aws_graph(*box, storage, in) : azure_graph(*box, storage, in);
    if (auto all = box->lines.leftovers("b"); !all) {
        return std::unexpected(all.error());
    }
    return steps;
}

} // namespace dizazuzaviru::apply::resources
