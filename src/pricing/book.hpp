#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "documents/needs.hpp"
#include "pricing/aws_query.hpp"
#include "pricing/cache.hpp"
#include "pricing/prices.hpp"
#include "pricing/skus.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::book {

// The prices of one cloud and region that one advice is computed from. Building it never
// fails: a price the tool could not get is an unpriced SKU with its reason, never $0.
struct PriceBook {
    // By the wanted SKU key, ordered byte-wise. A substitute's price sits under the wanted key.
    std::map<std::string, prices::Price> prices;
    // The wanted SKUs without a price, in wanted order.
    std::vector<prices::Unpriced> unpriced;
    // Sentences for the operator, in the order they arose.
    std::vector<std::string> notices;
    prices::Provider provider = prices::Provider::aws;
    std::string region;
    // YYYY-MM-DD: today when fetched or when nothing could be had; the cache file's date else.
    std::string as_of;
    // 0 when fetched, the cache file's age when cached, none when no price could be had.
    std::optional<std::int64_t> age_days;
    // The prices come from a cache file 30 or more days old.
    bool stale = false;
    prices::PriceSource source = prices::PriceSource::query;
    // The interface that first produced the prices (for a cached book, what the file says).
    prices::PriceSource via = prices::PriceSource::query;

    // The prices first came from the AWS bulk offer files, fetched now or read from a cache the
    // bulk files filled.
    bool from_bulk() const {
        return source == prices::PriceSource::bulk
               || (source == prices::PriceSource::cache && via == prices::PriceSource::bulk);
    }

    // "prices: AWS eu-west-1 as of 2025-06-01 (cache of the Price List API)", " STALE" added
    // when stale.
    std::string banner() const;
};

// What the book needs from its caller; it borrows everything.
struct PriceService {
    prices::Http& http;
    aws_price::AwsQueryApi& aws_query;
    const cache::Cache& cache;
    prices::Date today;
    // Where the price sources' endpoint settings are read.
    const env::Lookup& env;

    // Prices the wanted SKUs from a fresh cache file or the price services, falling back on the
    // newest cache file, and stores what it fetched.
    PriceBook price_book(prices::Provider provider, const std::string& region,
                         const std::vector<skus::SkuSpec>& wanted, bool refresh) const;
};

// The longest region name taken from the needs (the longest real ones have some twenty).
inline constexpr std::size_t max_region_length = 64;

// The needs' cloud and region: both required, the cloud exactly "aws" or "azure", the region at
// most `max_region_length` bytes.
std::expected<std::pair<prices::Provider, std::string>, error::Error>
cloud_region(const needs::Needs& needs);

// The book for the needs' cloud and region and the SKUs the needs call for.
std::expected<PriceBook, error::Error> price_book(const needs::Needs& needs,
                                                  const PriceService& service, bool refresh);

} // namespace dizazuzaviru::book
