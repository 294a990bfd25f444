/*
 * Holds the fixed facts of the kinds in one compile-time table and answers questions about a kind
 * by indexing it with the kind's number. Static assertions check the row order and the ownership
 * facts, so the lookups do no checking at run time. The way back from text is a search in
 * parse_kind, which kind_from_json and read_kind share, so both accept the same names and refuse
 * an unknown one in the same words. azure_side and post_install_kind do not consult the table:
 * they test the enum itself, so a new kind must be considered there too.
 */
#include "resources/kinds.hpp"

#include "base/json_stream.hpp"
#include "resources/json_read.hpp"
#include "resources/tags.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources {
namespace {

// The texts are views of string literals, which live as long as the program, so to_text and
// provider_type can return them without a copy.
struct Row {
    Kind kind;
    std::string_view text;
    std::string_view provider_type;
    bool data_bearing;
    OwnerFacts owner;
};

using Name = OwnerFacts::Name;
using Planned = OwnerFacts::Planned;

// A kind whose resources carry the whole client token in their token tag, and nothing more.
constexpr OwnerFacts by_tags() {
    // The other facts keep their defaults: not known by name, the whole token in the tag, no
    // planned id. Only stated must be set, or owner_facts_stated refuses the row.
    return {.stated = true};
}

// A kind known by its name, which reads off the found id as `name` says; its token is carried
// as every other kind carries it.
constexpr OwnerFacts known_by_name(Name name, Planned planned) {
    // The two arguments vary separately. A bucket's id is its bare name, so the name also serves
    // as its planned id; a storage account's id merely ends in the name, so its row plans none.
    return {.by_name = true, .name_in_id = name, .planned = planned, .stated = true};
}

// A Cloudflare record, whose owner comment keeps only the token's tail.
constexpr OwnerFacts by_tail() {
    return {.token = OwnerFacts::Token::tail, .stated = true};
}

// A Cloudflare tunnel: looked up by its name, which carries the tail of its step's client token
// after its planned name (`tunnel_name`), as its provider shows it in the token tag.
constexpr OwnerFacts tunnel_by_name_and_tail() {
    // name_in_id stays none although by_name is set, since the id is the provider's own.
    // owner_facts_stated allows that combination and refuses only the reverse, a name read off the
    // id of a kind not known by name.
    return {.by_name = true, .token = OwnerFacts::Token::tail, .stated = true};
}

// What joins `first` to an instance: it stands under the joined pair's ids, with no tag.
constexpr OwnerFacts joined_to_instance(std::string_view first) {
    // For an attachment, first is "volume_id": volume vol-1 and instance i-2 stand under
    // "vol-1@i-2". No tag can confirm the pair, so the planned id is what identifies it.
    return {.planned = Planned::join, .joins = first, .stated = true};
}

// A tenant's instance, made and tagged by the ZizizOZ executable: found by its tenant key and
// told from another installation's tenant of the same key by the system key.
constexpr OwnerFacts by_tenant_keys() {
    // The four texts belong together as two pairs of tag and parameter. Finding by the tenant key
    // alone could hit another installation's tenant, so a row that fills the first pair must fill
    // the second as well.
    return {.found_by_tag = tenant_key_tag,
            .found_by_param = "tenant_key",
            .told_by_tag = tenant_system_tag,
            .told_by_param = "system_key",
            .stated = true};
}

// The kinds' fixed facts. The provider-type texts are shown to people in every plan and must
// stay exactly as they are, non-ASCII characters included.
constexpr std::array<Row, kind_count> rows = {{
    {Kind::security_group, "security-group", "aws:ec2:security-group (CreateSecurityGroup)", false,
     by_tags()},
    {Kind::instance, "instance", "aws:ec2:instance (RunInstances)", false, by_tags()},
    {Kind::data_volume, "data-volume", "aws:ec2:volume (CreateVolume)", true, by_tags()},
    {Kind::volume_attachment, "volume-attachment", "aws:ec2:volume-attachment (AttachVolume)",
     false, joined_to_instance("volume_id")},
    {Kind::elastic_ip, "elastic-ip", "aws:ec2:elastic-ip (AllocateAddress)", false, by_tags()},
    {Kind::address_association, "address-association",
     "aws:ec2:address-association (AssociateAddress)", false, joined_to_instance("allocation_id")},
    {Kind::snapshot_policy, "snapshot-policy", "aws:dlm:lifecycle-policy (CreateLifecyclePolicy)",
     true, by_tags()},
    {Kind::snapshot, "snapshot", "aws:ec2:snapshot (made by the lifecycle policy, never by a step)",
     true, by_tags()},
    {Kind::resource_group, "resource-group", "azure:Microsoft.Resources/resourceGroups (PUT)",
     false, by_tags()},
    {Kind::virtual_network, "virtual-network", "azure:Microsoft.Network/virtualNetworks (PUT)",
     false, by_tags()},
    {Kind::network_security_group, "network-security-group",
     "azure:Microsoft.Network/networkSecurityGroups (PUT)", false, by_tags()},
    {Kind::public_ip, "public-ip", "azure:Microsoft.Network/publicIPAddresses (PUT)", false,
     by_tags()},
    {Kind::network_interface, "network-interface",
     "azure:Microsoft.Network/networkInterfaces (PUT)", false, by_tags()},
    {Kind::data_disk, "data-disk", "azure:Microsoft.Compute/disks (PUT)", true, by_tags()},
    {Kind::virtual_machine, "virtual-machine", "azure:Microsoft.Compute/virtualMachines (PUT)",
     false, by_tags()},
    {Kind::backup_policy, "backup-policy",
     "azure:Microsoft.RecoveryServices/vaults/backupPolicies (PUT)", true, by_tags()},
    {Kind::bucket, "bucket",
     "aws:s3:bucket (CreateBucket + PutBucketVersioning + PutBucketLifecycleConfiguration + "
     "PutBucketEncryption + PutPublicAccessBlock + PutBucketMetricsConfiguration + "
     "PutBucketTagging)",
     true, known_by_name(Name::whole_id, Planned::name)},
    {Kind::iam_role, "iam-role", "aws:iam:role (CreateRole + PutRolePolicy)", false, by_tags()},
    {Kind::instance_profile, "instance-profile",
     "aws:iam:instance-profile (CreateInstanceProfile + AddRoleToInstanceProfile)", false,
     by_tags()},
    {Kind::s3_endpoint, "s3-endpoint",
     "aws:ec2:vpc-endpoint (CreateVpcEndpoint, gateway, com.amazonaws.<region>.s3)", false,
     by_tags()},
    {Kind::box_ready, "box-ready",
     "zizizoz:box-ready (TCP connect to the box's PostgreSQL port through the pooled address; "
     "no SDK call)",
     false, by_tags()},
    {Kind::storage_account, "storage-account",
     "azure:Microsoft.Storage/storageAccounts (PUT; blobServices PUT for versioning; "
     "managementPolicies PUT for the lifecycle rule)",
     true, known_by_name(Name::last_segment, Planned::none)},
    {Kind::blob_container, "blob-container",
     "azure:Microsoft.Storage/storageAccounts/blobServices/containers (PUT)", true, by_tags()},
    {Kind::managed_identity, "managed-identity",
     "azure:Microsoft.ManagedIdentity/userAssignedIdentities (PUT)", false, by_tags()},
    {Kind::role_assignment, "role-assignment",
     "azure:Microsoft.Authorization/roleAssignments (PUT, Storage Blob Data Contributor on the "
     "container)",
     false, by_tags()},
    {Kind::private_endpoint, "private-endpoint",
     "azure:Microsoft.Network/privateEndpoints (PUT, group blob)", false, by_tags()},
    {Kind::vm_ready, "vm-ready",
     "zizizoz:box-ready (TCP connect to the box's PostgreSQL port through the public IP; no SDK "
     "call)",
     false, by_tags()},
    {Kind::vpc, "vpc",
     "aws:ec2:vpc (the account's default VPC, ADOPTED standing: CreateTags, never CreateVpc)",
     false, by_tags()},
    {Kind::subnet, "subnet",
     "aws:ec2:subnet (the zone's default subnet, ADOPTED standing: CreateTags, never "
     "CreateSubnet)",
     false, by_tags()},
    {Kind::tenant, "tenant",
     "zizizoz:tenant (zizizoz tenant create under [estate] placement = \"aws\": the tenant's own "
     "journal mints its tokens, \u00a713.4 steps 1\u20134; never a RunInstances of this engine)",
     true, by_tenant_keys()},
    {Kind::tenant_vm, "tenant-vm",
     "zizizoz:tenant (zizizoz tenant create under an Azure placement: NOT YET INSTALLABLE, A8/1.1 "
     "[D-2026-10-03-7a4b8f])",
     true, by_tags()},
    {Kind::hosted_zone, "hosted-zone",
     "aws:route53:hosted-zone (CreateHostedZone + ChangeTagsForResource; or ADOPTED standing by "
     "name: ListHostedZonesByName + ChangeTagsForResource, never created)",
     false, by_tags()},
    {Kind::dns_record, "dns-record",
     "aws:route53:record-set (ChangeResourceRecordSets: the record and its _dizazuzaviru TXT "
     "owner record in one batch)",
     false, by_tags()},
    {Kind::tls_certificate, "tls-certificate",
     "aws:acm:certificate (RequestCertificate with DNS validation + AddTagsToCertificate)", false,
     by_tags()},
    {Kind::certificate_issued, "certificate-issued",
     "aws:acm:certificate-issued (DescribeCertificate until ISSUED, bounded; no resource)", false,
     by_tags()},
    {Kind::tunnel, "tunnel",
     "cloudflare:tunnel (POST accounts/{account}/cfd_tunnel + PUT its configurations + POST "
     "zones/{zone}/dns_records for the hostname; cloud-neutral)",
     false, tunnel_by_name_and_tail()},
    {Kind::tunnel_record, "tunnel-record",
     "cloudflare:dns-record (POST zones/{zone}/dns_records: type A, proxied false \u2014 "
     "DNS-only \u2014 at the install's public address; the tunnel kind's optional direct-reach "
     "arm, same token; cloud-neutral)",
     false, by_tail()},
    {Kind::post_install, "post-install",
     "zizizoz:post-install (the overlay's script run on the estate VM through SSM SendCommand "
     "AWS-RunShellScript, after box-ready; no resource is created)",
     false, by_tags()},
    {Kind::vm_post_install, "vm-post-install",
     "zizizoz:post-install (the overlay's script run on the estate VM through Run Command "
     "RunShellScript, after vm-ready; no resource is created)",
     false, by_tags()},
    {Kind::overlay_user_data, "overlay-user-data",
     "zizizoz:overlay-user-data (the overlay's user_data_append ran on the VM after the engine's "
     "own block; its exit and last log lines read back through the console output on aws, Run "
     "Command on azure; no resource is created)",
     false, by_tags()},
    {Kind::bucket_copy, "bucket-copy",
     "aws:s3:copy-objects (CopyObject per object, server-side, from the SOURCE install's bucket "
     "READ ONLY into this install's bucket: the box's folder at the versions the restore point "
     "recorded, the rest of the prefix at its newest version as of the point's second; no "
     "resource of its own)",
     false, by_tags()},
}};

// The table is indexed by the kind's number; a row out of place would give a kind the facts of
// its neighbour.
constexpr bool rows_in_order() {
    // The array's length is fixed by its type, so a forgotten row leaves a zeroed one at the end.
    // Its kind reads as 0, security_group, which does not match its index, and the build stops. A
    // new enumerator therefore needs a larger kind_count and a row at its own index.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (static_cast<std::size_t>(rows[i].kind) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_order());

// Every kind states how its resources tell whose they are, and what it states holds together.
constexpr bool owner_facts_stated() {
    for (const auto& r : rows) {
        const OwnerFacts& o = r.owner;
        // Any one of these conditions refuses the row. The joins test fails when both sides are
        // equal, so a parameter name must be present exactly when the planned id is a join:
        // volume_attachment compares true with false and passes, a plain tagged kind compares
        // false with true and passes, and a join without a parameter compares true with true and
        // fails. The last three tests demand that each tag comes with its parameter and that both
        // pairs are filled or both are empty.
        if (!o.stated || (o.name_in_id != Name::none && !o.by_name)
            || (o.planned == Planned::join) == o.joins.empty()
            || o.found_by_tag.empty() != o.found_by_param.empty()
            || o.told_by_tag.empty() != o.told_by_param.empty()
            || o.found_by_tag.empty() != o.told_by_tag.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(owner_facts_stated());

const Row& row(Kind kind) {
    // There is no bounds check: the kind must be one of the declared enumerators, not a number
    // cast from outside input.
    return rows[static_cast<std::size_t>(kind)];
}

constexpr std::array<Kind, kind_count> make_all() {
    // Copied from the rows rather than written out again, so the list cannot drift from the table.
    std::array<Kind, kind_count> out{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out[i] = rows[i].kind;
    }
    return out;
}
constexpr std::array<Kind, kind_count> every_kind = make_all();

// The list is built from the table, so a new row shows up in the message by itself. The refused
// text is inserted as it came, without escaping.
std::string unknown_variant(std::string_view text) {
    std::string expected = "one of ";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            expected += ", ";
        }
        expected += fmt::format("`{}`", rows[i].text);
    }
    return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

// Shared by both readers, so that a value of the wrong type is refused with the same expectation
// in either.
constexpr std::string_view string_or_map = "string or map";

} // namespace

const std::array<Kind, kind_count>& all_kinds() {
    return every_kind;
}

std::string_view to_text(Kind kind) {
    return row(kind).text;
}

std::optional<Kind> parse_kind(std::string_view text) {
    // The first match wins, so no two rows may share a text.
    for (const auto& r : rows) {
        if (r.text == text) {
            return r.kind;
        }
    }
    return std::nullopt;
}

std::string_view provider_type(Kind kind) {
    return row(kind).provider_type;
}

bool data_bearing(Kind kind) {
    return row(kind).data_bearing;
}

const OwnerFacts& owner_facts(Kind kind) {
    return row(kind).owner;
}

std::string kept_token(Kind kind, std::string_view client_token) {
    return owner_facts(kind).token == OwnerFacts::Token::tail ? token_tail(client_token)
                                                              : std::string(client_token);
}

// The whole token counts even for a kind that keeps only the tail, so a tunnel or tunnel record
// matches in either form. For the other kinds kept_token returns the whole token again and the
// second comparison adds nothing.
bool carries_token_text(Kind kind, std::string_view carried, std::string_view client_token) {
    // Without this test an empty tag would equal an empty token, and a resource that names no
    // owner would pass as the step's own.
    return !client_token.empty()
           && (carried == client_token || carried == kept_token(kind, client_token));
}

// The table holds no such fact, so a further kind that runs commands on a machine has to be added
// here by hand.
bool post_install_kind(Kind kind) {
    return kind == Kind::post_install || kind == Kind::vm_post_install
           || kind == Kind::overlay_user_data;
}

// Two ranges of the declaration order, both ends included, plus two kinds that stand apart. The
// ranges are numbers 8 to 15 and 21 to 26, so bucket (16) and box_ready (20) fall outside. A kind
// declared inside a range becomes an Azure one without any change here.
bool azure_side(Kind kind) {
    const auto n = static_cast<std::size_t>(kind);
    return (n >= static_cast<std::size_t>(Kind::resource_group)
            && n <= static_cast<std::size_t>(Kind::backup_policy))
           || (n >= static_cast<std::size_t>(Kind::storage_account)
               && n <= static_cast<std::size_t>(Kind::vm_ready))
           || kind == Kind::tenant_vm || kind == Kind::vm_post_install;
}

// Writes the plain string form; the object form is accepted on reading but not produced here.
nlohmann::json kind_json(Kind kind) {
    return nlohmann::json(std::string(to_text(kind)));
}

// text points at the string or the key inside value, so nothing is copied before the lookup.
// {"bucket": null} reads as bucket, while {"bucket": 1} fails with "invalid type: integer `1`,
// expected unit".
std::expected<Kind, std::string> kind_from_json(const nlohmann::json& value) {
    const std::string* text = nullptr;
    if (value.is_string()) {
        text = &value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        // The reader's form of a named value without data: {"<text>": null}.
        if (value.size() != 1) {
            return std::unexpected(
                fmt::format("invalid length {}, expected map with a single key", value.size()));
        }
        // The size test above must precede this, as an empty object has no first item to read.
        const auto only = value.begin();
        // The value is judged before the name, so an unknown name with a value that is not null is
        // reported as a wrong type, not as an unknown variant.
        if (!only.value().is_null()) {
            return std::unexpected(json_read::invalid_type(only.value(), "unit"));
        }
        text = &only.key();
    } else {
        return std::unexpected(json_read::invalid_type(value, string_or_map));
    }
    if (auto kind = parse_kind(*text)) {
        return *kind;
    }
    return std::unexpected(unknown_variant(*text));
}

// Unlike kind_from_json, this cannot ask for the object's size beforehand, so it reads the first
// member as the kind and counts the rest as they pass. out is written only on success; a failed
// read leaves the caller's value as it was.
bool read_kind(json_stream::Reader& reader, Kind& out) {
    const auto next = reader.peek();
    if (!next) {
        return false;
    }
    std::string text;
    if (*next == json_stream::Kind::object) {
        if (!reader.begin_object(string_or_map)) {
            return false;
        }
        bool first = true;
        if (!reader.member(first, text)) {
            // member returns false both at the object's end and on an error. Only the first case
            // is an empty object, and an error keeps the message the reader already has.
            return reader.failed()
                       ? false
                       : reader.fail("invalid length 0, expected map with a single key");
        }
        if (!reader.null("unit")) {
            return false;
        }
        // Starts at 1 for the member already read. The others are read to the end so that the
        // message can give the full count: two extra members make it "invalid length 3".
        std::size_t members = 1;
        // A separate string, so that the first key in text survives the loop.
        std::string extra;
        while (reader.member(first, extra)) {
            if (!reader.skip()) {
                return false;
            }
            ++members;
        }
        // The loop also ends when the reader fails. Without this test, an object broken off after
        // its first member would still count as one and be accepted.
        if (reader.failed()) {
            return false;
        }
        if (members != 1) {
            return reader.fail(
                fmt::format("invalid length {}, expected map with a single key", members));
        }
    } else if (!reader.string(text, string_or_map)) {
        return false;
    }
    if (auto kind = parse_kind(text)) {
        out = *kind;
        return true;
    }
    return reader.fail(unknown_variant(text));
}

} // namespace dizazuzaviru::apply::resources
