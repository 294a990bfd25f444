/*
 * Builds the price book for one cloud and region, choosing between a cache file and a fetch from
 * the price services. The free `price_book` validates the needs through `cloud_region` and hands
 * over to `PriceService::price_book`, which uses a fresh cache file if it covers the wanted SKUs,
 * else fetches, and falls back on the cache file when the fetch fails. Both routes end in a
 * `PriceBook`: `fetched_book` also writes the cache, and `cached_book` reads the same format back,
 * so what one stores about absent SKUs and substitutes must match what the other expects. A SKU
 * that gets no usable price goes into `unpriced` with a reason.
 */
#include "pricing/book.hpp"

#include "base/text.hpp"
#include "pricing/aws_price.hpp"
#include "pricing/azure_price.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace dizazuzaviru::book {
namespace {

using prices::PriceSource;
using prices::Provider;

std::string_view service_name(Provider provider) {
    return provider == Provider::aws ? "AWS Price List API" : "Azure Retail Prices API";
}

// A SKU key without its family prefix, for sentences: "ec2:m6i.large" reads "m6i.large".
std::string_view shortened(std::string_view key) {
    const auto colon = key.find(':');
    return colon == std::string_view::npos ? key : key.substr(colon + 1);
}

// For the keys ec2:m6i.large and ec2:m5.large in eu-west-1 this reads "m6i.large is not priced in
// eu-west-1; using m5.large."
std::string substitution_notice(std::string_view wanted, std::string_view region,
                                std::string_view used) {
    return fmt::format("{} is not priced in {}; using {}.", shortened(wanted), region,
                       shortened(used));
}

// For a service that did answer, but without a price. `unreachable_reason` covers the other case,
// where no answer was had, so the operator can tell the two apart.
std::string no_price_reason(Provider provider, const skus::SkuSpec& spec, std::string_view region) {
    return fmt::format("price unavailable ({} returned no price for {} in {})",
                       service_name(provider), spec.label, region);
}

// A price that came but may not be used (`prices::price_problem`), from `who`.
std::string refused_reason(std::string_view who, const skus::SkuSpec& spec, std::string_view region,
                           std::string_view problem) {
    return fmt::format("price unavailable ({} gave {} in {} {}; it was not used)", who, spec.label,
                       region, problem);
}

std::string unreachable_reason(Provider provider, std::string_view failure) {
    return fmt::format("price unavailable ({} unreachable: {})", service_name(provider), failure);
}

std::string_view source_text(PriceSource source, Provider provider) {
    switch (source) {
    case PriceSource::query:
        return provider == Provider::aws ? "Price List API" : "Retail Prices API";
    case PriceSource::bulk:
        return "Price List bulk file";
    case PriceSource::cache:
        return "cache";
    }
    // Reached only by a value outside the cases above; the function still has to return something
    // for it.
    return "";
}

// The result of one fetch: none under a key means the service answered without a price.
struct Fetched {
    // Sentences that `fetched_book` places ahead of its own notices.
    std::vector<std::string> notes;
    std::map<std::string, std::optional<prices::Price>> prices;
    // `fetch_bulk` changes this to `bulk`; the two query fetches leave it as it is.
    PriceSource source = PriceSource::query;
};

// The wanted SKUs, then each substitute once.
std::vector<skus::SkuSpec> fetch_list(const std::vector<skus::SkuSpec>& wanted) {
    // Substitutes are fetched up front, before it is known whether they are needed, so that
    // `fetched_book` can work without further requests. A substitute that is itself wanted, or
    // that two SKUs share, is added just once because `insert` reports whether the key was new.
    std::vector<skus::SkuSpec> fetch = wanted;
    std::set<std::string> keys;
    for (const auto& spec : wanted) {
        keys.insert(spec.key);
    }
    for (const auto& spec : wanted) {
        if (auto substitute = skus::substitute_spec(spec)) {
            if (keys.insert(substitute->key).second) {
                fetch.push_back(std::move(*substitute));
            }
        }
    }
    return fetch;
}

// Every SKU from the Retail Prices API; the first failure discards the whole fetch.
std::expected<Fetched, std::string> fetch_azure(prices::Http& http, const env::Lookup& env,
                                                const std::vector<skus::SkuSpec>& fetch,
                                                const std::string& region, prices::Date today) {
    Fetched fetched;
    for (const auto& spec : fetch) {
        auto answer = azure_price::price_one(http, env, spec, region, today);
        if (!answer) {
            return std::unexpected(std::move(answer.error()));
        }
        // An empty answer is stored too. It differs from a failure, which ends the fetch above,
        // and lets `fetched_book` turn to the substitute.
        fetched.prices.insert_or_assign(spec.key, std::move(*answer));
    }
    return fetched;
}

// Every SKU from the bulk offer files, one file per service and location flag; the first
// failure discards the whole fetch.
std::expected<Fetched, std::string> fetch_bulk(prices::Http& http, const env::Lookup& env,
                                               const std::vector<skus::SkuSpec>& fetch,
                                               const std::string& region, prices::Date today) {
    // The SKUs that one call to `price_by_bulk` can answer together. Grouping them avoids a
    // separate call for each SKU of the same service.
    struct Group {
        std::string service_code;
        bool any_location = false;
        std::vector<skus::SkuSpec> specs;
    };
    std::vector<Group> groups;
    for (const auto& spec : fetch) {
        const auto* query = std::get_if<skus::Query>(&spec.query);
        // A spec without an AWS query has no bulk file. Its key stays out of the result, which
        // `fetched_book` treats like an empty answer.
        if (query == nullptr) {
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.service_code == query->service_code && g.any_location == query->any_location;
        });
        if (group == groups.end()) {
            groups.push_back(Group{query->service_code, query->any_location, {}});
            // `push_back` may reallocate the vector and invalidate the iterator, so it is taken
            // anew from the end, where the group was just added.
            group = std::prev(groups.end());
        }
        group->specs.push_back(spec);
    }
    Fetched fetched;
    fetched.source = PriceSource::bulk;
    for (const auto& group : groups) {
        auto answers =
            aws_price::price_by_bulk(http, env, group.service_code, group.specs, region, today);
        if (!answers) {
            return std::unexpected(std::move(answers.error()));
        }
        // Answers are matched to specs by position. The second bound keeps a shorter answer list
        // from being read past its end; specs beyond it simply have no entry.
        for (std::size_t i = 0; i < group.specs.size() && i < answers->size(); ++i) {
            fetched.prices.insert_or_assign(group.specs[i].key, std::move((*answers)[i]));
        }
    }
    return fetched;
}

