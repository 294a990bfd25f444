/*
 * Finds an AWS credential by asking a fixed sequence of sources: environment variables, a
 * shared-file profile, a web identity token, a container endpoint and instance metadata. A source
 * answers with a credential, with a reason it is not set up, which lets the next one try, or with
 * a failure, which ends the lookup. A profile may lead to a role, whose source credential comes
 * from another profile or another source before STS is asked for the role. One lookup object
 * carries the settings and gathers the secrets it meets, so that the error text leaving the lookup
 * can be cleaned of them. Two small classes put a cache in front of the lookup and of the role
 * exchange.
 */
#include "aws/credential_chain.hpp"

#include "aws/aws_call.hpp"
#include "aws/aws_redact.hpp"
#include "aws/aws_xml.hpp"
#include "base/child.hpp"
#include "base/document_file.hpp"
#include "base/durable.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "net/net.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace dizazuzaviru::credential_chain {
namespace {

using text::iequals;
using text::lower;
using text::trim;

// Keeps empty pieces: "a::b" at ':' gives "a", "" and "b", and an empty text gives one empty
// piece. The PATH search relies on this, since an empty entry there has a meaning of its own.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // For the last piece `end` is npos, so the length is a huge number that substr cuts down
        // to what is left of the text.
        out.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return out;
        }
        start = end + 1;
    }
}

// A source that is not set up: the chain goes on, and the reason joins the final message.
struct Pass {
    std::string why;
};
// A source that is set up and failed: the lookup ends with this message.
struct Fail {
    std::string message;
};
using Outcome = std::variant<Credentials, Pass, Fail>;

using Section = std::map<std::string, std::string>;
using Ini = std::map<std::string, Section>;

// The host a relative container URI is resolved against; it is also the first entry of the list
// below.
const std::string container_host = "169.254.170.2";
// The list serves twice: it decides which hosts may be asked over plain http and be sent the
// authorization token, and it is handed to the HTTP client as its plain-http hosts. Both uses must
// agree, or a URL accepted here could be refused at the send.
const std::vector<std::string> container_hosts = {"169.254.170.2", "169.254.170.23",
                                                  "[fd00:ec2::23]"};
const std::vector<std::string> metadata_hosts = {"169.254.169.254", "[fd00:ec2::254]"};

// Whether plain http may reach the host, and a credential service's token may go to it: a
// loopback host or one of the service's own link-local hosts.
bool service_host(const std::string& host, const std::vector<std::string>& hosts) {
    // The comparison is by exact text, so entries must be spelled the way a parsed URL spells its
    // host, brackets of an IPv6 address included.
    return net::is_loopback_host(host)
           || std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

// The hosts for a message: "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& hosts) {
    std::string out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // With three hosts the separators are "", ", " and " and "; with two they are "" and " and
        // ". The first host is tested before the last, so a single host gets no separator.
        out += i == 0 ? "" : i + 1 == hosts.size() ? " and " : ", ";
        out += hosts[i];
    }
    return out;
}

// The URL a credential service's endpoint setting names: https, or plain http to a loopback host
// or one of the service's own hosts (the `kind` hosts, in a refusal).
std::expected<net::Url, std::string> service_endpoint(std::string_view setting,
                                                      const std::string& value,
                                                      const std::vector<std::string>& hosts,
                                                      std::string_view kind) {
    // The value is parsed before it is judged, so the host test below works on the parsed host and
    // not on a prefix of the text, which user info or a longer host name could imitate.
    auto url = net::parse_url(value);
    if (!url) {
        return std::unexpected(fmt::format("{} is not a usable URL: {}", setting, url.error()));
    }
    if (url->scheme == "http" && !service_host(url->host, hosts)) {
        return std::unexpected(fmt::format("{} {} is refused: plain http is accepted only for a "
                                           "loopback host or the {} hosts {}",
                                           setting, text::quoted(value), kind, listed(hosts)));
    }
    return url;
}

// The host a credential source asks and the secret it sends there: a failure of the exchange
// names the source and the host, and never holds the secret in any form.
struct Exchange {
    std::string label;
    std::string host;
    // Holds the secrets of this one exchange, apart from the larger set the lookup keeps, because
    // static helpers that see no lookup object also build failures from it.
    aws_redact::Redactor secrets = {};

    // The secret may be left out when it is not known yet: the instance metadata source makes its
    // exchange first and adds the session token once it has one.
    Exchange(std::string label_, std::string host_, std::string_view secret = {})
        : label(std::move(label_)), host(std::move(host_)) {
        secrets.add(secret);
    }

    // The detail comes from the network layer and might quote what was sent, so the finished text
    // is cleaned as a whole and not just one part of it.
    Fail failed(std::string_view detail) const {
        return Fail{secrets.apply(fmt::format("{}: {}: {}", label, host, detail))};
    }

    // Needs no cleaning of peer text: it takes the status number from the reply and neither its
    // body nor its headers.
    Fail failed_status(const net::Response& reply) const {
        return Fail{fmt::format("{}: HTTP {} from {}", label, reply.status(), host)};
    }

    // A whole message made by the caller, cleaned of the exchange's secrets.
    Fail failed_text(std::string_view message) const { return Fail{secrets.apply(message)}; }
};

// The most of a configuration, credentials, token or login-cache file that is read (1 MiB).
constexpr std::uint64_t credential_file_limit = std::uint64_t{1} << 20;

// Reads a whole regular file of at most `credential_file_limit` bytes; none when it does not
// exist. A named pipe or device in its place is refused unread rather than waited on.
std::expected<std::optional<std::string>, std::string> read_file(const std::string& path) {
    // With an error code given, exists() does not throw; an error while looking makes it return
    // false, so the file then counts as absent.
    std::error_code code;
    if (!std::filesystem::exists(path, code)) {
        // The result has two levels: the outer error means the file is there but could not be
        // read, the inner empty value means there is no file. Callers treat the two differently,
        // so keep them apart.
        return std::optional<std::string>();
    }
    auto text = document_file::read_text(path, credential_file_limit);
    if (!text) {
        return std::unexpected(
            fmt::format("{} cannot be read ({})", text::quoted(path), text.error().message));
    }
    return std::optional<std::string>(std::move(*text));
}

// The shared config and credentials files: sections of "key = value" lines; "#" and ";" start
// comment lines; indented lines below a key are its sub-settings, which no source here uses.
Ini parse_ini(std::string_view content) {
    Ini ini;
    // Points into the map. References to std::map elements stay valid when more sections are
    // inserted, so the pointer holds until the next header changes it.
    Section* current = nullptr;
    for (auto line : split(content, '\n')) {
        // Files with CRLF line ends leave a carriage return after the split at '\n'.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto body = trim(line);
        if (body.empty() || body.front() == '#' || body.front() == ';') {
            continue;
        }
        // Headers are recognised on the trimmed text, before the indentation test below, so an
        // indented header still opens its section.
        if (body.front() == '[') {
            // For "[profile dev]" the bracket is found at 12 and the 11 characters from 1 on give
            // "profile dev". A header with no closing bracket clears the current section, so the
            // keys below it are dropped instead of landing in the section above. A section that
            // appears twice is continued, since the map returns the existing entry.
            const auto close = body.find(']');
            current = close == std::string_view::npos
                          ? nullptr
                          : &ini[std::string(trim(body.substr(1, close - 1)))];
            continue;
        }
        // Looks at the raw line because trimming has removed the indentation from `body`. Keys
        // ahead of the first header have no section and are skipped too.
        if (current == nullptr || line.front() == ' ' || line.front() == '\t') {
            continue;
        }
        // The first '=' divides the line, so a value may hold more of them: "credential_process =
        // tool --x=1" gives the value "tool --x=1". Keys are lowered, values keep their case, and
        // a repeated key takes its last value.
        const auto eq = body.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        (*current)[lower(trim(body.substr(0, eq)))] = std::string(trim(body.substr(eq + 1)));
    }
    return ini;
}

// Gives 40 lowercase hex digits. The single sign-on source uses them as the name of the login's
// cache file, so the letter case and the absence of separators matter.
std::string sha1_hex(std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += fmt::format("{:02x}", out[i]);
    }
    return hex;
}

