#include "aws/credential_chain.hpp"
#include "base/text.hpp"
#include "net/net.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/tools.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace dizazuzaviru::credential_chain::credential_chain_test {
namespace {

using nlohmann::json;
using testkit::HttpFake;

clock::TimePoint at(int year, unsigned month, unsigned day, int h, int m, int s) {
    return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month}
                                 / std::chrono::day{day}}
           + std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s};
}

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

// A home directory of its own per test and an environment that never reaches instance
// metadata unless a test points it at a loopback fake.
struct Lookup : ::testing::Test {
    testkit::TempDir home;
    clock::TestClock clock{at(2025, 6, 1, 12, 0, 0)};
    std::map<std::string, std::string> vars{{"HOME", home.path().string()},
                                            {"AWS_EC2_METADATA_DISABLED", "true"}};

    std::expected<Credentials, std::string> run() {
        return resolve(Settings{.env = env::from_map(vars), .clock = clock});
    }
    void write(const std::string& name, const std::string& content) { home.write(name, content); }
};

TEST_F(Lookup, TheEnvironmentComesFirst) {
    vars["AWS_ACCESS_KEY_ID"] = "AKIAENV";
    vars["AWS_SECRET_ACCESS_KEY"] = "env-secret";
    vars["AWS_SESSION_TOKEN"] = "env-token";
    write(".aws/credentials",
          "[default]\naws_access_key_id = AKIAFILE\naws_secret_access_key = s\n");
    const auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "AKIAENV");
    EXPECT_EQ(found->secret_access_key, "env-secret");
    EXPECT_EQ(found->session_token, "env-token");
    EXPECT_EQ(found->source, "environment");
}

TEST_F(Lookup, ProfilesFromTheConfigAndCredentialsFiles) {
    write("conf/config",
          "# shared config\n[default]\nregion = us-east-1\n"
          "[profile dev]\naws_access_key_id = AKIACONFIG\n"
          "aws_secret_access_key = from-config\n"
          "[profile ops]\r\naws_access_key_id=AKIAOPS\r\naws_secret_access_key=ops\r\n"
          "s3 =\n  max_concurrent_requests = 4\n"
          "[dev]\naws_access_key_id = AKIAIGNORED\n");
    write("conf/credentials", "[dev]\naws_access_key_id = AKIACREDS\n"
                              "aws_secret_access_key = from-credentials\n"
                              "aws_session_token = dev-token\n"
                              "[default]\naws_access_key_id = AKIADEFAULT\n"
                              "aws_secret_access_key = default-secret\n");
    vars["AWS_CONFIG_FILE"] = "~/conf/config";
    vars["AWS_SHARED_CREDENTIALS_FILE"] = (home / "conf/credentials").string();

    auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "AKIADEFAULT");

    vars["AWS_PROFILE"] = "dev";
    found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "AKIACREDS");
    EXPECT_EQ(found->secret_access_key, "from-credentials");
    EXPECT_EQ(found->session_token, "dev-token");
    EXPECT_EQ(found->source, "profile \"dev\"");

    vars["AWS_PROFILE"] = "ops";
    found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "AKIAOPS");
    EXPECT_EQ(found->secret_access_key, "ops");

    vars["AWS_PROFILE"] = "missing";
    found = run();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("profile \"missing\": not in ")) << found.error();
}

TEST_F(Lookup, WithNothingAnywhereEverySourceSaysWhyItPassed) {
    const auto found = run();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              fmt::format("no provider in the chain gave a credential: environment: "
                          "AWS_ACCESS_KEY_ID is not set; profile \"default\": not in \"{0}/.aws/"
                          "config\" or \"{0}/.aws/credentials\"; web identity: "
                          "AWS_WEB_IDENTITY_TOKEN_FILE is not set; container credentials: "
                          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
                          "AWS_CONTAINER_CREDENTIALS_FULL_URI are not set; instance metadata: "
                          "AWS_EC2_METADATA_DISABLED is true",
                          home.path().string()));
}

