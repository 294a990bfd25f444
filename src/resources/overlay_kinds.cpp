/*
 * Maps overlay provider types to step kinds, finds the price lines that belong to an overlay row
 * and derives the cloud names of its storage. The lookups report a miss with none or a JSON null
 * rather than an error. The names are pure functions of the two ids, so planning the same install
 * again yields the same ones.
 */
#include "resources/overlay_kinds.hpp"

#include "base/digest.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
namespace {

using nlohmann::json;

bool text_equals(const json& line, std::string_view key, std::string_view want) {
    const auto found = line.find(key);
    return found != line.end() && found->is_string()
           && found->get_ref<const std::string&>() == want;
}

} // namespace

const std::array<OverlayKindRow, 6>& overlay_kind_table() {
    using prices::Provider;
    static const std::array<OverlayKindRow, 6> table = {{
        {"s3-bucket", Provider::aws, Kind::bucket},
        {"blob-container", Provider::azure, Kind::blob_container},
        {"dns-record", Provider::aws, Kind::dns_record},
        {"tls-certificate", Provider::aws, Kind::tls_certificate},
        {"tunnel", Provider::aws, Kind::tunnel},
        {"tunnel", Provider::azure, Kind::tunnel},
    }};
    return table;
}

std::optional<Kind> overlay_kind(prices::Provider cloud, std::string_view provider_type) {
    for (const auto& row : overlay_kind_table()) {
        if (row.cloud == cloud && row.provider_type == provider_type) {
            return row.kind;
        }
    }
    return std::nullopt;
}

json overlay_line(const json& alternative, std::string_view resource_id) {
    // The object test is repeated below because end() stands in for a missing "lines" here;
    // neither iterator may be read before both checks pass.
    const auto lines = alternative.is_object() ? alternative.find("lines") : alternative.end();
    if (!alternative.is_object() || lines == alternative.end() || !lines->is_array()) {
        return nullptr;
    }
    for (const auto& line : *lines) {
        if (line.is_object() && text_equals(line, "overlay", resource_id)) {
            return line;
        }
    }
    return nullptr;
}

json overlay_line_of(const json& alternative, std::string_view overlay, std::string_view resource) {
    const auto lines = alternative.is_object() ? alternative.find("lines") : alternative.end();
    if (!alternative.is_object() || lines == alternative.end() || !lines->is_array()) {
        return nullptr;
    }
    for (const auto& line : *lines) {
        if (line.is_object() && text_equals(line, "overlay", overlay)
            && text_equals(line, "resource", resource)) {
            return line;
        }
    }
    return nullptr;
}

std::string overlay_bucket_name(std::string_view install_id, std::string_view resource_id) {
    std::string name = fmt::format("zizizoz-{}-{}", install_id, resource_id);
    // The fixed parts take 9 bytes: a 12-byte install id with a 42-byte resource id gives 63 and
    // stays readable, while 43 gives 64 and switches to the hashed form of 8 + 12 + 1 + 7 = 28
    // bytes.
    if (name.size() < 64) {
        return name;
    }
    const std::string hash = digest::sha256_hex(json_read::compact(json(std::string(resource_id))));
    return fmt::format("zizizoz-{}-{}", install_id, hash.substr(0, 7));
}

std::string overlay_account_name(std::string_view install_id, std::string_view resource_id) {
    // Hashing a JSON array keeps the boundary between the ids: "a" with "bc" and "ab" with "c" are
    // different inputs, though joined plainly both would be "abc".
    const json pair = json::array({std::string(install_id), std::string(resource_id)});
    return "zizizozov" + digest::sha256_hex(json_read::compact(pair)).substr(0, 15);
}

} // namespace dizazuzaviru::apply::resources
