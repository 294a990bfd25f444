// Cloudflare tunnels and direct-reach records of an AWS installation: the shared ingress of the
// live providers, with the AWS provider's own listing by filters and its failure texts.

#include "cloudflare/cloudflare.hpp"
#include "cloudflare/ingress.hpp"
#include "cloudflare/lookups.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/params.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::string_view tunnel_prefix = "zizizoz-";

// The first value of the first filter on the tag `key`: the install id the tunnel lookups
// narrow to, or the step a rollback's tag probe asks for.
std::optional<std::string> tag_value_of(const std::vector<Filter>& filters, std::string_view key) {
    const auto name = fmt::format("tag:{}", key);
    for (const auto& filter : filters) {
        if (filter.name == name) {
            if (filter.values.empty()) {
                return std::nullopt;
            }
            return filter.values.front();
        }
    }
    return std::nullopt;
}

} // namespace

Result<std::string> LiveAws::create_cloudflare(Kind kind, const nlohmann::json& params,
                                               const resources::Tags& tags) {
    return cloudflare::create_ingress(secrets_, env_, cloudflare_, kind, params, tags, "cloudflare",
                                      Kind::tunnel);
}

Result<std::string> LiveAws::finish_cloudflare(Kind kind, const nlohmann::json& params,
                                               const resources::Tags& tags, const Found& found) {
    return cloudflare::finish_ingress(secrets_, env_, kind, params, tags, found.id, "cloudflare",
                                      Kind::tunnel);
}

Result<std::vector<Found>> LiveAws::describe_cloudflare(Kind kind,
                                                        const std::vector<Filter>& filters,
                                                        const std::optional<std::string>& id) {
    const auto install = tag_value_of(filters, resources::install_tag);
    // Each resource is asked for with its own step's token alone: a listing of the
    // installation with every token its steps name, a step's own (a rollback's tag probe) with
    // that step's, an id with the token of the step that holds it.
    if (!id && install) {
        return cloudflare::list_ingress(secrets_, env_, cloudflare_, kind, *install);
    }
    const auto step = tag_value_of(filters, resources::resource_tag);
    const auto secret = id     ? cloudflare_.of_id(*id)
                        : step ? cloudflare_.of_step(*step)
                               : std::nullopt;
    auto client = cloudflare::client_for(secrets_, env_, secret);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    if (!*client) {
        return std::vector<Found>{};
    }
    auto& cf = **client;
    std::vector<Found> out;
    if (kind == Kind::tunnel_record) {
        if (id) {
            auto one = cloudflare::probe_record_by_id(cf, *id);
            if (!one) {
                return std::unexpected(std::move(one.error()));
            }
            if (*one) {
                out.push_back(std::move(**one));
            }
        }
        return out;
    }
    if (id) {
        const auto slash = id->find('/');
        if (slash == std::string::npos) {
            return out;
        }
        const auto account = id->substr(0, slash);
        auto tunnel = cf.tunnel(account, id->substr(slash + 1));
        if (!tunnel) {
            return std::unexpected(std::move(tunnel.error()));
        }
        if (*tunnel) {
            out.push_back(cloudflare::Cloudflare::found(account, **tunnel, install));
        }
        return out;
    }
    auto accounts = cf.accounts();
    if (!accounts) {
        return std::unexpected(std::move(accounts.error()));
    }
    for (const auto& account : *accounts) {
        auto tunnels = cf.tunnels_with_prefix(account, std::string(tunnel_prefix));
        if (!tunnels) {
            return std::unexpected(std::move(tunnels.error()));
        }
        for (const auto& tunnel : *tunnels) {
            out.push_back(cloudflare::Cloudflare::found(account, tunnel, install));
            cloudflare_.learn(out.back().id, *secret);
        }
    }
    return out;
}

Result<std::optional<Found>> LiveAws::probe_cloudflare_by_token(Kind kind,
                                                                const std::string& client_token) {
    return cloudflare::probe_ingress_by_token(secrets_, env_, cloudflare_, kind, client_token);
}

Result<std::optional<Found>> LiveAws::probe_cloudflare_by_id(Kind kind, const std::string& id) {
    const bool tunnel = kind == Kind::tunnel;
    if (tunnel && id.find('/') == std::string::npos) {
        return std::nullopt;
    }
    return cloudflare::probe_ingress_by_id(
        secrets_, env_, cloudflare_, kind, id,
        provider::call_error(
            tunnel ? "cloudflare GET cfd_tunnel/{id}" : "cloudflare GET dns_records/{id}", kind,
            fmt::format("no Cloudflare API token was handed to this run (--answers "
                        "<needs.json>); the {} cannot be probed",
                        tunnel ? "tunnel" : "direct-reach record")));
}

Result<void> LiveAws::delete_ingress(Kind kind, const std::string& id) {
    switch (kind) {
    case Kind::hosted_zone:
        return delete_zone(id);
    case Kind::dns_record:
        return delete_record(id);
    case Kind::tls_certificate:
        return delete_certificate(id);
    case Kind::tunnel:
    case Kind::tunnel_record:
        break;
    default:
        return std::unexpected(provider::call_error("delete", kind, "not an ingress resource"));
    }
    const bool tunnel = kind == Kind::tunnel;
    return cloudflare::delete_ingress(
        secrets_, env_, cloudflare_, kind, id,
        provider::call_error(
            tunnel ? "cloudflare DELETE cfd_tunnel/{id}" : "cloudflare DELETE dns_records/{id}",
            kind,
            fmt::format("no Cloudflare API token was handed to this teardown (dizazuzaviru "
                        "teardown --answers <needs.json>); the {} is left standing",
                        tunnel ? "tunnel" : "direct-reach record")));
}

} // namespace dizazuzaviru::apply::live_aws
