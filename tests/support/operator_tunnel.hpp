// A tunnel made outside any run, through the Cloudflare API as the operator's dashboard makes
// one, and what the fake holds of it afterwards: for the tests that check such a tunnel is never
// taken, written into or deleted.
#pragma once

#include "cloudflare/cloudflare.hpp"
#include "support/cloudflare_fake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace dizazuzaviru::testkit {

// The configuration an operator's own tunnel serves: `hostname` to a service of theirs.
inline nlohmann::json operators_configuration(const std::string& hostname) {
    return {{"ingress", nlohmann::json::array({{{"hostname", hostname},
                                                {"service", "http://ops-intranet.internal:9000"}},
                                               {{"service", "http_status:404"}}})}};
}

// Makes a tunnel named `name` in `account` at `fake` with the API token `token` and configures
// it with `config` (a null `config` leaves it unconfigured, as a create stopped right after its
// first request does); its id, or the empty text after a failure of the calling test.
inline std::string operator_tunnel(const CloudflareFake& fake, const std::string& token,
                                   const std::string& account, const std::string& name,
                                   const nlohmann::json& config) {
    apply::cloudflare::Cloudflare client(token, {fake.api_url(), fake.host()});
    const auto made = client.call(
        "dashboard POST cfd_tunnel", "POST", fmt::format("/accounts/{}/cfd_tunnel", account),
        nlohmann::json{{"name", name},
                       {"config_src", "cloudflare"},
                       {"tunnel_secret", "AQIDBAUGBwgBAgMEBQYHCAECAwQFBgcIAQIDBAUGBwg="}});
    if (!made || !made->is_object() || !made->contains("id")) {
        ADD_FAILURE() << "the operator's tunnel " << name
                      << " was not made: " << (made ? made->dump() : made.error().text());
        return "";
    }
    const auto id = (*made)["id"].get<std::string>();
    if (config.is_null()) {
        return id;
    }
    const auto configured =
        client.call("dashboard PUT cfd_tunnel/{id}/configurations", "PUT",
                    fmt::format("/accounts/{}/cfd_tunnel/{}/configurations", account, id),
                    nlohmann::json{{"config", config}});
    if (!configured) {
        ADD_FAILURE() << "the operator's tunnel " << name
                      << " was not configured: " << configured.error().text();
        return "";
    }
    return id;
}

// The tunnel of that id as the fake holds it (its name, its configuration, when it was deleted);
// none when the fake holds no tunnel of the id.
inline std::optional<nlohmann::json> tunnel_held(const CloudflareFake& fake,
                                                 const std::string& id) {
    for (const auto& tunnel : fake.state().value("tunnels", nlohmann::json::array())) {
        if (tunnel.value("id", "") == id) {
            return nlohmann::json{{"name", tunnel.value("name", "")},
                                  {"config", tunnel.value("config", nlohmann::json())},
                                  {"deleted_at", tunnel.value("deleted_at", nlohmann::json())}};
        }
    }
    return std::nullopt;
}

} // namespace dizazuzaviru::testkit
