#pragma once

#include "base/env.hpp"
#include "net/net.hpp"
#include "provider/provider.hpp"
#include "resources/tags.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dizazuzaviru::apply::cloudflare {

// The setting that moves the API root (a test's loopback fake); unset or empty means the public
// API. Plain http is accepted only for a loopback host.
inline constexpr std::string_view endpoint_setting = "DIZAZUZAVIRU_CLOUDFLARE_API_URL";
// The public Cloudflare API v4 root.
inline constexpr std::string_view public_api_root = "https://api.cloudflare.com/client/v4";
// The domain under which Cloudflare serves tunnels: a tunnel's canonical host name is its id, a
// dot and this domain.
inline constexpr std::string_view tunnel_domain = "cfargotunnel.com";
// The most pages one listing is read to: past it the listing is broken or hostile, and fails
// rather than being walked without end.
inline constexpr int max_listing_pages = 100;

// Where the client sends its requests: the API root every request path is appended to (no
// trailing "/"), and the host (with its port, when the root names one) that messages name.
struct Endpoint {
    std::string root;
    std::string host;

    bool operator==(const Endpoint&) const = default;
};

// The public API: root "https://api.cloudflare.com/client/v4", host "api.cloudflare.com".
Endpoint public_endpoint();

// The endpoint `DIZAZUZAVIRU_CLOUDFLARE_API_URL` names through `env`, else the public API. A
// value that is not an https URL (plain http to a loopback host excepted) is refused as an
// unavailable provider, with a message that names the setting and quotes the value.
provider::Result<Endpoint> endpoint_from(const env::Lookup& env);

// The settings of the client's HTTPS connection: 15 s to connect, 60 s without data, the bound
// of every cloud API request (`net::api_bound`), the user agent "dizazuzaviru/1.0.4"; redirects
// only to the same host.
net::Options client_settings();

// The text that sums up a reply's errors: each element of its "errors" array as its "code" (0
// when absent or not an integer), a blank and its "message" (empty when not text), joined by
// "; " in reply order; "no error text in the reply" when there are none.
std::string reply_errors(const nlohmann::json& reply);

// The owner comment a DNS record of this tool carries, from a step's tags
// (`resources::owner_comment`: within Cloudflare's 100 characters, the step part shortened to a
// hash when the whole would not fit). Nothing else (never the API token) enters it.
std::string owner_comment(const resources::Tags& tags);

// What a 2xx reply's "result" must be for the operation that asked: an object holding `member`
// as text, and, when `text` is set, as that very text (a GET by id names the id it asked for).
// `what` names it in a failure ("the tunnel \"<id>\"").
struct Wanted {
    std::string what;
    std::string member = "id";
    std::optional<std::string> text = std::nullopt;
};

// The client of one Cloudflare API token. Every operation is a fixed sequence of blocking
// requests on the calling thread, none retried, and nothing is cached between operations.
//
// Every failure is `ProviderError::Call` with the kind tunnel (for DNS record requests too) and
// an operation text "cloudflare <method> <path kind>" ("cloudflare GET zones", "cloudflare
// DELETE dns_records/{id}"). The token travels only in the Authorization header: wherever it
// appears in a failure's text (a transport error, an error reply that echoes it) it reads
// "<token>".
class Cloudflare {
public:
    // Keeps the token exactly as given; makes no request and cannot fail.
    explicit Cloudflare(std::string token, Endpoint endpoint = public_endpoint(),
                        net::Options options = client_settings());
    Cloudflare(Cloudflare&&) noexcept = default;
    Cloudflare& operator=(Cloudflare&&) noexcept = default;

    const Endpoint& endpoint() const { return endpoint_; }

