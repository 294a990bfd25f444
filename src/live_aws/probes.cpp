// The probes by client token, by provider id and by tag, and the lookups of the composite ids
// (attachments, associations, readiness) and of the adopted networks they rest on.

#include "aws/aws_xml.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/texts.hpp"
#include "provider/readiness.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::string_view tenant_marker = "-tenant-";

// The kinds that stand for no cloud object a token or a tag could be found on. The tenant is not
// among the tag-less kinds of a token probe: its token leads to its create journal.
bool no_token_probe(Kind kind) {
    switch (kind) {
    case Kind::volume_attachment:
    case Kind::address_association:
    case Kind::box_ready:
    case Kind::blob_container:
    case Kind::role_assignment:
    case Kind::vm_ready:
    case Kind::tenant_vm:
    case Kind::certificate_issued:
    case Kind::post_install:
    case Kind::vm_post_install:
    case Kind::overlay_user_data:
    case Kind::bucket_copy:
        return true;
    default:
        return false;
    }
}

bool no_tag_probe(Kind kind) {
    return kind == Kind::tenant || no_token_probe(kind);
}

std::optional<Found> first_of(std::vector<Found> list) {
    if (list.empty()) {
        return std::nullopt;
    }
    return std::move(list.front());
}

// An instance's state from its facts; none when it is missing or not a text.
std::optional<std::string> state_of(const nlohmann::json& facts) {
    if (!facts.is_object()) {
        return std::nullopt;
    }
    const auto it = facts.find("state");
    if (it == facts.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool ended(std::string_view state) {
    return state == "terminated" || state == "shutting-down";
}

// A composite id split at its first "@".
std::optional<std::pair<std::string, std::string>> split_at(const std::string& id) {
    const auto at = id.find('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::pair{id.substr(0, at), id.substr(at + 1)};
}

} // namespace

Result<std::optional<Found>> LiveAws::probe_by_token(Kind kind, const std::string& client_token) {
    if (no_token_probe(kind)) {
        return std::nullopt;
    }
    switch (kind) {
    case Kind::tenant:
        return probe_tenant_by_token(client_token);
    case Kind::tunnel:
    case Kind::tunnel_record:
        return probe_cloudflare_by_token(kind, client_token);
    case Kind::hosted_zone:
        return zone_of_token(client_token);
    default:
        break;
    }
    auto listed = describe(kind, {tag_filter(client_token)}, std::nullopt);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    if (kind == Kind::iam_role || kind == Kind::instance_profile) {
        // A role or profile gets its three ownership tags with its create, in one request: one
        // that shows the token without the install and step tags beside it was tagged by hand
        // (an operator's copy of the token), and is no step's, so no caller finishes, counts or
        // removes it on the token's word.
        std::erase_if(*listed, [](const Found& f) {
            return !f.tags.contains(std::string(resources::install_tag))
                   || !f.tags.contains(std::string(resources::resource_tag));
        });
    }
    return first_of(std::move(*listed));
}

Result<std::optional<Found>> LiveAws::probe_by_id(Kind kind, const std::string& id) {
    switch (kind) {
    case Kind::volume_attachment:
        return attachment(id);
    case Kind::address_association: {
        auto one = association(id);
        if (!one) {
            return std::unexpected(std::move(one.error()));
        }
        if (!*one) {
            return std::nullopt;
        }
        return std::move((*one)->found);
    }
    case Kind::box_ready:
        return probe_box_ready(id);
    case Kind::vpc:
    case Kind::subnet:
        return network_named(kind, id);
    case Kind::tenant:
        return probe_tenant(id);
    case Kind::hosted_zone:
        return zone_found(id);
    case Kind::certificate_issued:
        return probe_issued(id);
    case Kind::bucket_copy:
        // A copy leaves no cloud object of its own: its id records a copy that ran to its end,
        // and a resumed run must not copy every object into the new bucket a second time.
        if (id.starts_with("copy:")) {
            return found(Kind::bucket_copy, id, {});
        }
        return std::nullopt;
    case Kind::tunnel:
    case Kind::tunnel_record:
        return probe_cloudflare_by_id(kind, id);
    default:
        break;
    }
    auto listed = describe(kind, {}, id);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    return first_of(std::move(*listed));
}

Result<std::vector<Found>> LiveAws::probe_by_tag(Kind kind, const std::string& key,
                                                 const std::string& value) {
    // What something else made and tagged (a tenant's instance) is found by its maker's tags.
    if (const auto& facts = resources::owner_facts(kind);
        !facts.found_by_tag.empty() && (key == facts.found_by_tag || key == facts.told_by_tag)) {
        return tenant_instances({tag_is(key, value)});
    }
    if (no_tag_probe(kind)) {
        return std::vector<Found>{};
    }
    return describe(kind, {tag_is(key, value)}, std::nullopt);
}

// A readiness id never fails its probe: a malformed one, or a port that does not answer, is no
// readiness, and no connection is tried for a malformed one.
Result<std::optional<Found>> LiveAws::probe_box_ready(const std::string& id) {
    if (!provider::ready_id_answers(options_.tcp.get(), id)) {
        return std::nullopt;
    }
    return found(Kind::box_ready, id, {});
}

Result<std::optional<Found>> LiveAws::probe_tenant(const std::string& id) {
    auto facts = instance_facts(id);
    if (!facts) {
        return std::unexpected(std::move(facts.error()));
    }
    if (!*facts) {
        return std::nullopt;
    }
    const auto state = state_of(**facts);
    if (!state || ended(*state)) {
        return std::nullopt;
    }
    return found(Kind::tenant, id, {});
}

// A tenant's instance is the executable's, tagged with its own tags rather than this tool's; one
// that is terminated or shutting down stands no more.
Result<std::vector<Found>> LiveAws::tenant_instances(std::vector<Filter> filters) {
    auto listed = describe(Kind::instance, std::move(filters), std::nullopt);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    for (auto& f : *listed) {
        f.kind = Kind::tenant;
    }
    return listed;
}

// The tenant's token is "<install id>-tenant-<key>-..."; its create journal names the instance.
// An instance that is terminated or shutting down is no tenant any more, so the engine makes the
// tenant again instead of taking a dead instance for it.
Result<std::optional<Found>> LiveAws::probe_tenant_by_token(const std::string& client_token) {
    const auto marker = client_token.find(tenant_marker);
    if (marker == std::string::npos) {
        return std::nullopt;
    }
    const auto install_id = client_token.substr(0, marker);
    auto key = client_token.substr(marker + tenant_marker.size());
    if (const auto next = key.find(tenant_marker); next != std::string::npos) {
        key.resize(next);
    }
    if (const auto dash = key.find('-'); dash != std::string::npos) {
        key.resize(dash);
    }
    auto instance = tenant_instance_by_key(install_id, key);
    if (!instance) {
        return std::unexpected(std::move(instance.error()));
    }
    if (!*instance) {
        return std::nullopt;
    }
    return probe_tenant(**instance);
}

Result<std::optional<Found>> LiveAws::attachment(const std::string& id) {
    const auto parts = split_at(id);
    if (!parts) {
        return std::nullopt;
    }
    const auto& [volume, instance] = *parts;
    auto doc = query_call(clients_.ec2, "DescribeVolumes", {{"VolumeId.1", volume}});
    if (!doc) {
        if (not_found(doc.error())) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::volume_attachment, "DescribeVolumes")(doc.error()));
    }
    for (const auto& item : aws_xml::all(doc->document_element(), "volumeSet/item")) {
        for (const auto& attached : aws_xml::all(item, "attachmentSet/item")) {
            if (aws_xml::text(attached, "instanceId") == instance) {
                return found(Kind::volume_attachment, id, {});
            }
        }
    }
    return std::nullopt;
}

Result<std::optional<Association>> LiveAws::association(const std::string& id) {
    const auto parts = split_at(id);
    if (!parts) {
        return std::nullopt;
    }
    const auto& [allocation, instance] = *parts;
    auto doc = query_call(clients_.ec2, "DescribeAddresses", {{"AllocationId.1", allocation}});
    if (!doc) {
        if (not_found(doc.error())) {
            return std::nullopt;
        }
        return std::unexpected(
            call_err(Kind::address_association, "DescribeAddresses")(doc.error()));
    }
    for (const auto& item : aws_xml::all(doc->document_element(), "addressesSet/item")) {
        if (aws_xml::text(item, "instanceId") != instance) {
            continue;
        }
        auto association_id = aws_xml::text(item, "associationId");
        if (association_id.empty()) {
            return std::nullopt;
        }
        return Association{found(Kind::address_association, id, {}), std::move(association_id)};
    }
    return std::nullopt;
}

} // namespace dizazuzaviru::apply::live_aws
