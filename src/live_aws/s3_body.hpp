#pragma once

#include "aws/aws_request.hpp"
#include "resources/tags.hpp"

#include <string>
#include <string_view>

namespace dizazuzaviru::apply::live_aws {

// The base64 MD5 of a request body: S3 refuses a tag set or a multi-object delete without it.
std::string content_md5(std::string_view body);

// An S3 request with an XML body and its Content-MD5, addressed to a bucket's sub-resource
// ("tagging", "delete").
aws_request::Request s3_xml_request(std::string method, const std::string& bucket,
                                    std::string query, std::string body);

// A bucket's whole tag set as PutBucketTagging takes it, every entry in key order.
std::string tagging_body(const resources::Tags& tags);

} // namespace dizazuzaviru::apply::live_aws
