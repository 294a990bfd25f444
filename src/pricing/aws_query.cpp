#include "pricing/aws_query.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::aws_price {
namespace {

constexpr std::size_t error_body_characters = 200;

// The first `count` characters of a UTF-8 text (bytes of a broken sequence count as they come).
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t characters = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const auto byte = static_cast<unsigned char>(text[end]);
        if ((byte & 0xC0) != 0x80) {
            if (characters == count) {
                break;
            }
            ++characters;
        }
        ++end;
    }
    return std::string(text.substr(0, end));
}

// Enough of an error reply's body for its first characters (4 bytes each at most); a body that
// cannot be read gives what arrived before the failure, or nothing.
std::string error_excerpt(net::Response& response) {
    std::string out;
    char buffer[1024];
    while (out.size() < error_body_characters * 4) {
        auto n = response.read(buffer, sizeof buffer);
        if (!n) {
            out.clear();
            break;
        }
        if (*n == 0) {
            break;
        }
        out.append(buffer, *n);
    }
    return first_characters(out, error_body_characters);
}

} // namespace

std::string QueryError::text() const {
    if (const auto* none = std::get_if<NoCredential>(&value)) {
        return fmt::format("no AWS credential ({})", none->message);
    }
    return std::get<Failed>(value).message;
}

std::vector<QueryEndpoint> default_endpoints() {
    std::vector<QueryEndpoint> out;
    for (const auto* region : {"us-east-1", "eu-central-1", "ap-south-1"}) {
        out.push_back(QueryEndpoint{region,
                                    fmt::format("https://api.pricing.{}.amazonaws.com/", region),
                                    fmt::format("api.pricing.{}", region)});
    }
    return out;
}

std::expected<std::vector<QueryEndpoint>, std::string> endpoints_from(const env::Lookup& env) {
    for (const auto* name : {"AWS_ENDPOINT_URL_PRICING", "AWS_ENDPOINT_URL"}) {
        const auto value = env::non_empty(env, name);
        if (!value) {
            continue;
        }
        auto url = net::check_endpoint(name, *value);
        if (!url) {
            return std::unexpected(url.error());
        }
        // One URL stands for the whole service: there is nothing to fall back to.
        return std::vector<QueryEndpoint>{{"us-east-1", url->text(), url->authority()}};
    }
    return default_endpoints();
}

std::expected<std::string, std::string> request_body(std::string_view service_code,
                                                     const std::vector<Filter>& filters,
                                                     std::optional<std::string_view> next_token) {
    // nlohmann::json keeps object members sorted, which is the order the body is sent in.
    nlohmann::json body = {{"ServiceCode", service_code},
                           {"Filters", nlohmann::json::array()},
                           {"FormatVersion", "aws_v1"},
                           {"MaxResults", 100}};
    for (const auto& [field, value] : filters) {
        body["Filters"].push_back({{"Type", "TERM_MATCH"}, {"Field", field}, {"Value", value}});
    }
    if (next_token) {
        body["NextToken"] = *next_token;
    }
    try {
        return body.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("the query cannot be written: {}", e.what()));
    }
}

net::Options SdkAwsQuery::settings() {
    net::Options options;
    options.connect_timeout = std::chrono::seconds{10};
    options.read_timeout = std::chrono::seconds{60};
    return options;
}

SdkAwsQuery SdkAwsQuery::default_() {
    return SdkAwsQuery(settings(), aws_auth::ChainSettings{});
}

SdkAwsQuery::SdkAwsQuery(net::Options options, aws_auth::ChainSettings chain)
    : client_(std::move(options)), chain_(std::move(chain)) {
    chain_.region = "us-east-1";
}

SdkAwsQuery::SdkAwsQuery(std::vector<QueryEndpoint> endpoints, net::Options options,
                         aws_auth::ChainSettings chain)
    : endpoints_(std::move(endpoints)), client_(std::move(options)), chain_(std::move(chain)) {
    chain_.region = "us-east-1";
}

std::expected<aws_auth::Credentials, std::string> SdkAwsQuery::credentials() const {
    return aws_auth::resolve(chain_);
}

std::expected<std::vector<std::string>, QueryError>
SdkAwsQuery::get_products(std::string_view service_code, const std::vector<Filter>& filters) {
    auto credential = credentials();
    if (!credential) {
        return std::unexpected(QueryError{QueryError::NoCredential{credential.error()}});
    }
    auto endpoints = endpoints_
                         ? std::expected<std::vector<QueryEndpoint>, std::string>(*endpoints_)
                         : endpoints_from(chain_.env);
    if (!endpoints) {
        return std::unexpected(QueryError{QueryError::Failed{endpoints.error()}});
    }
    std::string failures;
    for (const auto& endpoint : *endpoints) {
        auto products = query_endpoint(endpoint, *credential, service_code, filters);
        if (products) {
            return std::move(*products);
        }
        failures += failures.empty() ? "" : "; ";
        failures += products.error();
    }
    return std::unexpected(QueryError{QueryError::Failed{failures}});
}

std::expected<std::vector<std::string>, std::string>
SdkAwsQuery::query_endpoint(const QueryEndpoint& endpoint, const aws_auth::Credentials& credentials,
                            std::string_view service_code, const std::vector<Filter>& filters) {
    std::vector<std::string> products;
    std::optional<std::string> token;
    for (int page = 1;; ++page) {
        auto body = request_body(service_code, filters, token);
        if (!body) {
            return std::unexpected(body.error());
        }
        auto headers = aws_auth::sign(
            aws_auth::SigningRequest{
                .method = "POST",
                .url = endpoint.url,
                .headers = {{"content-type", "application/x-amz-json-1.1"},
                            {"x-amz-target", "AWSPriceListService.GetProducts"}},
                .body = *body},
            credentials,
            aws_auth::SigningParams{
                .service = "pricing", .region = endpoint.region, .time = chain_.clock->now()});
        if (!headers) {
            return std::unexpected(headers.error());
        }
        auto reply = client_.send(net::Request{
            .method = "POST", .url = endpoint.url, .headers = *headers, .body = *body});
        if (!reply) {
            return std::unexpected(fmt::format("{}: {}", endpoint.label, reply.error().message));
        }
        if ((*reply)->status() >= 400) {
            return std::unexpected(fmt::format("HTTP {} from {}: {}", (*reply)->status(),
                                               endpoint.label, error_excerpt(**reply)));
        }
        auto text = (*reply)->read_text();
        if (!text) {
            return std::unexpected(text.error());
        }
        nlohmann::json doc;
        try {
            doc = nlohmann::json::parse(*text);
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(fmt::format("unreadable reply: {}", e.what()));
        }
        if (doc.is_object() && doc.contains("PriceList") && doc["PriceList"].is_array()) {
            for (const auto& item : doc["PriceList"]) {
                products.push_back(item.is_string() ? item.get<std::string>() : item.dump());
            }
        }
        const auto next =
            doc.is_object() && doc.contains("NextToken") && doc["NextToken"].is_string()
                ? doc["NextToken"].get<std::string>()
                : std::string();
        if (next.empty()) {
            return products;
        }
        // A service that keeps handing out pages would hold the query forever.
        if (page == max_pages) {
            return std::unexpected(
                fmt::format("{}: more than {} result pages", endpoint.label, max_pages));
        }
        token = next;
    }
}

} // namespace dizazuzaviru::aws_price
