// The live Azure provider's record and its request layer: construction, the write guard, one
// request, the read, the write that waits for provisioning, the delete that waits for the
// resource to go.

#include "live_azure/live_azure.hpp"

#include "base/text.hpp"
#include "provider/poll.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

namespace dizazuzaviru::apply::live_azure {
namespace {

using nlohmann::json;
using resources::Kind;

// A write or a delete is read back every 5 s, 120 times: the 10 min its failure names.
constexpr provider::Pace settling{.interval = std::chrono::seconds{5}, .readings = 120};

// Whether a path holds a "." or ".." segment, written plainly or percent-encoded: Resource
// Manager resolves them, so such a path can name another group than the one it spells.
bool has_dot_segment(std::string_view path) {
    // Walks the path one segment at a time: "/a/%2E%2e/b" gives "", "a" and then "%2e%2e", which
    // decodes to ".." and ends the search with true. Segments are compared whole, so a name such
    // as "v1.2" or "..." does not count.
    while (!path.empty()) {
        const auto slash = path.find('/');
        std::string segment = text::lower(path.substr(0, slash));
        std::string decoded;
        for (std::size_t i = 0; i < segment.size(); ++i) {
            // Lower-casing beforehand lets one comparison cover %2E and %2e. Near the end of a
            // segment compare() clamps its length, so a trailing "%2" simply differs. The two
            // characters added to i, with the loop's own step, skip the three that were read.
            if (segment.compare(i, 3, "%2e") == 0) {
                decoded += '.';
                i += 2;
            } else {
                decoded += segment[i];
            }
        }
        if (decoded == "." || decoded == "..") {
            return true;
        }
        // The last segment has to leave the loop here: npos + 1 wraps to 0, so remove_prefix would
        // take nothing off and the loop would not end.
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return false;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::iequals(text.substr(0, prefix.size()), prefix);
}

} // namespace

std::string api_version(std::string_view path) {
    return azure_arm::api_version(path);
}

std::string uuid_of(std::string_view text) {
    return azure_arm::uuid_of(text);
}

ProviderError call_err(std::string op, Kind kind, std::string message) {
    return provider::call_error(std::move(op), kind, std::move(message));
}

// For failures with no answer from Azure to report, such as missing settings, a refused write or a
// request that could not be sent; unlike call_err it carries no operation and no kind.
ProviderError unavailable(std::string message) {
    return provider::unavailable(std::move(message));
}

namespace {

// The code of the "error" object a body carries, as Azure sent it; none when it names none. "HTTP
// <status>" is the reply reader's stand-in for a body without Azure's own error, not a code the
// cloud sent.
std::optional<std::string> code_sent(const json& body) {
    const json* error = resources::json_read::member(body, "error");
    const std::string* code =
        error != nullptr ? resources::json_read::text_member(*error, "code") : nullptr;
    if (code == nullptr || code->starts_with("HTTP ")) {
        return std::nullopt;
    }
    return *code;
}

} // namespace

ProviderError reply_err(std::string op, Kind kind, const json& body) {
    return provider::call_error(std::move(op), kind, azure_arm::error_text(body), code_sent(body));
}

// A bare 404 is not enough, since something else on the way may answer one: the body must have
// been read and must carry a non-empty error code. get, delete_answered and list_pages take true
// to mean the resource is gone, so a looser test would report a standing resource as deleted.
bool arm_not_found(const Reply& reply) {
    if (reply.status != 404 || reply.unread) {
        return false;
    }
    const auto code = code_sent(reply.body);
    return code && !code->empty();
}

ProviderError not_an_arm_answer(std::string op, Kind kind, const Reply& reply) {
    std::string what = reply.unread.value_or("a body without Resource Manager's error code");
    // The text of a body that was not JSON, kept as a string or, beside a correlation id, as the
    // message of the reader's stand-in error.
    const json* shown = &reply.body;
    // An object body is searched for error.message, and any other body is looked at directly. The
    // pointer stays null when there is no message, and the HTML test below is then skipped.
    if (reply.body.is_object()) {
        const auto error = reply.body.find("error");
        shown = error != reply.body.end() && error->is_object() && error->contains("message")
                    ? &(*error)["message"]
                    : nullptr;
    }
    // Runs only when the reader marked the body as unread, so a readable JSON error whose message
    // merely quotes HTML keeps its first description. Looking at the first 512 characters after
    // trimming is enough to find a page's opening tag and bounds the lower-casing.
    if (reply.unread && shown != nullptr && shown->is_string()) {
        const auto start =
            text::lower(text::trim(shown->get_ref<const std::string&>()).substr(0, 512));
        if (start.find("<!doctype html") != std::string::npos
            || start.find("<html") != std::string::npos) {
            what = "an HTML page";
        }
    }
    return call_err(std::move(op), kind,
                    fmt::format("HTTP {} with {}, not Resource Manager's error answer; nothing was "
                                "read from it",
                                reply.status, what));
}

// Success means that the delete was accepted or that the resource was already gone, which lets a
// delete be repeated. A 2xx such as 202 does not mean the resource has left: delete_wait and
// delete_vault poll for that afterwards.
Result<void> delete_answered(std::string op, Kind kind, const Reply& reply) {
    if ((reply.status >= 200 && reply.status <= 299) || arm_not_found(reply)) {
        return {};
    }
    // A 404 that gets here failed arm_not_found, so its body has no code worth quoting and the
    // error describes the body instead.
    return std::unexpected(reply.status == 404 ? not_an_arm_answer(std::move(op), kind, reply)
                                               : reply_err(std::move(op), kind, reply.body));
}

// Gives the reason a reply is no listing, or nullopt when it is one; an empty "value" array is a
// valid, empty listing. list_pages needs this check before it indexes body["value"], because
// operator[] on a const json requires the key to exist.
std::optional<std::string> unlisted(const Reply& reply) {
    if (reply.unread) {
        return reply.unread;
    }
    if (!reply.body.is_object()) {
        return std::string("a body that is not a JSON object");
    }
    const auto value = reply.body.find("value");
    if (value == reply.body.end() || !value->is_array()) {
        return std::string("a body without a \"value\" array");
    }
    return std::nullopt;
}

// Escapes in two layers, in this order: quotes inside the key and value are doubled for the
// filter's own syntax, then the whole filter is percent-encoded for the URL. The value o'x becomes
// 'o''x' and then %27o%27%27x%27. Encoding first would hide the quotes from the doubling.
std::string tag_filter(std::string_view key, std::string_view value) {
    const auto literal = [](std::string_view text) {
        std::string out;
        for (const char c : text) {
            out += c;
            if (c == '\'') {
                out += '\'';
            }
        }
        return out;
    };
    const std::string filter =
        fmt::format("tagName eq '{}' and tagValue eq '{}'", literal(key), literal(value));
    std::string out;
    // A single pass over the input, so the % signs written here are not encoded again, while a %
    // already in a tag turns into %25.
    for (const char c : filter) {
        switch (c) {
        case ' ':
            out += "%20";
            break;
        case '\'':
            out += "%27";
            break;
        case ':':
            out += "%3A";
            break;
        case '&':
            out += "%26";
            break;
        case '#':
            out += "%23";
            break;
        case '+':
            out += "%2B";
            break;
        case '%':
            out += "%25";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Yields 36 characters: a fixed prefix of four and 16 random bytes as 32 hex digits. The prefix
// holds an upper-case letter, a lower-case letter, a digit and a symbol, so all four kinds are
// present whatever the random bytes are.
std::optional<std::string> admin_password() {
    unsigned char bytes[16] = {};
    // RAND_bytes returns 1 only on success. Going on after a failure could build a predictable
    // password from the zeroed buffer, so the caller gets nullopt instead.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return std::nullopt;
    }
    std::string out = "Qv8!";
    for (const unsigned char b : bytes) {
        // The width of two keeps leading zeros: byte 7 gives "07", so the length does not vary.
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Leaves credential_ and requests_ unfilled; make sets both. arm, outside_scope and list_pages
// dereference requests_, so an object is usable only once make has finished with it.
LiveAzure::LiveAzure(std::string subscription, std::string install_id,
                     std::optional<resources::AzureScope> scope, clock::Clock& clock,
                     env::Lookup env, Options options)
    : subscription_(std::move(subscription)), install_id_(std::move(install_id)),
      scope_(std::move(scope)), clock_(clock), env_(std::move(env)), options_(std::move(options)) {}

LiveAzure::~LiveAzure() = default;

// Settles the subscription, the scope, the credential chain and the endpoint in turn, and the
// first that fails is returned as unavailable. No object is built until all four are in hand.
Result<std::unique_ptr<LiveAzure>> LiveAzure::make(std::string_view install_id, clock::Clock& clock,
                                                   const env::Lookup& env, Options options) {
    const auto subscription = env("AZURE_SUBSCRIPTION_ID");
    // An empty value and one that is not UTF-8 get the same answer as a missing variable.
    if (!subscription || !text::is_utf8(*subscription) || subscription->empty()) {
        return std::unexpected(unavailable("AZURE_SUBSCRIPTION_ID is unset (the scratch env file "
                                           "sets it)"));
    }
    auto scope = resources::AzureScope::from_env(env);
    if (!scope) {
        return std::unexpected(unavailable(scope.error().message()));
    }
    auto chain = azure_chain::Chain::make({.env = env, .clock = clock, .run = options.run});
    if (!chain) {
        return std::unexpected(unavailable(
            fmt::format("no Azure credential in the default chain (az login, the environment, a "
                        "managed identity): {}",
                        chain.error())));
    }
    auto endpoint = azure_arm::endpoint_from(env);
    if (!endpoint) {
        return std::unexpected(unavailable(endpoint.error()));
    }
    // Taken out before options is moved into the constructor below; afterwards options.http would
    // be read from a moved-from object.
    auto http = options.http;
    std::unique_ptr<LiveAzure> made(new LiveAzure(
        *subscription, std::string(install_id), std::move(*scope), clock, env, std::move(options)));
    // Has to come before the client is made, because the client is constructed from
    // *made->credential_.
    made->credential_ = std::move(*chain);
    made->requests_ =
        std::make_unique<azure_arm::Client>(std::move(*endpoint), *made->credential_, http);
    return made;
}

// Returns the refusal, or nullopt when the request may go out. Without a scope nothing is refused,
// and GET passes because it changes nothing; every other method is checked as a write.
std::optional<ProviderError> LiveAzure::outside_scope(std::string_view method,
                                                      std::string_view path) const {
    if (!scope_ || method == "GET") {
        return std::nullopt;
    }
    // The query is cut off so that only the path is judged; with no '?' the whole text is kept. A
    // full address under the endpoint is then reduced to its path, so both spellings meet the same
    // checks.
    std::string_view checked = path.substr(0, path.find('?'));
    const auto& root = requests_->endpoint();
    if (checked.starts_with(root)) {
        checked.remove_prefix(root.size());
    }
    const auto group = scope_->group_id();
    // Comes before the scope comparison, which sees the path as spelled:
    // ".../resourceGroups/a/../b" starts like a path in group a but resolves to another place.
    if (checked.starts_with('/') && has_dot_segment(checked)) {
        return unavailable(fmt::format(
            "refused before the call: {} {} holds a dot segment, so it cannot be shown to lie "
            "inside the installer's scope {} (the principal holds Contributor on that resource "
            "group only)",
            method, checked, group));
    }
    // The prefix is matched without regard to case, so "/Subscriptions/..." is held to the scope
    // as well.
    if (starts_with_nocase(checked, "/subscriptions/") && !scope_->contains(checked)) {
        return unavailable(fmt::format("refused before the call: {} {} is outside the "
                                       "installer's scope {} (the principal holds Contributor "
                                       "on that resource group only)",
                                       method, checked, group));
    }
    return std::nullopt;
}

// The methods here send their requests through this one, which is what puts the scope check ahead
// of each write. An error means that the request was refused or got no reply; an HTTP failure
// status comes back as an ordinary Reply, and the caller must judge it.
Result<Reply> LiveAzure::arm(std::string_view method, std::string_view path,
                             const std::optional<json>& body, std::string_view hidden,
                             net::Repeat repeat) {
    if (auto refused = outside_scope(method, path)) {
        return std::unexpected(std::move(*refused));
    }
    auto reply = requests_->send(method, path, body, hidden, repeat);
    if (!reply) {
        return std::unexpected(unavailable(std::move(reply.error().message)));
    }
    return std::move(*reply);
}

// Has three outcomes that callers must keep apart: the resource, an empty optional when Resource
// Manager says it does not exist, and an error when neither is known. delete_wait takes the empty
// optional as the end of its wait, so a doubtful reply must never become one.
Result<std::optional<json>> LiveAzure::get(Kind kind, std::string_view path) {
    auto reply = arm("GET", path);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if (reply->status == 200) {
        // A 200 whose body is no resource (empty, a web page, cut) says nothing of whether the
        // resource stands: only its own not-found says it is gone.
        if (reply->unread || !reply->body.is_object()) {
            return std::unexpected(call_err(
                "GET", kind,
                fmt::format("the 200 reply is {}, not the resource; nothing was read from it",
                            reply->unread.value_or("a body that is not a JSON object"))));
        }
        return std::optional<json>(std::move(reply->body));
    }
    if (arm_not_found(*reply)) {
        return std::optional<json>();
    }
    if (reply->status == 404) {
        return std::unexpected(not_an_arm_answer("GET", kind, *reply));
    }
    return std::unexpected(reply_err("GET", kind, reply->body));
}

// Gives the complete listing or none of it: a failure on a later page discards the pages already
// read. An empty optional occurs only with Missing::gone; with Missing::fails a not-found goes to
// refused, so such a caller may dereference the result once it has checked for an error. The
// refused callback words a status other than 200, and broken words a page or link that cannot be
// used.
Result<std::optional<std::vector<json>>>
LiveAzure::list_pages(std::string_view path, Missing missing,
                      const std::function<ProviderError(const Reply&)>& refused,
                      const std::function<ProviderError(const std::string& reason)>& broken) {
    // A failure to parse the endpoint matters only when there is a link to follow, which is then
    // refused; a listing of one page still succeeds.
    const auto root = net::parse_url(requests_->endpoint());
    std::vector<json> out;
    std::string next(path);
    // Each page's address with its number, the first's included.
    std::map<std::string, int, std::less<>> followed = {{next, 1}};
    // The caller may give a bare path while a link is a full address. Recording both forms of page
    // 1 lets a link back to it be recognised.
    if (next.starts_with('/')) {
        followed.emplace(requests_->endpoint() + next, 1);
    }
    for (int page = 1;; ++page) {
        auto reply = arm("GET", next);
        if (!reply) {
            return std::unexpected(std::move(reply.error()));
        }
        // Only the first page can say that the thing listed is gone. A not-found on a later page
        // goes to refused, since items have already been read by then.
        if (page == 1 && missing == Missing::gone && arm_not_found(*reply)) {
            return std::optional<std::vector<json>>();
        }
        if (reply->status != 200) {
            auto error = refused(*reply);
            // A later page's refusal says which page it was and how it was answered: the
            // service's own message alone reads as the refusal of the whole request.
            if (auto* call = std::get_if<ProviderError::Call>(&error.value); call && page > 1) {
                call->message =
                    fmt::format("page {} answered HTTP {}: {}", page, reply->status, call->message);
            }
            return std::unexpected(std::move(error));
        }
        const auto where = page == 1 ? std::string() : fmt::format(" on page {}", page);
        if (const auto why = unlisted(*reply)) {
            return std::unexpected(
                broken(fmt::format("HTTP {} with {}{}", reply->status, *why, where)));
        }
        const json& body = reply->body;
        for (const auto& element : body["value"]) {
            out.push_back(element);
        }
        const auto link = body.find("nextLink");
        // An absent, null or empty link each mark the last page; this is the loop's only
        // successful way out.
        if (link == body.end() || link->is_null()
            || (link->is_string() && link->get_ref<const std::string&>().empty())) {
            return std::optional<std::vector<json>>(std::move(out));
        }
        if (!link->is_string()) {
            return std::unexpected(broken(fmt::format(
                "HTTP {} with a \"nextLink\" that is not a text{}", reply->status, where)));
        }
        // Refers into this page's reply, which lives until the end of the pass; next therefore
        // takes its own copy before the following request.
        const auto& target = link->get_ref<const std::string&>();
        // Following a link anywhere else would let a reply send the request, and its token, to
        // any host; the pages read so far are not the whole listing either.
        const auto to = net::parse_url(target);
        if (!root || !to || !net::may_follow(*root, *to)) {
            return std::unexpected(
                broken(fmt::format("HTTP {} with a next page {} off {}{}", reply->status,
                                   text::quoted(target), root ? root->authority() : "?", where)));
        }
        // A link to a page already read would walk the same pages for ever.
        if (const auto seen = followed.find(target); seen != followed.end()) {
            return std::unexpected(
                broken(fmt::format("HTTP {} with a \"nextLink\" back to page {} (read already){}",
                                   reply->status, seen->second, where)));
        }
        // Tested only once a further link is known, so a listing that ends exactly on page
        // max_listing_pages is accepted. This also bounds a chain of links that are all different.
        if (page == max_listing_pages) {
            return std::unexpected(broken(fmt::format("HTTP {} with a next page past page {}",
                                                      reply->status, max_listing_pages)));
        }
        next = target;
        followed.emplace(target, page + 1);
    }
}

// Sends the write, then reads the same path until provisioning ends, and returns the body of that
// last read rather than the PUT's answer. The label names the operation in the errors raised here.
Result<json> LiveAzure::put(std::string_view label, Kind kind, std::string_view path,
                            const json& body, std::string_view hidden) {
    auto sent = arm("PUT", path, body, hidden);
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (sent->status < 200 || sent->status > 299) {
        return std::unexpected(reply_err(std::string(label), kind, sent->body));
    }
    // Still being made (or not yet readable) is read again after the pause.
    const auto provisioned = [&]() -> provider::Reading<json> {
        // Failing to get a reply ends the wait at once, whereas a status other than 200, such as a
        // 404 just after the write, only uses up one of the readings.
        auto read = arm("GET", path, std::nullopt, hidden);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        if (read->status == 200) {
            const json* state = nullptr;
            if (read->body.is_object() && read->body.contains("properties")
                && read->body["properties"].is_object()
                && read->body["properties"].contains("provisioningState")) {
                state = &read->body["properties"]["provisioningState"];
            }
            // A resource that reports no provisioningState as text has nothing to wait for and
            // counts as ready. Of the named states, "Succeeded" returns the body, "Failed" and
            // "Canceled" end in an error, and another such as "Creating" is read again.
            if (state == nullptr || !state->is_string() || *state == "Succeeded") {
                return std::move(read->body);
            }
            if (*state == "Failed" || *state == "Canceled") {
                return std::unexpected(call_err(
                    std::string(label), kind, fmt::format("provisioningState {}", state->dump())));
            }
        }
        return provider::not_yet;
    };
    return provider::poll<json>(clock_, settling, provisioned, [&] {
        return call_err(std::string(label), kind, "not provisioned within 10 min");
    });
}

// Sends the delete and then polls get until it reports the resource absent. If the resource was
// already gone, delete_answered lets the not-found through and the first reading ends the wait.
Result<void> LiveAzure::delete_wait(Kind kind, std::string_view path) {
    auto sent = arm("DELETE", path);
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    if (auto answered = delete_answered("DELETE", kind, *sent); !answered) {
        return answered;
    }
    const auto gone = [&]() -> provider::Reading<void> {
        // An unclear reading, such as a 404 without Azure's code, ends the wait as an error
        // instead of passing for a finished delete.
        auto found = get(kind, path);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        if (!*found) {
            return Result<void>{};
        }
        return provider::not_yet;
    };
    return provider::poll<void>(clock_, settling, gone, [&] {
        return call_err("DELETE", kind, "still present after 10 min");
    });
}

std::string LiveAzure::arm_error(const json& body) {
    return azure_arm::error_text(body);
}

// "/a/b/vm1" gives "vm1"; text without a slash comes back whole, and text ending in a slash gives
// an empty string.
std::string LiveAzure::last_segment(std::string_view id) {
    const auto slash = id.rfind('/');
    return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

provider::Cloud LiveAzure::cloud() {
    return provider::Cloud::azure;
}

// delete_cloudflare hands secrets_ on, so these must be set before a tunnel or its record is
// deleted.
void LiveAzure::user_data_secrets(const provider::Secrets& secrets) {
    secrets_ = secrets;
}

// The steps are kept in cloudflare_, which delete_cloudflare passes along with the secrets.
void LiveAzure::cloudflare_steps(const std::vector<provider::CloudflareStep>& steps) {
    cloudflare_.set(steps);
}

// Returns a copy and leaves the notes in place, so a second call gives the earlier ones again.
std::vector<std::string> LiveAzure::unread() {
    return unread_notes_;
}

Result<std::unique_ptr<provider::Provider>>
live_provider(std::string_view install_id, clock::Clock& clock, const env::Lookup& env) {
    auto made = LiveAzure::make(install_id, clock, env);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    return std::unique_ptr<provider::Provider>(std::move(*made));
}

} // namespace dizazuzaviru::apply::live_azure