TEST_F(Lookup, ASourceIsSeenAsSetUpWithoutSendingAnything) {
    const auto configured_with = [this](std::map<std::string, std::string> more,
                                        std::string credentials_file = {}) {
        testkit::TempDir own;
        auto all = vars;
        all["HOME"] = own.path().string();
        for (auto& [key, value] : more) {
            all[key] = value;
        }
        if (!credentials_file.empty()) {
            own.write(".aws/credentials", credentials_file);
        }
        return configured(Settings{.env = env::from_map(all), .clock = clock});
    };
    EXPECT_FALSE(configured_with({}));
    EXPECT_FALSE(configured_with({{"AWS_ACCESS_KEY_ID", "AKIAONLY"}}));
    EXPECT_FALSE(configured_with({}, "[other]\naws_access_key_id = A\n"));
    EXPECT_FALSE(configured_with({}, "[default]\nregion = eu-west-1\n"));
    EXPECT_TRUE(configured_with({{"AWS_ACCESS_KEY_ID", "A"}, {"AWS_SECRET_ACCESS_KEY", "s"}}));
    EXPECT_TRUE(configured_with({}, "[default]\naws_access_key_id = A\n"));
    EXPECT_TRUE(configured_with({}, "[default]\ncredential_process = /bin/false\n"));
    EXPECT_TRUE(configured_with({{"AWS_PROFILE", "named"}}));
    EXPECT_TRUE(configured_with({{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nowhere"}}));
    EXPECT_TRUE(configured_with({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds"}}));
    EXPECT_TRUE(configured_with({{"AWS_EC2_METADATA_DISABLED", "false"}}));
}

TEST_F(Lookup, HalfAKeyIsRefused) {
    write(".aws/config", "[profile half]\naws_access_key_id = AKIAHALF\n");
    vars["AWS_PROFILE"] = "half";
    const auto found = run();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              "profile \"half\": aws_access_key_id is set but aws_secret_access_key is not");
}

TEST_F(Lookup, WebIdentityRequestAndRefusalKeepTheTokenOut) {
    const std::string token = "secret-web-identity-token";
    HttpFake fake(json{
        {"routes",
         {{{"replies",
            {{{"status", 400},
              {"body", "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>bad token "
                           + token + "</Message></Error></ErrorResponse>"}}}}}}}});
    write("token", token);
    vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = "~/token";
    vars["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/reader";
    vars["AWS_ENDPOINT_URL"] = fake.url("/");
    const auto found = run();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().find(token), std::string::npos) << found.error();
    EXPECT_EQ(found.error(),
              fmt::format("web identity: HTTP 400 from 127.0.0.1:{}: InvalidIdentityToken: bad "
                          "token (hidden)",
                          fake.port()));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    const std::string body = requests[0]["body"];
    EXPECT_NE(body.find("Action=AssumeRoleWithWebIdentity"), std::string::npos);
    EXPECT_NE(body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Freader"),
              std::string::npos);
    EXPECT_NE(body.find("RoleSessionName=dizazuzaviru-"), std::string::npos);
    EXPECT_NE(body.find("WebIdentityToken=" + token), std::string::npos);
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));

    vars["AWS_ENDPOINT_URL_STS"] = "http://sts.example.com/";
    const auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("web identity: AWS_ENDPOINT_URL_STS "))
        << refused.error();
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Lookup, ContainerEndpointWithItsToken) {
    HttpFake fake(json{{"routes",
                        {{{"path", "/creds"},
                          {"replies",
                           {{{"json",
                              {{"AccessKeyId", "ASIACONTAINER"},
                               {"SecretAccessKey", "container-secret"},
                               {"Token", "container-token"},
                               {"Expiration", "2025-06-01T18:00:00Z"}}}}}}}}}});
    write("auth-token", "container-auth-token\n");
    vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = fake.url("/creds");
    vars["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = (home / "auth-token").string();
    vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "ignored-when-the-file-is-set";
    const auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "ASIACONTAINER");
    EXPECT_EQ(found->session_token, "container-token");
    EXPECT_EQ(found->expiration, at(2025, 6, 1, 18, 0, 0));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["authorization"], "container-auth-token");
}

TEST_F(Lookup, TokensEchoedBackInAnyFormNeverReachTheMessage) {
    // A web identity token with characters that percent-encoding changes, echoed in its encoded
    // form as the request body carried it; a container service that returns its authorization
    // token as its "Code".
    const std::string web_token = "eyJ+web/identity=token.sig";
    const std::string container_token = "container+auth/token=";
    HttpFake fake(
        json{{"routes",
              {{{"path", "/sts"},
                {"replies",
                 {{{"status", 400},
                   {"body", "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>got "
                            "WebIdentityToken="
                                + net::percent_encode(web_token, false)
                                + "</Message></Error></ErrorResponse>"}}}}},
               {{"path", "/creds"}, {"replies", {{{"json", {{"Code", container_token}}}}}}}}}});
    write("token", web_token);
    auto web = vars;
    web["AWS_WEB_IDENTITY_TOKEN_FILE"] = "~/token";
    web["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/reader";
    web["AWS_ENDPOINT_URL_STS"] = fake.url("/sts");
    const auto refused = resolve(Settings{.env = env::from_map(web), .clock = clock});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("web identity: HTTP 400 from 127.0.0.1:{}: InvalidIdentityToken: got "
                          "WebIdentityToken=(hidden)",
                          fake.port()));

    auto container = vars;
    container["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = fake.url("/creds");
    container["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = container_token;
    const auto answered = resolve(Settings{.env = env::from_map(container), .clock = clock});
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(),
              fmt::format("container credentials: 127.0.0.1:{} answered with code \"(hidden)\"",
                          fake.port()));
}

TEST_F(Lookup, ContainerEndpointsOutsideTheAllowedHostsAreRefused) {
    struct Case {
        std::string variable;
        std::string value;
    };
    const Case cases[] = {
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.5/creds"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.169.254/creds"},
        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "@evil.example/creds"},
        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "creds"},
    };
    vars["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "must-not-leak";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto local = vars;
        local[c.variable] = c.value;
        const auto found = resolve(Settings{.env = env::from_map(local), .clock = clock});
        ASSERT_FALSE(found);
        EXPECT_TRUE(found.error().starts_with("container credentials: " + c.variable))
            << found.error();
        EXPECT_EQ(found.error().find("must-not-leak"), std::string::npos);
    }
}

