// The tunnel operations of the Cloudflare client.

#include "base/text.hpp"
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/detail.hpp"
#include "provider/standing.hpp"

#include <array>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <tuple>

namespace dizazuzaviru::apply::cloudflare {
namespace {

// A page of the tunnel listing.
constexpr std::size_t tunnel_page = 100;

// The tunnel secret: the 32 bytes of two random version-4 UUIDs in standard base64 (44
// characters). None when the system has no secure random bytes to give.
std::optional<std::string> tunnel_secret() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return std::nullopt;
    }
    for (std::size_t uuid = 0; uuid < 2; ++uuid) {
        auto* u = bytes.data() + 16 * uuid;
        u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40); // version 4
        u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80); // RFC 4122 variant
    }
    std::array<unsigned char, 45> encoded{};
    const int length =
        EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(encoded.data()),
                       static_cast<std::size_t>(length));
}

std::string canonical_host(std::string_view tunnel_id) {
    return fmt::format("{}.{}", tunnel_id, tunnel_domain);
}

// The zone a host name lies in: its suffixes from the whole name down to the last two labels,
// each asked for by name; none when no candidate is a zone the token reaches.
provider::Result<std::optional<std::string>> zone_of(Cloudflare& client,
                                                     std::string_view hostname) {
    while (hostname.ends_with('.')) {
        hostname.remove_suffix(1);
    }
    std::vector<std::string_view> labels;
    for (std::size_t from = 0;;) {
        const auto dot = hostname.find('.', from);
        labels.push_back(hostname.substr(from, dot - from));
        if (dot == std::string_view::npos) {
            break;
        }
        from = dot + 1;
    }
    for (std::size_t first = 0; first + 1 < labels.size(); ++first) {
        std::string candidate(labels[first]);
        for (std::size_t i = first + 1; i < labels.size(); ++i) {
            candidate += '.';
            candidate += labels[i];
        }
        auto result = detail::zones_named(client, candidate);
        if (!result) {
            return std::unexpected(result.error());
        }
        if (*result) {
            return result;
        }
    }
    return std::optional<std::string>();
}

} // namespace

provider::Result<std::string>
Cloudflare::create_tunnel(const std::string& account, const std::string& zone,
                          const std::string& name, const std::string& hostname,
                          const std::string& service, const resources::Tags& tags) {
    const auto account_path = "/accounts/" + detail::segment(account) + "/cfd_tunnel";
    const auto token = tags.find(std::string(resources::token_tag));
    const auto made_as =
        resources::tunnel_name(name, token == tags.end() ? std::string_view() : token->second);

    // A tunnel of the name this step makes is the one an earlier run of it made (it carries the
    // step's token), so a re-run never makes a second.
    auto existing = tunnel_by_name(account, made_as);
    if (!existing) {
        return std::unexpected(existing.error());
    }
    std::optional<std::string> tunnel_id;
    if (*existing) {
        tunnel_id = detail::text_member(**existing, "id");
    }
    if (!tunnel_id && made_as != name) {
        // What stands under the planned name alone carries no token of this step: whoever made
        // it, its configuration and its host names are theirs.
        auto standing = tunnel_by_name(account, name);
        if (!standing) {
            return std::unexpected(standing.error());
        }
        if (*standing) {
            return std::unexpected(detail::failure(
                detail::op_post_tunnel,
                provider::not_the_steps(fmt::format("tunnel {}", text::quoted(name)),
                                        resources::Tags{}, tags)));
        }
    }
    if (!tunnel_id) {
        auto secret = tunnel_secret();
        if (!secret) {
            return std::unexpected(detail::failure(
                detail::op_post_tunnel,
                "no secure random bytes for the tunnel secret; nothing was created"));
        }
        const nlohmann::json body = {
            {"config_src", "cloudflare"}, {"name", made_as}, {"tunnel_secret", *secret}};
        auto made = call(detail::op_post_tunnel, "POST", account_path, body);
        if (!made) {
            return std::unexpected(made.error());
        }
        tunnel_id = detail::text_member(*made, "id");
        if (!tunnel_id) {
            return std::unexpected(
                detail::failure(detail::op_post_tunnel, "the reply carries no tunnel id"));
        }
    }

    if (auto routed = route_tunnel(account, *tunnel_id, zone, hostname, service, tags); !routed) {
        return std::unexpected(std::move(routed.error()));
    }
    return account + "/" + *tunnel_id;
}

