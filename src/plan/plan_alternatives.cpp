// One shape priced as a whole, how its cost reacts to larger inputs, and which shape to take.
#include "plan/plan.hpp"
#include "resources/resources.hpp"
#include "sizing/wake.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace dizazuzaviru::plan {
namespace {

using apply::resources::lake_capability;
using apply::resources::lake_release;
using prices::Provider;

// Prices one shape as a complete alternative, measures how its total reacts to larger inputs, and
// chooses among finished alternatives. alternative_with takes lines and demand figures from
// lines_for, totals them, counts the gaps and passes the total to sensitivity_from as its base.
// sensitivity_from calls repriced for four enlarged inputs, so one alternative runs lines_for five
// times. recommend then works from the totals, gap counts and shapes stored in the alternatives
// and does no pricing itself. The remaining helpers supply the texts and JSON parts that
// alternative_with assembles.
struct ShapeText {
    std::string_view name;
    std::string_view unlocked_by;
};

ShapeText texts(Shape shape) {
    switch (shape) {
    case Shape::a:
        return {"one VM on local disk", "K4"};
    case Shape::b:
        return {"one VM + object storage", "K8"};
    case Shape::c:
        return {"per-tenant compute across instances", "K13"};
    }
    return {"", ""};
}

// Shape a installs on both clouds, b on AWS alone and c on neither. This feeds the JSON fields but
// not recommend, which may therefore pick a shape that cannot be installed yet.
bool installable(Shape shape, Provider cloud) {
    return shape == Shape::a || (shape == Shape::b && cloud == Provider::aws);
}

std::string on_off(bool on) {
    return on ? "on" : "off";
}

// This wording ends up inside the reason text of recommend, so changing it changes the published
// document.
std::string switches_text(const infer::Resolved& r) {
    return fmt::format("backups={}, ha={}, private_networking={}, sso={}", on_off(r.backups.value),
                       on_off(r.ha.value), on_off(r.private_networking.value), on_off(r.sso.value));
}

std::string bool_text(bool value) {
    return value ? "true" : "false";
}

// The resolved needs come first, each with its basis, then the derivations. Derived results are
// printed from `d`, the demand the lines were priced from, and not recomputed here, so the
// sentences show the figures that were really priced. The formulas are plain text: a change to the
// sizing rules has to be repeated in them.
std::vector<std::string> assumptions(Shape shape, const infer::Resolved& r,
                                     const demand::Demand& d) {
    const auto& bench = demand::bench();
    std::vector<std::string> out = {
        said("tenancies", fmt::format("{}", r.tenancies.value), r.tenancies.basis),
        said("tenants", fmt::format("{}", r.tenants.value), r.tenants.basis),
        said("concurrent_users", fmt::format("{}", r.concurrent_users.value),
             r.concurrent_users.basis),
        said("query_rate", fmt_num(r.query_rate.value), r.query_rate.basis),
        said("data_gb", fmt_num(r.data_gb.value), r.data_gb.basis),
        said("growth_gb_per_month", fmt_num(r.growth_gb_per_month.value),
             r.growth_gb_per_month.basis),
        said("publication_fan_out",
             fmt::format("{} tables x {} receivers", r.publication_fan_out.value.tables,
                         r.publication_fan_out.value.receivers),
             r.publication_fan_out.basis),
        said("hours_active_per_day", fmt_num(r.hours_active_per_day.value),
             r.hours_active_per_day.basis),
        said("backups", bool_text(r.backups.value), r.backups.basis),
        said("ha", bool_text(r.ha.value), r.ha.basis),
        said("private_networking", bool_text(r.private_networking.value),
             r.private_networking.basis),
        said("sso", bool_text(r.sso.value), r.sso.basis),
        said("evaluation", bool_text(r.evaluation.value), r.evaluation.basis),
    };
    out.push_back(fmt::format("data at one year = {} + 12 x {} = {} GB (\u00a73.6: the rule is "
                              "evaluated at D + 12 x G)",
                              fmt_num(d.data_gb), fmt_num(d.growth_gb_per_month),
                              fmt_num(d.data_at_one_year_gb)));
    out.push_back(fmt::format("hot set = 20 % of {} = {} GB (20 % ASSUMED)",
                              fmt_num(d.data_at_one_year_gb), fmt_num(d.hot_set_gb)));
    out.push_back(fmt::format("writes = {} requests/s x 30 % = {}/s (30 % ASSUMED); ~{} KB "
                              "written per transaction (erp-profile c50 box write MB/s / tps); "
                              "the disk baseline covers ~1,000 writes/s",
                              fmt_num(d.query_rate), fmt_num(d.writes_per_s),
                              fmt_num(bench.kb_per_transaction)));
    // Shapes a and b run on one machine and share this sizing; shape c states its vcpu per tenant
    // further down instead.
    if (shape != Shape::c) {
        out.push_back(fmt::format("vcpu = ceil(2 + {} / {} x 1.5) = {} ({} tps per core: "
                                  "erp-profile c50 tps / CPU cores avg; 1.5 headroom ASSUMED)",
                                  fmt_num(d.query_rate), fmt_num(bench.tps_per_core), d.vcpu,
                                  fmt_num(bench.tps_per_core)));
        out.push_back(fmt::format(
            "ram = {} + {} MiB x {} awake computes + 0.25 x {} GB hot = {:.2f} GiB ({} GiB idle "
            "PSS floor; {} MiB per awake compute, sidecar design \u00a79 M3; 0.25 per hot GB from "
            "\u00a73.3, unsourced, treated as ASSUMED; a working set beyond memory costs ~{}x "
            "read throughput, oltp-floor)",
            fmt_num(bench.idle_pss_gib), fmt_num(bench.compute_mib), d.tenants,
            fmt_num(d.hot_set_gb), d.ram_gib, fmt_num(bench.idle_pss_gib),
            fmt_num(bench.compute_mib), fmt_num(bench.beyond_memory_factor)));
    }
    if (shape == Shape::a) {
        out.push_back(fmt::format("data disk = 2 x {} + 20 = {} GB (2x ASSUMED: write "
                                  "amplification and layer history)",
                                  fmt_num(d.data_at_one_year_gb), d.data_disk_gb));
        out.push_back(fmt::format("snapshots hold one full copy, {} GB (ASSUMED by K3: the page "
                                  "gives no snapshot quantity)",
                                  d.snapshot_gb));
    }
    if (shape == Shape::c) {
        out.push_back(fmt::format("vcpu per tenant = ceil(1 + {} / {} / {} x 1.5) = {} (1.5 "
                                  "headroom ASSUMED); floor m7i.large / smallest Dsv5 (8 GiB, "
                                  "page ASSUMED)",
                                  fmt_num(d.query_rate), d.tenants, fmt_num(bench.tps_per_core),
                                  d.tenant_vcpu));
    }
    if (shape != Shape::a) {
        // In shape c the cache is divided among the tenants, so the sentence gains a divisor and
        // takes the per-tenant figure. In shape b the divisor is an empty string and the whole
        // cache disk is shown.
        const bool estate = shape == Shape::c;
        out.push_back(fmt::format("cache disk = 0.5 x {}{} + 20 = {} GB",
                                  fmt_num(d.data_at_one_year_gb),
                                  estate ? fmt::format(" / {} tenants", d.tenants) : std::string(),
                                  estate ? d.tenant_cache_disk_gb : d.cache_disk_gb));
        // The factor is a literal here while the result comes from `d`, so both must agree for the
        // sentence to add up.
        out.push_back(fmt::format(
            "object storage = {} x {} = {} GB ({}x MEASURED ONCE: {}; layer compaction and GC "
            "over a month are UNMEASURED)",
            fmt_num(5.5), fmt_num(d.data_at_one_year_gb), d.object_storage_gb, fmt_num(5.5),
            "K8 run 03, 2026-10-23, 13.7 GB in the bucket for 2.5 GB on the box, 12 minutes "
            "after the write (run 01: 6.5x)"));
        out.push_back(put_basis(d, estate, d.tenants));
    }
    out.push_back(fmt::format("data out to the internet {} GB/month (ASSUMED)", data_out_gb));
    out.push_back(shape == Shape::c
                      ? fmt::format("tenant instances run hours_active_per_day; estate instances "
                                    "always on, {} hours/month",
                                    month_hours)
                      : fmt::format("always on: {} hours/month (VM auto-stop is a separate opt-in, "
                                    "not priced)",
                                    month_hours));
    return out;
}

std::vector<std::string> limits(Shape shape, Provider cloud) {
    std::vector<std::string> out;
    const bool azure = cloud == Provider::azure;
    switch (shape) {
    case Shape::a:
        out.push_back("no redundancy: losing the VM or its disk loses the database unless a "
                      "snapshot exists");
        out.push_back("vertical scaling only: a bigger instance means a stop, resize and start");
        break;
    case Shape::b:
        out.push_back("one VM: no standby; a zone loss is an outage until a new VM is created "
                      "from the bucket");
        out.push_back(fmt::format(
            "the lake lives in the bucket ({}) only on ZizizOZ {} or later; on an older version "
            "it stays on the cache disk and a replacement VM restores the PostgreSQL data, not "
            "the lake's files",
            lake_capability, lake_release));
        out.push_back("backups: bucket versioning with a lifecycle rule and a daily snapshot of "
                      "the data volume; a cross-region copy of the bucket is NOT built in 1.0.x");
        break;
    case Shape::c:
        out.push_back(wake::limit_line(cloud));
        out.push_back(wake::basis_line());
        // The wake module may have no estate sentence for a cloud; the list is then one entry
        // shorter, with no blank in its place.
        if (auto estate = wake::estate_line(cloud)) {
            out.push_back(std::move(*estate));
        }
        out.push_back("a three-zone region or nothing: three safekeepers, one per zone");
        break;
    }
    // Stands after the switch because it applies to all shapes: the monthly total leaves out the
    // system disk.
    out.push_back(azure ? "the OS disk (64 GiB Premium, the template default) is not priced"
                        : "the root EBS volume (64 GiB, the template default) is not priced");
    return out;
}

using demand::up;

// Takes the same route as alternative_with, lines_for followed by total_cents, so that a base and
// an enlarged total are comparable. total_cents may mark lines unavailable, which has no effect
// here because the lines are discarded.
std::expected<std::int64_t, error::Error>
repriced(const overlay::Overlay* overlay, Shape shape, Provider cloud, std::string_view region,
         const demand::Workload& workload, const Switches& switches, const book::PriceBook& book) {
    auto priced = lines_for(overlay, shape, cloud, region, workload, switches, book);
    if (!priced) {
        return std::unexpected(priced.error());
    }
    return total_cents(priced->lines);
}

// The sensitivity object of a shape whose total at `workload` is `base`: each input in turn is
// enlarged by a quarter and the shape re-priced.
std::expected<nlohmann::json, error::Error>
sensitivity_from(std::int64_t base, const overlay::Overlay* overlay, Shape shape, Provider cloud,
                 std::string_view region, const demand::Workload& workload,
                 const Switches& switches, const book::PriceBook& book) {
    // Holds a full copy of the workload with one field changed, so the inputs are measured one at
    // a time and their effects do not add up.
    struct Input {
        std::string_view name;
        std::string_view unit;
        double from = 0;
        double to = 0;
        demand::Workload enlarged;
    };
    std::vector<Input> inputs;
    {
        Input i{"tenants", "tenants", static_cast<double>(workload.tenants), 0, workload};
        i.enlarged.tenants = up(static_cast<double>(workload.tenants) * 1.25);
        // Tenants are a count, so 3 x 1.25 = 3.75 cannot be priced as it stands. Reading `to` back
        // from the stored value makes the text name the count that was really used.
        i.to = static_cast<double>(i.enlarged.tenants);
        inputs.push_back(i);
    }
    {
        Input i{"query_rate", "requests/s", workload.query_rate, workload.query_rate * 1.25,
                workload};
        i.enlarged.query_rate = i.to;
        inputs.push_back(i);
    }
    {
        Input i{"data_gb", "GB", workload.data_gb, workload.data_gb * 1.25, workload};
        i.enlarged.data_gb = i.to;
        inputs.push_back(i);
    }
    {
        // A growth of zero stays zero after the multiplication, so it yields a delta of zero and
        // loses to any input that raises the cost.
        Input i{"growth_gb_per_month", "GB/month", workload.growth_gb_per_month,
                workload.growth_gb_per_month * 1.25, workload};
        i.enlarged.growth_gb_per_month = i.to;
        inputs.push_back(i);
    }

    std::size_t winner = 0;
    std::int64_t best = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const auto total =
            repriced(overlay, shape, cloud, region, inputs[k].enlarged, switches, book);
        // An overlay is evaluated again at the larger figures and can refuse them, which fails the
        // whole sensitivity.
        if (!total) {
            return std::unexpected(total.error());
        }
        // Both totals lie within the range where twelve of them fit 64 bits: no overflow.
        const std::int64_t delta = *total - base;
        // The first input seeds the result, so `best` is a real delta even if none is positive.
        // The strict comparison lets the earlier input win a tie: deltas of 0, 1200, 1200 and 300
        // cents select query_rate with 1200.
        if (k == 0 || delta > best) {
            winner = k;
            best = delta;
        }
    }
    const auto& w = inputs[winner];
    const std::string from = fmt_num(w.from);
    const std::string to = fmt_num(w.to);

