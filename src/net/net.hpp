#pragma once

#include "base/env.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dizazuzaviru::net {

// Header fields in the order they are sent or arrived; names compare without case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (any case), or none.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// An absolute http or https URL taken apart.
struct Url {
    std::string scheme;                // "http" or "https", lower case
    std::string host;                  // lower case; an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port; // only when the URL names one
    std::string path = "/";            // as written (percent escapes kept), "/" when empty
    std::string query;                 // as written, without the "?"; empty when none

    // The port in use: the named one, else 80 for http and 443 for https.
    std::uint16_t effective_port() const;
    // The host, with ":port" when the URL names a port: the form messages use.
    std::string authority() const;
    // The URL written back (without user name, password or fragment).
    std::string text() const;

    bool operator==(const Url&) const = default;
};

// Parses an absolute http or https URL. A URL that carries a user name or password is refused,
// so no credential ever travels in (or is shown from) a URL. Failures name the reason, never
// the URL's path or query.
std::expected<Url, std::string> parse_url(std::string_view text);

// Whether a host is loopback: 127.0.0.0/8, "localhost" or [::1].
bool is_loopback_host(std::string_view host);

// Checks an endpoint given as a setting (an environment variable or a test's URL): an https
// URL, or plain http to a loopback host. A refusal names the setting and quotes the value, but
// never a value with an "@" that fails to parse: it may hold a password.
std::expected<Url, std::string> check_endpoint(std::string_view setting, std::string_view value);

// The endpoint a setting names (unset or empty: `default_url`), checked as `check_endpoint`
// checks it, without trailing "/" so paths can be appended.
std::expected<std::string, std::string>
endpoint_setting(const env::Lookup& lookup, std::string_view setting, std::string_view default_url);

// Percent-encodes every byte but A-Z, a-z, 0-9, "-", "_", ".", "~" (and "/" when kept), with
// upper-case hex digits: the encoding of URL paths, queries and signed requests.
std::string percent_encode(std::string_view bytes, bool keep_slash);

// Whether a redirect or a next-page link found while talking to `configured` may be followed to
// `target`: only to the same scheme, host and port, and only over https unless that host is
// loopback.
bool may_follow(const Url& configured, const Url& target);

// The settings of one client; each client keeps its own.
struct Options {
    // Time allowed to set up a connection (TCP and TLS).
    std::chrono::milliseconds connect_timeout{std::chrono::seconds{10}};
    // Longest time without any byte moving in either direction; there is no overall limit,
    // so a large body may take as long as it takes while data keeps coming.
    std::chrono::milliseconds read_timeout{std::chrono::seconds{60}};
    // The longest one request may take, from its start to the end of its body (the time the
    // caller holds the body unread included); none for no limit. Past it the transfer is ended
    // and reading on fails with a message naming the limit.
    std::optional<std::chrono::milliseconds> deadline = std::nullopt;
    // A transfer that moves fewer than `bytes_per_second` on average over a whole `window`
    // (time paused while the caller has not read what arrived excluded) is ended with a message
    // naming the floor; a peer that trickles a byte now and then never holds a request for long.
    struct LowSpeed {
        std::uint64_t bytes_per_second = 1024;
        std::chrono::milliseconds window{std::chrono::seconds{60}};
    };
    std::optional<LowSpeed> low_speed = std::nullopt;
    // The User-Agent header; empty means the client's own ("libcurl/<version>").
    std::string user_agent;
    // Redirects followed in a row before the request fails.
    int max_redirects = 5;
    // Whether a redirect is followed, or handed back as the reply (a signed request must not
    // be replayed elsewhere: its caller reads the redirect itself).
    enum class Redirects { follow, hand_back };
    Redirects redirects = Redirects::follow;
    // Hosts besides loopback that plain http may reach (the instance and container metadata
    // services, which only speak http on link-local addresses).
    std::vector<std::string> plain_http_hosts;
};

