// The secrets sweep: every credential set-up whose exchange can fail, run through the built
// binary with distinctive secret values against loopback fakes that echo what they were sent,
// and everything the run printed or wrote scanned for those values in every form.
#include "net/net.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace dizazuzaviru::testkit::secrets_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each set-up runs the built `advise` command twice, as text and as JSON, against three local HTTP
// fakes: one for price queries, one for the bulk price file and one for the credential service.
// The set-up supplies secrets through variables or files under HOME, and the fakes send them back
// in several encodings. The test first checks that the expected failures appear in the output,
// then searches the output and the written files for the secrets. The service fake must be running
// before a set-up builds its environment, because that environment may hold the fake's URL.
const std::string source = DIZAZUZAVIRU_SOURCE_DIR;

// Each secret contains `+`, `/` and `=`, so percent-encoding and JSON escaping give texts that
// differ from the plain one. Its first 12 characters come before those signs and are unlike the
// start of the other secrets; keep both properties when adding one.
const std::string secret_key = "SweepSecretKey+/=0123456789abcdefSWEEP";
const std::string session_token = "SweepSessionToken+/=FwoGZXIvYXdzEXAMPLE/tokenSWEEP";
const std::string container_token = "SweepContainerAuth+/=token/SWEEP";
const std::string web_token = "eyJSweepWebIdentity+/=.token.sigSWEEP";
const std::string sso_token = "SweepSsoAccessToken+/=token/SWEEP";
const std::string sso_refresh = "SweepSsoRefreshToken+/=token/SWEEP";
const std::string sso_client_secret = "SweepSsoClientSecret+/=SWEEP";

// The array copies the strings above, so it must stay below them: globals in one source file are
// initialised from top to bottom. A new secret is searched for only once it is listed here.
const std::string all_secrets[] = {secret_key, session_token, container_token,  web_token,
                                   sso_token,  sso_refresh,   sso_client_secret};

// Lowers only the two characters after each percent sign, so `A%2B` becomes `A%2b` and the `A`
// keeps its case. The bound `i + 2 < size` leaves a cut-off escape at the end of the text
// untouched.
std::string lower_hex(std::string text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] == '%') {
            for (std::size_t k = i + 1; k <= i + 2; ++k) {
                text[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
            }
        }
    }
    return text;
}

// What a fake echoes: the secret as it is, percent-encoded, and with JSON's "\/".
std::string echoed(const std::string& secret) {
    std::string json_form = secret;
    // The search resumes two characters on, past the inserted backslash and the slash it precedes.
    // For `a/b` the slash is found at 1, the text becomes `a\/b`, and the search goes on from 3;
    // resuming at 2 would find the same slash again without end.
    for (auto at = json_form.find('/'); at != std::string::npos; at = json_form.find('/', at + 2)) {
        json_form.replace(at, 1, "\\/");
    }
    return fmt::format("got {} and {} and {}", secret, net::percent_encode(secret, false),
                       json_form);
}

// Every text a run left: its output streams and every file under the directories it may write.
std::string everything(const Outcome& r, const std::vector<fs::path>& dirs) {
    std::string out = r.out + "\n" + r.err;
    for (const auto& dir : dirs) {
        // The iterator's constructor throws on a missing directory, and a run need not have made
        // the ones it is given.
        if (!fs::exists(dir)) {
            continue;
        }
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            // Paths are collected as well as contents, so a secret used in a file or directory
            // name is found too.
            out += "\n" + e.path().string();
            if (e.is_regular_file()) {
                out += "\n" + slurp(e.path());
            }
        }
    }
    return out;
}