TEST_F(Lookup, InstanceMetadataUsesASessionToken) {
    HttpFake fake(json{{"routes",
                        {{{"method", "PUT"},
                          {"path", "/latest/api/token"},
                          {"replies", {{{"body", "imds-session"}}}}},
                         {{"path", "/latest/meta-data/iam/security-credentials/"},
                          {"replies", {{{"body", "box-role\n"}}}}},
                         {{"path", "/latest/meta-data/iam/security-credentials/box-role"},
                          {"replies",
                           {{{"json",
                              {{"Code", "Success"},
                               {"AccessKeyId", "ASIAIMDS"},
                               {"SecretAccessKey", "imds-secret"},
                               {"Token", "imds-token"},
                               {"Expiration", "2025-06-01T13:00:00Z"}}}}}}}}}});
    // Pointed at a loopback fake, so metadata is enabled for this test only.
    vars.erase("AWS_EC2_METADATA_DISABLED");
    vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = fake.url("/");
    const auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "ASIAIMDS");
    EXPECT_EQ(found->secret_access_key, "imds-secret");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["headers"]["x-aws-ec2-metadata-token-ttl-seconds"], "21600");
    EXPECT_EQ(requests[1]["headers"]["x-aws-ec2-metadata-token"], "imds-session");
    EXPECT_EQ(requests[2]["headers"]["x-aws-ec2-metadata-token"], "imds-session");

    vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://10.1.2.3/";
    const auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("instance metadata: AWS_EC2_METADATA_SERVICE_ENDPOINT"))
        << refused.error();
}

TEST_F(Lookup, SingleSignOnFromTheCachedLogin) {
    HttpFake fake(json{{"routes",
                        {{{"path", "/federation/credentials"},
                          {"replies",
                           {{{"json",
                              {{"roleCredentials",
                                {{"accessKeyId", "ASIASSO"},
                                 {"secretAccessKey", "sso-secret"},
                                 {"sessionToken", "sso-token"},
                                 {"expiration", 1748790000000}}}}}}}}}}}});
    write(".aws/config", "[profile corp]\nsso_session = corp-login\nsso_account_id = 111122223333\n"
                         "sso_role_name = Pricing Reader\n"
                         "[sso-session corp-login]\nsso_start_url = https://corp.example/start\n"
                         "sso_region = eu-west-1\n"
                         "[profile legacy]\nsso_start_url = https://old.example/start\n"
                         "sso_region = us-east-2\nsso_account_id = 444455556666\n"
                         "sso_role_name = Reader\n");
    write(".aws/sso/cache/" + sha1_hex("corp-login") + ".json",
          R"({"accessToken": "cached-bearer", "expiresAt": "2025-06-01T20:00:00Z"})");
    vars["AWS_PROFILE"] = "corp";
    vars["AWS_ENDPOINT_URL_SSO"] = fake.url("/");
    auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "ASIASSO");
    EXPECT_EQ(found->session_token, "sso-token");
    EXPECT_EQ(found->expiration, clock::TimePoint{std::chrono::milliseconds{1748790000000}});
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"],
              "/federation/credentials?account_id=111122223333&role_name=Pricing%20Reader");
    EXPECT_EQ(requests[0]["headers"]["x-amz-sso_bearer_token"], "cached-bearer");

    // The legacy form is keyed by its start URL; without a login there is a hint, no request.
    vars["AWS_PROFILE"] = "legacy";
    found = run();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find(sha1_hex("https://old.example/start")), std::string::npos)
        << found.error();
    EXPECT_NE(found.error().find("aws sso login --profile legacy"), std::string::npos);

    clock.set(at(2025, 6, 2, 0, 0, 0));
    vars["AWS_PROFILE"] = "corp";
    found = run();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("expired at 2025-06-01T20:00:00Z"), std::string::npos)
        << found.error();
    EXPECT_EQ(found.error().find("cached-bearer"), std::string::npos);
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(SplitCommand, AsAPosixShellSplitsWords) {
    struct Case {
        std::string_view line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"helper", {"helper"}},
        {"  /opt/bin/helper   --profile  dev ", {"/opt/bin/helper", "--profile", "dev"}},
        {"helper 'two words' \"and three words\"", {"helper", "two words", "and three words"}},
        {R"(helper a\ b "q\"uote" "back\\slash" "keep\n" 'single\kept')",
         {"helper", "a b", "q\"uote", "back\\slash", "keep\\n", "single\\kept"}},
        {"helper ''", {"helper", ""}},
        {"helper pre'mid'\"end\"", {"helper", "premidend"}},
        {"helper # not a comment", {"helper", "#", "not", "a", "comment"}},
        {"helper $HOME `x`", {"helper", "$HOME", "`x`"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto words = split_command(c.line);
        ASSERT_TRUE(words) << words.error();
        EXPECT_EQ(*words, c.words);
    }
    for (const auto* bad : {"helper 'open", "helper \"open", "helper trailing\\"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(split_command(bad));
    }
}

// A credential process written as a script: what it prints depends on its first argument, and
// it records its arguments, one a line.
struct Process : Lookup {
    std::string script;

    void SetUp() override {
        script = home.write("bin/creds helper", R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args"
case "$1" in
ok) printf '{"Version": 1, "AccessKeyId": "ASIAPROCESS", "SecretAccessKey": "process-secret",
    "SessionToken": "process-token", "Expiration": "2025-06-01T13:00:00Z"}' ;;
static) printf '{"Version": 1, "AccessKeyId": "AKIAPROCESS", "SecretAccessKey": "process-secret"}' ;;
fail) echo '{"Version": 1, "AccessKeyId": "A", "SecretAccessKey": "process-secret"}'; exit 3 ;;
garbled) echo 'process-secret is not JSON' ;;
v2) printf '{"Version": 2, "AccessKeyId": "A", "SecretAccessKey": "process-secret"}' ;;
nosecret) printf '{"Version": 1, "AccessKeyId": "A"}' ;;
expired) printf '{"Version": 1, "AccessKeyId": "A", "SecretAccessKey": "s", "Expiration": "2025-06-01T11:00:00Z"}' ;;
badtime) printf '{"Version": 1, "AccessKeyId": "A", "SecretAccessKey": "s", "Expiration": "soon"}' ;;
killed) kill -9 $$ ;;
flood) exec yes process-secret ;;
esac
)")
                     .string();
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        vars["AWS_PROFILE"] = "tool";
    }

    std::expected<Credentials, std::string> with(const std::string& command) {
        write(".aws/config", "[profile tool]\ncredential_process = " + command + "\n");
        return run();
    }
};

