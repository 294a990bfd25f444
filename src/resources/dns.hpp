#pragma once

#include "overlay/ingress.hpp"
#include "resources/steps.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// A name in the one form Route 53 and the zone tests compare: trimmed of white space, every
// trailing "." removed, ASCII letters lowered, exactly one "." appended ("." for an empty or
// blank text). Total.
std::string fqdn(std::string_view name);

// A host without its trailing dots, ASCII letters lowered (a tunnel's hostname, a direct
// record's name). The text is not trimmed: its readers trim it first.
std::string bare_host(std::string_view name);

// A certificate domain: trimmed, every trailing "." removed, ASCII letters lowered; none when
// nothing is left.
std::optional<std::string> certificate_domain(std::string_view text);

// Whether the name lies in the zone: its fully qualified form equals the zone's or ends in "."
// and the zone's. Whole labels only, so "a-b.com" is not in "b.com" and "appexample.com" is not
// in "example.com"; case, blanks around and trailing dots do not matter.
bool zone_covers(std::string_view zone, std::string_view name);

// "overlay-zone-" and the zone with its trailing dots removed, every other "." turned into "-"
// and ASCII letters lowered. Different zones can share an id ("a-b.com" and "a.b-com"):
// `zone_step` refuses the second of them.
std::string zone_step_id(std::string_view zone);

// The hosted-zone step of a zone, found among the overlay steps or appended to them, and its
// id. The first row to name a zone fixes its step: a created zone carries the row's
// "route53-zone" line as its cost line, an adopted one no cost line and a standing adopt block
// whose provider id is "name:" and the zone's fully qualified name. Refused, with nothing
// appended, when the id is already held by a step that is not this zone's hosted zone (another
// zone with the same id, or a step of another kind); the message names both.
std::expected<std::string, std::string>
zone_step(std::string_view install_id, std::string_view region, const nlohmann::json& alternative,
          std::string_view overlay_name, std::string_view resource_id, std::string_view zone,
          bool create, std::vector<Step>& overlay_steps);

// A tunnel's DNS-only record for direct reach: a bare host and a ttl.
using DirectRecord = overlay::DirectRecord;

// The "direct_record" of a row's ingress object: none when absent or null, the record (a name,
// or {"name", "ttl"} with 300 when the ttl is not a whole number), or the message that says why
// it is not one. The overlay description reads tunnels with the same reader.
std::expected<std::optional<DirectRecord>, std::string>
direct_record_of(const nlohmann::json& ingress);

// The name without the dots that end it: "example.com." is "example.com".
std::string_view without_trailing_dots(std::string_view name);

} // namespace dizazuzaviru::apply::resources
