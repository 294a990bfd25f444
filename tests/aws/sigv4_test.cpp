/*
 * Compares the headers that sign() returns with values known from elsewhere: one fixed signature,
 * then the answers of a botocore script given the same requests, keys and time. Two further tests
 * cover input that must be refused and signer headers that the caller already set. A fixed time
 * goes into every call, since a signature depends on it and could not be repeated with a running
 * clock. In the botocore comparison one case table feeds both sides, as JSON for the script and as
 * arguments for sign(), and the answers are paired by index.
 */
#include "aws/sigv4.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::sigv4::sigv4_test {
namespace {

using nlohmann::json;

// Counts from sys_days, which is UTC, so the machine's time zone has no effect: at(2015, 8, 30,
// 12, 36, 0) is signed as 20150830T123600Z.
clock::TimePoint at(int year, unsigned month, unsigned day, int h, int m, int s) {
    return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month}
                                 / std::chrono::day{day}}
           + std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s};
}

// Turns an absent header into an empty text, so callers cannot tell the two apart; the botocore
// comparison relies on that for headers that only some cases carry.
std::string header(const net::Headers& headers, std::string_view name) {
    return net::find_header(headers, name).value_or("");
}

const Credentials example_key{
    "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, "test"};

// The expected signature is a literal, so the key, URL, content type, region and time must stay
// exactly as they are. The request gives neither host nor x-amz-date, yet both appear in
// SignedHeaders: the signer derives them from the URL and the time.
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
    // Switches two things together below: the path is signed as written, and the
    // x-amz-content-sha256 header is asked for.
    bool s3 = false;
};

TEST(Sign, AgreesWithBotocore) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::botocore);
    const auto python = std::optional<std::string>(testkit::python_for(testkit::Peer::botocore));
    const Credentials temporary{
        "ASIAEXAMPLE", "secret/with+chars", "token+with/slashes==", {}, "test"};
    // The first case gathers what canonical form changes: /a%20b/./c/../d/ reduces to /a%20b/d/,
    // the query is sorted by name and then value, so a=0 comes before a=1, and runs of spaces in a
    // header value collapse.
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
    // Must be the same moment as the "time" text in each job below; changing only one makes every
    // signature differ.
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
        // Headers travel as two-element arrays, not as an object, which keeps their order and
        // would keep a repeated name.
        for (const auto& [name, value] : c.request.headers) {
            job["headers"].push_back({name, value});
        }
        jobs.push_back(job);
    }
    const auto outcome = testkit::run_program(
        *python,
        testkit::Run{.args = {std::string(DIZAZUZAVIRU_TESTS_DIR) + "/fakes/botocore_sign.py"},
                     .input = jobs.dump()});
    // Checked before parsing, so that a failed script shows its own error output instead of a JSON
    // parse exception.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto references = json::parse(outcome.out);
    // Guards the indexing below, where references[i] has to exist for each case.
    ASSERT_EQ(references.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& reference = references[i];
        SCOPED_TRACE(c.name);
        // S3 signs the path as sent, while other services normalize it and encode it again, so %20
        // becomes %2520 in what is signed.
        const auto ours = sign(
            c.request, c.credentials,
            SigningParams{.service = c.service,
                          .region = c.region,
                          .time = time,
                          .path = c.s3 ? PathForm::as_written : PathForm::normalized,
                          .content_hash = c.s3 ? ContentHashHeader::yes : ContentHashHeader::no});
        ASSERT_TRUE(ours) << ours.error();
        // The "?" default makes a reference without this header fail, whereas the "" default
        // further down lets both sides agree that a header is absent.
        EXPECT_EQ(header(*ours, "authorization"), reference.value("authorization", "?"));
        EXPECT_EQ(header(*ours, "x-amz-date"), reference.value("x-amz-date", "?"));
        EXPECT_EQ(header(*ours, "x-amz-security-token"),
                  reference.value("x-amz-security-token", ""));
        EXPECT_EQ(header(*ours, "x-amz-content-sha256"),
                  reference.value("x-amz-content-sha256", ""));
    }
}

// Each call spoils one thing in an otherwise valid request: the region, the service, the
// credentials, then a header value.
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
    // "break" stands after the newline in the refused value, so finding it would mean that the
    // error quotes header values.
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
    // Counted by hand, because a lookup by name yields one value and would hide a second
    // authorization header.
    int authorizations = 0;
    for (const auto& [name, value] : *headers) {
        EXPECT_NE(value, "old");
        authorizations += name == "authorization" ? 1 : 0;
    }
    EXPECT_EQ(authorizations, 1);
    // The caller's "x" gives way to the URL's host, without :443 because that is the default port
    // of https.
    EXPECT_EQ(header(*headers, "host"), "ec2.amazonaws.com");
}

} // namespace
} // namespace dizazuzaviru::sigv4::sigv4_test
