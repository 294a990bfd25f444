#include "pricing/aws_price.hpp"

#include "base/env.hpp"
#include "base/json_stream.hpp"
#include "base/text.hpp"
#include "net/net.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::aws_price {
namespace {

using json_stream::Reader;

constexpr std::string_view azure_spec = "an Azure spec was given to the AWS client";
constexpr std::string_view a_string = "a string";

// The public host of the Price List bulk offer files.
constexpr std::string_view default_bulk_host = "https://pricing.us-east-1.amazonaws.com";

// Whether a product meets every exact pair byte for byte and every suffix. `value_of` gives the
// product's value for a filter's key (a name, or a slot of the bulk read), null when it has none.
template <typename Filters, typename ValueOf>
bool meets(const Filters& exact, const Filters& suffixes, ValueOf&& value_of) {
    for (const auto& [key, wanted] : exact) {
        const std::string* value = value_of(key);
        if (value == nullptr || *value != wanted) {
            return false;
        }
    }
    for (const auto& [key, ending] : suffixes) {
        const std::string* value = value_of(key);
        if (value == nullptr || !std::string_view(*value).ends_with(ending)) {
            return false;
        }
    }
    return true;
}

const std::string* find_value(const Attributes& attributes, const std::string& name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? nullptr : &found->second;
}

using json_stream::Member;
using json_stream::read_if;
using json_stream::read_members;
using json_stream::read_record;
using json_stream::read_text_map;

// What a read may still keep, in bytes: every text kept is charged its length and every entry
// of a map a fixed share for the entry itself, so that many empty entries cost as much as they
// really take. None (a null budget) keeps whatever the input holds; the input is then bounded
// by other means (one product's text).
class Budget {
public:
    explicit Budget(std::uint64_t limit) : limit_(limit), left_(limit) {}

    // Charges `bytes`; false (and the reader failed, naming the limit) when they are not left.
    bool spend(Reader& reader, std::uint64_t bytes) {
        if (bytes > left_) {
            return reader.fail(fmt::format("the matching products keep more than {}, the most "
                                           "one offer file may",
                                           text::size_text(limit_)));
        }
        left_ -= bytes;
        return true;
    }

private:
    std::uint64_t limit_;
    std::uint64_t left_;
};

// The share of a map entry beside its texts: the node, the key's and the value's own records.
constexpr std::uint64_t entry_bytes = 96;

bool charge(Reader& reader, Budget* budget, std::uint64_t bytes) {
    return budget == nullptr || budget->spend(reader, bytes);
}

bool read_kept_text(Reader& reader, std::string& out, Budget* budget) {
    return reader.string(out, a_string) && charge(reader, budget, out.size());
}

// An object of name to text (a repeated name replaces the earlier value).
bool read_price_map(Reader& reader, std::map<std::string, std::string>& out, Budget* budget) {
    std::string value;
    return read_members(reader, "a price map", [&](const std::string& name) {
        if (!reader.string(value, a_string)
            || !charge(reader, budget, entry_bytes + name.size() + value.size())) {
            return false;
        }
        out.insert_or_assign(name, value);
        return true;
    });
}

bool read_dimension(Reader& reader, PriceDimension& out, Budget* budget) {
    return read_record(reader, "aws_price::PriceDimension", [&](const std::string& key) {
        if (key == "unit") {
            return read_if(read_kept_text(reader, out.unit, budget));
        }
        if (key == "description") {
            return read_if(read_kept_text(reader, out.description, budget));
        }
        if (key == "beginRange") {
            return read_if(read_kept_text(reader, out.begin_range, budget));
        }
        if (key == "pricePerUnit") {
            return read_if(read_price_map(reader, out.price_per_unit, budget));
        }
        return Member::unknown;
    });
}

// An object of name to record; a repeated name replaces the earlier record.
template <typename Record, typename ReadOne>
bool read_record_map(Reader& reader, std::map<std::string, Record>& out, std::string_view expected,
                     Budget* budget, ReadOne read_one) {
    return read_members(reader, expected, [&](const std::string& name) {
        if (!charge(reader, budget, entry_bytes + name.size())) {
            return false;
        }
        Record record;
        if (!read_one(reader, record, budget)) {
            return false;
        }
        out.insert_or_assign(name, std::move(record));
        return true;
    });
}

bool read_offer(Reader& reader, Offer& out, Budget* budget) {
    return read_record(reader, "aws_price::Offer", [&](const std::string& key) {
        if (key == "priceDimensions") {
            return read_if(read_record_map(reader, out.price_dimensions, "a price dimension map",
                                           budget, read_dimension));
        }
        return Member::unknown;
    });
}

// An object of offer term code to offer; a repeated code replaces the earlier offer.
bool read_offers(Reader& reader, Offers& out, std::string_view expected, Budget* budget) {
    return read_record_map(reader, out, expected, budget, read_offer);
}

bool read_product_info(Reader& reader, QueryProductInfo& out) {
    return read_record(reader, "aws_price::QueryProductInfo", [&](const std::string& key) {
        if (key == "productFamily") {
            return read_if(reader.string(out.product_family, a_string));
        }
        if (key == "attributes") {
            return read_if(read_text_map(reader, out.attributes, "an attribute map"));
        }
        return Member::unknown;
    });
}

bool read_terms(Reader& reader, QueryTerms& out) {
    return read_record(reader, "aws_price::QueryTerms", [&](const std::string& key) {
        if (key == "OnDemand") {
            return read_if(read_offers(reader, out.on_demand, "an offer map", nullptr));
        }
        return Member::unknown;
    });
}

bool read_product(Reader& reader, QueryProduct& out) {
    return read_record(reader, "aws_price::QueryProduct",
                       [&](const std::string& key) {
                           if (key == "product") {
                               return read_if(read_product_info(reader, out.product));
                           }
                           if (key == "terms") {
                               return read_if(read_terms(reader, out.terms));
                           }
                           if (key == "publicationDate") {
                               return read_if(reader.string(out.publication_date, a_string));
                           }
                           return Member::unknown;
                       })
           && reader.finish();
}

// A number as a float reader takes it: an optional sign, digits with an exponent, "inf" or
// "nan"; none when the whole text is not one.
std::optional<double> float_of(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || end != text.data() + text.size()
        || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return std::nullopt;
    }
    return value;
}

