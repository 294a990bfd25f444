#include "aws/aws_reply.hpp"
#include "aws/aws_xml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace dizazuzaviru::aws_reply::aws_reply_test {
namespace {

using aws_endpoint::Service;
using Form = Shape::Form;

// Each protocol names the reply its own way; S3 and DLM operations this program never declared
// have no shape, so that no call of one goes out unchecked.
TEST(ShapeOf, EveryProtocolNamesTheReplyOfItsOperations) {
    struct Case {
        Service service;
        std::string operation;
        std::string method;
        std::optional<Shape> shape;
    };
    const Case cases[] = {
        {Service::ec2, "DescribeVolumes", "POST", Shape{Form::xml, "DescribeVolumesResponse", ""}},
        {Service::iam, "GetRole", "POST",
         Shape{Form::xml, "GetRoleResponse", "GetRoleResult/Role"}},
        {Service::iam, "ListRoles", "POST", Shape{Form::xml, "ListRolesResponse", ""}},
        {Service::sts, "AssumeRole", "POST", Shape{Form::xml, "AssumeRoleResponse", ""}},
        {Service::cloudwatch, "GetMetricStatistics", "POST",
         Shape{Form::xml, "GetMetricStatisticsResponse", ""}},
        {Service::route53, "ListHostedZones", "GET",
         Shape{Form::xml, "ListHostedZonesResponse", ""}},
        {Service::s3, "ListBuckets", "GET", Shape{Form::xml, "ListAllMyBucketsResult", ""}},
        {Service::s3, "ListObjectVersions", "GET", Shape{Form::xml, "ListVersionsResult", ""}},
        {Service::s3, "GetBucketTagging", "GET", Shape{Form::xml, "Tagging", ""}},
        {Service::s3, "PutBucketTagging", "PUT", Shape{Form::none, "", ""}},
        {Service::s3, "DeleteBucket", "DELETE", Shape{Form::none, "", ""}},
        {Service::s3, "HeadBucket", "HEAD", Shape{Form::none, "", ""}},
        {Service::s3, "GetObject", "GET", std::nullopt},
        {Service::dlm, "GetLifecyclePolicies", "GET", Shape{Form::json, "", "Policies"}},
        {Service::dlm, "DeleteLifecyclePolicy", "DELETE", Shape{Form::none, "", ""}},
        {Service::dlm, "UpdateLifecyclePolicy", "PATCH", std::nullopt},
        {Service::acm, "ListCertificates", "POST", Shape{Form::json, "", "CertificateSummaryList"}},
        {Service::acm, "DeleteCertificate", "POST", Shape{Form::none, "", ""}},
        {Service::service_quotas, "GetServiceQuota", "POST", Shape{Form::json, "", ""}},
        {Service::ssm, "DescribeInstanceInformation", "POST",
         Shape{Form::json, "", "InstanceInformationList"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(shape_of(c.service, c.operation, c.method), c.shape);
    }
}

// Only the operation's own reply reads; empty bodies, web pages, cut bodies and other documents
// are each named for what they are, and a page's words never reach the failure.
TEST(Read, OnlyTheOperationsOwnReplyReads) {
    const Shape volumes{Form::xml, "DescribeVolumesResponse", ""};
    const Shape role{Form::xml, "GetRoleResponse", "GetRoleResult/Role"};
    const Shape policies{Form::json, "", "Policies"};
    const Shape quota{Form::json, "", ""};
    const Shape none{Form::none, "", ""};
    struct Case {
        std::string what;
        Shape shape;
        std::string body;
        // The failure's text; empty: the body reads.
        std::string failure;
    };
    const Case cases[] = {
        {"a listing", volumes,
         R"(<?xml version="1.0"?><DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><volumeSet/></DescribeVolumesResponse>)",
         ""},
        {"a prefixed root", volumes, "<ec2:DescribeVolumesResponse xmlns:ec2=\"u\"/>", ""},
        {"empty", volumes, " \r\n",
         "the reply to DescribeVolumes is empty, not a <DescribeVolumesResponse> document; "
         "nothing was read from it"},
        {"a web page", volumes,
         "<!DOCTYPE html><html><head><title>InvalidVolume.NotFound</title></head><body>Sign in "
         "<br></body></html>",
         "the reply to DescribeVolumes is an HTML page, not a <DescribeVolumesResponse> "
         "document; nothing was read from it"},
        {"a well-formed web page", volumes, "<html><body>NoSuchEntity</body></html>",
         "the reply to DescribeVolumes is an HTML page, not a <DescribeVolumesResponse> "
         "document; nothing was read from it"},
        {"cut", volumes, "<DescribeVolumesResponse><volumeSet><item>",
         "the reply to DescribeVolumes is not readable XML (not XML: Start-end tags mismatch at "
         "byte 41), not a <DescribeVolumesResponse> document; nothing was read from it"},
        {"another document", volumes, "<InvalidVolume.NotFound/>",
         "the reply to DescribeVolumes is a document of another root element, not a "
         "<DescribeVolumesResponse> document; nothing was read from it"},
        {"the element it must hold", role,
         "<GetRoleResponse><GetRoleResult><Role/></GetRoleResult></GetRoleResponse>", ""},
        {"without the element it must hold", role,
         "<GetRoleResponse><GetRoleResult/></GetRoleResponse>",
         "the reply to GetRole holds no GetRoleResult/Role; nothing was read from it"},
        {"JSON with its member", policies, R"({"Policies": []})", ""},
        {"JSON empty", policies, "",
         "the reply to GetLifecyclePolicies is empty, not a JSON object; nothing was read from it"},
        {"JSON a web page", policies, "<html><body>ResourceNotFound</body></html>",
         "the reply to GetLifecyclePolicies is an HTML page, not a JSON object; nothing was read "
         "from it"},
        {"JSON cut", policies, R"({"Policies": [)",
         "the reply to GetLifecyclePolicies is not readable JSON, not a JSON object; nothing was "
         "read from it"},
        {"JSON an array", policies, "[]",
         "the reply to GetLifecyclePolicies is a JSON array, not an object; nothing was read "
         "from it"},
        {"JSON without its member", policies, "{}",
         "the reply to GetLifecyclePolicies holds no Policies member; nothing was read from it"},
        {"JSON without members named", quota, "{}", ""},
        {"nothing to read, nothing sent", none, "", ""},
        {"nothing to read, a document sent", none, "<CreateBucketResponse/>", ""},
        {"nothing to read, a web page sent", none, "<html><body>Sign in</body></html>",
         "the reply to GetLifecyclePolicies is an HTML page, not the service's answer; nothing "
         "was read from it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string operation = c.shape == role             ? "GetRole"
                                      : c.shape.form == Form::xml ? "DescribeVolumes"
                                                                  : "GetLifecyclePolicies";
        const auto read = aws_reply::read(c.shape, operation, c.body);
        if (c.failure.empty()) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(static_cast<bool>(read->xml), c.shape.form == Form::xml);
            EXPECT_EQ(static_cast<bool>(read->json), c.shape.form == Form::json);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.failure);
    }
    const auto read = aws_reply::read(volumes, "DescribeVolumes",
                                      "<DescribeVolumesResponse><volumeSet><item><volumeId>vol-1"
                                      "</volumeId></item></volumeSet></DescribeVolumesResponse>");
    ASSERT_TRUE(read && read->xml);
    EXPECT_EQ(aws_xml::text(read->xml->document_element(), "volumeSet/item/volumeId"), "vol-1");
    const auto object = aws_reply::read(policies, "GetLifecyclePolicies", R"({"Policies": [1]})");
    ASSERT_TRUE(object && object->json);
    EXPECT_EQ((*object->json)["Policies"], nlohmann::json::array({1}));
}

} // namespace
} // namespace dizazuzaviru::aws_reply::aws_reply_test