// Every SKU from the Price List query; one failed query sends every SKU to the bulk files, so
// that one book never mixes prices of two sources.
std::expected<Fetched, std::string> fetch_aws(prices::Http& http, const env::Lookup& env,
                                              aws_price::AwsQueryApi& api,
                                              const std::vector<skus::SkuSpec>& fetch,
                                              const std::string& region, prices::Date today) {
    Fetched fetched;
    for (const auto& spec : fetch) {
        auto answer = aws_price::price_by_query(api, spec, region, today);
        if (!answer) {
            // Kept as text because it is needed on both ways out: in the joint error if the bulk
            // files fail too, and in the note if they succeed.
            const auto query_error = answer.error().text();
            // Passes the full list, not just the SKUs still open, and the prices queried so far
            // are dropped. If the third of five SKUs fails, all five are priced from the bulk
            // files.
            auto bulk = fetch_bulk(http, env, fetch, region, today);
            if (!bulk) {
                return std::unexpected(fmt::format("{}; Bulk file: {}", query_error, bulk.error()));
            }
            bulk->notes.push_back(fmt::format("AWS Price List Query API not used ({}); prices "
                                              "came from the Bulk offer files.",
                                              query_error));
            return bulk;
        }
        fetched.prices.insert_or_assign(spec.key, std::move(*answer));
    }
    return fetched;
}

