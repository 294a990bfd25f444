#pragma once

#include "base/clock.hpp"
#include "base/env.hpp"
#include "net/net.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dizazuzaviru::aws_auth {

// An AWS credential. The secret and the session token are never shown: no message of this
// module carries them, and nothing here writes them anywhere.
struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    // Empty for a long-term access key.
    std::string session_token;
    std::optional<clock::TimePoint> expiration;
    // Which source of the chain gave it, for people: "environment", "profile \"dev\"", ...
    std::string source;
};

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

// The settings of one credential lookup.
struct ChainSettings {
    env::Lookup env = env::process();
    clock::Clock* clock = &clock::system();
    // The region of the STS endpoint when no setting names one.
    std::string region = "us-east-1";
};

// Resolves a credential through the standard AWS chain, first source that has one wins:
//  1. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//  2. the profile AWS_PROFILE (else "default") of the shared config file (AWS_CONFIG_FILE, else
//     ~/.aws/config, sections "[default]" and "[profile name]") and credentials file
//     (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials, sections "[name]"; its keys win):
//     static keys, single sign-on from the cached token (sso_session or sso_start_url), or a
//     web identity token file with its role;
//  3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and AWS_ROLE_SESSION_NAME),
//     exchanged at STS (AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else the regional host);
//  4. the container endpoint: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI on 169.254.170.2, or
//     AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or plain http only to loopback or the
//     container hosts 169.254.170.2, 169.254.170.23, [fd00:ec2::23]), with the token of
//     AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN sent only to
//     those hosts;
//  5. instance metadata (IMDSv2 only) at AWS_EC2_METADATA_SERVICE_ENDPOINT, else
//     169.254.169.254, unless AWS_EC2_METADATA_DISABLED is "true".
// A source that is not set up passes to the next; one that is set up and fails ends the
// lookup with its reason. When none has a credential the text begins "no provider in the
// chain" and says why each passed.
std::expected<Credentials, std::string> resolve(const ChainSettings& settings = {});

} // namespace dizazuzaviru::aws_auth
