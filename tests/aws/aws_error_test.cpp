#include "aws/aws_error.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::aws_error::aws_error_test {
namespace {

using aws_endpoint::Protocol;
using aws_endpoint::Service;

TEST(ErrorReply, EachProtocolsErrorReply) {
    struct Case {
        std::string_view name;
        Protocol protocol;
        int status;
        net::Headers headers;
        std::string body;
        Parsed expected;
    };
    const Case cases[] = {
        {"ec2",
         Protocol::ec2,
         400,
         {},
         R"(<?xml version="1.0" encoding="UTF-8"?>
<Response><Errors><Error><Code>InvalidInstanceID.NotFound</Code><Message>The instance ID 'i-1' does not exist</Message></Error></Errors><RequestID>ec2-req-1</RequestID></Response>)",
         {"InvalidInstanceID.NotFound", "The instance ID 'i-1' does not exist", "ec2-req-1"}},
        {"query (IAM) with a namespace",
         Protocol::query,
         404,
         {{"x-amzn-RequestId", "header-id"}},
         R"(<ErrorResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/"><Error><Type>Sender</Type><Code>NoSuchEntity</Code><Message>Role r not found &amp; gone</Message></Error><RequestId>iam-req-2</RequestId></ErrorResponse>)",
         {"NoSuchEntity", "Role r not found & gone", "iam-req-2"}},
        {"query throttling",
         Protocol::query,
         400,
         {},
         "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate "
         "exceeded</Message></Error><RequestId>sts-3</RequestId></ErrorResponse>",
         {"Throttling", "Rate exceeded", "sts-3"}},
        {"json with a qualified __type",
         Protocol::json,
         400,
         {{"x-amzn-RequestId", "ssm-4"}},
         R"({"__type":"com.amazonaws.ssm#InvocationDoesNotExist","message":"not yet"})",
         {"InvocationDoesNotExist", "not yet", "ssm-4"}},
        {"json with a Message and a URI suffix",
         Protocol::json,
         400,
         {{"x-amzn-RequestId", "acm-5"}},
         R"({"__type":"ResourceNotFoundException:http://internal.amazon.com/coral/","Message":"no cert"})",
         {"ResourceNotFoundException", "no cert", "acm-5"}},
        {"json of a service that also speaks Query",
         Protocol::json,
         400,
         {{"x-amzn-query-error", "AWS.SimpleQueueService.NonExistentQueue;Sender"}},
         R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"gone"})",
         {"AWS.SimpleQueueService.NonExistentQueue", "gone", ""}},
        {"rest-json header code",
         Protocol::rest_json,
         404,
         {{"X-Amzn-ErrorType", "ResourceNotFoundException:http://internal.amazon.com/"},
          {"x-amzn-requestid", "dlm-6"}},
         R"({"message":"policy not found","code":"Other"})",
         {"ResourceNotFoundException", "policy not found", "dlm-6"}},
        {"rest-json body code",
         Protocol::rest_json,
         400,
         {},
         R"({"code":"InvalidRequestException","Message":"role not ready"})",
         {"InvalidRequestException", "role not ready", ""}},
        {"rest-xml (S3)",
         Protocol::rest_xml,
         404,
         {{"x-amz-request-id", "s3-7"}},
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchBucket</Code><Message>The "
         "specified bucket does not exist</Message><BucketName>b</BucketName><RequestId>s3-body</"
         "RequestId></Error>",
         {"NoSuchBucket", "The specified bucket does not exist", "s3-body"}},
        {"rest-xml (Route 53)",
         Protocol::rest_xml,
         404,
         {{"x-amzn-RequestId", "r53-8"}},
         R"(<?xml version="1.0"?>
<ErrorResponse xmlns="https://route53.amazonaws.com/doc/2013-04-01/"><Error><Type>Sender</Type><Code>NoSuchHostedZone</Code><Message>No hosted zone found with ID: Z1</Message></Error><RequestId>r53-body</RequestId></ErrorResponse>)",
         {"NoSuchHostedZone", "No hosted zone found with ID: Z1", "r53-body"}},
        // A 404 that names no code is no "not found" of the service's: its code is its status
        // (the call layer decides what a bodiless HEAD's 404 is).
        {"a 404 with an empty body (S3 HEAD)",
         Protocol::rest_xml,
         404,
         {{"x-amz-request-id", "s3-9"}},
         "",
         {"404", "Not Found", "s3-9"}},
        {"a 404 with an empty JSON body", Protocol::json, 404, {}, "", {"404", "Not Found", ""}},
        {"a gateway's 404 page",
         Protocol::ec2,
         404,
         {},
         "<html><body>InvalidAllocationID.NotFound</body></html>",
         {"404", "Not Found", ""}},
        {"a 403 with an empty body", Protocol::rest_xml, 403, {}, "", {"403", "Forbidden", ""}},
        {"a proxy's page",
         Protocol::query,
         502,
         {},
         "<html><body>Bad gateway</body></html>",
         {"502", "Bad Gateway", ""}},
        {"JSON that is not an object",
         Protocol::json,
         500,
         {},
         "[1,2]",
         {"500", "Internal Server Error", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.protocol, c.status, c.headers, c.body), c.expected);
    }
}