PriceBook empty_book(Provider provider, const std::string& region) {
    PriceBook book;
    book.provider = provider;
    book.region = region;
    return book;
}

// The book of a fetch, a substitute's price standing in for a wanted SKU without its own; the
// fetch is stored as today's cache file.
PriceBook fetched_book(Provider provider, const std::string& region,
                       const std::vector<skus::SkuSpec>& wanted, const Fetched& fetched,
                       const cache::Cache& cache, prices::Date today) {
    // Sorts each wanted SKU into one of three outcomes: a price of its own, a substitute's price,
    // or an entry in `unpriced`. The cache file is written only after that loop, from the finished
    // book, so it holds what passed the price check and not the raw fetch.
    PriceBook book = empty_book(provider, region);
    book.notices = fetched.notes;
    // Keys for which the service had no price at all. Refused prices are left out on purpose, as
    // listing them here would make `covers` count them as answered.
    std::vector<std::string> absent;
    // Returns a pointer into `fetched`, which outlives this function's use of it. A missing key
    // and an empty answer both give null.
    auto held = [&](const std::string& key) -> const prices::Price* {
        const auto found = fetched.prices.find(key);
        return (found == fetched.prices.end() || !found->second) ? nullptr : &*found->second;
    };
    // A price below zero or past the money range is never used, and never stored: the cache
    // then lacks the key, so the next run asks again instead of taking it as priced.
    auto refused = [&](const skus::SkuSpec& spec, const prices::Price* price) {
        // A null price is no problem in itself and yields false; for a real problem the reason is
        // recorded here, so callers only have to skip the SKU.
        const auto problem = price != nullptr ? prices::price_problem(*price) : std::nullopt;
        if (problem) {
            book.unpriced.push_back(
                {spec.key, refused_reason(service_name(provider), spec, region, *problem)});
        }
        return problem.has_value();
    };
    for (const auto& spec : wanted) {
        // Once the service gave a price of its own, the substitute is not considered, even if that
        // price was refused: the `continue` applies either way.
        if (const auto* own = held(spec.key)) {
            if (!refused(spec, own)) {
                book.prices.insert_or_assign(spec.key, *own);
            }
            continue;
        }
        const auto substitute = skus::substitute_spec(spec);
        const auto* stand_in = substitute ? held(substitute->key) : nullptr;
        // The refusal is recorded under the wanted SKU's key, since the substitute itself was not
        // asked for by the caller.
        if (stand_in != nullptr && refused(spec, stand_in)) {
            continue;
        }
        if (stand_in != nullptr) {
            // Works on a copy because the same substitute may stand in for several SKUs. The copy
            // takes the wanted key, and `substituted_with` keeps the real one; both go into the
            // cache, which lets `cached_book` repeat the notice later.
            prices::Price price = *stand_in;
            price.sku = spec.key;
            price.substituted_with = stand_in->sku;
            book.prices.insert_or_assign(spec.key, std::move(price));
            book.notices.push_back(substitution_notice(spec.key, region, stand_in->sku));
            continue;
        }
        // Storing the key as absent saves the next run from asking again: with a fresh cache file,
        // `covers` accepts it as answered.
        absent.push_back(spec.key);
        book.unpriced.push_back({spec.key, no_price_reason(provider, spec, region)});
    }
    cache::CacheFile stored;
    stored.provider = provider;
    stored.region = region;
    stored.retrieved = today.text();
    stored.via = std::string(prices::to_text(fetched.source));
    for (const auto& [key, price] : book.prices) {
        stored.prices.push_back(price);
    }
    stored.absent = std::move(absent);
    // A failed write costs only a notice. The prices are already in the book, and the next run can
    // fetch again.
    if (auto written = cache.store(stored); !written) {
        book.notices.push_back(fmt::format("Could not write the price cache: {}", written.error()));
    }
    book.as_of = today.text();
    book.age_days = 0;
    book.source = fetched.source;
    book.via = fetched.source;
    return book;
}

