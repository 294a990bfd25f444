// The provider's one lookup of standing resources, the lookups it is made of, and the listing of
// an installation.

#include "aws/aws_xml.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/ownership.hpp"
#include "live_aws/texts.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;
using Wanted = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view bucket_prefix = "zizizoz-";
constexpr std::string_view iam_path = "/dizazuzaviru/";

constexpr std::string_view cloudflare_note =
    "tunnel: not read (no Cloudflare API token given; pass --answers <needs.json> with the "
    "overlay's secret)";

// The kinds an installation listing reads, in the order it reads them.
constexpr Kind listed_kinds[] = {
    Kind::security_group,  Kind::bucket,   Kind::iam_role,      Kind::instance_profile,
    Kind::s3_endpoint,     Kind::instance, Kind::data_volume,   Kind::elastic_ip,
    Kind::snapshot_policy, Kind::snapshot, Kind::hosted_zone,   Kind::dns_record,
    Kind::tls_certificate, Kind::tunnel,   Kind::tunnel_record,
};

// How the EC2 kinds are described.
struct Ec2Branch {
    Kind kind;
    std::string_view operation;
    std::string_view id_param;
    std::string_view items;
    std::string_view id_field;
};
constexpr Ec2Branch ec2_branches[] = {
    {Kind::security_group, "DescribeSecurityGroups", "GroupId.1", "securityGroupInfo/item",
     "groupId"},
    {Kind::instance, "DescribeInstances", "InstanceId.1", "reservationSet/item", "instanceId"},
    {Kind::data_volume, "DescribeVolumes", "VolumeId.1", "volumeSet/item", "volumeId"},
    {Kind::elastic_ip, "DescribeAddresses", "AllocationId.1", "addressesSet/item", "allocationId"},
    {Kind::snapshot, "DescribeSnapshots", "SnapshotId.1", "snapshotSet/item", "snapshotId"},
    {Kind::s3_endpoint, "DescribeVpcEndpoints", "VpcEndpointId.1", "vpcEndpointSet/item",
     "vpcEndpointId"},
};

// The kinds filtered by the tool take from the filters only the "tag:" ones that have a value.
Wanted wanted_tags(const std::vector<Filter>& filters) {
    Wanted out;
    for (const auto& filter : filters) {
        if (filter.name.starts_with("tag:") && !filter.values.empty()) {
            out.emplace_back(filter.name.substr(4), filter.values.front());
        }
    }
    return out;
}

bool carries(const resources::Tags& tags, const Wanted& wanted) {
    for (const auto& [key, value] : wanted) {
        const auto it = tags.find(key);
        if (it == tags.end() || it->second != value) {
            return false;
        }
    }
    return true;
}

// Key and value pairs of XML tags under `path` ("Tags/member", "TagSet/Tag").
resources::Tags xml_tags(const pugi::xml_node& node, std::string_view path) {
    resources::Tags out;
    for (const auto& tag : aws_xml::all(node, path)) {
        out[aws_xml::text(tag, "Key")] = aws_xml::text(tag, "Value");
    }
    return out;
}

// A DNS name as Route 53 writes it: trimmed, trailing dots removed, ASCII lower case, one dot.
std::string dns_name(std::string_view name) {
    auto trimmed = text::trim(name);
    while (!trimmed.empty() && trimmed.back() == '.') {
        trimmed.remove_suffix(1);
    }
    return text::lower(trimmed) + ".";
}

// Whether an endpoint is deleted or on its way out (EC2 writes the state in either case).
bool ended_endpoint(const pugi::xml_node& endpoint) {
    const auto state = text::lower(aws_xml::text(endpoint, "state"));
    return state == "deleted" || state == "deleting";
}

// Whether a volume is attached to an instance that deletes it when it terminates.
bool deleted_with_instance(const pugi::xml_node& volume) {
    for (const auto& attachment : aws_xml::all(volume, "attachmentSet/item")) {
        if (aws_xml::text(attachment, "deleteOnTermination") == "true") {
            return true;
        }
    }
    return false;
}

