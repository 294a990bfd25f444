#pragma once

#include "cloudflare/cloudflare.hpp"
#include "provider/provider.hpp"
#include "resources/kinds.hpp"
#include "resources/tags.hpp"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

// The Cloudflare ingress of a live provider: the tunnels and direct-reach records it makes,
// finds and removes through the Cloudflare client, whichever cloud the installation is on. The
// API token is one of the run's secret answers, never the environment: a create takes only the
// secret its step names; everything else takes the first secret whose name says it is a
// Cloudflare token (`token_secret_name`). The endpoint is the one the environment names
// (`endpoint_from`), and a refused setting is the failure.
namespace dizazuzaviru::apply::cloudflare {

// The client of the first Cloudflare token among the secrets; none without one.
provider::Result<std::optional<Cloudflare>> any_client(const provider::Secrets& secrets,
                                                       const env::Lookup& env);

// The create of a tunnel or direct-reach record step: the step's "zone" as a name or an id,
// then the tunnel ("account", "name", "hostname", "service") or the record ("name", "value",
// "ttl", 300 by default). A step whose "token" secret the run lacks fails, with nothing sent,
// as the call failure "{op} {kind}: no Cloudflare API token: the secret "<name>" was not
// handed to this run (...); nothing is done".
provider::Result<std::string> create_ingress(const provider::Secrets& secrets,
                                             const env::Lookup& env, resources::Kind kind,
                                             const nlohmann::json& params,
                                             const resources::Tags& tags, const std::string& op,
                                             resources::Kind failure_kind);

// Finishes the create of a tunnel or direct-reach record that an earlier run sent and never
// recorded, found under its token as `found_id`. A tunnel's create is three writes (the tunnel,
// its ingress, its CNAME) and may have stopped after any: its ingress and CNAME are sent again
// (`Cloudflare::route_tunnel`, each safe to repeat). A direct record is one write and is returned
// as found. A step whose "token" secret the run lacks fails as `create_ingress` does.
provider::Result<std::string>
finish_ingress(const provider::Secrets& secrets, const env::Lookup& env, resources::Kind kind,
               const nlohmann::json& params, const resources::Tags& tags,
               const std::string& found_id, const std::string& op, resources::Kind failure_kind);

// A tunnel by its name (a tunnel step's client token is its name), a record by the token its
// owner comment carries; none without a token secret.
provider::Result<std::optional<provider::Found>>
probe_ingress_by_token(const provider::Secrets& secrets, const env::Lookup& env,
                       resources::Kind kind, const std::string& client_token);

// A tunnel or record by its provider id. Without a token secret it fails with `no_token`: a
// recorded tunnel or record that cannot be checked must not be taken for gone, or the engine
// would make it again.
provider::Result<std::optional<provider::Found>>
probe_ingress_by_id(const provider::Secrets& secrets, const env::Lookup& env, resources::Kind kind,
                    const std::string& id, const provider::ProviderError& no_token);

// Removes a tunnel or record; without a token secret it fails with `no_token` and the thing is
// left standing.
provider::Result<void> delete_ingress(const provider::Secrets& secrets, const env::Lookup& env,
                                      resources::Kind kind, const std::string& id,
                                      const provider::ProviderError& no_token);

} // namespace dizazuzaviru::apply::cloudflare
