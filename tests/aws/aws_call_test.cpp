#include "aws/aws_call.hpp"
#include "aws/aws_xml.hpp"
#include "support/held_port.hpp"
#include "support/http_fake.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::aws_call::aws_call_test {
namespace {

using nlohmann::json;
using testkit::HttpFake;

const aws_credentials::Credentials test_key{"AKIACALLTEST", "call-secret-key", "call-session-token",
                                            std::nullopt, "test"};

TEST(Backoff, FullJitterOnDoublingWaitsUpToTwentySeconds) {
    const RetryPolicy policy;
    using std::chrono::milliseconds;
    struct Case {
        int failed;
        double jitter;
        milliseconds wait;
    };
    const Case cases[] = {
        {1, 1.0, milliseconds{1000}},   {2, 1.0, milliseconds{2000}},
        {3, 1.0, milliseconds{4000}},   {5, 1.0, milliseconds{16000}},
        {6, 1.0, milliseconds{20000}},  {40, 1.0, milliseconds{20000}},
        {1, 0.0, milliseconds{0}},      {2, 0.25, milliseconds{500}},
        {1, 0.9999, milliseconds{999}}, {2, -3.0, milliseconds{0}},
        {2, 7.0, milliseconds{2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.failed << " " << c.jitter);
        EXPECT_EQ(backoff(policy, c.failed, c.jitter), c.wait);
    }
    EXPECT_EQ(policy.max_attempts, 3);
}

TEST(Target, BucketsGoInTheHostOnlyOnThePublicEndpoint) {
    const aws_endpoint::Endpoint public_s3{"https://s3.eu-west-1.amazonaws.com", "eu-west-1",
                                           "s3.eu-west-1.amazonaws.com", false};
    const aws_endpoint::Endpoint local{"http://127.0.0.1:5000/base", "eu-west-1", "127.0.0.1:5000",
                                       true};
    struct Case {
        aws_endpoint::Endpoint endpoint;
        Service service;
        Request request;
        Target expected;
    };
    const Case cases[] = {
        {public_s3,
         Service::s3,
         {.method = "HEAD", .path = "", .bucket = "my-bucket"},
         {"https://my-bucket.s3.eu-west-1.amazonaws.com/", "my-bucket.s3.eu-west-1.amazonaws.com"}},
        {public_s3,
         Service::s3,
         {.method = "GET", .path = "/dir/a%20b", .query = "versionId=3", .bucket = "my-bucket"},
         {"https://my-bucket.s3.eu-west-1.amazonaws.com/dir/a%20b?versionId=3",
          "my-bucket.s3.eu-west-1.amazonaws.com"}},
        // A dotted name would not match the certificate's wildcard.
        {public_s3,
         Service::s3,
         {.method = "GET", .path = "", .bucket = "my.bucket"},
         {"https://s3.eu-west-1.amazonaws.com/my.bucket", "s3.eu-west-1.amazonaws.com"}},
        {local,
         Service::s3,
         {.method = "PUT", .path = "/key", .bucket = "my-bucket"},
         {"http://127.0.0.1:5000/base/my-bucket/key", "127.0.0.1:5000"}},
        {public_s3,
         Service::s3,
         {.method = "GET", .path = "/"},
         {"https://s3.eu-west-1.amazonaws.com/", "s3.eu-west-1.amazonaws.com"}},
        {local,
         Service::route53,
         {.method = "GET", .path = "/2013-04-01/hostedzone/Z1", .query = "a=b"},
         {"http://127.0.0.1:5000/base/2013-04-01/hostedzone/Z1?a=b", "127.0.0.1:5000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.url);
        EXPECT_EQ(target(c.endpoint, c.service, c.request), c.expected);
    }
}

// A caller aimed at one fake, with a fixed credential, a test clock and a jitter of one half.
struct Calls : ::testing::Test {
    clock::TestClock clock;
    aws_credentials::Fixed credentials{test_key};

    std::unique_ptr<Caller> caller(const std::string& endpoint) {
        auto options = default_options();
        options.connect_timeout = std::chrono::seconds{5};
        return std::make_unique<Caller>(env::from_map({{"AWS_ENDPOINT_URL", endpoint}}), clock,
                                        credentials, options, [] { return 0.5; });
    }

    static Call describe_regions(Attempts attempts = Attempts::standard) {
        return Call{.service = Service::ec2,
                    .operation = "DescribeRegions",
                    .region = "eu-west-1",
                    .attempts = attempts};
    }
    static Request regions_request() {
        return aws_request::query(Service::ec2, "DescribeRegions", {{"AllRegions", "true"}});
    }
};

const std::string ec2_throttled =
    "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Request limit "
    "exceeded.</Message></Error></Errors><RequestID>t-1</RequestID></Response>";

TEST_F(Calls, RetriesThrottlingAndServerTroubleThroughTheClock) {
    HttpFake fake(json{{"routes",
                        {{{"replies",
                           {{{"status", 503}, {"body", ec2_throttled}},
                            {{"status", 500}, {"body", ""}},
                            {{"body", "<DescribeRegionsResponse/>"},
                             {"headers", {{"x-amzn-RequestId", "ok-3"}}}}}}}}}});
    const auto start = clock.now();
    auto sender = caller(fake.url(""));
    std::vector<std::pair<std::string, int>> observed;
    sender->observe(
        [&](const Call& call, int attempt) { observed.emplace_back(call.operation, attempt); });
    const auto reply = sender->send(describe_regions(), regions_request());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "<DescribeRegionsResponse/>");
    EXPECT_EQ(reply->request_id, "ok-3");
    // The observer sees each request the fake got, as it goes out.
    EXPECT_EQ(observed,
              (std::vector<std::pair<std::string, int>>{
                  {"DescribeRegions", 1}, {"DescribeRegions", 2}, {"DescribeRegions", 3}}));
    EXPECT_EQ(clock.sleeps(), (std::vector<clock::Duration>{std::chrono::milliseconds{500},
                                                            std::chrono::milliseconds{1000}}));
    EXPECT_EQ(clock.now() - start, std::chrono::milliseconds{1500});

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["path"], "/");
        EXPECT_EQ(request["body"], "Action=DescribeRegions&Version=2016-11-15&AllRegions=true");
        EXPECT_EQ(request["headers"]["content-type"],
                  "application/x-www-form-urlencoded; charset=utf-8");
        EXPECT_EQ(request["headers"]["x-amz-security-token"], "call-session-token");
        const std::string authorization = request["headers"]["authorization"];
        EXPECT_TRUE(authorization.starts_with(
            "AWS4-HMAC-SHA256 Credential=AKIACALLTEST/20231114/eu-west-1/ec2/aws4_request"))
            << authorization;
    }
    // Each attempt is signed anew, at the time it is sent.
    EXPECT_NE(requests[0]["headers"]["x-amz-date"], requests[2]["headers"]["x-amz-date"]);
}

TEST_F(Calls, GivesUpAfterThreeAttempts) {
    HttpFake fake(json{{"routes", {{{"replies", {{{"status", 503}, {"body", ec2_throttled}}}}}}}});
    const auto reply = caller(fake.url(""))->send(describe_regions(), regions_request());
    ASSERT_FALSE(reply);
    const auto& failure = reply.error();
    EXPECT_EQ(failure.kind, Failure::Kind::service);
    EXPECT_EQ(failure.service, Service::ec2);
    EXPECT_EQ(failure.operation, "DescribeRegions");
    EXPECT_EQ(failure.status, 503);
    EXPECT_EQ(failure.code, "RequestLimitExceeded");
    EXPECT_EQ(failure.message, "Request limit exceeded.");
    EXPECT_EQ(failure.request_id, "t-1");
    EXPECT_EQ(failure.attempts, 3);
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_EQ(clock.sleeps().size(), 2u);
    EXPECT_EQ(failure.text().find("call-secret-key"), std::string::npos);
}

TEST_F(Calls, SendsOnceWhenAskedOrWhenRetryingCannotHelp) {
    HttpFake fake(json{
        {"routes",
         {{{"body_contains", "Action=DescribeInstances"},
           {"replies",
            {{{"status", 400},
              {"body", "<Response><Errors><Error><Code>InvalidInstanceID.Malformed</Code><Message>"
                       "bad</Message></Error></Errors><RequestID>m-1</RequestID></Response>"}}}}},
          {{"replies", {{{"status", 500}, {"body", "oops"}}}}}}}});
    auto calls = caller(fake.url(""));

    auto once = calls->send(describe_regions(Attempts::one), regions_request());
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().code, "500");
    EXPECT_EQ(once.error().attempts, 1);

