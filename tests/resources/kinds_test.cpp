#include "base/json_stream.hpp"
#include "resources/kinds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace dizazuzaviru::apply::resources::kinds_test {
namespace {

using nlohmann::json;

struct Row {
    int number;
    std::string_view text;
    std::string_view provider_type;
    bool data_bearing;
};

// The table every plan, state file and tape is keyed by, written out independently of the code.
// The tenant rows name the program by its real name, zizizoz.
constexpr Row table[] = {
    {0, "security-group", "aws:ec2:security-group (CreateSecurityGroup)", false},
    {1, "instance", "aws:ec2:instance (RunInstances)", false},
    {2, "data-volume", "aws:ec2:volume (CreateVolume)", true},
    {3, "volume-attachment", "aws:ec2:volume-attachment (AttachVolume)", false},
    {4, "elastic-ip", "aws:ec2:elastic-ip (AllocateAddress)", false},
    {5, "address-association", "aws:ec2:address-association (AssociateAddress)", false},
    {6, "snapshot-policy", "aws:dlm:lifecycle-policy (CreateLifecyclePolicy)", true},
    {7, "snapshot", "aws:ec2:snapshot (made by the lifecycle policy, never by a step)", true},
    {8, "resource-group", "azure:Microsoft.Resources/resourceGroups (PUT)", false},
    {9, "virtual-network", "azure:Microsoft.Network/virtualNetworks (PUT)", false},
    {10, "network-security-group", "azure:Microsoft.Network/networkSecurityGroups (PUT)", false},
    {11, "public-ip", "azure:Microsoft.Network/publicIPAddresses (PUT)", false},
    {12, "network-interface", "azure:Microsoft.Network/networkInterfaces (PUT)", false},
    {13, "data-disk", "azure:Microsoft.Compute/disks (PUT)", true},
    {14, "virtual-machine", "azure:Microsoft.Compute/virtualMachines (PUT)", false},
    {15, "backup-policy", "azure:Microsoft.RecoveryServices/vaults/backupPolicies (PUT)", true},
    {16, "bucket",
     "aws:s3:bucket (CreateBucket + PutBucketVersioning + PutBucketLifecycleConfiguration + "
     "PutBucketEncryption + PutPublicAccessBlock + PutBucketMetricsConfiguration + "
     "PutBucketTagging)",
     true},
    {17, "iam-role", "aws:iam:role (CreateRole + PutRolePolicy)", false},
    {18, "instance-profile",
     "aws:iam:instance-profile (CreateInstanceProfile + AddRoleToInstanceProfile)", false},
    {19, "s3-endpoint",
     "aws:ec2:vpc-endpoint (CreateVpcEndpoint, gateway, com.amazonaws.<region>.s3)", false},
    {20, "box-ready",
     "zizizoz:box-ready (TCP connect to the box's PostgreSQL port through the pooled address; no "
     "SDK call)",
     false},
    {21, "storage-account",
     "azure:Microsoft.Storage/storageAccounts (PUT; blobServices PUT for versioning; "
     "managementPolicies PUT for the lifecycle rule)",
     true},
    {22, "blob-container", "azure:Microsoft.Storage/storageAccounts/blobServices/containers (PUT)",
     true},
    {23, "managed-identity", "azure:Microsoft.ManagedIdentity/userAssignedIdentities (PUT)", false},
    {24, "role-assignment",
     "azure:Microsoft.Authorization/roleAssignments (PUT, Storage Blob Data Contributor on the "
     "container)",
     false},
    {25, "private-endpoint", "azure:Microsoft.Network/privateEndpoints (PUT, group blob)", false},
    {26, "vm-ready",
     "zizizoz:box-ready (TCP connect to the box's PostgreSQL port through the public IP; no SDK "
     "call)",
     false},
    {27, "vpc",
     "aws:ec2:vpc (the account's default VPC, ADOPTED standing: CreateTags, never CreateVpc)",
     false},
    {28, "subnet",
     "aws:ec2:subnet (the zone's default subnet, ADOPTED standing: CreateTags, never CreateSubnet)",
     false},
    {29, "tenant",
     "zizizoz:tenant (zizizoz tenant create under [estate] placement = \"aws\": the tenant's own "
     "journal mints its tokens, §13.4 steps 1–4; never a RunInstances of this engine)",
     true},
    {30, "tenant-vm",
     "zizizoz:tenant (zizizoz tenant create under an Azure placement: NOT YET INSTALLABLE, A8/1.1 "
     "[D-2026-10-03-7a4b8f])",
     true},
    {31, "hosted-zone",
     "aws:route53:hosted-zone (CreateHostedZone + ChangeTagsForResource; or ADOPTED standing by "
     "name: ListHostedZonesByName + ChangeTagsForResource, never created)",
     false},
    {32, "dns-record",
     "aws:route53:record-set (ChangeResourceRecordSets: the record and its _dizazuzaviru TXT owner "
     "record in one batch)",
     false},
    {33, "tls-certificate",
     "aws:acm:certificate (RequestCertificate with DNS validation + AddTagsToCertificate)", false},
    {34, "certificate-issued",
     "aws:acm:certificate-issued (DescribeCertificate until ISSUED, bounded; no resource)", false},
    {35, "tunnel",
     "cloudflare:tunnel (POST accounts/{account}/cfd_tunnel + PUT its configurations + POST "
     "zones/{zone}/dns_records for the hostname; cloud-neutral)",
     false},
    {36, "tunnel-record",
     "cloudflare:dns-record (POST zones/{zone}/dns_records: type A, proxied false — DNS-only — at "
     "the install's public address; the tunnel kind's optional direct-reach arm, same token; "
     "cloud-neutral)",
     false},
    {37, "post-install",
     "zizizoz:post-install (the overlay's script run on the estate VM through SSM SendCommand "
     "AWS-RunShellScript, after box-ready; no resource is created)",
     false},
    {38, "vm-post-install",
     "zizizoz:post-install (the overlay's script run on the estate VM through Run Command "
     "RunShellScript, after vm-ready; no resource is created)",
     false},
    {39, "overlay-user-data",
     "zizizoz:overlay-user-data (the overlay's user_data_append ran on the VM after the engine's "
     "own block; its exit and last log lines read back through the console output on aws, Run "
     "Command on azure; no resource is created)",
     false},
    {40, "bucket-copy",
     "aws:s3:copy-objects (CopyObject per object, server-side, from the SOURCE install's bucket "
     "READ ONLY into this install's bucket: the box's folder at the versions the restore point "
     "recorded, the rest of the prefix at its newest version as of the point's second; no "
     "resource of its own)",
     false},
};

TEST(Kinds, EveryKindHasItsTextProviderTypeAndDataFlag) {
    ASSERT_EQ(std::size(table), kind_count);
    ASSERT_EQ(all_kinds().size(), kind_count);
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        const Kind kind = all_kinds()[static_cast<std::size_t>(row.number)];
        EXPECT_EQ(static_cast<int>(kind), row.number);
        EXPECT_EQ(to_text(kind), row.text);
        EXPECT_EQ(provider_type(kind), row.provider_type);
        EXPECT_EQ(data_bearing(kind), row.data_bearing);
        EXPECT_EQ(parse_kind(row.text), kind);
        EXPECT_EQ(kind_json(kind), json(row.text));
        EXPECT_EQ(kind_from_json(kind_json(kind)), kind);
    }
}