// Whether a role or profile name is one the plans give an installation after its install id:
// "<install id>-<what>" (the estate's and the safekeepers', a tenant's and a pageserver's) or
// "zizizoz-<install id>-vm" (a machine's access to its bucket).
bool named_after(std::string_view name, std::string_view install) {
    return (name.size() > install.size() + 1 && name.starts_with(install)
            && name[install.size()] == '-')
           || name == fmt::format("{}{}-vm", bucket_prefix, install);
}

// Whether a describe by id was answered that no such resource stands: the service's own
// not-found, or an id that cannot be one of its kind.
bool absent(const aws_error::Failure& failure) {
    return not_found(failure) || malformed(failure);
}

} // namespace

Result<std::vector<Found>> LiveAws::describe(Kind kind, std::vector<Filter> filters,
                                             const std::optional<std::string>& id) {
    switch (kind) {
    case Kind::security_group:
    case Kind::instance:
    case Kind::data_volume:
    case Kind::elastic_ip:
    case Kind::snapshot:
    case Kind::s3_endpoint:
        return describe_ec2(kind, filters, id);
    case Kind::snapshot_policy:
        return describe_policies(filters, id);
    case Kind::bucket:
        return describe_buckets(filters, id);
    case Kind::iam_role:
    case Kind::instance_profile:
        return describe_iam(kind, filters, id);
    case Kind::hosted_zone:
        return describe_zones(filters, id);
    case Kind::dns_record:
        return describe_records(filters, id);
    case Kind::tls_certificate:
        return describe_certificates(filters, id);
    case Kind::tunnel:
    case Kind::tunnel_record:
        return describe_cloudflare(kind, filters, id);
    case Kind::volume_attachment:
    case Kind::address_association:
    case Kind::box_ready:
    case Kind::vpc:
    case Kind::subnet:
    case Kind::tenant:
    case Kind::tenant_vm:
    case Kind::certificate_issued:
    case Kind::post_install:
    case Kind::overlay_user_data:
    case Kind::bucket_copy:
        return std::vector<Found>{};
    default:
        break;
    }
    return std::unexpected(not_aws("describe", kind));
}

Result<std::vector<Found>> LiveAws::describe_ec2(Kind kind, const std::vector<Filter>& filters,
                                                 const std::optional<std::string>& id) {
    const Ec2Branch* branch = nullptr;
    for (const auto& b : ec2_branches) {
        if (b.kind == kind) {
            branch = &b;
        }
    }
    aws_request::Params params;
    append_filters(params, filters);
    if (id) {
        params.emplace_back(branch->id_param, *id);
    }
    if (kind == Kind::snapshot) {
        params.emplace_back("Owner.1", "self");
    }
    auto pages = query_pages(clients_.ec2, branch->operation, params);
    if (!pages) {
        if (absent(pages.error())) {
            return std::vector<Found>{};
        }
        return std::unexpected(call_err(kind, std::string(branch->operation))(pages.error()));
    }
    std::vector<pugi::xml_node> items;
    std::vector<pugi::xml_node> listed;
    for (const auto& page : *pages) {
        const auto on_page = aws_xml::all(page.document_element(), branch->items);
        listed.insert(listed.end(), on_page.begin(), on_page.end());
    }
    for (const auto& item : listed) {
        if (kind == Kind::instance) {
            for (const auto& instance : aws_xml::all(item, "instancesSet/item")) {
                const auto state = aws_xml::text(instance, "instanceState/name");
                if (state != "shutting-down" && state != "terminated") {
                    items.push_back(instance);
                }
            }
        } else if (kind == Kind::s3_endpoint && ended_endpoint(item)) {
            // EC2 goes on describing a deleted endpoint for a while; it stands no more, and a
            // probe or listing that answered it would keep a finished teardown from completing.
            continue;
        } else if (kind == Kind::data_volume && !id && deleted_with_instance(item)) {
            // An instance's root volume carries the instance step's tags but goes with the
            // instance; it is no data volume of the installation, and a listing that showed it
            // would have every teardown refuse it as foreign.
            continue;
        } else {
            items.push_back(item);
        }
    }
    std::vector<Found> out;
    for (const auto& item : items) {
        if (!aws_xml::at(item, branch->id_field)) {
            continue;
        }
        out.push_back(found(kind, aws_xml::text(item, branch->id_field), ec2_tags(item)));
    }
    return out;
}

