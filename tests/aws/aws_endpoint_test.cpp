#include "aws/aws_endpoint.hpp"

#include <gtest/gtest.h>
#include <map>

namespace dizazuzaviru::aws_endpoint::aws_endpoint_test {
namespace {

TEST(Resolve, ServiceSettingThenGeneralSettingThenPublicHost) {
    struct Case {
        Service service;
        std::string region;
        std::map<std::string, std::string> env;
        Endpoint expected;
    };
    const std::map<std::string, std::string> none;
    const std::map<std::string, std::string> general = {
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:4566/"}};
    const Case cases[] = {
        {Service::ec2,
         "eu-west-1",
         none,
         {"https://ec2.eu-west-1.amazonaws.com", "eu-west-1", "ec2.eu-west-1.amazonaws.com",
          false}},
        {Service::s3,
         "us-east-1",
         none,
         {"https://s3.us-east-1.amazonaws.com", "us-east-1", "s3.us-east-1.amazonaws.com", false}},
        {Service::iam,
         "eu-west-1",
         none,
         {"https://iam.amazonaws.com", "us-east-1", "iam.amazonaws.com", false}},
        {Service::ssm,
         "ap-south-1",
         none,
         {"https://ssm.ap-south-1.amazonaws.com", "ap-south-1", "ssm.ap-south-1.amazonaws.com",
          false}},
        {Service::route53,
         "eu-central-1",
         none,
         {"https://route53.amazonaws.com", "us-east-1", "route53.amazonaws.com", false}},
        {Service::acm,
         "us-west-2",
         none,
         {"https://acm.us-west-2.amazonaws.com", "us-west-2", "acm.us-west-2.amazonaws.com",
          false}},
        {Service::dlm,
         "us-west-2",
         none,
         {"https://dlm.us-west-2.amazonaws.com", "us-west-2", "dlm.us-west-2.amazonaws.com",
          false}},
        {Service::service_quotas,
         "us-east-1",
         none,
         {"https://servicequotas.us-east-1.amazonaws.com", "us-east-1",
          "servicequotas.us-east-1.amazonaws.com", false}},
        {Service::cloudwatch,
         "eu-west-3",
         none,
         {"https://monitoring.eu-west-3.amazonaws.com", "eu-west-3",
          "monitoring.eu-west-3.amazonaws.com", false}},
        {Service::sts,
         "eu-north-1",
         none,
         {"https://sts.eu-north-1.amazonaws.com", "eu-north-1", "sts.eu-north-1.amazonaws.com",
          false}},
        {Service::pricing,
         "eu-central-1",
         none,
         {"https://api.pricing.eu-central-1.amazonaws.com", "eu-central-1",
          "api.pricing.eu-central-1.amazonaws.com", false}},
        // The general setting serves every service; a global one is still signed for us-east-1.
        {Service::ec2,
         "eu-west-1",
         general,
         {"http://127.0.0.1:4566", "eu-west-1", "127.0.0.1:4566", true}},
        {Service::route53,
         "eu-west-1",
         general,
         {"http://127.0.0.1:4566", "us-east-1", "127.0.0.1:4566", true}},
        // The service's own setting wins over the general one; an empty one counts as unset.
        {Service::s3,
         "eu-west-1",
         {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
          {"AWS_ENDPOINT_URL_S3", "https://s3.example.test/base/"}},
         {"https://s3.example.test/base", "eu-west-1", "s3.example.test", true}},
        {Service::service_quotas,
         "us-east-1",
         {{"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}, {"AWS_ENDPOINT_URL_SERVICE_QUOTAS", ""}},
         {"http://127.0.0.1:2", "us-east-1", "127.0.0.1:2", true}},
        {Service::route53,
         "us-east-1",
         {{"AWS_ENDPOINT_URL_ROUTE_53", "http://localhost:9"}},
         {"http://localhost:9", "us-east-1", "localhost:9", true}},
        {Service::cloudwatch,
         "us-east-1",
         {{"AWS_ENDPOINT_URL_CLOUDWATCH", "http://[::1]:7"}},
         {"http://[::1]:7", "us-east-1", "[::1]:7", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(info(c.service).name) + " " + c.region);
        const auto got = resolve(env::from_map(c.env), c.service, c.region);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(Resolve, EverySettingHasTheConventionalName) {
    const std::pair<Service, std::string_view> names[] = {
        {Service::ec2, "AWS_ENDPOINT_URL_EC2"},
        {Service::s3, "AWS_ENDPOINT_URL_S3"},
        {Service::iam, "AWS_ENDPOINT_URL_IAM"},
        {Service::ssm, "AWS_ENDPOINT_URL_SSM"},
        {Service::route53, "AWS_ENDPOINT_URL_ROUTE_53"},
        {Service::acm, "AWS_ENDPOINT_URL_ACM"},
        {Service::dlm, "AWS_ENDPOINT_URL_DLM"},
        {Service::service_quotas, "AWS_ENDPOINT_URL_SERVICE_QUOTAS"},
        {Service::cloudwatch, "AWS_ENDPOINT_URL_CLOUDWATCH"},
        {Service::sts, "AWS_ENDPOINT_URL_STS"},
        {Service::pricing, "AWS_ENDPOINT_URL_PRICING"},
    };
    for (const auto& [service, setting] : names) {
        SCOPED_TRACE(setting);
        const auto got = resolve(env::from_map({{std::string(setting), "http://127.0.0.1:5"}}),
                                 service, "us-east-1");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->url, "http://127.0.0.1:5");
    }
}

TEST(Resolve, RefusesPlainHttpAwayFromLoopbackAndBadRegions) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string region;
        std::string message_start;
    };
    const Case cases[] = {
        {{{"AWS_ENDPOINT_URL_EC2", "http://ec2.example.com/"}},
         "us-east-1",
         "AWS_ENDPOINT_URL_EC2 \"http://ec2.example.com/\" is refused"},
        {{{"AWS_ENDPOINT_URL", "http://10.0.0.1:4566"}},
         "us-east-1",
         "AWS_ENDPOINT_URL \"http://10.0.0.1:4566\" is refused"},
        {{{"AWS_ENDPOINT_URL", "https://e.example/?x=1"}},
         "us-east-1",
         "AWS_ENDPOINT_URL \"https://e.example/?x=1\" is refused: an endpoint takes no query"},
        {{}, "", "EC2 cannot be reached: region \"\" is not a region name"},
        {{}, "us-east-1.evil.example/", "EC2 cannot be reached: region "},
        {{}, "US-EAST-1", "EC2 cannot be reached: region \"US-EAST-1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_start);
        const auto got = resolve(env::from_map(c.env), Service::ec2, c.region);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().starts_with(c.message_start)) << got.error();
    }
}

} // namespace
} // namespace dizazuzaviru::aws_endpoint::aws_endpoint_test