    nlohmann::json out = nlohmann::json::object();
    out["delta_input"] = fmt::format("+25 % ({} -> {} {})", from, to, w.unit);
    out["delta_monthly_cents"] = best;
    out["delta_monthly_usd"] = static_cast<double>(best) / 100.0;
    // Filled even when nothing moves the cost: four zero deltas leave the first input, tenants,
    // here. Readers have to check "moves_cost" before using the name.
    out["input"] = w.name;
    out["line"] = best == 0
                      ? std::string("sensitivity: no input moves this cost: tenants, query_rate, "
                                    "data_gb and growth_gb_per_month each re-priced at +25 % add "
                                    "$0.00/month.")
                      : fmt::format("sensitivity: {} moves this cost most: +25 % ({} -> {} {}) "
                                    "adds {}/month.",
                                    w.name, from, to, w.unit, units::dollars(best));
    out["moves_cost"] = best != 0;
    return out;
}

} // namespace

nlohmann::json capabilities(Shape shape, Provider cloud) {
    nlohmann::json out = nlohmann::json::array();
    if (shape != Shape::b || cloud != Provider::aws) {
        return out;
    }
    // front() is taken as the newest release, so the table must not be empty and must list the
    // newest first. "in_default_plan" below depends on that order too.
    const std::string newest = apply::resources::release_table().front().version;
    nlohmann::json one = nlohmann::json::object();
    one["in_default_plan"] = apply::resources::version_at_least(newest, lake_release);
    one["name"] = lake_capability;
    one["note"] = fmt::format("the lake warehouse in the install's bucket through the instance "
                              "role; needs ZizizOZ {} or later (plan --zizizoz-version); the "
                              "matrix's newest is {}",
                              lake_release, newest);
    one["requires_zizizoz"] = lake_release;
    out.push_back(std::move(one));
    return out;
}

