#include "aws/aws_request.hpp"
#include "aws/aws_xml.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::aws_request::aws_request_test {
namespace {

using aws_endpoint::Service;

TEST(QueryRequest, ActionVersionThenTheParametersEncoded) {
    const auto request = query(Service::iam, "PutRolePolicy",
                               {{"RoleName", "zizizoz-box"},
                                {"PolicyDocument", R"({"Statement":[{"Effect":"Allow"}]})"},
                                {"Tag.1.Value", "a b+c/d=e&f~"}});
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/");
    EXPECT_EQ(request.body,
              "Action=PutRolePolicy&Version=2010-05-08&RoleName=zizizoz-box&PolicyDocument=%7B%22"
              "Statement%22%3A%5B%7B%22Effect%22%3A%22Allow%22%7D%5D%7D&Tag.1.Value=a%20b%2Bc%2Fd%"
              "3De%26f~");
    EXPECT_EQ(query(Service::cloudwatch, "GetMetricStatistics", {}).body,
              "Action=GetMetricStatistics&Version=2010-08-01");
    EXPECT_EQ(query(Service::sts, "GetCallerIdentity", {}).body,
              "Action=GetCallerIdentity&Version=2011-06-15");
}

TEST(RestRequest, PathSegmentsAndXmlTextAreEscaped) {
    EXPECT_EQ(segment("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(xml_escape(R"(<a href="x">Tom & 'Jerry'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &apos;Jerry&apos;&lt;/a&gt;");
    const auto request = rest("POST", "/2013-04-01/hostedzone", "", "<x/>", "application/xml");
    EXPECT_EQ(request.headers, (net::Headers{{"content-type", "application/xml"}}));
}

TEST(XmlReading, PathsIgnoreNamespacesAndListInOrder) {
    const auto doc = aws_xml::parse(R"(<?xml version="1.0"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <reservationSet>
    <item><instancesSet><item><instanceId>i-1</instanceId></item></instancesSet></item>
    <item><instancesSet><item><instanceId>i-2</instanceId></item>
      <item><instanceId>i-3</instanceId><tag:name xmlns:tag="t">x &amp; y</tag:name></item>
    </instancesSet></item>
  </reservationSet>
</DescribeInstancesResponse>)");
    ASSERT_TRUE(doc) << doc.error();
    const auto root = doc->document_element();
    const auto reservations = aws_xml::all(root, "reservationSet/item");
    ASSERT_EQ(reservations.size(), 2u);
    EXPECT_EQ(aws_xml::text(reservations[0], "instancesSet/item/instanceId"), "i-1");
    const auto second = aws_xml::all(reservations[1], "instancesSet/item");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(aws_xml::text(second[1], "instanceId"), "i-3");
    EXPECT_EQ(aws_xml::text(second[1], "name"), "x & y");
    EXPECT_EQ(aws_xml::text(root, "reservationSet/missing/instanceId"), "");
    EXPECT_TRUE(aws_xml::all(root, "nothing/here").empty());

    EXPECT_FALSE(aws_xml::parse("<open>"));
    EXPECT_FALSE(aws_xml::parse(""));
}

} // namespace
} // namespace dizazuzaviru::aws_request::aws_request_test