Result<std::vector<Found>> LiveAws::describe_policies(const std::vector<Filter>& filters,
                                                      const std::optional<std::string>& id) {
    const auto wanted = wanted_tags(filters);
    const auto query = id ? aws_request::form({{"policyIds", *id}}) : std::string();
    auto doc = rest_json_call(clients_.dlm, "GetLifecyclePolicies",
                              aws_request::rest("GET", "/policies", query));
    if (!doc) {
        if (absent(doc.error())) {
            return std::vector<Found>{};
        }
        return std::unexpected(
            call_err(Kind::snapshot_policy, "GetLifecyclePolicies")(doc.error()));
    }
    std::vector<Found> out;
    const auto& policies = (*doc)["Policies"];
    if (!policies.is_array()) {
        // A reply whose listing is not a list says nothing of which policies stand.
        return std::unexpected(
            provider::call_error("GetLifecyclePolicies", Kind::snapshot_policy,
                                 "the reply to GetLifecyclePolicies holds no list of Policies; "
                                 "nothing was read from it"));
    }
    for (const auto& policy : policies) {
        if (json_text::text_or(policy, "State") == "ERROR") {
            continue;
        }
        resources::Tags tags;
        if (policy.is_object() && policy.contains("Tags") && policy["Tags"].is_object()) {
            for (const auto& [key, value] : policy["Tags"].items()) {
                if (value.is_string()) {
                    tags[key] = value.get<std::string>();
                }
            }
        }
        const auto policy_id = json_text::text_or(policy, "PolicyId");
        if (!carries(tags, wanted) || policy_id.empty()) {
            continue;
        }
        out.push_back(found(Kind::snapshot_policy, policy_id, tags));
    }
    return out;
}

Result<std::optional<resources::Tags>> LiveAws::bucket_tags(const std::string& bucket) {
    auto head = aws_request::rest("HEAD", "");
    head.bucket = bucket;
    if (auto reply = call(clients_.s3, "HeadBucket", head); !reply) {
        if (not_found(reply.error()) || said(reply.error(), "NoSuchBucket")) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::bucket, "HeadBucket")(reply.error()));
    }
    auto get = aws_request::rest("GET", "", "tagging");
    get.bucket = bucket;
    auto doc = xml_call(clients_.s3, "GetBucketTagging", get);
    if (!doc) {
        if (said(doc.error(), "NoSuchTagSet")) {
            return resources::Tags{};
        }
        if (said(doc.error(), "NoSuchBucket")) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::bucket, "GetBucketTagging")(doc.error()));
    }
    return xml_tags(doc->document_element(), "TagSet/Tag");
}

std::expected<std::vector<std::string>, aws_error::Failure> LiveAws::bucket_names() {
    auto listed = pages(
        clients_.s3, "ListBuckets",
        [](const Continuation& next) {
            return aws_request::rest(
                "GET", "/",
                next.empty() ? std::string()
                             : aws_request::form({{"continuation-token", next.front()}}));
        },
        Paging{.next = {"ContinuationToken"}});
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    std::vector<std::string> out;
    for (const auto& page : *listed) {
        for (const auto& bucket : aws_xml::all(page.document_element(), "Buckets/Bucket")) {
            out.push_back(aws_xml::text(bucket, "Name"));
        }
    }
    return out;
}

Result<std::vector<Found>> LiveAws::describe_buckets(const std::vector<Filter>& filters,
                                                     const std::optional<std::string>& id) {
    const auto wanted = wanted_tags(filters);
    std::vector<std::string> names;
    if (id) {
        names.push_back(*id);
    } else {
        auto listed = bucket_names();
        if (!listed) {
            return std::unexpected(call_err(Kind::bucket, "ListBuckets")(listed.error()));
        }
        for (auto& name : *listed) {
            if (!name.empty() && name.starts_with(bucket_prefix)) {
                names.push_back(std::move(name));
            }
        }
    }
    std::vector<Found> out;
    for (const auto& name : names) {
        auto tags = bucket_tags(name);
        if (!tags) {
            return std::unexpected(std::move(tags.error()));
        }
        if (*tags && carries(**tags, wanted)) {
            out.push_back(found(Kind::bucket, name, **tags));
        }
    }
    return out;
}

