// The Azure sign-in chain: the four sources in their order, each exchange one blocking request
// (or one run of the Azure CLI), and the per-scope cache in front of them.

#include "azure/azure_chain.hpp"

#include "base/child.hpp"
#include "base/document_file.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "net/net.hpp"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

namespace dizazuzaviru::azure_chain {
namespace {

using azure_credentials::Token;
using nlohmann::json;

constexpr std::string_view identity_api_version = "2019-08-01";
constexpr std::string_view metadata_api_version = "2018-02-01";
constexpr std::string_view metadata_host = "169.254.169.254";
constexpr std::size_t reply_limit = std::size_t{1} << 20;
constexpr std::size_t output_limit = std::size_t{1} << 20;
constexpr std::uint64_t assertion_limit = std::uint64_t{64} << 10;

struct Pass {
    std::string why;
};
struct Fail {
    std::string why;
};
using Outcome = std::variant<Token, Pass, Fail>;

// The resource a managed identity is asked for: the scope without its "/.default".
std::string resource_of(std::string_view scope) {
    std::string resource(scope);
    if (resource.ends_with("/.default")) {
        resource.resize(resource.size() - std::string_view("/.default").size());
    }
    return resource;
}

// A count of seconds as a reply wrote it, `shown` as a message quotes it; `value` is none for a
// number no 64-bit count holds (one past its range, or with a fraction).
struct Count {
    std::string shown;
    std::optional<std::int64_t> value;
};

// The count of a JSON number or a text of digits (a "-" allowed); none for anything else.
std::optional<Count> count_of(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Count{std::to_string(number), std::nullopt};
        }
        return Count{std::to_string(number), static_cast<std::int64_t>(number)};
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return Count{std::to_string(number), number};
    }
    if (value.is_number_float()) {
        return Count{value.dump(), std::nullopt};
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::int64_t out = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (text.empty() || end != text.data() + text.size()) {
            return std::nullopt;
        }
        if (ec == std::errc()) {
            return Count{text::quoted(text), out};
        }
        if (ec == std::errc::result_out_of_range) {
            return Count{text::quoted(text), std::nullopt};
        }
    }
    return std::nullopt;
}

// Whole seconds since 1970 of the clock's time.
std::int64_t seconds_of(clock::TimePoint time) {
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The expiry a token's `member` gives, seconds since 1970 (an absolute `count`) or from now (a
// relative one). An expiry that is not after now or lies more than `longest_token_life` ahead
// is refused: a token that has run out is of no use, and a count far out of range would leave
// the clock's arithmetic (and the keeping of tokens) undefined. The refusal names the member
// and its count and says the token was not used.
std::expected<clock::TimePoint, std::string> expiry_of(std::string_view member, const Count& count,
                                                       bool relative, clock::TimePoint now) {
    const auto life = longest_token_life.count();
    const auto days = std::chrono::duration_cast<std::chrono::days>(longest_token_life).count();
    // The clock holds no time past this, whatever the count.
    const auto last = seconds_of(clock::TimePoint::max());
    const auto now_seconds = seconds_of(now);
    if (relative) {
        if (count.value && *count.value >= 1 && *count.value <= life
            && now_seconds < last - *count.value) {
            return now + std::chrono::seconds{*count.value};
        }
        return std::unexpected(fmt::format("the token's {} {} is not a whole number of seconds "
                                           "from 1 to {} days; the token was not used",
                                           member, count.shown, days));
    }
    if (count.value && *count.value > now_seconds && *count.value - life <= now_seconds
        && *count.value <= last) {
        return clock::TimePoint{std::chrono::seconds{*count.value}};
    }
    return std::unexpected(fmt::format("the token's {} {} is not a time after now and within {} "
                                       "days of it; the token was not used (check this "
                                       "machine's clock)",
                                       member, count.shown, days));
}

// Seconds since 1970 of the local time the Azure CLI's older "expiresOn" holds
// ("2026-01-01 12:00:00.000000").
std::optional<std::int64_t> local_time(std::string_view text) {
    std::tm parts{};
    if (text.size() < 19
        || std::sscanf(std::string(text.substr(0, 19)).c_str(), "%4d-%2d-%2d %2d:%2d:%2d",
                       &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min,
                       &parts.tm_sec)
               != 6) {
        return std::nullopt;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    parts.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds);
}

// The last `lines` lines of a program's standard error, joined by " | ", for a message.
std::string tail_of(std::string_view text, std::size_t lines = 3) {
    std::vector<std::string_view> all;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!text::trim(line).empty()) {
            all.push_back(text::trim(line));
        }
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
        out += out.empty() ? "" : " | ";
        out += all[i];
    }
    return out.empty() ? "no message" : text::cut(out, 400);
}