    auto malformed = calls->send(
        Call{.service = Service::ec2, .operation = "DescribeInstances", .region = "eu-west-1"},
        aws_request::query(Service::ec2, "DescribeInstances", {{"InstanceId.1", "i-"}}));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().code, "InvalidInstanceID.Malformed");
    EXPECT_EQ(malformed.error().attempts, 1);

    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Calls, RetriesATransportFailure) {
    const testkit::HeldPort held(false);
    const int closed = held.number();
    const auto reply = caller(fmt::format("http://127.0.0.1:{}", closed))
                           ->send(describe_regions(), regions_request());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Failure::Kind::transport);
    EXPECT_EQ(reply.error().status, 0);
    EXPECT_EQ(reply.error().attempts, 3);
    EXPECT_EQ(reply.error().host, fmt::format("127.0.0.1:{}", closed));
    EXPECT_EQ(clock.sleeps().size(), 2u);
}

// A create without an idempotency token is never sent again once the service may have acted
// on it: a dropped connection after sending, a time-out, a server error. Refusals that say
// nothing was done (throttling, a connection that never stood) are still tried again, and the
// failure counts the requests that went out.
TEST_F(Calls, ACreateWithoutATokenIsNotSentAgainOnceTheServiceMayHaveActed) {
    const json throttled = {{"status", 503}, {"body", ec2_throttled}};
    struct Case {
        std::string what;
        json reply;
        std::size_t safe_requests;
        std::size_t untokened_requests;
    };
    const std::vector<Case> cases = {
        {"dropped after sending", json{{"close", true}}, 3, 1},
        {"timed out", json{{"delay_ms", 1500}, {"body", "<AllocateAddressResponse/>"}}, 3, 1},
        {"server error", json{{"status", 500}, {"body", "oops"}}, 3, 1},
        {"throttled", throttled, 3, 3},
    };
    for (const auto& c : cases) {
        for (const auto resend : {Resend::safe, Resend::only_when_nothing_was_done}) {
            const bool safe = resend == Resend::safe;
            SCOPED_TRACE(c.what + (safe ? " (safe)" : " (no token)"));
            HttpFake fake(json{{"routes", {{{"replies", {c.reply}}}}}});
            auto options = default_options();
            options.connect_timeout = std::chrono::seconds{5};
            options.read_timeout = std::chrono::milliseconds{300};
            Caller sender(env::from_map({{"AWS_ENDPOINT_URL", fake.url("")}}), clock, credentials,
                          options, [] { return 0.0; });
            const auto reply = sender.send(
                Call{.service = Service::ec2,
                     .operation = "AllocateAddress",
                     .region = "eu-west-1",
                     .resend = resend},
                aws_request::query(Service::ec2, "AllocateAddress", {{"Domain", "vpc"}}));
            ASSERT_FALSE(reply);
            const std::size_t wanted = safe ? c.safe_requests : c.untokened_requests;
            EXPECT_EQ(fake.requests().size(), wanted);
            EXPECT_EQ(reply.error().attempts, static_cast<int>(wanted));
            EXPECT_NE(reply.error().text().find(fmt::format(", {} attempt", wanted)),
                      std::string::npos)
                << reply.error().text();
        }
    }
    // Nothing was done where no connection stood: sent again, and each try counts.
    const testkit::HeldPort held(false);
    Caller closed(
        env::from_map({{"AWS_ENDPOINT_URL", fmt::format("http://127.0.0.1:{}", held.number())}}),
        clock, credentials, default_options(), [] { return 0.0; });
    const auto refused = closed.send(Call{.service = Service::ec2,
                                          .operation = "AllocateAddress",
                                          .region = "eu-west-1",
                                          .resend = Resend::only_when_nothing_was_done},
                                     aws_request::query(Service::ec2, "AllocateAddress", {}));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().reached);
    EXPECT_EQ(refused.error().attempts, 3);
}

