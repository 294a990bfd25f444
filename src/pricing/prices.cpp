#include "pricing/prices.hpp"

#include "base/text.hpp"
#include "base/time_text.hpp"
#include "base/units.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::prices {
namespace {

struct Region {
    std::string_view code;
    std::string_view location;
};

// The order is the backup order: each region copies to the next, the last to the first.
constexpr std::array<Region, 19> region_list = {{
    {"us-east-1", "US East (N. Virginia)"},
    {"us-east-2", "US East (Ohio)"},
    {"us-west-1", "US West (N. California)"},
    {"us-west-2", "US West (Oregon)"},
    {"ca-central-1", "Canada (Central)"},
    {"eu-west-1", "EU (Ireland)"},
    {"eu-west-2", "EU (London)"},
    {"eu-west-3", "EU (Paris)"},
    {"eu-central-1", "EU (Frankfurt)"},
    {"eu-north-1", "EU (Stockholm)"},
    {"eu-south-1", "EU (Milan)"},
    {"ap-south-1", "Asia Pacific (Mumbai)"},
    {"ap-southeast-1", "Asia Pacific (Singapore)"},
    {"ap-southeast-2", "Asia Pacific (Sydney)"},
    {"ap-northeast-1", "Asia Pacific (Tokyo)"},
    {"ap-northeast-2", "Asia Pacific (Seoul)"},
    {"sa-east-1", "South America (Sao Paulo)"},
    {"me-central-1", "Middle East (UAE)"},
    {"af-south-1", "Africa (Cape Town)"},
}};

// Azure's public regions by the name its retail prices give them, the first the walk's example.
constexpr auto azure_region_list = std::to_array<std::string_view>({
    "eastus",           "eastus2",
    "westus",           "westus2",
    "westus3",          "centralus",
    "northcentralus",   "southcentralus",
    "westcentralus",    "canadacentral",
    "canadaeast",       "brazilsouth",
    "brazilsoutheast",  "mexicocentral",
    "chilecentral",     "northeurope",
    "westeurope",       "uksouth",
    "ukwest",           "francecentral",
    "francesouth",      "germanywestcentral",
    "germanynorth",     "switzerlandnorth",
    "switzerlandwest",  "norwayeast",
    "norwaywest",       "swedencentral",
    "swedensouth",      "polandcentral",
    "italynorth",       "spaincentral",
    "australiaeast",    "australiasoutheast",
    "australiacentral", "australiacentral2",
    "eastasia",         "southeastasia",
    "japaneast",        "japanwest",
    "koreacentral",     "koreasouth",
    "centralindia",     "southindia",
    "westindia",        "jioindiawest",
    "jioindiacentral",  "uaenorth",
    "uaecentral",       "southafricanorth",
    "southafricawest",  "qatarcentral",
    "israelcentral",    "newzealandnorth",
    "indonesiacentral",
});

std::optional<std::size_t> region_index(std::string_view code) {
    for (std::size_t i = 0; i < region_list.size(); ++i) {
        if (region_list[i].code == code) {
            return i;
        }
    }
    return std::nullopt;
}

// An optional "+" and one or more ASCII digits, within `limit`.
std::optional<std::uint64_t> read_number(std::string_view piece, std::uint64_t limit) {
    const auto value = text::unsigned_decimal(piece);
    if (!value || *value > limit) {
        return std::nullopt;
    }
    return value;
}

std::expected<std::string, std::string> text_member(const nlohmann::json& value,
                                                    std::string_view key) {
    const auto it = value.find(key);
    if (it == value.end()) {
        return std::unexpected(fmt::format("price has no \"{}\"", key));
    }
    if (!it->is_string()) {
        return std::unexpected(fmt::format("price \"{}\" is not text", key));
    }
    if (it->get_ref<const std::string&>().size() > max_price_text_bytes) {
        return std::unexpected(fmt::format("price \"{}\" is longer than {}, the most a price "
                                           "text may hold",
                                           key, text::size_text(max_price_text_bytes)));
    }
    return it->get<std::string>();
}

} // namespace