provider::Result<void>
Cloudflare::route_tunnel(const std::string& account, const std::string& tunnel_id,
                         const std::string& zone, const std::string& hostname,
                         const std::string& service, const resources::Tags& tags) {
    const nlohmann::json configuration = {
        {"config",
         {{"ingress", nlohmann::json::array({{{"hostname", hostname}, {"service", service}},
                                             {{"service", "http_status:404"}}})}}}};
    auto configured = call(detail::op_put_configuration, "PUT",
                           "/accounts/" + detail::segment(account) + "/cfd_tunnel/"
                               + detail::segment(tunnel_id) + "/configurations",
                           configuration);
    if (!configured) {
        return std::unexpected(configured.error());
    }

    const auto content = canonical_host(tunnel_id);
    auto records = dns_records(zone, hostname);
    if (!records) {
        return std::unexpected(records.error());
    }
    bool served = false;
    for (const auto& record : *records) {
        served = served || detail::text_member(record, "content") == content;
    }
    if (!served) {
        if (!records->empty()) {
            return std::unexpected(detail::failure(
                detail::op_post_record,
                fmt::format("record {} exists in zone {} and is not this tunnel's ({}); it is "
                            "never overwritten",
                            hostname, zone,
                            detail::text_member(records->front(), "content").value_or("?"))));
        }
        const nlohmann::json record = {{"comment", owner_comment(tags)},
                                       {"content", content},
                                       {"name", hostname},
                                       {"proxied", true},
                                       {"ttl", 1},
                                       {"type", "CNAME"}};
        auto written = call(detail::op_post_record, "POST",
                            "/zones/" + detail::segment(zone) + "/dns_records", record);
        if (!written) {
            return std::unexpected(written.error());
        }
    }
    return {};
}

provider::Result<void> Cloudflare::delete_tunnel(const std::string& id) {
    const auto parts = detail::split_id(id);
    if (!parts) {
        return std::unexpected(
            detail::failure(detail::op_delete_tunnel_refused,
                            fmt::format("tunnel id {} is not <account>/<id>", text::quoted(id))));
    }
    const auto& [account, tunnel_id] = *parts;
    auto standing = tunnel(account, tunnel_id);
    if (!standing) {
        return std::unexpected(standing.error());
    }
    if (!*standing) {
        return {};
    }
    const auto tunnel_path =
        "/accounts/" + detail::segment(account) + "/cfd_tunnel/" + detail::segment(tunnel_id);

    // Its result names the tunnel it configures; its "config" (null for a tunnel never
    // configured) says which host names the tunnel serves.
    auto configuration =
        call(detail::op_get_configuration, "GET", tunnel_path + "/configurations", std::nullopt,
             Wanted{fmt::format("the configuration of tunnel {}", text::quoted(tunnel_id)),
                    "tunnel_id", tunnel_id});
    if (!configuration) {
        return std::unexpected(configuration.error());
    }
    if (const auto config = configuration->find("config");
        config == configuration->end() || !(config->is_object() || config->is_null())) {
        return std::unexpected(detail::failure(
            detail::op_get_configuration,
            fmt::format("the reply could not be read: the configuration of tunnel {} holds no "
                        "\"config\" object; nothing was read from it",
                        text::quoted(tunnel_id))));
    }
    const auto content = canonical_host(tunnel_id);
    std::vector<nlohmann::json> rules;
    if (configuration->is_object()) {
        if (const auto config = configuration->find("config");
            config != configuration->end() && config->is_object()) {
            if (const auto ingress = config->find("ingress"); ingress != config->end()) {
                rules = detail::elements(*ingress);
            }
        }
    }
    for (const auto& rule : rules) {
        const auto hostname = detail::text_member(rule, "hostname");
        if (!hostname) {
            continue;
        }
        auto zone = zone_of(*this, *hostname);
        if (!zone) {
            return std::unexpected(zone.error());
        }
        if (!*zone) {
            continue;
        }
        auto records = dns_records(**zone, *hostname);
        if (!records) {
            return std::unexpected(records.error());
        }
        // Only records that point at this tunnel go; a record of the name that points elsewhere
        // is someone else's and stays.
        for (const auto& record : *records) {
            const auto record_id = detail::text_member(record, "id");
            if (!record_id || detail::text_member(record, "content") != content) {
                continue;
            }
            auto removed = call(detail::op_delete_record, "DELETE",
                                "/zones/" + detail::segment(**zone) + "/dns_records/"
                                    + detail::segment(*record_id));
            if (!removed) {
                return std::unexpected(removed.error());
            }
        }
    }

    // Its outcome is ignored: the cascading delete below also ends connections that remain.
    std::ignore = call(detail::op_delete_connections, "DELETE", tunnel_path + "/connections");

    auto deleted = call(detail::op_delete_tunnel, "DELETE", tunnel_path + "?cascade=true");
    if (!deleted) {
        return std::unexpected(deleted.error());
    }
    return {};
}