// The first executable regular file of that name in PATH's folders; none when there is none.
std::optional<std::string> on_path(const std::string& program, const env::Lookup& env) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) {
            dir = ".";
        }
        const std::string candidate = dir + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)
            && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

std::expected<ProgramOutput, std::string> run_program(const std::string& path,
                                                      const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds bound) {
    // Past the limit the rest is read and dropped; a token reply is a few kilobytes.
    child::Options options;
    options.limit = output_limit;
    options.keep = child::Keep::head;
    options.bound = bound;
    auto ran = child::run(path, argv, options);
    if (!ran) {
        const auto& failed = ran.error();
        if (failed.step == child::Failure::Step::bound) {
            ProgramOutput overran;
            overran.overran = true;
            return overran;
        }
        return std::unexpected(
            fmt::format("{} ({})", child::failed_step_text(failed.step), failed.reason));
    }
    ProgramOutput output;
    output.status = WIFEXITED(ran->status) ? WEXITSTATUS(ran->status) : -1;
    output.out = std::move(ran->out);
    output.err = std::move(ran->err);
    return output;
}

// Exchanges and sends whose peers hold a secret: a redirect is handed back (and fails the
// exchange) rather than followed with the secret, and no peer holds the lookup for long.
net::Options exchange_options() {
    net::Options options;
    options.connect_timeout = std::chrono::seconds{10};
    options.read_timeout = std::chrono::seconds{60};
    options.deadline = std::chrono::minutes{2};
    options.redirects = net::Options::Redirects::hand_back;
    return options;
}

// The metadata service is asked on machines that may not be Azure's at all: a short connect
// time-out lets the chain go on to the CLI at once where nothing answers.
net::Options metadata_options() {
    net::Options options = exchange_options();
    options.connect_timeout = std::chrono::seconds{2};
    options.read_timeout = std::chrono::seconds{10};
    options.deadline = std::chrono::seconds{30};
    options.plain_http_hosts = {std::string(metadata_host)};
    return options;
}

// The text of a sign-in endpoint's error reply: its "error" and "error_description" (the
// form of the sign-in host), or its "message" (the form of the identity endpoints).
std::string reply_error(const json& body, std::string_view text) {
    const auto error = json_text::text_or(body, "error");
    const auto description = json_text::text_or(body, "error_description");
    if (!error.empty() || !description.empty()) {
        return description.empty() ? error : fmt::format("{}: {}", error, description);
    }
    if (const auto message = json_text::text_or(body, "message"); !message.empty()) {
        return message;
    }
    return text.empty() ? "no error text in the reply" : text::cut(text, 400);
}

} // namespace

Runner system_runner(env::Lookup env, std::chrono::milliseconds bound) {
    return [env = std::move(env), bound](
               const std::vector<std::string>& argv) -> std::expected<ProgramOutput, std::string> {
        if (argv.empty()) {
            return std::unexpected(std::string("no program named"));
        }
        const auto path = on_path(argv.front(), env);
        if (!path) {
            ProgramOutput missing;
            missing.found = false;
            return missing;
        }
        return run_program(*path, argv, bound);
    };
}

