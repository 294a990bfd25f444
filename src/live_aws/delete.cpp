// The delete operation: one branch per kind. A resource that is already gone counts as deleted,
// so a teardown stopped part-way can run again and a rollback may ask for what was never made;
// the bounded retries and waits end in an unavailable failure, which ends a teardown.

#include "aws/aws_xml.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/s3_body.hpp"
#include "live_aws/texts.hpp"
#include "provider/poll.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

// A delete refused while something still holds the resource is tried every 5 s, 60 times.
constexpr provider::Pace delete_retries{.interval = std::chrono::seconds{5}, .readings = 60};
// A stopping machine is looked at every 5 s, 48 times, each look followed by its pause.
constexpr provider::Pace stopping{.interval = std::chrono::seconds{5},
                                  .readings = 48,
                                  .after_last = provider::AfterLastReading::pause};
constexpr std::size_t versions_per_page = 1000;

constexpr std::string_view adopted_network_released =
    "the (c) network is adopted standing and RELEASED, never deleted";

ProviderError not_settled() {
    return unavailable(fmt::format("still not settled after {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(
                                       delete_retries.readings * delete_retries.interval)
                                       .count()));
}

// One object version or delete marker to remove.
struct ObjectId {
    std::string key;
    std::optional<std::string> version_id;

    bool operator==(const ObjectId&) const = default;
    auto operator<=>(const ObjectId&) const = default;
};

std::string delete_body(const std::vector<ObjectId>& objects) {
    std::string out = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& object : objects) {
        out += fmt::format("<Object><Key>{}</Key>", aws_request::xml_escape(object.key));
        if (object.version_id) {
            out += fmt::format("<VersionId>{}</VersionId>",
                               aws_request::xml_escape(*object.version_id));
        }
        out += "</Object>";
    }
    out += "</Delete>";
    return out;
}

// Whether a delete that IAM answered "no such entity" was done by an earlier request of the same
// call: one whose reply was lost on the way (or that may otherwise have acted) before the call
// sent it again. The entity is then gone, as that request left it.
bool removed_by_an_earlier_try(const aws_error::Failure& failure) {
    return failure.acted_before && said(failure, "NoSuchEntity");
}

} // namespace

Result<void> LiveAws::delete_resource(Kind kind, const std::string& id) {
    // The simple branches: one call, whose answer that the resource is not there is success.
    const auto once = [&](const Client& client, std::string_view operation,
                          const aws_request::Request& request) -> Result<void> {
        auto reply = call(client, operation, request);
        if (!reply && !not_found(reply.error())) {
            return std::unexpected(call_err(kind, std::string(operation))(reply.error()));
        }
        return {};
    };
    switch (kind) {
    case Kind::security_group:
        return delete_security_group(id);
    case Kind::instance:
        return delete_instance(id);
    case Kind::data_volume:
        return delete_volume(id);
    case Kind::volume_attachment:
        return delete_attachment(id);
    case Kind::elastic_ip:
        return once(
            clients_.ec2, "ReleaseAddress",
            aws_request::query(clients_.ec2.service, "ReleaseAddress", {{"AllocationId", id}}));
    case Kind::address_association:
        return delete_association(id);
    case Kind::snapshot_policy:
        return once(
            clients_.dlm, "DeleteLifecyclePolicy",
            aws_request::rest("DELETE", fmt::format("/policies/{}", aws_request::segment(id))));
    case Kind::snapshot:
        return once(
            clients_.ec2, "DeleteSnapshot",
            aws_request::query(clients_.ec2.service, "DeleteSnapshot", {{"SnapshotId", id}}));
    case Kind::bucket:
        return delete_bucket(id);
    case Kind::iam_role:
        return delete_role(id);
    case Kind::instance_profile:
        return delete_profile(id);
    case Kind::s3_endpoint:
        return delete_endpoint(id);
    case Kind::tenant:
        return delete_tenant(id);
    case Kind::hosted_zone:
    case Kind::dns_record:
    case Kind::tls_certificate:
    case Kind::tunnel:
    case Kind::tunnel_record:
        return delete_ingress(kind, id);
    case Kind::box_ready:
    case Kind::certificate_issued:
    case Kind::post_install:
    case Kind::overlay_user_data:
    case Kind::bucket_copy:
        return {};
    case Kind::vpc:
    case Kind::subnet:
        return std::unexpected(
            provider::call_error("delete", kind, std::string(adopted_network_released)));
    default:
        break;
    }
    return std::unexpected(not_aws("delete", kind));
}