TEST(Kinds, ExactlyTheTenDataBearingKinds) {
    std::uint64_t mask = 0;
    for (Kind kind : all_kinds()) {
        if (data_bearing(kind)) {
            mask |= std::uint64_t{1} << static_cast<unsigned>(kind);
        }
    }
    EXPECT_EQ(mask, 0x6061A0C4U);
    EXPECT_TRUE(data_bearing(Kind::tenant_vm));
    EXPECT_FALSE(data_bearing(Kind::tunnel));
    EXPECT_FALSE(data_bearing(Kind::hosted_zone));
    EXPECT_FALSE(data_bearing(Kind::bucket_copy));
}

TEST(Kinds, FormatAsTheirText) {
    EXPECT_EQ(fmt::format("create {}: {}", Kind::tls_certificate, "refused"),
              "create tls-certificate: refused");
}

TEST(Kinds, AzureSideKindsAreTheOnesTheScopeBinds) {
    std::set<std::string_view> azure;
    for (Kind kind : all_kinds()) {
        if (azure_side(kind)) {
            azure.insert(to_text(kind));
        }
    }
    EXPECT_EQ(azure, (std::set<std::string_view>{
                         "resource-group", "virtual-network", "network-security-group", "public-ip",
                         "network-interface", "data-disk", "virtual-machine", "backup-policy",
                         "storage-account", "blob-container", "managed-identity", "role-assignment",
                         "private-endpoint", "vm-ready", "tenant-vm", "vm-post-install"}));
}