// The same create after another call, on the connection that call kept alive: its reply lost,
// the HTTP client does not send it again behind the call's back, and the next call still rides
// the kept-alive connection.
TEST_F(Calls, ACreateWithoutATokenAfterAnotherCallGoesOutOnceWhenItsReplyIsLost) {
    HttpFake fake(
        json{{"routes",
              {{{"body_contains", "Action=AllocateAddress"},
                {"replies", {{{"close", true}}, {{"body", "<AllocateAddressResponse/>"}}}}},
               {{"replies", {{{"body", "<DescribeRegionsResponse/>"}}}}}}}});
    auto calls = caller(fake.url(""));
    const auto before = calls->send(describe_regions(), regions_request());
    ASSERT_TRUE(before) << before.error().text();
    const auto lost = calls->send(Call{.service = Service::ec2,
                                       .operation = "AllocateAddress",
                                       .region = "eu-west-1",
                                       .resend = Resend::only_when_nothing_was_done},
                                  aws_request::query(Service::ec2, "AllocateAddress", {}));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, Failure::Kind::transport);
    EXPECT_TRUE(lost.error().reached);
    EXPECT_EQ(lost.error().attempts, 1);
    const auto after = calls->send(describe_regions(), regions_request());
    ASSERT_TRUE(after) << after.error().text();

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1]["body"].get<std::string>().find("Action=AllocateAddress"),
              std::string::npos);
    EXPECT_EQ(requests[2]["client_port"], requests[0]["client_port"]);
    EXPECT_TRUE(clock.sleeps().empty());
}

