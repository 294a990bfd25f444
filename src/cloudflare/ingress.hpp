#pragma once

#include "cloudflare/cloudflare.hpp"
#include "provider/provider.hpp"
#include "resources/kinds.hpp"
#include "resources/tags.hpp"

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Cloudflare ingress of a live provider: the tunnels and direct-reach records it makes,
// finds and removes through the Cloudflare client, whichever cloud the installation is on. The
// API token is one of the run's secret answers, never the environment, and only ever the one a
// step names: a create takes the secret its step's "token" parameter names, and every other
// operation the secret of the step whose resource it concerns (`Tokens`). No secret is ever
// taken for a token by its name. The endpoint is the one the environment names
// (`endpoint_from`), and a refused setting is the failure.
namespace dizazuzaviru::apply::cloudflare {

// Which Cloudflare API token each operation of a provider may send: the secret that the step
// whose resource it concerns names, as the engine handed the steps over
// (`Provider::cloudflare_steps`). A resource is known by its step's id, its client token, the
// provider ids its record holds, and the ids found or made under its step's token since.
class Tokens {
public:
    // The installation's Cloudflare steps; replaces any earlier ones and what was learned.
    void set(std::vector<provider::CloudflareStep> steps);
    // Whether any steps were handed over (an empty list counts: it says there are none).
    bool known() const { return steps_.has_value(); }
    // The secret of the step with this client token, step id or provider id; none when no step
    // of the installation has it.
    std::optional<std::string> of_client_token(std::string_view client_token) const;
    std::optional<std::string> of_step(std::string_view step) const;
    std::optional<std::string> of_id(std::string_view id) const;
    // The "name" parameter of the step with this client token; none when no step has it, or
    // its plan gave it none.
    std::optional<std::string> name_of_client_token(std::string_view client_token) const;
    // Remembers that the resource `id` was found or made with the secret `secret`, so that its
    // later probe or delete goes with the same token.
    void learn(const std::string& id, const std::string& secret);
    // Every secret the steps name, each once, in step order.
    std::vector<std::string> secrets() const;
    // Whether something of the installation's Cloudflare ingress cannot be read with the run's
    // secrets: no steps were handed over, or a secret they name is not among `handed`.
    bool unread(const provider::Secrets& handed) const;

private:
    std::optional<std::vector<provider::CloudflareStep>> steps_;
    std::map<std::string, std::string> learned_;
};

// The client of the secret `secret` names (`client_from`, sending where `endpoint_from` says);
// none when there is no name or the run was not handed that secret (the endpoint setting is read
// only when there is a client to make).
provider::Result<std::optional<Cloudflare>> client_for(const provider::Secrets& secrets,
                                                       const env::Lookup& env,
                                                       const std::optional<std::string>& secret);

// Every tunnel (or direct-reach record) of the installation, listed once with each secret
// `tokens` names that the run was handed, an id that two tokens reach given once; every id
// found is learned under the secret that found it. A secret not handed is skipped (its steps'
// resources go unread: `Tokens::unread`); with no steps nothing is sent. A failure of any
// listing is the failure, nothing of the others handed out.
provider::Result<std::vector<provider::Found>> list_ingress(const provider::Secrets& secrets,
                                                            const env::Lookup& env, Tokens& tokens,
                                                            resources::Kind kind,
                                                            const std::string& install_id);

// The create of a tunnel or direct-reach record step: the step's "zone" as a name or an id,
// then the tunnel ("account", "name", "hostname", "service") or the record ("name", "value",
// "ttl", 300 by default). A step whose "token" secret the run lacks fails, with nothing sent,
// as the call failure "{op} {kind}: no Cloudflare API token: the secret "<name>" was not
// handed to this run (...); nothing is done". What it made is learned in `tokens` under that
// secret, so that its later probe and delete go with the same token.
provider::Result<std::string> create_ingress(const provider::Secrets& secrets,
                                             const env::Lookup& env, Tokens& tokens,
                                             resources::Kind kind, const nlohmann::json& params,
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

// A tunnel by the name its step's create makes it under (`resources::tunnel_name` of the step's
// planned name and the client token: a tunnel that stands under the planned name alone is never
// found by it), a record by the token its owner comment carries, with the secret of the step of
// that client token (`tokens`), under which what it finds is learned; none when no step has it
// or the run lacks its secret (nothing is sent).
provider::Result<std::optional<provider::Found>>
probe_ingress_by_token(const provider::Secrets& secrets, const env::Lookup& env, Tokens& tokens,
                       resources::Kind kind, const std::string& client_token);

// A tunnel or record by its provider id, with the secret of the step that holds the id
// (`Tokens::of_id`). Without one it fails with `no_token`: a recorded tunnel or record that
// cannot be checked must not be taken for gone, or the engine would make it again.
provider::Result<std::optional<provider::Found>>
probe_ingress_by_id(const provider::Secrets& secrets, const env::Lookup& env, const Tokens& tokens,
                    resources::Kind kind, const std::string& id,
                    const provider::ProviderError& no_token);

// Removes a tunnel or record with the secret of the step that holds the id; without one it
// fails with `no_token` and the thing is left standing.
provider::Result<void> delete_ingress(const provider::Secrets& secrets, const env::Lookup& env,
                                      const Tokens& tokens, resources::Kind kind,
                                      const std::string& id,
                                      const provider::ProviderError& no_token);

} // namespace dizazuzaviru::apply::cloudflare
