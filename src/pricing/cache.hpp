#pragma once

#include "base/env.hpp"
#include "pricing/prices.hpp"

#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::cache {

// One price-cache/v1 file: the prices of one fetch of one cloud and region.
struct CacheFile {
    std::string schema = "price-cache/v1";
    prices::Provider provider = prices::Provider::aws;
    std::string region;
    // YYYY-MM-DD, the day of the fetch; the file is named after it.
    std::string retrieved;
    // "query" or "bulk": the interface that answered the fetch.
    std::string via;
    // In the byte order of their keys.
    std::vector<prices::Price> prices;
    // The wanted keys the service answered without any price.
    std::vector<std::string> absent;

    bool operator==(const CacheFile&) const = default;
};

// The file's JSON form, keys in declaration order.
nlohmann::ordered_json to_json(const CacheFile& file);

// Reads a cache file's text: one JSON document, no key twice; every key but "absent" required;
// unknown keys skipped; each value of its type. The "schema" text is not judged here.
std::expected<CacheFile, std::string> read_cache_file(std::string_view text);

// HOME, else USERPROFILE, else ".", then .dizazuzaviru/prices, as the environment gives them.
// A variable set but empty counts as set.
std::filesystem::path default_dir(const env::Lookup& env);

// The price cache under one directory: <dir>/<aws|azure>/<region>/<YYYY-MM-DD>.json. It is
// not the installation store, and no schema is applied to its files.
class Cache {
public:
    explicit Cache(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }

    // The newest usable price-cache/v1 file of the cloud and region (by the date of its name),
    // or none; an unreadable file (not a regular one, over the document limit, not JSON, ...) is
    // passed over for the next older one. Never fails.
    std::optional<CacheFile> load_newest(prices::Provider provider, std::string_view region) const;

    // Writes the file into its cloud's and region's directory (made 0700 where missing),
    // atomically: a reader sees the old file or the whole new one, and the temporary file is
    // created afresh, never through what stands at its name. Gives the written path or the error
    // that stopped it.
    std::expected<std::filesystem::path, std::string> store(const CacheFile& file) const;

private:
    std::filesystem::path dir_;
};

} // namespace dizazuzaviru::cache