// The count a reply carries is every request its call sent, the throttled ones included.
TEST_F(Calls, AReplyCountsTheRequestsItsCallSent) {
    HttpFake fake(json{{"routes",
                        {{{"replies",
                           {{{"status", 503}, {"body", ec2_throttled}},
                            {{"body", "<DescribeRegionsResponse/>"}}}}}}}});
    const auto reply = caller(fake.url(""))->send(describe_regions(), regions_request());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->attempts, 2);
}

TEST_F(Calls, FailuresBeforeSendingAreNotRetried) {
    HttpFake fake(
        json{{"routes", {{{"replies", {{{"body", "<AssumeRoleWithWebIdentityResponse/>"}}}}}}}});
    aws_credentials::None nobody("no provider in the chain gave a credential: test");
    Caller unsigned_caller(env::from_map({{"AWS_ENDPOINT_URL", fake.url("")}}), clock, nobody);
    auto no_credential = unsigned_caller.send(describe_regions(), regions_request());
    ASSERT_FALSE(no_credential);
    EXPECT_EQ(no_credential.error().kind, Failure::Kind::credential);
    EXPECT_EQ(no_credential.error().detail, "no provider in the chain gave a credential: test");

    Caller refused(env::from_map({{"AWS_ENDPOINT_URL_EC2", "http://ec2.example.com"}}), clock,
                   credentials);
    auto bad_endpoint = refused.send(describe_regions(), regions_request());
    ASSERT_FALSE(bad_endpoint);
    EXPECT_EQ(bad_endpoint.error().kind, Failure::Kind::endpoint);
    EXPECT_TRUE(bad_endpoint.error().detail.starts_with("AWS_ENDPOINT_URL_EC2 "))
        << bad_endpoint.error().detail;

    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(clock.sleeps().empty());

    // An unsigned call needs no credential and carries no signature.
    auto sent =
        unsigned_caller.send(Call{.service = Service::sts,
                                  .operation = "AssumeRoleWithWebIdentity",
                                  .region = "us-east-1",
                                  .signing = Signing::none},
                             aws_request::query(Service::sts, "AssumeRoleWithWebIdentity", {}));
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_FALSE(fake.requests()[0]["headers"].contains("authorization"));
}