// A price text as a plain decimal: an optional sign, digits and at most one point, at least one
// digit, no exponent, no "inf" or "nan". A price list text of any other form is no number here,
// so it can never pass as a price above zero nor sort as one.
std::optional<double> decimal_of(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with('+') || body.starts_with('-')) {
        body.remove_prefix(1);
    }
    bool digit = false;
    bool point = false;
    for (const char c : body) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) {
        return std::nullopt;
    }
    return float_of(text);
}

// A query item's product family stands beside its attributes, and a filter on
// "productFamily" means it, never an attribute of that name.
bool matches(const QueryProductInfo& product, const std::vector<Filter>& exact,
             const std::vector<Filter>& suffixes) {
    return meets(exact, suffixes, [&](const std::string& name) {
        return name == "productFamily" ? &product.product_family
                                       : find_value(product.attributes, name);
    });
}

} // namespace

std::expected<QueryProduct, std::string> read_query_product(std::string_view text) {
    json_stream::TextStream stream{std::string(text)};
    Reader reader(stream, json_stream::Limits{.text = max_text_bytes, .what = "one product"});
    QueryProduct product;
    if (!read_product(reader, product)) {
        return std::unexpected(reader.error());
    }
    return product;
}

std::vector<Filter> query_filters(const skus::Query& query, std::string_view location) {
    auto out = query.filters;
    const std::string wanted = query.any_location ? std::string("Any") : std::string(location);
    out.emplace_back(std::string(query.region_attribute), wanted);
    if (query.to_region_attribute) {
        // The region list is walked through its successor links, so its order lives in one
        // place; the location after the wanted one is the next row's.
        std::string next;
        constexpr std::string_view start = "us-east-1";
        std::string_view code = start;
        for (int step = 0; step < 64; ++step) {
            const auto successor = prices::backup_region(code);
            if (!successor) {
                break;
            }
            if (prices::aws_location(code) == std::optional<std::string_view>(wanted)) {
                next = std::string(prices::aws_location(*successor).value_or(""));
                break;
            }
            code = *successor;
            if (code == start) {
                break;
            }
        }
        out.emplace_back(std::string(*query.to_region_attribute), next);
    }
    return out;
}

bool attrs_match(const Attributes& attributes, const std::vector<Filter>& exact,
                 const std::vector<Filter>& suffixes) {
    return meets(exact, suffixes,
                 [&](const std::string& name) { return find_value(attributes, name); });
}