Result<std::optional<Found>> LiveAws::role_found(const std::string& name) {
    auto doc = query_call(clients_.iam, "GetRole", {{"RoleName", name}});
    if (!doc) {
        if (said(doc.error(), "NoSuchEntity")) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::iam_role, "GetRole")(doc.error()));
    }
    // The call layer has read the reply as one that holds the role.
    const auto role = aws_xml::at(doc->document_element(), "GetRoleResult/Role");
    return found(Kind::iam_role, aws_xml::text(role, "RoleName"), xml_tags(role, "Tags/member"));
}

Result<std::optional<Found>> LiveAws::profile_found(const std::string& name) {
    auto doc = query_call(clients_.iam, "GetInstanceProfile", {{"InstanceProfileName", name}});
    if (!doc) {
        if (said(doc.error(), "NoSuchEntity")) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::instance_profile, "GetInstanceProfile")(doc.error()));
    }
    // The call layer has read the reply as one that holds the profile.
    const auto profile =
        aws_xml::at(doc->document_element(), "GetInstanceProfileResult/InstanceProfile");
    return found(Kind::instance_profile, aws_xml::text(profile, "InstanceProfileName"),
                 xml_tags(profile, "Tags/member"));
}

Result<std::vector<Found>> LiveAws::describe_iam(Kind kind, const std::vector<Filter>& filters,
                                                 const std::optional<std::string>& id) {
    const auto wanted = wanted_tags(filters);
    const bool roles = kind == Kind::iam_role;
    std::vector<std::string> names;
    if (id) {
        names.push_back(*id);
    } else {
        const std::string operation = roles ? "ListRoles" : "ListInstanceProfiles";
        const auto path = roles ? "ListRolesResult/Roles/member"
                                : "ListInstanceProfilesResult/InstanceProfiles/member";
        auto listed = iam_pages(operation, {{"PathPrefix", std::string(iam_path)}});
        if (!listed) {
            return std::unexpected(call_err(kind, operation)(listed.error()));
        }
        const auto install = std::find_if(wanted.begin(), wanted.end(), [](const auto& tag) {
            return tag.first == resources::install_tag;
        });
        const auto ours = [&](const std::string& name) {
            if (install == wanted.end() || names_.empty()) {
                return true;
            }
            for (const Kind named : {Kind::iam_role, Kind::instance_profile}) {
                if (const auto it = names_.find(named);
                    it != names_.end() && it->second.count(name)) {
                    return true;
                }
            }
            return named_after(name, install->second);
        };
        for (const auto& page : *listed) {
            for (const auto& entry : aws_xml::all(page.document_element(), path)) {
                auto name = aws_xml::text(entry, roles ? "RoleName" : "InstanceProfileName");
                if (ours(name)) {
                    names.push_back(std::move(name));
                }
            }
        }
    }
    std::vector<Found> out;
    for (const auto& name : names) {
        auto one = roles ? role_found(name) : profile_found(name);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        if (*one && carries((*one)->tags, wanted)) {
            out.push_back(std::move(**one));
        }
    }
    return out;
}

Result<std::vector<std::pair<std::string, std::string>>> LiveAws::hosted_zones() {
    auto listed = listed_zones();
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& zone : *listed) {
        out.emplace_back(std::move(zone.id), std::move(zone.name));
    }
    return out;
}

Result<std::vector<ListedZone>> LiveAws::listed_zones() {
    auto listed = pages(
        clients_.route53, "ListHostedZones",
        [](const Continuation& next) {
            return aws_request::rest("GET", fmt::format("{}/hostedzone", route53_api),
                                     next.empty() ? std::string()
                                                  : aws_request::form({{"marker", next.front()}}));
        },
        Paging{.next = {"NextMarker"}, .truncated = "IsTruncated"});
    if (!listed) {
        return std::unexpected(call_err(Kind::hosted_zone, "ListHostedZones")(listed.error()));
    }
    std::vector<ListedZone> out;
    for (const auto& page : *listed) {
        for (const auto& zone : aws_xml::all(page.document_element(), "HostedZones/HostedZone")) {
            out.push_back(ListedZone{.id = bare_zone_id(aws_xml::text(zone, "Id")),
                                     .name = aws_xml::text(zone, "Name"),
                                     .caller_reference = aws_xml::text(zone, "CallerReference")});
        }
    }
    return out;
}