TEST_F(Calls, JsonAndRestRequestsAsTheServicesExpectThem) {
    HttpFake fake(
        json{{"routes",
              {{{"method", "HEAD"},
                {"replies", {{{"status", 200}, {"headers", {{"x-amz-request-id", "h"}}}}}}},
               {{"replies", {{{"json", {{"Certificate", {{"Status", "ISSUED"}}}}}}}}}}}});
    auto calls = caller(fake.url("/prefix"));
    auto request =
        aws_request::json(Service::acm, "DescribeCertificate",
                          json{{"CertificateArn", "arn:aws:acm:eu-west-1:1:certificate/x"}});
    ASSERT_TRUE(request);
    auto described = calls->send(
        Call{.service = Service::acm, .operation = "DescribeCertificate", .region = "eu-west-1"},
        *request);
    ASSERT_TRUE(described) << described.error().text();
    EXPECT_EQ(json::parse(described->body)["Certificate"]["Status"], "ISSUED");

    auto head =
        calls->send(Call{.service = Service::s3, .operation = "HeadBucket", .region = "eu-west-1"},
                    Request{.method = "HEAD", .path = "", .bucket = "my-bucket"});
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->request_id, "h");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/prefix/");
    EXPECT_EQ(requests[0]["headers"]["x-amz-target"], "CertificateManager.DescribeCertificate");
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/x-amz-json-1.1");
    EXPECT_EQ(requests[0]["body"], R"({"CertificateArn":"arn:aws:acm:eu-west-1:1:certificate/x"})");
    EXPECT_NE(requests[0]["headers"]["authorization"].get<std::string>().find("/eu-west-1/acm/"),
              std::string::npos);
    // S3: the bucket in the path of a configured endpoint, and the payload hash as a header.
    EXPECT_EQ(requests[1]["method"], "HEAD");
    EXPECT_EQ(requests[1]["path"], "/prefix/my-bucket");
    EXPECT_EQ(requests[1]["headers"]["x-amz-content-sha256"],
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_NE(requests[1]["headers"]["authorization"].get<std::string>().find("/eu-west-1/s3/"),
              std::string::npos);

    EXPECT_FALSE(aws_request::json(Service::ssm, "SendCommand", json{{"bad", "\xff"}}));
}

TEST_F(Calls, AnS3ErrorInsideASuccessStatusIsAFailure) {
    HttpFake fake(json{{"routes",
                        {{{"replies",
                           {{{"body", "<Error><Code>InternalError</Code><Message>We encountered an "
                                      "internal error</Message></Error>"}},
                            {{"body", "<CopyObjectResult/>"}}}}}}}});
    auto copied =
        caller(fake.url(""))
            ->send(Call{.service = Service::s3, .operation = "CopyObject", .region = "us-east-1"},
                   Request{.method = "PUT",
                           .path = "/key",
                           .headers = {{"x-amz-copy-source", "/src/key"}},
                           .bucket = "dst"});
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(copied->body, "<CopyObjectResult/>");
    EXPECT_EQ(fake.requests().size(), 2u);
}

