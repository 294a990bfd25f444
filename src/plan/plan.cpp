// Priced lines: how one billable item gets its price, and the texts lines carry.
#include "plan/plan.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::plan {
namespace {

// Totals are kept where twelve of them still fit 64 bits, so a yearly figure never overflows.
constexpr std::int64_t total_bound = std::numeric_limits<std::int64_t>::max() / 12;

// The builders below start from this line, which has neither a price nor a reason for lacking one;
// each adds what it knows.
Line bare(std::string_view resource, std::string label) {
    Line out;
    out.resource = resource;
    out.label = std::move(label);
    return out;
}

// Clearing the price along with setting the reason keeps a line from holding both, so a line
// turned down late, as in total_cents, shows no leftover amount.
void unavailable(Line& out, std::string reason, bool missing) {
    out.price.reset();
    out.unavailable = Unavailable{std::move(reason), missing};
}

// The price was not the book's own: a stand-in SKU, the bulk files, or a cache the bulk files
// filled.
bool assumed(const prices::Price& price, const book::PriceBook& book) {
    // A substituted SKU counts as assumed whatever the source, so it is tested before the source
    // is looked at.
    if (price.substituted_with) {
        return true;
    }
    switch (price.source) {
    case prices::PriceSource::bulk:
        return true;
    // A cached price does not say by itself how the cache was filled, so the book answers for it.
    case prices::PriceSource::cache:
        return book.from_bulk();
    case prices::PriceSource::query:
        return false;
    }
    return false;
}

} // namespace

std::string_view to_text(Shape shape) {
    switch (shape) {
    case Shape::a:
        return "a";
    case Shape::b:
        return "b";
    case Shape::c:
        return "c";
    }
    return "a";
}

bool Priced::from_catalogue() const {
    // These two words are the ones hand_priced and no_charge_priced write into source. A changed
    // spelling must be changed in both places, or to_json would give such lines a catalogue date.
    return source != "hand-priced" && source != "no-charge";
}

// A price is found by SKU, normalized, checked against the unit the caller counts in, and
// multiplied by the quantity. A failure at any step still returns a line, with its SKU and
// quantity kept and the reason in place of the price.
Line line(const book::PriceBook& book, std::string_view resource, std::string label,
          std::string sku, std::uint64_t quantity, std::string_view quantity_unit,
          units::Unit unit) {
    Line out = bare(resource, std::move(label));
    out.sku = sku;
    out.quantity = quantity;
    out.quantity_unit = quantity_unit;

    const auto found = book.prices.find(sku);
    if (found == book.prices.end()) {
        // The unpriced list is consulted only when the book has no price, to give its recorded
        // reason. Both ways out of this branch mark the gap as missing; the later failures, where
        // a price exists but cannot be used, do not.
        for (const auto& entry : book.unpriced) {
            if (entry.sku == sku) {
                unavailable(out, entry.reason, true);
                return out;
            }
        }
        unavailable(out, fmt::format("price unavailable ({} is not in the price book)", sku), true);
        return out;
    }
    const auto& price = found->second;
    const auto normal = units::normalize(price.unit, price.usd);
    if (!normal) {
        unavailable(out, fmt::format("price unavailable ({})", normal.error()), false);
        return out;
    }
    // The quantity is counted in the caller's unit, so multiplying it by a price for another unit
    // would give a plausible but wrong amount. The line is turned down instead.
    if (normal->unit != unit) {
        unavailable(out,
                    fmt::format("price unavailable ({} is priced per {}, not per {})", sku,
                                units::to_text(normal->unit), units::to_text(unit)),
                    false);
        return out;
    }
    const auto cents = units::monthly_cents(normal->per_unit, quantity);
    if (!cents) {
        unavailable(out,
                    fmt::format("price unavailable ({} at ${} x {} {} is beyond the advisor's "
                                "money range)",
                                sku, normal->per_unit.text(), quantity, units::to_text(unit)),
                    false);
        return out;
    }
    Priced priced;
    priced.unit_price = normal->per_unit;
    priced.unit = unit;
    // The price as quoted is kept beside the normalized one, so a reader can trace the conversion.
    priced.api_unit = price.unit;
    priced.api_price = price.usd;
    priced.source = std::string(prices::to_text(price.source));
    priced.as_of = price.as_of;
    priced.monthly_cents = *cents;
    priced.assumed_price = assumed(price, book);
    // Either mark is enough: one old price, or a book that is stale as a whole.
    priced.stale = price.stale || book.stale;
    out.price = std::move(priced);
    return out;
}

