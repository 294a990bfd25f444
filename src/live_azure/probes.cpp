// Finding resources again: by client token before a create, by provider id for a step already
// made, by a tag for a rollback, and by the installation's tag for census and teardown. Azure
// resources through the subscription's two tag listings; tunnels and direct records through
// the Cloudflare client.

#include "cloudflare/cloudflare.hpp"
#include "cloudflare/ingress.hpp"
#include "cloudflare/lookups.hpp"
#include "live_azure/live_azure.hpp"
#include "resources/tags.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using resources::Kind;

// The note list_by_tag stores in unread_notes_ when cloudflare_.unread says some ingress went
// unread. It goes beside a successful result, so a listing without tunnels is not taken as proof
// that there are none.
constexpr std::string_view unread_tunnels = "tunnel: not read (no Cloudflare API token given; "
                                            "pass --answers <needs.json> with the overlay's "
                                            "secret)";

// The kinds the subscription's resource listing reports, by ARM type in small letters: a
// vault and its backup policies both stand for the backup-policy step.
std::optional<Kind> kind_of_type(const std::string& type) {
    // Names are compared whole with the lowered type, so each must be written in small letters;
    // one capital here would keep that entry from ever matching. A type missing from the table is
    // dropped by list_tag, so a new kind is found by tag only once it has a row.
    static const std::pair<std::string_view, Kind> table[] = {
        {"microsoft.compute/disks", Kind::data_disk},
        {"microsoft.compute/virtualmachines", Kind::virtual_machine},
        {"microsoft.network/virtualnetworks", Kind::virtual_network},
        {"microsoft.network/networksecuritygroups", Kind::network_security_group},
        {"microsoft.network/publicipaddresses", Kind::public_ip},
        {"microsoft.network/networkinterfaces", Kind::network_interface},
        {"microsoft.network/privateendpoints", Kind::private_endpoint},
        {"microsoft.storage/storageaccounts", Kind::storage_account},
        {"microsoft.managedidentity/userassignedidentities", Kind::managed_identity},
        {"microsoft.recoveryservices/vaults", Kind::backup_policy},
        {"microsoft.recoveryservices/vaults/backuppolicies", Kind::backup_policy},
        {"microsoft.resources/resourcegroups", Kind::resource_group},
    };
    // Resource Manager types are case-insensitive, so letter case is levelled first:
    // "Microsoft.Compute/disks" becomes "microsoft.compute/disks" and gives data_disk. Only A to Z
    // are changed, whatever the locale.
    std::string lowered;
    for (const char c : type) {
        lowered += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const auto& [name, kind] : table) {
        if (lowered == name) {
            return kind;
        }
    }
    return std::nullopt;
}

std::string id_of(const json& entry) {
    if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) {
        return entry["id"].get<std::string>();
    }
    return {};
}

// The first subnet's id of a network as read, when it has one.
std::optional<std::string> first_subnet(const json& network) {
    // The type is tested before each lookup because the JSON library's value() throws on anything
    // but an object.
    if (!network.is_object() || !network.contains("properties")
        || !network["properties"].is_object()) {
        return std::nullopt;
    }
    // A missing "subnets" becomes a null, which the array test below turns into none. The
    // reference keeps the temporary alive to the end of the function.
    const json& subnets = network["properties"].value("subnets", json());
    if (!subnets.is_array() || subnets.empty()) {
        return std::nullopt;
    }
    // Only element 0 counts: if it has no text id the answer is none, even when a later subnet has
    // one.
    const json& first = subnets[0];
    if (first.is_object() && first.contains("id") && first["id"].is_string()) {
        return first["id"].get<std::string>();
    }
    return std::nullopt;
}

// A failure of the listings of the whole subscription: about no resource group, nor any one
// kind, and named for what it was about.
ProviderError subscription_wide(ProviderError error) {
    // Only the Call alternative has an about field; an error of another alternative, such as an
    // unavailable provider, passes through unchanged.
    if (auto* call = std::get_if<ProviderError::Call>(&error.value)) {
        call->about = "subscription";
    }
    return error;
}

} // namespace