std::string_view to_text(Provider provider) {
    return provider == Provider::azure ? "azure" : "aws";
}

std::optional<Provider> parse_provider(std::string_view text) {
    if (text == "aws") {
        return Provider::aws;
    }
    if (text == "azure") {
        return Provider::azure;
    }
    return std::nullopt;
}

std::string_view to_text(PriceSource source) {
    switch (source) {
    case PriceSource::query:
        return "query";
    case PriceSource::bulk:
        return "bulk";
    case PriceSource::cache:
        return "cache";
    }
    return "query";
}

std::optional<PriceSource> parse_source(std::string_view text) {
    if (text == "query") {
        return PriceSource::query;
    }
    if (text == "bulk") {
        return PriceSource::bulk;
    }
    if (text == "cache") {
        return PriceSource::cache;
    }
    return std::nullopt;
}

std::optional<std::string> price_problem(const Price& price) {
    const auto normal = units::normalize(price.unit, price.usd);
    const auto amount =
        normal ? std::optional<units::Usd>(normal->per_unit) : units::Usd::parse(price.usd);
    if (!amount) {
        // A plain decimal too large for the advisor's amounts at all, such as the text of a
        // retail price of 1e30, is past the range as surely as one that fits 128 bits.
        const auto body = text::trim(price.usd);
        const auto whole = body.substr(0, body.find('.'));
        const bool digits = !whole.empty() && std::all_of(whole.begin(), whole.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '-';
        });
        if (digits && !units::Usd::parse(whole)) {
            return fmt::format("a price of {} whose total cannot fit the advisor's money range",
                               text::quoted(price.usd));
        }
        return std::nullopt;
    }
    if (amount->count < 0) {
        return fmt::format("a price below zero, {}", text::quoted(price.usd));
    }
    // The advice keeps totals where twelve of them still fit 64-bit cents; a price of which one
    // unit for a month is past that would price no line, so it is refused where it is read.
    constexpr std::int64_t bound = std::numeric_limits<std::int64_t>::max() / 12;
    const auto cents = units::monthly_cents(*amount, 1);
    if (!cents || *cents > bound) {
        return fmt::format("a price of {} whose total cannot fit the advisor's money range",
                           text::quoted(price.usd));
    }
    return std::nullopt;
}

nlohmann::ordered_json to_json(const Price& price) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sku"] = price.sku;
    out["usd"] = price.usd;
    out["unit"] = price.unit;
    out["description"] = price.description;
    out["provider"] = std::string(to_text(price.provider));
    out["region"] = price.region;
    out["as_of"] = price.as_of;
    out["source"] = std::string(to_text(price.source));
    out["stale"] = price.stale;
    if (price.substituted_with) {
        out["substituted_with"] = *price.substituted_with;
    }
    return out;
}

std::expected<Price, std::string> price_from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::unexpected(std::string("price is not an object"));
    }
    Price price;
    struct TextField {
        std::string_view key;
        std::string* into;
    };
    std::string provider;
    std::string source;
    const TextField texts[] = {{"sku", &price.sku},     {"usd", &price.usd},
                               {"unit", &price.unit},   {"description", &price.description},
                               {"provider", &provider}, {"region", &price.region},
                               {"as_of", &price.as_of}, {"source", &source}};
    for (const auto& field : texts) {
        auto text = text_member(value, field.key);
        if (!text) {
            return std::unexpected(text.error());
        }
        *field.into = std::move(*text);
    }
    const auto cloud = parse_provider(provider);
    if (!cloud) {
        return std::unexpected(
            fmt::format("price \"provider\" {} is not aws or azure", text::quoted(provider)));
    }
    price.provider = *cloud;
    const auto from = parse_source(source);
    if (!from) {
        return std::unexpected(
            fmt::format("price \"source\" {} is not query, bulk or cache", text::quoted(source)));
    }
    price.source = *from;
    if (const auto it = value.find("stale"); it != value.end()) {
        if (!it->is_boolean()) {
            return std::unexpected(std::string("price \"stale\" is not true or false"));
        }
        price.stale = it->get<bool>();
    }
    if (const auto it = value.find("substituted_with"); it != value.end() && !it->is_null()) {
        auto text = text_member(value, "substituted_with");
        if (!text) {
            return std::unexpected(text.error());
        }
        price.substituted_with = std::move(*text);
    }
    return price;
}