// The book of a cache file `age` days old; `failure` is why a fetch did not replace it.
PriceBook cached_book(Provider provider, const std::string& region,
                      const std::vector<skus::SkuSpec>& wanted, const cache::CacheFile& file,
                      std::int64_t age, const std::optional<std::string>& failure) {
    PriceBook book = empty_book(provider, region);
    // Ages fall into three bands: up to 6 days gives no notice, 7 to 29 a mild one, and 30 or more
    // marks the book and its prices stale. A file of 29 days is thus still not stale.
    const bool stale = age >= 30;
    if (failure) {
        book.notices.push_back(fmt::format("Could not refresh prices ({}: {}); using the prices "
                                           "cached on {}.",
                                           service_name(provider), *failure, file.retrieved));
    }
    if (stale) {
        book.notices.push_back(fmt::format(
            "Prices are {} days old, which is too old to trust. Run with --refresh-prices. "
            "Showing the old prices anyway, marked STALE.",
            age));
    } else if (age >= 7) {
        book.notices.push_back(fmt::format("Prices are {} days old. Totals may be off by a little; "
                                           "run with --refresh-prices to update.",
                                           age));
    }
    // The views borrow the strings of `file`, so the set must not outlive it.
    const std::set<std::string_view> absent(file.absent.begin(), file.absent.end());
    for (const auto& spec : wanted) {
        const auto cached = std::find_if(file.prices.begin(), file.prices.end(),
                                         [&](const prices::Price& p) { return p.sku == spec.key; });
        // Checked again on reading, because this function takes the file as it finds it. The
        // problem is tested before the price is used, so a refused price ends up in `unpriced`
        // with the cache named as its origin.
        const auto problem =
            cached != file.prices.end() ? prices::price_problem(*cached) : std::nullopt;
        if (problem) {
            book.unpriced.push_back(
                {spec.key, refused_reason(fmt::format("the price cache of {}", file.retrieved),
                                          spec, region, *problem)});
        } else if (cached != file.prices.end()) {
            prices::Price price = *cached;
            // Overwrites where the price first came from; that survives for the book as a whole in
            // `via`.
            price.source = PriceSource::cache;
            price.stale = stale;
            if (price.substituted_with) {
                book.notices.push_back(
                    substitution_notice(spec.key, region, *price.substituted_with));
            }
            book.prices.insert_or_assign(spec.key, std::move(price));
        } else if (absent.contains(spec.key)) {
            // The service had answered without a price when the file was written, so the reason is
            // the same as after a fetch, not that of an unreachable service.
            book.unpriced.push_back({spec.key, no_price_reason(provider, spec, region)});
        } else {
            book.unpriced.push_back(
                {spec.key, unreachable_reason(provider, failure ? *failure : "not in the cache")});
        }
    }
    book.as_of = file.retrieved;
    book.age_days = age;
    book.stale = stale;
    book.source = PriceSource::cache;
    // Any text other than "bulk" counts as the query interface.
    book.via = file.via == "bulk" ? PriceSource::bulk : PriceSource::query;
    return book;
}

// Whether the file answers every wanted SKU, with a price it may use or as one the service had
// none for.
bool covers(const cache::CacheFile& file, const std::vector<skus::SkuSpec>& wanted) {
    // Starts from the absent keys and adds the usable prices. A key whose price has a problem
    // stays unknown, so a single bad entry that is wanted leads to a new fetch. An empty wanted
    // list is covered by any file.
    std::set<std::string_view> known(file.absent.begin(), file.absent.end());
    for (const auto& price : file.prices) {
        if (!prices::price_problem(price)) {
            known.insert(price.sku);
        }
    }
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const skus::SkuSpec& spec) { return known.contains(spec.key); });
}

} // namespace

// For a cached book the text names the interface in `via`, since `source` would only say "cache":
// for example "prices: AWS eu-west-1 as of 2025-06-01 (cache of the Price List bulk file)".
std::string PriceBook::banner() const {
    const std::string from = source == PriceSource::cache
                                 ? fmt::format("cache of the {}", source_text(via, provider))
                                 : std::string(source_text(source, provider));
    return fmt::format("prices: {} {} as of {} ({}){}", provider == Provider::aws ? "AWS" : "Azure",
                       region, as_of, from, stale ? " STALE" : "");
}