// A group still referenced by an instance that is going away cannot be deleted yet; it is tried
// again until the references are gone.
Result<void> LiveAws::delete_security_group(const std::string& id) {
    const auto deleted = [&]() -> provider::Reading<void> {
        auto reply = query_call(clients_.ec2, "DeleteSecurityGroup", {{"GroupId", id}});
        if (reply || not_found(reply.error())) {
            return Result<void>{};
        }
        if (!said(reply.error(), "DependencyViolation")) {
            return std::unexpected(
                call_err(Kind::security_group, "DeleteSecurityGroup")(reply.error()));
        }
        return provider::not_yet;
    };
    return provider::poll<void>(clock_, delete_retries, deleted, not_settled);
}

// Stopped first, so the data on its volumes is flushed by a clean shutdown before the machine
// goes; a machine that will not stop within the bound is terminated all the same.
Result<void> LiveAws::delete_instance(const std::string& id) {
    if (auto stop = query_call(clients_.ec2, "StopInstances", {{"InstanceId.1", id}}); stop) {
        // Whatever ends this wait (stopped, unreadable, gone or the bound), the terminate
        // follows, so its outcome is not looked at.
        std::ignore = provider::poll<void>(
            clock_, stopping,
            [&]() -> provider::Reading<void> {
                auto doc = query_call(clients_.ec2, "DescribeInstances", {{"InstanceId.1", id}});
                if (!doc) {
                    return Result<void>{};
                }
                const auto reservations =
                    aws_xml::all(doc->document_element(), "reservationSet/item");
                if (reservations.empty()) {
                    return Result<void>{};
                }
                bool settled = true;
                for (const auto& reservation : reservations) {
                    for (const auto& instance : aws_xml::all(reservation, "instancesSet/item")) {
                        const auto state = aws_xml::text(instance, "instanceState/name");
                        settled = settled && (state == "stopped" || state == "terminated");
                    }
                }
                if (settled) {
                    return Result<void>{};
                }
                return provider::not_yet;
            },
            [] { return unavailable("not stopped"); });
    }
    auto ended = query_call(clients_.ec2, "TerminateInstances", {{"InstanceId.1", id}});
    if (!ended) {
        if (not_found(ended.error())) {
            return {};
        }
        return std::unexpected(call_err(Kind::instance, "TerminateInstances")(ended.error()));
    }
    return wait_until(id);
}

// A volume whose detach is still under way is in use; it is tried again until it is free.
Result<void> LiveAws::delete_volume(const std::string& id) {
    const auto deleted = [&]() -> provider::Reading<void> {
        auto reply = query_call(clients_.ec2, "DeleteVolume", {{"VolumeId", id}});
        if (reply || not_found(reply.error())) {
            return Result<void>{};
        }
        if (!said(reply.error(), "VolumeInUse")) {
            return std::unexpected(call_err(Kind::data_volume, "DeleteVolume")(reply.error()));
        }
        return provider::not_yet;
    };
    return provider::poll<void>(clock_, delete_retries, deleted, not_settled);
}

// A detach is asked for and not waited on; the volume's own delete, later in a teardown, waits
// while the volume is still in use.
Result<void> LiveAws::delete_attachment(const std::string& id) {
    const auto at = id.find('@');
    if (at == std::string::npos) {
        return {};
    }
    auto reply = query_call(clients_.ec2, "DetachVolume",
                            {{"VolumeId", id.substr(0, at)}, {"InstanceId", id.substr(at + 1)}});
    if (!reply && !not_found(reply.error()) && !said(reply.error(), "IncorrectState")) {
        return std::unexpected(call_err(Kind::volume_attachment, "DetachVolume")(reply.error()));
    }
    return {};
}

Result<void> LiveAws::delete_association(const std::string& id) {
    auto current = association(id);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    if (!*current) {
        return {};
    }
    auto reply = query_call(clients_.ec2, "DisassociateAddress",
                            {{"AssociationId", (*current)->association_id}});
    if (!reply && !not_found(reply.error())) {
        return std::unexpected(
            call_err(Kind::address_association, "DisassociateAddress")(reply.error()));
    }
    return {};
}