std::optional<Date> Date::parse(std::string_view text) {
    if (text.size() < 10) {
        return std::nullopt;
    }
    if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(0, 10);
    std::string_view pieces[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos) {
            if (i < 2) {
                return std::nullopt;
            }
            pieces[i] = rest;
        } else {
            pieces[i] = rest.substr(0, dash);
            rest.remove_prefix(dash + 1);
        }
    }
    const auto year = read_number(pieces[0], std::numeric_limits<std::int32_t>::max());
    const auto month = read_number(pieces[1], std::numeric_limits<std::uint32_t>::max());
    const auto day = read_number(pieces[2], std::numeric_limits<std::uint32_t>::max());
    if (!year || !month || !day) {
        return std::nullopt;
    }
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) {
        return std::nullopt;
    }
    return Date{static_cast<std::int32_t>(*year), static_cast<std::uint32_t>(*month),
                static_cast<std::uint32_t>(*day)};
}

namespace {

// Whole days of the system clock's duration type, and the widest day count whose midnight it
// can still hold with a day to spare.
using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
constexpr std::int64_t clock_day_limit =
    std::chrono::duration_cast<Days>(std::chrono::system_clock::duration::max()).count() - 2;

std::int64_t day_of(clock::TimePoint time) {
    return std::chrono::floor<Days>(time.time_since_epoch()).count();
}

} // namespace

Date Date::today(clock::Clock& clock) {
    return from_days(day_of(clock.now()));
}

Date price_today(clock::Clock& clock, const env::Lookup& env) {
    const auto given = env("DIZAZUZAVIRU_TODAY");
    if (!given || !text::is_utf8(*given)) {
        return Date::today(clock);
    }
    const auto date = Date::parse(*given);
    // A date too far from 1970 for the clock's type is ignored like any other unreadable value.
    if (!date || date->day_number() > clock_day_limit || date->day_number() < -clock_day_limit) {
        return Date::today(clock);
    }
    return *date;
}

Date Date::from_days(std::int64_t days) {
    // Beyond these the year no longer fits its 32 bits; the date stops at the last one that
    // does, so no conversion ever overflows.
    const std::int64_t first = Date{std::numeric_limits<std::int32_t>::min(), 1, 1}.day_number();
    const std::int64_t last = Date{std::numeric_limits<std::int32_t>::max(), 12, 31}.day_number();
    const auto date = time_text::civil_from_days(std::clamp(days, first, last));
    return Date{static_cast<std::int32_t>(date.year), date.month, date.day};
}

std::int64_t Date::day_number() const {
    return time_text::days_from_civil(year, month, day);
}

std::string Date::text() const {
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::optional<std::string_view> aws_location(std::string_view region) {
    if (const auto i = region_index(region)) {
        return region_list[*i].location;
    }
    return std::nullopt;
}

std::span<const std::string_view> azure_regions() {
    return azure_region_list;
}

bool is_azure_region(std::string_view name) {
    return std::find(azure_region_list.begin(), azure_region_list.end(), name)
           != azure_region_list.end();
}

std::optional<std::string_view> backup_region(std::string_view region) {
    if (const auto i = region_index(region)) {
        return region_list[(*i + 1) % region_list.size()].code;
    }
    return std::nullopt;
}

std::string_view host_of(std::string_view url) {
    const auto start = url.find("//");
    if (start == std::string_view::npos) {
        return url;
    }
    const auto rest = url.substr(start + 2);
    return rest.substr(0, rest.find('/'));
}

} // namespace dizazuzaviru::prices
