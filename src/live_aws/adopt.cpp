// Adoption of standing resources (the installation's tags written beside their own) and release
// (those tags taken off again where release takes them); neither makes nor removes a resource.

#include "aws/aws_xml.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/s3_body.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::string_view not_adopted =
    "not a resource a restore plan adopts (the bucket, the role, the profile, the endpoint)";

} // namespace

Result<std::optional<Found>> LiveAws::adopt(Kind kind, const std::string& id,
                                            const resources::Tags& tags) {
    switch (kind) {
    case Kind::bucket: {
        auto current = bucket_tags(id);
        if (!current) {
            return std::unexpected(std::move(current.error()));
        }
        if (!*current) {
            return std::nullopt;
        }
        // S3 keeps one whole tag set per bucket: the bucket's own tags are written back with the
        // installation's set on top, so adopting never drops a tag the owner put there.
        auto merged = std::move(**current);
        for (const auto& [key, value] : tags) {
            merged[key] = value;
        }
        if (auto put = call(clients_.s3, "PutBucketTagging",
                            s3_xml_request("PUT", id, "tagging", tagging_body(merged)));
            !put) {
            return std::unexpected(call_err(kind, "PutBucketTagging")(put.error()));
        }
        return found(kind, id, tags);
    }
    case Kind::iam_role:
    case Kind::instance_profile: {
        const bool role = kind == Kind::iam_role;
        auto standing = role ? role_found(id) : profile_found(id);
        if (!standing) {
            return std::unexpected(std::move(standing.error()));
        }
        if (!*standing) {
            return std::nullopt;
        }
        const std::string operation = role ? "TagRole" : "TagInstanceProfile";
        aws_request::Params params = {{role ? "RoleName" : "InstanceProfileName", id}};
        append_iam_tags(params, tags);
        if (auto put = query_call(clients_.iam, operation, params); !put) {
            return std::unexpected(call_err(kind, operation)(put.error()));
        }
        return found(kind, id, tags);
    }
    case Kind::s3_endpoint:
    case Kind::vpc:
    case Kind::subnet: {
        std::string resource;
        if (kind == Kind::s3_endpoint) {
            auto listed = describe(kind, {}, id);
            if (!listed) {
                return std::unexpected(std::move(listed.error()));
            }
            if (listed->empty()) {
                return std::nullopt;
            }
            resource = id;
        } else {
            auto network = network_named(kind, id);
            if (!network) {
                return std::unexpected(std::move(network.error()));
            }
            if (!*network) {
                return std::nullopt;
            }
            // A network that carries another installation's tags (two installations of one
            // account on its default VPC) is that one's: it is used as it stands, and what it
            // is found with tells the engine so.
            if (resources::other_owner((*network)->tags, tags)) {
                return std::move(*network);
            }
            resource = std::move((*network)->id);
        }
        aws_request::Params params = {{"ResourceId.1", resource}};
        int n = 1;
        for (const auto& [key, value] : tags) {
            params.emplace_back(fmt::format("Tag.{}.Key", n), key);
            params.emplace_back(fmt::format("Tag.{}.Value", n), value);
            ++n;
        }
        if (auto put = query_call(clients_.ec2, "CreateTags", params); !put) {
            return std::unexpected(call_err(kind, "CreateTags")(put.error()));
        }
        return found(kind, resource, tags);
    }
    case Kind::hosted_zone: {
        auto zone = zone_found(id);
        if (!zone) {
            return std::unexpected(std::move(zone.error()));
        }
        if (!*zone) {
            return std::nullopt;
        }
        // A zone that carries another installation's tags (two installations under one domain)
        // is that one's, as a network is.
        if (resources::other_owner((*zone)->tags, tags)) {
            return std::move(*zone);
        }
        if (auto tagged = zone_tag((*zone)->id, tags, TagChange::add); !tagged) {
            return std::unexpected(std::move(tagged.error()));
        }
        return found(kind, (*zone)->id, tags);
    }
    default:
        break;
    }
    return std::unexpected(provider::call_error("adopt", kind, std::string(not_adopted)));
}

// Only the hosted zone and the networks lose the installation's tags here, and only those that
// carry this installation's values. A bucket, role, profile or endpoint keeps them: release
// reports success and changes nothing for them.
Result<void> LiveAws::release(Kind kind, const std::string& id, const resources::Tags& tags) {
    switch (kind) {
    case Kind::hosted_zone: {
        auto zone = zone_found(id);
        if (!zone) {
            return std::unexpected(std::move(zone.error()));
        }
        if (!*zone || resources::other_owner((*zone)->tags, tags)) {
            return {};
        }
        // Route 53 takes tags off by key alone: only keys whose values the zone was just read
        // with are this installation's are named.
        resources::Tags ours;
        for (const auto& [key, value] : tags) {
            const auto carried = (*zone)->tags.find(key);
            if (carried != (*zone)->tags.end()
                && resources::release_takes(key, value, carried->second)) {
                ours.emplace(key, carried->second);
            }
        }
        if (ours.empty()) {
            return {};
        }
        return zone_tag((*zone)->id, ours, TagChange::remove);
    }
    case Kind::vpc:
    case Kind::subnet: {
        auto network = network_named(kind, id);
        if (!network) {
            return std::unexpected(std::move(network.error()));
        }
        if (!*network || resources::other_owner((*network)->tags, tags)) {
            return {}; // gone, or another installation's tags stand on it: nothing is ours
        }
        // Each tag goes with the value it carries, and only where that value is this
        // installation's: another installation's tag of the same key stays, whoever wrote it.
        aws_request::Params params = {{"ResourceId.1", (*network)->id}};
        int n = 1;
        for (const auto& [key, value] : tags) {
            const auto carried = (*network)->tags.find(key);
            if (carried == (*network)->tags.end()
                || !resources::release_takes(key, value, carried->second)) {
                continue;
            }
            params.emplace_back(fmt::format("Tag.{}.Key", n), key);
            params.emplace_back(fmt::format("Tag.{}.Value", n), carried->second);
            ++n;
        }
        if (n == 1) {
            return {};
        }
        if (auto removed = query_call(clients_.ec2, "DeleteTags", params); !removed) {
            return std::unexpected(call_err(kind, "DeleteTags")(removed.error()));
        }
        return {};
    }
    default:
        return {};
    }
}

} // namespace dizazuzaviru::apply::live_aws