// The bound of a request to a cloud service's API (AWS, its credential exchanges, Cloudflare):
// `options` with at most two minutes for the whole request and the low-speed floor's default
// (1024 bytes a second over 60 s) set, so that a peer that trickles its reply ends the request
// within about a minute and no peer holds a command, or the installation's lock, for longer than
// the bound. The failure names the bound it met.
Options api_bound(Options options);

// Whether a request may go out a second time without its caller knowing. libcurl sends a
// request again, on another connection, when the kept-alive connection it went out on closes
// before any byte of the reply came back; the peer may have acted on the first one and only its
// reply was lost.
enum class Repeat {
    // RFC 9110's idempotent methods (GET, HEAD, OPTIONS, PUT, DELETE) are `harmless`, every
    // other method (POST, PATCH, ...) goes out `once`.
    by_method,
    // A read, or a write whose second arrival changes nothing: it rides a kept-alive connection
    // and may be sent again on a new one when that connection turns out to be dead.
    harmless,
    // Goes out at most once, on a new connection of its own that is closed after it: a reply
    // lost after the request went out is a transport failure with `sent` set, for the caller
    // to decide on.
    once,
};

struct Request {
    std::string method = "GET";
    std::string url = {};
    Headers headers = {};
    std::string body = {};
    // When set, the final reply's status and headers must have arrived this long after the
    // request was started (redirects included), else it fails naming the bound. Its body is
    // not held to it: that is the client's own limits' business.
    std::optional<std::chrono::milliseconds> answer_within = std::nullopt;
    Repeat repeat = Repeat::by_method;
};

// A request that got no reply to hand over.
struct Failure {
    enum class Kind {
        // No status arrived: name resolution, connection, TLS, time-out, a broken reply.
        // Trying again later may help.
        transport,
        // This client refused to send it, or to follow where the reply pointed: a URL or
        // header it will not send, a redirect it will not follow, too many redirects.
        refused,
    };
    Kind kind = Kind::transport;
    // The client's description; never the URL's path or query, never a header value.
    std::string message = {};
    // Whether the request may have reached the peer: a connection stood and the request began
    // to go out before the failure (a time-out waiting for the reply, a dropped connection).
    // False when it never left (no name, no connection, no TLS session, refused here).
    bool sent = false;
};

// A reply whose status and headers have arrived and whose body has not been read yet. The body
// is pulled by the caller, so a reply of any size is held in a small buffer at a time; a gzip
// body is decoded on the way. Dropping the reply closes its connection when the body was not
// read to its end.
class Response {
public:
    struct Transfer;
    explicit Response(std::unique_ptr<Transfer> transfer);
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    int status() const;
    const Headers& headers() const;
    std::optional<std::string> header(std::string_view name) const;
    // Where this reply came from (the last URL after redirects).
    const Url& url() const;

    // Fills up to `size` bytes of the decoded body and gives how many; 0 means its end. A body
    // cut short, a broken gzip stream or an idle time-out is a failure message.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);
    // The rest of the body as text; a body longer than `limit` bytes is a failure.
    std::expected<std::string, std::string> read_text(std::size_t limit = 64u << 20);

private:
    std::unique_ptr<Transfer> transfer_;
};

// A blocking HTTP(S) client: TLS checked against the system's certificate store, proxies in
// the environment ignored, gzip asked for and decoded, redirects followed only where
// `may_follow` allows, plain http only to loopback (and `Options::plain_http_hosts`).
// Successive requests to one host reuse its connection, but for a request that goes out once
// (`Request::repeat`), which takes a new one.
class Client {
public:
    explicit Client(Options options = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // Sends the request and waits for the status and headers of the final reply. Every reply
    // with a status (4xx and 5xx included) is a Response; only a request that got none, or was
    // refused, is a Failure.
    std::expected<std::unique_ptr<Response>, Failure> send(const Request& request);

    const Options& options() const { return options_; }

private:
    struct Shared;
    Options options_;
    std::shared_ptr<Shared> shared_;
};

} // namespace dizazuzaviru::net