// A 404 is the service's not-found only when the service says so: an error reply that names its
// code, or, for a HEAD (which has no body), a bare 404 with the service's own reply headers. Any
// other 404 (a gateway's page, a body without a code) is an unreadable reply: a failure of its
// call that names no code the service sent, whatever words its body holds.
TEST_F(Calls, ANotFoundIsTheServicesOwnAnswerAndNoOther404) {
    const std::string page =
        "<!DOCTYPE html><html><body>InvalidAllocationID.NotFound NoSuchBucket: "
        "sign in to continue</body></html>";
    struct Case {
        std::string what;
        std::string method;
        json reply;
        // The service's own code, or none with the message of the unreadable reply.
        std::optional<std::string> own;
        std::string message = {};
    };
    const auto unread = [](std::string_view operation, std::string_view what) {
        return fmt::format("the reply to {} (HTTP 404) is {}, not the service's error answer; "
                           "nothing was read from it",
                           operation, what);
    };
    const std::vector<Case> cases = {
        {"an error document that names its code",
         "GET",
         {{"status", 404},
          {"body", "<Response><Errors><Error><Code>InvalidAllocationID.NotFound</Code><Message>"
                   "gone</Message></Error></Errors><RequestID>r-1</RequestID></Response>"}},
         "InvalidAllocationID.NotFound"},
        {"a gateway's page",
         "GET",
         {{"status", 404}, {"body", page}},
         std::nullopt,
         unread("DescribeAddresses", "an HTML page")},
        {"an empty body",
         "GET",
         {{"status", 404}, {"body", ""}},
         std::nullopt,
         unread("DescribeAddresses", "empty")},
        {"an error document without a code",
         "GET",
         {{"status", 404},
          {"body", "<Response><Errors><Error><Message>NotFound</Message></Error>"
                   "</Errors></Response>"}},
         std::nullopt,
         unread("DescribeAddresses", "a body that names no error code")},
        {"a HEAD with the service's request id",
         "HEAD",
         {{"status", 404}, {"headers", {{"x-amz-request-id", "s3-1"}}}},
         "NotFound"},
        {"a HEAD without the service's headers",
         "HEAD",
         {{"status", 404}},
         std::nullopt,
         unread("HeadBucket", "empty and without the service's reply headers")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpFake fake(json{{"routes", {{{"replies", {c.reply}}}}}});
        const bool head = c.method == "HEAD";
        const auto reply =
            head ? caller(fake.url(""))
                       ->send(Call{.service = Service::s3,
                                   .operation = "HeadBucket",
                                   .region = "eu-west-1"},
                              Request{.method = "HEAD", .path = "", .bucket = "zizizoz-b"})
                 : caller(fake.url(""))
                       ->send(Call{.service = Service::ec2,
                                   .operation = "DescribeAddresses",
                                   .region = "eu-west-1"},
                              aws_request::query(Service::ec2, "DescribeAddresses",
                                                 {{"AllocationId.1", "eipalloc-1"}}));
        ASSERT_FALSE(reply);
        const auto& failure = reply.error();
        EXPECT_EQ(failure.kind, Failure::Kind::service);
        EXPECT_EQ(failure.status, 404);
        EXPECT_EQ(failure.own_code(), c.own) << failure.text();
        EXPECT_EQ(failure.unreadable, !c.own) << failure.text();
        if (!c.own) {
            EXPECT_EQ(failure.code, "404");
            EXPECT_EQ(failure.message, c.message);
            EXPECT_TRUE(failure.text().starts_with("unreadable reply: " + c.message))
                << failure.text();
            // Sent again as a reply that says nothing is.
            EXPECT_EQ(fake.requests().size(), 3u);
        } else {
            EXPECT_EQ(fake.requests().size(), 1u);
        }
    }
}

// A success status whose body is not the operation's reply fails as a 500 without a code does:
// a service failure whose code is the status, sent again, taken as maybe acted on (so a create
// without a token meets it once), and whose text says what was wrong with the body without
// quoting a word of it.
TEST_F(Calls, ASuccessReplyThatIsNotTheOperationsReplyFailsAsAServerErrorDoes) {
    const std::string page =
        "<html><body>InvalidInstanceID.NotFound: sign in to continue</body></html>";
    struct Case {
        std::string what;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"empty", "",
         "the reply to DescribeRegions is empty, not a <DescribeRegionsResponse> "
         "document; nothing was read from it"},
        {"a web page", page,
         "the reply to DescribeRegions is an HTML page, not a <DescribeRegionsResponse> "
         "document; nothing was read from it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpFake fake(json{{"routes", {{{"replies", {{{"body", c.body}}}}}}}});
        auto calls = caller(fake.url(""));
        const auto reply = calls->send(describe_regions(), regions_request());
        ASSERT_FALSE(reply);
        const auto& failure = reply.error();
        EXPECT_EQ(failure.kind, Failure::Kind::service);
        EXPECT_TRUE(failure.unreadable);
        EXPECT_EQ(failure.status, 200);
        EXPECT_EQ(failure.code, "200");
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.attempts, 3);
        EXPECT_TRUE(failure.acted_before);
        EXPECT_TRUE(aws_error::retryable(failure));
        EXPECT_TRUE(aws_error::may_have_acted(failure));
        EXPECT_EQ(failure.text().find("NotFound"), std::string::npos) << failure.text();
        EXPECT_EQ(fake.requests().size(), 3u);

        HttpFake once(json{{"routes", {{{"replies", {{{"body", c.body}}}}}}}});
        const auto created =
            caller(once.url(""))
                ->send(Call{.service = Service::ec2,
                            .operation = "AllocateAddress",
                            .region = "eu-west-1",
                            .resend = Resend::only_when_nothing_was_done},
                       aws_request::query(Service::ec2, "AllocateAddress", {{"Domain", "vpc"}}));
        ASSERT_FALSE(created);
        EXPECT_TRUE(created.error().unreadable);
        EXPECT_EQ(once.requests().size(), 1u);
    }
    // A garbled reply that passes is followed by the real one.
    HttpFake passing(json{
        {"routes", {{{"replies", {{{"body", page}}, {{"body", "<DescribeRegionsResponse/>"}}}}}}}});
    const auto reply = caller(passing.url(""))->send(describe_regions(), regions_request());
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->attempts, 2);
    ASSERT_TRUE(reply->xml);
    EXPECT_EQ(aws_xml::local_name(reply->xml->document_element()), "DescribeRegionsResponse");
}

