// The advice pipeline: needs and a price book in, the alternatives/v1 document out.
#include "plan/plan.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::plan {
namespace {

using prices::Provider;

// Builds the alternatives/v1 document from the needs and one price book. advise first checks that
// both speak of the same cloud and region, then infers the resolved values, reads the overlay
// through overlay_of and prices the shapes in their order. recommend has to run before the loop
// that collects the JSON objects, because that loop marks the chosen shape. The helpers at the top
// copy book and sizing figures under the document's key names. A failing step returns its error at
// once, so the caller gets a whole document or none.
nlohmann::json prices_object(const book::PriceBook& book) {
    nlohmann::json out = nlohmann::json::object();
    out["as_of"] = book.as_of;
    out["banner"] = book.banner();
    out["from_cache"] = book.source == prices::PriceSource::cache;
    out["notices"] = book.notices;
    out["provider"] = prices::to_text(book.provider);
    out["region"] = book.region;
    // The bulk test comes first, so a book that passes it reports "price-list-bulk" whatever its
    // provider; the provider then decides between the two API names. Use of the cache is told
    // separately under "from_cache".
    out["source"] = book.from_bulk()                 ? "price-list-bulk"
                    : book.provider == Provider::aws ? "price-list-api"
                                                     : "retail-prices-api";
    out["stale"] = book.stale;
    return out;
}

// The sizing figures people check the alternatives against, before any overlay.
nlohmann::json demand_object(const demand::Demand& d) {
    // The document names some figures differently from the model's fields; stored documents
    // and other programs read these names, so they stay as they are.
    nlohmann::json out = nlohmann::json::object();
    out["data_at_horizon_gb"] = d.data_at_one_year_gb;
    out["disk_a_gib"] = d.data_disk_gb;
    out["disk_cache_gib"] = d.cache_disk_gb;
    out["extra_iops"] = d.extra_iops;
    out["object_gb"] = d.object_storage_gb;
    out["ram_gib"] = d.ram_gib;
    out["tenant_vcpu"] = d.tenant_vcpu;
    out["vcpu"] = d.vcpu;
    out["writes_per_sec"] = d.writes_per_s;
    return out;
}

} // namespace

std::expected<std::optional<overlay::Overlay>, error::Error> overlay_of(const needs::Needs& needs) {
    if (!needs.overlay || needs.overlay->is_null()) {
        // Success holding an empty optional: callers must test the outer result for a refusal and
        // the inner one for presence.
        return std::optional<overlay::Overlay>{};
    }
    const nlohmann::json* answers = needs.overlay_answers ? &*needs.overlay_answers : nullptr;
    auto read = overlay::Overlay::from_value(*needs.overlay, answers);
    if (!read) {
        return std::unexpected(read.error());
    }
    return std::optional<overlay::Overlay>{std::move(*read)};
}

std::expected<nlohmann::json, error::Error> advise(const needs::Needs& needs,
                                                   const book::PriceBook& book) {
    const auto where = book::cloud_region(needs);
    if (!where) {
        return std::unexpected(where.error());
    }
    const auto& [cloud, region] = *where;
    // Without this check one document could contradict itself, since "prices" takes its region
    // from the book while the alternatives take theirs from the needs.
    if (book.provider != cloud || book.region != region) {
        return std::unexpected(
            error::Error::Invalid{"price book",
                                  {fmt::format("prices are for {} {}, the needs are for {} {}",
                                               prices::to_text(book.provider), book.region,
                                               prices::to_text(cloud), region)}});
    }
    const infer::Resolved resolved = infer::infer(needs);

    const auto read = overlay_of(needs);
    if (!read) {
        return std::unexpected(read.error());
    }
    // Points into `read`, which therefore has to stay alive and unmoved until the last use of the
    // overlay below.
    const overlay::Overlay* overlay = *read ? &**read : nullptr;

    std::vector<Alternative> alternatives;
    for (Shape shape : all_shapes) {
        auto alt = alternative_with(overlay, shape, cloud, region, resolved, book);
        if (!alt) {
            return std::unexpected(alt.error());
        }
        alternatives.push_back(std::move(*alt));
    }
    const Recommendation recommendation = recommend(alternatives, resolved);

    const demand::Workload workload = demand::workload_of(resolved);
    const demand::Demand figures = demand::demand(workload);
    // The ceiling is judged on the machine the overlay enlarges; "demand" shows the figures
    // before any overlay.
    demand::Demand enlarged = figures;
    if (overlay != nullptr) {
        overlay->adjust(enlarged, overlay::Machines::one_vm);
    }
    const auto ceiling = enlarged.over_ceiling(prices::to_text(cloud));

    bool incomplete = false;
    nlohmann::json listed = nlohmann::json::array();
    for (auto& alt : alternatives) {
        // Stated gaps do not count here. Nor does this flag follow the recommendation: with ha on,
        // a missing price in shape a sets it, yet shape c can still be recommended.
        incomplete = incomplete || alt.missing_gaps > 0;
        // The alternatives are not looked at again: their objects move into the document.
        nlohmann::json object = std::move(alt.json);
        // Replaces the false that alternative_with stored. An empty recommendation compares
        // unequal to any shape, so then no alternative is marked.
        object["recommended"] = recommendation.shape == alt.shape;
        listed.push_back(std::move(object));
    }

    nlohmann::json doc = nlohmann::json::object();
    doc["schema"] = "alternatives/v1";
    doc["needs_resolved"] = resolved.serialize();
    doc["prices"] = prices_object(book);
    doc["demand"] = demand_object(figures);
    doc["over_ceiling"] = ceiling ? nlohmann::json(*ceiling) : nlohmann::json(nullptr);
    doc["alternatives"] = std::move(listed);
    doc["recommended"] = recommendation.shape ? nlohmann::json(to_text(*recommendation.shape))
                                              : nlohmann::json(nullptr);
    doc["recommendation_reason"] = recommendation.reason;
    doc["incomplete"] = incomplete;
    if (overlay != nullptr) {
        const overlay::Inputs inputs = overlay::inputs_of(workload);
        auto description = overlay->describe(inputs);
        if (!description) {
            return std::unexpected(description.error());
        }
        doc["overlay"] = std::move(*description);
        auto answers = overlay->recorded_answers(inputs);
        if (!answers) {
            return std::unexpected(answers.error());
        }
        // Has to follow the assignment of "needs_resolved" above, which would otherwise overwrite
        // the answers. When the overlay records none, the key stays absent.
        if (*answers) {
            doc["needs_resolved"]["overlay_answers"] = std::move(**answers);
        }
    }
    return doc;
}

} // namespace dizazuzaviru::plan
