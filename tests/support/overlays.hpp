// Overlay documents for the tests: the shipped example, and a bare one to build cases from.
#pragma once

#include "support/tempdir.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace dizazuzaviru::testoverlays {

inline const std::string example_path =
    (std::filesystem::path(DIZAZUZAVIRU_SOURCE_DIR) / "examples" / "overlay-drovik-erp.json")
        .string();

// The shipped example overlay.
inline nlohmann::json example() {
    return nlohmann::json::parse(testkit::slurp(example_path));
}

// The example overlay's tunnel and its direct record alone, without its scripts, user-data block
// and permissions.
inline nlohmann::json tunnel_only() {
    auto overlay = example();
    overlay.erase("user_data_append");
    overlay.erase("permissions");
    nlohmann::json tunnel_only = nlohmann::json::array();
    for (const auto& row : overlay["resources"]) {
        if (row["id"] == "erp-tunnel") {
            tunnel_only.push_back(row);
        }
    }
    overlay["resources"] = tunnel_only;
    return overlay;
}

// An overlay that asks nothing and brings nothing.
inline nlohmann::json bare() {
    return {{"schema", "overlay/v1"},
            {"name", "app"},
            {"questions", nlohmann::json::array()},
            {"resources", nlohmann::json::array()}};
}

// A secret question as an overlay asks one: handed in at apply time only.
inline nlohmann::json secret_question(const std::string& key) {
    return {{"key", key},       {"kind", "secret"}, {"text", "The secret " + key},
            {"unit", "secret"}, {"infer", ""},      {"basis", "handed in at apply time only"}};
}

// An overlay whose one secret is the operator's VPN key, "vpn_tunnel_psk", and that brings no
// Cloudflare resource at all: its answer is for the box alone.
inline nlohmann::json vpn_secret_only() {
    auto overlay = bare();
    overlay["name"] = "vpn";
    overlay["questions"] = nlohmann::json::array({secret_question("vpn_tunnel_psk")});
    return overlay;
}

// One Cloudflare account and zone per tunnel of `two_tunnels`, each reached by its own token.
struct TunnelSide {
    std::string row;     // the overlay's row id
    std::string secret;  // the secret question that is its token
    std::string account; // the Cloudflare account id
    std::string zone;    // the zone's name
    std::string hostname;
};
inline const TunnelSide tunnel_a = {"web", "cf_token_a", "acc-a", "a.example.com",
                                    "web.a.example.com"};
inline const TunnelSide tunnel_b = {"api", "cf_token_b", "acc-b", "b.example.com",
                                    "api.b.example.com"};

// An overlay of two tunnels, `tunnel_a` and `tunnel_b`, each in its own account and zone and each
// with its own secret as its Cloudflare token.
inline nlohmann::json two_tunnels() {
    auto overlay = bare();
    overlay["name"] = "pair";
    for (const auto* side : {&tunnel_a, &tunnel_b}) {
        overlay["questions"].push_back(secret_question(side->secret));
        overlay["resources"].push_back({{"id", side->row},
                                        {"per", "install"},
                                        {"provider_type", {{"aws", "tunnel"}, {"azure", "tunnel"}}},
                                        {"provider", "cloudflare"},
                                        {"account", side->account},
                                        {"zone", side->zone},
                                        {"hostname", side->hostname},
                                        {"service", "http://localhost:8080"},
                                        {"token", side->secret}});
    }
    return overlay;
}

// The seed of a Cloudflare fake for `two_tunnels`: each token reaches only its own side's
// account and zone.
inline nlohmann::json two_tunnels_seed(const std::string& token_a, const std::string& token_b) {
    nlohmann::json seed = {{"tokens", nlohmann::json::object()},
                           {"accounts", nlohmann::json::array()},
                           {"zones", nlohmann::json::array()}};
    for (const auto& [side, token] :
         {std::pair{&tunnel_a, token_a}, std::pair{&tunnel_b, token_b}}) {
        const auto zone_id = "zone-" + side->account.substr(4);
        seed["tokens"][token] = {{"accounts", {side->account}}, {"zones", {zone_id}}};
        seed["accounts"].push_back({{"id", side->account}});
        seed["zones"].push_back({{"id", zone_id}, {"name", side->zone}});
    }
    return seed;
}

// The example's resource row with this id (the test fails loudly on a wrong id).
inline nlohmann::json& row(nlohmann::json& overlay, const std::string& id) {
    for (auto& r : overlay["resources"]) {
        if (r["id"] == id) {
            return r;
        }
    }
    throw std::runtime_error("no resource " + id);
}

// The example's question with this key.
inline nlohmann::json& question(nlohmann::json& overlay, const std::string& key) {
    for (auto& q : overlay["questions"]) {
        if (q["key"] == key) {
            return q;
        }
    }
    throw std::runtime_error("no question " + key);
}

} // namespace dizazuzaviru::testoverlays