TEST(ErrorReply, AnS3SuccessStatusCanCarryAnError) {
    EXPECT_TRUE(is_error_document("\n<?xml version=\"1.0\"?><Error><Code>InternalError</Code>"
                                  "</Error>"));
    EXPECT_FALSE(is_error_document("<CopyObjectResult><ETag>x</ETag></CopyObjectResult>"));
    EXPECT_FALSE(is_error_document(""));
    EXPECT_FALSE(is_error_document("{\"Error\":1}"));
}

TEST(Retryable, TransportThrottlingAndServerTroubleOnly) {
    struct Case {
        Failure::Kind kind;
        int status;
        std::string code;
        bool retry;
    };
    const Case cases[] = {
        {Failure::Kind::transport, 0, "", true},
        {Failure::Kind::transport, 200, "", true},
        {Failure::Kind::refused, 0, "", false},
        {Failure::Kind::credential, 0, "", false},
        {Failure::Kind::signing, 0, "", false},
        {Failure::Kind::endpoint, 0, "", false},
        {Failure::Kind::service, 500, "InternalError", true},
        {Failure::Kind::service, 502, "502", true},
        {Failure::Kind::service, 503, "SlowDown", true},
        {Failure::Kind::service, 504, "504", true},
        {Failure::Kind::service, 429, "TooManyRequestsException", true},
        {Failure::Kind::service, 400, "Throttling", true},
        {Failure::Kind::service, 400, "ThrottlingException", true},
        {Failure::Kind::service, 503, "RequestLimitExceeded", true},
        {Failure::Kind::service, 400, "ProvisionedThroughputExceededException", true},
        {Failure::Kind::service, 400, "RequestThrottled", true},
        {Failure::Kind::service, 400, "PriorRequestNotComplete", true},
        {Failure::Kind::service, 400, "EC2ThrottledException", true},
        {Failure::Kind::service, 400, "RequestTimeout", true},
        {Failure::Kind::service, 408, "RequestTimeoutException", true},
        {Failure::Kind::service, 200, "InternalError", true},
        {Failure::Kind::service, 400, "InvalidInstanceID.NotFound", false},
        {Failure::Kind::service, 404, "NotFound", false},
        {Failure::Kind::service, 404, "404", false},
        {Failure::Kind::service, 409, "BucketAlreadyOwnedByYou", false},
        {Failure::Kind::service, 400, "LimitExceeded", false},
        {Failure::Kind::service, 403, "AccessDenied", false},
        {Failure::Kind::service, 501, "501", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code + " " + std::to_string(c.status));
        Failure failure{.kind = c.kind, .status = c.status, .code = c.code};
        EXPECT_EQ(retryable(failure), c.retry);
    }
}