std::vector<Tier> tiers_of(const Offers& offers) {
    std::vector<Tier> tiers;
    for (const auto& [code, offer] : offers) {
        for (const auto& [rate, dimension] : offer.price_dimensions) {
            const auto usd = dimension.price_per_unit.find("USD");
            if (usd == dimension.price_per_unit.end()) {
                continue;
            }
            tiers.push_back(Tier{float_of(dimension.begin_range).value_or(0.0), usd->second,
                                 dimension.unit, dimension.description});
        }
    }
    return tiers;
}

std::optional<Tier> pick_tier(std::vector<Tier> tiers, bool skip_free) {
    if (skip_free) {
        std::erase_if(tiers, [](const Tier& tier) {
            const auto usd = decimal_of(tier.usd);
            return !usd || !(*usd > 0);
        });
    }
    if (tiers.empty()) {
        return std::nullopt;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(tiers.size());
    bool unordered = false;
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        const double usd = decimal_of(tiers[i].usd).value_or(nan);
        unordered = unordered || std::isnan(usd) || std::isnan(tiers[i].begin);
        keyed.emplace_back(usd, i);
    }
    auto less = [&](const std::pair<double, std::size_t>& a,
                    const std::pair<double, std::size_t>& b) {
        const double a_begin = tiers[a.second].begin;
        const double b_begin = tiers[b.second].begin;
        if (a_begin < b_begin) {
            return true;
        }
        if (b_begin < a_begin) {
            return false;
        }
        return a.first < b.first;
    };
    if (!unordered) {
        std::stable_sort(keyed.begin(), keyed.end(), less);
    } else {
        // A value that is not a number ties with everything, which no sorting algorithm may be
        // handed; a plain stable insertion sort gives a defined order all the same.
        for (std::size_t i = 1; i < keyed.size(); ++i) {
            for (std::size_t j = i; j > 0 && less(keyed[j], keyed[j - 1]); --j) {
                std::swap(keyed[j], keyed[j - 1]);
            }
        }
    }
    return std::move(tiers[keyed.front().second]);
}

prices::Price make_price(const skus::SkuSpec& spec, std::string_view region, const Tier& tier,
                         std::string_view as_of, prices::PriceSource source) {
    prices::Price price;
    price.sku = spec.key;
    price.usd = tier.usd;
    price.unit = tier.unit;
    price.description = tier.description;
    price.provider = prices::Provider::aws;
    price.region = std::string(region);
    price.as_of = std::string(as_of);
    price.source = source;
    return price;
}

std::expected<std::optional<prices::Price>, QueryError> price_by_query(AwsQueryApi& api,
                                                                       const skus::SkuSpec& spec,
                                                                       std::string_view region,
                                                                       prices::Date today) {
    const auto* query = std::get_if<skus::Query>(&spec.query);
    if (query == nullptr) {
        return std::unexpected(QueryError{QueryError::Failed{std::string(azure_spec)}});
    }
    const auto location = prices::aws_location(region);
    if (!location) {
        return std::unexpected(QueryError{
            QueryError::Failed{fmt::format("region {} has no AWS location name mapped", region)}});
    }
    const auto filters = query_filters(*query, *location);
    auto items = api.get_products(query->service_code, filters);
    if (!items) {
        return std::unexpected(std::move(items.error()));
    }
    std::string as_of = today.text();
    std::vector<Tier> pool;
    for (auto& text : *items) {
        auto product = read_query_product(text);
        // Each reply text is released once read.
        std::string().swap(text);
        if (!product) {
            return std::unexpected(QueryError{
                QueryError::Failed{fmt::format("unreadable PriceList item: {}", product.error())}});
        }
        if (!matches(product->product, query->filters, query->suffixes)) {
            continue;
        }
        if (const auto date = prices::Date::parse(product->publication_date)) {
            as_of = date->text();
        }
        auto tiers = tiers_of(product->terms.on_demand);
        std::move(tiers.begin(), tiers.end(), std::back_inserter(pool));
    }
    auto tier = pick_tier(std::move(pool), spec.skip_free);
    if (!tier) {
        return std::optional<prices::Price>();
    }
    return make_price(spec, region, *tier, as_of, prices::PriceSource::query);
}

std::expected<std::string, std::string> bulk_endpoint(const env::Lookup& lookup) {
    return net::endpoint_setting(lookup, "DIZAZUZAVIRU_AWS_BULK_URL", default_bulk_host);
}

std::string bulk_url(std::string_view endpoint, std::string_view service_code,
                     std::optional<std::string_view> region) {
    if (region) {
        return fmt::format("{}/offers/v1.0/aws/{}/current/{}/index.json", endpoint, service_code,
                           *region);
    }
    return fmt::format("{}/offers/v1.0/aws/{}/current/index.json", endpoint, service_code);
}