// A bucket must be empty of every version and delete marker before S3 deletes it. Each pass
// lists from the start again, since the pass before removed everything it listed. Every version
// this delete removed is kept: a pass that lists one of them again (a peer whose deletes are
// answered and not done, a listing that answers two sets in turn, a writer that puts the same
// key back) would go on for ever, and stops the delete with the bucket left standing; so does a
// bucket that is still not empty after `max_listing_pages` passes.
Result<void> LiveAws::delete_bucket(const std::string& bucket) {
    std::size_t removed = 0;
    std::set<ObjectId> gone_before;
    for (int pass = 1;; ++pass) {
        auto list = aws_request::rest(
            "GET", "",
            aws_request::form({{"max-keys", std::to_string(versions_per_page)}}) + "&versions");
        list.bucket = bucket;
        auto doc = xml_call(clients_.s3, "ListObjectVersions", list);
        if (!doc) {
            if (said(doc.error(), "NoSuchBucket")) {
                break;
            }
            return std::unexpected(
                provider::call_error("ListObjectVersions", Kind::bucket, short_text(doc.error())));
        }
        std::vector<ObjectId> objects;
        const auto root = doc->document_element();
        for (const std::string_view entry : {"Version", "DeleteMarker"}) {
            for (const auto& item : aws_xml::all(root, entry)) {
                if (!aws_xml::at(item, "Key")) {
                    continue;
                }
                ObjectId object{aws_xml::text(item, "Key"), std::nullopt};
                if (aws_xml::at(item, "VersionId")) {
                    object.version_id = aws_xml::text(item, "VersionId");
                }
                objects.push_back(std::move(object));
            }
        }
        if (objects.empty()) {
            break;
        }
        const auto again = std::count_if(objects.begin(), objects.end(), [&](const ObjectId& o) {
            return gone_before.contains(o);
        });
        if (again > 0) {
            return std::unexpected(provider::call_error(
                "ListObjectVersions", Kind::bucket,
                fmt::format("{} of the {} version(s) this delete removed are listed again (pass "
                            "{}); the bucket is left standing",
                            again, removed, pass)));
        }
        if (pass > max_listing_pages) {
            return std::unexpected(provider::call_error(
                "ListObjectVersions", Kind::bucket,
                fmt::format("still not empty after {} passes ({} version(s) removed); the bucket "
                            "is left standing",
                            max_listing_pages, removed)));
        }
        auto deleted = xml_call(clients_.s3, "DeleteObjects",
                                s3_xml_request("POST", bucket, "delete", delete_body(objects)));
        if (!deleted) {
            return std::unexpected(
                provider::call_error("DeleteObjects", Kind::bucket, short_text(deleted.error())));
        }
        if (const auto error = aws_xml::at(deleted->document_element(), "Error")) {
            const auto key = aws_xml::at(error, "Key") ? aws_xml::text(error, "Key") : "?";
            return std::unexpected(provider::call_error(
                "DeleteObjects", Kind::bucket,
                fmt::format("{} {}: {} {}", key, aws_xml::text(error, "VersionId"),
                            aws_xml::text(error, "Code"), aws_xml::text(error, "Message"))));
        }
        removed += objects.size();
        gone_before.insert(std::make_move_iterator(objects.begin()),
                           std::make_move_iterator(objects.end()));
    }
    auto gone = call(clients_.s3, "DeleteBucket", [&] {
        auto request = aws_request::rest("DELETE", "");
        request.bucket = bucket;
        return request;
    }());
    if (!gone && !said(gone.error(), "NoSuchBucket")) {
        return std::unexpected(provider::call_error(
            "DeleteBucket", Kind::bucket,
            fmt::format("after {} version(s) removed: {}", removed, text(gone.error()))));
    }
    return {};
}

