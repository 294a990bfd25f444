#include "cloudflare/cloudflare.hpp"

#include "base/text.hpp"
#include "cloudflare/detail.hpp"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dizazuzaviru::apply::cloudflare {
namespace {

// No reply of the API comes near this; a body past it is a broken or hostile peer.
constexpr std::size_t reply_limit = std::size_t{16} << 20;

} // namespace

namespace detail {

std::string masked(std::string text, std::string_view token) {
    if (token.empty()) {
        return text;
    }
    constexpr std::string_view mark = "<token>";
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
        out.append(text, from, at - from);
        out.append(mark);
        from = at + token.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

provider::ProviderError failure(std::string_view op, std::string message) {
    return provider::call_error(std::string(op), resources::Kind::tunnel, std::move(message));
}

std::function<std::string(int)> paged(std::string path) {
    return [path = std::move(path)](int page) {
        return page == 1 ? path : fmt::format("{}&page={}", path, page);
    };
}

std::string segment(std::string_view value) {
    return net::percent_encode(value, false);
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::vector<nlohmann::json> elements(const nlohmann::json& result) {
    if (!result.is_array()) {
        return {};
    }
    return std::vector<nlohmann::json>(result.begin(), result.end());
}

provider::Result<std::optional<std::string>> zones_named(Cloudflare& client,
                                                         std::string_view name) {
    const auto path = "/zones?name=" + segment(name);
    auto listed = client.list_all(op_get_zones, paged(path), name_page,
                                  fmt::format("the zones named {}", text::quoted(name)));
    if (!listed) {
        return std::unexpected(std::move(listed.error()));
    }
    for (const auto& zone : *listed) {
        if (auto id = text_member(zone, "id")) {
            return std::optional<std::string>(std::move(*id));
        }
    }
    return std::optional<std::string>();
}

std::optional<std::pair<std::string, std::string>> split_id(std::string_view id) {
    const auto slash = id.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

} // namespace detail

Endpoint public_endpoint() {
    return Endpoint{std::string(public_api_root), "api.cloudflare.com"};
}

provider::Result<Endpoint> endpoint_from(const env::Lookup& env) {
    auto root = net::endpoint_setting(env, endpoint_setting, public_api_root);
    if (!root) {
        return std::unexpected(provider::unavailable(root.error()));
    }
    auto url = net::parse_url(*root);
    if (!url) {
        // endpoint_setting has parsed the same text; this is only a guard.
        return std::unexpected(provider::unavailable(
            fmt::format("{} is not a usable URL: {}", endpoint_setting, url.error())));
    }
    return Endpoint{std::move(*root), url->authority()};
}

net::Options client_settings() {
    net::Options options;
    options.connect_timeout = std::chrono::seconds{15};
    options.read_timeout = std::chrono::seconds{60};
    options.user_agent = "dizazuzaviru/" DIZAZUZAVIRU_VERSION;
    options.redirects = net::Options::Redirects::follow;
    return net::api_bound(std::move(options));
}

std::string reply_errors(const nlohmann::json& reply) {
    std::vector<std::string> parts;
    if (reply.is_object()) {
        if (const auto errors = reply.find("errors"); errors != reply.end() && errors->is_array()) {
            for (const auto& error : *errors) {
                std::int64_t code = 0;
                std::string message;
                if (error.is_object()) {
                    if (const auto c = error.find("code"); c != error.end()) {
                        if (c->is_number_unsigned()) {
                            // A code past the signed range is no code we can show.
                            const auto value = c->get<std::uint64_t>();
                            code = value > static_cast<std::uint64_t>(INT64_MAX)
                                       ? 0
                                       : static_cast<std::int64_t>(value);
                        } else if (c->is_number_integer()) {
                            code = c->get<std::int64_t>();
                        }
                    }
                    message = detail::text_member(error, "message").value_or("");
                }
                parts.push_back(fmt::format("{} {}", code, message));
            }
        }
    }
    if (parts.empty()) {
        return "no error text in the reply";
    }
    return fmt::format("{}", fmt::join(parts, "; "));
}

Cloudflare::Cloudflare(std::string token, Endpoint endpoint, net::Options options)
    : token_(std::move(token)), endpoint_(std::move(endpoint)), client_(std::move(options)) {}

provider::Result<nlohmann::json> Cloudflare::call(std::string_view op, std::string_view method,
                                                  std::string_view path,
                                                  const std::optional<nlohmann::json>& body,
                                                  const std::optional<Wanted>& wanted) {
    auto reply = exchange(op, method, path, body, wanted);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    return std::move(reply->result);
}

provider::Result<std::vector<nlohmann::json>> Cloudflare::items_of(std::string_view op,
                                                                   const Answer& answer) {
    if (answer.status == 0) {
        return std::vector<nlohmann::json>{};
    }
    const auto& result = answer.result;
    if (!result.is_array()) {
        const std::string_view what = result.is_null()     ? "missing"
                                      : result.is_object() ? "an object"
                                      : result.is_string() ? "a text"
                                                           : "a single value";
        return std::unexpected(detail::failure(
            op, fmt::format("HTTP {}: the result is {}, not a list; nothing was read from it",
                            answer.status, what)));
    }
    return std::vector<nlohmann::json>(result.begin(), result.end());
}

namespace {

// A member of "result_info" that is a whole number, or none.
std::optional<std::int64_t> info_number(const nlohmann::json& info, std::string_view key) {
    if (!info.is_object()) {
        return std::nullopt;
    }
    const auto it = info.find(key);
    if (it == info.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

} // namespace

provider::Result<std::vector<nlohmann::json>>
Cloudflare::list_all(std::string_view op, const std::function<std::string(int page)>& path_of,
                     std::size_t page_size, std::string_view what) {
    std::vector<nlohmann::json> out;
    for (int page = 1;; ++page) {
        if (page > max_listing_pages) {
            return std::unexpected(detail::failure(
                op, fmt::format("{} run past {} pages; the listing was stopped and nothing was "
                                "read from it",
                                what, max_listing_pages)));
        }
        auto reply = exchange(op, "GET", path_of(page), std::nullopt);
        if (!reply) {
            return std::unexpected(std::move(reply.error()));
        }
        if (page > 1 && reply->status == 0) {
            return std::unexpected(detail::failure(
                op, fmt::format("HTTP 404 for page {} of the listing; nothing was read from it",
                                page)));
        }
        auto items = items_of(op, *reply);
        if (!items) {
            return std::unexpected(std::move(items.error()));
        }
        const auto& info = reply->info;
        // A reply that is not the page asked for (a peer that ignores the page number) would
        // give the same items again and again.
        if (const auto shown = info_number(info, "page"); shown && *shown != page) {
            return std::unexpected(detail::failure(
                op, fmt::format("HTTP {}: page {} was asked for and the reply is page {}; nothing "
                                "was read from the listing",
                                reply->status, page, *shown)));
        }
        const std::size_t held = items->size();
        out.insert(out.end(), std::make_move_iterator(items->begin()),
                   std::make_move_iterator(items->end()));
        bool more = false;
        if (const auto pages = info_number(info, "total_pages")) {
            more = page < *pages;
        } else if (const auto total = info_number(info, "total_count"),
                   per_page = info_number(info, "per_page");
                   total && per_page && *per_page > 0) {
            more = static_cast<std::int64_t>(page) * *per_page < *total;
        } else {
            more = reply->status != 0 && held >= page_size;
        }
        if (!more) {
            return out;
        }
    }
}

namespace {

// What keeps a success reply's result from being `wanted`, in a failure's words; none when it is
// what was wanted. `held` is false when the reply has no "result" member at all.
std::optional<std::string> result_misses(const nlohmann::json& result, bool held,
                                         const Wanted& wanted) {
    if (!held) {
        return "it holds no result";
    }
    if (!result.is_object()) {
        return fmt::format("its result is {}", result.is_null()     ? "null"
                                               : result.is_array()  ? "a list"
                                               : result.is_string() ? "a text"
                                                                    : "a single value");
    }
    const auto member = result.find(wanted.member);
    if (member == result.end() || !member->is_string()) {
        return fmt::format("its result holds no {} text", text::quoted(wanted.member));
    }
    if (wanted.text && member->get_ref<const std::string&>() != *wanted.text) {
        return fmt::format("its result is the one of {} {}", wanted.member,
                           text::quoted(member->get_ref<const std::string&>()));
    }
    return std::nullopt;
}

// Whether an error reply is Cloudflare's own: its envelope, "success" false and an "errors" list
// whose elements each name a numeric code ({"code": 1003, "message": "Tunnel not found"}).
bool is_not_found_answer(const nlohmann::json& reply) {
    if (!reply.is_object()) {
        return false;
    }
    const auto success = reply.find("success");
    const auto errors = reply.find("errors");
    if (success == reply.end() || *success != false || errors == reply.end() || !errors->is_array()
        || errors->empty()) {
        return false;
    }
    return std::all_of(errors->begin(), errors->end(), [](const nlohmann::json& error) {
        const auto code = error.is_object() ? error.find("code") : error.end();
        return error.is_object() && code != error.end() && code->is_number_integer();
    });
}

// What a 404 that is not Cloudflare's answer holds, in a failure's words; it never quotes the
// body, whose words a reader could take for the service's.
std::string what_404_is(std::string_view text, const nlohmann::json& parsed) {
    if (text::trim(text).empty()) {
        return "empty";
    }
    const auto start = text::lower(text::trim(text).substr(0, 512));
    if (start.find("<!doctype html") != std::string::npos
        || start.find("<html") != std::string::npos) {
        return "an HTML page";
    }
    if (parsed.is_null()) {
        return "not JSON";
    }
    return "JSON without Cloudflare's errors";
}

} // namespace

provider::Result<Cloudflare::Answer> Cloudflare::exchange(std::string_view op,
                                                          std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<nlohmann::json>& body,
                                                          const std::optional<Wanted>& wanted) {
    // Every message leaves through here, so no path can carry the token out.
    const auto fail = [&](std::string message) {
        return std::unexpected(detail::failure(op, detail::masked(std::move(message), token_)));
    };

    net::Request request;
    request.method = std::string(method);
    request.url = endpoint_.root + std::string(path);
    request.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    // Every request goes out as this function sends it, never again behind its back: a POST
    // sent twice makes a second tunnel (or is refused as a duplicate after the first was made),
    // and a DELETE sent again after its reply was lost is answered 404, a failure of a delete
    // that was done. Reads and the PUT of a whole configuration may be repeated.
    request.repeat = method == "GET" || method == "PUT" ? net::Repeat::harmless : net::Repeat::once;
    if (body) {
        try {
            request.body = body->dump();
        } catch (const nlohmann::json::exception&) {
            return fail("the request body holds text that is not UTF-8; nothing was sent");
        }
    }

    auto reply = client_.send(request);
    if (!reply) {
        return fail(fmt::format("{}: {}", endpoint_.host, reply.error().message));
    }
    auto& response = **reply;
    const int status = response.status();

    if (status < 200 || status > 299) {
        const auto text = response.read_text(reply_limit);
        nlohmann::json parsed = nullptr;
        if (text) {
            parsed = nlohmann::json::parse(*text, nullptr, false);
            if (parsed.is_discarded()) {
                parsed = nullptr;
            }
        }
        if (method == "GET" && status == 404) {
            // Only Cloudflare's own answer says that what was asked for does not exist; a 404
            // from anything between (a gateway's page, a body without Cloudflare's errors) says
            // nothing of what stands.
            if (is_not_found_answer(parsed)) {
                return Answer{0, nullptr, nullptr};
            }
            return fail(fmt::format(
                "HTTP 404 from {}: the reply is {}, not Cloudflare's "
                "not-found answer; nothing was read from it",
                endpoint_.host,
                what_404_is(text ? std::string_view(*text) : std::string_view(), parsed)));
        }
        return fail(
            fmt::format("HTTP {} from {}: {}", status, endpoint_.host, reply_errors(parsed)));
    }

    auto text = response.read_text(reply_limit);
    if (!text) {
        return fail(text.error());
    }
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        return fail(fmt::format("HTTP {}: not JSON: {}", status, e.what()));
    }
    if (parsed.is_object()) {
        if (const auto success = parsed.find("success");
            success != parsed.end() && success->is_boolean() && success->get<bool>()) {
            const auto result = parsed.find("result");
            const auto info = parsed.find("result_info");
            Answer answer{status, result == parsed.end() ? nlohmann::json(nullptr) : *result,
                          info == parsed.end() ? nlohmann::json(nullptr) : *info};
            if (wanted) {
                if (auto problem = result_misses(answer.result, result != parsed.end(), *wanted)) {
                    return fail(fmt::format("the reply (HTTP {}) could not be read: {}, not {}; "
                                            "nothing was read from it",
                                            status, *problem, wanted->what));
                }
            }
            return answer;
        }
    }
    // A reply that says neither that it succeeded nor what failed (an empty object, say) came
    // back without anything to read; "no error text" would read as if an error had.
    const auto errors = parsed.is_object() ? parsed.find("errors") : parsed.end();
    if (!parsed.is_object() || errors == parsed.end() || !errors->is_array() || errors->empty()) {
        return fail(fmt::format("HTTP {}: the reply holds no result (no \"success\": true) and "
                                "names no error; nothing was read from it",
                                status));
    }
    return fail(reply_errors(parsed));
}

namespace {

// The ids of every page of a listing of 50 a page at `path`.
provider::Result<std::vector<std::string>> ids_of(Cloudflare& client, std::string_view op,
                                                  std::string_view path, std::string_view what) {
    auto listed = client.list_all(op, detail::paged(std::string(path)), 50, what);
    if (!listed) {
        return std::unexpected(listed.error());
    }
    std::vector<std::string> ids;
    for (const auto& element : *listed) {
        if (auto id = detail::text_member(element, "id")) {
            ids.push_back(std::move(*id));
        }
    }
    return ids;
}

} // namespace

provider::Result<std::vector<std::string>> Cloudflare::zones() {
    return ids_of(*this, detail::op_get_zones, "/zones?per_page=50", "the zones the token reaches");
}

provider::Result<std::string> Cloudflare::zone_id(const std::string& zone) {
    if (zone.find('.') == std::string::npos) {
        return zone;
    }
    std::string_view name = zone;
    while (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    auto result = detail::zones_named(*this, name);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    if (*result) {
        return std::move(**result);
    }
    return std::unexpected(detail::failure(
        detail::op_get_zones,
        fmt::format("no zone named {} is reachable with this token; name a zone of the token's "
                    "accounts, by its name or its id; nothing is created",
                    text::quoted(name))));
}

provider::Result<std::vector<std::string>> Cloudflare::accounts() {
    return ids_of(*this, detail::op_get_accounts, "/accounts?per_page=50",
                  "the accounts the token reaches");
}

} // namespace dizazuzaviru::apply::cloudflare