std::expected<nlohmann::json, error::Error>
sensitivity_with(const overlay::Overlay* overlay, Shape shape, Provider cloud,
                 std::string_view region, const demand::Workload& workload,
                 const Switches& switches, const book::PriceBook& book) {
    // Prices the unchanged workload to get the base. alternative_with calls sensitivity_from
    // directly because it already has this total, which saves one pricing.
    const auto base = repriced(overlay, shape, cloud, region, workload, switches, book);
    if (!base) {
        return std::unexpected(base.error());
    }
    return sensitivity_from(*base, overlay, shape, cloud, region, workload, switches, book);
}

std::expected<Alternative, error::Error> alternative_with(const overlay::Overlay* overlay,
                                                          Shape shape, Provider cloud,
                                                          std::string_view region,
                                                          const infer::Resolved& resolved,
                                                          const book::PriceBook& book) {
    const auto workload = demand::workload_of(resolved);
    const auto switches = switches_of(resolved);
    auto priced = lines_for(overlay, shape, cloud, region, workload, switches, book);
    if (!priced) {
        return std::unexpected(priced.error());
    }

    Alternative alt;
    alt.shape = shape;
    // Moves out the lines but leaves priced->demand intact; the assumptions still read it further
    // down.
    alt.lines = std::move(priced->lines);
    // Has to run before the gaps are counted, since it can turn a line unavailable when the sum
    // would leave the permitted range. Counting first would miss that gap and present the
    // alternative as complete.
    alt.monthly_cents = total_cents(alt.lines);
    std::uint64_t charged = 0;
    std::vector<std::string> dates;
    for (const auto& l : alt.lines) {
        if (l.unavailable) {
            // The two counts have different consequences in recommend: a missing gap in a
            // candidate stops the recommendation, while a stated gap merely puts the alternative
            // behind complete ones.
            ++(l.unavailable->missing ? alt.missing_gaps : alt.stated_gaps);
        }
        if (!l.no_charge) {
            // Free lines stay out of this count, which is the denominator of "totals_note": ten
            // lines with three free ones and two gaps among the rest read "2 of 7 lines unpriced".
            ++charged;
        }
        // Hand-priced and no-charge lines have an empty as_of, so letting them through would put
        // an empty string among the dates.
        if (l.price && !l.unavailable && l.price->from_catalogue()) {
            dates.push_back(l.price->as_of);
        }
    }
    // std::unique removes adjacent duplicates only, hence the sort before it. Year-first dates
    // sort in time order as plain text.
    std::sort(dates.begin(), dates.end());
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());

    // The alternative's own total is the base the enlarged inputs are measured against.
    auto sensitivity = sensitivity_from(alt.monthly_cents, overlay, shape, cloud, region, workload,
                                        switches, book);
    if (!sensitivity) {
        return std::unexpected(sensitivity.error());
    }

    const auto text = texts(shape);
    const bool can_install = installable(shape, cloud);
    const std::uint64_t unpriced = alt.stated_gaps + alt.missing_gaps;
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& l : alt.lines) {
        lines.push_back(l.to_json());
    }

    nlohmann::json& j = alt.json;
    j = nlohmann::json::object();
    j["assumptions"] = assumptions(shape, resolved, priced->demand);
    j["capabilities"] = capabilities(shape, cloud);
    j["cloud"] = prices::to_text(cloud);
    // Mirrors the candidate filter in recommend, which does not read this field; a change to the
    // ha rule belongs in both places.
    j["excluded_by"] = shape != Shape::c && switches.ha
                           ? nlohmann::json("ha=on: one VM does not survive a machine or zone loss")
                           : nlohmann::json(nullptr);
    j["installable"] = can_install;
    j["limits"] = limits(shape, cloud);
    j["lines"] = std::move(lines);
    j["monthly_cents"] = alt.monthly_cents;
    j["monthly_usd"] = static_cast<double>(alt.monthly_cents) / 100.0;
    j["name"] = text.name;
    // The exact constant matters: refused_as_priced reads any other text here as a reason why the
    // alternative cannot be planned.
    j["not_installable_because"] =
        can_install ? nlohmann::json(nullptr) : nlohmann::json(not_yet_installable);
    j["partial"] = unpriced > 0;
    j["price_dates"] = dates;
    j["prices"] = book.banner();
    // A placeholder until advise has compared all alternatives and sets the final value.
    j["recommended"] = false;
    j["region"] = region;
    j["sensitivity"] = std::move(*sensitivity);
    j["shape"] = to_text(shape);
    j["totals_note"] =
        unpriced == 0 ? nlohmann::json(nullptr)
                      : nlohmann::json(fmt::format("PARTIAL: INCOMPLETE: {} of {} lines unpriced",
                                                   unpriced, charged));
    j["unlocked_by"] = text.unlocked_by;
    j["unpriced_lines"] = unpriced;
    // Cannot overflow, because total_cents keeps the monthly sum within the range where twelve of
    // them fit.
    j["yearly_cents"] = 12 * alt.monthly_cents;
    j["yearly_usd"] = static_cast<double>(12 * alt.monthly_cents) / 100.0;
    return alt;
}