struct Chain::Walk {
    explicit Walk(Settings given) : settings(std::move(given)) {}

    Settings settings;
    // How long the Azure CLI is given, for the message of one that took longer.
    std::chrono::seconds cli_bound = child::default_helper_bound;
    std::string authority;
    std::string metadata;
    std::optional<std::string> identity_endpoint;
    net::Client exchanges{exchange_options()};
    net::Client metadata_client{metadata_options()};
    // Every secret read or handed out so far; every text that leaves the chain is cleaned of
    // them all.
    aws_redact::Redactor secrets;

    std::optional<std::string> var(std::string_view name) const {
        return env::non_empty(settings.env, name);
    }

    Token noted(Token token) {
        secrets.add(token.value);
        return token;
    }

    // A token reply of the sign-in host or an identity endpoint: "access_token" and either
    // "expires_on" (seconds since 1970) or "expires_in" (seconds from now), as numbers or
    // digit texts.
    Outcome read_token(std::string_view label, const std::string& text) {
        const auto body = json::parse(text, nullptr, false);
        const auto value = json_text::text_or(body, "access_token");
        if (value.empty()) {
            return Fail{fmt::format("{}: the reply holds no access_token", label)};
        }
        secrets.add(value);
        std::optional<std::expected<clock::TimePoint, std::string>> expires;
        if (const auto on = body.is_object() && body.contains("expires_on")
                                ? count_of(body["expires_on"])
                                : std::nullopt) {
            expires = expiry_of("expires_on", *on, false, settings.clock.now());
        } else if (const auto in = body.is_object() && body.contains("expires_in")
                                       ? count_of(body["expires_in"])
                                       : std::nullopt) {
            expires = expiry_of("expires_in", *in, true, settings.clock.now());
        } else {
            return Fail{fmt::format("{}: the reply says nothing of when its token expires", label)};
        }
        if (!*expires) {
            return Fail{fmt::format("{}: {}", label, expires->error())};
        }
        return noted(Token{value, **expires, std::string(label)});
    }

    // One request to a token endpoint and its reply; transport failures and error statuses
    // are the message.
    Outcome exchange(std::string_view label, net::Client& client, const net::Request& request,
                     bool pass_on_failure) {
        const auto url = net::parse_url(request.url);
        const std::string host = url ? url->authority() : std::string("?");
        auto sent = client.send(request);
        if (!sent) {
            const auto why =
                fmt::format("{}: {} did not answer ({})", label, host, sent.error().message);
            return pass_on_failure ? Outcome{Pass{why}} : Outcome{Fail{why}};
        }
        auto& reply = **sent;
        auto text = reply.read_text(reply_limit);
        if (!text) {
            return Fail{
                fmt::format("{}: the reply of {} broke off ({})", label, host, text.error())};
        }
        if (reply.status() != 200) {
            const auto why = fmt::format("{}: {} answered HTTP {}: {}", label, host, reply.status(),
                                         reply_error(json::parse(*text, nullptr, false), *text));
            return pass_on_failure ? Outcome{Pass{why}} : Outcome{Fail{why}};
        }
        return read_token(label, *text);
    }

