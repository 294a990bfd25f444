// The plan-time ingress check over an overlay description.
#include "overlay/overlay.hpp"
#include "resources/overlay_clash.hpp"
#include "support/overlays.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::overlay_clash_test {
namespace {

using nlohmann::json;

// Takes provider_type and ingress as plain JSON, so one helper can build rows for one cloud, for
// both, or with values of the wrong type.
json row(std::string id, json provider_type, json ingress) {
    return {{"id", std::move(id)},
            {"provider_type", std::move(provider_type)},
            {"ingress", std::move(ingress)}};
}

// The name goes in as the check reports it, in lower case and without a closing dot, not as the
// record spelled it. The record's id appears twice, once as the cause and once in the advice, and
// the tunnel is given by its row id and not by its hostname.
std::string record_refusal(std::string_view record, std::string_view name,
                           std::string_view tunnel) {
    return "refused: dns-record " + std::string(record) + " names \"" + std::string(name)
           + "\", which is the tunnel hostname of " + std::string(tunnel)
           + " in the same overlay: the tunnel's hostname route IS the record, served by "
             "Cloudflare (the zone ruling of 2026-10-28 [D-2026-10-29-7d9912]); drop "
           + std::string(record) + " or give it a name the tunnel does not route";
}

// Each case is one whole description and the text expected for it, or none. A description without
// resources, with resources that are no list, or with rows that lack ingress gives no refusal and
// no error.
TEST(OverlayIngressClash, WhatTheDescriptionCarries) {
    const json tunnel = row("tun", {{"aws", "tunnel"}, {"azure", "tunnel"}},
                            {{"hostname", "app.example.com"}, {"name", "own.example.com"}});
    struct Case {
        const char* what;
        json description;
        std::optional<std::string> refusal;
    };
    // Names are compared after folding: "APP.example.com." and " App.example.com" both match the
    // tunnel's app.example.com, so case, a leading space and a closing dot do not hide a clash. A
    // row that is a tunnel on either cloud is treated as a tunnel only, so its hostname counts and
    // its name does not. The number 7 among the domains is passed over, and the certificate stands
    // before the tunnel to show that row order does not matter.
    const std::vector<Case> cases = {
        {"no resources", json::object(), std::nullopt},
        {"resources not a list", {{"resources", "x"}}, std::nullopt},
        {"rows without ingress",
         {{"resources", {{{"id", "a"}, {"provider_type", {{"aws", "tunnel"}}}}}}},
         std::nullopt},
        {"a record named like the host, in another case with a dot",
         {{"resources",
           {tunnel, row("rec", {{"aws", "dns-record"}}, {{"name", "APP.example.com."}})}}},
         record_refusal("rec", "app.example.com", "tun")},
        {"a row that is a tunnel and a record counts as a tunnel; its name is not used",
         {{"resources",
           {row("both", {{"aws", "dns-record"}, {"azure", "tunnel"}},
                {{"hostname", "app.example.com"}, {"name", "x.example.com"}}),
            row("rec", {{"aws", "dns-record"}}, {{"name", "x.example.com"}})}}},
         std::nullopt},
        {"the tunnel and record row against a record of its host",
         {{"resources",
           {row("both", {{"aws", "dns-record"}, {"azure", "tunnel"}},
                {{"hostname", "app.example.com"}}),
            row("rec", {{"aws", "dns-record"}}, {{"name", "app.example.com"}})}}},
         record_refusal("rec", "app.example.com", "both")},
        {"a certificate's second domain",
         {{"resources",
           {row("cert", {{"aws", "tls-certificate"}},
                {{"domains", {"api.example.com", 7, " App.example.com"}}}),
            tunnel}}},
         "refused: tls-certificate cert names domain \"app.example.com\", which is the tunnel "
         "hostname of tun in the same overlay: the certificate would never be served, because "
         "TLS terminates at Cloudflare for a tunnel-fronted hostname (the zone ruling of "
         "2026-10-28 [D-2026-10-29-7d9912]); drop cert or give it a name the tunnel does not "
         "route"},
        {"other provider types give no item",
         {{"resources", {tunnel, row("b", {{"aws", "s3-bucket"}}, {{"name", "app.example.com"}})}}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(overlay_ingress_clash(c.description), c.refusal);
    }
}

// Runs the example overlay through the real reader and describer, then changes one field, so the
// refusal can only come from that field.
TEST(OverlayIngressClash, TheExampleDescribedPassesUntilARecordTakesTheTunnelsHost) {
    json doc = testoverlays::example();
    const json answers = json::object();
    const overlay::Inputs inputs{4, 40, 60, 3};
    // Captures answers and inputs by reference and hands on the address of answers, so both must
    // outlive every call.
    const auto described = [&](const json& d) {
        return overlay::Overlay::from_value(d, &answers).value().describe(inputs).value();
    };
    EXPECT_EQ(overlay_ingress_clash(described(doc)), std::nullopt);
    // The description is what planning checks: edit it as a stored alternatives file could be.
    json description = described(doc);
    // Only the name changes. "Erp.Example.com." folds to erp.example.com, which the example's
    // tunnel already routes.
    for (auto& r : description["resources"]) {
        if (r["id"] == "erp-api-record") {
            r["ingress"]["name"] = "Erp.Example.com.";
        }
    }
    EXPECT_EQ(overlay_ingress_clash(description),
              record_refusal("erp-api-record", "erp.example.com", "erp-tunnel"));
}

} // namespace
} // namespace dizazuzaviru::apply::resources::overlay_clash_test
