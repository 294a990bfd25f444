#pragma once

#include "base/error.hpp"
#include "base/units.hpp"
#include "documents/needs.hpp"
#include "overlay/overlay.hpp"
#include "pricing/book.hpp"
#include "pricing/prices.hpp"
#include "sizing/demand.hpp"
#include "sizing/infer.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::plan {

// A month of running, in hours: what an always-on machine bills.
inline constexpr std::uint64_t month_hours = 730;
// What an installation sends to the internet a month, ASSUMED.
inline constexpr std::uint64_t data_out_gb = 20;

// The three deployment shapes, in their order, which is also their order of durability.
enum class Shape { a, b, c };
// "a", "b", "c".
std::string_view to_text(Shape shape);
// The three shapes in order.
inline constexpr Shape all_shapes[] = {Shape::a, Shape::b, Shape::c};
// The "not_installable_because" of a shape this release does not install yet (its job in
// "unlocked_by" does); any other text there says why this alternative cannot be planned.
inline constexpr std::string_view not_yet_installable = "NOT YET INSTALLABLE";
// Whether an alternative of alternatives/v1 is priced but refused by the planner as priced: not
// installable, with a reason there other than `not_yet_installable`.
bool refused_as_priced(const nlohmann::json& alternative);

// How a priced line got its price.
struct Priced {
    // The exact price of one unit of `unit`.
    units::Usd unit_price;
    units::Unit unit = units::Unit::hour;
    // The price service's own unit and price texts ("month" and the unit price for hand-priced
    // lines, "month" and "0" for no-charge ones).
    std::string api_unit;
    std::string api_price;
    // "query", "bulk", "cache", "hand-priced" or "no-charge".
    std::string source;
    // YYYY-MM-DD for catalogue prices, empty otherwise.
    std::string as_of;
    // unit_price x quantity in whole cents, halves away from zero.
    std::int64_t monthly_cents = 0;
    // Another SKU's price stands in, or the price comes from the bulk files.
    bool assumed_price = false;
    bool stale = false;

    // Whether a price list priced it ("query", "bulk" or "cache"), not the overlay's own figure.
    bool from_catalogue() const;

    bool operator==(const Priced&) const = default;
};

// Why a line has no price. `missing`: the book has no usable entry at all (gap "missing");
// otherwise the gap is a stated one.
struct Unavailable {
    std::string reason;
    bool missing = false;

    bool operator==(const Unavailable&) const = default;
};

// One billable item of an alternative. It has at most one of `price` and `unavailable`.
struct Line {
    // A constant name of the program ("ec2-instance", "ebs-gp3", ...) by which planning binds
    // the line to the step that realises it.
    std::string_view resource;
    std::string label;
    // The price-book key; absent on gap, no-charge and hand-priced lines.
    std::optional<std::string> sku;
    std::uint64_t quantity = 0;
    // "hours", "GB", "IOPS", "MiB/s", "requests", "disk-months", "LCU-hours", "month", "zone"
    // or "".
    std::string_view quantity_unit;
    std::optional<Priced> price;
    std::optional<Unavailable> unavailable;
    // The id of the overlay resource that added the line.
    std::optional<std::string> overlay;
    std::optional<std::string> basis;
    bool no_charge = false;
    // The line's figures are assumed, not measured.
    bool assumed = false;

    // The priced-line object of alternatives/v1 (a generic object: keys sorted).
    nlohmann::json to_json() const;

    bool operator==(const Line&) const = default;
};

// A line priced from the book under `sku`, billed in `unit`. Never fails: a price it cannot
// use, or an amount beyond the money range, makes the line unavailable with its reason.
Line line(const book::PriceBook& book, std::string_view resource, std::string label,
          std::string sku, std::uint64_t quantity, std::string_view quantity_unit,
          units::Unit unit);
// A line no catalogue SKU prices: unavailable with "price unavailable ({reason})", gap stated.
Line gap(std::string_view resource, std::string label, std::string_view reason);
// A line whose price the overlay states, `cents_each` a month per unit.
Line hand_priced(std::string_view resource, std::string label, std::int64_t cents_each,
                 std::uint64_t quantity, std::string basis);
// A free overlay item with a zero price.
Line no_charge_priced(std::string_view resource, std::string label, std::string basis);
// A free item without a price (a security group, an instance profile): counts 0, is no gap.
Line free_line(std::string_view resource, std::string label);

// "{name} = {value} (you said)", or "({basis})" in place of "you said" for an inferred value.
std::string said(std::string_view name, std::string_view value,
                 const std::optional<std::string>& basis);
// A number for people: a whole number when within 1e-9 of one (clamped to 64 bits, NaN as 0),
// else three decimals with trailing zeros and point removed.
std::string fmt_num(double x);
// A whole-valued figure as a signed 64-bit count, saturating at either end; NaN gives 0.
std::int64_t saturated(double whole);
// The basis sentence of the object-store write lines; per tenant adds " x {tenants} tenants".
std::string put_basis(const demand::Demand& demand, bool per_tenant, std::uint64_t tenants);

// One candidate instance size.
struct Size {
    std::string name;
    std::uint64_t vcpu = 0;
    std::uint64_t ram = 0;

    bool operator==(const Size&) const = default;
};