TEST(Kinds, ParseIsExact) {
    EXPECT_EQ(parse_kind("security-group"), Kind::security_group);
    EXPECT_EQ(parse_kind("bucket-copy"), Kind::bucket_copy);
    for (std::string_view bad : {"Instance", " instance", "instance ", "", "ec2-instance"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_kind(bad).has_value());
    }
}

std::string all_texts() {
    std::string out = "one of ";
    for (const auto& row : table) {
        if (row.number > 0) {
            out += ", ";
        }
        out += "`" + std::string(row.text) + "`";
    }
    return out;
}

TEST(Kinds, JsonReadingRefusesWhatIsNoKind) {
    EXPECT_EQ(kind_from_json(json::parse(R"({"tunnel": null})")), Kind::tunnel);
    struct Case {
        std::string_view document;
        std::string message;
    };
    const Case cases[] = {
        {R"("ec2-instance")", "unknown variant `ec2-instance`, expected " + all_texts()},
        {R"({"ec2-instance": null})", "unknown variant `ec2-instance`, expected " + all_texts()},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {R"(["instance"])", "invalid type: sequence, expected string or map"},
        {R"({"instance": null, "vpc": null})", "invalid length 2, expected map with a single key"},
        {R"({"instance": 1})", "invalid type: integer `1`, expected unit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const auto got = kind_from_json(json::parse(c.document));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.message);
    }
}

std::expected<Kind, std::string> streamed(std::string text) {
    json_stream::TextStream in(std::move(text));
    json_stream::Reader reader(in);
    Kind kind{};
    if (!read_kind(reader, kind) || !reader.finish()) {
        return std::unexpected(reader.error());
    }
    return kind;
}

TEST(Kinds, StreamedReadingAgreesWithTheValueReader) {
    EXPECT_EQ(streamed(R"("dns-record")"), Kind::dns_record);
    EXPECT_EQ(streamed(R"({"vm-ready": null})"), Kind::vm_ready);
    const auto unknown = streamed(R"("ec2-instance")");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(
        unknown.error().starts_with("unknown variant `ec2-instance`, expected " + all_texts()))
        << unknown.error();
    const auto two = streamed(R"({"vpc": null, "subnet": null})");
    ASSERT_FALSE(two.has_value());
    EXPECT_TRUE(two.error().starts_with("invalid length 2, expected map with a single key"))
        << two.error();
    const auto number = streamed("7");
    ASSERT_FALSE(number.has_value());
    EXPECT_TRUE(number.error().starts_with("invalid type: number, expected string or map"))
        << number.error();
}

// How each kind's resources show whose they are, written out apart from the table: the kinds
// known by their name, the ones whose token is kept by its tail, the joins, the tenant's keys.
// Every other kind carries its whole token in its token tag and is known by nothing else.
TEST(Kinds, EachKindSaysHowItsResourcesShowWhoseTheyAre) {
    using Name = OwnerFacts::Name;
    using Planned = OwnerFacts::Planned;
    struct Case {
        Kind kind;
        bool by_name;
        Name name_in_id;
        OwnerFacts::Token token;
        Planned planned;
        std::string_view joins;
        std::string_view found_by_tag;
        std::string_view told_by_tag;
    };
    const Case special[] = {
        {Kind::bucket, true, Name::whole_id, OwnerFacts::Token::tag, Planned::name, "", "", ""},
        {Kind::storage_account, true, Name::last_segment, OwnerFacts::Token::tag, Planned::none, "",
         "", ""},
        {Kind::tunnel, true, Name::none, OwnerFacts::Token::tail, Planned::none, "", "", ""},
        {Kind::tunnel_record, false, Name::none, OwnerFacts::Token::tail, Planned::none, "", "",
         ""},
        {Kind::volume_attachment, false, Name::none, OwnerFacts::Token::tag, Planned::join,
         "volume_id", "", ""},
        {Kind::address_association, false, Name::none, OwnerFacts::Token::tag, Planned::join,
         "allocation_id", "", ""},
        {Kind::tenant, false, Name::none, OwnerFacts::Token::tag, Planned::none, "",
         "zizizoz:tenant", "zizizoz:system"},
    };
    for (const Kind kind : all_kinds()) {
        SCOPED_TRACE(to_text(kind));
        Case want{kind, false, Name::none, OwnerFacts::Token::tag, Planned::none, "", "", ""};
        for (const auto& c : special) {
            if (c.kind == kind) {
                want = c;
            }
        }
        const OwnerFacts& got = owner_facts(kind);
        EXPECT_TRUE(got.stated);
        EXPECT_EQ(got.by_name, want.by_name);
        EXPECT_EQ(got.name_in_id, want.name_in_id);
        EXPECT_EQ(got.token, want.token);
        EXPECT_EQ(got.planned, want.planned);
        EXPECT_EQ(got.joins, want.joins);
        EXPECT_EQ(got.found_by_tag, want.found_by_tag);
        EXPECT_EQ(got.told_by_tag, want.told_by_tag);
    }
    EXPECT_EQ(owner_facts(Kind::tenant).found_by_param, "tenant_key");
    EXPECT_EQ(owner_facts(Kind::tenant).told_by_param, "system_key");
}

// A Cloudflare record and a tunnel keep a token's tail; every other kind the whole token. Either
// way an empty token is carried by nothing.
TEST(Kinds, ATokenIsCarriedWholeOrByTheTailItsKindKeeps) {
    const std::string token = "zizizoz-ab12cd-overlay-erp-direct-0123456789abcdef";
    const std::string tail = token.substr(token.size() - 12);
    EXPECT_EQ(kept_token(Kind::tunnel_record, token), tail);
    EXPECT_EQ(kept_token(Kind::dns_record, token), token);
    EXPECT_EQ(kept_token(Kind::tunnel, token), tail);
    struct Case {
        Kind kind;
        std::string carried;
        std::string token;
        bool carries;
    };
    const Case cases[] = {
        {Kind::tunnel_record, tail, token, true},
        {Kind::tunnel_record, token, token, true},
        {Kind::tunnel_record, "ffffffffffff", token, false},
        {Kind::dns_record, token, token, true},
        {Kind::dns_record, tail, token, false},
        {Kind::dns_record, "", "", false},
        {Kind::tunnel_record, "", "", false},
        {Kind::tunnel, tail, token, true},
        {Kind::tunnel, "zizizoz-ab12cd-erp-tunnel", "zizizoz-ab12cd-erp-tunnel", true},
        {Kind::tunnel, "zizizoz-ab12cd-erp-tunnel", token, false},
        {Kind::tunnel, "ffffffffffff", token, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", to_text(c.kind), c.carried));
        EXPECT_EQ(carries_token_text(c.kind, c.carried, c.token), c.carries);
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::kinds_test