// Gathers both listings into one vector and returns it only when every read succeeded; an error at
// any point drops what was gathered, so callers never take a partial result for the whole.
Result<std::vector<Found>> LiveAzure::list_tag(std::string_view key, std::string_view value) {
    const auto filter = tag_filter(key, value);
    std::vector<Found> out;
    // The false round reads "/subscriptions/<id>/resources", the true round
    // "/subscriptions/<id>/resourcegroups", both with the same filter. Resources therefore come
    // before groups in the result.
    for (const bool groups : {false, true}) {
        const auto path = fmt::format("/subscriptions/{}/{}?$filter={}", subscription_,
                                      groups ? "resourcegroups" : "resources", filter);
        // With Missing::fails a 404 on the first page is an error rather than none, so a
        // successful result holds a vector and is dereferenced twice below without a further test.
        auto listed = list_pages(
            path, Missing::fails,
            [](const Reply& reply) {
                return subscription_wide(
                    reply_err("Resources.list", Kind::resource_group, reply.body));
            },
            [groups](const std::string& reason) {
                return subscription_wide(
                    call_err("Resources.list", Kind::resource_group,
                             fmt::format("{}, not a listing of the subscription's {}; nothing "
                                         "was read from it",
                                         reason, groups ? "resource groups" : "resources")));
            });
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        for (const auto& entry : **listed) {
            Kind kind = Kind::resource_group;
            if (!groups) {
                // An entry whose type is absent or not text cannot be given a kind, so it is
                // skipped without failing the listing. Entries of the group round need no type,
                // since that listing holds nothing else.
                if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string()) {
                    continue;
                }
                const auto known = kind_of_type(entry["type"].get<std::string>());
                if (!known) {
                    continue;
                }
                kind = *known;
            }
            auto id = id_of(entry);
            // The listing names the network itself, while its recorded id is that of its first
            // subnet, so one more GET per network turns ".../virtualNetworks/n" into
            // ".../virtualNetworks/n/subnets/a". A network that is gone by then, or has no subnet,
            // keeps its own id; a failed read fails the whole listing.
            if (kind == Kind::virtual_network) {
                auto network = get(Kind::virtual_network, id);
                if (!network) {
                    return std::unexpected(std::move(network.error()));
                }
                if (*network) {
                    if (auto subnet = first_subnet(**network)) {
                        id = std::move(*subnet);
                    }
                }
            }
            out.push_back(Found{std::move(id), kind, tags_of(entry)});
        }
    }
    return out;
}

Result<std::optional<Found>> LiveAzure::probe_by_token(Kind kind, const std::string& client_token) {
    // These kinds get none without a request, so none here does not show that no such resource
    // stands.
    if (kind == Kind::blob_container || kind == Kind::role_assignment || kind == Kind::vm_ready) {
        return std::optional<Found>();
    }
    if (kind == Kind::tunnel || kind == Kind::tunnel_record) {
        // A tunnel step's client token is its tunnel's name.
        return cloudflare::probe_ingress_by_token(secrets_, env_, cloudflare_, kind, client_token);
    }
    auto listed = list_tag(resources::token_tag, client_token);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    // One token may match entries of several kinds, so the kind decides, and the first match in
    // listing order wins. For backup_policy that may be a vault or a policy, since both types map
    // to it.
    for (auto& found : *listed) {
        if (found.kind == kind) {
            return std::optional<Found>(std::move(found));
        }
    }
    return std::optional<Found>();
}

Result<std::optional<Found>> LiveAzure::probe_by_id(Kind kind, const std::string& id) {
    if (kind == Kind::vm_ready) {
        return probe_ready(id);
    }
    if (kind == Kind::tunnel || kind == Kind::tunnel_record) {
        // A recorded tunnel or record cannot be checked without the token: saying it is gone
        // would make the engine create it again.
        return cloudflare::probe_ingress_by_id(secrets_, env_, cloudflare_, kind, id,
                                               call_err(kind == Kind::tunnel
                                                            ? "cloudflare GET cfd_tunnel/{id}"
                                                            : "cloudflare GET dns_records/{id}",
                                                        kind, std::string(no_cloudflare_token)));
    }
    std::string path = id;
    if (kind == Kind::virtual_network) {
        // The network's provider id is its first subnet's.
        path = id.substr(0, id.find("/subnets/"));
    }
    auto read = get(kind, path);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    // None comes only from Resource Manager's own not-found; any other refusal has already
    // returned as an error, so a caller may read none as gone.
    if (!*read) {
        return std::optional<Found>();
    }
    // The id is handed back as it was given, not as trimmed for the read, so it still equals the
    // recorded one.
    return std::optional<Found>(Found{id, kind, tags_of(**read)});
}

