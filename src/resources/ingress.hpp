#pragma once

#include "resources/kinds.hpp"
#include "resources/steps.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// What an overlay ingress row asks of the plan, for one row of the overlay description.
struct IngressRow {
    // The plan's install id and region.
    std::string_view install_id;
    std::string_view region;
    // The chosen alternative: its "lines" hold the row's priced lines.
    const nlohmann::json& alternative;
    // The description's "name".
    std::string_view overlay_name;
    // The description's resource row: its "id" and its "ingress" object (string answers put in).
    const nlohmann::json& row;
    // dns-record, tls-certificate or tunnel.
    Kind kind;
    // The row's main step id ("overlay-" and the resource id) and its label (overlay name, "/",
    // resource id), carried by every step as its "overlay" parameter.
    std::string_view step_id;
    std::string_view label;
};

// Turns one ingress row into its steps, appended to the overlay steps in order:
// - dns-record: its hosted zone (found or made), then the record S, after the zone and, for an
//   A record without a value, the plan's public-address step, whose ${A.address} is its value;
// - tls-certificate: the certificate S, then per domain its zone and the validation CNAME
//   "S-validation-i" (name and value ${S.validation-name-i} / ${S.validation-value-i}), then the
//   issue wait "S-issued" after S and every validation record;
// - tunnel: the tunnel S (which routes the host and writes its CNAME), and with a direct record
//   the DNS-only "S-direct" A record of the public address.
// A row that cannot be built is refused with one sentence that names the row and says nothing
// is created; the caller records it and plans on. Nothing is appended for a refused certificate
// or tunnel; a refused record keeps the hosted-zone step it appended (another row may use it).
// No step id is ever appended twice or over a step of the plan: a row whose steps would take an
// id already used is refused. `plan_steps` (the shape's) are read only, for the public-address
// step and for the ids already taken.
std::expected<void, std::string> ingress_steps(const IngressRow& row,
                                               const std::vector<Step>& plan_steps,
                                               std::vector<Step>& overlay_steps);

} // namespace dizazuzaviru::apply::resources
