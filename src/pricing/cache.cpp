#include "pricing/cache.hpp"

#include "base/document_file.hpp"
#include "base/durable.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace dizazuzaviru::cache {
namespace {

// A region names exactly one directory level, or there is no cache for it.
bool is_one_level(std::string_view region) {
    return !region.empty() && region != "." && region != ".."
           && region.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A required text member.
std::expected<std::string, std::string> text_field(const nlohmann::json& doc, const char* key) {
    const auto found = doc.find(key);
    if (found == doc.end()) {
        return std::unexpected(fmt::format("missing field `{}`", key));
    }
    if (!found->is_string()) {
        return std::unexpected(fmt::format("`{}` is not a string", key));
    }
    return found->get<std::string>();
}

} // namespace

nlohmann::ordered_json to_json(const CacheFile& file) {
    nlohmann::ordered_json doc;
    doc["schema"] = file.schema;
    doc["provider"] = prices::to_text(file.provider);
    doc["region"] = file.region;
    doc["retrieved"] = file.retrieved;
    doc["via"] = file.via;
    doc["prices"] = nlohmann::ordered_json::array();
    for (const auto& price : file.prices) {
        doc["prices"].push_back(prices::to_json(price));
    }
    doc["absent"] = file.absent;
    return doc;
}

std::expected<CacheFile, std::string> read_cache_file(std::string_view text) {
    auto parsed = strict_json::parse(text);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    const auto& doc = *parsed;
    if (!doc.is_object()) {
        return std::unexpected(std::string("a price cache file is one JSON object"));
    }
    CacheFile file;
    auto schema = text_field(doc, "schema");
    if (!schema) {
        return std::unexpected(schema.error());
    }
    file.schema = *schema;
    auto provider = text_field(doc, "provider");
    if (!provider) {
        return std::unexpected(provider.error());
    }
    const auto cloud = prices::parse_provider(*provider);
    if (!cloud) {
        return std::unexpected(
            fmt::format("provider {} is neither aws nor azure", text::quoted(*provider)));
    }
    file.provider = *cloud;
    for (auto [key, slot] :
         {std::pair{"region", &file.region}, {"retrieved", &file.retrieved}, {"via", &file.via}}) {
        auto value = text_field(doc, key);
        if (!value) {
            return std::unexpected(value.error());
        }
        *slot = std::move(*value);
    }
    const auto list = doc.find("prices");
    if (list == doc.end() || !list->is_array()) {
        return std::unexpected(
            std::string(list == doc.end() ? "missing field `prices`" : "`prices` is not a list"));
    }
    for (const auto& item : *list) {
        auto price = prices::price_from_json(item);
        if (!price) {
            return std::unexpected(fmt::format("a price: {}", price.error()));
        }
        file.prices.push_back(std::move(*price));
    }
    if (const auto absent = doc.find("absent"); absent != doc.end()) {
        if (!absent->is_array()) {
            return std::unexpected(std::string("`absent` is not a list"));
        }
        for (const auto& key : *absent) {
            if (!key.is_string()) {
                return std::unexpected(std::string("`absent` holds a value that is not a string"));
            }
            file.absent.push_back(key.get<std::string>());
        }
    }
    return file;
}

std::filesystem::path default_dir(const env::Lookup& env) {
    std::filesystem::path base = ".";
    if (const auto home = env("HOME")) {
        base = *home;
    } else if (const auto profile = env("USERPROFILE")) {
        base = *profile;
    }
    return base / ".dizazuzaviru" / "prices";
}

std::optional<CacheFile> Cache::load_newest(prices::Provider provider,
                                            std::string_view region) const {
    if (!is_one_level(region)) {
        return std::nullopt;
    }
    const auto folder = dir_ / std::string(prices::to_text(provider)) / std::string(region);
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    std::vector<std::pair<prices::Date, std::filesystem::path>> found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        const auto& path = it->path();
        if (path.extension() != ".json") {
            continue;
        }
        const auto stem = path.stem().string();
        if (!text::is_utf8(stem)) {
            continue;
        }
        if (const auto date = prices::Date::parse(stem)) {
            found.emplace_back(*date, path);
        }
    }
    std::sort(found.begin(), found.end());
    for (auto entry = found.rbegin(); entry != found.rend(); ++entry) {
        // Through the one document reader: a named pipe or a device planted under a date's name
        // is passed over unread, and so is a file over the document limit.
        auto content = document_file::read_text(entry->second);
        if (!content || !text::is_utf8(*content)) {
            continue;
        }
        auto file = read_cache_file(*content);
        if (file && file->schema == "price-cache/v1") {
            return std::move(*file);
        }
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> Cache::store(const CacheFile& file) const {
    if (!is_one_level(file.region)) {
        return std::unexpected(fmt::format(
            "region {} is not one directory name; nothing was written", text::quoted(file.region)));
    }
    // The date becomes the file name, so only the exact YYYY-MM-DD form is taken.
    const auto date = prices::Date::parse(file.retrieved);
    if (!date || date->text() != file.retrieved) {
        return std::unexpected(
            fmt::format("retrieved date {} is not YYYY-MM-DD; nothing was written",
                        text::quoted(file.retrieved)));
    }
    const auto folder = dir_ / std::string(prices::to_text(file.provider)) / file.region;
    // The cache is the operator's own: its directories are made 0700.
    if (const auto ec = durable::make_directories(folder); ec) {
        return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
    }
    std::string body;
    try {
        body = to_json(file).dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("cannot write the price cache as JSON: {}", e.what()));
    }
    const auto target = folder / (file.retrieved + ".json");
    // A name of this process's own, so two runs storing the same day never write one file.
    const auto temporary =
        folder / fmt::format(".{}.{}.tmp", file.retrieved, static_cast<long>(::getpid()));
    const auto written = durable::replace_file(target, temporary, body, 0644);
    if (!written) {
        const std::string why = std::strerror(written.error().error);
        switch (written.error().step) {
        case durable::Failure::Step::flush:
            return std::unexpected(fmt::format("cannot flush {}: {}", temporary.string(), why));
        case durable::Failure::Step::rename:
            return std::unexpected(fmt::format("cannot rename {} to {}: {}", temporary.string(),
                                               target.string(), why));
        case durable::Failure::Step::sync_directory:
            return std::unexpected(fmt::format("cannot flush {}: {}", folder.string(), why));
        case durable::Failure::Step::open:
        case durable::Failure::Step::write:
        case durable::Failure::Step::close:
            break;
        }
        return std::unexpected(fmt::format("cannot write {}: {}", temporary.string(), why));
    }
    return target;
}

} // namespace dizazuzaviru::cache