provider::Result<std::optional<nlohmann::json>> Cloudflare::tunnel(const std::string& account,
                                                                   const std::string& tunnel_id) {
    // Only a 404 says the tunnel does not exist; a success reply must be the tunnel asked for.
    auto result =
        call(detail::op_get_tunnel, "GET",
             "/accounts/" + detail::segment(account) + "/cfd_tunnel/" + detail::segment(tunnel_id),
             std::nullopt,
             Wanted{fmt::format("the tunnel {}", text::quoted(tunnel_id)), "id", tunnel_id});
    if (!result) {
        return std::unexpected(result.error());
    }
    if (result->is_null()) {
        return std::optional<nlohmann::json>();
    }
    // Cloudflare keeps a deleted tunnel visible with its deletion time.
    if (const auto deleted = result->find("deleted_at");
        deleted != result->end() && !deleted->is_null()) {
        return std::optional<nlohmann::json>();
    }
    return std::optional<nlohmann::json>(std::move(*result));
}

provider::Result<std::optional<nlohmann::json>>
Cloudflare::tunnel_by_name(const std::string& account, const std::string& name) {
    auto result =
        list_all(detail::op_get_tunnels,
                 detail::paged("/accounts/" + detail::segment(account)
                               + "/cfd_tunnel?name=" + detail::segment(name) + "&is_deleted=false"),
                 tunnel_page,
                 fmt::format("the tunnels named {} of account {}", text::quoted(name),
                             text::quoted(account)));
    if (!result) {
        return std::unexpected(result.error());
    }
    // The filters are the service's; a reply that ignored them must not hand out another
    // tunnel, or a deleted one, for the one of this name.
    for (auto& tunnel : *result) {
        const auto deleted = tunnel.find("deleted_at");
        if (detail::text_member(tunnel, "name") == name
            && (deleted == tunnel.end() || deleted->is_null())) {
            return std::optional<nlohmann::json>(std::move(tunnel));
        }
    }
    return std::optional<nlohmann::json>();
}

provider::Result<std::vector<nlohmann::json>>
Cloudflare::tunnels_with_prefix(const std::string& account, const std::string& prefix) {
    auto items = list_all(
        detail::op_get_tunnels,
        [&account](int page) {
            return fmt::format("/accounts/{}/cfd_tunnel?is_deleted=false&per_page={}&page={}",
                               detail::segment(account), tunnel_page, page);
        },
        tunnel_page, fmt::format("the tunnels of account {}", text::quoted(account)));
    if (!items) {
        return std::unexpected(items.error());
    }
    std::vector<nlohmann::json> kept;
    for (auto& item : *items) {
        if (const auto name = detail::text_member(item, "name");
            name && name->starts_with(prefix)) {
            kept.push_back(std::move(item));
        }
    }
    return kept;
}

provider::Result<std::vector<nlohmann::json>> Cloudflare::dns_records(const std::string& zone,
                                                                      const std::string& name) {
    const auto path =
        "/zones/" + detail::segment(zone) + "/dns_records?type=CNAME&name=" + detail::segment(name);
    return list_all(detail::op_get_records, detail::paged(path), detail::record_page,
                    fmt::format("the CNAME records of zone {}", text::quoted(zone)));
}

} // namespace dizazuzaviru::apply::cloudflare