Result<std::vector<Found>> LiveAzure::probe_by_tag(Kind kind, const std::string& key,
                                                   const std::string& value) {
    // The kinds named here answer with an empty success and send nothing; the rest pay for both
    // subscription listings and are then filtered by kind.
    switch (kind) {
    case Kind::volume_attachment:
    case Kind::address_association:
    case Kind::box_ready:
    case Kind::blob_container:
    case Kind::role_assignment:
    case Kind::vm_ready:
    case Kind::tenant:
    case Kind::tenant_vm:
    case Kind::certificate_issued:
    case Kind::post_install:
    case Kind::vm_post_install:
    case Kind::overlay_user_data:
    case Kind::bucket_copy:
        return std::vector<Found>{};
    default:
        break;
    }
    auto listed = list_tag(key, value);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    std::vector<Found> out;
    for (auto& found : *listed) {
        if (found.kind == kind) {
            out.push_back(std::move(found));
        }
    }
    return out;
}

Result<std::vector<Found>> LiveAzure::list_by_tag(const std::string& install_id) {
    auto listed = list_tag(resources::install_tag, install_id);
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    // All three reads come before unread_notes_ is touched, so a failure in any of them returns
    // with the notes of the last successful listing intact.
    auto tunnels = cloudflare::list_ingress(secrets_, env_, cloudflare_, Kind::tunnel, install_id);
    if (!tunnels) {
        return std::unexpected(std::move(tunnels.error()));
    }
    auto records =
        cloudflare::list_ingress(secrets_, env_, cloudflare_, Kind::tunnel_record, install_id);
    if (!records) {
        return std::unexpected(std::move(records.error()));
    }
    auto out = std::move(*listed);
    // The elements are moved, leaving tunnels and records with emptied entries that must not be
    // read afterwards. The order is Azure resources, tunnels, then records.
    out.insert(out.end(), std::make_move_iterator(tunnels->begin()),
               std::make_move_iterator(tunnels->end()));
    out.insert(out.end(), std::make_move_iterator(records->begin()),
               std::make_move_iterator(records->end()));
    // Both branches replace the notes whole, so a note from an earlier listing does not outlive
    // one that read everything.
    if (cloudflare_.unread(secrets_)) {
        unread_notes_ = {std::string(unread_tunnels)};
    } else {
        unread_notes_.clear();
    }
    return out;
}

Result<std::optional<std::string>> LiveAzure::address_of(Kind kind, const std::string& id) {
    if (kind != Kind::public_ip) {
        return std::nullopt;
    }
    auto found = get(Kind::public_ip, id);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    // A public IP that is gone, a reply of another shape and an address not yet assigned all give
    // none; only a failed read is an error.
    if (!*found || !(*found)->is_object()) {
        return std::nullopt;
    }
    const auto properties = (*found)->find("properties");
    if (properties == (*found)->end() || !properties->is_object()) {
        return std::nullopt;
    }
    const auto address = properties->find("ipAddress");
    if (address == properties->end() || !address->is_string()) {
        return std::nullopt;
    }
    auto text = address->get<std::string>();
    // An empty text counts as no address, so a caller given a value has a non-empty one.
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// A resource's tags as read: the members of its "tags" whose values are texts.
resources::Tags tags_of(const json& resource) {
    // Missing or null "tags" give an empty set, not a failure. From {"a": "x", "b": 1} only a is
    // kept.
    resources::Tags out;
    if (resource.is_object() && resource.contains("tags") && resource["tags"].is_object()) {
        for (const auto& [key, value] : resource["tags"].items()) {
            if (value.is_string()) {
                out[key] = value.get<std::string>();
            }
        }
    }
    return out;
}

} // namespace dizazuzaviru::apply::live_azure
