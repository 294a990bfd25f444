// The advice command: needs in, three priced alternatives and a recommendation out. The only
// file it may write is the price cache, through the price book.
#include "aws/credential_chain.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "documents/needs.hpp"
#include "plan/plan.hpp"
#include "plans/plan_document.hpp"
#include "pricing/aws_query.hpp"
#include "pricing/book.hpp"
#include "pricing/cache.hpp"
#include "pricing/live_http.hpp"
#include "pricing/offline.hpp"
#include "pricing/prices.hpp"
#include "resources/resources.hpp"
#include "verbs.hpp"

#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>

namespace dizazuzaviru::cli {
namespace {

std::expected<book::PriceBook, std::string>
book_for(const needs::Needs& needs, const Advise& options, const context::Context& context,
         prices::Http& http, aws_price::AwsQueryApi& query) {
    const cache::Cache cache(options.price_cache ? *options.price_cache
                                                 : cache::default_dir(context.env));
    // One today for the whole book, taken once; DIZAZUZAVIRU_TODAY may fix it.
    const book::PriceService service{http, query, cache,
                                     prices::price_today(context.clock, context.env), context.env};
    auto book = book::price_book(needs, service, options.refresh_prices);
    if (!book) {
        return std::unexpected(book.error().message());
    }
    return std::move(*book);
}

} // namespace

std::expected<std::optional<nlohmann::json>, std::string> overlay_doc(const Advise& options) {
    if (!options.overlay) {
        return std::optional<nlohmann::json>{};
    }
    auto doc = read_json(*options.overlay);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    return std::optional<nlohmann::json>{std::move(*doc)};
}

std::expected<nlohmann::json, std::string>
advise_value(const needs::Needs& needs, const Advise& options, const context::Context& context) {
    std::optional<std::string> release;
    if (options.zizizoz_version) {
        auto row = apply::resources::artifact_named(*options.zizizoz_version);
        if (!row) {
            return std::unexpected(row.error().message());
        }
        release = row->version;
    }
    // The library reads the overlay again once it holds a price book; reading it here first
    // means an overlay it would refuse costs no price request and writes no price cache. The
    // needs' cloud and region are checked before it, as the library does.
    if (const auto where = book::cloud_region(needs); !where) {
        return std::unexpected(where.error().message());
    }
    if (const auto read = plan::overlay_of(needs); !read) {
        return std::unexpected(read.error().message());
    }

    note_missing_price_cache(options, context.env);
    std::expected<book::PriceBook, std::string> book = std::unexpected(std::string());
    if (options.offline) {
        offline::Offline offline;
        book = book_for(needs, options, context, offline, offline);
    } else {
        // Each price source is given a bounded time in all, so a service that never answers
        // cannot hold the advice.
        const auto budget = prices::source_budget_of(context.env);
        if (!budget) {
            return std::unexpected(budget.error());
        }
        prices::LiveHttp http(prices::LiveHttp::settings(), context.clock, *budget);
        // The Price List query's credential is looked up for us-east-1, once for the run.
        credential_chain::Chain chain(
            {.env = context.env, .clock = context.clock, .region = "us-east-1"});
        aws_price::SdkAwsQuery query(context.env, context.clock, chain,
                                     aws_price::SdkAwsQuery::settings(), *budget);
        book = book_for(needs, options, context, http, query);
    }
    if (!book) {
        return std::unexpected(book.error());
    }

    auto doc = plan::advise(needs, *book);
    if (!doc) {
        return std::unexpected(doc.error().message());
    }
    if (release) {
        (*doc)["zizizoz_version"] = *release;
    }
    // An alternative is offered as installable only when the planner plans it as priced (with
    // the release named above): one the plan would refuse says why instead.
    apply::mark_unplannable(*doc);
    return std::move(*doc);
}

void note_missing_price_cache(const Advise& options, const env::Lookup& env) {
    // A walk prices its needs again after every edit: the directory is named the first time.
    static std::atomic<bool> noted = false;
    if (!options.price_cache || noted.load()) {
        return;
    }
    std::error_code ec;
    if (std::filesystem::exists(*options.price_cache, ec) || ec) {
        return;
    }
    noted = true;
    const std::string where = shown(*options.price_cache, env);
    std::cerr << text::terminal_safe(
        options.offline ? fmt::format("note: the price cache {} does not exist, so --offline "
                                      "has no price to read",
                                      where)
                        : fmt::format("note: the price cache {} does not exist; no price is read "
                                      "from it, and the prices fetched are written there",
                                      where))
              << '\n'
              << std::flush;
}

std::expected<nlohmann::json, std::string>
alternatives_of(const Path& needs_file, const Advise& options, const context::Context& context) {
    auto document = read_json(needs_file);
    if (!document) {
        return std::unexpected(document.error());
    }
    auto needs = needs::Needs::from_value(*document);
    if (!needs) {
        return std::unexpected(needs.error().message());
    }
    note_unread_needs_keys(needs_file, *document, context.env);
    auto overlay = overlay_doc(options);
    if (!overlay) {
        return std::unexpected(overlay.error());
    }
    if (*overlay) {
        // The operator's overlay file replaces whatever overlay the needs file carried.
        needs->overlay = std::move(**overlay);
    }
    return advise_value(*needs, options, context);
}

Result advise(command::Advise options, const context::Context& context) {
    const Advise shared{options.overlay, options.price_cache, options.zizizoz_version,
                        options.json,    options.offline,     options.refresh_prices};
    auto alternatives = alternatives_of(options.needs, shared, context);
    if (!alternatives) {
        return std::unexpected(alternatives.error());
    }
    if (options.json) {
        return print_json(*alternatives);
    }
    return write_text(plan::render(*alternatives));
}

} // namespace dizazuzaviru::cli
