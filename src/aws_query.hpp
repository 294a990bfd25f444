#pragma once

#include <expected>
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

} // namespace dizazuzaviru::aws_price