void expect_no_secret(const std::string& text) {
    for (const auto& secret : all_secrets) {
        std::string json_form = secret;
        for (auto at = json_form.find('/'); at != std::string::npos;
             at = json_form.find('/', at + 2)) {
            json_form.replace(at, 1, "\\/");
        }
        // Every form, and a distinctive start, which a cut or half-hidden copy would still show.
        for (const auto& form :
             {secret, net::percent_encode(secret, false),
              lower_hex(net::percent_encode(secret, false)), net::percent_encode(secret, true),
              json_form, secret.substr(0, 12)}) {
            // The message is built only when the check fails, so `find` has a real position there.
            // A match at 1000 prints the 600 characters from 700 on; a match within the first 300
            // prints from the start.
            EXPECT_EQ(text.find(form), std::string::npos)
                << "found " << form << " in:\n"
                << text.substr(text.find(form) > 300 ? text.find(form) - 300 : 0, 600);
        }
    }
}

// Gives the 40 lower-case hex digits by which the single sign-on set-ups name their token cache
// files. The `02x` format keeps leading zeros, so a byte of 10 becomes `0a`.
std::string sha1_hex(std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), out, &size, EVP_sha1(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += fmt::format("{:02x}", out[i]);
    }
    return hex;
}

// Wraps one reply as `{"routes": [{"replies": [reply]}]}`. The brace depth decides what
// nlohmann::json makes an array and what an object, so count the braces when changing it.
json always(json reply) {
    return json{{"routes", {{{"replies", {std::move(reply)}}}}}};
}

// One credential set-up: the environment it adds and the files it puts under HOME, given the
// fake that stands for its credential service.
struct Setup {
    // Also serves as the test's name suffix, so it must be unique and hold only characters
    // GoogleTest accepts there.
    std::string name;
    // The secrets the tool holds in this set-up: the price query's fake echoes these (it could
    // only ever have been sent those; a peer cannot echo what it never got).
    std::vector<std::string> held;
    std::function<json()> service;
    std::function<std::map<std::string, std::optional<std::string>>(const HttpFake&,
                                                                    const TempDir&)>
        env;
    // What the failure shows of the peer's echo, secrets hidden; empty for failures that name
    // only a status and show nothing of the reply.
    std::string shown = "got (hidden) and (hidden) and (hidden)";
};