PriceBook PriceService::price_book(Provider provider, const std::string& region,
                                   const std::vector<skus::SkuSpec>& wanted, bool refresh) const {
    const auto file = cache.load_newest(provider, region);
    // Stays empty when there is no file or its date does not parse, and an empty age rules out the
    // route that skips the fetch.
    std::optional<std::int64_t> file_age;
    if (file) {
        if (const auto date = prices::Date::parse(file->retrieved)) {
            file_age = today.day_number() - date->day_number();
        }
    }
    // A file of 6 days still serves, one of 7 leads to a fetch. The age notices in `cached_book`
    // therefore appear only after a failed fetch. The file is used whole or not at all: if one
    // wanted SKU is not covered, all of them are fetched again, so a book does not mix dates.
    if (file && file_age && *file_age <= 6 && !refresh && covers(*file, wanted)) {
        return cached_book(provider, region, wanted, *file, *file_age, std::nullopt);
    }

    const auto fetch = fetch_list(wanted);
    const auto fetched = provider == Provider::azure
                             ? fetch_azure(http, env, fetch, region, today)
                             : fetch_aws(http, env, aws_query, fetch, region, today);
    if (fetched) {
        return fetched_book(provider, region, wanted, *fetched, cache, today);
    }
    const std::string failure =
        fetched.error().empty() ? "no price source answered" : fetched.error();
    // With neither a fetch nor a file, the caller still gets a book: every wanted SKU is listed
    // with the failure as its reason, and `age_days` stays empty to show that no price was had.
    if (!file) {
        PriceBook book = empty_book(provider, region);
        for (const auto& spec : wanted) {
            book.unpriced.push_back({spec.key, unreachable_reason(provider, failure)});
        }
        book.as_of = today.text();
        return book;
    }
    // The fallback sets no limit on age or coverage. An old file is used and marked, and a SKU it
    // lacks is listed as unpriced with the fetch's failure as the reason.
    return cached_book(provider, region, wanted, *file, file_age.value_or(0), failure);
}

std::expected<std::pair<Provider, std::string>, error::Error>
cloud_region(const needs::Needs& needs) {
    // A missing cloud or region is reported as its own kind of error instead of being filled with
    // a default, since prices for the wrong place would look just as valid. Both are tested for
    // presence before either value is examined.
    if (!needs.cloud) {
        return std::unexpected(error::Error::NeverGuessed{error::Error::Field::cloud});
    }
    if (!needs.region) {
        return std::unexpected(error::Error::NeverGuessed{error::Error::Field::region});
    }
    const auto provider = prices::parse_provider(*needs.cloud);
    if (!provider) {
        return std::unexpected(error::Error::Invalid{
            "needs/v1",
            {fmt::format("cloud {} is neither aws nor azure", text::quoted(*needs.cloud))}});
    }
    // The region is repeated in every notice, reason and alternative; a region name is short,
    // so a long text here is no region and is refused before it is copied anywhere.
    if (needs.region->size() > max_region_length) {
        return std::unexpected(error::Error::Invalid{
            "needs/v1",
            {fmt::format("region {} is longer than {} characters, the most a region name may hold",
                         text::quoted(*needs.region), max_region_length)}});
    }
    return std::pair{*provider, *needs.region};
}

std::expected<PriceBook, error::Error> price_book(const needs::Needs& needs,
                                                  const PriceService& service, bool refresh) {
    // Has to come first: the provider decides which SKUs the needs translate to, and a refusal
    // here ends the call before any cache or network access.
    auto where = cloud_region(needs);
    if (!where) {
        return std::unexpected(where.error());
    }
    const auto wanted = skus::skus_for_needs(needs, where->first);
    return service.price_book(where->first, where->second, wanted, refresh);
}

} // namespace dizazuzaviru::book
