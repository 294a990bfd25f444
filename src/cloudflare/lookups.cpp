#include "cloudflare/lookups.hpp"

#include "cloudflare/detail.hpp"
#include "resources/kinds.hpp"
#include "resources/tags.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::cloudflare {
namespace {

// The name every tunnel of an installation starts with.
std::string install_prefix(std::string_view install_id) {
    return fmt::format("zizizoz-{}-", install_id);
}

} // namespace

provider::Found Cloudflare::found(const std::string& account, const nlohmann::json& tunnel,
                                  const std::optional<std::string>& install_id) {
    provider::Found out;
    out.id = account + "/" + detail::text_member(tunnel, "id").value_or("");
    out.kind = resources::Kind::tunnel;
    // Cloudflare keeps no tags: the name carries the token after the planned name.
    auto name = resources::tunnel_name_parts(detail::text_member(tunnel, "name").value_or(""));
    out.tags[std::string(resources::token_tag)] = std::move(name.token);
    if (install_id) {
        out.tags[std::string(resources::install_tag)] = *install_id;
        if (const auto prefix = install_prefix(*install_id); name.planned.starts_with(prefix)) {
            out.tags[std::string(resources::resource_tag)] =
                fmt::format("overlay-{}", name.planned.substr(prefix.size()));
        }
    }
    return out;
}

provider::Found Cloudflare::record_found(const std::string& zone, const nlohmann::json& record) {
    provider::Found out;
    out.id = zone + "/" + detail::text_member(record, "id").value_or("");
    out.kind = resources::Kind::tunnel_record;
    const auto comment = detail::text_member(record, "comment").value_or("");
    std::string_view rest = comment;
    for (;;) {
        const auto end = rest.find(';');
        const auto piece = rest.substr(0, end);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            std::string key(piece.substr(0, eq));
            if (key == "tok") {
                key = resources::token_tag;
            } else if (key == "resource") {
                key = resources::resource_tag;
            }
            out.tags[key] = std::string(piece.substr(eq + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::optional<Cloudflare> client_from(const provider::Secrets& secrets, const std::string& name,
                                      const Endpoint& endpoint) {
    const auto it = secrets.find(name);
    if (it == secrets.end()) {
        return std::nullopt;
    }
    return std::optional<Cloudflare>(std::in_place, it->second, endpoint);
}

provider::Result<std::optional<provider::Found>> probe_by_id(Cloudflare& client,
                                                             const std::string& id) {
    const auto parts = detail::split_id(id);
    if (!parts) {
        return std::optional<provider::Found>();
    }
    auto tunnel = client.tunnel(parts->first, parts->second);
    if (!tunnel) {
        return std::unexpected(tunnel.error());
    }
    if (!*tunnel) {
        return std::optional<provider::Found>();
    }
    return std::optional<provider::Found>(Cloudflare::found(parts->first, **tunnel, std::nullopt));
}

provider::Result<std::optional<provider::Found>> probe_by_name(Cloudflare& client,
                                                               const std::string& name) {
    auto accounts = client.accounts();
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    for (const auto& account : *accounts) {
        auto tunnel = client.tunnel_by_name(account, name);
        if (!tunnel) {
            return std::unexpected(tunnel.error());
        }
        if (*tunnel) {
            return std::optional<provider::Found>(
                Cloudflare::found(account, **tunnel, std::nullopt));
        }
    }
    return std::optional<provider::Found>();
}

provider::Result<std::vector<provider::Found>> list_for_install(Cloudflare& client,
                                                                const std::string& install_id) {
    auto accounts = client.accounts();
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    std::vector<provider::Found> out;
    for (const auto& account : *accounts) {
        auto tunnels = client.tunnels_with_prefix(account, install_prefix(install_id));
        if (!tunnels) {
            return std::unexpected(tunnels.error());
        }
        for (const auto& tunnel : *tunnels) {
            out.push_back(Cloudflare::found(account, tunnel, install_id));
        }
    }
    return out;
}

provider::Result<std::optional<provider::Found>> probe_record_by_id(Cloudflare& client,
                                                                    const std::string& id) {
    const auto parts = detail::split_id(id);
    if (!parts) {
        return std::optional<provider::Found>();
    }
    auto record = client.direct_record(id);
    if (!record) {
        return std::unexpected(record.error());
    }
    if (!*record) {
        return std::optional<provider::Found>();
    }
    return std::optional<provider::Found>(Cloudflare::record_found(parts->first, **record));
}

provider::Result<std::optional<provider::Found>>
probe_record_by_token(Cloudflare& client, const std::string& client_token) {
    const auto wanted =
        fmt::format("tok={}", resources::kept_token(resources::Kind::tunnel_record, client_token));
    auto zones = client.zones();
    if (!zones) {
        return std::unexpected(zones.error());
    }
    for (const auto& zone : *zones) {
        auto records =
            client.direct_records_with_comment(zone, std::string(resources::install_tag));
        if (!records) {
            return std::unexpected(records.error());
        }
        for (const auto& record : *records) {
            if (detail::text_member(record, "comment").value_or("").ends_with(wanted)) {
                return std::optional<provider::Found>(Cloudflare::record_found(zone, record));
            }
        }
    }
    return std::optional<provider::Found>();
}

provider::Result<std::vector<provider::Found>>
list_records_for_install(Cloudflare& client, const std::string& install_id) {
    const auto prefix = fmt::format("{}={};", resources::install_tag, install_id);
    auto zones = client.zones();
    if (!zones) {
        return std::unexpected(zones.error());
    }
    std::vector<provider::Found> out;
    for (const auto& zone : *zones) {
        auto records = client.direct_records_with_comment(zone, prefix);
        if (!records) {
            return std::unexpected(records.error());
        }
        // A tunnel's CNAME carries its step's owner comment too. It is found by that comment,
        // never through the host names of the tunnel's configuration, which an operator may
        // have changed since: what this installation wrote is listed while it stands.
        auto cnames = client.cnames_with_comment(zone, prefix);
        if (!cnames) {
            return std::unexpected(cnames.error());
        }
        for (const auto* list : {&*records, &*cnames}) {
            for (const auto& record : *list) {
                out.push_back(Cloudflare::record_found(zone, record));
            }
        }
    }
    return out;
}

} // namespace dizazuzaviru::apply::cloudflare
