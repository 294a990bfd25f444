/*
 * Builds the catalogue of priceable SKUs for both clouds and pairs an instance with its next
 * generation. Data flows one way: the small builders turn texts into a SkuSpec holding a lookup
 * query, the two shape functions list those specs, and all_skus and skus_for_needs merge the lists
 * by key. Nothing here fetches a price or keeps state between calls, so a catalogue is rebuilt on
 * request. Substitution works on the key text first, then runs the ordinary instance builder
 * again, which keeps a substitute identical in form to a catalogue entry.
 */
#include "pricing/skus.hpp"

#include "pricing/disk_tiers.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <set>
#include <utility>

namespace dizazuzaviru::skus {
namespace {

using prices::Provider;

// A string_view converts to std::string only explicitly, so it cannot be passed straight to an
// optional<std::string> parameter. The result is set even for an empty text, and a set field
// counts as a clause.
std::optional<std::string> text(std::string_view value) {
    return std::string(value);
}

// Appends the entries whose keys are not there yet; the first occurrence wins.
void append_new(std::vector<SkuSpec>& into, std::vector<SkuSpec> more) {
    // The set starts with the keys already in the list and grows while appending, so a key
    // repeated inside the new entries is dropped as well. Kept entries stay in their incoming
    // order.
    std::set<std::string> keys;
    for (const auto& spec : into) {
        keys.insert(spec.key);
    }
    for (auto& spec : more) {
        if (keys.insert(spec.key).second) {
            into.push_back(std::move(spec));
        }
    }
}

// The list grows in stages with early returns: a stops after its snapshot, b after the S3 and
// inter-region entries, and c runs to the end. So c contains all of b, but neither contains the
// snapshot of a. An entry's position therefore decides which shapes get it.
std::vector<SkuSpec> aws_shape(Shape shape) {
    std::vector<SkuSpec> out;
    // Four families times five sizes give 20 entries, "ec2:m7i.large" first; with the two t3 sizes
    // below that makes 22 instances.
    for (std::string_view family : {"m7i", "m6i", "r7i", "r6i"}) {
        for (std::string_view size : {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge"}) {
            out.push_back(aws_instance(fmt::format("{}.{}", family, size)));
        }
    }
    out.push_back(aws_instance("t3.large"));
    out.push_back(aws_instance("t3.xlarge"));

    out.push_back(aws("ebs:gp3:storage", SkuKind::Volume, "EBS gp3 data volume", false, "AmazonEC2",
                      {f("productFamily", "Storage"), f("volumeApiName", "gp3")}, "location", {}));
    // skip_free is on here and for throughput because gp3 includes a baseline of both at no
    // charge; without it the zero row could be taken as the price.
    out.push_back(aws(
        "ebs:gp3:iops", SkuKind::Performance, "EBS gp3 provisioned IOPS", true, "AmazonEC2",
        {f("productFamily", "System Operation"), f("volumeApiName", "gp3"), f("group", "EBS IOPS")},
        "location", {}));
    out.push_back(aws("ebs:gp3:throughput", SkuKind::Performance, "EBS gp3 provisioned throughput",
                      true, "AmazonEC2",
                      {f("productFamily", "Provisioned Throughput"), f("volumeApiName", "gp3")},
                      "location", {}));
    // The usage type is matched by its ending because AWS puts a region prefix before it in many
    // regions. An exact filter would find the address only where the prefix is absent.
    out.push_back(aws("eip", SkuKind::PublicIp, "Elastic IP (attached, in use)", false, "AmazonVPC",
                      {f("group", "VPCPublicIPv4Address")}, "location",
                      {f("usagetype", "PublicIPv4:InUseAddress")}));
    // Transfer products name two ends instead of one location, so the priced region is matched
    // against "fromLocation". The skip_free flag passes over the free first tier.
    out.push_back(
        aws("transfer:out", SkuKind::Transfer, "data out to the internet", true, "AWSDataTransfer",
            {f("transferType", "AWS Outbound"), f("toLocation", "External")}, "fromLocation", {}));
    if (shape == Shape::a) {
        out.push_back(aws("ebs:snapshot", SkuKind::Snapshot, "EBS snapshot", false, "AmazonEC2",
                          {f("productFamily", "Storage Snapshot")}, "location",
                          {f("usagetype", "EBS:SnapshotUsage")}));
        return out;
    }
    out.push_back(aws("s3:standard:storage", SkuKind::ObjectStorage, "S3 Standard (layers + lake)",
                      false, "AmazonS3",
                      {f("productFamily", "Storage"), f("storageClass", "General Purpose"),
                       f("volumeType", "Standard")},
                      "location", {}));
    out.push_back(aws("s3:put", SkuKind::Requests, "S3 PUT, COPY, POST, LIST requests", false,
                      "AmazonS3", {f("productFamily", "API Request"), f("group", "S3-API-Tier1")},
                      "location", {}));
    auto inter_region =
        aws("transfer:inter-region", SkuKind::Transfer,
            "inter-region data transfer (cross-region copy)", false, "AWSDataTransfer",
            {f("transferType", "InterRegion Outbound")}, "fromLocation", {});
    // aws() has no parameter for the destination, so it is set afterwards. std::get would throw
    // for another alternative, but aws() stores a Query. Without this line, the destination region
    // would not narrow the match.
    std::get<Query>(inter_region.query).to_region_attribute = "toLocation";
    out.push_back(std::move(inter_region));
    out.push_back(aws("s3:get", SkuKind::Requests, "S3 GET and other requests", false, "AmazonS3",
                      {f("productFamily", "API Request"), f("group", "S3-API-Tier2")}, "location",
                      {}));
    if (shape == Shape::b) {
        return out;
    }
    // Both balancer entries start from these three filters. The hourly entry takes a copy, and the
    // capacity entry adds a group description to its own copy, so a change here affects both
    // prices.
    const std::vector<aws_price::Filter> balancer = {f("productFamily", "Load Balancer-Network"),
                                                     f("operation", "LoadBalancing:Network"),
                                                     f("group", "ELB:Balancing")};
    out.push_back(aws("nlb", SkuKind::LoadBalancer, "Network Load Balancer (hour)", false, "AWSELB",
                      balancer, "location", {f("usagetype", "LoadBalancerUsage")}));
    auto capacity = balancer;
    capacity.push_back(f("groupDescription", "Used Network Load Balancer capacity units-hr"));
    out.push_back(aws("nlb-lcu", SkuKind::LoadBalancer,
                      "Network Load Balancer capacity unit (NLCU-hour)", false, "AWSELB",
                      std::move(capacity), "location", {f("usagetype", "LCUUsage")}));
    return out;
}

// The region and VM size fields stay unset, which leaves the priced region in force until a caller
// such as load_balancer overrides it. A nullopt argument leaves that clause out altogether.
AzureFilter filter(std::string_view service, std::optional<std::string> product,
                   std::optional<std::string> sku, std::optional<std::string> meter) {
    AzureFilter out;
    out.service_name = std::string(service);
    out.product_name = std::move(product);
    out.sku_name = std::move(sku);
    out.meter_name = std::move(meter);
    return out;
}

// A Standard load balancer meter, priced "Global".
SkuSpec load_balancer(std::string_view key, std::string_view label, std::string_view meter_name) {
    auto spec =
        azure(key, SkuKind::LoadBalancer, label, false,
              filter("Load Balancer", text("Load Balancer"), text("Standard"), text(meter_name)));
    // This replaces the priced region in the lookup. It must follow azure(), since filter() cannot
    // set the field, and std::get relies on azure() storing an AzureFilter.
    std::get<AzureFilter>(spec.query).arm_region_name = "Global";
    return spec;
}

// A Hot LRS blob storage meter.
SkuSpec blob(std::string_view key, SkuKind kind, std::string_view label,
             std::string_view meter_name) {
    return azure(key, kind, label, false,
                 filter("Storage", text("Blob Storage"), text("Hot LRS"), text(meter_name)));
}

// Staged like aws_shape: a ends with the snapshot, b with the blob meters, and c adds the two load
// balancer meters. Keys such as "transfer:out" also occur in the AWS list, so a key identifies an
// entry only together with its cloud.
std::vector<SkuSpec> azure_shape(Shape shape) {
    std::vector<SkuSpec> out;
    // The number is part of the size name, so 4 gives Standard_D4s_v5, Standard_D4as_v5 and
    // Standard_E4s_v5. Entries are grouped by count, not by family, 12 in all.
    for (int count : {2, 4, 8, 16}) {
        out.push_back(azure_vm(fmt::format("Standard_D{}s_v5", count)));
        out.push_back(azure_vm(fmt::format("Standard_D{}as_v5", count)));
        out.push_back(azure_vm(fmt::format("Standard_E{}s_v5", count)));
    }
    out.push_back(azure_vm("Standard_B2ms"));
    out.push_back(azure_vm("Standard_B4ms"));

    // The tier table drives these entries, so a tier added there also enters the catalogue of all
    // three shapes. A tier named P30 gives key "disk:P30", SKU "P30 LRS" and meter "P30 LRS Disk".
    for (const auto& disk : premium_ssd_tiers) {
        const std::string_view tier = disk.name;
        out.push_back(azure(fmt::format("disk:{}", tier), SkuKind::Volume,
                            fmt::format("Premium SSD Managed Disk {}", tier), false,
                            filter("Storage", text("Premium SSD Managed Disks"),
                                   fmt::format("{} LRS", tier), fmt::format("{} LRS Disk", tier))));
    }

    out.push_back(azure("ip:standard", SkuKind::PublicIp, "Public IP (Standard, static)", false,
                        filter("Virtual Network", text("IP Addresses"), text("Standard"),
                               text("Standard IPv4 Static Public IP"))));
    // No SKU clause is sent; product and meter name pick the rows. The skip_free flag passes over
    // the free allowance.
    out.push_back(azure("transfer:out", SkuKind::Transfer, "data out to the internet", true,
                        filter("Bandwidth", text("Bandwidth - Routing Preference: Internet"),
                               std::nullopt, text("Standard Data Transfer Out"))));
    if (shape == Shape::a) {
        out.push_back(azure("snapshot:lrs", SkuKind::Snapshot, "Managed Disk snapshot (LRS)", false,
                            filter("Storage", text("Premium SSD Managed Disks"),
                                   text("Snapshots LRS"), text("LRS Snapshots"))));
        return out;
    }
    out.push_back(azure("transfer:inter-region", SkuKind::Transfer,
                        "inter-region data transfer (cross-region copy)", false,
                        filter("Bandwidth", text("Rtn Preference: MGN"), text("Standard"),
                               text("Standard Inter-Region Data Transfer"))));
    out.push_back(blob("blob:hot:storage", SkuKind::ObjectStorage, "Blob Hot LRS (layers + lake)",
                       "Hot LRS Data Stored"));
    out.push_back(blob("blob:hot:write", SkuKind::Requests, "Blob Hot write operations",
                       "Hot LRS Write Operations"));
    // This meter name has no "LRS", unlike the two above. These texts are lookup values, so making
    // them uniform would change which rows match.
    out.push_back(blob("blob:hot:read", SkuKind::Requests, "Blob Hot read operations",
                       "Hot Read Operations"));
    if (shape == Shape::b) {
        return out;
    }
    out.push_back(load_balancer("load-balancer", "Standard Load Balancer (first five rules, hour)",
                                "Standard Included LB Rules and Outbound Rules"));
    out.push_back(load_balancer("load-balancer:data", "Standard Load Balancer data processed",
                                "Standard Data Processed"));
    return out;
}

// Whether an overlay resource row makes a DNS record or a certificate on this cloud.
bool makes_ingress(const nlohmann::json& row, Provider cloud) {
    // The overlay is free-form JSON, so each level is checked before it is entered. A row of the
    // wrong form counts as no ingress instead of throwing; get_ref below would throw on a value
    // that is not a string.
    if (!row.is_object()) {
        return false;
    }
    const auto types = row.find("provider_type");
    if (types == row.end() || !types->is_object()) {
        return false;
    }
    // Only the entry for the asked cloud counts: {"aws": "dns-record"} makes ingress on AWS and
    // not on Azure.
    const auto kind = types->find(std::string(prices::to_text(cloud)));
    if (kind == types->end() || !kind->is_string()) {
        return false;
    }
    const auto& name = kind->get_ref<const std::string&>();
    return name == "dns-record" || name == "tls-certificate";
}

} // namespace

std::vector<SkuSpec> skus_for(Provider cloud, Shape shape) {
    // The test is for Azure alone, so a provider added to the enum would get the AWS list until it
    // has a branch here.
    return cloud == Provider::azure ? azure_shape(shape) : aws_shape(shape);
}

std::vector<SkuSpec> all_skus(Provider cloud) {
    std::vector<SkuSpec> out;
    // The order fixes the catalogue order. On AWS, a gives 28 entries, b adds the four S3 and
    // inter-region ones, and c adds the two balancer ones, 34 in all; the snapshot thus stands
    // before the S3 entries.
    for (Shape shape : {Shape::a, Shape::b, Shape::c}) {
        append_new(out, skus_for(cloud, shape));
    }
    return out;
}

std::vector<SkuSpec> skus_for_needs(const needs::Needs& needs, Provider cloud) {
    // The full catalogue is the base whatever the needs say. A missing overlay, or one without a
    // resources array, returns it unchanged.
    auto out = all_skus(cloud);
    if (!needs.overlay || !needs.overlay->is_object()) {
        return out;
    }
    const auto resources = needs.overlay->find("resources");
    if (resources == needs.overlay->end() || !resources->is_array()) {
        return out;
    }
    const bool wanted =
        std::any_of(resources->begin(), resources->end(),
                    [&](const nlohmann::json& row) { return makes_ingress(row, cloud); });
    // One matching row is enough, and more rows add nothing further. On Azure the appended list is
    // empty, so the result stays the same.
    if (wanted) {
        append_new(out, ingress_skus(cloud));
    }
    return out;
}

std::vector<SkuSpec> ingress_skus(Provider cloud) {
    if (cloud == Provider::azure) {
        return {};
    }
    auto zone = aws("route53:hosted-zone", SkuKind::Dns, "Route 53 hosted zone (month)", false,
                    "AmazonRoute53", {f("productFamily", "DNS Zone"), f("usagetype", "HostedZone")},
                    "location", {});
    // A hosted zone is not priced by region, so its location is matched against "Any". The queries
    // entry below leaves the flag off and is matched by the region's location name.
    std::get<Query>(zone.query).any_location = true;
    std::vector<SkuSpec> out;
    out.push_back(std::move(zone));
    out.push_back(aws("route53:queries", SkuKind::Dns, "Route 53 DNS queries", false,
                      "AmazonRoute53", {f("productFamily", "DNS Query")}, "location",
                      {f("usagetype", "-DNS-Queries")}));
    return out;
}

// The filters pin one product per type and region: "NA" leaves out images with preinstalled
// software such as SQL Server, and "Used" leaves out the capacity reservation rows that share the
// instance type.
SkuSpec aws_instance(std::string_view instance_type) {
    return aws(fmt::format("ec2:{}", instance_type), SkuKind::Instance,
               fmt::format("EC2 {}", instance_type), false, "AmazonEC2",
               {f("instanceType", instance_type), f("operatingSystem", "Linux"),
                f("tenancy", "Shared"), f("preInstalledSw", "NA"), f("capacitystatus", "Used")},
               "location", {});
}

// The size serves both as the lookup value and as the part of the key after the colon.
// substitute_spec depends on that when it turns a key back into a size.
SkuSpec azure_vm(std::string_view size) {
    AzureFilter vm;
    vm.service_name = "Virtual Machines";
    vm.arm_sku_name = std::string(size);
    return azure(fmt::format("vm:{}", size), SkuKind::Instance, fmt::format("VM {}", size), false,
                 std::move(vm));
}

// Views are copied into owned strings, so callers may pass temporaries such as a fmt::format
// result. The return value is filled by position and must follow the declaration order of SkuSpec.
SkuSpec aws(std::string_view key, SkuKind kind, std::string_view label, bool skip_free,
            std::string_view service_code, std::vector<aws_price::Filter> filters,
            std::string_view region_attribute, std::vector<aws_price::Filter> suffixes) {
    Query query;
    query.service_code = std::string(service_code);
    query.filters = std::move(filters);
    query.suffixes = std::move(suffixes);
    query.region_attribute = std::string(region_attribute);
    return SkuSpec{std::string(key), std::string(label), std::move(query), Provider::aws, kind,
                   skip_free};
}

SkuSpec azure(std::string_view key, SkuKind kind, std::string_view label, bool skip_free,
              AzureFilter filter) {
    return SkuSpec{std::string(key), std::string(label), std::move(filter), Provider::azure, kind,
                   skip_free};
}

aws_price::Filter f(std::string_view attribute, std::string_view value) {
    return {std::string(attribute), std::string(value)};
}

std::optional<std::string> substitute_id(std::string_view key) {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    // The split is at the first colon. Prefixes other than "vm" and "ec2", such as "disk" or
    // "ebs", give none, as does a key with no colon.
    const auto prefix = key.substr(0, colon);
    const auto rest = key.substr(colon + 1);
    if (prefix == "vm") {
        // Only a trailing "_v4" is replaced. A v3 or v5 size gives none, and the new name is not
        // looked up in the catalogue.
        if (rest.size() >= 3 && rest.ends_with("_v4")) {
            return fmt::format("vm:{}_v5", rest.substr(0, rest.size() - 3));
        }
        return std::nullopt;
    }
    if (prefix != "ec2") {
        return std::nullopt;
    }
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    // The whole family must match, so "m5a" is not taken for "m5". The table is consulted once:
    // "ec2:m5.large" gives "ec2:m6i.large" and does not go on to m7i. Reaching a later generation
    // takes another call with the result.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 6> newer = {{
        {"m6i", "m7i"},
        {"r6i", "r7i"},
        {"c6i", "c7i"},
        {"m5", "m6i"},
        {"r5", "r6i"},
        {"c5", "c6i"},
    }};
    const auto family = rest.substr(0, dot);
    for (const auto& [old_family, new_family] : newer) {
        if (family == old_family) {
            return fmt::format("ec2:{}.{}", new_family, rest.substr(dot + 1));
        }
    }
    return std::nullopt;
}

std::optional<SkuSpec> substitute_spec(const SkuSpec& spec) {
    if (spec.kind != SkuKind::Instance) {
        return std::nullopt;
    }
    const auto key = substitute_id(spec.key);
    if (!key) {
        return std::nullopt;
    }
    // The colon is there because substitute_id puts "vm:" or "ec2:" in front of what it returns.
    // The name is a view into the local key, which outlives the builder call that copies it.
    const auto name = std::string_view(*key).substr(key->find(':') + 1);
    // The entry is built afresh, so key, label and query all describe the newer type. Nothing is
    // carried over from the old entry, not even its skip_free flag.
    return spec.provider == Provider::azure ? azure_vm(name) : aws_instance(name);
}

} // namespace dizazuzaviru::skus
