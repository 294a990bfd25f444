#include "aws/aws_endpoint.hpp"

#include "base/text.hpp"
#include "net/net.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::aws_endpoint {
namespace {

constexpr ServiceInfo services[] = {
    {"EC2", "AWS_ENDPOINT_URL_EC2", "ec2", "ec2", false, Protocol::ec2, "2016-11-15", ""},
    {"S3", "AWS_ENDPOINT_URL_S3", "s3", "s3", false, Protocol::rest_xml, "", ""},
    {"IAM", "AWS_ENDPOINT_URL_IAM", "iam", "iam", true, Protocol::query, "2010-05-08", ""},
    {"SSM", "AWS_ENDPOINT_URL_SSM", "ssm", "ssm", false, Protocol::json, "", "AmazonSSM"},
    {"Route 53", "AWS_ENDPOINT_URL_ROUTE_53", "route53", "route53", true, Protocol::rest_xml, "",
     ""},
    {"ACM", "AWS_ENDPOINT_URL_ACM", "acm", "acm", false, Protocol::json, "", "CertificateManager"},
    {"DLM", "AWS_ENDPOINT_URL_DLM", "dlm", "dlm", false, Protocol::rest_json, "", ""},
    {"Service Quotas", "AWS_ENDPOINT_URL_SERVICE_QUOTAS", "servicequotas", "servicequotas", false,
     Protocol::json, "", "ServiceQuotasV20190624"},
    {"CloudWatch", "AWS_ENDPOINT_URL_CLOUDWATCH", "monitoring", "monitoring", false,
     Protocol::query, "2010-08-01", ""},
    {"STS", "AWS_ENDPOINT_URL_STS", "sts", "sts", false, Protocol::query, "2011-06-15", ""},
    {"Pricing", "AWS_ENDPOINT_URL_PRICING", "pricing", "api.pricing", false, Protocol::json, "",
     "AWSPriceListService"},
};

// The region whose signature the global services' single endpoint accepts.
constexpr std::string_view global_region = "us-east-1";

} // namespace

const ServiceInfo& info(Service service) {
    return services[static_cast<std::size_t>(service)];
}

bool valid_region(std::string_view region) {
    if (region.empty() || region.size() > 64 || !(region.front() >= 'a' && region.front() <= 'z')
        || region.back() == '-') {
        return false;
    }
    for (const char c : region) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

std::expected<Endpoint, std::string> named(std::string_view setting, std::string_view url,
                                           std::string_view signing_region) {
    auto checked = net::check_endpoint(setting, url);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    auto path = checked->path;
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    std::string base = fmt::format("{}://{}{}", checked->scheme, checked->authority(), path);
    if (!checked->query.empty()) {
        return std::unexpected(fmt::format("{} {} is refused: an endpoint takes no query", setting,
                                           text::quoted(url)));
    }
    return Endpoint{std::move(base), std::string(signing_region), checked->authority(), true};
}

std::expected<Endpoint, std::string> resolve(const env::Lookup& env, Service service,
                                             std::string_view region) {
    const auto& about = info(service);
    const std::string_view signing_region = about.global ? global_region : region;
    if (!about.global && !valid_region(region)) {
        return std::unexpected(fmt::format("{} cannot be reached: region {} is not a region name",
                                           about.name, text::quoted(region)));
    }
    for (const auto setting : {about.setting, std::string_view("AWS_ENDPOINT_URL")}) {
        if (const auto value = env::non_empty(env, setting)) {
            return named(setting, *value, signing_region);
        }
    }
    const auto host = about.global ? fmt::format("{}.amazonaws.com", about.host_prefix)
                                   : fmt::format("{}.{}.amazonaws.com", about.host_prefix, region);
    return Endpoint{"https://" + host, std::string(signing_region), host, false};
}

} // namespace dizazuzaviru::aws_endpoint
