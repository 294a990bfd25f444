/*
 * Condenses a list of steps into one line of text that names the ingress services in use and then
 * their details. A single pass sorts the steps by kind into counters and name lists; the counters
 * and the zone list choose the services, and the lists fill in the details. It reads only step
 * kinds, ids and params, so it depends on the param names and the id pattern that the ingress
 * planner writes.
 */
#include "resources/ingress_summary.hpp"

#include "resources/dns.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <string_view>

namespace dizazuzaviru::apply::resources {
namespace {

using nlohmann::json;

// Turns the stored "example.com." into "example.com" for display. A missing or non-text param
// gives an empty string, which the caller still adds to its list.
std::string name_param(const Step& s, std::string_view key) {
    const auto found = s.params.is_object() ? s.params.find(key) : s.params.end();
    if (!s.params.is_object() || found == s.params.end() || !found->is_string()) {
        return {};
    }
    return std::string(without_trailing_dots(found->get_ref<const std::string&>()));
}

// std::unique removes only neighbouring duplicates, so the sort has to come first.
void sort_unique(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

std::string joined(const std::vector<std::string>& texts, std::string_view between) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) {
            out += between;
        }
        out += t;
    }
    return out;
}

} // namespace

std::string ingress_line(const std::vector<Step>& steps) {
    std::size_t tunnels = 0;
    std::size_t records = 0;
    std::size_t certificates = 0;
    std::vector<std::string> zones;
    std::vector<std::string> names;
    std::vector<std::string> domains;
    std::vector<std::string> hosts;
    std::vector<std::string> direct;
    for (const auto& s : steps) {
        switch (s.kind) {
        case Kind::tunnel:
            ++tunnels;
            hosts.push_back(name_param(s, "hostname"));
            break;
        case Kind::dns_record:
            // A certificate's validation records serve its domains; they are no names of their
            // own.
            if (s.id.find("-validation-") == std::string::npos) {
                // Validation records do not count here, so this number covers only the records
                // that rows asked for by name.
                ++records;
                names.push_back(name_param(s, "name"));
            }
            break;
        case Kind::tls_certificate: {
            ++certificates;
            const auto found = s.params.is_object() ? s.params.find("domains") : s.params.end();
            if (s.params.is_object() && found != s.params.end() && found->is_array()) {
                for (const auto& d : *found) {
                    if (d.is_string()) {
                        domains.emplace_back(
                            without_trailing_dots(d.get_ref<const std::string&>()));
                    }
                }
            }
            break;
        }
        case Kind::hosted_zone:
            zones.push_back(name_param(s, "name"));
            break;
        case Kind::tunnel_record:
            direct.push_back(name_param(s, "name"));
            break;
        default:
            break;
        }
    }
    // Record names come before certificate domains, and the two are sorted together.
    names.insert(names.end(), domains.begin(), domains.end());
    // Zones and names are sorted separately because zones are listed first; tunnel hosts and
    // direct names keep the order of the steps.
    sort_unique(zones);
    sort_unique(names);

    std::vector<std::string> services;
    if (tunnels > 0) {
        services.emplace_back("tunnel (cloudflare)");
    }
    // A zone alone is enough, as when a certificate brings a hosted zone but the plan has no
    // record of its own.
    if (records > 0 || !zones.empty()) {
        services.emplace_back("route53");
    }
    if (certificates > 0) {
        services.emplace_back("acm");
    }
    if (services.empty()) {
        return "ingress: none";
    }
    const std::string head = "ingress: " + joined(services, " + ");

    std::vector<std::string> details;
    if (!zones.empty() || !names.empty()) {
        std::vector<std::string> listed = zones;
        listed.insert(listed.end(), names.begin(), names.end());
        details.push_back(joined(listed, ", "));
    }
    if (tunnels > 0) {
        // The wording depends on whether anything besides tunnels is present. A plan with only
        // tunnels states that there is no Route 53 zone and no ACM certificate, and does not list
        // the hostnames; a mixed plan cannot say that, so it lists them instead.
        std::string detail =
            (!zones.empty() || records > 0 || certificates > 0)
                ? joined(hosts, ", ")
                      + ": hostname routes are the DNS records; TLS terminates at Cloudflare"
                : std::string("hostname routes are the DNS records; TLS terminates at "
                              "Cloudflare; no Route 53 zone, no ACM certificate");
        if (!direct.empty()) {
            detail += fmt::format("; DNS-only A record {} for direct reach", joined(direct, ", "));
        }
        details.push_back(std::move(detail));
    }
    // A service can be present without details, for example a certificate step with no readable
    // domains and no zone, and then no dash is added.
    if (details.empty()) {
        return head;
    }
    // Zone "example.com.", record "app.example.com." and a certificate for "*.example.com" give
    // "ingress: route53 + acm", the dash, then "example.com, *.example.com, app.example.com"; the
    // star sorts before letters.
    return head + " \u2014 " + joined(details, "; ");
}

} // namespace dizazuzaviru::apply::resources
