#include "aws/aws_auth.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace dizazuzaviru::aws_auth {
namespace {

using nlohmann::json;
using testkit::HttpFake;

clock::TimePoint at(int year, unsigned month, unsigned day, int h, int m, int s) {
    return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month}
                                 / std::chrono::day{day}}
           + std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s};
}

std::string header(const net::Headers& headers, std::string_view name) {
    return net::find_header(headers, name).value_or("");
}

const Credentials example_key{
    "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, "test"};

TEST(Sign, MatchesThePublishedExample) {
    const auto headers = sign(
        SigningRequest{
            .method = "GET",
            .url = "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
            .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}},
        example_key,
        SigningParams{.service = "iam", .region = "us-east-1", .time = at(2015, 8, 30, 12, 36, 0)});
    ASSERT_TRUE(headers) << headers.error();
    EXPECT_EQ(header(*headers, "authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-date, "
              "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
    EXPECT_EQ(header(*headers, "x-amz-date"), "20150830T123600Z");
    EXPECT_EQ(header(*headers, "host"), "iam.amazonaws.com");
    EXPECT_EQ(header(*headers, "content-type"), "application/x-www-form-urlencoded; charset=utf-8");
}

struct SignCase {
    std::string_view name;
    SigningRequest request;
    Credentials credentials;
    std::string service;
    std::string region;
    bool s3 = false;
};

TEST(Sign, AgreesWithBotocore) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::botocore);
    const std::string python = testkit::python_for(testkit::Peer::botocore);
    const Credentials temporary{
        "ASIAEXAMPLE", "secret/with+chars", "token+with/slashes==", {}, "test"};
    const std::vector<SignCase> cases = {
        {"get with query",
         {.method = "GET",
          .url = "https://ec2.eu-west-1.amazonaws.com/a%20b/./c/../d/?b=2&a=1&a=0&sp=x%20y&e="
                 "&t=~",
          .headers = {{"X-Custom", "  spaced   out  value "}, {"User-Agent", "agent/1"}}},
         example_key,
         "ec2",
         "eu-west-1"},
        {"post json",
         {.method = "POST",
          .url = "https://api.pricing.us-east-1.amazonaws.com/",
          .headers = {{"content-type", "application/x-amz-json-1.1"},
                      {"x-amz-target", "AWSPriceListService.GetProducts"}},
          .body =
              R"({"Filters":[],"FormatVersion":"aws_v1","MaxResults":100,"ServiceCode":"AmazonEC2"})"},
         example_key,
         "pricing",
         "us-east-1"},
        {"session token on a loopback port",
         {.method = "POST",
          .url = "http://127.0.0.1:4566/",
          .headers = {{"Content-Type", "application/x-amz-json-1.1"}},
          .body = "{}"},
         temporary,
         "pricing",
         "ap-south-1"},
        {"s3 object key",
         {.method = "PUT",
          .url = "https://bucket.s3.eu-central-1.amazonaws.com/dir/a%20file%2Bplus.txt?uploads=",
          .headers = {{"Content-Type", "text/plain"}},
          .body = "object body"},
         temporary,
         "s3",
         "eu-central-1",
         true},
    };
    const auto time = at(2024, 2, 29, 23, 59, 58);
    json jobs = json::array();
    for (const auto& c : cases) {
        json job = {{"method", c.request.method},
                    {"url", c.request.url},
                    {"headers", json::array()},
                    {"body", c.request.body},
                    {"service", c.service},
                    {"region", c.region},
                    {"time", "20240229T235958Z"},
                    {"access_key", c.credentials.access_key_id},
                    {"secret_key", c.credentials.secret_access_key},
                    {"token", c.credentials.session_token},
                    {"s3", c.s3}};
        for (const auto& [name, value] : c.request.headers) {
            job["headers"].push_back({name, value});
        }
        jobs.push_back(job);
    }
    const auto outcome = testkit::run_program(
        python,
        testkit::Run{.args = {std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/botocore_sign.py"},
                     .input = jobs.dump()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto references = json::parse(outcome.out);
    ASSERT_EQ(references.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& reference = references[i];
        SCOPED_TRACE(c.name);
        const auto ours = sign(
            c.request, c.credentials,
            SigningParams{.service = c.service,
                          .region = c.region,
                          .time = time,
                          .path = c.s3 ? PathForm::as_written : PathForm::normalized,
                          .content_hash = c.s3 ? ContentHashHeader::yes : ContentHashHeader::no});
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(header(*ours, "authorization"), reference.value("authorization", "?"));
        EXPECT_EQ(header(*ours, "x-amz-date"), reference.value("x-amz-date", "?"));
        EXPECT_EQ(header(*ours, "x-amz-security-token"),
                  reference.value("x-amz-security-token", ""));
        EXPECT_EQ(header(*ours, "x-amz-content-sha256"),
                  reference.value("x-amz-content-sha256", ""));
    }
}

TEST(Sign, RefusesWhatCannotBeSigned) {
    const SigningRequest request{.method = "GET", .url = "https://ec2.amazonaws.com/"};
    const auto time = at(2024, 1, 1, 0, 0, 0);
    EXPECT_FALSE(sign(request, example_key, {.service = "ec2", .region = "", .time = time}));
    EXPECT_FALSE(sign(request, example_key, {.service = "", .region = "us-east-1", .time = time}));
    EXPECT_FALSE(
        sign(request, Credentials{}, {.service = "ec2", .region = "us-east-1", .time = time}));
    auto bad_header = request;
    bad_header.headers = {{"X-A", "line\nbreak"}};
    const auto refused =
        sign(bad_header, example_key, {.service = "ec2", .region = "us-east-1", .time = time});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find("break"), std::string::npos);
    EXPECT_EQ(refused.error().find(example_key.secret_access_key), std::string::npos);
}

TEST(Sign, ReplacesSignerHeadersTheCallerGave) {
    const auto headers = sign(
        SigningRequest{.method = "GET",
                       .url = "https://ec2.amazonaws.com:443/",
                       .headers = {{"Authorization", "old"}, {"X-Amz-Date", "old"}, {"Host", "x"}}},
        example_key, {.service = "ec2", .region = "us-east-1", .time = at(2024, 1, 1, 0, 0, 0)});
    ASSERT_TRUE(headers);
    int authorizations = 0;
    for (const auto& [name, value] : *headers) {
        EXPECT_NE(value, "old");
        authorizations += name == "authorization" ? 1 : 0;
    }
    EXPECT_EQ(authorizations, 1);
    EXPECT_EQ(header(*headers, "host"), "ec2.amazonaws.com");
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
struct Chain : ::testing::Test {
    testkit::TempDir home;
    clock::TestClock clock{at(2025, 6, 1, 12, 0, 0)};
    std::map<std::string, std::string> vars{{"HOME", home.path().string()},
                                            {"AWS_EC2_METADATA_DISABLED", "true"}};

    std::expected<Credentials, std::string> run() {
        return resolve(ChainSettings{.env = env::from_map(vars), .clock = &clock});
    }
    void write(const std::string& name, const std::string& content) { home.write(name, content); }
};

TEST_F(Chain, TheEnvironmentComesFirst) {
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

TEST_F(Chain, ProfilesFromTheConfigAndCredentialsFiles) {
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

TEST_F(Chain, WithNothingAnywhereEverySourceSaysWhyItPassed) {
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

TEST_F(Chain, ProfilesThatWouldRunOrAssumeSomethingAreRefused) {
    const auto marker = home / "ran";
    write(".aws/config", fmt::format("[default]\ncredential_process = touch {}\n"
                                     "[profile chained]\nrole_arn = arn:aws:iam::1:role/r\n"
                                     "source_profile = default\n"
                                     "[profile half]\naws_access_key_id = AKIAHALF\n",
                                     marker.string()));
    auto found = run();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("credential_process is not run"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker));
    vars["AWS_PROFILE"] = "chained";
    found = run();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().find("does not resolve"), std::string::npos) << found.error();
    vars["AWS_PROFILE"] = "half";
    found = run();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              "profile \"half\": aws_access_key_id is set but aws_secret_access_key is not");
}

TEST_F(Chain, WebIdentityAgainstMotoSts) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::moto_server);
    testkit::MotoServer moto;
    ASSERT_TRUE(moto.started()) << "moto_server did not answer: " << moto.log();
    write("token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0ZXN0In0.c2lnbmF0dXJl\n");
    vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = (home / "token").string();
    vars["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/pricing-reader";
    vars["AWS_ROLE_SESSION_NAME"] = "unit-test";
    vars["AWS_ENDPOINT_URL_STS"] = moto.url();
    const auto found = run();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->access_key_id.empty());
    EXPECT_FALSE(found->secret_access_key.empty());
    EXPECT_FALSE(found->session_token.empty());
    EXPECT_TRUE(found->expiration.has_value());
    EXPECT_EQ(found->source, "web identity");
}

TEST_F(Chain, WebIdentityRequestAndRefusalKeepTheTokenOut) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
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

TEST_F(Chain, ContainerEndpointWithItsToken) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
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

TEST_F(Chain, ContainerEndpointsOutsideTheAllowedHostsAreRefused) {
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
        const auto found = resolve(ChainSettings{.env = env::from_map(local), .clock = &clock});
        ASSERT_FALSE(found);
        EXPECT_TRUE(found.error().starts_with("container credentials: " + c.variable))
            << found.error();
        EXPECT_EQ(found.error().find("must-not-leak"), std::string::npos);
    }
}

TEST_F(Chain, InstanceMetadataUsesASessionToken) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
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

TEST_F(Chain, SingleSignOnFromTheCachedLogin) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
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

} // namespace
} // namespace dizazuzaviru::aws_auth