// An operation whose reply no declaration names is never sent: its answer could not be read.
TEST_F(Calls, AnOperationWhoseReplyIsNotDeclaredIsNotSent) {
    HttpFake fake(json{{"routes", {{{"replies", {{{"body", "<GetObjectResult/>"}}}}}}}});
    const auto reply =
        caller(fake.url(""))
            ->send(Call{.service = Service::s3, .operation = "GetObject", .region = "eu-west-1"},
                   Request{.method = "GET", .path = "/key", .bucket = "my-bucket"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, Failure::Kind::refused);
    EXPECT_EQ(reply.error().attempts, 0);
    EXPECT_NE(reply.error().detail.find("no reply is declared for the S3 operation GetObject"),
              std::string::npos)
        << reply.error().detail;
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Calls, ARedirectIsAFailureThatKeepsItsHeaders) {
    HttpFake fake(
        json{{"routes",
              {{{"replies",
                 {{{"status", 301},
                   {"headers", {{"x-amz-bucket-region", "eu-west-2"}, {"Location", "/elsewhere"}}},
                   {"body", "<Error><Code>PermanentRedirect</Code><Message>Use the bucket's "
                            "endpoint</Message></Error>"}}}}}}}});
    auto head =
        caller(fake.url(""))
            ->send(Call{.service = Service::s3,
                        .operation = "GetBucketTagging",
                        .region = "us-east-1"},
                   Request{.method = "GET", .path = "", .query = "tagging=", .bucket = "b-1"});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().status, 301);
    EXPECT_EQ(head.error().code, "PermanentRedirect");
    EXPECT_EQ(net::find_header(head.error().headers, "x-amz-bucket-region"), "eu-west-2");
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Calls, ASignedRequestIsNeverSentWhereA307Or308Points) {
    HttpFake elsewhere(json{{"routes", {{{"replies", {{{"body", "<Response/>"}}}}}}}});
    for (const int status : {307, 308}) {
        SCOPED_TRACE(status);
        HttpFake fake(
            json{{"routes",
                  {{{"replies",
                     {{{"status", status}, {"headers", {{"Location", elsewhere.url("/")}}}}}}}}}});
        auto sent = caller(fake.url(""))->send(describe_regions(), regions_request());
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().status, status);
        EXPECT_EQ(sent.error().kind, Failure::Kind::service);
        EXPECT_EQ(fake.requests().size(), 1u);
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(Calls, AnErrorThatEchoesTheSessionTokenShowsItNowhere) {
    const std::string token = "call-session-token";
    // Raw, percent-encoded and in a header; then a body cut off inside the token.
    const std::string body = "<Response><Errors><Error><Code>AuthFailure " + token
                             + "</Code><Message>token " + token
                             + " X-Amz-Security-Token=" + net::percent_encode("a/" + token, false)
                             + " and call-secret-key</Message></Error></Errors><RequestID>" + token
                             + "</RequestID></Response>";
    const std::string cut = std::string(aws_error::body_excerpt_bytes - 10, ' ') + token;
    HttpFake fake(json{{"routes",
                        {{{"replies",
                           {{{"status", 403}, {"headers", {{"X-Echo", token}}}, {"body", body}},
                            {{"status", 403}, {"body", cut}}}}}}}});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto sent = caller(fake.url(""))->send(describe_regions(), regions_request());
        ASSERT_FALSE(sent);
        const auto& failure = sent.error();
        for (const auto& text :
             {failure.text(), failure.body, failure.code, failure.message, failure.request_id,
              net::find_header(failure.headers, "x-echo").value_or("")}) {
            EXPECT_EQ(text.find("call-sessi"), std::string::npos) << text;
            EXPECT_EQ(text.find("call-secret-key"), std::string::npos) << text;
        }
        if (round == 0) {
            EXPECT_EQ(failure.code, "AuthFailure (hidden)");
            EXPECT_EQ(failure.message,
                      "token (hidden) X-Amz-Security-Token=a%2F(hidden) and (hidden)");
        } else {
            EXPECT_TRUE(failure.body.ends_with(" (hidden)")) << failure.body;
        }
    }
}

