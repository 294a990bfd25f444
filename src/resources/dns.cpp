/*
 * Brings DNS names into comparable forms and turns an overlay's zone into a hosted-zone step of
 * the plan. The step id is derived from the zone's name, which lets a later request for the same
 * zone find the step already in overlay_steps and share it. A request whose id is held by
 * something else is refused, and otherwise a new step is appended.
 */
#include "resources/dns.hpp"

#include "base/text.hpp"
#include "resources/overlay_kinds.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
namespace {

using nlohmann::json;

} // namespace

// The result ends in exactly one dot: "Example.COM.." becomes "example.com.", and an empty name
// becomes ".".
std::string fqdn(std::string_view name) {
    return text::lower(without_trailing_dots(text::trim(name))) + ".";
}

// Unlike fqdn this does not trim, so surrounding spaces stay in the result.
std::string bare_host(std::string_view name) {
    return text::lower(without_trailing_dots(name));
}

std::optional<std::string> certificate_domain(std::string_view text) {
    std::string out = text::lower(without_trailing_dots(text::trim(text)));
    // Text made only of blanks or dots is empty by now and names no domain.
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

bool zone_covers(std::string_view zone, std::string_view name) {
    const std::string z = fqdn(zone);
    const std::string n = fqdn(name);
    // The character before the suffix must be a dot, so that only whole labels match. For zone
    // "example.com." (12 characters), "app.example.com." (16) has a dot at index 3 and is covered,
    // while "myexample.com." (14) has "y" at index 1 and is not.
    return n == z || (n.size() > z.size() && n.ends_with(z) && n[n.size() - z.size() - 1] == '.');
}

// The mapping loses information: "a.b-c.com" and "a-b.c.com" both give "overlay-zone-a-b-c-com",
// which is why zone_step compares the full names as well.
std::string zone_step_id(std::string_view zone) {
    std::string id(without_trailing_dots(zone));
    for (char& c : id) {
        if (c == '.') {
            c = '-';
        }
    }
    return "overlay-zone-" + text::lower(id);
}

std::expected<std::string, std::string>
zone_step(std::string_view install_id, std::string_view region, const json& alternative,
          std::string_view overlay_name, std::string_view resource_id, std::string_view zone,
          bool create, std::vector<Step>& overlay_steps) {
    const std::string id = zone_step_id(zone);
    const std::string name = fqdn(zone);
    for (const auto& s : overlay_steps) {
        if (s.id != id) {
            continue;
        }
        // Two zones whose names differ only in "." against "-" share the id; handing the second
        // the first one's zone would put its records into the wrong zone.
        if (s.kind != Kind::hosted_zone) {
            return std::unexpected(
                fmt::format("zone {} would take the step id {}, which is already a {} step of "
                            "this plan",
                            text::quoted(name), text::quoted(id), s.kind));
        }
        const std::string held = text_param(s, "name");
        if (held != name) {
            return std::unexpected(
                fmt::format("zone {} would take the hosted-zone step id {}, which zone {} already "
                            "holds; one plan cannot hold both zones",
                            text::quoted(name), text::quoted(id), text::quoted(held)));
        }
        // The shared step stays as its first request built it; the create flag, region and label
        // passed now are not applied.
        return id;
    }
    const std::string label = fmt::format("{}/{}", overlay_name, resource_id);
    json params = json::object();
    params["name"] = name;
    params["create"] = create;
    params["region"] = std::string(region);
    params["comment"] = fmt::format("DizazUZAviru {}: overlay {}", install_id, label);
    params["overlay"] = label;
    Step made = step(id, Kind::hosted_zone, std::move(params), {});
    if (create) {
        json line = overlay_line_of(alternative, resource_id, "route53-zone");
        // Without a matching line in the alternative, the step's cost_line is left as step made
        // it.
        if (!line.is_null()) {
            made.cost_line = std::move(line);
        }
    } else {
        made.adopt =
            standing_block(fmt::format("overlay {}/{}: an existing hosted zone, adopted by name",
                                       overlay_name, resource_id),
                           "name:" + name);
    }
    // Appending comes last, so a refused zone leaves the list unchanged.
    overlay_steps.push_back(std::move(made));
    return id;
}

std::expected<std::optional<DirectRecord>, std::string> direct_record_of(const json& ingress) {
    return overlay::direct_record_of(ingress);
}

// The result is a view into the caller's text and must not outlive it. A name of dots alone ends
// up empty, which the loop tests before reading the last character.
std::string_view without_trailing_dots(std::string_view name) {
    while (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name;
}

} // namespace dizazuzaviru::apply::resources