    // One request: the API root followed by `path` (which begins with "/" and carries its query
    // already encoded), Bearer authentication, "Content-Type: application/json", the body (when
    // given) as compact JSON with sorted keys. Returns the reply's "result" (null when it has
    // none); a GET answered 404 in Cloudflare's own envelope ("success" false, its errors) is
    // null, no failure. Failure texts:
    //   no reply:                "<host>: <the transport error>"
    //   a GET's 404 otherwise:   "HTTP 404 from <host>: the reply is <what it is>, not
    //                            Cloudflare's not-found answer; nothing was read from it"
    //   status outside 2xx:      "HTTP <status> from <host>: <reply_errors of the body>"
    //   2xx that is not JSON:    "HTTP <status>: not JSON: <the parser's description>"
    //   2xx without success true: reply_errors of the reply alone, or, when it names no error,
    //                            "HTTP <status>: the reply holds no result (...)".
    //   2xx whose result is not `wanted`: "the reply (HTTP <status>) could not be read: <what
    //                            it holds>, not <wanted.what>; nothing was read from it".
    // A reply is read here once, and only the service's own not-found answer (a GET answered
    // 404 in its envelope) says that nothing stands: a success reply that holds nothing fails, as
    // an error reply does, so that no caller takes it for "gone".
    provider::Result<nlohmann::json> call(std::string_view op, std::string_view method,
                                          std::string_view path,
                                          const std::optional<nlohmann::json>& body = std::nullopt,
                                          const std::optional<Wanted>& wanted = std::nullopt);
    // A listing read page by page to its end: the GET of `path_of(1)`, then of `path_of(n)` for
    // each further page the reply's "result_info" names (n below its "total_pages"; without
    // that, n times its "per_page" below its "total_count"; without either, a page holding
    // `page_size` items or more is followed by another). Every listing and every look-up by name
    // or by a filter reads through here, a look-up of one name too: a first page may come back
    // empty with what was asked for on a later one, and a look-up that stopped there would make
    // a second of what stands. Each page is a GET as `call` sends it, whose result must be a
    // list: a 2xx reply whose result is not one (missing, null, an object) holds no listing and
    // fails, "HTTP <status>: the result is <what it is>, not a list; nothing was read from it",
    // so that no unreadable page is ever read as an empty one. A page that fails, a later page
    // answered 404, a page whose "result_info" names another page than the one asked for, and a
    // listing past `max_listing_pages` pages fail the whole listing (`what` names it in that
    // last failure), so that what earlier pages gave is never handed out as all there is. A
    // first page answered 404 is an empty listing, as `call` reads a GET answered 404.
    provider::Result<std::vector<nlohmann::json>>
    list_all(std::string_view op, const std::function<std::string(int page)>& path_of,
             std::size_t page_size, std::string_view what);

    // The ids of the zones the token reaches, every page (50 a page), in reply order.
    provider::Result<std::vector<std::string>> zones();
    // The id of the zone an overlay names. Cloudflare's zone ids are bare hex, so a text with a
    // dot is a zone's name, looked up with GET /zones?name= (trailing dots dropped; every page,
    // `list_all`); any other text is taken as the id and asks nothing. A name that no zone of the
    // token carries is refused, so nothing is ever written to a zone that was not found.
    provider::Result<std::string> zone_id(const std::string& zone);
    // The ids of the accounts the token reaches, every page (50 a page), in reply order.
    provider::Result<std::vector<std::string>> accounts();

    // Tunnels. A tunnel's provider id is "<account>/<tunnel id>".

    // Finds the account's live tunnel that an earlier create of this step made, or makes it
    // (with a fresh 32-byte secret that is sent once and kept nowhere), sets its ingress to
    // `hostname` -> `service` with everything else answered 404, and points `hostname` at it with
    // a proxied CNAME in `zone` whose comment is the owner comment of `tags`. The tunnel is made
    // under `resources::tunnel_name` of `name` (the planned name) and the client token of `tags`,
    // and found again under that name alone: a tunnel standing under the planned name without
    // the token's tail is not this step's (an operator's, or another store's of a plan written
    // before tunnels carried a token of their own) and fails the create, "tunnel "<name>" already
    // exists and is not this installation's (...); nothing was written into it ...", before
    // anything is written. A CNAME of the host name that points elsewhere is never overwritten:
    // the create fails naming it, after the tunnel was made and configured (a re-run finds the
    // tunnel by its name). Returns the tunnel's provider id. After the tunnel itself, the create
    // is `route_tunnel`.
    provider::Result<std::string> create_tunnel(const std::string& account, const std::string& zone,
                                                const std::string& name,
                                                const std::string& hostname,
                                                const std::string& service,
                                                const resources::Tags& tags);
    // The writes that follow a tunnel's making, each safe to repeat: its ingress set to
    // `hostname` -> `service` with everything else answered 404 (whatever it held is replaced),
    // and `hostname` pointed at it by a proxied CNAME in `zone` with the owner comment of `tags`
    // unless a CNAME of that name already points at it. A CNAME of that name that points
    // elsewhere is never overwritten. A tunnel found standing from a create that stopped before
    // these is finished by them.
    provider::Result<void> route_tunnel(const std::string& account, const std::string& tunnel_id,
                                        const std::string& zone, const std::string& hostname,
                                        const std::string& service, const resources::Tags& tags);
    // Removes the CNAME records of the host names its configuration names that point at it
    // (records of those names that point elsewhere stay), its connections and the tunnel. A
    // configuration reply that names neither the tunnel nor a "config" fails the delete before
    // anything is removed. A tunnel that is gone, or marked deleted,
    // is success after one request; an id without "/" is refused before any request.
    provider::Result<void> delete_tunnel(const std::string& id);
    // The tunnel object; none when the service answers that it does not exist (404) or it is
    // marked deleted. A success reply that holds no object naming this tunnel is the failure.
    provider::Result<std::optional<nlohmann::json>> tunnel(const std::string& account,
                                                           const std::string& tunnel_id);
    // The account's first live tunnel of exactly that name, every page of the look-up read
    // (`list_all`, 100 a page); none when there is none.
    provider::Result<std::optional<nlohmann::json>> tunnel_by_name(const std::string& account,
                                                                   const std::string& name);
    // Every live tunnel of the account whose name starts with `prefix`, in reply order, read
    // page by page (100 a page) to the end (`list_all`).
    provider::Result<std::vector<nlohmann::json>> tunnels_with_prefix(const std::string& account,
                                                                      const std::string& prefix);
    // The zone's CNAME records of that name (reply order, every page).
    provider::Result<std::vector<nlohmann::json>> dns_records(const std::string& zone,
                                                              const std::string& name);

