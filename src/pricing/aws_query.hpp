#pragma once

#include "aws/aws_call.hpp"
#include "aws/aws_credentials.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "net/net.hpp"

#include <cstddef>
#include <cstdint>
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

// The signed Price List query, sent through the AWS call layer with one attempt per request.
// Each call takes the run's credential from the borrowed source (the caller makes its chain for
// us-east-1, and the chain keeps the credential for the run), then asks the endpoints in order,
// following result pages by NextToken (at most 100 pages per endpoint), and returns the first
// endpoint's complete answer. Every request is sent once: no retry, no wait; the only fall-back is
// the next endpoint.
class SdkAwsQuery final : public AwsQueryApi {
public:
    static constexpr int max_pages = 100;

    // Connect 10 s, 60 s without data, two minutes at most per page, ended below 1 KiB/s over a
    // minute, the client's own user agent, redirects handed back: a signed request is never
    // sent again anywhere else.
    static net::Options settings();

    // The budget of an advice's query source: the most all its requests may take together.
    static constexpr clock::Duration source_budget = std::chrono::seconds{60};

    // Endpoints from `env` at each call (`endpoints_from`); the clock gives the signing time
    // and measures the budget. The clock and the credential source are borrowed and must
    // outlive the query. With a budget, the requests of every call together take at most that
    // long (read off the clock): a request is cut off when it runs out, and every later one
    // fails at once saying the source timed out.
    SdkAwsQuery(env::Lookup env, clock::Clock& clock, aws_credentials::Source& credentials,
                net::Options options = settings(),
                std::optional<clock::Duration> budget = std::nullopt);
    // These endpoints, whatever the environment says (tests of the fall-back).
    SdkAwsQuery(std::vector<QueryEndpoint> endpoints, env::Lookup env, clock::Clock& clock,
                aws_credentials::Source& credentials, net::Options options = settings(),
                std::optional<clock::Duration> budget = std::nullopt);

    std::expected<std::vector<std::string>, QueryError>
    get_products(std::string_view service_code, const std::vector<Filter>& filters) override;

    // The credential a query would use now.
    std::expected<aws_credentials::Credentials, std::string> credentials() const;

private:
    std::expected<std::vector<std::string>, QueryError>
    query_endpoint(const QueryEndpoint& endpoint, std::string_view service_code,
                   const std::vector<Filter>& filters);

    std::optional<std::vector<QueryEndpoint>> endpoints_;
    env::Lookup env_;
    clock::Clock& clock_;
    aws_credentials::Source& credentials_;
    aws_call::Caller caller_;
    std::optional<clock::Duration> budget_;
    clock::Duration spent_{0};
    // Why the last request failed, for the source's time-out.
    std::string last_reason_ = "no request was sent";
};

// What the query takes at most from the service: one reply (16 MiB decoded), one product text
// (1 MiB; a real one is some kilobytes) and the products of all pages of one query (32 MiB).
inline constexpr std::size_t max_page_bytes = std::size_t{16} << 20;
inline constexpr std::size_t max_product_bytes = std::size_t{1} << 20;
inline constexpr std::uint64_t max_query_bytes = std::uint64_t{32} << 20;

// One GetProducts reply: its "PriceList" texts in order and its "NextToken" (empty when none).
struct ProductsPage {
    std::vector<std::string> products;
    std::string next_token;
};

// Reads a GetProducts reply as a stream: members other than "PriceList" and "NextToken" (and
// either of those when it is not a list or a text) are skipped; a product that is not a text is
// kept as its JSON text. A reply that is not one JSON value, or passes a limit above, is refused
// with the reader's message.
std::expected<ProductsPage, std::string> read_products_page(std::string_view body);

// The GetProducts request body: compact JSON with sorted keys, "NextToken" only when given.
std::expected<std::string, std::string> request_body(std::string_view service_code,
                                                     const std::vector<Filter>& filters,
                                                     std::optional<std::string_view> next_token);

} // namespace dizazuzaviru::aws_price
