#pragma once

#include "aws/aws_endpoint.hpp"
#include "net/net.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dizazuzaviru::aws_request {

// One AWS request, already written for its protocol: what goes after the endpoint's URL, the
// headers of the operation (the signer adds its own) and the body.
struct Request {
    std::string method = "POST";
    // Percent-encoded, starting with "/". For S3 with a bucket: the object key's part ("" or
    // "/key"), the bucket being placed in the host or the path by the call.
    std::string path = "/";
    // Percent-encoded, without the "?"; empty for none.
    std::string query = {};
    net::Headers headers = {};
    std::string body = {};
    // S3 only: the bucket the request addresses, or empty for the service itself.
    std::string bucket = {};
    // The longest reply body the call accepts.
    std::size_t reply_limit = std::size_t{64} << 20;
    // When set, each request of the call fails unless its reply's head arrives within this
    // long (`net::Request::answer_within`).
    std::optional<std::chrono::milliseconds> answer_within = std::nullopt;
};

// Name and value pairs, in the order they are written.
using Params = std::vector<std::pair<std::string, std::string>>;

// Pairs written as "name=value&..." with names and values percent-encoded: a form body or a
// query string.
std::string form(const Params& params);

// An EC2 or Query request (EC2, IAM, STS, CloudWatch): a POST of the form body with Action,
// Version (the service's API version) and then the parameters in their order.
Request query(aws_endpoint::Service service, std::string_view action, const Params& params);

// A JSON 1.1 request (SSM, ACM, Service Quotas, Pricing): a POST to "/" with X-Amz-Target
// "<prefix>.<operation>" and the body written as compact JSON (members of objects sorted).
// Fails when the value cannot be written (text that is not UTF-8).
std::expected<Request, std::string> json(aws_endpoint::Service service, std::string_view operation,
                                         const nlohmann::json& body);

// The same with a body the caller wrote itself.
Request json_text(aws_endpoint::Service service, std::string_view operation, std::string body);

// A REST request (S3, Route 53, DLM): the method, the path and query as given (percent-encode
// them with `segment` and `form`), and a body with its content type when there is one.
Request rest(std::string method, std::string path, std::string query = {}, std::string body = {},
             std::string content_type = {});

// One path segment percent-encoded ("/" encoded too).
std::string segment(std::string_view text);

// An XML text with &, <, >, " and ' escaped, for REST-XML bodies.
std::string xml_escape(std::string_view text);

} // namespace dizazuzaviru::aws_request