    // Direct DNS records: unproxied A records. A record's provider id is "<zone>/<record id>".

    // Returns the record of `name` in `zone` that carries the owner comment of `tags` (even when
    // its address differs from `content`), else makes it. A record of that name without this
    // comment is never overwritten: the create fails naming its content.
    provider::Result<std::string> create_direct_record(const std::string& zone,
                                                       const std::string& name,
                                                       const std::string& content,
                                                       std::uint64_t ttl,
                                                       const resources::Tags& tags);
    // Deletes the record the id names; a record that is gone is success after one request; an
    // id without "/" is refused before any request. The id must come from this installation's
    // state or owner-comment listings: the record's comment is not read again here.
    provider::Result<void> delete_direct_record(const std::string& id);
    // The record object; none when the id holds no "/" (no request) or the service answers that
    // there is no such record (404). A success reply that holds no object naming this record is
    // the failure.
    provider::Result<std::optional<nlohmann::json>> direct_record(const std::string& id);
    // The zone's unproxied A records whose comment starts with `prefix` (reply order, every page
    // of 100).
    provider::Result<std::vector<nlohmann::json>>
    direct_records_with_comment(const std::string& zone, const std::string& prefix);
    // The zone's CNAME records whose comment starts with `prefix` (reply order, every page of
    // 100): a tunnel's records, found by the owner comment they were written with whatever the
    // tunnel's configuration names now.
    provider::Result<std::vector<nlohmann::json>> cnames_with_comment(const std::string& zone,
                                                                      const std::string& prefix);

    // A tunnel as a provider result: id "<account>/<tunnel id>", kind tunnel, the tag
    // "dizazuzaviru:token" = the token its name carries (`resources::tunnel_name_parts`: the tail
    // after its first "_", or the whole name without one); with an install id also
    // "dizazuzaviru:install" and, for a planned name "zizizoz-<install>-<rest>",
    // "dizazuzaviru:resource" = "overlay-<rest>".
    static provider::Found found(const std::string& account, const nlohmann::json& tunnel,
                                 const std::optional<std::string>& install_id);
    // A record as a provider result: id "<zone>/<record id>", kind tunnel-record, tags read back
    // from its comment ("tok" -> "dizazuzaviru:token", "resource" -> "dizazuzaviru:resource",
    // other keys as written; pieces without "=" skipped; a later piece wins).
    static provider::Found record_found(const std::string& zone, const nlohmann::json& record);

private:
    // What a successful request gave: its status (0 for a GET answered 404), the reply's
    // "result" (null when it has none) and its "result_info" (null when it has none).
    struct Answer {
        int status = 0;
        nlohmann::json result;
        nlohmann::json info;
    };
    // `call`, giving the whole answer.
    provider::Result<Answer> exchange(std::string_view op, std::string_view method,
                                      std::string_view path,
                                      const std::optional<nlohmann::json>& body,
                                      const std::optional<Wanted>& wanted = std::nullopt);
    // The page's items, or the failure of a page answered with a result that is not a list.
    static provider::Result<std::vector<nlohmann::json>> items_of(std::string_view op,
                                                                  const Answer& answer);

    std::string token_;
    Endpoint endpoint_;
    net::Client client_;
};

} // namespace dizazuzaviru::apply::cloudflare
