#pragma once

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/stream.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dizazuzaviru::prices {

// The two clouds; "aws" and "azure" in JSON.
enum class Provider { aws, azure };
std::string_view to_text(Provider provider);
std::optional<Provider> parse_provider(std::string_view text);

// Where a copy of a price came from; "query", "bulk" and "cache" in JSON.
enum class PriceSource { query, bulk, cache };
std::string_view to_text(PriceSource source);
std::optional<PriceSource> parse_source(std::string_view text);

// One priced SKU. `usd` is the price source's decimal text, never a number; `as_of` is
// YYYY-MM-DD. A stand-in price keeps the wanted key in `sku` and names its own in
// `substituted_with`.
struct Price {
    std::string sku;
    std::string usd;
    std::string unit;
    std::string description;
    Provider provider = Provider::aws;
    std::string region;
    std::string as_of;
    PriceSource source = PriceSource::query;
    bool stale = false;
    std::optional<std::string> substituted_with;

    bool operator==(const Price&) const = default;
};

// The longest text a price source keeps of one field of a reply (4 KiB), and the longest text
// a price may hold (16 KiB: a description joins three such fields).
inline constexpr std::size_t max_text_bytes = 4096;
inline constexpr std::size_t max_price_text_bytes = 16384;

// Why a price may not be used, as the end of a sentence ("a price below zero, \"-1.5\""), or
// none: its amount per unit (in the advisor's unit where the unit is one it knows) is below
// zero, or so large that one unit of it for a month cannot be totalled within the advisor's
// money range. A text that does not read as an amount is left to the advice, which says so.
std::optional<std::string> price_problem(const Price& price);

// The price as a price-cache object: keys in declaration order, "stale" always written,
// "substituted_with" only when set.
nlohmann::ordered_json to_json(const Price& price);

// Reads a price object (already parsed with duplicate keys refused): every key but "stale" and
// "substituted_with" is required and each value must have its type; unknown keys are skipped; a
// text longer than `max_price_text_bytes` is refused.
std::expected<Price, std::string> price_from_json(const nlohmann::json& value);

// A wanted SKU without a price, and why, in a sentence for people.
struct Unpriced {
    std::string sku;
    std::string reason;

    bool operator==(const Unpriced&) const = default;
};

// A calendar date, ordered by year, month, day.
struct Date {
    std::int32_t year = 1970;
    std::uint32_t month = 1;
    std::uint32_t day = 1;

    // The date the text begins with (its first 10 bytes, YYYY-MM-DD with optional "+" signs),
    // or none.
    static std::optional<Date> parse(std::string_view text);
    // The UTC date of the clock's reading (floor of its whole seconds over 86400, so a reading
    // before 1970 gives its own day).
    static Date today(clock::Clock& clock);
    // The proleptic Gregorian date of a day count since 1970-01-01.
    static Date from_days(std::int64_t days);

    // Days since 1970-01-01 (negative before).
    std::int64_t day_number() const;
    // YYYY-MM-DD, zero-padded.
    std::string text() const;

    auto operator<=>(const Date&) const = default;
};

// Today for the ages of prices: the date DIZAZUZAVIRU_TODAY gives when that is valid text whose
// first ten bytes read as a date (within about 290 years of 1970), otherwise the clock's own
// date (UTC), without a message. Only prices are aged against it: signatures, waits, logs and
// the state read the clock itself, so a fixed price date never skews a request's signing time.
// The variable is read here and nowhere else.
Date price_today(clock::Clock& clock, const env::Lookup& env);

// The AWS Price List location name of a region code ("EU (Ireland)"), or none.
std::optional<std::string_view> aws_location(std::string_view region);

// The Azure regions the retail prices name (their armRegionName, small letters and digits),
// "eastus" first.
std::span<const std::string_view> azure_regions();

// Whether the name is one of `azure_regions`, written exactly.
bool is_azure_region(std::string_view name);

// The region after this one in the region list (the last wraps to the first), or none.
std::optional<std::string_view> backup_region(std::string_view region);

// The host part of a URL (after the first "//", up to the next "/"), or the whole text.
std::string_view host_of(std::string_view url);

// Unsigned price downloads: the live client, or the offline replacement that fails every call.
class Http {
public:
    virtual ~Http() = default;
    // The body of a reply with a status below 400, or a failure message that names the host.
    virtual std::expected<std::unique_ptr<stream::ByteStream>, std::string>
    get(const std::string& url) = 0;
};

} // namespace dizazuzaviru::prices