    Outcome sign_in(std::string_view label, const std::string& tenant, const std::string& form) {
        net::Request request{.method = "POST",
                             .url = fmt::format("{}/{}/oauth2/v2.0/token", authority,
                                                net::percent_encode(tenant, false)),
                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                         {"Accept", "application/json"}},
                             .body = form};
        return exchange(label, exchanges, request, false);
    }

    static std::string field(std::string_view name, std::string_view value) {
        return fmt::format("{}={}", name, net::percent_encode(value, false));
    }

    Outcome client_secret(std::string_view scope) {
        const auto tenant = var("AZURE_TENANT_ID");
        const auto client = var("AZURE_CLIENT_ID");
        const auto secret = var("AZURE_CLIENT_SECRET");
        if (!tenant || !client || !secret) {
            return Pass{"environment: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET "
                        "are not all set"};
        }
        secrets.add(*secret);
        const auto form = fmt::format("{}&{}&{}&{}", field("grant_type", "client_credentials"),
                                      field("client_id", *client), field("client_secret", *secret),
                                      field("scope", scope));
        return sign_in("environment client secret", *tenant, form);
    }

    Outcome workload_identity(std::string_view scope) {
        const auto file = var("AZURE_FEDERATED_TOKEN_FILE");
        if (!file) {
            return Pass{"workload identity: AZURE_FEDERATED_TOKEN_FILE is not set"};
        }
        const auto tenant = var("AZURE_TENANT_ID");
        const auto client = var("AZURE_CLIENT_ID");
        if (!tenant || !client) {
            return Pass{"workload identity: AZURE_FEDERATED_TOKEN_FILE is set, but "
                        "AZURE_TENANT_ID or AZURE_CLIENT_ID is not"};
        }
        // Read as every document is: a named pipe or a device there is refused unread rather
        // than waited on, and so is a file past the limit.
        const auto assertion = document_file::read_text(*file, assertion_limit);
        if (!assertion) {
            return Fail{fmt::format("workload identity: AZURE_FEDERATED_TOKEN_FILE {} cannot be "
                                    "read ({})",
                                    text::quoted(*file), assertion.error().message)};
        }
        const std::string trimmed(text::trim(*assertion));
        if (trimmed.empty()) {
            return Fail{fmt::format("workload identity: AZURE_FEDERATED_TOKEN_FILE {} is empty",
                                    text::quoted(*file))};
        }
        secrets.add(trimmed);
        const auto form =
            fmt::format("{}&{}&{}&{}&{}",
                        field("client_assertion_type",
                              "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"),
                        field("client_assertion", trimmed), field("client_id", *client),
                        field("grant_type", "client_credentials"), field("scope", scope));
        return sign_in("workload identity", *tenant, form);
    }

    Outcome managed_identity(std::string_view scope) {
        const auto resource = net::percent_encode(resource_of(scope), false);
        std::string user;
        if (const auto client = var("AZURE_CLIENT_ID")) {
            user = "&" + field("client_id", *client);
        }
        const auto header = var("IDENTITY_HEADER");
        if (identity_endpoint && header) {
            secrets.add(*header);
            const auto& base = *identity_endpoint;
            net::Request request{
                .method = "GET",
                .url = fmt::format("{}{}api-version={}&resource={}{}", base,
                                   base.find('?') == std::string::npos ? "?" : "&",
                                   identity_api_version, resource, user),
                .headers = {{"X-IDENTITY-HEADER", *header}, {"Accept", "application/json"}}};
            return exchange("managed identity", exchanges, request, false);
        }
        net::Request request{
            .method = "GET",
            .url = fmt::format("{}/metadata/identity/oauth2/token?api-version={}&resource={}{}",
                               metadata, metadata_api_version, resource, user),
            .headers = {{"Metadata", "true"}, {"Accept", "application/json"}}};
        // Off Azure nothing answers there, and a machine without an identity is refused: both
        // leave the CLI to try.
        return exchange("managed identity", metadata_client, request, true);
    }

    Outcome azure_cli(std::string_view scope) {
        const std::string label = "Azure CLI";
        const std::vector<std::string> argv = {"az",   "account", "get-access-token", "--output",
                                               "json", "--scope", std::string(scope)};
        auto ran = settings.run(argv);
        if (!ran) {
            return Pass{fmt::format("{}: az {}", label, ran.error())};
        }
        if (!ran->found) {
            return Pass{fmt::format("{}: az is not on PATH", label)};
        }
        if (ran->overran) {
            return Fail{fmt::format("{}: az account get-access-token did not finish within {} s "
                                    "and was ended with every process it started; no token was "
                                    "taken from it (run it by hand to see what it waits for)",
                                    label, cli_bound.count())};
        }
        if (ran->status != 0) {
            return Pass{fmt::format("{}: az account get-access-token exited {}: {}", label,
                                    ran->status, tail_of(ran->err))};
        }
        const auto body = json::parse(ran->out, nullptr, false);
        const auto value = json_text::text_or(body, "accessToken");
        if (value.empty()) {
            return Fail{
                fmt::format("{}: az account get-access-token printed no accessToken", label)};
        }
        secrets.add(value);
        std::optional<std::expected<clock::TimePoint, std::string>> expires;
        if (const auto on =
                body.contains("expires_on") ? count_of(body["expires_on"]) : std::nullopt) {
            expires = expiry_of("expires_on", *on, false, settings.clock.now());
        } else if (const auto text = json_text::text_or(body, "expiresOn");
                   const auto local = local_time(text)) {
            expires = expiry_of("expiresOn", Count{text::quoted(text), *local}, false,
                                settings.clock.now());
        } else {
            return Fail{fmt::format("{}: az account get-access-token says nothing of when its "
                                    "token expires",
                                    label)};
        }
        if (!*expires) {
            return Fail{fmt::format("{}: {}", label, expires->error())};
        }
        return noted(Token{value, **expires, label});
    }

    std::expected<Token, std::string> resolve(std::string_view scope) {
        std::vector<std::string> passed;
        for (const auto source : {&Walk::client_secret, &Walk::workload_identity,
                                  &Walk::managed_identity, &Walk::azure_cli}) {
            auto outcome = (this->*source)(scope);
            if (auto* token = std::get_if<Token>(&outcome)) {
                return std::move(*token);
            }
            if (auto* failed = std::get_if<Fail>(&outcome)) {
                return std::unexpected(secrets.apply(failed->why));
            }
            passed.push_back(std::get<Pass>(outcome).why);
        }
        std::string joined;
        for (const auto& why : passed) {
            joined += joined.empty() ? why : "; " + why;
        }
        return std::unexpected(
            secrets.apply(fmt::format("no credential in the chain: {}", joined)));
    }
};

