#pragma once

#include "base/error.hpp"
#include "overlay/overlay.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::overlay {

// The three kinds of ingress an overlay row may ask for, in this order.
inline constexpr std::array<std::string_view, 3> ingress_kinds = {"dns-record", "tls-certificate",
                                                                  "tunnel"};

// What a tunnel without "service" routes to: the machine's own unencrypted web server.
inline constexpr std::string_view default_tunnel_service = "http://localhost:80";

// Whether the text is exactly one of the ingress kinds.
bool is_ingress_kind(std::string_view text);

// Whether some string value of the provider_type object is an ingress kind.
bool is_ingress_row(const nlohmann::json& provider_type);

// The ingress kinds among the provider_type's string values, in ascending cloud-name order.
std::vector<std::string> ingress_kinds_of(const nlohmann::json& provider_type);

// Checks the ingress fields of an ingress row against each of its kinds and returns its field
// map: the ingress fields the row carries with a value other than null, copied as written.
std::expected<nlohmann::json, error::Error> check_ingress(const nlohmann::json& row,
                                                          std::string_view id,
                                                          const std::vector<Question>& questions);

// One ingress row as the clash check sees it.
struct IngressItem {
    std::string id;
    // "dns-record", "tls-certificate" or "tunnel".
    std::string_view kind;
    // A record's name, a certificate's domains or a tunnel's hostname.
    std::vector<std::string> names;

    bool operator==(const IngressItem&) const = default;
};

// The item of a row with an ingress field map, its names resolved against the string
// questions: a name equal to such a question's key becomes the operator's answer (`answers`,
// when it holds a string there) or else the question's default.
IngressItem ingress_item(const Resource& resource, const std::vector<Question>& questions,
                         const nlohmann::json& answers);

// The refusal of the first record or certificate that names a tunnel's hostname, or none.
// Names compare trimmed, without trailing dots and with ASCII case ignored.
std::optional<std::string> ingress_clash(const std::vector<IngressItem>& items);

// A tunnel's DNS-only record for direct reach.
struct DirectRecord {
    // A bare host: trimmed, lower case, no trailing dot.
    std::string name;
    std::uint64_t ttl = 300;

    bool operator==(const DirectRecord&) const = default;
};

// The "direct_record" of an ingress field map: none when absent or null, the record, or the
// message that says why it is not one.
std::expected<std::optional<DirectRecord>, std::string>
direct_record_of(const nlohmann::json& ingress);

} // namespace dizazuzaviru::overlay