// Narrows the alternatives in steps: the ha switch, then missing prices, then completeness, then a
// price band. The most durable shape left in the band wins. The candidates are pointers into
// `alternatives`, so nothing is copied.
Recommendation recommend(const std::vector<Alternative>& alternatives,
                         const infer::Resolved& resolved) {
    const std::string switches = switches_text(resolved);
    const bool ha = resolved.ha.value;
    std::vector<const Alternative*> candidates;
    for (const auto& alt : alternatives) {
        if (!ha || alt.shape == Shape::c) {
            candidates.push_back(&alt);
        }
    }
    if (candidates.empty()) {
        return {std::nullopt, fmt::format("No recommendation: no shape satisfies {}.", switches)};
    }
    // An unknown price could reverse the ranking, so one missing gap withholds the answer. Shapes
    // already excluded by ha are not examined and cannot block it.
    for (const auto* alt : candidates) {
        if (alt->missing_gaps > 0) {
            return {std::nullopt, "No recommendation: a price is missing."};
        }
    }
    std::vector<const Alternative*> pool;
    for (const auto* alt : candidates) {
        // A total with gaps looks cheaper than it is. A partial 6,000 cents must not beat a
        // complete 10,000, so complete alternatives compete among themselves when there are any.
        if (alt->stated_gaps == 0) {
            pool.push_back(alt);
        }
    }
    const bool partial = pool.empty();
    if (partial) {
        pool = candidates;
    }
    // front() is valid here: `candidates` is not empty at this point, and an empty pool has been
    // replaced by it.
    std::int64_t cheapest = pool.front()->monthly_cents;
    for (const auto* alt : pool) {
        cheapest = std::min(cheapest, alt->monthly_cents);
    }
    // The upper limit is rounded down to whole cents: 10,000 gives 10,500, and 99 gives 103 from
    // 103.95. std::max keeps the cheapest alternative inside its own band even when its total is
    // negative, so `choice` below cannot stay null.
    const std::int64_t band =
        std::max(cheapest, saturated(std::floor(static_cast<double>(cheapest) * 1.05)));

    const Alternative* choice = nullptr;
    for (const auto* alt : pool) {
        if (alt->monthly_cents > band) {
            continue;
        }
        if (choice == nullptr) {
            choice = alt;
            continue;
        }
        // Relies on the order of the Shape enumerators as durability. With a at 10,000, b at
        // 10,400 and c at 11,000 the limit is 10,500: c is skipped and b replaces a. Between two
        // entries of the same shape the cheaper one stays.
        const bool keep =
            choice->shape > alt->shape
            || (choice->shape == alt->shape && alt->monthly_cents > choice->monthly_cents);
        if (!keep) {
            choice = alt;
        }
    }

    std::string reason =
        fmt::format("cheapest shape that satisfies {} with one year of growth", switches);
    // Compares costs, not shapes: when two shapes cost the same, the more durable one is taken
    // without this remark.
    if (choice->monthly_cents != cheapest) {
        reason += fmt::format("; within 5 % of the cheapest ({}), so the more durable shape",
                              units::dollars(cheapest));
    }
    if (ha) {
        std::string letters;
        for (const auto& alt : alternatives) {
            if (alt.shape != Shape::c) {
                // The separator closes one bracket and opens the next, and the format below adds
                // the outer pair, so a and b come out as "(a), (b)".
                letters += letters.empty() ? "" : "), (";
                letters += to_text(alt.shape);
            }
        }
        if (!letters.empty()) {
            reason += fmt::format("; ({}) excluded by ha=on", letters);
        }
    }
    // `choice` has at least one stated gap here, since the pool would otherwise have held complete
    // alternatives. Missing gaps have already ended the function, so stated_gaps is the full
    // number of unpriced lines.
    if (partial) {
        reason += fmt::format("; PARTIAL total ({} line(s) unpriced): recommended only because no "
                              "complete alternative satisfies the switches",
                              choice->stated_gaps);
    }
    reason += "; (b) is the production shape for one tenant and (c) the growth path (design "
              "\u00a77.2, ruled 2026-10-27)";
    return {choice->shape, reason};
}

} // namespace dizazuzaviru::plan
