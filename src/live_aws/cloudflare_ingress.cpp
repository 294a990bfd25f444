// Cloudflare tunnels and direct-reach records of an AWS installation: their creates, lookups,
// probes and deletes, all through the Cloudflare client. The API token is one of the run's secret
// answers, never the environment: a create takes only the secret its step names; everything else
// takes the first secret whose name says it is a Cloudflare token.

#include "base/text.hpp"
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/lookups.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/params.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::uint64_t default_record_ttl = 300;
constexpr std::string_view tunnel_prefix = "zizizoz-";

// The install id the tunnel lookups narrow to: the first value of the first install filter.
std::optional<std::string> install_of(const std::vector<Filter>& filters) {
    const auto name = fmt::format("tag:{}", resources::install_tag);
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

Result<std::optional<cloudflare::Cloudflare>> LiveAws::any_cloudflare() {
    if (!any_cloudflare_token()) {
        return std::optional<cloudflare::Cloudflare>();
    }
    auto endpoint = cloudflare::endpoint_from(env_);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    return cloudflare::client_from(secrets_, std::nullopt, *endpoint);
}

Result<std::string> LiveAws::create_cloudflare(Kind kind, const nlohmann::json& params,
                                               const resources::Tags& tags) {
    const auto secret = text_param(params, "token");
    if (!secrets_.contains(secret)) {
        return std::unexpected(provider::call_error(
            "cloudflare", Kind::tunnel,
            fmt::format("no Cloudflare API token: the secret {} was not handed to this run "
                        "(dizazuzaviru apply|teardown|census --answers <needs.json> with "
                        "overlay_answers.{}); nothing is done",
                        text::quoted(secret), secret)));
    }
    auto endpoint = cloudflare::endpoint_from(env_);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    cloudflare::Cloudflare client(secrets_.at(secret), *endpoint);
    // An overlay may name the zone as the operator knows it (example.com) or by its id.
    auto zone = client.zone_id(text_param(params, "zone"));
    if (!zone) {
        return std::unexpected(std::move(zone.error()));
    }
    if (kind == Kind::tunnel) {
        return client.create_tunnel(text_param(params, "account"), *zone,
                                    text_param(params, "name"), text_param(params, "hostname"),
                                    text_param(params, "service"), tags);
    }
    return client.create_direct_record(*zone, text_param(params, "name"),
                                       text_param(params, "value"),
                                       count_param(params, "ttl", default_record_ttl), tags);
}

Result<std::vector<Found>> LiveAws::describe_cloudflare(Kind kind,
                                                        const std::vector<Filter>& filters,
                                                        const std::optional<std::string>& id) {
    const auto install = install_of(filters);
    auto client = any_cloudflare();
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
            return out;
        }
        if (!install) {
            return out;
        }
        return cloudflare::list_records_for_install(cf, *install);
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
    const auto prefix =
        install ? fmt::format("{}{}-", tunnel_prefix, *install) : std::string(tunnel_prefix);
    auto accounts = cf.accounts();
    if (!accounts) {
        return std::unexpected(std::move(accounts.error()));
    }
    for (const auto& account : *accounts) {
        auto tunnels = cf.tunnels_with_prefix(account, prefix);
        if (!tunnels) {
            return std::unexpected(std::move(tunnels.error()));
        }
        for (const auto& tunnel : *tunnels) {
            out.push_back(cloudflare::Cloudflare::found(account, tunnel, install));
        }
    }
    return out;
}

Result<std::optional<Found>> LiveAws::probe_cloudflare_by_token(Kind kind,
                                                                const std::string& client_token) {
    auto client = any_cloudflare();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    if (!*client) {
        return std::nullopt;
    }
    if (kind == Kind::tunnel) {
        return cloudflare::probe_by_name(**client, client_token);
    }
    return cloudflare::probe_record_by_token(**client, client_token);
}

Result<std::optional<Found>> LiveAws::probe_cloudflare_by_id(Kind kind, const std::string& id) {
    const bool tunnel = kind == Kind::tunnel;
    if (tunnel && id.find('/') == std::string::npos) {
        return std::nullopt;
    }
    auto client = any_cloudflare();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    if (!*client) {
        return std::unexpected(provider::call_error(
            tunnel ? "cloudflare GET cfd_tunnel/{id}" : "cloudflare GET dns_records/{id}", kind,
            fmt::format("no Cloudflare API token was handed to this run (--answers "
                        "<needs.json>); the {} cannot be probed",
                        tunnel ? "tunnel" : "direct-reach record")));
    }
    if (tunnel) {
        return cloudflare::probe_by_id(**client, id);
    }
    return cloudflare::probe_record_by_id(**client, id);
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
    auto client = any_cloudflare();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const bool tunnel = kind == Kind::tunnel;
    if (!*client) {
        return std::unexpected(provider::call_error(
            tunnel ? "cloudflare DELETE cfd_tunnel/{id}" : "cloudflare DELETE dns_records/{id}",
            kind,
            fmt::format("no Cloudflare API token was handed to this teardown (dizazuzaviru "
                        "teardown --answers <needs.json>); the {} is left standing",
                        tunnel ? "tunnel" : "direct-reach record")));
    }
    return tunnel ? (*client)->delete_tunnel(id) : (*client)->delete_direct_record(id);
}

} // namespace dizazuzaviru::apply::live_aws