TEST_F(Process, RunsTheCommandWithoutAShellAndReadsItsCredential) {
    const auto quoted_script = "\"" + script + "\"";
    auto found = with(quoted_script + " ok --label 'two words' $HOME;touch\\ x");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "ASIAPROCESS");
    EXPECT_EQ(found->secret_access_key, "process-secret");
    EXPECT_EQ(found->session_token, "process-token");
    EXPECT_EQ(found->expiration, at(2025, 6, 1, 13, 0, 0));
    EXPECT_EQ(found->source, "profile \"tool\" (credential_process)");
    // No shell saw the line: nothing was expanded or run.
    EXPECT_EQ(testkit::slurp(home / "bin/args"), "ok\n--label\ntwo words\n$HOME;touch x\n");
    EXPECT_FALSE(std::filesystem::exists(home / "x"));

    found = with(quoted_script + " static");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->session_token, "");
    EXPECT_FALSE(found->expiration);

    // A bare program name is looked for on the given PATH.
    vars["PATH"] = "/nonexistent:" + (home / "bin").string();
    std::filesystem::copy_file(script, home / "bin/creds");
    found = with("creds static");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "AKIAPROCESS");
}

TEST_F(Process, FailuresNameTheProgramAndNothingItPrintedOrWasGiven) {
    const auto program = text::quoted(script);
    const auto prefix = "profile \"tool\" (credential_process): ";
    struct Case {
        std::string mode;
        std::string message;
    };
    const Case cases[] = {
        {"fail", fmt::format("{}program {} exited with status 3", prefix, program)},
        {"killed", fmt::format("{}program {} was ended by signal 9", prefix, program)},
        {"garbled", fmt::format("{}program {} did not print a credential (JSON with Version 1, "
                                "AccessKeyId and SecretAccessKey)",
                                prefix, program)},
        {"v2", fmt::format("{}program {} printed no Version 1; only Version 1 is understood",
                           prefix, program)},
        {"nosecret", fmt::format("{}program {} did not print a credential (JSON with Version 1, "
                                 "AccessKeyId and SecretAccessKey)",
                                 prefix, program)},
        {"expired", fmt::format("{}program {} printed a credential that expired at "
                                "2025-06-01T11:00:00Z",
                                prefix, program)},
        {"badtime",
         fmt::format("{}program {} printed an Expiration that is not a time", prefix, program)},
        // Cut off at the limit, the writer ends there rather than being read for ever.
        {"flood", fmt::format("{}program {} printed more than 1048576 bytes", prefix, program)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto found = with("\"" + script + "\" " + c.mode + " --token argument-secret");
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.message);
        EXPECT_EQ(found.error().find("process-secret"), std::string::npos);
        EXPECT_EQ(found.error().find("argument-secret"), std::string::npos);
    }
    auto found = with("missing-helper --token argument-secret");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), std::string(prefix) + "program \"missing-helper\" is not on PATH");
    found = with("\"" + script + "\" 'argument-secret");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), std::string(prefix) + "the command has an unclosed ' quote");
    // A bound that is no number of seconds runs nothing.
    vars["DIZAZUZAVIRU_CREDENTIAL_HELPER_WAIT_SECS"] = "0";
    std::filesystem::remove(home / "bin/args");
    found = with("\"" + script + "\" ok");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), std::string(prefix)
                                 + "DIZAZUZAVIRU_CREDENTIAL_HELPER_WAIT_SECS \"0\" is not a whole "
                                   "number of seconds from 1 to 3600; set it so, or unset it for "
                                   "the default of 60 s (no helper program was run)");
    EXPECT_FALSE(std::filesystem::exists(home / "bin/args"));
}

