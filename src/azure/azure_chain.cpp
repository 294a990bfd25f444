// The Azure sign-in chain: the four sources in their order, each exchange one blocking request
// (or one run of the Azure CLI), and the per-scope cache in front of them.

#include "azure/azure_chain.hpp"

#include "base/child.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "net/net.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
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
constexpr std::size_t assertion_limit = std::size_t{64} << 10;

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

// Whole seconds from a JSON integer or a text of digits; none for anything else.
std::optional<std::int64_t> seconds_of(const json& value) {
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::int64_t out = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
            return out;
        }
    }
    return std::nullopt;
}

// The local time the Azure CLI's older "expiresOn" holds ("2026-01-01 12:00:00.000000").
std::optional<clock::TimePoint> local_time(std::string_view text) {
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
    return std::chrono::system_clock::from_time_t(seconds);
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
                                                      const std::vector<std::string>& argv) {
    // Past the limit the rest is read and dropped; a token reply is a few kilobytes.
    child::Options options;
    options.limit = output_limit;
    options.keep = child::Keep::head;
    auto ran = child::run(path, argv, options);
    if (!ran) {
        const auto& failed = ran.error();
        const char* what = failed.step == child::Failure::Step::pipe    ? "cannot make a pipe"
                           : failed.step == child::Failure::Step::start ? "cannot be started"
                                                                        : "could not be waited for";
        return std::unexpected(fmt::format("{} ({})", what, failed.reason));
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

Runner system_runner(env::Lookup env) {
    return [env = std::move(env)](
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
        return run_program(*path, argv);
    };
}

struct Chain::Walk {
    explicit Walk(Settings given) : settings(std::move(given)) {}

    Settings settings;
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
        const auto now = settings.clock.now();
        clock::TimePoint expires = now;
        if (const auto on = body.is_object() && body.contains("expires_on")
                                ? seconds_of(body["expires_on"])
                                : std::nullopt) {
            expires = clock::TimePoint{std::chrono::seconds{*on}};
        } else if (const auto in = body.is_object() && body.contains("expires_in")
                                       ? seconds_of(body["expires_in"])
                                       : std::nullopt) {
            expires = now + std::chrono::seconds{*in};
        } else {
            secrets.add(value);
            return Fail{fmt::format("{}: the reply says nothing of when its token expires", label)};
        }
        return noted(Token{value, expires, std::string(label)});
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
        std::ifstream in(*file, std::ios::binary);
        std::string assertion;
        if (in) {
            assertion.resize(assertion_limit + 1);
            in.read(assertion.data(), static_cast<std::streamsize>(assertion.size()));
            assertion.resize(static_cast<std::size_t>(in.gcount()));
        }
        if (!in && !in.eof()) {
            return Fail{fmt::format("workload identity: AZURE_FEDERATED_TOKEN_FILE {} cannot be "
                                    "read ({})",
                                    text::quoted(*file), std::strerror(errno))};
        }
        if (assertion.size() > assertion_limit) {
            return Fail{fmt::format("workload identity: AZURE_FEDERATED_TOKEN_FILE {} holds more "
                                    "than {} bytes",
                                    text::quoted(*file), assertion_limit)};
        }
        const std::string trimmed(text::trim(assertion));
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
        std::optional<clock::TimePoint> expires;
        if (body.contains("expires_on")) {
            if (const auto on = seconds_of(body["expires_on"])) {
                expires = clock::TimePoint{std::chrono::seconds{*on}};
            }
        }
        if (!expires) {
            expires = local_time(json_text::text_or(body, "expiresOn"));
        }
        if (!expires) {
            return Fail{fmt::format("{}: az account get-access-token says nothing of when its "
                                    "token expires",
                                    label)};
        }
        return noted(Token{value, *expires, label});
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
    if (!s.run) {
        s.run = system_runner(s.env);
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
