/*
 * Prices one Azure SKU entry against the Retail Prices API and turns the winning item into a
 * `Price`. `price_one` drives the rest: it takes the base URL from `endpoint`, builds the first
 * URL from the entry's filter, then loops over the pages, parsing each with `read_page` and
 * keeping the best qualifying item. The read functions share one `Reader` and return false on a
 * failure, so the error text is picked up once, in `read_page`. The configured endpoint stays the
 * reference for the whole loop: a next-page link is checked against it, not against the page that
 * named it.
 */
#include "pricing/azure_price.hpp"

#include "base/env.hpp"
#include "base/json_stream.hpp"
#include "base/text.hpp"
#include "net/net.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dizazuzaviru::azure_price {
namespace {

using json_stream::Reader;

// Has no final slash, because `request_url` appends a path that starts with one.
constexpr std::string_view default_host = "https://prices.azure.com";
constexpr std::size_t max_pages = 20;
constexpr std::string_view a_string = "a string";
constexpr std::string_view a_number = "a number";

using json_stream::Member;
using json_stream::read_if;
using json_stream::read_record;

// A JSON number as a double; a value beyond the range of one is refused, never rounded to an
// infinite or zero price.
bool read_double(Reader& reader, double& out, std::string& scratch) {
    if (!reader.number(scratch, a_number)) {
        return false;
    }
    // `from_chars` may stop before the end of the text, so the end position is checked as well as
    // the error code. A number such as 1e999 comes back as an out-of-range error and is refused
    // here.
    const auto [end, ec] = std::from_chars(scratch.data(), scratch.data() + scratch.size(), out);
    if (ec != std::errc() || end != scratch.data() + scratch.size() || !std::isfinite(out)) {
        return reader.fail(fmt::format("the number {} is out of range", scratch));
    }
    return true;
}

// Fills one item key by key: the table covers the plain texts, the two numbers are handled after
// it, and any other key is reported as unknown. The table holds pointers into `item`, so they are
// valid only for this call.
bool read_item(Reader& reader, Item& item, std::string& scratch) {
    const std::pair<std::string_view, std::string*> texts[] = {
        {"unitOfMeasure", &item.unit_of_measure},
        {"productName", &item.product_name},
        {"skuName", &item.sku_name},
        {"meterName", &item.meter_name},
        {"armSkuName", &item.arm_sku_name},
        {"type", &item.type}};
    return read_record(reader, "a retail item", [&](const std::string& key) {
        for (const auto& [name, field] : texts) {
            if (key == name) {
                return read_if(reader.string(*field, a_string));
            }
        }
        if (key == "retailPrice") {
            // The value is assigned even when the read failed. That does no harm, since the
            // failure ends the record and `read_items` then drops the item instead of storing its
            // zero.
            double value = 0;
            const bool ok = read_double(reader, value, scratch);
            item.retail_price = value;
            return read_if(ok);
        }
        if (key == "tierMinimumUnits") {
            return read_if(read_double(reader, item.tier_minimum_units, scratch));
        }
        return Member::unknown;
    });
}

bool read_items(Reader& reader, std::vector<Item>& items, std::string& scratch) {
    if (!reader.begin_array("a list of items")) {
        return false;
    }
    bool first = true;
    while (reader.element(first)) {
        // Checked before the next item is parsed: with 10000 items held, the 10001st is refused
        // unread, which bounds what one page can make the list grow to.
        if (items.size() == max_page_items) {
            return reader.fail(fmt::format("more than {} items in one page", max_page_items));
        }
        Item item;
        if (!read_item(reader, item, scratch)) {
            return false;
        }
        items.push_back(std::move(item));
    }
    // The loop also ends when the reader has failed, so its state decides between a complete list
    // and a broken one.
    return !reader.failed();
}

bool read_link(Reader& reader, std::optional<std::string>& link) {
    // Null and a string are both accepted here, so the kind has to be known before one of the two
    // reads is chosen.
    const auto kind = reader.peek();
    if (!kind) {
        return false;
    }
    if (*kind == json_stream::Kind::null) {
        link.reset();
        return reader.null("a link or null");
    }
    std::string text;
    const bool ok = reader.string(text, "a link or null");
    link = std::move(text);
    return ok;
}

bool read_page_from(Reader& reader, Page& page) {
    std::string scratch;
    return read_record(reader, "a Retail Prices page",
                       [&](const std::string& key) {
                           if (key == "Items") {
                               return read_if(read_items(reader, page.items, scratch));
                           }
                           if (key == "NextPageLink") {
                               return read_if(read_link(reader, page.next_page_link));
                           }
                           return Member::unknown;
                       })
           && reader.finish();
}

// OData writes a quote inside a string literal as two, so O'Neil becomes O''Neil. Left single, the
// quote would end the literal early and the rest of the value would be read as filter syntax.
std::string doubled_quotes(std::string_view value) {
    std::string out;
    for (const char c : value) {
        out.push_back(c);
        if (c == '\'') {
            out.push_back('\'');
        }
    }
    return out;
}

// A next page may be fetched only from the endpoint's own host, over https unless that host is
// loopback.
bool followable(std::string_view endpoint, std::string_view link) {
    const auto from = net::parse_url(endpoint);
    const auto to = net::parse_url(link);
    return from && to && net::may_follow(*from, *to);
}

} // namespace