std::expected<std::unique_ptr<Chain>, std::string> Chain::make(Settings settings) {
    auto walk = std::make_unique<Walk>(std::move(settings));
    auto& s = walk->settings;
    auto bound = child::helper_bound(s.env);
    if (!bound) {
        return std::unexpected(bound.error());
    }
    walk->cli_bound = *bound;
    if (!s.run) {
        s.run = system_runner(s.env, *bound);
    }
    auto authority = net::endpoint_setting(s.env, authority_setting, public_authority);
    if (!authority) {
        return std::unexpected(authority.error());
    }
    walk->authority = std::move(*authority);
    if (const auto value = env::non_empty(s.env, metadata_setting)) {
        auto metadata = net::endpoint_setting(s.env, metadata_setting, public_metadata);
        if (!metadata) {
            return std::unexpected(metadata.error());
        }
        walk->metadata = std::move(*metadata);
    } else {
        walk->metadata = std::string(public_metadata);
    }
    if (const auto value = env::non_empty(s.env, "IDENTITY_ENDPOINT")) {
        if (auto checked = net::check_endpoint("IDENTITY_ENDPOINT", *value); !checked) {
            return std::unexpected(checked.error());
        }
        walk->identity_endpoint = *value;
    }
    return std::unique_ptr<Chain>(new Chain(std::move(walk)));
}

Chain::Chain(std::unique_ptr<Walk> walk) : walk_(std::move(walk)) {
    cached_ = std::make_unique<azure_credentials::Cached>(
        [this](std::string_view scope) { return walk_->resolve(scope); }, walk_->settings.clock);
}

Chain::~Chain() = default;

std::expected<Token, std::string> Chain::token(std::string_view scope) {
    return cached_->token(scope);
}

const aws_redact::Redactor& Chain::secrets() const {
    return walk_->secrets;
}

} // namespace dizazuzaviru::azure_chain
