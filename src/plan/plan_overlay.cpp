// An overlay's own priced lines, added to every alternative after the catalogue's.
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "overlay/answers.hpp"
#include "overlay/expressions.hpp"
#include "overlay/texts.hpp"
#include "overlay/unicode.hpp"
#include "plan/plan.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace dizazuzaviru::plan {
namespace {

using nlohmann::json;
using prices::Provider;
using units::Unit;

// A count a line bills: the figure rounded up less a hair, 0 below zero. None beyond 64 bits:
// such a line is not priced at a clamped figure but shown as beyond the advisor's range.
std::optional<std::uint64_t> count_of(double figure) {
    // The hair absorbs floating-point dust left by the products behind the figure: 3.0000000001
    // drops just under 3 and bills 3, while 3.1 still bills 4.
    const double up = std::ceil(figure - 0.000000001);
    // NaN compares false with everything, so it needs its own test. The bound is 2^64, one more
    // than the largest 64-bit count, hence `>=`; positive infinity is caught by it too.
    if (std::isnan(up) || up >= 18446744073709551616.0) {
        return std::nullopt;
    }
    return units::saturated_count(up);
}

// Turns a fractional figure into one billed line. When `count_of` gives none the result is a gap,
// so callers get a line either way and have no failure to handle.
Line counted_line(const book::PriceBook& book, std::string_view resource, std::string label,
                  std::string sku, double figure, std::string_view quantity_unit, Unit unit) {
    const auto quantity = count_of(figure);
    if (!quantity) {
        // `gap` takes no SKU, so it is set afterwards; the line still names what would have been
        // billed.
        Line out = gap(resource, std::move(label), "the quantity is beyond the advisor's range");
        out.sku = std::move(sku);
        return out;
    }
    return line(book, resource, std::move(label), std::move(sku), *quantity, quantity_unit, unit);
}

// For rows that add no charge of their own: post-install steps, shares of a machine priced
// elsewhere, and storage without a quantity.
Line unpriced_free(std::string_view resource, std::string label) {
    return free_line(resource, std::move(label));
}

// No ingress gives an empty string, so `dns_lines` can build its labels without testing the
// optional for each field.
std::string field_text(const std::optional<json>& ingress, std::string_view key) {
    return ingress ? json_text::text_or(*ingress, key) : std::string();
}

// Returns a pointer into the caller's vector, so it is good only while that vector stays alive and
// unchanged. The key must match exactly, the first match wins, and null means no number question
// has that key.
const overlay::Answer* number_answer(const std::vector<overlay::Answer>& answers,
                                     std::string_view key) {
    for (const auto& a : answers) {
        if (a.kind == overlay::QuestionKind::number && a.key == key) {
            return &a;
        }
    }
    return nullptr;
}

// The size a storage or query row's quantity stands for: a number question's answer, else the
// text read as a number.
std::expected<double, error::Error> figure_of(const overlay::Resource& r,
                                              const std::vector<overlay::Answer>& answers) {
    // `r.quantity` must be set before this is called; the storage branch of `overlay_lines` tests
    // it first.
    if (const auto* a = number_answer(answers, *r.quantity)) {
        return a->number_value;
    }
    return overlay::number(*r.quantity, fmt::format("resource {} quantity", r.id));
}

// Adds one or two lines: the hosted zone only when the install creates it, then the queries in
// either case.
void dns_lines(std::vector<Line>& out, const overlay::Resource& r,
               const std::vector<overlay::Answer>& answers, const book::PriceBook& book) {
    bool created = false;
    if (r.ingress) {
        const auto create = r.ingress->find("create");
        // The type test comes before `get<bool>`, which throws on a value of another type. A text
        // "true" therefore does not count as created.
        created = create != r.ingress->end() && create->is_boolean() && create->get<bool>();
    }
    const std::string type = field_text(r.ingress, "type");
    const std::string name = field_text(r.ingress, "name");
    const std::string zone = field_text(r.ingress, "zone");
    // Counted in millions a month. A quantity of "2.5" makes this 2.5, which is billed below as
    // 2,500,000 requests.
    double millions = 1;
    if (r.quantity) {
        // A number question's key stands for its answer, as a storage row's does.
        if (const auto* a = number_answer(answers, overlay::trim(*r.quantity))) {
            millions = a->number_value;
        } else if (const auto read = overlay::decimal(overlay::trim(*r.quantity));
                   read && std::isfinite(*read)) {
            millions = *read;
        }
    }
    if (created) {
        out.push_back(line(book, "route53-zone",
                           fmt::format("{} hosted zone {} (created by the install)", r.id, zone),
                           "route53:hosted-zone", 1, "zone", Unit::month));
    }
    // The SKU is billed per single request, hence the factor of a million; `counted_line` rounds
    // the product up to whole requests.
    Line queries = counted_line(
        book, "route53-queries",
        fmt::format("{} (dns-record {} {} in {}) Route 53 queries", r.id, type, name, zone),
        "route53:queries", millions * 1000000.0, "requests", Unit::request);
    queries.basis = r.quantity
                        ? fmt::format("{} million queries a month, the overlay's quantity",
                                      overlay::trim_num(millions))
                        : fmt::format("ASSUMED 1 million queries a month for {}; the resource's "
                                      "quantity (millions a month) replaces it",
                                      r.id);
    out.push_back(std::move(queries));
}

// The same two SKUs are spelled out in `bucket_sku` in plan_shapes.cpp. Change them together, or
// an overlay's storage is priced differently from the installation's own bucket.
std::string_view storage_sku(Provider cloud) {
    return cloud == Provider::aws ? "s3:standard:storage" : "blob:hot:storage";
}

} // namespace