std::expected<Page, std::string> read_page(stream::ByteStream& body) {
    Reader reader(body, json_stream::Limits{.text = max_text_bytes,
                                            .document = max_page_bytes,
                                            .what = "one Retail Prices reply"});
    Page page;
    if (!read_page_from(reader, page)) {
        return std::unexpected(reader.error());
    }
    return page;
}

std::expected<std::string, std::string> endpoint(const env::Lookup& lookup) {
    return net::endpoint_setting(lookup, "DIZAZUZAVIRU_AZURE_PRICES_URL", default_host);
}

// Joins the clauses with "and", so an item must meet them all. Service, region and price type are
// always present; the other four are added only when the entry sets them. With none set the result
// reads: serviceName eq 'X' and armRegionName eq 'westeurope' and priceType eq 'Consumption'.
std::string odata_filter(const skus::AzureFilter& filter, std::string_view region) {
    std::vector<std::string> clauses;
    auto clause = [&](std::string_view name, std::string_view value) {
        clauses.push_back(fmt::format("{} eq '{}'", name, doubled_quotes(value)));
    };
    clause("serviceName", filter.service_name);
    // A region set in the entry replaces the requested one in the query, while `price_one` still
    // labels the price with the requested region.
    clause("armRegionName",
           filter.arm_region_name ? std::string_view(*filter.arm_region_name) : region);
    clauses.emplace_back("priceType eq 'Consumption'");
    if (filter.arm_sku_name) {
        clause("armSkuName", *filter.arm_sku_name);
    }
    if (filter.product_name) {
        clause("productName", *filter.product_name);
    }
    if (filter.sku_name) {
        clause("skuName", *filter.sku_name);
    }
    if (filter.meter_name) {
        clause("meterName", *filter.meter_name);
    }
    return fmt::format("{}", fmt::join(clauses, " and "));
}

std::string request_url(std::string_view endpoint, const skus::AzureFilter& filter,
                        std::string_view region) {
    const auto base = fmt::format("{}/api/retail/prices?api-version=2023-01-01-preview", endpoint);
    // Only the filter is encoded. Its spaces, or an & inside a value, would break the query
    // string, while the & and = around it must stay as separators.
    return fmt::format("{}&$filter={}", base,
                       net::percent_encode(odata_filter(filter, region), false));
}

// Plain case-sensitive substring tests on the names. They are needed on top of the query because
// its filter has no clause for the operating system, Spot or Low Priority.
bool is_linux_on_demand(const Item& item) {
    auto has = [](const std::string& text, std::string_view part) {
        return text.find(part) != std::string::npos;
    };
    if (has(item.product_name, "Windows")) {
        return false;
    }
    if (has(item.sku_name, "Spot") || has(item.sku_name, "Low Priority")) {
        return false;
    }
    if (has(item.meter_name, "Spot") || has(item.meter_name, "Low Priority")) {
        return false;
    }
    return item.type.empty() || item.type == "Consumption";
}