// An STS stand-in that records what AssumeRole was asked.
json sts_answers(const std::string& key) {
    return json{
        {"routes",
         {{{"body_contains", "RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fdenied"},
           {"replies",
            {{{"status", 403},
              {"body", "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
                       "<Message>not allowed to assume</Message></Error><RequestId>d-1</RequestId>"
                       "</ErrorResponse>"}}}}},
          {{"replies",
            {{{"body", "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + key
                           + "</AccessKeyId><SecretAccessKey>assumed-secret</SecretAccessKey>"
                             "<SessionToken>assumed-token</SessionToken><Expiration>"
                             "2025-06-01T13:00:00Z</Expiration></Credentials></AssumeRoleResult>"
                             "</AssumeRoleResponse>"}}}}}}}};
}

TEST_F(Lookup, RoleProfilesSendTheirSettingsToAssumeRole) {
    HttpFake sts(sts_answers("ASIAASSUMED"));
    vars["AWS_ENDPOINT_URL_STS"] = sts.url("");
    write(".aws/config", "[profile base]\naws_access_key_id = AKIABASE\n"
                         "aws_secret_access_key = base-secret\n"
                         "[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/deployer\n"
                         "source_profile = base\nrole_session_name = unit-session\n"
                         "external_id = outside-id\nduration_seconds = 3600\n");
    vars["AWS_PROFILE"] = "deploy";
    const auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "ASIAASSUMED");
    EXPECT_EQ(found->secret_access_key, "assumed-secret");
    EXPECT_EQ(found->session_token, "assumed-token");
    EXPECT_EQ(found->expiration, at(2025, 6, 1, 13, 0, 0));
    EXPECT_EQ(found->source, "profile \"deploy\"");

    const auto requests = sts.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"],
              "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3A"
              "role%2Fdeployer&RoleSessionName=unit-session&ExternalId=outside-id&"
              "DurationSeconds=3600");
    // Signed with the source profile's key, for the STS region.
    EXPECT_TRUE(requests[0]["headers"]["authorization"].get<std::string>().starts_with(
        "AWS4-HMAC-SHA256 Credential=AKIABASE/20250601/us-east-1/sts/aws4_request"));
}

