#include "cloudflare/ingress.hpp"

#include "base/text.hpp"
#include "cloudflare/detail.hpp"
#include "cloudflare/lookups.hpp"
#include "provider/params.hpp"
#include "resources/tags.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::cloudflare {
namespace {

using resources::Kind;

constexpr std::uint64_t default_record_ttl = 300;

} // namespace

void Tokens::set(std::vector<provider::CloudflareStep> steps) {
    steps_ = std::move(steps);
    learned_.clear();
}

std::optional<std::string> Tokens::of_client_token(std::string_view client_token) const {
    if (steps_) {
        for (const auto& step : *steps_) {
            if (!client_token.empty() && step.client_token == client_token) {
                return step.secret;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> Tokens::of_step(std::string_view step_id) const {
    if (steps_) {
        for (const auto& step : *steps_) {
            if (step.step == step_id) {
                return step.secret;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> Tokens::of_id(std::string_view id) const {
    if (steps_) {
        for (const auto& step : *steps_) {
            if (std::find(step.provider_ids.begin(), step.provider_ids.end(), id)
                != step.provider_ids.end()) {
                return step.secret;
            }
        }
    }
    if (const auto it = learned_.find(std::string(id)); it != learned_.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<std::string> Tokens::name_of_client_token(std::string_view client_token) const {
    if (steps_) {
        for (const auto& step : *steps_) {
            if (!client_token.empty() && step.client_token == client_token) {
                return step.name.empty() ? std::nullopt : std::optional<std::string>(step.name);
            }
        }
    }
    return std::nullopt;
}

void Tokens::learn(const std::string& id, const std::string& secret) {
    learned_[id] = secret;
}

std::vector<std::string> Tokens::secrets() const {
    std::vector<std::string> out;
    if (steps_) {
        for (const auto& step : *steps_) {
            if (std::find(out.begin(), out.end(), step.secret) == out.end()) {
                out.push_back(step.secret);
            }
        }
    }
    return out;
}

bool Tokens::unread(const provider::Secrets& handed) const {
    if (!steps_) {
        return true;
    }
    for (const auto& secret : secrets()) {
        if (!handed.contains(secret)) {
            return true;
        }
    }
    return false;
}

provider::Result<std::optional<Cloudflare>> client_for(const provider::Secrets& secrets,
                                                       const env::Lookup& env,
                                                       const std::optional<std::string>& secret) {
    if (!secret || !secrets.contains(*secret)) {
        return std::optional<Cloudflare>();
    }
    auto endpoint = endpoint_from(env);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    return client_from(secrets, *secret, *endpoint);
}

provider::Result<std::vector<provider::Found>> list_ingress(const provider::Secrets& secrets,
                                                            const env::Lookup& env, Tokens& tokens,
                                                            Kind kind,
                                                            const std::string& install_id) {
    std::vector<provider::Found> out;
    for (const auto& secret : tokens.secrets()) {
        auto client = client_for(secrets, env, secret);
        if (!client) {
            return std::unexpected(std::move(client.error()));
        }
        if (!*client) {
            continue;
        }
        auto listed = kind == Kind::tunnel ? list_for_install(**client, install_id)
                                           : list_records_for_install(**client, install_id);
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        for (auto& found : *listed) {
            // Two tokens may reach one account or zone: what both list is one resource.
            const bool seen = std::any_of(
                out.begin(), out.end(), [&](const provider::Found& f) { return f.id == found.id; });
            if (!tokens.of_id(found.id)) {
                tokens.learn(found.id, secret);
            }
            if (!seen) {
                out.push_back(std::move(found));
            }
        }
    }
    return out;
}

namespace {

// The client of the secret a create step names and the id of the zone it names: what every
// write of the step needs. Fails, with nothing sent, when the run was not handed the secret.
struct IngressWriter {
    Cloudflare client;
    std::string zone;
};

provider::Result<IngressWriter> ingress_writer(const provider::Secrets& secrets,
                                               const env::Lookup& env, const nlohmann::json& params,
                                               const std::string& op, Kind failure_kind) {
    const auto secret = provider::text_param(params, "token");
    auto client = client_for(secrets, env, secret);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    if (!*client) {
        return std::unexpected(provider::call_error(
            op, failure_kind,
            fmt::format("no Cloudflare API token: the secret {} was not handed to this run "
                        "(dizazuzaviru apply|teardown|census --answers <needs.json> with "
                        "overlay_answers.{}); nothing is done",
                        text::quoted(secret), secret)));
    }
    // An overlay may name the zone as the operator knows it (example.com) or by its id; an id
    // asks nothing.
    auto zone = (*client)->zone_id(provider::text_param(params, "zone"));
    if (!zone) {
        return std::unexpected(std::move(zone.error()));
    }
    return IngressWriter{std::move(**client), std::move(*zone)};
}

} // namespace

provider::Result<std::string> create_ingress(const provider::Secrets& secrets,
                                             const env::Lookup& env, Tokens& tokens, Kind kind,
                                             const nlohmann::json& params,
                                             const resources::Tags& tags, const std::string& op,
                                             Kind failure_kind) {
    auto writer = ingress_writer(secrets, env, params, op, failure_kind);
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    auto& [client, zone] = *writer;
    auto made =
        kind == Kind::tunnel
            ? client.create_tunnel(provider::text_param(params, "account"), zone,
                                   provider::text_param(params, "name"),
                                   provider::text_param(params, "hostname"),
                                   provider::text_param(params, "service"), tags)
            : client.create_direct_record(
                zone, provider::text_param(params, "name"), provider::text_param(params, "value"),
                provider::count_param(params, "ttl", default_record_ttl), tags);
    if (made) {
        tokens.learn(*made, provider::text_param(params, "token"));
    }
    return made;
}

provider::Result<std::string>
finish_ingress(const provider::Secrets& secrets, const env::Lookup& env, Kind kind,
               const nlohmann::json& params, const resources::Tags& tags,
               const std::string& found_id, const std::string& op, Kind failure_kind) {
    // A direct record is one write: found, it is whole.
    if (kind != Kind::tunnel) {
        return found_id;
    }
    const auto parts = detail::split_id(found_id);
    if (!parts) {
        return std::unexpected(
            provider::call_error(op, failure_kind,
                                 fmt::format("tunnel id {} is not <account>/<id>; nothing is done",
                                             text::quoted(found_id))));
    }
    auto writer = ingress_writer(secrets, env, params, op, failure_kind);
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    auto& [client, zone] = *writer;
    // The tunnel found is the one to finish, in the account it was found in.
    if (auto routed = client.route_tunnel(parts->first, parts->second, zone,
                                          provider::text_param(params, "hostname"),
                                          provider::text_param(params, "service"), tags);
        !routed) {
        return std::unexpected(std::move(routed.error()));
    }
    return found_id;
}

provider::Result<std::optional<provider::Found>>
probe_ingress_by_token(const provider::Secrets& secrets, const env::Lookup& env, Tokens& tokens,
                       Kind kind, const std::string& client_token) {
    const auto secret = tokens.of_client_token(client_token);
    auto client = client_for(secrets, env, secret);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    if (!*client) {
        return std::optional<provider::Found>();
    }
    // Without the step's planned name only the form of a plan written before tunnels carried a
    // token of their own can be asked for: its token is its tunnel's name.
    auto found =
        kind == Kind::tunnel ? probe_by_name(
            **client,
            resources::tunnel_name(tokens.name_of_client_token(client_token).value_or(client_token),
                                   client_token))
                             : probe_record_by_token(**client, client_token);
    if (found && *found) {
        tokens.learn((*found)->id, *secret);
    }
    return found;
}

provider::Result<std::optional<provider::Found>>
probe_ingress_by_id(const provider::Secrets& secrets, const env::Lookup& env, const Tokens& tokens,
                    Kind kind, const std::string& id, const provider::ProviderError& no_token) {
    auto client = client_for(secrets, env, tokens.of_id(id));
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    if (!*client) {
        return std::unexpected(no_token);
    }
    return kind == Kind::tunnel ? probe_by_id(**client, id) : probe_record_by_id(**client, id);
}

provider::Result<void> delete_ingress(const provider::Secrets& secrets, const env::Lookup& env,
                                      const Tokens& tokens, Kind kind, const std::string& id,
                                      const provider::ProviderError& no_token) {
    auto client = client_for(secrets, env, tokens.of_id(id));
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    if (!*client) {
        return std::unexpected(no_token);
    }
    return kind == Kind::tunnel ? (*client)->delete_tunnel(id)
                                : (*client)->delete_direct_record(id);
}

} // namespace dizazuzaviru::apply::cloudflare