class Secrets : public ::testing::TestWithParam<Setup> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Setup`. Without it a failure would print the parameter as raw bytes.
void PrintTo(const Setup& s, std::ostream* out) {
    *out << s.name;
}

TEST_P(Secrets, NoSecretReachesTheOutputOrAFileInAnyForm) {
    DIZAZUZAVIRU_REQUIRE_PEERS(Peer::python3);
    const auto& setup = GetParam();
    TempDir dir;
    // The text goes into the JSON body by hand, not through `dump()`, so `\/` reaches the wire as
    // a JSON escape; `dump()` would double the backslash. This works while the secrets hold no
    // quote or backslash of their own.
    std::string held;
    for (const auto& secret : setup.held) {
        held += echoed(secret) + "; ";
    }
    // The price query echoes the secrets back in its error, its body and a header.
    HttpFake pricing(always(
        {{"status", 403},
         {"headers", {{"X-Echo", setup.held.empty() ? "-" : setup.held[0]}}},
         {"body", "{\"__type\": \"AccessDeniedException\", \"message\": \"" + held + "\"}"}}));
    HttpFake bulk(always({{"status", 403}, {"body", "denied"}}));
    HttpFake service(setup.service());
    std::map<std::string, std::optional<std::string>> env = {
        {"DIZAZUZAVIRU_TODAY", "2026-12-15"},
        {"HOME", (dir / "home").string()},
        {"DIZAZUZAVIRU_HOME", (dir / "store").string()},
        {"AWS_ENDPOINT_URL_PRICING", pricing.url("/")},
        {"DIZAZUZAVIRU_AWS_BULK_URL", bulk.url("")},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {"AWS_ACCESS_KEY_ID", std::nullopt},
        {"AWS_SECRET_ACCESS_KEY", std::nullopt},
        {"AWS_SESSION_TOKEN", std::nullopt},
        {"AWS_PROFILE", std::nullopt},
        {"AWS_CONFIG_FILE", std::nullopt},
        {"AWS_SHARED_CREDENTIALS_FILE", std::nullopt},
        {"AWS_ENDPOINT_URL", std::nullopt}};
    // Set-up values replace the defaults above, including the empty optionals. The call also
    // writes the set-up's files, so it has to come before the snapshot of HOME.
    for (auto& [name, value] : setup.env(service, dir)) {
        env[name] = value;
    }
    // An empty string means that there was no HOME directory; an existing one gives at least the
    // newline `everything` puts between the two streams.
    const auto home_before = fs::exists(dir / "home") ? everything({}, {dir / "home"}) : "";
    for (const bool as_json : {false, true}) {
        SCOPED_TRACE(as_json);
        std::vector<std::string> args = {
            "advise", (fs::path(source) / "examples" / "needs-aws.json").string(), "--price-cache",
            (dir / "prices").string(), "--refresh-prices"};
        if (as_json) {
            args.push_back("--json");
        }
        const auto r = run_tool({.args = args, .env = env});
        EXPECT_EQ(r.status, 0) << r.err;
        // The run did reach the failures it must report.
        EXPECT_NE(r.out.find("Bulk file: HTTP 403"), std::string::npos) << r.out.substr(0, 3000);
        // Without this check the sweep could pass merely because the echo was not shown. The
        // default text has three `(hidden)` marks, one for each form `echoed` sends.
        if (!setup.shown.empty()) {
            EXPECT_NE(r.out.find(setup.shown), std::string::npos) << r.out.substr(0, 3000);
        }
        // HOME is left out because set-ups store their secrets there on purpose; it is compared
        // with its snapshot instead.
        expect_no_secret(everything(r, {dir / "prices", dir / "store"}));
    }
    // The files the set-up put in place are the operator's and stay as they were.
    if (!home_before.empty()) {
        EXPECT_EQ(everything({}, {dir / "home"}), home_before);
    }
}

const Setup setups[] = {
    {"KeysAndSessionTokenFromTheEnvironment",
     {secret_key, session_token},
     [] {
         // Nothing in this environment points at the service fake; the price query's fake does the
         // echoing, from `held`.
         return always({{"body", "unused"}});
     },
     [](const HttpFake&, const TempDir&) -> std::map<std::string, std::optional<std::string>> {
         return {{"AWS_ACCESS_KEY_ID", "AKIASWEEPTEST"},
                 {"AWS_SECRET_ACCESS_KEY", secret_key},
                 {"AWS_SESSION_TOKEN", session_token}};
     }},
    {"KeysAndSessionTokenFromAProfile",
     {secret_key, session_token},
     [] {
         return always({{"body", "unused"}});
     },
     [](const HttpFake&, const TempDir& dir) -> std::map<std::string, std::optional<std::string>> {
         dir.write("home/.aws/credentials",
                   fmt::format("[sweep]\naws_access_key_id = AKIASWEEPTEST\n"
                               "aws_secret_access_key = {}\naws_session_token = {}\n",
                               secret_key, session_token));
         return {{"AWS_PROFILE", "sweep"}};
     }},
    {"ContainerTokenEchoedAsItsCode",
     {},
     [] {
         return always(
             {{"json", {{"Code", container_token}, {"Message", echoed(container_token)}}}});
     },
     [](const HttpFake& fake, const TempDir&) -> std::map<std::string, std::optional<std::string>> {
         return {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.url("/creds")},
                 {"AWS_CONTAINER_AUTHORIZATION_TOKEN", container_token}};
     },
     "(hidden)"},
    {"ContainerTokenFromAFileInABrokenReply",
     {},
     [] {
         return always({{"status", 500}, {"body", echoed(container_token)}});
     },
     [](const HttpFake& fake,
        const TempDir& dir) -> std::map<std::string, std::optional<std::string>> {
         // The file ends in a line feed, while the fake echoes the token without one.
         const auto file = dir.write("home/container-token", container_token + "\n");
         return {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.url("/creds")},
                 {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", file.string()}};
     },
     ""},
    {"WebIdentityTokenEchoedPercentEncoded",
     {},
     [] {
         return always({{"status", 400},
                        {"body", "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>"
                                     + echoed(web_token) + "</Message></Error></ErrorResponse>"}});
     },
     [](const HttpFake& fake,
        const TempDir& dir) -> std::map<std::string, std::optional<std::string>> {
         const auto file = dir.write("home/web-token", web_token);
         return {{"AWS_WEB_IDENTITY_TOKEN_FILE", file.string()},
                 {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/sweep"},
                 {"AWS_ENDPOINT_URL_STS", fake.url("/")}};
     }},
    {"SingleSignOnRenewalRefusedWithTheTokensEchoed",
     {},
     [] {
         // `error` carries three different secrets in plain form, which gives the three marks
         // expected in `shown`; `error_description` adds the encoded forms of the refresh token.
         return always({{"status", 400},
                        {"json",
                         {{"error", sso_refresh + " " + sso_token + " " + sso_client_secret},
                          {"error_description", echoed(sso_refresh)}}}});
     },
     [](const HttpFake& fake,
        const TempDir& dir) -> std::map<std::string, std::optional<std::string>> {
         dir.write("home/.aws/config", "[profile sweep]\nsso_session = s\n"
                                       "sso_account_id = 123456789012\nsso_role_name = reader\n"
                                       "[sso-session s]\nsso_start_url = "
                                       "https://sweep.awsapps.com/start\nsso_region = us-east-1\n");
         // With an `sso_session` the cache file is named by the digest of the session's name, here
         // `s`. The access token's expiry lies before the run's set date of 2026-12-15, while the
         // client registration lasts until 2099, which leaves renewal as the way on.
         dir.write("home/.aws/sso/cache/" + sha1_hex("s") + ".json",
                   json{{"accessToken", sso_token},
                        {"expiresAt", "2026-01-01T00:00:00Z"},
                        {"clientId", "sweep-client"},
                        {"clientSecret", sso_client_secret},
                        {"refreshToken", sso_refresh},
                        {"registrationExpiresAt", "2099-01-01T00:00:00Z"}}
                       .dump());
         return {{"AWS_PROFILE", "sweep"}, {"AWS_ENDPOINT_URL_SSO_OIDC", fake.url("/")}};
     },
     "(hidden) (hidden) (hidden)"},
    {"SingleSignOnPortalEchoingTheToken",
     {},
     [] {
         // A success status with a body that is not JSON, so the failure comes from reading the
         // reply and not from its status.
         return always({{"status", 200}, {"body", echoed(sso_token)}});
     },
     [](const HttpFake& fake,
        const TempDir& dir) -> std::map<std::string, std::optional<std::string>> {
         dir.write("home/.aws/config", "[profile sweep]\nsso_start_url = "
                                       "https://sweep.awsapps.com/start\nsso_region = us-east-1\n"
                                       "sso_account_id = 123456789012\nsso_role_name = reader\n");
         // This profile has no session, so the digest is taken of the start URL, which must match
         // the one in the config exactly. The 2099 expiry keeps the token current, so it goes to
         // the portal without renewal.
         dir.write("home/.aws/sso/cache/" + sha1_hex("https://sweep.awsapps.com/start") + ".json",
                   json{{"accessToken", sso_token}, {"expiresAt", "2099-01-01T00:00:00Z"}}.dump());
         return {{"AWS_PROFILE", "sweep"}, {"AWS_ENDPOINT_URL_SSO", fake.url("/")}};
     },
     ""},
};

INSTANTIATE_TEST_SUITE_P(Sweep, Secrets, ::testing::ValuesIn(setups),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace dizazuzaviru::testkit::secrets_test