std::expected<std::optional<prices::Price>, std::string>
price_one(prices::Http& http, const env::Lookup& env, const skus::SkuSpec& spec,
          std::string_view region, prices::Date today) {
    const auto* filter = std::get_if<skus::AzureFilter>(&spec.query);
    if (filter == nullptr) {
        return std::unexpected(std::string("an AWS spec was given to the Azure client"));
    }
    const auto base = endpoint(env);
    if (!base) {
        return std::unexpected(base.error());
    }
    std::string url = request_url(*base, *filter, region);
    auto qualifies = [&](const Item& item) {
        // Tested first, because the free-price test below and `better` both dereference the price
        // without asking again.
        if (!item.retail_price || !is_linux_on_demand(item)) {
            return false;
        }
        if (filter->arm_sku_name && item.arm_sku_name != std::string_view(*filter->arm_sku_name)) {
            return false;
        }
        return !spec.skip_free || *item.retail_price > 0;
    };
    // The lowest tier, then the lowest price; of equal items the first in reply order. Keeping
    // only the best so far picks what a stable sort of every item would, with one item held.
    auto better = [](const Item& a, const Item& b) {
        // The tier bound outranks the price: an item from 0 units at 0.10 beats one from 100 units
        // at 0.05, so a volume discount is not mistaken for the starting price.
        if (a.tier_minimum_units != b.tier_minimum_units) {
            return a.tier_minimum_units < b.tier_minimum_units;
        }
        return *a.retail_price < *b.retail_price;
    };
    std::optional<Item> best;
    for (std::size_t pages = 0;; ++pages) {
        // The test precedes the request, so 20 pages are fetched and a 21st is not. A chain of
        // links that loops therefore ends in an error, not in a price taken from part of the
        // pages.
        if (pages == max_pages) {
            return std::unexpected(fmt::format("more than {} pages for one SKU filter", max_pages));
        }
        auto body = http.get(url);
        if (!body) {
            return std::unexpected(body.error());
        }
        auto page = read_page(**body);
        if (!page) {
            return std::unexpected(fmt::format("unreadable Retail Prices reply: {}", page.error()));
        }
        for (auto& item : page->items) {
            // Moving the item out is fine, as the page's list is not read again and the link is a
            // separate member.
            if (qualifies(item) && (!best || better(item, *best))) {
                best = std::move(item);
            }
        }
        if (!page->next_page_link || page->next_page_link->empty()) {
            break;
        }
        // Following a link anywhere else would let a reply send the tool to any host; the items
        // gathered so far are not a whole answer either, so the entry fails.
        if (!followable(*base, *page->next_page_link)) {
            return std::unexpected(fmt::format(
                "the Retail Prices reply names a next page {} off {}; it was not followed",
                text::quoted(*page->next_page_link), prices::host_of(*base)));
        }
        url = *page->next_page_link;
    }
    // An empty success, not an error: the service answered but nothing qualified. The caller can
    // then try a substitute instead of discarding the whole fetch.
    if (!best) {
        return std::optional<prices::Price>();
    }
    const Item& chosen = *best;
    prices::Price price;
    // The price carries the entry's key, not an Azure name, since the book and its cache look
    // prices up by that key.
    price.sku = spec.key;
    price.usd = text::shortest(*chosen.retail_price);
    price.unit = chosen.unit_of_measure;
    price.description =
        fmt::format("{} / {} / {}", chosen.product_name, chosen.sku_name, chosen.meter_name);
    price.provider = prices::Provider::azure;
    price.region = std::string(region);
    price.as_of = today.text();
    price.source = prices::PriceSource::query;
    return price;
}

} // namespace dizazuzaviru::azure_price
