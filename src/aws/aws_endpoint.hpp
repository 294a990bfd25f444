#pragma once

#include "base/env.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace dizazuzaviru::aws_endpoint {

// The AWS services this program calls: the ten of the live provider, and the Price List query.
enum class Service {
    ec2,
    s3,
    iam,
    ssm,
    route53,
    acm,
    dlm,
    service_quotas,
    cloudwatch,
    sts,
    pricing,
};

// How a service's requests and error replies are written.
enum class Protocol {
    // Form-encoded Action and Version; errors as <Response><Errors><Error>.
    ec2,
    // Form-encoded Action and Version; errors as <ErrorResponse><Error>.
    query,
    // JSON 1.1 bodies named by X-Amz-Target; errors carry "__type".
    json,
    // Resources in the path, XML bodies; errors as <Error> (S3) or <ErrorResponse><Error>.
    rest_xml,
    // Resources in the path, JSON bodies; errors in X-Amzn-ErrorType or the body.
    rest_json,
};

// What the call layer needs to know of a service.
struct ServiceInfo {
    // For people: "EC2", "Route 53", ...
    std::string_view name;
    // The service's own endpoint setting.
    std::string_view setting;
    // The name a signature is scoped to.
    std::string_view signing_name;
    // The public host's first labels: "<prefix>.<region>.amazonaws.com", or the whole host
    // under amazonaws.com for a global service.
    std::string_view host_prefix;
    // A global service has one public host and is signed for us-east-1 whatever the region.
    bool global = false;
    Protocol protocol = Protocol::query;
    // The "Version" of EC2 and Query requests.
    std::string_view api_version;
    // The X-Amz-Target prefix of JSON requests ("AmazonSSM" in "AmazonSSM.SendCommand").
    std::string_view target_prefix;
};

const ServiceInfo& info(Service service);

// Where one call goes: the URL its paths are appended to (no trailing "/"), the region its
// signature is scoped to, and the host (with port) its failures name.
struct Endpoint {
    std::string url;
    std::string signing_region;
    std::string label;
    // True when a setting or the caller named the URL rather than the public host: S3 then
    // addresses buckets in the path, never in the host name.
    bool configured = false;

    bool operator==(const Endpoint&) const = default;
};

// Whether a text can be a region in a host name: lower-case letters, digits and "-", starting
// with a letter.
bool valid_region(std::string_view region);

// The endpoint of a service in a region: the service's own setting (AWS_ENDPOINT_URL_EC2, ...),
// else AWS_ENDPOINT_URL, else the public host. A set value must be https, or plain http to a
// loopback host; a refused value or an invalid region is the message. A global service (IAM,
// Route 53) is signed for us-east-1 on its public host and on a configured one alike.
std::expected<Endpoint, std::string> resolve(const env::Lookup& env, Service service,
                                             std::string_view region);

// An endpoint the caller names itself (a test's fake, a fall-back of its own), checked as a
// setting is; `setting` names it in a refusal.
std::expected<Endpoint, std::string> named(std::string_view setting, std::string_view url,
                                           std::string_view signing_region);

} // namespace dizazuzaviru::aws_endpoint
