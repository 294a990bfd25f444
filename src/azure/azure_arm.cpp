// Resource Manager requests: the URL and api-version of a path, the token scope, the headers,
// and the reply read into a JSON body with the correlation id of a failure folded in.

#include "azure/azure_arm.hpp"

#include "base/digest.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <tuple>

namespace dizazuzaviru::azure_arm {
namespace {

using nlohmann::json;

// Counted in characters, not bytes; it bounds how much of an unstructured body is quoted in an
// error.
constexpr std::size_t shown_body = 400;
// 64 MiB, the most that is read of one reply's text.
constexpr std::size_t reply_limit = std::size_t{64} << 20;

// The first `count` characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        // Steps over a lead byte and then its continuation bytes (those of the form 10xxxxxx), so
        // the cut never splits a character: one character of "éa" is two bytes.
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) {
            ++at;
        }
    }
    return std::string(text.substr(0, at));
}

// Bytes that are not UTF-8 become the replacement character; the default handler would throw from
// dump instead.
std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::expected<std::string, std::string> endpoint_from(const env::Lookup& env) {
    return net::endpoint_setting(env, endpoint_setting, public_endpoint);
}

std::string api_version(std::string_view path) {
    const auto path_only = path.substr(0, path.find('?'));
    const std::string lowered = text::lower(path_only);
    // The last match counts because an extension resource is nested under another one: a role
    // assignment below ".../providers/Microsoft.Compute/virtualMachines/v" takes the version of
    // Microsoft.Authorization, not of Compute.
    const auto providers = lowered.rfind("/providers/");
    if (providers == std::string::npos) {
        return "2021-04-01";
    }
    // 11 is the length of "/providers/". The views below point into `lowered`, which has to
    // outlive them.
    std::string_view rest = std::string_view(lowered).substr(providers + 11);
    const auto slash = rest.find('/');
    const auto name = rest.substr(0, slash);
    const auto type = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name == "microsoft.compute") {
        // Only the first segment of the type decides, so "disks/d1" counts as "disks". A path that
        // ends at the namespace has an empty type and gets the general Compute version.
        const auto resource_type = type.substr(0, type.find('/'));
        return resource_type == "disks" || resource_type == "snapshots" ? "2024-03-02"
                                                                        : "2024-03-01";
    }
    if (name == "microsoft.network") {
        return "2023-09-01";
    }
    if (name == "microsoft.storage") {
        return "2023-05-01";
    }
    if (name == "microsoft.managedidentity") {
        return "2023-01-31";
    }
    if (name == "microsoft.authorization") {
        return "2022-04-01";
    }
    if (name == "microsoft.insights") {
        return "2023-10-01";
    }
    if (name == "microsoft.recoveryservices") {
        return "2023-04-01";
    }
    return "2021-04-01";
}

std::string uuid_of(std::string_view text) {
    // The digits at offsets 12 and 16 are skipped and replaced by the fixed "4" and "a", which
    // leaves 30 digits (120 bits) of the hash. Changing the slices would give existing texts new
    // names.
    const std::string d = digest::sha256_hex(text).substr(0, 32);
    return fmt::format("{}-{}-4{}-a{}-{}", d.substr(0, 8), d.substr(8, 4), d.substr(13, 3),
                       d.substr(17, 3), d.substr(20, 12));
}

std::string error_text(const json& body) {
    if (body.is_object() && body.contains("error")) {
        const json& error = body["error"];
        std::string code = "?";
        std::string message;
        std::string correlation;
        // An "error" that is no object, such as a plain string, leaves the defaults and reads as
        // "?: ".
        if (error.is_object()) {
            if (const auto it = error.find("code"); it != error.end() && it->is_string()) {
                code = it->get<std::string>();
            }
            if (const auto it = error.find("message"); it != error.end() && it->is_string()) {
                message = it->get<std::string>();
            }
            if (const auto it = error.find("correlationId"); it != error.end() && it->is_string()) {
                correlation = it->get<std::string>();
            }
        }
        auto out = fmt::format("{}: {}", code, message);
        if (!correlation.empty()) {
            out += fmt::format(" (correlation {})", correlation);
        }
        return out;
    }
    return first_characters(compact(body), shown_body);
}

std::optional<std::string> unreadable(std::string_view text) {
    if (text::trim(text).empty()) {
        return std::string("an empty body");
    }
    // Checked before the parser runs, so that bad encoding gets its own wording instead of a
    // parser message.
    if (!text::is_utf8(text)) {
        return std::string("a body that is not UTF-8 text");
    }
    if (json::accept(text)) {
        return std::nullopt;
    }
    try {
        // Only for the parser's description: the text was not accepted.
        std::ignore = json::parse(text);
    } catch (const json::exception& e) {
        return fmt::format("a body that is not JSON ({})", e.what());
    }
    return std::string("a body that is not JSON");
}

