// The create operation: dispatch by kind to the branch that makes the step's resource.

#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/standing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::string_view adopted_network_not_made =
    "the (c) network is ADOPTED standing (the account's default VPC and its zones' default "
    "subnets), never created by this engine";

} // namespace

Result<std::string> LiveAws::create(const resources::Step& step, const nlohmann::json& params,
                                    const std::string& client_token, const resources::Tags& tags) {
    const Kind kind = step.kind;
    switch (kind) {
    case Kind::security_group:
        return create_security_group(params, client_token, tags);
    case Kind::instance:
        return create_instance(params, client_token, tags);
    case Kind::data_volume:
    case Kind::volume_attachment:
    case Kind::elastic_ip:
    case Kind::address_association:
        return create_storage(kind, params, client_token, tags);
    case Kind::box_ready:
        return create_box_ready(params);
    case Kind::tenant:
        return create_tenant(params, tags);
    case Kind::hosted_zone:
    case Kind::dns_record:
        return create_dns(kind, params, client_token, tags);
    case Kind::tls_certificate:
    case Kind::certificate_issued:
        return create_certificate(kind, params, client_token, tags);
    case Kind::tunnel:
    case Kind::tunnel_record:
        return create_cloudflare(kind, params, tags);
    case Kind::s3_endpoint:
        return create_s3_endpoint(params, client_token, tags);
    case Kind::bucket:
        return create_bucket(params, client_token, tags);
    case Kind::snapshot_policy:
        return create_snapshot_policy(params, client_token, tags);
    case Kind::iam_role:
    case Kind::instance_profile:
        return create_iam(kind, params, client_token, tags);
    case Kind::bucket_copy:
        return create_bucket_copy(params, client_token, tags);
    case Kind::vpc:
    case Kind::subnet:
        return std::unexpected(
            provider::call_error("create", kind, std::string(adopted_network_not_made)));
    default:
        break;
    }
    return std::unexpected(not_aws("create", kind));
}

Result<std::string> LiveAws::finish_create(const resources::Step& step,
                                           const nlohmann::json& params, const std::string&,
                                           const resources::Tags& tags, const Found& found) {
    Result<void> finished;
    switch (step.kind) {
    case Kind::security_group:
        finished = open_ingress(found.id, params);
        break;
    case Kind::bucket:
        finished = settle_bucket(found.id, params, tags);
        break;
    case Kind::iam_role:
    case Kind::instance_profile:
        // Found by its token, it is written into only when it carries the step's install and
        // step tags beside it, as what the step's own create made does.
        if (!provider::carries_step_tags(step.kind, found.tags, tags)) {
            return std::unexpected(provider::call_error(
                step.kind == Kind::iam_role ? "PutRolePolicy" : "AddRoleToInstanceProfile",
                step.kind,
                provider::not_the_steps(
                    fmt::format("{} {}", step.kind == Kind::iam_role ? "role" : "instance profile",
                                found.id),
                    found.tags, tags)));
        }
        finished = step.kind == Kind::iam_role ? put_role_policy(found.id, params)
                                               : add_profile_role(found.id, params);
        break;
    case Kind::hosted_zone:
        // A zone found by its caller reference may stand without the tags its create owed.
        finished = zone_tag(found.id, tags, TagChange::add);
        break;
    case Kind::tunnel:
    case Kind::tunnel_record:
        return finish_cloudflare(step.kind, params, tags, found);
    default:
        break;
    }
    if (!finished) {
        return std::unexpected(std::move(finished.error()));
    }
    return found.id;
}

} // namespace dizazuzaviru::apply::live_aws