Line gap(std::string_view resource, std::string label, std::string_view reason) {
    Line out = bare(resource, std::move(label));
    unavailable(out, fmt::format("price unavailable ({})", reason), false);
    return out;
}

// The amount per month goes through the same monthly_cents step as a catalogue price, so a product
// out of range becomes a stated gap here too. No as_of is set, and to_json writes null for it.
Line hand_priced(std::string_view resource, std::string label, std::int64_t cents_each,
                 std::uint64_t quantity, std::string basis) {
    Line out = bare(resource, std::move(label));
    out.quantity = quantity;
    out.quantity_unit = "month";
    out.basis = std::move(basis);
    const units::Usd each = units::Usd::from_cents(cents_each);
    const auto cents = units::monthly_cents(each, quantity);
    if (!cents) {
        unavailable(out,
                    fmt::format("price unavailable (${} x {} month is beyond the advisor's money "
                                "range)",
                                each.text(), quantity),
                    false);
        return out;
    }
    Priced priced;
    priced.unit_price = each;
    priced.unit = units::Unit::month;
    priced.api_unit = "month";
    priced.api_price = each.text();
    priced.source = "hand-priced";
    priced.monthly_cents = *cents;
    out.price = std::move(priced);
    return out;
}

// Unlike free_line, this attaches a price record, so the JSON shows a unit, a price of "0" and a
// source.
Line no_charge_priced(std::string_view resource, std::string label, std::string basis) {
    Line out = bare(resource, std::move(label));
    out.quantity = 1;
    out.quantity_unit = "month";
    out.no_charge = true;
    out.basis = std::move(basis);
    Priced priced;
    priced.unit = units::Unit::month;
    priced.api_unit = "month";
    priced.api_price = "0";
    priced.source = "no-charge";
    out.price = std::move(priced);
    return out;
}

// With neither a price nor a reason for lacking one, the line costs 0 in to_json and is skipped by
// total_cents.
Line free_line(std::string_view resource, std::string label) {
    Line out = bare(resource, std::move(label));
    out.quantity = 1;
    out.no_charge = true;
    return out;
}

// Most keys are written on every line, with null where there is nothing to say, so readers can
// rely on them. Only "overlay", "assumed" and "basis" are left out when unset.
nlohmann::json Line::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["resource"] = std::string(resource);
    out["label"] = label;
    out["sku"] = sku ? nlohmann::json(*sku) : nlohmann::json(nullptr);
    out["quantity"] = quantity;
    out["quantity_unit"] = std::string(quantity_unit);
    if (price) {
        out["unit"] = std::string(units::to_text(price->unit));
        out["unit_price"] = price->unit_price.text();
        // The quotient is a double and may be rounded; the text in "unit_price" is the form to
        // quote.
        out["unit_price_usd"] = static_cast<double>(price->unit_price.count)
                                / static_cast<double>(units::Usd::per_dollar);
        out["api_unit"] = price->api_unit;
        out["api_price"] = price->api_price;
        const bool listed = price->from_catalogue();
        out["source"] = listed ? fmt::format("{} {}", price->source, price->as_of) : price->source;
        out["as_of"] = listed ? nlohmann::json(price->as_of) : nlohmann::json(nullptr);
        out["assumed_price"] = price->assumed_price;
        out["stale"] = price->stale;
    } else {
        for (const char* key :
             {"unit", "unit_price", "unit_price_usd", "api_unit", "api_price", "source", "as_of"}) {
            out[key] = nullptr;
        }
        out["assumed_price"] = false;
        out["stale"] = false;
    }
    if (unavailable) {
        out["monthly_cents"] = nullptr;
        out["monthly_usd"] = nullptr;
        out["unavailable"] = unavailable->reason;
        // A "missing" gap means the book has no price for the SKU; "stated" covers every other
        // reason.
        out["gap"] = unavailable->missing ? "missing" : "stated";
    } else {
        const std::int64_t cents = price ? price->monthly_cents : 0;
        out["monthly_cents"] = cents;
        out["monthly_usd"] = static_cast<double>(cents) / 100.0;
        out["unavailable"] = nullptr;
        out["gap"] = nullptr;
    }
    out["no_charge"] = no_charge;
    if (overlay) {
        out["overlay"] = *overlay;
    }
    if (assumed) {
        out["assumed"] = true;
    }
    if (basis) {
        out["basis"] = *basis;
    }
    return out;
}