// moto_server as the AWS peer, one per suite.
struct AgainstMoto : ::testing::Test {
    static inline testkit::MotoServer* moto = nullptr;
    static void SetUpTestSuite() { moto = new testkit::MotoServer(); }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
    }

    clock::TestClock clock{std::chrono::system_clock::now()};
    aws_credentials::Fixed credentials{{"AKIAMOTOTEST", "moto-secret", "", std::nullopt, "test"}};
    std::unique_ptr<Caller> calls;

    void SetUp() override {
        DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::moto_server);
        ASSERT_TRUE(moto != nullptr && moto->started())
            << "moto_server did not answer: " << (moto != nullptr ? moto->log() : std::string());
        calls = std::make_unique<Caller>(env::from_map({{"AWS_ENDPOINT_URL", moto->url()}}), clock,
                                         credentials);
    }

    std::expected<Reply, Failure> query(Service service, std::string action,
                                        aws_request::Params params = {}) {
        return calls->send(Call{.service = service, .operation = action, .region = "us-east-1"},
                           aws_request::query(service, action, params));
    }
};

TEST_F(AgainstMoto, QueryAndEc2Replies) {
    const auto identity = query(Service::sts, "GetCallerIdentity");
    ASSERT_TRUE(identity) << identity.error().text();
    const auto doc = aws_xml::parse(identity->body);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(aws_xml::text(doc->document_element(), "GetCallerIdentityResult/Account"),
              "123456789012");

    const auto regions = query(Service::ec2, "DescribeRegions");
    ASSERT_TRUE(regions) << regions.error().text();
    const auto listed = aws_xml::parse(regions->body);
    ASSERT_TRUE(listed) << listed.error();
    const auto items = aws_xml::all(listed->document_element(), "regionInfo/item");
    EXPECT_GT(items.size(), 10u);
    EXPECT_FALSE(aws_xml::text(items.front(), "regionName").empty());
}

TEST_F(AgainstMoto, ErrorRepliesOfEveryProtocolBecomeTypedFailures) {
    struct Case {
        std::string_view name;
        std::expected<Reply, Failure> outcome;
        int status;
        std::string code;
    };
    auto acm_request =
        aws_request::json(Service::acm, "DescribeCertificate",
                          json{{"CertificateArn", "arn:aws:acm:us-east-1:123456789012:certificate/"
                                                  "00000000-0000-0000-0000-000000000000"}});
    ASSERT_TRUE(acm_request);
    const Case cases[] = {
        {"EC2 Query",
         query(Service::ec2, "DescribeInstances", {{"InstanceId.1", "i-12345678901234567"}}), 400,
         "InvalidInstanceID.NotFound"},
        {"Query XML", query(Service::iam, "GetRole", {{"RoleName", "no-such-role"}}), 404,
         "NoSuchEntity"},
        {"JSON 1.1",
         calls->send(Call{.service = Service::acm,
                          .operation = "DescribeCertificate",
                          .region = "us-east-1"},
                     *acm_request),
         400, "ResourceNotFoundException"},
        {"REST-XML S3",
         calls->send(
             Call{.service = Service::s3, .operation = "GetBucketTagging", .region = "us-east-1"},
             Request{.method = "GET", .path = "", .query = "tagging=", .bucket = "no-such-bucket"}),
         404, "NoSuchBucket"},
        {"REST-XML Route 53",
         calls->send(
             Call{.service = Service::route53, .operation = "GetHostedZone", .region = "us-east-1"},
             aws_request::rest("GET", "/2013-04-01/hostedzone/Z0000000000NONE")),
         404, "NoSuchHostedZone"},
        {"S3 HEAD of a missing bucket",
         calls->send(Call{.service = Service::s3, .operation = "HeadBucket", .region = "us-east-1"},
                     Request{.method = "HEAD", .path = "", .bucket = "no-such-bucket"}),
         404, "NotFound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.outcome);
        const auto& failure = c.outcome.error();
        EXPECT_EQ(failure.kind, Failure::Kind::service) << failure.text();
        EXPECT_EQ(failure.status, c.status) << failure.text();
        EXPECT_EQ(failure.code, c.code) << failure.text();
        EXPECT_EQ(failure.attempts, 1);
        EXPECT_NE(failure.text().find(c.code), std::string::npos);
        EXPECT_EQ(failure.text().find("moto-secret"), std::string::npos);
    }
    EXPECT_TRUE(clock.sleeps().empty());
}

} // namespace
} // namespace dizazuzaviru::aws_call::aws_call_test
