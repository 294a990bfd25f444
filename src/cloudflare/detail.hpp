#pragma once

// Helpers shared by the client's sources; not for callers outside src/cloudflare.

#include "provider/provider.hpp"

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dizazuzaviru::apply::cloudflare {
class Cloudflare;
} // namespace dizazuzaviru::apply::cloudflare

namespace dizazuzaviru::apply::cloudflare::detail {

// The operation texts that name each request in failures; ids in a path kind are written {id}.
inline constexpr std::string_view op_get_zones = "cloudflare GET zones";
inline constexpr std::string_view op_get_accounts = "cloudflare GET accounts";
inline constexpr std::string_view op_get_tunnels = "cloudflare GET cfd_tunnel";
inline constexpr std::string_view op_get_tunnel = "cloudflare GET cfd_tunnel/{id}";
inline constexpr std::string_view op_post_tunnel = "cloudflare POST cfd_tunnel";
inline constexpr std::string_view op_put_configuration =
    "cloudflare PUT cfd_tunnel/{id}/configurations";
inline constexpr std::string_view op_get_configuration =
    "cloudflare GET cfd_tunnel/{id}/configurations";
inline constexpr std::string_view op_delete_connections =
    "cloudflare DELETE cfd_tunnel/{id}/connections";
inline constexpr std::string_view op_delete_tunnel = "cloudflare DELETE cfd_tunnel/{id}";
// Only for the refusal of a malformed tunnel id, made before any request.
inline constexpr std::string_view op_delete_tunnel_refused = "cloudflare DELETE cfd_tunnel";
inline constexpr std::string_view op_get_records = "cloudflare GET dns_records";
inline constexpr std::string_view op_get_record = "cloudflare GET dns_records/{id}";
inline constexpr std::string_view op_post_record = "cloudflare POST dns_records";
inline constexpr std::string_view op_delete_record = "cloudflare DELETE dns_records/{id}";

// A page of a record listing: the size asked for, and Cloudflare's own when none is.
inline constexpr std::size_t record_page = 100;
// A page of a look-up by name that asks for no size: one that comes back without "result_info"
// and holds this many is taken to have a next.
inline constexpr std::size_t name_page = 20;

// The path of a listing's page for `Cloudflare::list_all`: the first as `path` is written, a
// later one with "&page=<n>" after it.
std::function<std::string(int)> paged(std::string path);

// The text with every occurrence of the token replaced by "<token>" (an empty token masks
// nothing).
std::string masked(std::string text, std::string_view token);

// A call failure of this client: the operation text, the kind tunnel and the message.
provider::ProviderError failure(std::string_view op, std::string message);

// A value percent-encoded for a path segment or a query value, so it adds no segment or
// parameter of its own.
std::string segment(std::string_view value);

// The member's text, or none when the value is not an object or the member is not text.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key);

// The elements of an array result; anything else gives none.
std::vector<nlohmann::json> elements(const nlohmann::json& result);

// The id of the first zone of that name the token reaches, every page of the look-up
// GET /zones?name= read; none when no zone carries it.
provider::Result<std::optional<std::string>> zones_named(Cloudflare& client, std::string_view name);

// A provider id "<a>/<b>" split at its first "/"; none when it holds no "/".
std::optional<std::pair<std::string, std::string>> split_id(std::string_view id);

} // namespace dizazuzaviru::apply::cloudflare::detail