// The role carries inline policies only, which IAM wants gone before the role itself. Only the
// policies this tool writes are removed, by their names: a role that holds any other (one its
// operator put there) is left whole, the policy with it, and the delete fails naming them.
Result<void> LiveAws::delete_role(const std::string& name) {
    // Every page of the role's policy names, read before any is removed: a page that cannot be
    // read leaves the role as it stands rather than meet DeleteConflict at the end.
    auto listed = iam_pages("ListRolePolicies", {{"RoleName", name}});
    if (!listed) {
        if (said(listed.error(), "NoSuchEntity")) {
            return {};
        }
        return std::unexpected(call_err(Kind::iam_role, "ListRolePolicies")(listed.error()));
    }
    std::vector<std::string> policies;
    std::vector<std::string> others;
    for (const auto& page : *listed) {
        for (const auto& policy :
             aws_xml::all(page.document_element(), "ListRolePoliciesResult/PolicyNames/member")) {
            auto policy_name = aws_xml::text(policy, "");
            const bool ours =
                policy_name == bucket_policy_name || policy_name == estate_policy_name;
            (ours ? policies : others).push_back(std::move(policy_name));
        }
    }
    if (!others.empty()) {
        return std::unexpected(provider::call_error(
            "DeleteRole", Kind::iam_role,
            fmt::format("role {} holds inline policies this tool never writes ({}); the role is "
                        "left standing with every policy it holds and nothing was removed "
                        "(remove those policies yourself if they may go, then run the teardown "
                        "again)",
                        name, fmt::join(others, ", "))));
    }
    for (const auto& policy : policies) {
        auto removed = query_call(clients_.iam, "DeleteRolePolicy",
                                  {{"RoleName", name}, {"PolicyName", policy}});
        if (!removed && !removed_by_an_earlier_try(removed.error())) {
            return std::unexpected(call_err(Kind::iam_role, "DeleteRolePolicy")(removed.error()));
        }
    }
    auto gone = query_call(clients_.iam, "DeleteRole", {{"RoleName", name}});
    if (!gone && !said(gone.error(), "NoSuchEntity")) {
        return std::unexpected(call_err(Kind::iam_role, "DeleteRole")(gone.error()));
    }
    return {};
}

Result<void> LiveAws::delete_profile(const std::string& name) {
    auto profile = query_call(clients_.iam, "GetInstanceProfile", {{"InstanceProfileName", name}});
    if (!profile) {
        if (said(profile.error(), "NoSuchEntity")) {
            return {};
        }
        return std::unexpected(
            call_err(Kind::instance_profile, "GetInstanceProfile")(profile.error()));
    }
    for (const auto& role : aws_xml::all(profile->document_element(),
                                         "GetInstanceProfileResult/InstanceProfile/Roles/member")) {
        auto out = query_call(
            clients_.iam, "RemoveRoleFromInstanceProfile",
            {{"InstanceProfileName", name}, {"RoleName", aws_xml::text(role, "RoleName")}});
        if (!out && !removed_by_an_earlier_try(out.error())) {
            return std::unexpected(
                call_err(Kind::instance_profile, "RemoveRoleFromInstanceProfile")(out.error()));
        }
    }
    auto gone = query_call(clients_.iam, "DeleteInstanceProfile", {{"InstanceProfileName", name}});
    if (!gone && !said(gone.error(), "NoSuchEntity")) {
        return std::unexpected(
            call_err(Kind::instance_profile, "DeleteInstanceProfile")(gone.error()));
    }
    return {};
}

Result<void> LiveAws::delete_endpoint(const std::string& id) {
    auto reply = query_call(clients_.ec2, "DeleteVpcEndpoints", {{"VpcEndpointId.1", id}});
    if (!reply) {
        if (not_found(reply.error())) {
            return {};
        }
        return std::unexpected(call_err(Kind::s3_endpoint, "DeleteVpcEndpoints")(reply.error()));
    }
    const auto failed = aws_xml::at(reply->document_element(), "unsuccessful/item");
    if (!failed) {
        return {};
    }
    const auto error = aws_xml::at(failed, "error");
    const auto code = aws_xml::at(error, "code") ? aws_xml::text(error, "code") : "?";
    // The service's own code for an endpoint that is not there, read from its readable reply.
    if (not_found_code(code)) {
        return {};
    }
    return std::unexpected(
        provider::call_error("DeleteVpcEndpoints", Kind::s3_endpoint,
                             fmt::format("{}: {}", code, aws_xml::text(error, "message"))));
}

} // namespace dizazuzaviru::apply::live_aws