Result<std::optional<Found>> LiveAws::zone_found(const std::string& id) {
    std::string zone = bare_zone_id(id);
    if (id.starts_with("name:")) {
        const auto name = dns_name(std::string_view(id).substr(5));
        auto doc =
            xml_call(clients_.route53, "ListHostedZonesByName",
                     aws_request::rest("GET", fmt::format("{}/hostedzonesbyname", route53_api),
                                       aws_request::form({{"dnsname", name}})));
        if (!doc) {
            return std::unexpected(
                call_err(Kind::hosted_zone, "ListHostedZonesByName")(doc.error()));
        }
        zone.clear();
        for (const auto& entry : aws_xml::all(doc->document_element(), "HostedZones/HostedZone")) {
            if (aws_xml::text(entry, "Name") == name) {
                zone = bare_zone_id(aws_xml::text(entry, "Id"));
                break;
            }
        }
        if (zone.empty()) {
            return std::nullopt;
        }
    }
    const auto escaped = aws_request::segment(zone);
    if (auto got = xml_call(
            clients_.route53, "GetHostedZone",
            aws_request::rest("GET", fmt::format("{}/hostedzone/{}", route53_api, escaped)));
        !got) {
        if (said(got.error(), "NoSuchHostedZone") || not_found(got.error())) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::hosted_zone, "GetHostedZone")(got.error()));
    }
    auto tags = xml_call(
        clients_.route53, "ListTagsForResource",
        aws_request::rest("GET", fmt::format("{}/tags/hostedzone/{}", route53_api, escaped)));
    if (!tags) {
        return std::unexpected(call_err(Kind::hosted_zone, "ListTagsForResource")(tags.error()));
    }
    return found(Kind::hosted_zone, zone,
                 xml_tags(tags->document_element(), "ResourceTagSet/Tags/Tag"));
}

Result<std::optional<Found>> LiveAws::zone_of_token(const std::string& client_token) {
    if (client_token.empty()) {
        return std::nullopt;
    }
    auto listed = listed_zones();
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    for (const auto& zone : *listed) {
        if (zone.caller_reference != client_token) {
            continue;
        }
        auto one = zone_found(zone.id);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        if (*one) {
            return one;
        }
    }
    auto tagged = describe(Kind::hosted_zone, {tag_filter(client_token)}, std::nullopt);
    if (!tagged) {
        return std::unexpected(std::move(tagged.error()));
    }
    if (tagged->empty()) {
        return std::nullopt;
    }
    return std::move(tagged->front());
}

Result<std::vector<Found>> LiveAws::describe_zones(const std::vector<Filter>& filters,
                                                   const std::optional<std::string>& id) {
    const auto wanted = wanted_tags(filters);
    std::vector<std::string> zones;
    if (id) {
        zones.push_back(id->starts_with("name:") ? *id : bare_zone_id(*id));
    } else {
        auto listed = hosted_zones();
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        for (auto& [zone, name] : *listed) {
            zones.push_back(std::move(zone));
        }
    }
    std::vector<Found> out;
    for (const auto& zone : zones) {
        auto one = zone_found(zone);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        if (*one && carries((*one)->tags, wanted)) {
            out.push_back(std::move(**one));
        }
    }
    return out;
}

Result<std::optional<RecordSet>>
LiveAws::record_set(const std::string& zone_id, const std::string& name, const std::string& type) {
    const auto wanted_name = dns_name(name);
    auto doc = xml_call(
        clients_.route53, "ListResourceRecordSets",
        aws_request::rest(
            "GET",
            fmt::format("{}/hostedzone/{}/rrset", route53_api,
                        aws_request::segment(bare_zone_id(zone_id))),
            aws_request::form({{"name", wanted_name}, {"type", type}, {"maxitems", "1"}})));
    if (!doc) {
        return std::unexpected(call_err(Kind::dns_record, "ListResourceRecordSets")(doc.error()));
    }
    for (const auto& set :
         aws_xml::all(doc->document_element(), "ResourceRecordSets/ResourceRecordSet")) {
        if (aws_xml::text(set, "Name") != wanted_name || aws_xml::text(set, "Type") != type) {
            continue;
        }
        RecordSet out;
        for (const auto& record : aws_xml::all(set, "ResourceRecords/ResourceRecord")) {
            out.values.push_back(aws_xml::text(record, "Value"));
        }
        const auto ttl = aws_xml::text(set, "TTL");
        try {
            out.ttl = ttl.empty() ? 0 : std::stoll(ttl);
        } catch (const std::exception&) {
            out.ttl = 0;
        }
        return out;
    }
    return std::nullopt;
}