// ---- The offer file's streaming read ----

namespace {

// The matchers compiled to slots: each attribute a matcher names gets one slot of the product
// being read, so that testing a product needs no map; slot -1 is the product family.
struct Compiled {
    std::vector<std::pair<int, std::string>> exact;
    std::vector<std::pair<int, std::string>> suffixes;
};

class BulkReader {
public:
    BulkReader(Reader& reader, const std::vector<Matcher>& matchers,
               const std::vector<std::string>& names, std::string& publication_date,
               std::map<std::string, Attributes>& products, std::map<std::string, Offers>& terms,
               std::uint64_t kept_limit)
        : reader_(reader), names_(names), publication_date_(publication_date), products_(products),
          terms_(terms), budget_(kept_limit), values_(names.size()), present_(names.size()) {
        for (const auto& matcher : matchers) {
            Compiled compiled;
            for (const auto& [name, value] : matcher.filters) {
                compiled.exact.emplace_back(slot_of(name), value);
            }
            for (const auto& [name, value] : matcher.suffixes) {
                compiled.suffixes.emplace_back(slot_of(name), value);
            }
            compiled_.push_back(std::move(compiled));
        }
    }

    bool top() {
        return read_members(reader_, "an AWS offer index",
                            [&](const std::string& key) {
                                if (key == "products") {
                                    return products();
                                }
                                if (key == "terms") {
                                    return terms();
                                }
                                if (key == "publicationDate") {
                                    return reader_.string(publication_date_, a_string);
                                }
                                return reader_.skip();
                            })
               && reader_.finish();
    }

private:
    // The slot of a name a matcher filters on: every one but the family is in `names_`.
    int slot_of(const std::string& name) const {
        return name == "productFamily" ? -1 : wanted_slot(name);
    }

    // The slot of an attribute name, or -2 for one no matcher names.
    int wanted_slot(const std::string& name) const {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) {
                return static_cast<int>(i);
            }
        }
        return -2;
    }

    const std::string* slot_value(int slot) const {
        if (slot < 0) {
            return slot == -1 ? &family_ : nullptr;
        }
        return present_[static_cast<std::size_t>(slot)] ? &values_[static_cast<std::size_t>(slot)]
                                                        : nullptr;
    }

    bool matches_any() const {
        auto value_of = [&](int slot) { return slot_value(slot); };
        for (const auto& matcher : compiled_) {
            if (meets(matcher.exact, matcher.suffixes, value_of)) {
                return true;
            }
        }
        return false;
    }

    bool product() {
        family_.clear();
        std::fill(present_.begin(), present_.end(), false);
        return read_record(reader_, "aws_price::BulkProduct", [&](const std::string& key) {
            if (key == "productFamily") {
                return read_if(reader_.string(family_, a_string));
            }
            if (key == "attributes") {
                return read_if(attributes());
            }
            return Member::unknown;
        });
    }

    bool attributes() {
        return read_members(reader_, "an attribute map", name_, [&](const std::string& name) {
            const int slot = wanted_slot(name);
            if (slot < 0) {
                return reader_.skip_string(a_string);
            }
            const auto index = static_cast<std::size_t>(slot);
            if (!reader_.string(values_[index], a_string)) {
                return false;
            }
            present_[index] = true;
            return true;
        });
    }

    bool products() {
        return read_members(reader_, "the products map", sku_, [&](const std::string& sku) {
            if (!product()) {
                return false;
            }
            // The products object is a map: a SKU named again replaces what was read before.
            if (!matches_any()) {
                if (!products_.empty()) {
                    products_.erase(sku);
                }
                return true;
            }
            Attributes kept;
            std::uint64_t cost = entry_bytes + sku.size() + family_.size();
            for (std::size_t i = 0; i < names_.size(); ++i) {
                if (present_[i]) {
                    kept.emplace(names_[i], values_[i]);
                    cost += entry_bytes + names_[i].size() + values_[i].size();
                }
            }
            if (!budget_.spend(reader_, cost)) {
                return false;
            }
            kept.insert_or_assign("productFamily", family_);
            products_.insert_or_assign(sku, std::move(kept));
            return true;
        });
    }

    bool terms() {
        return read_members(reader_, "the terms map", [&](const std::string& kind) {
            return kind == "OnDemand" ? on_demand() : reader_.skip();
        });
    }

    bool on_demand() {
        return read_members(reader_, "the OnDemand terms map", sku_, [&](const std::string& sku) {
            if (!products_.contains(sku)) {
                return reader_.skip();
            }
            Offers offers;
            if (!budget_.spend(reader_, entry_bytes + sku.size())
                || !read_offers(reader_, offers, "an offer map", &budget_)) {
                return false;
            }
            terms_.insert_or_assign(sku, std::move(offers));
            return true;
        });
    }

    Reader& reader_;
    const std::vector<std::string>& names_;
    std::string& publication_date_;
    std::map<std::string, Attributes>& products_;
    std::map<std::string, Offers>& terms_;
    Budget budget_;
    std::vector<Compiled> compiled_;
    // The product being read: its family and the attributes the matchers name. Reused from
    // product to product so that streaming allocates nothing for products that are dropped.
    std::string family_;
    std::vector<std::string> values_;
    std::vector<bool> present_;
    std::string sku_;
    std::string name_;
};

} // namespace