// Only a code the service itself named is its own: what decides "gone" reads nothing else.
TEST(OwnCode, IsACodeTheServiceNamedAndNothingElse) {
    struct Case {
        std::string what;
        Failure failure;
        std::optional<std::string> own;
    };
    const Case cases[] = {
        {"an EC2 not-found",
         {.kind = Failure::Kind::service, .status = 400, .code = "InvalidAllocationID.NotFound"},
         "InvalidAllocationID.NotFound"},
        {"a HEAD's bodiless not-found",
         {.kind = Failure::Kind::service, .status = 404, .code = "NotFound"},
         "NotFound"},
        {"a 404 without a code",
         {.kind = Failure::Kind::service, .status = 404, .code = "404"},
         {}},
        {"a 404 page read as no answer",
         {.kind = Failure::Kind::service, .status = 404, .code = "404", .unreadable = true},
         {}},
        {"a success reply that is not the operation's",
         {.kind = Failure::Kind::service, .status = 200, .code = "200", .unreadable = true},
         {}},
        {"a dispatch failure", {.kind = Failure::Kind::transport, .code = "NotFound"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.failure.own_code(), c.own);
    }
}

TEST(FailureText, CarriesTheCodeAndEverythingKnownInParentheses) {
    const Failure service{.kind = Failure::Kind::service,
                          .service = Service::ec2,
                          .operation = "DescribeInstanceStatus",
                          .host = "ec2.us-east-1.amazonaws.com",
                          .status = 400,
                          .code = "InvalidInstanceID.NotFound",
                          .message = "The instance ID 'i-1' does not exist",
                          .request_id = "req-1",
                          .attempts = 1};
    EXPECT_EQ(service.text(),
              "service error: InvalidInstanceID.NotFound: The instance ID 'i-1' does not exist "
              "(EC2 DescribeInstanceStatus on ec2.us-east-1.amazonaws.com: HTTP 400, code "
              "\"InvalidInstanceID.NotFound\", message \"The instance ID 'i-1' does not exist\", "
              "request id \"req-1\", 1 attempt)");
    EXPECT_NE(service.text().find("NotFound"), std::string::npos);

    const Failure transport{.kind = Failure::Kind::transport,
                            .service = Service::route53,
                            .operation = "ListHostedZones",
                            .host = "route53.amazonaws.com",
                            .detail = "connection refused",
                            .attempts = 3};
    EXPECT_EQ(transport.text(), "dispatch failure: connection refused (Route 53 ListHostedZones on "
                                "route53.amazonaws.com: connection refused, 3 attempts)");

    // A reply without a code of its own shows the start of its body.
    const Failure page{.kind = Failure::Kind::service,
                       .service = Service::s3,
                       .operation = "HeadBucket",
                       .status = 502,
                       .code = "502",
                       .message = "Bad Gateway",
                       .body = "<html>gateway\n</html>",
                       .attempts = 3};
    EXPECT_EQ(page.text(), "service error: 502: Bad Gateway (S3 HeadBucket: HTTP 502, code "
                           "\"502\", message \"Bad Gateway\", request id \"\", body "
                           "\"<html>gateway\\n</html>\", 3 attempts)");

    // A success status whose body is not the operation's reply was answered, but says nothing:
    // its text says the reply could not be read, never that the service answered an error.
    const Failure unread{.kind = Failure::Kind::service,
                         .service = Service::route53,
                         .operation = "ListHostedZones",
                         .status = 200,
                         .code = "200",
                         .message = "the reply to ListHostedZones is an HTML page, not the "
                                    "service's answer; nothing was read from it",
                         .attempts = 1,
                         .unreadable = true};
    EXPECT_EQ(unread.text(),
              "unreadable reply: the reply to ListHostedZones is an HTML page, not the service's "
              "answer; nothing was read from it (Route 53 ListHostedZones: HTTP 200, code "
              "\"200\", message \"the reply to ListHostedZones is an HTML page, not the "
              "service's answer; nothing was read from it\", request id \"\", 1 attempt)");
}

} // namespace
} // namespace dizazuzaviru::aws_error::aws_error_test