Result<std::optional<resources::Tags>> LiveAws::record_owner(const std::string& zone_id,
                                                             const std::string& name) {
    auto set = record_set(zone_id, fmt::format("{}{}", owner_prefix, name), "TXT");
    if (!set) {
        return std::unexpected(std::move(set.error()));
    }
    if (!*set || (*set)->values.empty()) {
        return std::nullopt;
    }
    return owner_tags((*set)->values.front());
}

Result<std::vector<Found>> LiveAws::describe_records(const std::vector<Filter>& filters,
                                                     const std::optional<std::string>& id) {
    if (id) {
        const auto first = id->find('/');
        const auto last = id->rfind('/');
        if (first == std::string::npos || first == last) {
            return std::vector<Found>{};
        }
        const auto zone = id->substr(0, first);
        const auto name = id->substr(first + 1, last - first - 1);
        const auto type = id->substr(last + 1);
        auto set = record_set(zone, name, type);
        if (!set) {
            return std::unexpected(std::move(set.error()));
        }
        if (!*set) {
            return std::vector<Found>{};
        }
        auto owner = record_owner(zone, name);
        if (!owner) {
            return std::unexpected(std::move(owner.error()));
        }
        auto tags = owner->value_or(resources::Tags{});
        tags.erase("type");
        tags["zone"] = bare_zone_id(zone);
        return std::vector<Found>{found(Kind::dns_record, record_id(zone, name, type), tags)};
    }

    const auto wanted = wanted_tags(filters);
    auto zones = hosted_zones();
    if (!zones) {
        return std::unexpected(std::move(zones.error()));
    }
    std::vector<Found> out;
    for (const auto& [zone, zone_name] : *zones) {
        const auto bare = bare_zone_id(zone);
        // A page ends inside the record sets of one name, so the next starts at a name, a type
        // and, among sets of that name and type told apart by identifier, an identifier.
        auto listed = pages(
            clients_.route53, "ListResourceRecordSets",
            [&](const Continuation& next) {
                aws_request::Params query;
                constexpr std::string_view names[] = {"name", "type", "identifier"};
                for (std::size_t i = 0; i < next.size() && i < std::size(names); ++i) {
                    if (!next[i].empty()) {
                        query.emplace_back(std::string(names[i]), next[i]);
                    }
                }
                return aws_request::rest(
                    "GET",
                    fmt::format("{}/hostedzone/{}/rrset", route53_api, aws_request::segment(bare)),
                    aws_request::form(query));
            },
            Paging{.next = {"NextRecordName", "NextRecordType", "NextRecordIdentifier"},
                   .truncated = "IsTruncated"});
        if (!listed) {
            return std::unexpected(provider::call_error("ListResourceRecordSets", Kind::dns_record,
                                                        short_text(listed.error())));
        }
        std::vector<Found> of_zone;
        for (const auto& page : *listed) {
            for (const auto& set :
                 aws_xml::all(page.document_element(), "ResourceRecordSets/ResourceRecordSet")) {
                const auto name = aws_xml::text(set, "Name");
                const auto values = aws_xml::all(set, "ResourceRecords/ResourceRecord");
                if (aws_xml::text(set, "Type") != "TXT" || !name.starts_with(owner_prefix)
                    || values.empty()) {
                    continue;
                }
                auto tags = owner_tags(aws_xml::text(values.front(), "Value"));
                std::string type;
                if (const auto it = tags.find("type"); it != tags.end()) {
                    type = it->second;
                    tags.erase(it);
                }
                tags["zone"] = bare;
                of_zone.push_back(found(Kind::dns_record,
                                        record_id(zone, name.substr(owner_prefix.size()), type),
                                        tags));
            }
        }
        for (auto& one : of_zone) {
            if (carries(one.tags, wanted)) {
                out.push_back(std::move(one));
            }
        }
    }
    return out;
}