Bulk::Bulk(std::vector<Matcher> matchers, std::uint64_t document_limit, std::uint64_t kept_limit)
    : matchers_(std::move(matchers)), document_limit_(document_limit), kept_limit_(kept_limit) {
    for (const auto& matcher : matchers_) {
        for (const auto* list : {&matcher.filters, &matcher.suffixes}) {
            for (const auto& [name, value] : *list) {
                if (name != "productFamily"
                    && std::find(names_.begin(), names_.end(), name) == names_.end()) {
                    names_.push_back(name);
                }
            }
        }
    }
}

std::expected<void, std::string> Bulk::read(stream::ByteStream& stream) {
    Reader reader(stream, json_stream::Limits{.text = max_text_bytes,
                                              .document = document_limit_,
                                              .what = "one offer file"});
    BulkReader bulk(reader, matchers_, names_, publication_date_, products_, terms_, kept_limit_);
    if (!bulk.top()) {
        return std::unexpected(reader.error());
    }
    return {};
}

std::expected<std::vector<std::optional<prices::Price>>, std::string>
price_by_bulk(prices::Http& http, const env::Lookup& env, std::string_view service_code,
              std::span<const skus::SkuSpec> specs, std::string_view region, prices::Date today) {
    bool whole = !specs.empty();
    for (const auto& spec : specs) {
        const auto* query = std::get_if<skus::Query>(&spec.query);
        if (query == nullptr) {
            return std::unexpected(std::string(azure_spec));
        }
        whole = whole && query->any_location;
    }
    // The region is checked before the URL is made from it: an unknown region costs no request
    // and never shapes a path.
    const auto location = prices::aws_location(region);
    if (!location) {
        return std::unexpected(fmt::format("region {} has no AWS location name mapped", region));
    }
    auto endpoint = bulk_endpoint(env);
    if (!endpoint) {
        return std::unexpected(endpoint.error());
    }
    std::vector<Matcher> matchers;
    for (const auto& spec : specs) {
        const auto& query = std::get<skus::Query>(spec.query);
        matchers.push_back(Matcher{query_filters(query, *location), query.suffixes});
    }
    auto stream = http.get(bulk_url(
        *endpoint, service_code, whole ? std::nullopt : std::optional<std::string_view>(region)));
    if (!stream) {
        return std::unexpected(stream.error());
    }
    Bulk bulk(matchers);
    if (auto read = bulk.read(**stream); !read) {
        return std::unexpected(fmt::format("unreadable offer file: {}", read.error()));
    }
    stream->reset();
    const auto date = prices::Date::parse(bulk.publication_date());
    const std::string as_of = date ? date->text() : today.text();
    std::vector<std::optional<prices::Price>> out;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        std::vector<Tier> pool;
        for (const auto& [sku, attributes] : bulk.products()) {
            if (!attrs_match(attributes, matchers[i].filters, matchers[i].suffixes)) {
                continue;
            }
            const auto offers = bulk.terms().find(sku);
            if (offers == bulk.terms().end()) {
                continue;
            }
            auto tiers = tiers_of(offers->second);
            std::move(tiers.begin(), tiers.end(), std::back_inserter(pool));
        }
        auto tier = pick_tier(std::move(pool), specs[i].skip_free);
        out.push_back(tier ? std::optional(
                          make_price(specs[i], region, *tier, as_of, prices::PriceSource::bulk))
                           : std::nullopt);
    }
    return out;
}

} // namespace dizazuzaviru::aws_price