// Each resource is turned into its own lines by the first branch that matches it. An error in the
// answers or in a storage quantity ends the whole call, so a caller gets the full list or no lines
// at all.
std::expected<std::vector<Line>, error::Error> overlay_lines(const overlay::Overlay& o, Shape shape,
                                                             Provider cloud,
                                                             const demand::Workload& workload,
                                                             const book::PriceBook& book) {
    const auto answers = overlay::answers_of(o, overlay::inputs_of(workload));
    if (!answers) {
        return std::unexpected(answers.error());
    }
    const std::string cloud_key(prices::to_text(cloud));
    // Zero tenants count as one, as in `estate_lines`, so a per-tenant row is not multiplied away
    // to nothing.
    const std::uint64_t tenants = std::max<std::uint64_t>(workload.tenants, 1);
    const bool aws = cloud == Provider::aws;

    std::vector<Line> out;
    for (const auto& r : o.resources()) {
        std::vector<Line> lines;
        const auto found = r.provider_type.find(cloud_key);
        // Stays empty when the overlay gives no text for this cloud. The end test has to come
        // first, because an end iterator must not be dereferenced.
        const std::string kind =
            found != r.provider_type.end() && found->is_string() ? found->get<std::string>() : "";
        // The order of these branches decides. The named kinds come first, then post-install,
        // demand, storage and last the hand price, so a row with both a demand and a price is
        // shown as a share and its price is not read. Place a new kind with that in mind.
        if (found == r.provider_type.end() || !found->is_string()) {
            lines.push_back(
                gap("overlay", r.id,
                    fmt::format("overlay {} names no provider_type for {}", o.name(), cloud_key)));
        } else if (kind == "tunnel") {
            // A tunnel is Cloudflare's, and costs nothing here.
        } else if (!aws && (kind == "dns-record" || kind == "tls-certificate")) {
            // This branch takes both kinds away from Azure, so the two branches below run only for
            // AWS and may name Route 53 and ACM outright.
            lines.push_back(gap("overlay", r.id,
                                fmt::format("{} on {} is NOT YET BUILT (an Azure DNS zone and a "
                                            "Key Vault certificate are plan row A8, DizazUZAviru "
                                            "1.1 [D-2026-10-03-7a4b8f]); not priced",
                                            kind, cloud_key)));
        } else if (kind == "dns-record") {
            dns_lines(lines, r, *answers, book);
        } else if (kind == "tls-certificate") {
            // Only text entries count. A missing or non-array `domains` leaves 0, which the label
            // shows as "0 domains"; 1 drops the plural.
            std::size_t domains = 0;
            if (r.ingress) {
                if (const auto d = r.ingress->find("domains");
                    d != r.ingress->end() && d->is_array()) {
                    domains = static_cast<std::size_t>(std::count_if(
                        d->begin(), d->end(), [](const json& x) { return x.is_string(); }));
                }
            }
            lines.push_back(no_charge_priced(
                "acm-certificate",
                fmt::format("{} (tls-certificate, {} domain{}) ACM public certificate", r.id,
                            domains, domains == 1 ? "" : "s"),
                "ACM public SSL/TLS certificates are issued and renewed at no charge (AWS "
                "Certificate Manager pricing, the public-certificate line); the validation "
                "CNAME's queries are the dns-record's line"));
        } else if (r.post_install) {
            lines.push_back(unpriced_free("overlay-post-install",
                                          overlay::post_install_label(r.id, *r.post_install)));
        } else if (r.demand && r.per == overlay::Per::tenant) {
            // `lines_for` passes the demand through the overlay's `adjust` before the machines are
            // sized, so this line only states the share and carries no price.
            lines.push_back(unpriced_free(
                "overlay-share",
                fmt::format("{}: {} vCPU + {} GiB x {} tenant(s); {}", r.id,
                            text::shortest(r.demand->vcpu), text::shortest(r.demand->ram_gib),
                            tenants, r.note.value_or("runs on the tenant's instance"))));
        } else if (r.demand) {
            lines.push_back(unpriced_free(
                "overlay-share",
                fmt::format("{}: {} vCPU + {} GiB {}; {}", r.id, text::shortest(r.demand->vcpu),
                            text::shortest(r.demand->ram_gib),
                            shape == Shape::c
                                ? "on each estate control-plane instance (ASSUMED the estate "
                                  "control plane until K13 lands)"
                                : "x 1 install, on the one VM",
                            r.note.value_or("adds to the instance's size"))));
        } else if ((aws && kind == "s3-bucket") || (!aws && kind == "blob-container")) {
            const std::string_view resource = aws ? "s3-storage" : "blob-storage";
            // A missing unit is taken as GB-month. The unit is tested before the quantity, so an
            // unsupported one is reported even when the quantity is missing too.
            if (r.unit && *r.unit != "GB-month") {
                lines.push_back(gap("overlay", r.id,
                                    fmt::format("unit {} is not priced; storage is priced per "
                                                "GB-month",
                                                text::quoted(*r.unit))));
            } else if (!r.quantity) {
                lines.push_back(unpriced_free(resource, fmt::format("{} ({})", r.id, kind)));
            } else {
                const auto q = figure_of(r, *answers);
                if (!q) {
                    return std::unexpected(q.error());
                }
                const bool per_tenant = r.per == overlay::Per::tenant;
                // Multiplied before rounding, so only the total is rounded up: 0.5 GB x 3 tenants
                // is 1.5 and bills 2 GB, where rounding per tenant would bill 3.
                const double gb_months = per_tenant ? *q * static_cast<double>(tenants) : *q;
                const std::string label =
                    per_tenant ? fmt::format("{} ({}, {} GB x {} tenants)", r.id, kind,
                                             overlay::trim_num(*q), tenants)
                               : fmt::format("{} ({}, {} GB)", r.id, kind, overlay::trim_num(*q));
                lines.push_back(counted_line(book, resource, label, std::string(storage_sku(cloud)),
                                             gb_months, "GB", Unit::gb_mo));
            }
        } else if (r.price) {
            // The cents go to `hand_priced` unmultiplied, with the tenant count beside them; a row
            // that is not per tenant passes a count of 1.
            const bool per_tenant = r.per == overlay::Per::tenant;
            // Read as at most 2^63 - 1, so the cents fit a signed count.
            lines.push_back(hand_priced(
                "overlay",
                per_tenant ? fmt::format("{} ({} x {} tenants) HAND-PRICED", r.id, kind, tenants)
                           : fmt::format("{} ({}) HAND-PRICED", r.id, kind),
                static_cast<std::int64_t>(r.price->monthly_cents), per_tenant ? tenants : 1,
                fmt::format("HAND-PRICED by overlay {}: {}", o.name(), r.price->basis)));
        } else {
            // Closes the chain, so a resource other than a tunnel leaves at least one line or ends
            // the call with an error.
            lines.push_back(gap("overlay", r.id,
                                fmt::format("the advisor's price list has no SKU for "
                                            "provider_type {}",
                                            text::quoted(kind))));
        }
        // The resource's id is stamped here, in one place, so no branch above has to remember it.
        // The lines keep the order of the overlay's resources.
        for (auto& l : lines) {
            l.overlay = r.id;
            out.push_back(std::move(l));
        }
    }
    return out;
}

} // namespace dizazuzaviru::plan