Result<std::optional<Certificate>> LiveAws::certificate(const std::string& arn) {
    auto doc = json_call(clients_.acm, "DescribeCertificate", {{"CertificateArn", arn}});
    if (!doc) {
        if (said(doc.error(), "ResourceNotFoundException")) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::tls_certificate, "DescribeCertificate")(doc.error()));
    }
    // Only ResourceNotFound says the certificate is gone; a reply without one says nothing.
    const auto it = doc->find("Certificate");
    if (it == doc->end() || !it->is_object()) {
        return std::unexpected(provider::call_error(
            "DescribeCertificate", Kind::tls_certificate,
            "the reply to DescribeCertificate holds no certificate; nothing was read from it"));
    }
    Certificate out{json_text::text_or(*it, "Status"), {}};
    if (const auto options = it->find("DomainValidationOptions");
        options != it->end() && options->is_array()) {
        for (const auto& option : *options) {
            if (!option.is_object()) {
                continue;
            }
            const auto record = option.find("ResourceRecord");
            if (record == option.end() || !record->is_object()) {
                continue;
            }
            out.validation.emplace_back(json_text::text_or(*record, "Name"),
                                        json_text::text_or(*record, "Value"));
        }
    }
    return out;
}

Result<std::vector<std::string>> LiveAws::certificates() {
    auto listed = json_pages(clients_.acm, "ListCertificates", nlohmann::json::object());
    if (!listed) {
        return std::unexpected(call_err(Kind::tls_certificate, "ListCertificates")(listed.error()));
    }
    std::vector<std::string> out;
    for (const auto& page : *listed) {
        if (const auto list = page.find("CertificateSummaryList");
            list != page.end() && list->is_array()) {
            for (const auto& summary : *list) {
                if (auto arn = json_text::text_or(summary, "CertificateArn"); !arn.empty()) {
                    out.push_back(std::move(arn));
                }
            }
        }
    }
    return out;
}

Result<std::optional<provider::Validation>> LiveAws::certificate_validation(const std::string& id) {
    auto reading = certificate(id);
    if (!reading) {
        return std::unexpected(std::move(reading.error()));
    }
    if (!*reading || (*reading)->validation.empty()) {
        return std::nullopt;
    }
    return (*reading)->validation;
}

Result<std::vector<Found>> LiveAws::describe_certificates(const std::vector<Filter>& filters,
                                                          const std::optional<std::string>& id) {
    const auto wanted = wanted_tags(filters);
    std::vector<std::string> arns;
    if (id) {
        arns.push_back(*id);
    } else {
        auto listed = certificates();
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        arns = std::move(*listed);
    }
    std::vector<Found> out;
    for (const auto& arn : arns) {
        auto reading = certificate(arn);
        if (!reading) {
            return std::unexpected(std::move(reading.error()));
        }
        if (!*reading) {
            continue;
        }
        auto doc = json_call(clients_.acm, "ListTagsForCertificate", {{"CertificateArn", arn}});
        if (!doc) {
            return std::unexpected(provider::call_error(
                "ListTagsForCertificate", Kind::tls_certificate, short_text(doc.error())));
        }
        resources::Tags tags;
        if (const auto list = doc->find("Tags"); list != doc->end() && list->is_array()) {
            for (const auto& tag : *list) {
                if (tag.is_object() && tag.contains("Value") && tag["Value"].is_string()) {
                    tags[json_text::text_or(tag, "Key")] = tag["Value"].get<std::string>();
                }
            }
        }
        if (carries(tags, wanted)) {
            out.push_back(found(Kind::tls_certificate, arn, tags));
        }
    }
    return out;
}

Result<std::vector<Found>> LiveAws::list_by_tag(const std::string& install_id) {
    std::vector<Found> out;
    for (const Kind kind : listed_kinds) {
        auto listed = describe(kind, {tag_is(resources::install_tag, install_id)}, std::nullopt);
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        out.insert(out.end(), std::make_move_iterator(listed->begin()),
                   std::make_move_iterator(listed->end()));
    }
    if (cloudflare_.unread(secrets_)) {
        unread_ = {std::string(cloudflare_note)};
    } else {
        unread_.clear();
    }
    return out;
}

} // namespace dizazuzaviru::apply::live_aws
