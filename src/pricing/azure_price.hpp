#pragma once

#include "base/env.hpp"
#include "pricing/prices.hpp"
#include "pricing/skus.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::azure_price {

// One retail item of a reply, the members the pricing reads. Missing texts read as empty and a
// missing tier bound as 0; an item that names no retail price has none here and is never priced.
struct Item {
    std::optional<double> retail_price;
    std::string unit_of_measure;
    std::string product_name;
    std::string sku_name;
    std::string meter_name;
    std::string arm_sku_name;
    double tier_minimum_units = 0;
    std::string type;

    bool operator==(const Item&) const = default;
};

// One reply of the retail prices API.
struct Page {
    std::vector<Item> items;
    // The next page's full URL; none (or empty) on the last page.
    std::optional<std::string> next_page_link;
};

// What one reply may hold at most: a real page is some tens of kilobytes with at most a
// thousand items, each text a few dozen characters.
inline constexpr std::size_t max_text_bytes = prices::max_text_bytes;   // any one text kept
inline constexpr std::uint64_t max_page_bytes = std::uint64_t{8} << 20; // one reply, decoded
inline constexpr std::size_t max_page_items = 10000;                    // items of one reply

// Reads one reply from its body as a stream. A member given twice, a member of another type,
// text that is not one JSON document (trailing text included), a reply past one of the limits
// above (each refusal names it) or a broken stream refuses it.
std::expected<Page, std::string> read_page(stream::ByteStream& body);

// The retail prices API's base URL without a final "/": DIZAZUZAVIRU_AZURE_PRICES_URL, else the
// public host. Plain http only to a loopback host.
std::expected<std::string, std::string> endpoint(const env::Lookup& lookup);

// The OData filter of an entry in a region, every value's quotes doubled.
std::string odata_filter(const skus::AzureFilter& filter, std::string_view region);

// The first request URL: the endpoint, the path and api-version, and the percent-encoded filter.
std::string request_url(std::string_view endpoint, const skus::AzureFilter& filter,
                        std::string_view region);

// Whether an item is a Linux pay-as-you-go one (no Windows, Spot or Low Priority, type empty or
// "Consumption").
bool is_linux_on_demand(const Item& item);

// Prices one Azure entry: a failure message, none when no item qualifies, or the price. At most
// 20 pages are read; a next-page link is followed only to the endpoint's own scheme, host and
// port, over https unless that host is loopback. Only the best item so far is kept from page to
// page. The endpoint comes from `env` (`endpoint`).
std::expected<std::optional<prices::Price>, std::string>
price_one(prices::Http& http, const env::Lookup& env, const skus::SkuSpec& spec,
          std::string_view region, prices::Date today);

} // namespace dizazuzaviru::azure_price
