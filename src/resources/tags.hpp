#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

struct Step;

// The ownership tags the engine puts on every resource it creates or adopts. Teardown, census
// and the rollback of a failed step find this installation's resources by them, so their keys
// never change.
inline constexpr std::string_view install_tag = "dizazuzaviru:install";
inline constexpr std::string_view resource_tag = "dizazuzaviru:resource";
inline constexpr std::string_view token_tag = "dizazuzaviru:token";
// Added for a step an overlay brought; its value is the overlay's name.
inline constexpr std::string_view overlay_tag = "dizazuzaviru:overlay";

// The tags the ZizizOZ executable puts on a shape c tenant's instance: the system key and the
// tenant key it was given. A tenant whose create stopped before the executable wrote its journal
// is found by them.
inline constexpr std::string_view tenant_system_tag = "zizizoz:system";
inline constexpr std::string_view tenant_key_tag = "zizizoz:tenant";

// Tag key to value, walked in ascending key order.
using Tags = std::map<std::string, std::string>;

// Exactly the three ownership tags: the install id, the step id and the step's client token
// (an empty token still gives its entry). Never fails.
Tags tags(std::string_view install_id, std::string_view step_id, std::string_view client_token);

// The tags of one step as the engine hands them to a provider: the three ownership tags, and
// "dizazuzaviru:overlay" when the step's "overlay" parameter is a text.
Tags step_tags(std::string_view install_id, const Step& step, std::string_view client_token);

// The most characters a Cloudflare DNS record's comment may hold on most plans; an owner
// comment is always made to fit.
inline constexpr std::size_t owner_comment_limit = 100;

// The last 12 characters of a client token (the whole token when it is shorter): the part an
// owner comment carries.
std::string token_tail(std::string_view client_token);

// The owner comment a Cloudflare DNS record of this tool carries, from a step's tags:
// "dizazuzaviru:install=<install>;resource=<step>;tok=<token tail>", a missing tag giving the
// empty text. When that would pass `owner_comment_limit`, the step part becomes "~" and the
// first hex digits of the step id's SHA-256 (eight, fewer down to four when even that does not
// fit), so the install and the token tail, which the listings and the probe by token read
// back, stay whole. Longer than the limit only for an install id of more than 47 characters,
// which no plan makes. Nothing else (never the API token) enters it.
std::string owner_comment(const Tags& tags);

// The name a tunnel is made under: its planned name, "_" and the tail of the step's client token
// (`token_tail`), so that what stands under the planned name alone, or under another token's
// tail, is never taken for the step's. Planned names hold only a-z, 0-9 and '-', so the first "_"
// parts the two; Cloudflare takes "_" in a tunnel's name and documents no limit on its length. A
// plan written before tunnels carried a token of their own gave the step its planned name as its
// token: with that token, or none, the tunnel is made under the planned name alone, as it was.
std::string tunnel_name(std::string_view planned, std::string_view client_token);

// What a tunnel's name says of it: the planned name and the token it carries, parted at its first
// "_". A name without one carries itself whole as its token (the tunnel of a plan written before
// tunnels carried a token of their own, or anyone's tunnel).
struct TunnelName {
    std::string planned;
    std::string token;

    bool operator==(const TunnelName&) const = default;
};
TunnelName tunnel_name_parts(std::string_view name);

// Whether the resource fact an owner comment gave back names this step: the step id itself, or
// the short form `owner_comment` wrote for it.
bool owner_resource_names(std::string_view resource, std::string_view step_id);

// Whose ownership tags a standing resource carries when they are not the ones `ours` holds (the
// tags an adoption of it would write): the install id of another installation, or this one's
// under another client token (another store's installation of the id). None when `carried`
// holds no install tag, or this installation's with this token. A resource that carries
// another's is used as it stands: nothing of those tags is written over or removed.
std::optional<std::string> other_owner(const Tags& carried, const Tags& ours);

// Whether the release of this installation's tag `key` = `ours` takes off the value `carried`
// that the resource holds under that key: only that very value, but for the overlay's tag, whose
// name a release does not know and gives as the empty text, which goes whatever it carries.
bool release_takes(std::string_view key, std::string_view ours, std::string_view carried);

} // namespace dizazuzaviru::apply::resources
