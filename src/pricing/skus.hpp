#pragma once

#include "documents/needs.hpp"
#include "pricing/aws_query.hpp"
#include "pricing/prices.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dizazuzaviru::skus {

// The class of a catalogue entry. Only instances can be priced by a newer generation.
enum class SkuKind {
    Instance,
    Volume,
    Performance,
    ObjectStorage,
    Requests,
    Snapshot,
    Transfer,
    PublicIp,
    LoadBalancer,
    Dns
};

// The AWS Price List query that finds an entry's price.
struct Query {
    // "AmazonEC2", "AmazonS3", "AmazonVPC", "AWSDataTransfer", "AWSELB", "AmazonRoute53".
    std::string service_code;
    // Exact matches: sent to the query service and required of every product read.
    std::vector<aws_price::Filter> filters;
    // (attribute, ending): never sent, required of every product read.
    std::vector<aws_price::Filter> suffixes;
    // Must equal the priced region's location name ("location", or "fromLocation").
    std::string region_attribute;
    // Must equal the backup region's location name ("toLocation" on inter-region transfer).
    std::optional<std::string> to_region_attribute;
    // The region attribute is matched against "Any" instead of a location name.
    bool any_location = false;

    bool operator==(const Query&) const = default;
};

// The Azure retail prices filter of an entry; each set field is one clause.
struct AzureFilter {
    std::string service_name;
    // A fixed armRegionName used instead of the priced region ("Global").
    std::optional<std::string> arm_region_name;
    // The VM size; set only on VM entries.
    std::optional<std::string> arm_sku_name;
    std::optional<std::string> product_name;
    std::optional<std::string> sku_name;
    std::optional<std::string> meter_name;

    bool operator==(const AzureFilter&) const = default;
};

// One catalogue entry. AWS entries carry a Query, Azure entries an AzureFilter.
struct SkuSpec {
    // Unique within one cloud's catalogue ("ec2:m7i.large", "disk:P30", "transfer:out").
    std::string key;
    std::string label;
    std::variant<Query, AzureFilter> query;
    prices::Provider provider = prices::Provider::aws;
    SkuKind kind = SkuKind::Instance;
    // Price rows or tiers at zero are passed over, so the first paid tier prices the SKU.
    bool skip_free = false;

    bool operator==(const SkuSpec&) const = default;
};

// The three deployment shapes, in their order.
enum class Shape { a, b, c };

// The entries one shape needs in one cloud, in catalogue order.
std::vector<SkuSpec> skus_for(prices::Provider cloud, Shape shape);

// Shapes a, b and c together, first occurrence of each key kept: 34 for AWS, 32 for Azure.
std::vector<SkuSpec> all_skus(prices::Provider cloud);

// `all_skus`, plus `ingress_skus` when the needs' overlay has a resource row that makes a DNS
// record or a TLS certificate on this cloud.
std::vector<SkuSpec> skus_for_needs(const needs::Needs& needs, prices::Provider cloud);

// AWS: the Route 53 hosted zone and queries. Azure: none.
std::vector<SkuSpec> ingress_skus(prices::Provider cloud);

// "ec2:{type}": a shared-tenancy Linux on-demand EC2 instance.
SkuSpec aws_instance(std::string_view instance_type);
// "vm:{size}": an Azure virtual machine size.
SkuSpec azure_vm(std::string_view size);

// One AWS entry (no to-region attribute, any_location off).
SkuSpec aws(std::string_view key, SkuKind kind, std::string_view label, bool skip_free,
            std::string_view service_code, std::vector<aws_price::Filter> filters,
            std::string_view region_attribute, std::vector<aws_price::Filter> suffixes);
// One Azure entry.
SkuSpec azure(std::string_view key, SkuKind kind, std::string_view label, bool skip_free,
              AzureFilter filter);
// One attribute pair of owned texts.
aws_price::Filter f(std::string_view attribute, std::string_view value);

// The key of the next generation that may price this one ("ec2:m6i.2xlarge" gives
// "ec2:m7i.2xlarge", "vm:Standard_D4s_v4" gives "vm:Standard_D4s_v5"), or none. One step only.
std::optional<std::string> substitute_id(std::string_view key);

// The full entry of an instance entry's substitute, or none (every other kind gives none).
std::optional<SkuSpec> substitute_spec(const SkuSpec& spec);

} // namespace dizazuzaviru::skus
