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

// What a kind's resources show of whose they are: the facts the ownership rule, the plan's client
// tokens, the teardown's look-ups and the providers read of each kind. Every kind's row in the
// kind table states them, so a kind cannot be served without them.
struct OwnerFacts {
    // Where a found resource keeps its step's client token.
    enum class Token : std::uint8_t {
        // Its token tag holds the whole token.
        tag,
        // Its token tag may hold only the token's tail (`token_tail`): a Cloudflare record's owner
        // comment has no room for more, and a tunnel carries it in its name.
        tail,
    };
    // How the name of a resource known by its name reads off its provider id. Where the id
    // shows the name, the id proves nothing of whose the resource is: anyone may hold the name.
    enum class Name : std::uint8_t {
        // Not in the id: the kind is not known by its name, or its id is the provider's own (a
        // tunnel's "<account>/<uuid>").
        none,
        // The id is the name (a bucket).
        whole_id,
        // The id's last "/" segment is the name (a storage account's resource id).
        last_segment,
    };
    // The id a step's resource may stand under though no tag shows it, composed from the step's
    // parameters.
    enum class Planned : std::uint8_t {
        none,
        // Its "name" parameter: it stands from its first request, its tags come later.
        name,
        // "<the `joins` parameter>@<the instance_id parameter>": what joins two resources
        // carries no tags at all.
        join,
    };

    // The resource is known by its name, the step's "name" parameter, which the plan chooses
    // and anyone may take before the step's create: the name tells nothing of whose it is, and
    // the step's client token, written among its tags, does.
    bool by_name = false;
    Name name_in_id = Name::none;
    Token token = Token::tag;
    Planned planned = Planned::none;
    // For a joined id: the parameter naming the resource joined to the instance.
    std::string_view joins = {};
    // For a kind whose resource something else makes and tags (a tenant's instance, which the
    // ZizizOZ executable tags): the tag it is found by and the step parameter that tag's value
    // is, and the tag that tells one installation's from another's with its parameter. Empty for
    // every other kind.
    std::string_view found_by_tag = {};
    std::string_view found_by_param = {};
    std::string_view told_by_tag = {};
    std::string_view told_by_param = {};
    // Set by every row of the kind table; a row left without its facts fails to compile.
    bool stated = false;
};

// The kind's ownership facts. Total.
const OwnerFacts& owner_facts(Kind kind);

// What a resource of the kind keeps of a client token in its token tag: the whole token, or its
// tail where the kind keeps only that.
std::string kept_token(Kind kind, std::string_view client_token);

// Whether a token tag's value `carried` is `client_token` as a resource of the kind keeps it:
// the whole token, or, where the kind keeps only its tail, that tail. An empty token is carried
// by nothing.
bool carries_token_text(Kind kind, std::string_view carried, std::string_view client_token);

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
