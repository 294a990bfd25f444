#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::json_stream {
class Reader;
} // namespace dizazuzaviru::json_stream

namespace dizazuzaviru::apply::resources {

// What one step of a plan makes, adopts or does. Every plan resource, state record, taped call
// and provider branch is keyed by one of these. The numbering (declaration order) is fixed: it
// is the order of the texts in every list of expected kinds.
enum class Kind : std::uint8_t {
    security_group,
    instance,
    data_volume,
    volume_attachment,
    elastic_ip,
    address_association,
    snapshot_policy,
    snapshot,
    resource_group,
    virtual_network,
    network_security_group,
    public_ip,
    network_interface,
    data_disk,
    virtual_machine,
    backup_policy,
    bucket,
    iam_role,
    instance_profile,
    s3_endpoint,
    box_ready,
    storage_account,
    blob_container,
    managed_identity,
    role_assignment,
    private_endpoint,
    vm_ready,
    vpc,
    subnet,
    tenant,
    tenant_vm,
    hosted_zone,
    dns_record,
    tls_certificate,
    certificate_issued,
    tunnel,
    tunnel_record,
    post_install,
    vm_post_install,
    overlay_user_data,
    bucket_copy,
};

inline constexpr std::size_t kind_count = 41;

// Every kind, in declaration order.
const std::array<Kind, kind_count>& all_kinds();

// The kebab-case text of the kind ("security-group", "bucket-copy"): its form in every
// document, log line and message. Total.
std::string_view to_text(Kind kind);

// The kind whose text equals `text` byte for byte (case-sensitive, nothing trimmed); none for
// any other text, the empty one included. Callers decide what an unknown text means.
std::optional<Kind> parse_kind(std::string_view text);

// The sentence for people that names the cloud object and the calls that make it, written into
// every plan resource. Informative only: several kinds share a prefix, and it is never read back.
std::string_view provider_type(Kind kind);

// Whether tearing the resource down destroys operator data, so teardown must be confirmed (or
// the resource kept). True for exactly ten kinds.
bool data_bearing(Kind kind);

// Whether the kind is an Azure Resource Manager object (or acts on one) and so must lie inside an
// adopted resource group: resource-group to backup-policy, storage-account to vm-ready,
// tenant-vm and vm-post-install.
bool azure_side(Kind kind);

// Whether the kind runs commands on a machine after it is made: post-install, vm-post-install
// and overlay-user-data.
bool post_install_kind(Kind kind);

// The kind as JSON: a string holding its text.
nlohmann::json kind_json(Kind kind);

// A kind read from JSON: a string holding one of the texts, or an object with exactly one key,
// that key a kind text and its value null. Anything else fails with the JSON reader's message:
// "unknown variant `ec2-instance`, expected one of `security-group`, `instance`, ..." (all 41
// texts in order) or "invalid type: ..., expected string or map".
std::expected<Kind, std::string> kind_from_json(const nlohmann::json& value);

// The same reading from a streaming reader (tapes are read that way): on failure the reader
// carries the message and false is returned.
bool read_kind(json_stream::Reader& reader, Kind& out);

} // namespace dizazuzaviru::apply::resources

// A kind formats as its text, so messages can write fmt::format("{} {}: {}", op, kind, message).
template <>
struct fmt::formatter<dizazuzaviru::apply::resources::Kind> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(dizazuzaviru::apply::resources::Kind kind, Context& context) const {
        return fmt::formatter<std::string_view>::format(
            dizazuzaviru::apply::resources::to_text(kind), context);
    }
};