json reply_body(std::uint16_t status, std::string_view correlation_id, std::string_view text) {
    // The last argument turns exceptions off: text that is not JSON comes back as a discarded
    // value, which is then replaced by a string holding the text.
    json body = json::parse(text, nullptr, false);
    if (body.is_discarded()) {
        body = std::string(text);
    }
    if (status < 400 || correlation_id.empty()) {
        return body;
    }
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
        // Overwrites an id the service may have put there itself; error_text reads it back from
        // this member.
        body["error"]["correlationId"] = correlation_id;
    } else if (body.is_null() || body.is_string()) {
        // A 502 whose text is "Bad gateway" becomes code "HTTP 502" with that text as message. A
        // JSON null gives an empty message. Arrays, numbers and objects without an "error" object
        // pass through without the id.
        const std::string message =
            body.is_string() ? first_characters(body.get<std::string>(), shown_body) : "";
        body = json{{"error",
                     {{"code", fmt::format("HTTP {}", status)},
                      {"message", message},
                      {"correlationId", correlation_id}}}};
    }
    return body;
}

net::Options default_options() {
    net::Options options;
    options.connect_timeout = std::chrono::seconds{30};
    // The whole request, connection and reply included, is bounded by the deadline alone.
    options.read_timeout = std::chrono::seconds{120};
    options.deadline = std::chrono::seconds{120};
    // A request carries a bearer token: it is sent to the host it names and nowhere else.
    options.redirects = net::Options::Redirects::hand_back;
    return options;
}

Client::Client(std::string endpoint, azure_credentials::Source& credentials, net::Options options)
    : endpoint_(std::move(endpoint)), credentials_(credentials), client_(std::move(options)) {}

// A whole URL gets no api-version added, so it must bring its own if it needs one. The path
// "/subscriptions/s?x=1" is continued with "&api-version=2021-04-01".
std::string Client::url_of(std::string_view path) const {
    if (path.substr(0, 4) == "http") {
        return std::string(path);
    }
    return fmt::format("{}{}{}api-version={}", endpoint_, path,
                       path.find('?') == std::string_view::npos ? "?" : "&", api_version(path));
}

std::string Client::scope_of(std::string_view url) const {
    if (url.starts_with(endpoint_)) {
        return endpoint_ + "/.default";
    }
    return std::string(storage_resource) + "/.default";
}

// Gets a token for the URL's scope, sends once through the shared client and cleans the text that
// came back. Only a missing token or a failed transport is a Failure; a 404 or 500 is a Reply, so
// callers must look at the status.
std::expected<Reply, Failure> Client::send(std::string_view method, std::string_view path,
                                           const std::optional<json>& body, std::string_view hidden,
                                           net::Repeat repeat) {
    const std::string url = url_of(path);
    const std::string scope = scope_of(url);
    // Held by reference and applied after the token call: the sign-in chain adds secrets while it
    // resolves, and an error text may quote them.
    const auto& secrets = credentials_.secrets();
    auto token = credentials_.token(scope);
    if (!token) {
        return std::unexpected(
            Failure{Failure::Kind::token,
                    secrets.apply(fmt::format("get_token({}): {}", scope, token.error()))});
    }
    net::Request request{.method = std::string(method), .url = url, .repeat = repeat};
    request.headers.emplace_back("Authorization", "Bearer " + token->value);
    request.headers.emplace_back("x-ms-version", std::string(ms_version));
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = compact(*body);
    }
    // A redactor of this call alone, which adds the token and the caller's hidden value to the
    // known secrets. It is filled before the request goes out, so that every later text, transport
    // errors included, can pass through it.
    aws_redact::Redactor hide;
    hide.add(secrets);
    hide.add(token->value);
    hide.add(hidden);
    auto sent = client_.send(request);
    if (!sent) {
        return std::unexpected(
            Failure{Failure::Kind::transport,
                    hide.apply(fmt::format("{} {}: {}", method, url, sent.error().message))});
    }
    auto& reply = **sent;
    // Read before the body, so that the status and correlation id survive when reading the text
    // fails.
    const auto status = static_cast<std::uint16_t>(reply.status());
    const std::string correlation =
        hide.apply(reply.header("x-ms-correlation-request-id").value_or(""));
    auto text = reply.read_text(reply_limit);
    if (!text) {
        // The status arrived; a body that cannot be read as text is taken as none.
        return Reply{status, reply_body(status, correlation, ""),
                     fmt::format("a body that could not be read ({})", hide.apply(text.error()))};
    }
    // Such text is dropped, not quoted: the body is built as if it were empty, and the reason says
    // why.
    if (!text::is_utf8(*text)) {
        return Reply{status, reply_body(status, correlation, ""), unreadable(*text)};
    }
    // Cleaned before parsing, because the parser's description can quote part of its input. The
    // body and the reason are both made from the cleaned text.
    auto shown = hide.apply(*text);
    auto why = unreadable(shown);
    return Reply{status, reply_body(status, correlation, shown), std::move(why)};
}

} // namespace dizazuzaviru::azure_arm