// The most a credential_process program may print, 1 MiB; more ends the lookup with a failure.
constexpr std::size_t process_output_limit = std::size_t{1} << 20;

// The state of one lookup. The settings are held by reference and must outlive it. The sources are
// const methods, and the redactor is mutable so that they can still record the secrets they meet.
struct Walk {
    const Settings& settings;
    // Every secret the lookup has read or been sent so far; every failure text that leaves the
    // lookup is cleaned of them all.
    mutable aws_redact::Redactor secrets = {};

    // Notes the secrets of whatever credential a source gave.
    const Outcome& noted(const Outcome& outcome) const {
        // A Pass or Fail goes through unchanged. The argument is often a temporary, so the
        // returned reference must be copied within the same expression, as the callers' return
        // statements and assignments do.
        if (const auto* found = std::get_if<Credentials>(&outcome)) {
            secrets.add(*found);
        }
        return outcome;
    }

    // Reads through settings.env, which has to be set: both functions that make a Walk test it
    // before the first read.
    std::optional<std::string> var(std::string_view name) const {
        return env::non_empty(settings.env, name);
    }

    // Falls back from HOME to USERPROFILE and then to the current directory, so a path can be
    // built even when neither is set.
    std::string home() const {
        if (auto home = var("HOME")) {
            return *home;
        }
        return var("USERPROFILE").value_or(".");
    }

    // With a home of "/h", "~/.aws/config" becomes "/h/.aws/config". The form "~user/x" is left as
    // it stands, since just "~" alone and "~/" are recognised.
    std::string expand(const std::string& path) const {
        if (path == "~" || path.starts_with("~/")) {
            return home() + path.substr(1);
        }
        return path;
    }

    // The endpoint named by the service's own setting, else AWS_ENDPOINT_URL, else the
    // default; a refused setting is a failure naming it.
    std::expected<net::Url, std::string> endpoint(std::string_view service_setting,
                                                  const std::string& fallback) const {
        // The first name that is set decides. A refused value is returned as the error and does
        // not give way to the general setting or to the default.
        for (const auto name : {service_setting, std::string_view("AWS_ENDPOINT_URL")}) {
            if (auto value = var(name)) {
                return net::check_endpoint(name, *value);
            }
        }
        return net::check_endpoint("the default endpoint", fallback);
    }

