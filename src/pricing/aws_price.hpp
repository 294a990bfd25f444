#pragma once

#include "base/env.hpp"
#include "pricing/aws_query.hpp"
#include "pricing/prices.hpp"
#include "pricing/skus.hpp"

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::aws_price {

// What a price list may hold at most: any one text kept of a product (4 KiB; real ones are a few
// dozen characters), one offer file read from the service (16 GiB decoded; the largest published
// ones are a few), and what one offer file read keeps of its matching products and their terms
// (32 MiB; a real read keeps some kilobytes).
inline constexpr std::size_t max_text_bytes = prices::max_text_bytes;
inline constexpr std::uint64_t max_offer_file_bytes = std::uint64_t{16} << 30;
inline constexpr std::uint64_t max_kept_bytes = std::uint64_t{32} << 20;

// A product's attributes by name, values as the price list writes them.
using Attributes = std::map<std::string, std::string>;

// One price dimension of an offer. Missing texts read as empty; the price map is currency code to
// price text and takes a repeated currency as a replacement.
struct PriceDimension {
    std::string unit;
    std::string description;
    std::string begin_range;
    std::map<std::string, std::string> price_per_unit;

    bool operator==(const PriceDimension&) const = default;
};

// One on-demand offer: rate code to price dimension.
struct Offer {
    std::map<std::string, PriceDimension> price_dimensions;

    bool operator==(const Offer&) const = default;
};

// A product's on-demand offers by offer term code.
using Offers = std::map<std::string, Offer>;

struct QueryProductInfo {
    std::string product_family;
    Attributes attributes;
};

struct QueryTerms {
    Offers on_demand;
};

// One PriceList item of a query reply.
struct QueryProduct {
    QueryProductInfo product;
    QueryTerms terms;
    std::string publication_date;
};

// Reads one PriceList item. A record key given twice, a value of another type than the record
// says, or text that is not one JSON document refuses it with a message naming the record; in
// the attribute, price, offer and dimension maps a repeated name replaces the earlier value.
std::expected<QueryProduct, std::string> read_query_product(std::string_view text);

// A usage tier of an on-demand price: where it begins, the USD price text unchanged, its unit
// and description.
struct Tier {
    double begin = 0;
    std::string usd;
    std::string unit;
    std::string description;

    bool operator==(const Tier&) const = default;
};

// The filter list of an entry for a region's location name: the entry's exact filters, the
// region attribute (with "Any" under `any_location`), and the to-region attribute with the
// location after it in the region list (empty when the wanted location is in no row).
std::vector<Filter> query_filters(const skus::Query& query, std::string_view location);

// Whether the attributes carry every exact pair byte for byte and end with every suffix.
bool attrs_match(const Attributes& attributes, const std::vector<Filter>& exact,
                 const std::vector<Filter>& suffixes);

// One tier per dimension that has a "USD" price.
std::vector<Tier> tiers_of(const Offers& offers);

// The tier that starts at the lowest usage, the cheapest of those; with `skip_free` only tiers
// whose price reads as a decimal above zero are considered. None for no tier.
std::optional<Tier> pick_tier(std::vector<Tier> tiers, bool skip_free);

// The price of an entry from its chosen tier.
prices::Price make_price(const skus::SkuSpec& spec, std::string_view region, const Tier& tier,
                         std::string_view as_of, prices::PriceSource source);

// Prices one AWS entry through the Price List query: a price, none when the service has no
// usable price for it, or the query's failure.
std::expected<std::optional<prices::Price>, QueryError> price_by_query(AwsQueryApi& api,
                                                                       const skus::SkuSpec& spec,
                                                                       std::string_view region,
                                                                       prices::Date today);

// The bulk offer files' base URL without a final "/": DIZAZUZAVIRU_AWS_BULK_URL, else the public
// host. Plain http only to a loopback host.
std::expected<std::string, std::string> bulk_endpoint(const env::Lookup& lookup);

// The offer file of a service: the regional one, or the whole one (every location).
std::string bulk_url(std::string_view endpoint, std::string_view service_code,
                     std::optional<std::string_view> region);

// What one entry asks of the products of an offer file.
struct Matcher {
    std::vector<Filter> filters;
    std::vector<Filter> suffixes;
};

// The state of one streaming read of an offer file. Only the products that match a matcher are
// kept, holding just the attributes the matchers name ("productFamily" always), and only the
// on-demand offers of kept products; everything else streams past unbuilt, so memory grows
// with the kept products alone.
class Bulk {
public:
    // `document_limit` bounds the bytes read of the file and `kept_limit` what is kept of it
    // (texts, and a small charge for each entry); each refusal names its limit.
    explicit Bulk(std::vector<Matcher> matchers,
                  std::uint64_t document_limit = max_offer_file_bytes,
                  std::uint64_t kept_limit = max_kept_bytes);

    // Reads the whole offer file in one pass. A read error, text that is not JSON, a value of the
    // wrong type or a limit passed is the reader's message.
    std::expected<void, std::string> read(stream::ByteStream& stream);

    const std::string& publication_date() const { return publication_date_; }
    const std::map<std::string, Attributes>& products() const { return products_; }
    const std::map<std::string, Offers>& terms() const { return terms_; }

private:
    std::vector<Matcher> matchers_;
    std::uint64_t document_limit_;
    std::uint64_t kept_limit_;
    std::vector<std::string> names_;
    std::string publication_date_;
    std::map<std::string, Attributes> products_;
    std::map<std::string, Offers> terms_;
};

// Prices entries of one service from its bulk offer file, with one request: one optional price
// per entry in order, or an error text. The region is checked before anything is fetched; the
// endpoint comes from `env` (`bulk_endpoint`).
std::expected<std::vector<std::optional<prices::Price>>, std::string>
price_by_bulk(prices::Http& http, const env::Lookup& env, std::string_view service_code,
              std::span<const skus::SkuSpec> specs, std::string_view region, prices::Date today);

} // namespace dizazuzaviru::aws_price
