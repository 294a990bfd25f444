#pragma once

#include "aws/aws_credentials.hpp"
#include "base/clock.hpp"
#include "net/net.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::sigv4 {

using aws_credentials::Credentials;

// How the request path enters the signature.
enum class PathForm {
    // Dot segments and empty segments removed, then every byte but unreserved ones and "/"
    // encoded again: what every service but S3 expects.
    normalized,
    // Each segment decoded and encoded once, nothing removed: what S3 expects of object keys.
    as_written,
};

// Whether the payload hash also travels as the x-amz-content-sha256 header (S3 wants it).
enum class ContentHashHeader { no, yes };

// A request to sign: the URL as it will be sent (percent-encoded), its headers and its body.
struct SigningRequest {
    std::string method = "GET";
    std::string url = {};
    net::Headers headers = {};
    std::string body = {};
    // The payload hash to sign instead of hashing `body` ("UNSIGNED-PAYLOAD", or the hex
    // SHA-256 of a body streamed from elsewhere).
    std::optional<std::string> payload_hash = std::nullopt;
};

struct SigningParams {
    std::string service = {};
    std::string region = {};
    clock::TimePoint time = {};
    PathForm path = PathForm::normalized;
    ContentHashHeader content_hash = ContentHashHeader::no;
};

// Signs with AWS Signature Version 4 (signature in the Authorization header). Gives the
// headers to send: the request's own, less any earlier host, x-amz-date, x-amz-security-token,
// x-amz-content-sha256 and authorization, followed by the host, x-amz-date, the security token
// (temporary credentials), x-amz-content-sha256 (when asked for) and authorization. Every
// header given is signed except the hop-by-hop ones and user-agent. Fails with the reason when
// a parameter is missing or a header cannot be signed.
std::expected<net::Headers, std::string>
sign(const SigningRequest& request, const Credentials& credentials, const SigningParams& params);

// The lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

} // namespace dizazuzaviru::sigv4