// The lines are changed as well as summed: one that does not fit loses its price. Call this before
// writing the lines as JSON, or the amounts shown may not add up to the total. Which line is
// dropped depends on their order.
std::int64_t total_cents(std::vector<Line>& lines) {
    std::int64_t total = 0;
    for (auto& l : lines) {
        if (!l.price || l.unavailable) {
            continue;
        }
        const std::int64_t cents = l.price->monthly_cents;
        // The bound is moved to the other side so the test itself cannot overflow. With a bound of
        // 100 and a total of 90, an amount of 10 fits (90 <= 90) and 20 does not (90 <= 80 fails).
        // Negative amounts are held to the lower bound in the same way.
        const bool fits = cents >= 0 ? total <= total_bound - cents : total >= -total_bound - cents;
        if (!fits) {
            unavailable(l,
                        fmt::format("price unavailable ({} a month would carry the total beyond "
                                    "the advisor's money range)",
                                    units::dollars(cents)),
                        false);
            // The total stays as it was, so a smaller line further on can still be added.
            continue;
        }
        total += cents;
    }
    return total;
}

std::string said(std::string_view name, std::string_view value,
                 const std::optional<std::string>& basis) {
    // A value without a basis is credited to the user, as in "tenants = 5 (you said)".
    return fmt::format("{} = {} ({})", name, value, basis ? std::string_view(*basis) : "you said");
}

std::int64_t saturated(double whole) {
    if (std::isnan(whole)) {
        return 0;
    }
    // As a double this literal rounds up to 2^63, one past the largest result, so >= is needed:
    // converting 2^63 itself would be undefined. Values in between are cut toward zero by the
    // cast.
    if (whole >= 9223372036854775807.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (whole <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(whole);
}

std::string fmt_num(double x) {
    const double rounded = std::round(x);
    // Whole numbers, and those within 1e-9 of one, print without decimals. NaN comes this way as
    // well and prints as "0", through saturated.
    if (std::isnan(x) || std::fabs(x - rounded) < 1e-9) {
        return fmt::format("{}", saturated(rounded));
    }
    std::string out = fmt::format("{:.3f}", x);
    // 2.5 is formatted as "2.500" and cut to "2.5"; 0.0004 gives "0.000", then "0.", then "0".
    // Infinity has no point in its text and is left alone.
    if (out.find('.') != std::string::npos) {
        while (!out.empty() && out.back() == '0') {
            out.pop_back();
        }
        if (!out.empty() && out.back() == '.') {
            out.pop_back();
        }
    }
    return out;
}

// The counts are quoted from the demand, not worked out again, and the tenants suffix only
// describes a factor without applying it. The volume is shown in decimal GB (1e9 bytes), while the
// segment size is in binary MiB.
std::string put_basis(const demand::Demand& demand, bool per_tenant, std::uint64_t tenants) {
    const std::string suffix = per_tenant ? fmt::format(" x {} tenants", tenants) : "";
    return fmt::format(
        "PUTs = {} WAL segments (wal_bytes {} GB/month / 16 MiB, one per safekeeper segment) + {} "
        "layer uploads (one per ~64 MiB written, ASSUMED from K8's bucket listing) + {} lake "
        "commits per tail (one per 30 s){} per month",
        demand.wal_segments_per_month, fmt_num(demand.wal_bytes_per_month / 1e9),
        demand.layer_uploads_per_month, demand.lake_commits_per_tail_per_month, suffix);
}

} // namespace dizazuzaviru::plan