TEST_F(Lookup, RoleProfilesThatCannotWorkSayWhyAndSendNothing) {
    HttpFake sts(sts_answers("ASIAX"));
    vars["AWS_ENDPOINT_URL_STS"] = sts.url("");
    write(".aws/config",
          "[profile base]\naws_access_key_id = AKIABASE\naws_secret_access_key = base-secret\n"
          "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
          "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = c\n"
          "[profile c]\nrole_arn = arn:aws:iam::1:role/c\nsource_profile = a\n"
          "[profile both]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = base\n"
          "credential_source = Environment\n"
          "[profile neither]\nrole_arn = arn:aws:iam::1:role/x\n"
          "[profile mfa]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = base\n"
          "mfa_serial = arn:aws:iam::1:mfa/me\n"
          "[profile long]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = base\n"
          "duration_seconds = 60\n"
          "[profile odd-source]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Lambda\n"
          "[profile lost]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = nowhere\n"
          "[profile empty-env]\nrole_arn = arn:aws:iam::1:role/x\n"
          "credential_source = Environment\n"
          "[profile denied]\nrole_arn = arn:aws:iam::123456789012:role/denied\n"
          "source_profile = base\n");
    struct Case {
        std::string profile;
        std::string message;
    };
    const Case cases[] = {
        {"a", "profile \"a\": the role's source failed: profile \"b\": the role's source failed: "
              "profile \"c\": source_profile goes round in a loop: \"a\" -> \"b\" -> \"c\" -> "
              "\"a\""},
        {"both", "profile \"both\": sets both source_profile and credential_source; keep one"},
        {"neither", "profile \"neither\": role_arn is set but neither source_profile nor "
                    "credential_source says where its source credential comes from"},
        {"mfa", "profile \"mfa\": the role asks for a one-time code (mfa_serial), which this tool "
                "does not ask for; use a role or profile that needs none"},
        {"long", "profile \"long\": duration_seconds \"60\" is not a number of seconds from 900 "
                 "to 43200"},
        {"odd-source", "profile \"odd-source\": credential_source \"Lambda\" is not one of "
                       "Environment, Ec2InstanceMetadata and EcsContainer"},
        {"lost", fmt::format("profile \"lost\": source_profile \"nowhere\" is not in \"{0}/.aws/"
                             "config\" or \"{0}/.aws/credentials\"",
                             home.path().string())},
        {"empty-env", "profile \"empty-env\": the role's source gave no credential (environment: "
                      "AWS_ACCESS_KEY_ID is not set)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        vars["AWS_PROFILE"] = c.profile;
        const auto found = run();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.message);
    }
    EXPECT_TRUE(sts.requests().empty());

    vars["AWS_PROFILE"] = "denied";
    const auto denied = run();
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().starts_with(
        "profile \"denied\": role \"arn:aws:iam::123456789012:role/denied\" could not be assumed: "
        "service error: AccessDenied: not allowed to assume (STS AssumeRole on 127.0.0.1:"))
        << denied.error();
    EXPECT_EQ(denied.error().find("base-secret"), std::string::npos);
    EXPECT_EQ(sts.requests().size(), 1u);
}

// moto_server as STS, one per suite.
struct RolesAgainstMoto : Lookup {
    static inline testkit::MotoServer* moto = nullptr;
    static void SetUpTestSuite() { moto = new testkit::MotoServer(); }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
    }
    void SetUp() override {
        DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::moto_server);
        ASSERT_TRUE(moto != nullptr && moto->started())
            << "moto_server did not answer: " << (moto != nullptr ? moto->log() : std::string());
        vars["AWS_ENDPOINT_URL_STS"] = moto->url();
    }
};

TEST_F(RolesAgainstMoto, WebIdentityTokenFromSts) {
    write("token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0ZXN0In0.c2lnbmF0dXJl\n");
    vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = (home / "token").string();
    vars["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/pricing-reader";
    vars["AWS_ROLE_SESSION_NAME"] = "unit-test";
    const auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->access_key_id.empty());
    EXPECT_FALSE(found->secret_access_key.empty());
    EXPECT_FALSE(found->session_token.empty());
    EXPECT_TRUE(found->expiration.has_value());
    EXPECT_EQ(found->source, "web identity");
}

TEST_F(RolesAgainstMoto, SourceProfilesChainedAndSelfNamed) {
    write(".aws/credentials",
          "[base]\naws_access_key_id = AKIABASEKEY\naws_secret_access_key = base-secret\n");
    write(".aws/config", "[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/deployer\n"
                         "source_profile = base\nrole_session_name = moto-test\n"
                         "[profile audit]\nrole_arn = arn:aws:iam::123456789012:role/auditor\n"
                         "source_profile = deploy\n"
                         "[profile self]\nrole_arn = arn:aws:iam::123456789012:role/self\n"
                         "source_profile = self\naws_access_key_id = AKIASELFKEY\n"
                         "aws_secret_access_key = self-secret\n");
    for (const auto* profile : {"deploy", "audit", "self"}) {
        SCOPED_TRACE(profile);
        vars["AWS_PROFILE"] = profile;
        const auto found = run();
        ASSERT_TRUE(found) << found.error();
        EXPECT_TRUE(found->access_key_id.starts_with("ASIA")) << found->access_key_id;
        EXPECT_FALSE(found->secret_access_key.empty());
        EXPECT_FALSE(found->session_token.empty());
        EXPECT_TRUE(found->expiration.has_value());
        EXPECT_EQ(found->source, fmt::format("profile \"{}\"", profile));
    }
}

