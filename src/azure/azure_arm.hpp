#pragma once

#include "azure/azure_credentials.hpp"
#include "base/env.hpp"
#include "net/net.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::azure_arm {

// The setting that moves Resource Manager (a test's loopback fake); unset or empty means the
// public cloud's.
inline constexpr std::string_view endpoint_setting = "DIZAZUZAVIRU_AZURE_ARM_URL";
inline constexpr std::string_view public_endpoint = "https://management.azure.com";
// The resource whose tokens a whole URL outside Resource Manager is sent with.
inline constexpr std::string_view storage_resource = "https://storage.azure.com";
// The "x-ms-version" sent on every request.
inline constexpr std::string_view ms_version = "2023-11-03";

// Resource Manager's root that `endpoint_setting` names through `env` (without a trailing "/"),
// else the public one. A value that is not https (plain http to a loopback host excepted) is
// refused with a message that names the setting.
std::expected<std::string, std::string> endpoint_from(const env::Lookup& env);

// The api-version of a Resource Manager path: chosen by the namespace after the path's last
// "/providers/" (its query left out), and for Microsoft.Compute by the resource type after it,
// names compared without regard to case: Compute disks and snapshots 2024-03-02, the rest of
// Compute 2024-03-01, Network 2023-09-01, Storage 2023-05-01, ManagedIdentity 2023-01-31,
// Authorization 2022-04-01, Insights 2023-10-01, RecoveryServices 2023-04-01; any other
// namespace, or none, 2021-04-01.
std::string api_version(std::string_view path);

// A name of the shape of a version-4 UUID derived from the text: the first 16 bytes of its
// SHA-256 in lower-case hex, as 8-4-4-4-12 digits with the 13th digit "4" and the 17th "a".
// The same text always gives the same name.
std::string uuid_of(std::string_view text);

// The message of a failed reply's body: "{code}: {message}" of its "error" member (code "?"
// when it is not a text, message empty when it is not), then " (correlation {id})" when the
// member carries a non-empty "correlationId"; a body without an "error" member is written as
// compact JSON, cut to its first 400 characters.
std::string error_text(const nlohmann::json& body);

// A reply's body as the provider reads it: the text parsed as JSON (a text that is not JSON,
// the empty one included, as a JSON string holding it). For a status of 400 or more with a
// correlation id, the id is set as the "error" object's "correlationId", or a body that is null
// or a string becomes {"error": {"code": "HTTP <status>", "message": <its first 400
// characters>, "correlationId": <id>}}; any other body stays as it is.
nlohmann::json reply_body(std::uint16_t status, std::string_view correlation_id,
                          std::string_view text);

// What keeps a reply's text from being read as JSON: "an empty body", "a body that is not
// UTF-8 text", "a body that could not be read ({why})" or "a body that is not JSON ({the
// parser's description})"; none when the text is JSON.
std::optional<std::string> unreadable(std::string_view text);

// One reply: every HTTP status is one.
struct Reply {
    std::uint16_t status = 0;
    nlohmann::json body;
    // Why the body's text was not JSON (`unreadable`), so that a reader that needs a document
    // (a listing) can refuse it by name; none when it was JSON.
    std::optional<std::string> unread = std::nullopt;
};

// A request that produced no reply: no token could be had, or nothing came back.
struct Failure {
    enum class Kind { token, transport };
    Kind kind = Kind::transport;
    // "get_token({scope}): {why}" or "{method} {url}: {why}".
    std::string message;
};

// The HTTP settings of Resource Manager requests: one deadline of 120 s for the whole request,
// connection and reply included; no proxy from the environment (the client never takes one).
net::Options default_options();

// Sends Resource Manager requests through one HTTP client (its connections reused): the
// api-version of the path, a bearer token of the scope the URL belongs to, "x-ms-version" on
// every request, a body as compact JSON with its object members in sorted order. The token
// source is borrowed. Reply texts are cleaned of every secret the token source holds before
// anyone reads them.
class Client {
public:
    Client(std::string endpoint, azure_credentials::Source& credentials,
           net::Options options = default_options());

    const std::string& endpoint() const { return endpoint_; }

    // The URL of a path: a whole URL (its first four characters "http") as it is; otherwise the
    // endpoint, the path, "&" when it holds a "?" (else "?"), "api-version=" and its version.
    std::string url_of(std::string_view path) const;
    // The token scope of a URL: Resource Manager's ("<endpoint>/.default") for a URL under the
    // endpoint, Azure Storage's otherwise.
    std::string scope_of(std::string_view url) const;

    // One request of `method` ("GET", "PUT", "PATCH", "DELETE") to `path` (a Resource Manager
    // path beginning with "/", or a whole URL). `hidden` is one more secret that the reply must
    // not show back (the body's own, such as a password), none when empty. `repeat` says
    // whether the HTTP client may send it again by itself (by its method unless the caller
    // knows better: a PUT that starts something goes out once).
    std::expected<Reply, Failure> send(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::json>& body = std::nullopt,
                                       std::string_view hidden = {},
                                       net::Repeat repeat = net::Repeat::by_method);

private:
    std::string endpoint_;
    azure_credentials::Source& credentials_;
    net::Client client_;
};

} // namespace dizazuzaviru::azure_arm
