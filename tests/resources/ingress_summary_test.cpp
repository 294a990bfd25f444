// The plan's one ingress line, read from the overlay's steps.
#include "resources/ingress_summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::ingress_summary_test {
namespace {

using nlohmann::json;

// The name goes into two arguments of one call, so it is copied into both. Moving it in one could
// empty it before the other reads it, as the order in which arguments are evaluated is not fixed.
Step zone(std::string name) {
    return step("overlay-zone-" + name, Kind::hosted_zone, json{{"name", name}}, {});
}
Step record(std::string id, std::string name) {
    return step(std::move(id), Kind::dns_record, json{{"name", std::move(name)}}, {});
}
Step tunnel(std::string id, std::string host) {
    return step(std::move(id), Kind::tunnel, json{{"hostname", std::move(host)}}, {});
}
// The domains are taken as any JSON value, so that a case can pass a malformed list or a plain
// string.
Step certificate(json domains) {
    return step("overlay-cert", Kind::tls_certificate, json{{"domains", std::move(domains)}}, {});
}

TEST(IngressLine, FromTheSteps) {
    const std::string dash = " \u2014 ";
    const std::string routes = "hostname routes are the DNS records; TLS terminates at Cloudflare";
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string line;
    };
    // Zones come first without their final dot, then record names and certificate domains merged,
    // sorted and without duplicates. With zone example.com, records example.com and
    // api.example.com, and a certificate for api.example.com, the list reads "example.com,
    // api.example.com, example.com": the zone is listed apart from the record of the same name.
    // Validation records are left out because their names are still placeholders, and the number 7
    // is skipped as a domain. Tunnel hosts are not sorted. A certificate whose domains are no list
    // still adds "acm" but no name.
    const std::vector<Case> cases = {
        {"nothing", {}, "ingress: none"},
        {"other kinds only",
         {step("overlay-docs", Kind::bucket, json{{"name", "b"}}, {}),
          step("post-install-x", Kind::post_install, json::object(), {})},
         "ingress: none"},
        {"one tunnel alone",
         {tunnel("overlay-t", "app.example.com")},
         "ingress: tunnel (cloudflare)" + dash + routes + "; no Route 53 zone, no ACM certificate"},
        {"a tunnel with a direct record",
         {tunnel("overlay-t", "app.example.com"),
          step("overlay-t-direct", Kind::tunnel_record, json{{"name", "edge.example.com."}}, {})},
         "ingress: tunnel (cloudflare)" + dash + routes
             + "; no Route 53 zone, no ACM certificate; DNS-only A record edge.example.com for "
               "direct reach"},
        {"a tunnel and a record",
         {zone("example.com."), record("overlay-api", "api.example.com."),
          tunnel("overlay-t", "app.example.com")},
         "ingress: tunnel (cloudflare) + route53" + dash
             + "example.com, api.example.com; app.example.com: " + routes},
        {"a certificate validated in its zone",
         {certificate({"b.example.com", "a.example.com"}), zone("example.com."),
          record("overlay-cert-validation-1", "${overlay-cert.validation-name-1}"),
          record("overlay-cert-validation-2", "${overlay-cert.validation-name-2}")},
         "ingress: route53 + acm" + dash + "example.com, a.example.com, b.example.com"},
        {"a record that is also a domain, and a zone that is also a name",
         {zone("example.com."), record("overlay-apex", "example.com."),
          record("overlay-api", "api.example.com."), certificate({"api.example.com", 7})},
         "ingress: route53 + acm" + dash + "example.com, api.example.com, example.com"},
        {"two tunnels keep their order",
         {tunnel("overlay-z", "z.example.com"), tunnel("overlay-a", "a.example.com"),
          certificate("not a list")},
         "ingress: tunnel (cloudflare) + acm" + dash + "z.example.com, a.example.com: " + routes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole line is compared, so separators and the order of the parts are fixed along
        // with the names.
        EXPECT_EQ(ingress_line(c.steps), c.line);
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::ingress_summary_test