TEST_F(RolesAgainstMoto, CredentialSourcesOfTheContainerAndInstanceMetadata) {
    HttpFake container(json{{"routes",
                             {{{"replies",
                                {{{"json",
                                   {{"AccessKeyId", "ASIAFROMCONTAINER"},
                                    {"SecretAccessKey", "container-secret"},
                                    {"Token", "container-token"},
                                    {"Expiration", "2099-01-01T00:00:00Z"}}}}}}}}}});
    HttpFake metadata(json{{"routes",
                            {{{"method", "PUT"}, {"replies", {{{"body", "imds-session"}}}}},
                             {{"path", "/latest/meta-data/iam/security-credentials/"},
                              {"replies", {{{"body", "box-role"}}}}},
                             {{"replies",
                               {{{"json",
                                  {{"Code", "Success"},
                                   {"AccessKeyId", "ASIAFROMIMDS"},
                                   {"SecretAccessKey", "imds-secret"},
                                   {"Token", "imds-token"}}}}}}}}}});
    write(".aws/config", "[profile ecs]\nrole_arn = arn:aws:iam::123456789012:role/ecs\n"
                         "credential_source = EcsContainer\n"
                         "[profile ec2]\nrole_arn = arn:aws:iam::123456789012:role/ec2\n"
                         "credential_source = Ec2InstanceMetadata\n");
    vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = container.url("/creds");
    vars["AWS_PROFILE"] = "ecs";
    auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->access_key_id.starts_with("ASIA"));
    EXPECT_NE(found->access_key_id, "ASIAFROMCONTAINER");
    EXPECT_EQ(found->source, "profile \"ecs\"");
    EXPECT_EQ(container.requests().size(), 1u);

    vars.erase("AWS_EC2_METADATA_DISABLED");
    vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = metadata.url("/");
    vars["AWS_PROFILE"] = "ec2";
    found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_NE(found->access_key_id, "ASIAFROMIMDS");
    EXPECT_EQ(metadata.requests().size(), 3u);
}

TEST_F(RolesAgainstMoto, AnAssumedRoleIsKeptUntilShortlyBeforeItExpires) {
    aws_credentials::Fixed base({"AKIABASEKEY", "base-secret", "", std::nullopt, "test"});
    AssumedRole role(Settings{.env = env::from_map(vars), .clock = clock}, base,
                     Role{.arn = "arn:aws:iam::123456789012:role/deployer",
                          .session_name = "kept",
                          .duration_seconds = 900});
    clock.set(std::chrono::system_clock::now());
    const auto first = role.credentials();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->expiration);
    const auto again = role.credentials();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->access_key_id, first->access_key_id);
    clock.set(*first->expiration - std::chrono::minutes{4});
    const auto renewed = role.credentials();
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_NE(renewed->access_key_id, first->access_key_id);
}

// A run's chain over a container endpoint that counts its requests.
TEST_F(Lookup, TheChainKeepsItsCredentialUntilShortlyBeforeItExpires) {
    HttpFake fake(json{{"routes",
                        {{{"replies",
                           {{{"status", 500}, {"times", 1}},
                            {{"json",
                              {{"AccessKeyId", "ASIAFIRST"},
                               {"SecretAccessKey", "s1"},
                               {"Token", "t1"},
                               {"Expiration", "2025-06-01T13:00:00Z"}}},
                             {"times", 1}},
                            {{"status", 503}, {"times", 1}},
                            {{"json",
                              {{"AccessKeyId", "ASIASECOND"},
                               {"SecretAccessKey", "s2"},
                               {"Token", "t2"},
                               {"Expiration", "2025-06-01T14:00:00Z"}}}}}}}}}});
    vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = fake.url("/creds");
    Chain chain(Settings{.env = env::from_map(vars), .clock = clock});

    // A failed lookup is not kept: the next request looks again.
    EXPECT_FALSE(chain.credentials());
    auto got = chain.credentials();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->access_key_id, "ASIAFIRST");
    EXPECT_EQ(fake.requests().size(), 2u);

    clock.set(at(2025, 6, 1, 12, 54, 59));
    EXPECT_EQ(chain.credentials()->access_key_id, "ASIAFIRST");
    EXPECT_EQ(fake.requests().size(), 2u);

    // Within five minutes of its expiry it is looked up again; a failure then still leaves
    // the credential in use while it lasts.
    clock.set(at(2025, 6, 1, 12, 55, 0));
    EXPECT_EQ(chain.credentials()->access_key_id, "ASIAFIRST");
    EXPECT_EQ(fake.requests().size(), 3u);
    clock.set(at(2025, 6, 1, 12, 56, 0));
    EXPECT_EQ(chain.credentials()->access_key_id, "ASIASECOND");
    EXPECT_EQ(fake.requests().size(), 4u);
    clock.set(at(2025, 6, 1, 13, 30, 0));
    EXPECT_EQ(chain.credentials()->access_key_id, "ASIASECOND");
    EXPECT_EQ(fake.requests().size(), 4u);
}

TEST_F(Lookup, AKeyWithoutExpiryIsLookedUpOnceForTheRun) {
    int lookups = 0;
    vars["AWS_ACCESS_KEY_ID"] = "AKIAENV";
    vars["AWS_SECRET_ACCESS_KEY"] = "env-secret";
    const auto plain = env::from_map(vars);
    Chain chain(Settings{.env =
                             [&](std::string_view name) {
                                 lookups += name == "AWS_ACCESS_KEY_ID" ? 1 : 0;
                                 return plain(name);
                             },
                         .clock = clock});
    for (int day = 0; day < 3; ++day) {
        clock.advance(std::chrono::hours{24 * 365});
        const auto got = chain.credentials();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->access_key_id, "AKIAENV");
    }
    EXPECT_EQ(lookups, 1);
}

