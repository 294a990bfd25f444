/*
 * Fetches AWS price list products over signed HTTP and returns them as raw JSON texts, leaving
 * their meaning to the caller. A query checks the credential, settles the endpoints, then walks
 * them in order; for one endpoint it builds a body, sends it, redacts the reply, parses the page
 * and repeats with the page's token until a page has none. An endpoint gives either its complete
 * list or an error, so pages of two endpoints are never mixed. The time spent and the last failure
 * reason live in the query object and carry over from one endpoint and one call to the next.
 */
#include "pricing/aws_query.hpp"

#include "aws/aws_redact.hpp"
#include "base/json_stream.hpp"
#include "base/text.hpp"
#include "pricing/live_http.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::aws_price {
namespace {

// Counted in characters, not bytes, so that a cut error text does not end in the middle of a UTF-8
// sequence.
constexpr std::size_t error_body_characters = 200;

// The first `count` characters of a UTF-8 text (bytes of a broken sequence count as they come).
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t characters = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const auto byte = static_cast<unsigned char>(text[end]);
        // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The count is
        // tested only at a start byte, so the last character keeps its continuation bytes: with a
        // count of 2, "aéb" runs over the bytes 61, C3 and A9 and stops at 62, giving the three
        // bytes of "aé".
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

// A text held in memory, read as a stream without a copy.
class ViewStream final : public stream::ByteStream {
public:
    // Only the view is held, so the text must outlive the stream.
    explicit ViewStream(std::string_view text) : text_(text) {}
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        // pos_ never passes the text's size, so the subtraction cannot wrap. Once the text is used
        // up n is 0, and each further read returns 0.
        const std::size_t n = std::min(size, text_.size() - pos_);
        std::memcpy(buffer, text_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

std::expected<ProductsPage, std::string> read_products_page(std::string_view body) {
    ViewStream stream(body);
    json_stream::Reader reader(stream, json_stream::Limits{.text = max_product_bytes,
                                                           .document = max_page_bytes,
                                                           .what = "one GetProducts reply"});
    ProductsPage page;
    // Both lambdas return false only when reading must stop. A member of an unexpected type is
    // skipped and counts as success, which leaves its part of the page as it was.
    auto products = [&] {
        const auto kind = reader.peek();
        if (!kind) {
            return false;
        }
        if (*kind != json_stream::Kind::array) {
            return reader.skip();
        }
        bool ok = reader.begin_array("a list");
        bool first = true;
        while (ok && reader.element(first)) {
            const auto element = reader.peek();
            if (!element) {
                return false;
            }
            if (*element == json_stream::Kind::string) {
                std::string item;
                ok = reader.string(item, "a product text");
                // This also runs when the string failed to read. The partial item does no harm: ok
                // ends the loop and the whole page is then dropped for the reader's error.
                page.products.push_back(std::move(item));
                continue;
            }
            // A product sent as JSON rather than as text is kept as its own JSON text.
            const auto start = reader.offset();
            ok = reader.skip();
            // The value was skipped rather than read as one text, so its length is measured here
            // from the reader's offsets.
            if (ok && reader.offset() - start > max_product_bytes) {
                return reader.fail(
                    fmt::format("a product longer than {}", text::size_text(max_product_bytes)));
            }
            // Reader offsets are positions in body, because the stream hands its bytes over
            // unchanged. The slice is copied, so the page does not depend on body afterwards.
            page.products.emplace_back(body.substr(start, reader.offset() - start));
        }
        // The loop also ends when the reader fails between elements, so leaving it with ok still
        // true does not prove that the list was read to its end.
        return ok && !reader.failed();
    };
    auto next_token = [&] {
        const auto kind = reader.peek();
        if (!kind) {
            return false;
        }
        if (*kind != json_stream::Kind::string) {
            return reader.skip();
        }
        return reader.string(page.next_token, "a token");
    };
    // A reply that is valid JSON but not an object, such as [], is skipped whole and gives an
    // empty page with no token, which a query takes as a finished, empty result.
    const bool ok = reader.peek() == json_stream::Kind::object
                        ? json_stream::read_members(reader, "a GetProducts reply",
                                                    [&](const std::string& key) {
                                                        if (key == "PriceList") {
                                                            return products();
                                                        }
                                                        if (key == "NextToken") {
                                                            return next_token();
                                                        }
                                                        return reader.skip();
                                                    })
                        : reader.skip();
    // finish is needed even after a good value: it refuses a reply with more text behind that
    // value.
    if (!ok || !reader.finish()) {
        return std::unexpected(reader.error());
    }
    return page;
}

std::string QueryError::text() const {
    if (const auto* none = std::get_if<NoCredential>(&value)) {
        return fmt::format("no AWS credential ({})", none->message);
    }
    return std::get<Failed>(value).message;
}

std::vector<QueryEndpoint> default_endpoints() {
    // The order is the order of preference, as a query stops at the first endpoint that answers in
    // full.
    std::vector<QueryEndpoint> out;
    for (const auto* region : {"us-east-1", "eu-central-1", "ap-south-1"}) {
        out.push_back(QueryEndpoint{region,
                                    fmt::format("https://api.pricing.{}.amazonaws.com/", region),
                                    fmt::format("api.pricing.{}", region)});
    }
    return out;
}

std::expected<std::vector<QueryEndpoint>, std::string> endpoints_from(const env::Lookup& env) {
    // The setting for this one service comes before the general one. A refused value ends the
    // search with its error, so a bad first setting is reported and not hidden by the second or by
    // the defaults.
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
        // dump throws when a string is not valid UTF-8, which a service code, filter or token
        // could hold. The exception becomes an error text here, so callers see only the expected
        // result.
        return body.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("the query cannot be written: {}", e.what()));
    }
}

net::Options SdkAwsQuery::settings() {
    // A page is small: two minutes is ample, and a trickling peer is cut off after one; the
    // settings of every AWS call.
    return aws_call::default_options();
}

SdkAwsQuery::SdkAwsQuery(env::Lookup env, clock::Clock& clock, aws_credentials::Source& credentials,
                         net::Options options, std::optional<clock::Duration> budget)
    : env_(env), clock_(clock), credentials_(credentials),
      caller_(env, clock, credentials, std::move(options)), budget_(budget) {}

SdkAwsQuery::SdkAwsQuery(std::vector<QueryEndpoint> endpoints, env::Lookup env, clock::Clock& clock,
                         aws_credentials::Source& credentials, net::Options options,
                         std::optional<clock::Duration> budget)
    : endpoints_(std::move(endpoints)), env_(env), clock_(clock), credentials_(credentials),
      caller_(env, clock, credentials, std::move(options)), budget_(budget) {}

std::expected<aws_credentials::Credentials, std::string> SdkAwsQuery::credentials() const {
    return credentials_.credentials();
}

std::expected<std::vector<std::string>, QueryError>
SdkAwsQuery::get_products(std::string_view service_code, const std::vector<Filter>& filters) {
    // The credential comes first: without one no endpoint is worth asking.
    if (auto credential = credentials(); !credential) {
        return std::unexpected(QueryError{QueryError::NoCredential{credential.error()}});
    }
    auto endpoints = endpoints_
                         ? std::expected<std::vector<QueryEndpoint>, std::string>(*endpoints_)
                         : endpoints_from(env_);
    if (!endpoints) {
        return std::unexpected(QueryError{QueryError::Failed{endpoints.error()}});
    }
    std::string failures;
    // A failed endpoint adds its message and the next one starts from the first page. Once the
    // budget is used up, the endpoints still left fail without sending anything, but their
    // messages are added too.
    for (const auto& endpoint : *endpoints) {
        auto products = query_endpoint(endpoint, service_code, filters);
        if (products) {
            return std::move(*products);
        }
        // All endpoints share one credential source, so a missing credential ends the query at
        // once and drops the failures gathered so far.
        if (std::holds_alternative<QueryError::NoCredential>(products.error().value)) {
            return std::unexpected(std::move(products.error()));
        }
        failures += failures.empty() ? "" : "; ";
        failures += products.error().text();
    }
    return std::unexpected(QueryError{QueryError::Failed{failures}});
}

std::expected<std::vector<std::string>, QueryError>
SdkAwsQuery::query_endpoint(const QueryEndpoint& endpoint, std::string_view service_code,
                            const std::vector<Filter>& filters) {
    auto failed = [](std::string message) {
        return std::unexpected(QueryError{QueryError::Failed{std::move(message)}});
    };
    std::vector<std::string> products;
    // Counts product bytes over all pages of this endpoint. Like the token, it is local, so the
    // next endpoint starts from zero.
    std::uint64_t kept = 0;
    std::optional<std::string> token;
    // The loop has no condition of its own; it ends only through the returns inside it.
    for (int page_number = 1;; ++page_number) {
        auto body = request_body(service_code, filters, token);
        if (!body) {
            return failed(body.error());
        }
        auto request = aws_request::json_text(aws_endpoint::Service::pricing, "GetProducts", *body);
        // The same limit that the page reader puts on its document.
        request.reply_limit = max_page_bytes;
        if (budget_) {
            // spent_ adds up over pages, endpoints and calls. With a budget of 60 s and 45 s
            // spent, this request gets 15 s; at 60 s spent nothing more is sent.
            const auto remaining = *budget_ - spent_;
            if (remaining.count() <= 0) {
                return failed(prices::timed_out(endpoint.label, *budget_, last_reason_));
            }
            request.answer_within = remaining;
        }
        // One attempt: the endpoint fall-back is this query's own retry.
        const auto started = clock_.now();
        auto reply = caller_.send(aws_call::Call{.service = aws_endpoint::Service::pricing,
                                                 .operation = "GetProducts",
                                                 .region = endpoint.region,
                                                 .attempts = aws_call::Attempts::one,
                                                 .endpoint = endpoint.url},
                                  request);
        // Added before the reply is looked at, so failed requests use up the budget as well.
        spent_ += std::chrono::duration_cast<clock::Duration>(clock_.now() - started);
        if (!reply) {
            const auto& failure = reply.error();
            // Kept for the time-out message of a later request: "HTTP 503" when a status arrived,
            // otherwise the failure's detail.
            last_reason_ =
                failure.status != 0 ? fmt::format("HTTP {}", failure.status) : failure.detail;
            using Kind = aws_call::Failure::Kind;
            switch (failure.kind) {
            case Kind::credential:
                // Kept apart from the other failures because get_products stops on this one
                // instead of trying the next endpoint.
                return std::unexpected(QueryError{QueryError::NoCredential{failure.detail}});
            case Kind::service:
                // A page that is not a GetProducts reply (a proxy's page, a cut body) is read
                // no further, as one the page reader below cannot read.
                if (failure.unreadable) {
                    return failed(fmt::format("unreadable reply: {}", failure.message));
                }
                return failed(fmt::format("HTTP {} from {}: {}", failure.status, endpoint.label,
                                          first_characters(failure.body, error_body_characters)));
            case Kind::transport:
                // A body that broke off after its status is the read error alone.
                if (failure.status != 0) {
                    return failed(failure.detail);
                }
                return failed(fmt::format("{}: {}", endpoint.label, failure.detail));
            case Kind::refused:
                return failed(fmt::format("{}: {}", endpoint.label, failure.detail));
            case Kind::endpoint:
            case Kind::signing:
                return failed(failure.detail);
            }
            // Every case above returns, so this is reached only for a kind the switch does not
            // list.
            return failed(failure.text());
        }
        // The products become cached prices and printed descriptions: a peer that echoes the
        // signing credential's secrets into them gets "(hidden)" there.
        aws_redact::Redactor secrets;
        if (auto credential = credentials_.credentials()) {
            secrets.add(*credential);
        }
        if (!secrets.empty()) {
            // Done on the whole body before parsing, so the products and the token both come from
            // the redacted text. Without a credential the redactor stays empty and the body is
            // left as it came.
            reply->body = secrets.apply(reply->body);
        }
        auto page = read_products_page(reply->body);
        if (!page) {
            return failed(fmt::format("unreadable reply: {}", page.error()));
        }
        for (auto& item : page->products) {
            kept += item.size();
            // What one query holds is bounded by this, whatever the pages say.
            if (kept > max_query_bytes) {
                return failed(fmt::format("{}: the result pages hold more than {} of products, the "
                                          "most one query keeps",
                                          endpoint.label, text::size_text(max_query_bytes)));
            }
            products.push_back(std::move(item));
        }
        const std::string next = std::move(page->next_token);
        // No token means this was the last page, so this is the one return with a complete list.
        // It stands before the page limit so that a result ending exactly on page 100 succeeds;
        // only a page 100 that names another page fails.
        if (next.empty()) {
            return products;
        }
        // A service that keeps handing out pages would hold the query forever.
        if (page_number == max_pages) {
            return failed(fmt::format("{}: more than {} result pages", endpoint.label, max_pages));
        }
        token = next;
    }
}

} // namespace dizazuzaviru::aws_price
