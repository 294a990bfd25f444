#pragma once

#include "pricing/prices.hpp"
#include "resources/kinds.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

// One overlay provider type the engine builds on one cloud, and the kind it builds it as.
struct OverlayKindRow {
    std::string_view provider_type;
    prices::Provider cloud = prices::Provider::aws;
    Kind kind = Kind::bucket;
};

// The six provider types the engine builds, in the order refusals list them: s3-bucket on aws,
// blob-container on azure, dns-record, tls-certificate and tunnel on aws, tunnel on azure.
const std::array<OverlayKindRow, 6>& overlay_kind_table();

// The kind of the table row of that cloud whose provider type equals the text byte for byte;
// none for every other text (letter case matters).
std::optional<Kind> overlay_kind(prices::Provider cloud, std::string_view provider_type);

// A copy of the first of the alternative's "lines" whose "overlay" is a text equal to the
// resource id; null when "lines" is not an array or no line matches. An overlay row's own line.
nlohmann::json overlay_line(const nlohmann::json& alternative, std::string_view resource_id);

// A copy of the first line whose "overlay" equals `overlay` and whose "resource" equals
// `resource` (an ingress row's "route53-queries" or "route53-zone" line); null otherwise.
nlohmann::json overlay_line_of(const nlohmann::json& alternative, std::string_view overlay,
                               std::string_view resource);

// The S3 bucket of an overlay storage row: "zizizoz-<install id>-<resource id>" while that is
// shorter than 64 bytes, else "zizizoz-<install id>-" and the first 7 hex digits of the SHA-256
// of the resource id's JSON text. At most 63 bytes for any install id of up to 47 bytes. The
// resource id is not checked here.
std::string overlay_bucket_name(std::string_view install_id, std::string_view resource_id);

// The storage account of an Azure overlay storage row: "zizizozov" and the first 15 hex digits
// of the SHA-256 of the JSON array [install id, resource id]; always 24 characters, and
// different for the same resource in two installs.
std::string overlay_account_name(std::string_view install_id, std::string_view resource_id);

} // namespace dizazuzaviru::apply::resources
