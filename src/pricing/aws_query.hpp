#pragma once

#include "aws/aws_auth.hpp"
#include "net/net.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dizazuzaviru::aws_price {

// A failed Price List query: no credential could be resolved, or every query endpoint failed.
struct QueryError {
    struct NoCredential {
        std::string message;
    };
    struct Failed {
        std::string message;
    };
    std::variant<NoCredential, Failed> value;

    // "no AWS credential ({})" or the message alone.
    std::string text() const;
};

// One exact-match filter of a Price List query: attribute name and wanted value.
using Filter = std::pair<std::string, std::string>;

// The Price List query API: the signed network client, or the offline replacement.
class AwsQueryApi {
public:
    virtual ~AwsQueryApi() = default;
    // Every PriceList item the service returned for these filters, over all result pages, in
    // reply order, each as the JSON text the service sent.
    virtual std::expected<std::vector<std::string>, QueryError>
    get_products(std::string_view service_code, const std::vector<Filter>& filters) = 0;
};

// One Price List query endpoint: the region it signs for, its URL and the name its failures
// carry.
struct QueryEndpoint {
    std::string region;
    std::string url;
    std::string label;

    bool operator==(const QueryEndpoint&) const = default;
};

// The query endpoints of us-east-1, eu-central-1 and ap-south-1, in the order they are tried;
// labels "api.pricing.<region>".
std::vector<QueryEndpoint> default_endpoints();

// The endpoints a query uses under these settings: AWS_ENDPOINT_URL_PRICING, else
// AWS_ENDPOINT_URL, replaces the three with that one URL (signed for us-east-1, labelled by
// its host and port); otherwise the three defaults. A refused setting is its message.
std::expected<std::vector<QueryEndpoint>, std::string> endpoints_from(const env::Lookup& env);

// The signed Price List query over its own HTTPS client. Each call resolves a credential
// through the standard AWS chain (looked up for us-east-1), then asks the endpoints in order,
// following result pages by NextToken (at most 100 pages per endpoint), and returns the first
// endpoint's complete answer. Every request is sent once: no retry, no wait. Nothing is kept
// between calls, the credential included.
class SdkAwsQuery final : public AwsQueryApi {
public:
    static constexpr int max_pages = 100;

    // The client with the query's settings, the process environment and the real clock;
    // cannot fail (a refused endpoint setting fails each query instead).
    static SdkAwsQuery default_();
    // Connect 10 s, 60 s without data, the client's own user agent.
    static net::Options settings();

    // Endpoints from the chain's environment at each call (`endpoints_from`).
    SdkAwsQuery(net::Options options, aws_auth::ChainSettings chain);
    // These endpoints, whatever the environment says (tests of the fall-back).
    SdkAwsQuery(std::vector<QueryEndpoint> endpoints, net::Options options,
                aws_auth::ChainSettings chain);

    std::expected<std::vector<std::string>, QueryError>
    get_products(std::string_view service_code, const std::vector<Filter>& filters) override;

    // The credential a query would use now.
    std::expected<aws_auth::Credentials, std::string> credentials() const;

private:
    std::expected<std::vector<std::string>, std::string>
    query_endpoint(const QueryEndpoint& endpoint, const aws_auth::Credentials& credentials,
                   std::string_view service_code, const std::vector<Filter>& filters);

    std::optional<std::vector<QueryEndpoint>> endpoints_;
    net::Client client_;
    aws_auth::ChainSettings chain_;
};

// The GetProducts request body: compact JSON with sorted keys, "NextToken" only when given.
std::expected<std::string, std::string> request_body(std::string_view service_code,
                                                     const std::vector<Filter>& filters,
                                                     std::optional<std::string_view> next_token);

} // namespace dizazuzaviru::aws_price
