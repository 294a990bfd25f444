// Price books built by hand for the advice tests, and the example cache read as a book.
#pragma once

#include "documents/needs.hpp"
#include "pricing/book.hpp"
#include "pricing/cache.hpp"
#include "pricing/prices.hpp"
#include "sizing/infer.hpp"
#include "support/tempdir.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace dizazuzaviru::testbooks {

inline prices::Price price(std::string sku, std::string usd, std::string unit,
                           prices::PriceSource source = prices::PriceSource::query) {
    prices::Price p;
    p.sku = std::move(sku);
    p.usd = std::move(usd);
    p.unit = std::move(unit);
    p.description = "test price";
    p.as_of = "2026-10-13";
    p.source = source;
    return p;
}

inline book::PriceBook empty(prices::Provider provider = prices::Provider::aws,
                             std::string region = "eu-west-1") {
    book::PriceBook b;
    b.provider = provider;
    b.region = std::move(region);
    b.as_of = "2026-10-13";
    b.age_days = 0;
    return b;
}

inline void add(book::PriceBook& b, prices::Price p) {
    p.provider = b.provider;
    p.region = b.region;
    const std::string key = p.sku;
    b.prices[key] = std::move(p);
}

inline std::string source_dir() {
    return DIZAZUZAVIRU_SOURCE_DIR;
}

// The book of the example price cache's newest file, as the cache would hand it over fresh. The
// file is read by the cache itself, so an example the tool would pass over fails here.
inline book::PriceBook from_example(prices::Provider provider, const std::string& region) {
    book::PriceBook b = empty(provider, region);
    const cache::Cache examples(std::filesystem::path(source_dir()) / "examples" / "prices");
    auto file = examples.load_newest(provider, region).value();
    b.as_of = file.retrieved;
    for (auto& p : file.prices) {
        p.source = prices::PriceSource::cache;
        const std::string key = p.sku;
        b.prices[key] = std::move(p);
    }
    b.source = prices::PriceSource::cache;
    b.via = prices::PriceSource::query;
    return b;
}

inline needs::Needs example_needs(const std::string& name) {
    const auto doc = nlohmann::json::parse(
        testkit::slurp(std::filesystem::path(source_dir()) / "examples" / name));
    return needs::Needs::from_value(doc).value();
}

} // namespace dizazuzaviru::testbooks