// The first size of the advisor's families that holds the need and whose SKU the book prices;
// the first that holds it when the book prices none; none when nothing holds it.
std::optional<Size> pick_instance(prices::Provider cloud, std::uint64_t vcpu, bool burstable,
                                  const book::PriceBook& book, double ram);
// The instance line of the size `pick_instance` chooses, `count` instances of `hours` each;
// a gap when nothing fits. `suffix` is a constant such as " per tenant".
Line instance_line(const book::PriceBook& book, prices::Provider cloud, std::uint64_t vcpu,
                   double ram, bool burstable, std::uint64_t count, std::uint64_t hours,
                   std::string_view suffix);
// `count` disks of the smallest Premium SSD tier that holds `size` GiB; a gap above the largest.
Line premium_disk_line(const book::PriceBook& book, std::string_view resource,
                       std::string_view label, std::uint64_t size, std::uint64_t count);

// The operator's switches, as resolved.
struct Switches {
    double hours_active_per_day = 24.0;
    bool backups = false;
    bool ha = false;
    bool private_networking = false;
    bool sso = false;
    bool evaluation = false;
};

// The switches of resolved needs.
Switches switches_of(const infer::Resolved& resolved);

// The lines of one shape on one cloud, in their fixed order. Never fails.
std::vector<Line> lines(Shape shape, prices::Provider cloud, std::string_view region,
                        const demand::Demand& demand, const Switches& switches,
                        const book::PriceBook& book);
// The bucket's non-current versions and its cross-region copy (shapes b and c with backups).
std::vector<Line> backups_bucket_lines(const book::PriceBook& book, prices::Provider cloud,
                                       std::string_view region, const demand::Demand& demand);

// An overlay's own lines for one shape on one cloud, each carrying its row's id, in row order:
// Route 53 and ACM lines for its ingress, object storage, hand-priced items, and free lines
// for its post-install steps and instance shares; what cannot be priced is a gap. Fails when
// an answer or a storage quantity is refused.
std::expected<std::vector<Line>, error::Error> overlay_lines(const overlay::Overlay& overlay,
                                                             Shape shape, prices::Provider cloud,
                                                             const demand::Workload& workload,
                                                             const book::PriceBook& book);

// A shape's lines with the demand figures they were priced from.
struct ShapeLines {
    std::vector<Line> lines;
    demand::Demand demand;
};

// Sizes the workload, lets an overlay enlarge the figures and add its lines after the
// catalogue's, and prices the shape. A null overlay is no overlay. Fails only on an overlay's
// failure.
std::expected<ShapeLines, error::Error> lines_for(const overlay::Overlay* overlay, Shape shape,
                                                  prices::Provider cloud, std::string_view region,
                                                  const demand::Workload& workload,
                                                  const Switches& switches,
                                                  const book::PriceBook& book);

// The sum of the cents of the lines that have a price. A line whose cents would carry the
// total out of the range in which a yearly total still fits becomes unavailable (gap stated).
std::int64_t total_cents(std::vector<Line>& lines);

// One shape priced as a whole.
struct Alternative {
    std::vector<Line> lines;
    // The alternative's object of alternatives/v1, "recommended" false.
    nlohmann::json json;
    std::int64_t monthly_cents = 0;
    std::uint64_t stated_gaps = 0;
    std::uint64_t missing_gaps = 0;
    Shape shape = Shape::a;
};

// Prices one shape for the resolved needs; fails only on an overlay's failure.
std::expected<Alternative, error::Error> alternative_with(const overlay::Overlay* overlay,
                                                          Shape shape, prices::Provider cloud,
                                                          std::string_view region,
                                                          const infer::Resolved& resolved,
                                                          const book::PriceBook& book);

// What the shape's installation can carry: the lake in the bucket for shape b on AWS, else [].
nlohmann::json capabilities(Shape shape, prices::Provider cloud);

// Which input moves the shape's monthly cost most when it grows by a quarter (five re-pricings).
std::expected<nlohmann::json, error::Error>
sensitivity_with(const overlay::Overlay* overlay, Shape shape, prices::Provider cloud,
                 std::string_view region, const demand::Workload& workload,
                 const Switches& switches, const book::PriceBook& book);

// The recommended shape, or none, and the reason, always.
struct Recommendation {
    std::optional<Shape> shape;
    std::string reason;

    bool operator==(const Recommendation&) const = default;
};

// The cheapest complete alternative, or a more durable one within 5 % of it; under ha only
// shape c; nothing while a candidate has a missing price. Never fails.
Recommendation recommend(const std::vector<Alternative>& alternatives,
                         const infer::Resolved& resolved);

// The overlay the needs carry, read with their overlay_answers; none when "overlay" is absent
// or null. Refused as the overlay reader refuses it.
std::expected<std::optional<overlay::Overlay>, error::Error> overlay_of(const needs::Needs& needs);

// The alternatives/v1 document of the needs, priced from the book of the needs' cloud and
// region (keys sorted at every depth), with the needs' overlay folded into every alternative
// and described under "overlay". Writes nothing.
std::expected<nlohmann::json, error::Error> advise(const needs::Needs& needs,
                                                   const book::PriceBook& book);

// The advice text of an alternatives/v1 document, read leniently; cannot fail.
std::string render(const nlohmann::json& document);
// The text wrapped at 78 bytes, the first line after `prefix`, the others after four blanks;
// every line ends in a line feed.
std::string wrap(std::string_view prefix, std::string_view text);

} // namespace dizazuzaviru::plan