    static std::string base_of(const net::Url& url) {
        auto path = url.path;
        while (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        return fmt::format("{}://{}{}", url.scheme, url.authority(), path);
    }

    // -- environment --
    Outcome environment() const {
        // A half-set pair lets the chain go on, with the reason saying which half is missing. When
        // a role names this source instead, role_profile turns the same answer into a failure.
        const auto id = var("AWS_ACCESS_KEY_ID");
        const auto secret = var("AWS_SECRET_ACCESS_KEY");
        if (!id) {
            return Pass{"environment: AWS_ACCESS_KEY_ID is not set"};
        }
        if (!secret) {
            return Pass{"environment: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"};
        }
        // Recorded before the credential is handed on, so a later step, such as a role exchange
        // that uses it, cannot put it into an error text.
        secrets.add(*secret);
        secrets.add(var("AWS_SESSION_TOKEN").value_or(""));
        // No expiry is known for keys from the environment, so the field stays empty.
        return Credentials{*id, *secret, var("AWS_SESSION_TOKEN").value_or(""), std::nullopt,
                           "environment"};
    }

    // -- profiles --

    // The shared config and credentials files as one lookup read them.
    struct Files {
        // The paths are kept beside the contents so that messages can say where a profile was
        // looked for.
        std::string config_path;
        std::string credentials_path;
        Ini config;
        Ini credentials;

        // The profile's settings, the credentials file's winning; none when neither file has
        // the profile.
        std::optional<Section> find(const std::string& name) const {
            // The config file is copied first and the credentials file over it, key by key. A
            // profile with its region in one file and its keys in the other is therefore seen as
            // one section.
            Section merged;
            bool found = false;
            // In the config file the default profile may be written with or without the "profile "
            // prefix; if both are there, the prefixed one wins on shared keys. Other names need
            // the prefix, so "[dev]" in the config file is not found for the profile dev.
            const std::vector<std::string> config_names =
                name == "default" ? std::vector<std::string>{"default", "profile default"}
                                  : std::vector<std::string>{"profile " + name};
            for (const auto& section : config_names) {
                if (auto it = config.find(section); it != config.end()) {
                    found = true;
                    for (const auto& [key, value] : it->second) {
                        merged[key] = value;
                    }
                }
            }
            // The credentials file uses the bare name, with no prefix.
            if (auto it = credentials.find(name); it != credentials.end()) {
                found = true;
                for (const auto& [key, value] : it->second) {
                    merged[key] = value;
                }
            }
            // A section that exists but is empty still counts as found, which is why the flag is
            // kept and the merged map is not tested for emptiness. Such a profile is reported as
            // holding no credential, not as missing.
            return found ? std::optional<Section>(std::move(merged)) : std::nullopt;
        }

        std::string absent(const std::string& name) const {
            return fmt::format("{} is not in {} or {}", text::quoted(name),
                               text::quoted(config_path), text::quoted(credentials_path));
        }
    };

    // A missing file is not an error and reads as one without sections. A file that exists and
    // cannot be read stops the lookup, because it might hold the profile that was asked for.
    std::expected<Files, std::string> read_files() const {
        Files files;
        // The tilde is expanded in a path from the environment as well as in the default one.
        files.config_path = expand(var("AWS_CONFIG_FILE").value_or(home() + "/.aws/config"));
        files.credentials_path =
            expand(var("AWS_SHARED_CREDENTIALS_FILE").value_or(home() + "/.aws/credentials"));
        const auto config_text = read_file(files.config_path);
        if (!config_text) {
            return std::unexpected(config_text.error());
        }
        const auto credentials_text = read_file(files.credentials_path);
        if (!credentials_text) {
            return std::unexpected(credentials_text.error());
        }
        files.config = parse_ini(config_text->value_or(""));
        files.credentials = parse_ini(credentials_text->value_or(""));
        return files;
    }

    // A key with an empty value counts as not set, so "role_arn =" does not turn a profile into a
    // role profile.
    static std::optional<std::string> get(const Section& section, const std::string& key) {
        const auto it = section.find(key);
        if (it == section.end() || it->second.empty()) {
            return std::nullopt;
        }
        return it->second;
    }

    // Picks the profile from AWS_PROFILE, or "default", merges its two sections and passes the
    // result to from_profile.
    Outcome profile() const {
        const auto named = var("AWS_PROFILE");
        const auto name = named.value_or("default");
        const auto label = fmt::format("profile {}", text::quoted(name));
        const auto files = read_files();
        if (!files) {
            return Fail{fmt::format("{}: {}", label, files.error())};
        }
        const auto section = files->find(name);
        if (!section) {
            const auto why = fmt::format("not in {} or {}", text::quoted(files->config_path),
                                         text::quoted(files->credentials_path));
            // A profile the operator named must exist; the default one may be absent.
            if (named) {
                return Fail{fmt::format("{}: {}", label, why)};
            }
            return Pass{fmt::format("{}: {}", label, why)};
        }
        // Starts empty; from_profile adds each profile as it enters it, this first one included.
        std::vector<std::string> path;
        return from_profile(*files, name, *section, path);
    }

    // The credential of one profile; `path` holds the profiles whose role led here, so that a
    // source_profile loop is found.
    Outcome from_profile(const Files& files, const std::string& name, const Section& section,
                         std::vector<std::string>& path) const {
        const auto label = fmt::format("profile {}", text::quoted(name));
        // Added before the role branch, so that a source profile further down which names this one
        // is found in the path.
        path.push_back(name);
        // The order of these tests is the precedence inside a profile. A role with no token file
        // comes first, so keys in the same section serve the role and are not returned in its
        // place. A role with a token file is left to the web identity branch below, unless plain
        // keys or single sign-on settings are met before it.
        if (get(section, "role_arn") && !get(section, "web_identity_token_file")) {
            return role_profile(files, name, label, section, path);
        }
        if (get(section, "aws_access_key_id")) {
            return noted(static_keys(label, section));
        }
        if (get(section, "sso_session") || get(section, "sso_start_url")) {
            // Gets the whole config file as well, because an sso_session names a separate section
            // there which the merged profile does not contain.
            return sso(name, label, section, files.config);
        }
        if (auto token_file = get(section, "web_identity_token_file")) {
            const auto role = get(section, "role_arn");
            if (!role) {
                return Fail{
                    fmt::format("{}: web_identity_token_file is set but role_arn is not", label)};
            }
            return web_identity_exchange(label, expand(*token_file), *role,
                                         get(section, "role_session_name"));
        }
        // Comes last, so the command is started only when none of the settings above decided the
        // matter.
        if (auto command = get(section, "credential_process")) {
            return noted(credential_process(label, *command));
        }
        // A profile with other settings, such as a region alone, lets the chain go on even when
        // AWS_PROFILE named it.
        return Pass{fmt::format("{}: holds no credential", label)};
    }

    // The test for a missing key id matters to a role profile that names itself as its source;
    // from_profile comes here only after it has seen the id. A missing secret is a failure, unlike
    // in the environment source.
    static Outcome static_keys(const std::string& label, const Section& section) {
        const auto id = get(section, "aws_access_key_id");
        const auto secret = get(section, "aws_secret_access_key");
        if (!id) {
            return Fail{fmt::format("{}: aws_access_key_id is not set", label)};
        }
        if (!secret) {
            return Fail{fmt::format("{}: aws_access_key_id is set but aws_secret_access_key is not",
                                    label)};
        }
        return Credentials{*id, *secret, get(section, "aws_session_token").value_or(""),
                           std::nullopt, label};
    }

    // -- a role assumed from a source profile or a credential source --
    Outcome role_profile(const Files& files, const std::string& name, const std::string& label,
                         const Section& section, std::vector<std::string>& path) const {
        // Settings are checked first, then the source credential is fetched, and then the role is
        // assumed with it. Mistakes in the first step are thus reported without asking a source or
        // running a program.
        const auto source_profile = get(section, "source_profile");
        const auto credential_source = get(section, "credential_source");
        if (source_profile && credential_source) {
            return Fail{
                fmt::format("{}: sets both source_profile and credential_source; keep one", label)};
        }
        if (!source_profile && !credential_source) {
            return Fail{fmt::format("{}: role_arn is set but neither source_profile nor "
                                    "credential_source says where its source credential comes "
                                    "from",
                                    label)};
        }
        // Refused up front, because the call built below carries no one-time code.
        if (get(section, "mfa_serial")) {
            return Fail{fmt::format("{}: the role asks for a one-time code (mfa_serial), which "
                                    "this tool does not ask for; use a role or profile that "
                                    "needs none",
                                    label)};
        }
        // The role ARN can be read without a test because from_profile comes here only when it is
        // set and not empty.
        Role role{.arn = *get(section, "role_arn"),
                  .session_name = get(section, "role_session_name").value_or(session_name()),
                  .external_id = get(section, "external_id")};
        // "3600" is taken, while "899", "43201" and "1h" are refused with the value quoted.
        // Without the setting no duration is sent.
        if (const auto duration = get(section, "duration_seconds")) {
            const auto seconds = whole_number(*duration);
            if (!seconds || *seconds < 900 || *seconds > 43200) {
                return Fail{fmt::format("{}: duration_seconds {} is not a number of seconds from "
                                        "900 to 43200",
                                        label, text::quoted(*duration))};
            }
            // The range test above has made sure that the value fits an int.
            role.duration_seconds = static_cast<int>(*seconds);
        }

        // A placeholder: each branch below either replaces it or returns.
        Outcome source = Pass{};
        if (source_profile) {
            // Has to come before the loop test: the profile's own name is already in the path, so
            // naming itself would otherwise be reported as a loop.
            if (*source_profile == name) {
                // A profile may name itself: its own keys are then the source of its role.
                source = noted(static_keys(label, section));
            } else if (std::find(path.begin(), path.end(), *source_profile) != path.end()) {
                // If dev takes its source from base and base from dev, base is being handled with
                // the path dev, base, and the message reads "dev" -> "base" -> "dev". Each step
                // adds a new name, so the recursion ends after at most as many steps as there are
                // profiles.
                std::string loop;
                for (const auto& step : path) {
                    loop += text::quoted(step) + " -> ";
                }
                return Fail{fmt::format("{}: source_profile goes round in a loop: {}{}", label,
                                        loop, text::quoted(*source_profile))};
            } else {
                const auto next = files.find(*source_profile);
                if (!next) {
                    return Fail{
                        fmt::format("{}: source_profile {}", label, files.absent(*source_profile))};
                }
                // The source profile may be a role itself. Its role is then assumed first, and its
                // credential becomes the source for this one.
                source = from_profile(files, *source_profile, *next, path);
            }
        } else if (*credential_source == "Environment") {
            // These three names call the same methods as the main chain, with the same settings
            // and refusals.
            source = environment();
        } else if (*credential_source == "Ec2InstanceMetadata") {
            source = instance_metadata();
        } else if (*credential_source == "EcsContainer") {
            source = container();
        } else {
            return Fail{fmt::format("{}: credential_source {} is not one of Environment, "
                                    "Ec2InstanceMetadata and EcsContainer",
                                    label, text::quoted(*credential_source))};
        }
        // A Pass must not travel further up: this profile is set up and needs its source, so going
        // on with the chain could quietly give the credential of a different identity.
        if (auto* passed = std::get_if<Pass>(&source)) {
            return Fail{
                fmt::format("{}: the role's source gave no credential ({})", label, passed->why)};
        }
        if (auto* failed = std::get_if<Fail>(&source)) {
            return Fail{fmt::format("{}: the role's source failed: {}", label, failed->message)};
        }
        // Called for its effect alone. The single sign-on, container and metadata sources return
        // their credential without recording it, and the role call below could fail with text that
        // contains it.
        noted(source);
        // assume_role takes a Source object, so the credential at hand is wrapped in one that
        // lives through the call.
        aws_credentials::Fixed fixed(std::get<Credentials>(source));
        auto assumed = assume_role(settings, fixed, role);
        if (!assumed) {
            return Fail{fmt::format("{}: {}", label, assumed.error())};
        }
        // Replaces the role text that assume_role filled in, so the credential is reported under
        // the profile the operator knows.
        assumed->source = label;
        return std::move(*assumed);
    }

    // Takes milliseconds from the settings' clock, so a fixed clock gives a fixed name: a time of
    // 1700000000.123 s gives "dizazuzaviru-1700000000123".
    std::string session_name() const {
        return fmt::format("dizazuzaviru-{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  settings.clock.now().time_since_epoch())
                                                  .count());
    }

    // Accepts digits alone: no sign, blank or unit. The cap of 12 characters keeps the value at or
    // below 999999999999, so the multiplication below cannot overflow a long long.
    static std::optional<long long> whole_number(std::string_view text) {
        if (text.empty() || text.size() > 12) {
            return std::nullopt;
        }
        long long value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        return value;
    }

    // -- credential_process: a command that prints the credential --
    std::optional<std::string> find_program(const std::string& program) const {
        // A name with a slash is taken as a path and is not looked up. Whether it can be run is
        // found out when it is started.
        if (program.find('/') != std::string::npos) {
            return program;
        }
        const auto path = var("PATH");
        if (!path) {
            return std::nullopt;
        }
        // An empty entry means the current directory, so "/usr/bin::/opt" is searched as /usr/bin,
        // "." and /opt. The first match wins.
        for (const auto& dir : split(*path, ':')) {
            const auto candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
            // The regular-file test is needed because a directory can also pass the X_OK test.
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        return std::nullopt;
    }

    // The messages name the program, never the rest of the command line (it may carry a
    // secret) nor anything the program printed.
    Outcome credential_process(const std::string& label, const std::string& command) const {
        // Splits the command, finds the program, runs it within a time and an output limit, then
        // reads its output as JSON. Each step has its own failure text, which begins with this
        // prefix.
        const auto prefix = fmt::format("{} (credential_process)", label);
        const auto args = split_command(command);
        if (!args) {
            return Fail{fmt::format("{}: {}", prefix, args.error())};
        }
        if (args->empty()) {
            return Fail{fmt::format("{}: the command is empty", prefix)};
        }
        // The program as the profile wrote it, not the path it was found under, so the operator
        // can match the message to the setting.
        const auto shown = text::quoted(args->front());
        const auto program = find_program(args->front());
        if (!program) {
            return Fail{fmt::format("{}: program {} is not on PATH", prefix, shown)};
        }
        // The time limit comes from the environment; a setting that cannot be used is reported
        // before anything is started.
        const auto bound = child::helper_bound(settings.env);
        if (!bound) {
            return Fail{fmt::format("{}: {}", prefix, bound.error())};
        }
        // Its standard input and error are this process's own (a helper may prompt); its
        // output is read here, and a runaway writer is cut off at the limit.
        const auto ran = child::run(*program, *args,
                                    child::Options{.limit = process_output_limit,
                                                   .keep = child::Keep::cut_off,
                                                   .input = child::Stream::shared,
                                                   .error = child::Stream::shared,
                                                   .bound = *bound});
        if (!ran) {
            const auto& failed = ran.error();
            // Running out of time has a message of its own, since the usual cause is a program
            // waiting for input. Other failures name the step that failed.
            if (failed.step == child::Failure::Step::bound) {
                return Fail{fmt::format("{}: program {} did not finish within {} s and was ended "
                                        "with every process it started; no credential was taken "
                                        "from it (run it by hand to see what it waits for)",
                                        prefix, shown, bound->count())};
            }
            return Fail{fmt::format("{}: program {} {} ({})", prefix, shown,
                                    child::failed_step_text(failed.step), failed.reason)};
        }
        // Too much output is not an error of the run but a flag on its result. It is tested before
        // the exit status, because a writer that was cut off may also have ended by a signal, and
        // the size is the more useful reason.
        if (ran->cut) {
            return Fail{fmt::format("{}: program {} printed more than {} bytes", prefix, shown,
                                    process_output_limit)};
        }
        // Must come before the exit status is read: WEXITSTATUS has a meaning only for a process
        // that ended by exiting.
        if (WIFSIGNALED(ran->status)) {
            return Fail{fmt::format("{}: program {} was ended by signal {}", prefix, shown,
                                    WTERMSIG(ran->status))};
        }
        if (WEXITSTATUS(ran->status) != 0) {
            return Fail{fmt::format("{}: program {} exited with status {}", prefix, shown,
                                    WEXITSTATUS(ran->status))};
        }
        const auto not_a_credential =
            fmt::format("{}: program {} did not print a credential (JSON with Version 1, "
                        "AccessKeyId and SecretAccessKey)",
                        prefix, shown);
        // The last argument turns exceptions off, so bad JSON gives a discarded value. No parser
        // text is produced that could quote the program's output.
        const auto doc = nlohmann::json::parse(ran->out, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            return Fail{not_a_credential};
        }
        // Has to be the integer 1. The string "1" and the number 1.0 are both refused here.
        const auto version = doc.find("Version");
        if (version == doc.end() || !version->is_number_integer() || *version != 1) {
            return Fail{fmt::format("{}: program {} printed no Version 1; only Version 1 is "
                                    "understood",
                                    prefix, shown)};
        }
        // Three answers: an empty string for a key that is absent or null, no value for a key of
        // another type, and the text otherwise. A session token may therefore be left out, but one
        // given as a number makes the whole output unusable.
        auto text_of = [&](const char* key) -> std::optional<std::string> {
            const auto it = doc.find(key);
            if (it == doc.end() || it->is_null()) {
                return std::string();
            }
            if (!it->is_string()) {
                return std::nullopt;
            }
            return it->get<std::string>();
        };
        const auto id = text_of("AccessKeyId");
        const auto secret = text_of("SecretAccessKey");
        const auto token = text_of("SessionToken");
        const auto expiration = text_of("Expiration");
        if (!id || !secret || !token || !expiration || id->empty() || secret->empty()) {
            return Fail{not_a_credential};
        }
        Credentials out{*id, *secret, *token, std::nullopt, prefix};
        // No Expiration means the credential is taken as having no known end. One that is given
        // has to be readable, because ignoring a bad one would treat a short-lived credential as a
        // lasting one.
        if (!expiration->empty()) {
            out.expiration = time_text::rfc3339_moment(*expiration);
            if (!out.expiration) {
                return Fail{fmt::format("{}: program {} printed an Expiration that is not a time",
                                        prefix, shown)};
            }
            // A credential ending at this very moment is refused as well.
            if (*out.expiration <= settings.clock.now()) {
                return Fail{fmt::format("{}: program {} printed a credential that expired at {}",
                                        prefix, shown, *expiration)};
            }
        }
        return out;
    }

    // -- single sign-on, from the token the AWS CLI's login left in its cache --

    // Renews an sso-session login with the refresh token, client id and client secret the login
    // cached, and rewrites the cache file with the new token (atomically, mode 0600). Gives the
    // new access token and its expiry, or why it could not.
    std::expected<std::pair<std::string, clock::TimePoint>, std::string>
    renew_login(const std::string& region, const std::string& cache_path,
                nlohmann::ordered_json doc) const {
        // A missing member and one that is not a string both read as empty, so one test below
        // covers both. The document was passed by value, so the changes made further down stay out
        // of the caller's copy.
        auto member = [&](const char* key) {
            const auto it = doc.find(key);
            return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const auto client_id = member("clientId");
        const auto client_secret = member("clientSecret");
        const auto refresh_token = member("refreshToken");
        // Recorded before the first test, so that each failure below is already covered by the
        // cleaning of the final text.
        secrets.add(client_secret);
        secrets.add(refresh_token);
        if (client_id.empty() || client_secret.empty() || refresh_token.empty()) {
            return std::unexpected(std::string("the cache holds no refresh token"));
        }
        const auto now = settings.clock.now();
        // A registration date that is absent or unreadable does not stop the renewal; the service
        // then decides whether the client is still accepted.
        if (const auto registration = time_text::rfc3339_moment(member("registrationExpiresAt"));
            registration && *registration <= now) {
            return std::unexpected(std::string("the cached client registration has expired"));
        }
        const auto oidc = endpoint("AWS_ENDPOINT_URL_SSO_OIDC",
                                   fmt::format("https://oidc.{}.amazonaws.com/", region));
        if (!oidc) {
            return std::unexpected(oidc.error());
        }
        std::string body;
        // Serialising throws when a string is not valid UTF-8. It is caught here so that a damaged
        // cache becomes an ordinary reason and not an exception leaving the lookup.
        try {
            body = nlohmann::json{{"clientId", client_id},
                                  {"clientSecret", client_secret},
                                  {"grantType", "refresh_token"},
                                  {"refreshToken", refresh_token}}
                       .dump();
        } catch (const nlohmann::json::exception&) {
            return std::unexpected(std::string("the cached client is not UTF-8 text"));
        }
        net::Client client(network_options());
        auto reply = client.send(net::Request{.method = "POST",
                                              .url = base_of(*oidc) + "/token",
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = body});
        if (!reply) {
            return std::unexpected(fmt::format("{}: {}", oidc->authority(), reply.error().message));
        }
        // The body is read before the status is looked at, since the error branch and the success
        // branch both use it. A body that cannot be read or parsed becomes a discarded value,
        // which fails each is_object() test below.
        const auto text_body = (*reply)->read_text(1u << 20);
        const auto answer = text_body ? nlohmann::json::parse(*text_body, nullptr, false)
                                      : nlohmann::json(nlohmann::json::value_t::discarded);
        if ((*reply)->status() != 200) {
            // Only the error's code is shown: a description could echo what was sent.
            std::string code = (*reply)->header("x-amzn-errortype").value_or("");
            // The header may carry more after a colon: "InvalidGrantException:details" is
            // shortened to "InvalidGrantException". Without a colon find gives npos and the text
            // stays whole.
            code = code.substr(0, code.find(':'));
            // Used when the header gave no code.
            if (code.empty() && answer.is_object() && answer.contains("error")
                && answer["error"].is_string()) {
                code = answer["error"].get<std::string>();
            }
            return std::unexpected(fmt::format("HTTP {} from {}{}", (*reply)->status(),
                                               oidc->authority(),
                                               code.empty() ? "" : ": " + text::quoted(code)));
        }
        const auto token = answer.is_object() && answer.contains("accessToken")
                                   && answer["accessToken"].is_string()
                               ? answer["accessToken"].get<std::string>()
                               : std::string();
        // A lifetime that is missing or not an integer becomes 0, which the next test refuses
        // together with an empty token.
        const auto expires_in = answer.is_object() && answer.contains("expiresIn")
                                        && answer["expiresIn"].is_number_integer()
                                    ? answer["expiresIn"].get<std::int64_t>()
                                    : 0;
        // A token with a line break is refused before it reaches the cache file, since it is to be
        // sent as a header value.
        if (token.empty() || !signable_text(token) || expires_in <= 0) {
            return std::unexpected(
                fmt::format("the reply from {} holds no access token", oidc->authority()));
        }
        secrets.add(token);
        // Counts from the time read before the request was sent, so the computed expiry errs on
        // the early side by the length of the exchange.
        const auto expiry = now + std::chrono::seconds{expires_in};
        // The parsed document is edited in place and its type keeps the order of the members, so
        // members this code does not know are written back as they were.
        doc["accessToken"] = token;
        doc["expiresAt"] = time_text::utc_text(expiry);
        // The service may hand out a new refresh token. When it gives none, the old one stays in
        // the document for the next renewal.
        if (answer.contains("refreshToken") && answer["refreshToken"].is_string()
            && !answer["refreshToken"].get<std::string>().empty()) {
            doc["refreshToken"] = answer["refreshToken"];
        }
        // A cache that cannot be rewritten costs the next run a new login, not this one its
        // credential: the renewed token is used either way.
        std::ignore = durable::replace_file(
            cache_path, fmt::format("{}.tmp.{}", cache_path, ::getpid()), doc.dump(), 0600);
        return std::pair{token, expiry};
    }

    // Works in stages: settle the settings, read the cached login, renew it if it is near its end,
    // and exchange its token for the role's credential. Each failure before the network exchange
    // says what to set or how to log in where that would help.
    Outcome sso(const std::string& profile_name, const std::string& label, const Section& profile,
                const Ini& config) const {
        // Like get(), but gives an empty string for a missing key, so that one loop below can test
        // the four required settings and name the one that is absent.
        auto value = [](const Section& section, const std::string& key) -> std::string {
            const auto it = section.find(key);
            return it == section.end() ? std::string() : it->second;
        };
        const auto prefix = fmt::format("{} (single sign-on)", label);
        std::string start_url;
        std::string region;
        std::string cache_key;
        const auto session = value(profile, "sso_session");
        if (!session.empty()) {
            // The start URL and the region come from the session's own section, while the account
            // and the role stay in the profile. Profiles that share a session therefore share one
            // login.
            const auto it = config.find("sso-session " + session);
            if (it == config.end()) {
                return Fail{fmt::format("{}: sso-session {} is not in the config file", prefix,
                                        text::quoted(session))};
            }
            start_url = value(it->second, "sso_start_url");
            region = value(it->second, "sso_region");
            // The cache file is named by the hash of the session's name here and of the start URL
            // in the other branch. A different input would look for a file that the login did not
            // write.
            cache_key = sha1_hex(session);
        } else {
            start_url = value(profile, "sso_start_url");
            region = value(profile, "sso_region");
            cache_key = sha1_hex(start_url);
        }
        const auto account = value(profile, "sso_account_id");
        const auto role = value(profile, "sso_role_name");
        // Reports the first missing setting in this order.
        for (const auto& [key, setting] :
             {std::pair{"sso_start_url", start_url}, std::pair{"sso_region", region},
              std::pair{"sso_account_id", account}, std::pair{"sso_role_name", role}}) {
            if (setting.empty()) {
                return Fail{fmt::format("{}: {} is not set", prefix, key)};
            }
        }
        // The region becomes part of two host names below. A slash, dot or '@' in it could change
        // which host is asked, so lowercase letters, digits and hyphens are all that pass.
        if (!std::all_of(region.begin(), region.end(), [](char c) {
                return std::islower(static_cast<unsigned char>(c))
                       || std::isdigit(static_cast<unsigned char>(c)) || c == '-';
            })) {
            return Fail{fmt::format("{}: sso_region {} is not a region name", prefix,
                                    text::quoted(region))};
        }
        // Added to the failures that a new login can cure; it names the profile so that the
        // command can be copied.
        const auto login_hint =
            fmt::format("run \"aws sso login --profile {}\" and try again", profile_name);
        const auto cache_path = home() + "/.aws/sso/cache/" + cache_key + ".json";
        const auto cached = read_file(cache_path);
        if (!cached) {
            return Fail{fmt::format("{}: {}", prefix, cached.error())};
        }
        // No file means that nobody has logged in yet, which deserves the hint. A file that cannot
        // be read was reported above with its own reason.
        if (!*cached) {
            return Fail{fmt::format("{}: no cached login in {}; {}", prefix,
                                    text::quoted(cache_path), login_hint)};
        }
        std::string token;
        std::string expires_at;
        nlohmann::ordered_json doc;
        // value() gives the default for a missing member but throws for one of another type or
        // when the document is not an object. Wrong shapes end in the catch, missing members in
        // the test that follows.
        try {
            doc = nlohmann::ordered_json::parse(**cached);
            token = doc.value("accessToken", "");
            expires_at = doc.value("expiresAt", "");
        } catch (const nlohmann::json::exception&) {
            return Fail{fmt::format("{}: the cached login {} is not JSON with accessToken and "
                                    "expiresAt; {}",
                                    prefix, text::quoted(cache_path), login_hint)};
        }
        secrets.add(token);
        auto expiry = time_text::rfc3339_moment(expires_at);
        if (token.empty() || !expiry) {
            return Fail{fmt::format("{}: the cached login {} has no accessToken or expiresAt; {}",
                                    prefix, text::quoted(cache_path), login_hint)};
        }
        const auto now = settings.clock.now();
        // Only an sso-session login caches what renews it; a login of the older form is
        // renewed by logging in again.
        if (!session.empty() && now >= *expiry - aws_credentials::refresh_margin) {
            // Reached already inside the refresh margin before the expiry, so a token about to
            // lapse is replaced ahead of its use.
            auto renewed = renew_login(region, cache_path, doc);
            // A failed renewal counts only once the old token has expired. With a minute still
            // left its reason is dropped and the cached token is used for this lookup.
            if (renewed) {
                token = std::move(renewed->first);
                expiry = renewed->second;
            } else if (*expiry <= now) {
                return Fail{fmt::format("{}: the cached login expired at {} and could not be "
                                        "renewed ({}); {}",
                                        prefix, expires_at, renewed.error(), login_hint)};
            }
        }
        // Catches logins that take no part in renewal, and confirms that whatever token is now
        // held is still valid.
        if (*expiry <= now) {
            return Fail{fmt::format("{}: the cached login expired at {}; {}", prefix, expires_at,
                                    login_hint)};
        }
        // Tested again because the token may come straight from the cache, where no check has been
        // made so far.
        if (!signable_text(token)) {
            return Fail{fmt::format("{}: the cached access token holds a line break", prefix)};
        }
        const auto portal = endpoint("AWS_ENDPOINT_URL_SSO",
                                     fmt::format("https://portal.sso.{}.amazonaws.com/", region));
        if (!portal) {
            return Fail{fmt::format("{}: {}", prefix, portal.error())};
        }
        // Built with the token, so a transport error that quotes the request is cleaned before it
        // becomes a failure.
        const Exchange call{prefix, portal->authority(), token};
        net::Client client(network_options());
        // The account and the role come from the config file as free text and are percent-encoded,
        // so a '&' in one of them cannot start another query parameter.
        auto reply = client.send(net::Request{
            .method = "GET",
            .url = fmt::format("{}/federation/credentials?account_id={}&role_name={}",
                               base_of(*portal), net::percent_encode(account, false),
                               net::percent_encode(role, false)),
            .headers = {{"x-amz-sso_bearer_token", token}, {"Accept", "application/json"}}});
        if (!reply) {
            return call.failed(reply.error().message);
        }
        if ((*reply)->status() != 200) {
            return call.failed_status(**reply);
        }
        const auto body = (*reply)->read_text(1u << 20);
        if (!body) {
            return call.failed(body.error());
        }
        try {
            // at() throws when a member is missing, so an incomplete reply ends in the same
            // message as one that is not JSON.
            const auto role_doc = nlohmann::json::parse(*body).at("roleCredentials");
            Credentials out{role_doc.at("accessKeyId").get<std::string>(),
                            role_doc.at("secretAccessKey").get<std::string>(),
                            role_doc.value("sessionToken", ""), std::nullopt, prefix};
            // This reply gives the time as a number of milliseconds, not as text like the other
            // sources: 1700000000000 is 1700000000 s. The contains() test must stay first, because
            // operator[] on a constant document requires that the key exists.
            if (role_doc.contains("expiration") && role_doc["expiration"].is_number_integer()) {
                out.expiration = clock::TimePoint{
                    std::chrono::milliseconds{role_doc["expiration"].get<std::int64_t>()}};
            }
            if (out.access_key_id.empty() || out.secret_access_key.empty()) {
                return Fail{fmt::format("{}: the reply holds an empty credential", prefix)};
            }
            return out;
        } catch (const nlohmann::json::exception&) {
            return Fail{fmt::format("{}: the reply from {} holds no roleCredentials", prefix,
                                    portal->authority())};
        }
    }

    // Line breaks and a zero byte would end or split a header line, so a token that holds one is
    // refused before it is sent.
    static bool signable_text(std::string_view value) {
        return value.find_first_of("\r\n") == std::string_view::npos
               && value.find('\0') == std::string_view::npos;
    }

    // Every exchange here carries a token: a redirect is handed back (and fails the exchange)
    // rather than followed, and no peer holds the lookup for more than two minutes: the settings
    // of every AWS call.
    net::Options network_options() const { return settings.http; }

    // Much tighter limits than for an AWS call, because these services sit next to the machine.
    // Off such a machine nothing may answer, and the connect limit of 2 seconds keeps the lookup
    // from hanging there.
    static net::Options metadata_options(std::vector<std::string> hosts) {
        net::Options options;
        options.connect_timeout = std::chrono::seconds{2};
        options.read_timeout = std::chrono::seconds{5};
        options.deadline = std::chrono::seconds{30};
        // A credential endpoint has no reason to send anyone elsewhere.
        options.max_redirects = 0;
        // Without this list the plain http addresses accepted by service_endpoint would have no
        // permission in the client itself.
        options.plain_http_hosts = std::move(hosts);
        return options;
    }

    // -- web identity: a token file exchanged for a role's credential at STS --
    Outcome web_identity() const {
        // A token file without a role is a failure and not a Pass, since setting the file shows
        // that this source was meant. The profile branch applies the same rule.
        const auto token_file = var("AWS_WEB_IDENTITY_TOKEN_FILE");
        if (!token_file) {
            return Pass{"web identity: AWS_WEB_IDENTITY_TOKEN_FILE is not set"};
        }
        const auto role = var("AWS_ROLE_ARN");
        if (!role) {
            return Fail{"web identity: AWS_WEB_IDENTITY_TOKEN_FILE is set but AWS_ROLE_ARN is not"};
        }
        return web_identity_exchange("web identity", expand(*token_file), *role,
                                     var("AWS_ROLE_SESSION_NAME"));
    }

    Outcome web_identity_exchange(const std::string& label, const std::string& token_file,
                                  const std::string& role,
                                  const std::optional<std::string>& session_name) const {
        // Shared by the environment source and by profiles; the label tells them apart in
        // messages. The file is read again at each exchange, so a token replaced on disk is picked
        // up.
        const auto content = read_file(token_file);
        if (!content) {
            return Fail{fmt::format("{}: token file {}", label, content.error())};
        }
        if (!*content) {
            return Fail{
                fmt::format("{}: token file {} does not exist", label, text::quoted(token_file))};
        }
        // Token files often end with a line break, which must not become part of the token.
        const std::string token(trim(**content));
        if (token.empty()) {
            return Fail{fmt::format("{}: token file {} is empty", label, text::quoted(token_file))};
        }
        secrets.add(token);
        // The parameter hides the member function of the same name here, so the default name is
        // built in place in the same form.
        const auto session = session_name.value_or(
            fmt::format("dizazuzaviru-{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               settings.clock.now().time_since_epoch())
                                               .count()));
        const auto sts = endpoint("AWS_ENDPOINT_URL_STS",
                                  fmt::format("https://sts.{}.amazonaws.com/", settings.region));
        if (!sts) {
            return Fail{fmt::format("{}: {}", label, sts.error())};
        }
        // The values are percent-encoded because '&', '=' or '+' in one of them would change how
        // the form is read. No credential is used for this call: the token itself is the proof of
        // identity.
        const auto body = fmt::format(
            "Action=AssumeRoleWithWebIdentity&RoleArn={}&RoleSessionName={}&Version=2011-06-15"
            "&WebIdentityToken={}",
            net::percent_encode(role, false), net::percent_encode(session, false),
            net::percent_encode(token, false));
        const Exchange call{label, sts->authority(), token};
        net::Client client(network_options());
        auto reply = client.send(net::Request{
            .method = "POST",
            .url = sts->text(),
            .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
            .body = body});
        if (!reply) {
            return call.failed(reply.error().message);
        }
        const auto text_body = (*reply)->read_text(1u << 20);
        if (!text_body) {
            return call.failed(text_body.error());
        }
        pugi::xml_document doc;
        // A reply that does not parse is not reported as such. With an error status the message
        // then carries no detail, and with status 200 it says that the reply holds no credential.
        const bool parsed =
            static_cast<bool>(doc.load_buffer(text_body->data(), text_body->size()));
        if ((*reply)->status() != 200) {
            std::string detail;
            if (parsed) {
                // Searches at any depth, since the error element sits below an outer response
                // element.
                const auto error = doc.select_node("//Error");
                if (error) {
                    detail = fmt::format(": {}: {}", error.node().child_value("Code"),
                                         error.node().child_value("Message"));
                }
            }
            // The service's message could quote the token that was sent, so the whole text goes
            // through the exchange's cleaning.
            return call.failed_text(fmt::format("{}: HTTP {} from {}{}", label, (*reply)->status(),
                                                sts->authority(), detail));
        }
        const auto node = parsed ? doc.select_node("//AssumeRoleWithWebIdentityResult/Credentials")
                                 : pugi::xpath_node();
        if (!node) {
            return Fail{
                fmt::format("{}: the reply from {} holds no credential", label, sts->authority())};
        }
        // child_value gives an empty string for a missing child, so an incomplete element is
        // caught by the test below and not by a null pointer.
        Credentials out{node.node().child_value("AccessKeyId"),
                        node.node().child_value("SecretAccessKey"),
                        node.node().child_value("SessionToken"),
                        time_text::rfc3339_moment(node.node().child_value("Expiration")), label};
        if (out.access_key_id.empty() || out.secret_access_key.empty()) {
            return Fail{fmt::format("{}: the reply from {} holds an empty credential", label,
                                    sts->authority())};
        }
        return out;
    }

    // -- the container credential endpoint --
    Outcome container() const {
        // The relative setting wins when both are set, and the full one is then not looked at.
        const auto relative = var("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
        const auto full = var("AWS_CONTAINER_CREDENTIALS_FULL_URI");
        const std::string label = "container credentials";
        if (!relative && !full) {
            return Pass{fmt::format("{}: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
                                    "AWS_CONTAINER_CREDENTIALS_FULL_URI are not set",
                                    label)};
        }
        net::Url url;
        if (relative) {
            // The leading slash is required before the text is joined to the host: a value such as
            // ".example/x" would otherwise extend the host name and ask another machine.
            auto parsed = relative->starts_with("/")
                              ? net::parse_url("http://" + container_host + *relative)
                              : std::expected<net::Url, std::string>(
                                  std::unexpected(std::string("it does not start with \"/\"")));
            // Looks at the result of parsing as well, so the request is known to go to the
            // expected host with no port given.
            if (!parsed || parsed->host != container_host || parsed->port) {
                return Fail{fmt::format("{}: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI {} is not a "
                                        "path",
                                        label, text::quoted(*relative))};
            }
            url = *parsed;
        } else {
            auto parsed = service_endpoint("AWS_CONTAINER_CREDENTIALS_FULL_URI", *full,
                                           container_hosts, "container");
            if (!parsed) {
                return Fail{fmt::format("{}: {}", label, parsed.error())};
            }
            url = *parsed;
        }
        net::Headers headers = {{"Accept", "application/json"}};
        std::string token;
        // The authorization token goes only to the hosts that issue it.
        if (service_host(url.host, container_hosts)) {
            // The file wins over the variable. If it is named but cannot be read, the source fails
            // and does not fall back to the variable, which might hold an older token.
            if (auto file = var("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
                const auto content = read_file(expand(*file));
                if (!content || !*content) {
                    return Fail{fmt::format("{}: AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE {} cannot "
                                            "be read",
                                            label, text::quoted(*file))};
                }
                // The file's text is trimmed, while the variable's value is sent as it is.
                token = std::string(trim(**content));
            } else if (auto value = var("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
                token = *value;
            }
            secrets.add(token);
            if (!signable_text(token)) {
                return Fail{fmt::format("{}: the authorization token holds a line break", label)};
            }
            // With neither setting the request goes out without an Authorization header.
            if (!token.empty()) {
                headers.emplace_back("Authorization", token);
            }
        }
        const Exchange call{label, url.authority(), token};
        net::Client client(metadata_options(container_hosts));
        auto reply =
            client.send(net::Request{.method = "GET", .url = url.text(), .headers = headers});
        if (!reply) {
            return call.failed(reply.error().message);
        }
        if ((*reply)->status() != 200) {
            return call.failed_status(**reply);
        }
        return credential_json(call, **reply);
    }

    // Reads the reply format that the container and metadata services share. It is static and sees
    // no lookup object, so its cleaning relies on the secrets already in the exchange.
    static Outcome credential_json(const Exchange& call, net::Response& reply) {
        const auto& label = call.label;
        const auto& host = call.host;
        const auto body = reply.read_text(1u << 20);
        if (!body) {
            return call.failed(body.error());
        }
        try {
            const auto doc = nlohmann::json::parse(*body);
            // The code is optional, and its absence is not an error. A code other than "Success"
            // can come with status 200, so the status test in the callers does not cover it.
            if (doc.contains("Code") && doc["Code"] != "Success") {
                return Fail{fmt::format("{}: {} answered with code {}", label, host,
                                        text::quoted(doc["Code"].is_string()
                                                         ? doc["Code"].get<std::string>()
                                                         : doc["Code"].dump()))};
            }
            // The key id and the secret are required and throw when missing; the token and the
            // expiry may be absent. A reply that is not an object also ends in the catch, since
            // at() throws on it.
            Credentials out{doc.at("AccessKeyId").get<std::string>(),
                            doc.at("SecretAccessKey").get<std::string>(), doc.value("Token", ""),
                            time_text::rfc3339_moment(doc.value("Expiration", "")), label};
            if (out.access_key_id.empty() || out.secret_access_key.empty()) {
                return Fail{
                    fmt::format("{}: the reply from {} holds an empty credential", label, host)};
            }
            return out;
        } catch (const nlohmann::json::exception&) {
            return Fail{
                fmt::format("{}: the reply from {} is not a credential document", label, host)};
        }
    }

    // Whether some source is set up, judged from settings and files alone: nothing is sent,
    // nothing is exchanged. A source that is set up and would fail still counts, so its own
    // reason is what the first call reports.
    bool configured() const {
        // Follows the order of the chain but stops at the first sign of a setting, without
        // checking that it would work.
        if (var("AWS_ACCESS_KEY_ID") && var("AWS_SECRET_ACCESS_KEY")) {
            return true;
        }
        if (var("AWS_PROFILE")) {
            return true;
        }
        // Files that cannot be read count as set up because the profile source would fail on them,
        // and that reason should reach the user.
        const auto files = read_files();
        if (!files) {
            return true;
        }
        if (const auto section = files->find("default")) {
            // These keys mirror the branches of from_profile. A new kind of profile credential has
            // to be added here too, or a default profile that uses it would be overlooked.
            for (const auto* key : {"role_arn", "aws_access_key_id", "sso_session", "sso_start_url",
                                    "web_identity_token_file", "credential_process"}) {
                if (get(*section, key)) {
                    return true;
                }
            }
        }
        if (var("AWS_WEB_IDENTITY_TOKEN_FILE") || var("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")
            || var("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
            return true;
        }
        const auto disabled = var("AWS_EC2_METADATA_DISABLED");
        // Whether the metadata service exists cannot be told without sending something, so it
        // counts as available unless it is switched off. The answer is therefore false only when
        // it is disabled and nothing above was set.
        return !(disabled && iequals(*disabled, "true"));
    }

    // -- instance metadata, session-token flow only --
    Outcome instance_metadata() const {
        // Makes three requests in a fixed order: a PUT for a session token, a GET for the name of
        // the role and a GET for that role's credential. The token from the first is a header of
        // the other two.
        const std::string label = "instance metadata";
        if (auto disabled = var("AWS_EC2_METADATA_DISABLED");
            disabled && iequals(*disabled, "true")) {
            return Pass{fmt::format("{}: AWS_EC2_METADATA_DISABLED is true", label)};
        }
        net::Url base;
        if (auto value = var("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
            auto parsed = service_endpoint("AWS_EC2_METADATA_SERVICE_ENDPOINT", *value,
                                           metadata_hosts, "metadata");
            if (!parsed) {
                return Fail{fmt::format("{}: {}", label, parsed.error())};
            }
            base = *parsed;
        } else {
            const auto mode = var("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
            // The result is used without a test because both addresses are constants that parse. A
            // mode other than "ipv6", in any letter case, gives the IPv4 address.
            base = *net::parse_url(mode && iequals(*mode, "ipv6") ? "http://[fd00:ec2::254]/"
                                                                  : "http://169.254.169.254/");
        }
        const auto root = base_of(base);
        net::Client client(metadata_options(metadata_hosts));
        // Up to and including this request a silent or refusing peer is a Pass, because off an
        // instance nothing useful answers there. Once a session token has been given the service
        // is known to be present, and most later problems are failures. The token is asked for
        // with a lifetime of 21600 s, which is 6 hours.
        auto session = client.send(
            net::Request{.method = "PUT",
                         .url = root + "/latest/api/token",
                         .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}});
        if (!session) {
            return Pass{fmt::format("{}: {} did not answer ({})", label, base.authority(),
                                    session.error().message)};
        }
        if ((*session)->status() != 200) {
            return Pass{fmt::format("{}: HTTP {} from {} for a session token", label,
                                    (*session)->status(), base.authority())};
        }
        // Made before the token exists, so that an error while reading the token can already name
        // the source and the host.
        Exchange call{label, base.authority()};
        const auto token_text = (*session)->read_text(4096);
        if (!token_text) {
            return call.failed(token_text.error());
        }
        const std::string token(trim(*token_text));
        if (token.empty() || !signable_text(token)) {
            return Fail{
                fmt::format("{}: {} gave an unusable session token", label, base.authority())};
        }
        // Added to both sets: the exchange cleans the texts it builds, and the lookup cleans
        // whatever text leaves it at the end.
        call.secrets.add(token);
        secrets.add(token);
        // Asked as it stands, this path lists the role; with the role's name appended it gives the
        // credential. The slash at the end makes plain joining work.
        const std::string credentials_path = root + "/latest/meta-data/iam/security-credentials/";
        const net::Headers headers = {{"X-aws-ec2-metadata-token", token}};
        auto listing = client.send(net::Request{.url = credentials_path, .headers = headers});
        if (!listing) {
            return call.failed(listing.error().message);
        }
        // The service works but has no role to offer, so the source counts as not set up.
        if ((*listing)->status() == 404) {
            return Pass{fmt::format("{}: no role is attached to this instance", label)};
        }
        if ((*listing)->status() != 200) {
            return call.failed_status(**listing);
        }
        const auto names = (*listing)->read_text(1u << 16);
        if (!names) {
            return call.failed(names.error());
        }
        std::string role;
        // Takes the first line that is not blank, so "\nweb-role\nother\n" gives "web-role".
        for (const auto& line : split(*names, '\n')) {
            if (!trim(line).empty()) {
                role = std::string(trim(line));
                break;
            }
        }
        // The name is appended to the URL without encoding, so characters such as '/', '?' and '%'
        // are refused. The cast is needed because isalnum has no defined result for a negative
        // char.
        const bool role_ok = !role.empty() && std::all_of(role.begin(), role.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c))
                   || std::string_view("+=,.@_-").find(c) != std::string_view::npos;
        });
        if (!role_ok) {
            return Fail{fmt::format("{}: {} names no usable role", label, base.authority())};
        }
        auto reply = client.send(net::Request{.url = credentials_path + role, .headers = headers});
        if (!reply) {
            return call.failed(reply.error().message);
        }
        if ((*reply)->status() != 200) {
            return call.failed_status(**reply);
        }
        return credential_json(call, **reply);
    }
};

} // namespace

// Runs the sources in order and gives the first credential, the first failure, or a summary of why
// each source was passed over.
std::expected<Credentials, std::string> resolve(const Settings& settings) {
    if (!settings.env) {
        return std::unexpected(std::string("no environment was given to the credential lookup"));
    }
    const Walk walk{settings};
    std::vector<std::string> passed;
    using Source = Outcome (Walk::*)() const;
    // The order of this list is the precedence of the sources. The metadata service comes last
    // because it is asked over the network even when nothing was configured.
    for (const Source source : {&Walk::environment, &Walk::profile, &Walk::web_identity,
                                &Walk::container, &Walk::instance_metadata}) {
        auto outcome = (walk.*source)();
        if (auto* found = std::get_if<Credentials>(&outcome)) {
            return std::move(*found);
        }
        // Whatever a source or its peer put into the text, no secret the lookup saw leaves it.
        if (auto* failed = std::get_if<Fail>(&outcome)) {
            return std::unexpected(walk.secrets.apply(failed->message));
        }
        // The two other kinds of outcome have returned by now, so reading the Pass cannot throw.
        passed.push_back(std::move(std::get<Pass>(outcome).why));
    }
    std::string joined;
    for (const auto& why : passed) {
        // Puts "; " between reasons and nothing before the first one.
        joined += joined.empty() ? "" : "; ";
        joined += why;
    }
    return std::unexpected(
        walk.secrets.apply("no provider in the chain gave a credential: " + joined));
}

bool configured(const Settings& settings) {
    // The environment is tested first, because the member function reads it at once.
    return settings.env && Walk{settings}.configured();
}

// The function given to the cache captures `this` and reads settings_, so the object must stay at
// its address while the cache is in use. settings_ has to be declared before cached_, as the clock
// is taken from it during construction.
Chain::Chain(Settings settings)
    : settings_(std::move(settings)),
      cached_([this] { return resolve(settings_); }, settings_.clock) {}

// Goes through the cache, which calls resolve() when it wants a fresh credential.
std::expected<Credentials, std::string> Chain::credentials() {
    return cached_.credentials();
}

// Asks STS in the settings' region for a credential of the role, using `source` for the call. It
// is used for role profiles and by AssumedRole; either way the caller keeps `source` alive during
// the call.
std::expected<Credentials, std::string>
assume_role(const Settings& settings, aws_credentials::Source& source, const Role& role) {
    const auto shown = text::quoted(role.arn);
    aws_request::Params params = {{"RoleArn", role.arn}, {"RoleSessionName", role.session_name}};
    if (role.external_id) {
        params.emplace_back("ExternalId", *role.external_id);
    }
    // The range is checked where a profile is read and not here, so a Role built in another way is
    // sent with the number it holds.
    if (role.duration_seconds) {
        params.emplace_back("DurationSeconds", std::to_string(*role.duration_seconds));
    }
    aws_call::Caller caller(settings.env, settings.clock, source, settings.http);
    auto reply = caller.send(aws_call::Call{.service = aws_endpoint::Service::sts,
                                            .operation = "AssumeRole",
                                            .region = settings.region},
                             aws_request::query(aws_endpoint::Service::sts, "AssumeRole", params));
    if (!reply) {
        return std::unexpected(
            fmt::format("role {} could not be assumed: {}", shown, reply.error().text()));
    }
    // A reply without an XML document gives an empty node here, so that no null document is
    // dereferenced.
    const auto node =
        reply->xml ? aws_xml::at(reply->xml->document_element(), "AssumeRoleResult/Credentials")
                   : pugi::xml_node();
    // The source text names the role; a role profile replaces it with its own label afterwards.
    Credentials out{aws_xml::text(node, "AccessKeyId"), aws_xml::text(node, "SecretAccessKey"),
                    aws_xml::text(node, "SessionToken"),
                    time_text::rfc3339_moment(std::string(trim(aws_xml::text(node, "Expiration")))),
                    fmt::format("role {}", shown)};
    // A successful status alone does not prove that a credential came back, so an empty id or
    // secret becomes an error and does not reach the cache.
    if (out.access_key_id.empty() || out.secret_access_key.empty()) {
        return std::unexpected(
            fmt::format("role {} could not be assumed: the STS reply holds no credential", shown));
    }
    return out;
}

// The source is kept as a reference and must outlive this object. As with Chain, the cached
// function captures `this`, and the members it reads have to be declared before the cache.
AssumedRole::AssumedRole(Settings settings, aws_credentials::Source& source, Role role)
    : settings_(std::move(settings)), source_(source), role_(std::move(role)),
      cached_([this] { return assume_role(settings_, source_, role_); }, settings_.clock) {}

std::expected<Credentials, std::string> AssumedRole::credentials() {
    return cached_.credentials();
}

// Splits words much as a shell does, but expands no variables or wildcards and knows no pipes. The
// line tool --name "a b" 'c'd gives tool, --name, a b and cd: quoted and plain parts that touch
// form one word.
std::expected<std::vector<std::string>, std::string> split_command(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty word from no word: a pair of quotes with nothing inside sets it and so gives
    // an empty argument, which the length of `word` could not show.
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Further blanks find no open word, so a run of them does not add empty arguments.
            if (in_word) {
                words.push_back(std::move(word));
                // A string that was moved from is left in an unspecified state, so it is cleared
                // before the next word is built in it.
                word.clear();
                in_word = false;
            }
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (i + 1 >= line.size()) {
                return std::unexpected(std::string("the command ends with a lone backslash"));
            }
            word += line[++i];
        } else if (c == '\'') {
            // Nothing is special inside single quotes, not even a backslash, so the next single
            // quote ends the part.
            const auto close = line.find('\'', i + 1);
            if (close == std::string_view::npos) {
                return std::unexpected(std::string("the command has an unclosed ' quote"));
            }
            // For 'ab' starting at 0 the closing quote is at 3, and 3 - 0 - 1 gives the 2
            // characters from 1 on. The index is then set to the closing quote, and the loop's own
            // step moves past it.
            word += line.substr(i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                // Inside double quotes a backslash works only before a double quote or another
                // backslash; elsewhere it stays in the word, so "a\d" keeps all three characters.
                if (line[j] == '\\' && j + 1 < line.size()
                    && (line[j + 1] == '"' || line[j + 1] == '\\')) {
                    // Steps on to the escaped character before it is added. The loop's test
                    // therefore does not see an escaped quote as the closing one.
                    ++j;
                }
                word += line[j];
            }
            // The loop ended without meeting a closing quote.
            if (j >= line.size()) {
                return std::unexpected(std::string("the command has an unclosed \" quote"));
            }
            i = j;
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to close it, so it is added here. An empty or blank line
    // gives no words, which credential_process reports as an empty command.
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

} // namespace dizazuzaviru::credential_chain