// A cached sso-session login whose access token has run out, with what renews it.
struct Renewal : Lookup {
    std::string cache_name = ".aws/sso/cache/" + sha1_hex("corp-login") + ".json";

    void SetUp() override {
        write(".aws/config",
              "[profile corp]\nsso_session = corp-login\nsso_account_id = 111122223333\n"
              "sso_role_name = Reader\n"
              "[sso-session corp-login]\nsso_start_url = https://corp.example/start\n"
              "sso_region = eu-west-1\n");
        write(cache_name, R"({"startUrl": "https://corp.example/start", "region": "eu-west-1",
 "accessToken": "old-bearer", "expiresAt": "2025-06-01T11:00:00Z",
 "clientId": "cached-client-id", "clientSecret": "cached-client-secret",
 "registrationExpiresAt": "2025-09-01T00:00:00Z", "refreshToken": "cached-refresh-token"})");
        vars["AWS_PROFILE"] = "corp";
    }

    static json portal() {
        return {{"path", "/federation/credentials"},
                {"replies",
                 {{{"json",
                    {{"roleCredentials",
                      {{"accessKeyId", "ASIASSO"},
                       {"secretAccessKey", "sso-secret"},
                       {"sessionToken", "sso-token"},
                       {"expiration", 1748790000000}}}}}}}}};
    }
};

TEST_F(Renewal, AnExpiredLoginIsRenewedAndTheCacheRewritten) {
    HttpFake fake(json{{"routes",
                        {{{"method", "POST"},
                          {"path", "/token"},
                          {"replies",
                           {{{"json",
                              {{"accessToken", "new-bearer"},
                               {"expiresIn", 3600},
                               {"refreshToken", "new-refresh-token"},
                               {"tokenType", "Bearer"}}}}}}},
                         portal()}}});
    vars["AWS_ENDPOINT_URL_SSO_OIDC"] = fake.url("/");
    vars["AWS_ENDPOINT_URL_SSO"] = fake.url("/");
    const auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->access_key_id, "ASIASSO");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
              (json{{"clientId", "cached-client-id"},
                    {"clientSecret", "cached-client-secret"},
                    {"grantType", "refresh_token"},
                    {"refreshToken", "cached-refresh-token"}}));
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[1]["headers"]["x-amz-sso_bearer_token"], "new-bearer");

    const auto cache = json::parse(testkit::slurp(home / cache_name));
    EXPECT_EQ(cache["accessToken"], "new-bearer");
    EXPECT_EQ(cache["expiresAt"], "2025-06-01T13:00:00Z");
    EXPECT_EQ(cache["refreshToken"], "new-refresh-token");
    EXPECT_EQ(cache["clientSecret"], "cached-client-secret");
    EXPECT_EQ(cache["startUrl"], "https://corp.example/start");
    EXPECT_EQ(std::filesystem::status(home / cache_name).permissions()
                  & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(home / ".aws/sso/cache")) {
        ++files;
    }
    EXPECT_EQ(files, 1u);

    // The renewed login serves the next run without another renewal.
    const auto again = run();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(Renewal, ARefusedRenewalSaysSoWithoutASecret) {
    HttpFake fake(json{{"routes",
                        {{{"path", "/token"},
                          {"replies",
                           {{{"status", 400},
                             {"headers", {{"x-amzn-ErrorType", "InvalidGrantException:http://x/"}}},
                             {"json",
                              {{"error", "invalid_grant"},
                               {"error_description", "cached-refresh-token is revoked"}}}}}}},
                         portal()}}});
    vars["AWS_ENDPOINT_URL_SSO_OIDC"] = fake.url("/");
    vars["AWS_ENDPOINT_URL_SSO"] = fake.url("/");
    const auto before = testkit::slurp(home / cache_name);
    auto found = run();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              fmt::format("profile \"corp\" (single sign-on): the cached login expired at "
                          "2025-06-01T11:00:00Z and could not be renewed (HTTP 400 from "
                          "127.0.0.1:{}: \"InvalidGrantException\"); run \"aws sso login "
                          "--profile corp\" and try again",
                          fake.port()));
    for (const auto* secret :
         {"cached-refresh-token", "cached-client-secret", "old-bearer", "cached-client-id"}) {
        EXPECT_EQ(found.error().find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(testkit::slurp(home / cache_name), before);

    // A login that has not run out yet is still used when its renewal fails.
    clock.set(at(2025, 6, 1, 10, 57, 0));
    found = run();
    ASSERT_TRUE(found) << found.error();
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2]["headers"]["x-amz-sso_bearer_token"], "old-bearer");
}

} // namespace
} // namespace dizazuzaviru::credential_chain::credential_chain_test
