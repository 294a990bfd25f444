// An overlay's ingress rows as steps: records, certificates with their validation and issue
// wait, tunnels with their direct records, and the refusals.
#include "resources/ingress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources::ingress_test {
namespace {

using nlohmann::json;

// What a test compares of a step: everything but the plan-only fields.
json view(const Step& s) {
    // Unset optionals are written as null instead of being left out, so each step has the same six
    // keys and an expected block must say outright that a step has no price or no adoption.
    return {{"id", s.id},
            {"kind", std::string(to_text(s.kind))},
            {"after", s.after},
            {"params", s.params},
            {"cost_line", s.cost_line ? *s.cost_line : json(nullptr)},
            {"adopt", s.adopt ? *s.adopt : json(nullptr)}};
}

json views(const std::vector<Step>& steps) {
    // Starting from an explicit array makes an empty list compare as [] and not as null.
    json out = json::array();
    for (const auto& s : steps) {
        out.push_back(view(s));
    }
    return out;
}

// The elastic-ip step is what "${elastic-ip.address}" refers to, so a row that falls back to the
// install's own address needs a plan like this one.
const std::vector<Step> with_address = {
    step("security-group", Kind::security_group, json::object(), {}),
    step("elastic-ip", Kind::elastic_ip, json::object(), {}),
};
// This plan has no step that yields a public address, which makes a row that depends on one fail.
const std::vector<Step> without_address = {
    step("security-group", Kind::security_group, json::object(), {})};

// Lines are matched by overlay and resource together. Overlay "web" has a line for its zone and
// one for its queries, while "cert" has no route53-zone line, so a zone that the certificate row
// brings in carries no price.
const json alternative = json::parse(R"({"lines": [
    {"overlay": "web", "resource": "route53-zone", "label": "zone"},
    {"overlay": "web", "resource": "route53-queries", "label": "queries"},
    {"overlay": "cert", "resource": "acm", "label": "certificate"},
    {"overlay": "tun", "resource": "tunnel", "label": "tunnel"}]})");

// The steps are returned even when the result is an error, so a test can check what a refused row
// left behind.
struct Run {
    std::expected<void, std::string> result;
    std::vector<Step> steps;
};

// The list of overlay steps is taken by value. A test passes the steps of earlier rows to imitate
// a later row of the same overlay, and its own copy stays unchanged for further calls.
Run run(const json& row, Kind kind, const std::vector<Step>& plan = with_address,
        std::vector<Step> overlay_steps = {}) {
    const std::string id = row.value("id", "");
    const std::string s = "overlay-" + id;
    const std::string label = "erp/" + id;
    const IngressRow in{"drovik-3f9a1c", "eu-west-1", alternative, "erp", row, kind, s, label};
    // The call appends to the local list, so the list is moved into the returned Run only after
    // the result is known.
    auto result = ingress_steps(in, plan, overlay_steps);
    return {std::move(result), std::move(overlay_steps)};
}

json record_row(const json& ingress) {
    return {{"id", "web"}, {"ingress", ingress}};
}

// With no value given, an A record points at the elastic-ip step's address through a placeholder.
TEST(IngressSteps, AnARecordWithoutValueTakesThePublicAddress) {
    const auto r = run(record_row({{"zone", "Example.com"},
                                   {"name", "app.example.com"},
                                   {"type", "A"},
                                   {"create", true}}),
                       Kind::dns_record);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    // The zone step is placed before the record that uses it. The record waits on both steps its
    // placeholders name: the zone for zone_id and elastic-ip for value. The zone line prices the
    // zone and the queries line prices the record. The ttl of 300 is the default, as the row gives
    // none.
    EXPECT_EQ(views(r.steps), json::parse(R"([
      {"id": "overlay-zone-example-com", "kind": "hosted-zone", "after": [],
       "params": {"comment": "DizazUZAviru drovik-3f9a1c: overlay erp/web", "create": true,
                  "name": "example.com.", "overlay": "erp/web", "region": "eu-west-1"},
       "cost_line": {"overlay": "web", "resource": "route53-zone", "label": "zone"},
       "adopt": null},
      {"id": "overlay-web", "kind": "dns-record",
       "after": ["overlay-zone-example-com", "elastic-ip"],
       "params": {"name": "app.example.com.", "overlay": "erp/web", "ttl": 300, "type": "A",
                  "value": "${elastic-ip.address}", "zone": "example.com.",
                  "zone_id": "${overlay-zone-example-com}"},
       "cost_line": {"overlay": "web", "resource": "route53-queries", "label": "queries"},
       "adopt": null}])"));
}

TEST(IngressSteps, ARecordWithAValueWaitsOnItsZoneOnly) {
    struct Case {
        json ttl;
        std::uint64_t carried;
    };
    // Only a non-negative JSON integer is carried over. 120.0 and 1e2 are whole in value but are
    // parsed as floating-point numbers, so they get the default 300, as do -5 and the string
    // "120". Unlike a direct record's ttl, a wrong type or sign here is not refused.
    const Case cases[] = {
        {nullptr, 300}, {120, 120},  {json::parse("120.0"), 300}, {json::parse("1e2"), 300},
        {-5, 300},      {"120", 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttl.dump());
        json ingress = {{"zone", "example.com"},
                        {"name", "example.com"},
                        {"type", "CNAME"},
                        {"value", " target.example.net "}};
        // A null in the table stands for a row without the ttl key, so the key is not written at
        // all.
        if (!c.ttl.is_null()) {
            ingress["ttl"] = c.ttl;
        }
        const auto r = run(record_row(ingress), Kind::dns_record);
        ASSERT_TRUE(r.result.has_value()) << r.result.error();
        ASSERT_EQ(r.steps.size(), 2u);
        // Not created: the zone is adopted by name and carries no price.
        EXPECT_TRUE(r.steps[0].adopt.has_value());
        EXPECT_EQ(r.steps[0].cost_line, std::nullopt);
        // The plan does have an elastic-ip step, but the record gives its own value and so must
        // not wait for the address.
        EXPECT_EQ(r.steps[1].after, (std::vector<std::string>{"overlay-zone-example-com"}));
        EXPECT_EQ(r.steps[1].params["value"], "target.example.net");
        // The record is named like the zone itself, which counts as inside it.
        EXPECT_EQ(r.steps[1].params["name"], "example.com.");
        EXPECT_EQ(r.steps[1].params["ttl"], c.carried);
    }
}

TEST(IngressSteps, TwoRecordsInOneZoneShareItsStep) {
    std::vector<Step> steps;
    const json first = {{"id", "a"},
                        {"ingress",
                         {{"zone", "example.com"},
                          {"name", "a.example.com"},
                          {"type", "A"},
                          {"value", "192.0.2.1"}}}};
    const json second = {{"id", "b"},
                         {"ingress",
                          {{"zone", "EXAMPLE.com."},
                           {"name", "b.example.com"},
                           {"type", "A"},
                           {"value", "192.0.2.2"},
                           {"create", true}}}};
    auto r = run(first, Kind::dns_record);
    ASSERT_TRUE(r.result.has_value());
    // The first row's steps are handed in, so this run finds the zone already in the list although
    // the second row spells it differently.
    r = run(second, Kind::dns_record, with_address, r.steps);
    ASSERT_TRUE(r.result.has_value());
    // One zone step and two records, where a second zone step would have made four.
    ASSERT_EQ(r.steps.size(), 3u);
    // The first row did not ask for creation, and the second row's create true does not change the
    // step they share.
    EXPECT_EQ(r.steps[0].params["create"], false);
    EXPECT_EQ(r.steps[2].params["zone_id"], "${overlay-zone-example-com}");
}

// The number 7 and the blank entry are dropped before the domains are numbered. The two that
// remain become validation-1 and validation-2, with no gaps for the dropped entries.
TEST(IngressSteps, ACertificateValidatesEachDomainInItsZone) {
    const json row = {{"id", "cert"},
                      {"ingress",
                       {{"zone", "example.com"},
                        {"domains", {" App.Example.COM. ", 7, "  ", "api.example.com"}},
                        {"create", true}}}};
    const auto r = run(row, Kind::tls_certificate);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    // The certificate step comes first because it yields the validation names and values that the
    // CNAME records use. Each record waits on the certificate and on its zone. The final
    // certificate-issued step waits on the certificate and on both records, since DNS validation
    // can't finish until they exist. Its timeout of 1800 seconds is the default.
    EXPECT_EQ(views(r.steps), json::parse(R"([
      {"id": "overlay-cert", "kind": "tls-certificate", "after": [],
       "params": {"domains": ["app.example.com", "api.example.com"], "overlay": "erp/cert",
                  "region": "eu-west-1", "validation": "DNS"},
       "cost_line": {"overlay": "cert", "resource": "acm", "label": "certificate"},
       "adopt": null},
      {"id": "overlay-zone-example-com", "kind": "hosted-zone", "after": [],
       "params": {"comment": "DizazUZAviru drovik-3f9a1c: overlay erp/cert", "create": true,
                  "name": "example.com.", "overlay": "erp/cert", "region": "eu-west-1"},
       "cost_line": null, "adopt": null},
      {"id": "overlay-cert-validation-1", "kind": "dns-record",
       "after": ["overlay-cert", "overlay-zone-example-com"],
       "params": {"name": "${overlay-cert.validation-name-1}", "overlay": "erp/cert", "ttl": 300,
                  "type": "CNAME", "validates": "app.example.com",
                  "value": "${overlay-cert.validation-value-1}", "zone": "example.com.",
                  "zone_id": "${overlay-zone-example-com}"},
       "cost_line": null, "adopt": null},
      {"id": "overlay-cert-validation-2", "kind": "dns-record",
       "after": ["overlay-cert", "overlay-zone-example-com"],
       "params": {"name": "${overlay-cert.validation-name-2}", "overlay": "erp/cert", "ttl": 300,
                  "type": "CNAME", "validates": "api.example.com",
                  "value": "${overlay-cert.validation-value-2}", "zone": "example.com.",
                  "zone_id": "${overlay-zone-example-com}"},
       "cost_line": null, "adopt": null},
      {"id": "overlay-cert-issued", "kind": "certificate-issued",
       "after": ["overlay-cert", "overlay-cert-validation-1", "overlay-cert-validation-2"],
       "params": {"certificate": "${overlay-cert}", "overlay": "erp/cert",
                  "timeout_seconds": 1800},
       "cost_line": null, "adopt": null}])"));
}

// When the row names no zone, each domain is matched against the zones that earlier rows brought
// in.
TEST(IngressSteps, ACertificateWithoutZoneTakesTheMostSpecificEarlierZone) {
    std::vector<Step> steps;
    // The wider zone is added first, so simply taking the first zone that covers a domain would
    // give the wrong answer for x.api.example.com.
    for (const auto& [id, zone] :
         {std::pair{"outer", "example.com"}, std::pair{"inner", "api.example.com"}}) {
        const json row = {
            {"id", id},
            {"ingress", {{"zone", zone}, {"name", zone}, {"type", "A"}, {"value", "192.0.2.1"}}}};
        auto r = run(row, Kind::dns_record, with_address, steps);
        ASSERT_TRUE(r.result.has_value()) << r.result.error();
        // The grown list is carried into the next turn. Each row adds its zone and one record,
        // which makes four steps before the certificate.
        steps = std::move(r.steps);
    }
    const json row = {
        {"id", "cert"},
        {"ingress",
         {{"domains", {"x.api.example.com", "app.example.com"}}, {"issue_timeout_seconds", 900}}}};
    const auto r = run(row, Kind::tls_certificate, with_address, steps);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    // The certificate adds itself at index 4, its validation records at 5 and 6 and the issue wait
    // at 7. It adds no zone step, because both zones are already there.
    ASSERT_EQ(r.steps.size(), 4u + 4u);
    // x.api.example.com lies inside both zones and the longer one wins. app.example.com lies only
    // inside example.com, so its record at index 6 goes there.
    EXPECT_EQ(r.steps[5].params["zone"], "api.example.com.");
    EXPECT_EQ(r.steps[5].params["validates"], "x.api.example.com");
    EXPECT_EQ(r.steps[6].params["zone"], "example.com.");
    EXPECT_EQ(r.steps[6].after,
              (std::vector<std::string>{"overlay-cert", "overlay-zone-example-com"}));
    EXPECT_EQ(r.steps[7].params["timeout_seconds"], 900);
}

// Values come padded and in mixed case to show that zone and service are trimmed, and that the
// hostname and the direct name are also put in lower case.
TEST(IngressSteps, ATunnelAndItsDirectRecord) {
    const json row = {{"id", "tun"},
                      {"ingress",
                       {{"provider", "cloudflare"},
                        {"account", "0123"},
                        {"zone", " example.com "},
                        {"hostname", "App.Example.COM."},
                        {"service", " http://localhost:8069 "},
                        {"token", "cf_api_token"},
                        {"direct_record", {{"name", "Edge.example.com"}, {"ttl", 60}}}}}};
    const auto r = run(row, Kind::tunnel);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    // A tunnel row makes no hosted-zone step, and its names keep the bare form without a final
    // dot, unlike a Route 53 record. The direct record waits on the tunnel step and on elastic-ip,
    // whose address is its value. It is marked as not proxied, so the name resolves to the
    // install's own address.
    EXPECT_EQ(views(r.steps), json::parse(R"([
      {"id": "overlay-tun", "kind": "tunnel", "after": [],
       "params": {"account": "0123", "direct_record": {"name": "edge.example.com", "ttl": 60},
                  "hostname": "app.example.com", "name": "zizizoz-drovik-3f9a1c-tun",
                  "overlay": "erp/tun", "provider": "cloudflare",
                  "service": "http://localhost:8069", "token": "cf_api_token",
                  "zone": "example.com"},
       "cost_line": {"overlay": "tun", "resource": "tunnel", "label": "tunnel"},
       "adopt": null},
      {"id": "overlay-tun-direct", "kind": "tunnel-record", "after": ["overlay-tun", "elastic-ip"],
       "params": {"account": "0123", "name": "edge.example.com", "overlay": "erp/tun",
                  "proxied": false, "token": "cf_api_token", "ttl": 60, "type": "A",
                  "value": "${elastic-ip.address}", "zone": "example.com"},
       "cost_line": null, "adopt": null}])"));

    json plain = row;
    plain["ingress"].erase("service");
    plain["ingress"].erase("direct_record");
    // Without a direct record the tunnel needs no public address, so a plan that lacks one is
    // accepted.
    const auto p = run(plain, Kind::tunnel, without_address);
    ASSERT_TRUE(p.result.has_value()) << p.result.error();
    ASSERT_EQ(p.steps.size(), 1u);
    // A row that names no service gets port 80 on the local host.
    EXPECT_EQ(p.steps[0].params["service"], "http://localhost:80");
    EXPECT_FALSE(p.steps[0].params.contains("direct_record"));
}

TEST(IngressSteps, Refusals) {
    const json tunnel = {{"provider", "cloudflare"},
                         {"account", "acc"},
                         {"zone", "example.com"},
                         {"hostname", "App.Example.COM."},
                         {"token", "tok"}};
    // This returns a changed copy of the base row. A null change removes the key and any other
    // value replaces it, so each case states only how it differs from a valid tunnel.
    const auto with = [](json base, const json& changes) {
        for (const auto& [k, v] : changes.items()) {
            if (v.is_null()) {
                base.erase(k);
            } else {
                base[k] = v;
            }
        }
        return base;
    };
    struct Case {
        const char* what;
        json row;
        Kind kind;
        std::string text;
        // Zero is the usual count. The two record rows with 1 pass the zone checks, so their zone
        // step is already in the list when the missing value is found.
        std::size_t left = 0; // overlay steps after the refusal
        const std::vector<Step>* plan = &with_address;
    };
    // Each row breaks one requirement, and the expected text quotes the values after trimming, so
    // a blank zone shows as "". Type and provider are matched with case, so "a" and "Cloudflare"
    // are refused, while the direct name "APP.example.com" is put in lower case first and so
    // clashes with the tunnel's hostname. The two rows that leave a zone step behind have messages
    // that do not claim that nothing is created.
    const std::vector<Case> cases = {
        {"a bucket is no ingress kind",
         {{"id", "x"}},
         Kind::bucket,
         "bucket is not an ingress kind the planner lists for x"},
        {"lower-case type",
         record_row({{"zone", "example.com"}, {"name", "a.example.com"}, {"type", "a"}}),
         Kind::dns_record,
         "dns-record web needs zone, name and a type of A, AAAA or CNAME (zone \"example.com\", "
         "name \"a.example.com\", type \"a\"); nothing is created"},
        {"blank zone", record_row({{"zone", "  "}, {"name", "a.example.com"}, {"type", "A"}}),
         Kind::dns_record,
         "dns-record web needs zone, name and a type of A, AAAA or CNAME (zone \"\", name "
         "\"a.example.com\", type \"A\"); nothing is created"},
        {"no ingress object",
         {{"id", "web"}},
         Kind::dns_record,
         "dns-record web needs zone, name and a type of A, AAAA or CNAME (zone \"\", name \"\", "
         "type \"\"); nothing is created"},
        {"name outside", record_row({{"zone", "b.com"}, {"name", "a-b.com"}, {"type", "A"}}),
         Kind::dns_record,
         "dns-record web: name \"a-b.com\" is not inside zone \"b.com\"; nothing is created"},
        {"AAAA without value keeps its zone",
         record_row({{"zone", "example.com"}, {"name", "a.example.com"}, {"type", "AAAA"}}),
         Kind::dns_record,
         "dns-record web: a AAAA record needs a value (only an A record defaults to the "
         "install's address)",
         1},
        {"A without value or address",
         record_row({{"zone", "example.com"}, {"name", "a.example.com"}, {"type", "A"}}),
         Kind::dns_record,
         "dns-record web: an A record with no value takes the install's public address, and "
         "this plan has no public-address step; name a value",
         1, &without_address},
        {"no usable domain",
         {{"id", "cert"}, {"ingress", {{"domains", {1, " ", "..."}}}}},
         Kind::tls_certificate,
         "tls-certificate cert needs at least one domain; nothing is created"},
        {"certificate without ingress",
         {{"id", "cert"}},
         Kind::tls_certificate,
         "tls-certificate cert needs at least one domain; nothing is created"},
        {"no zone brought earlier",
         {{"id", "cert"}, {"ingress", {{"domains", {"a.example.com"}}}}},
         Kind::tls_certificate,
         "tls-certificate cert: no dns-record of this overlay covers domain \"a.example.com\" (its "
         "validation CNAME has no zone); name the certificate's zone or add the dns-record"},
        {"domain outside its zone",
         {{"id", "cert"},
          {"ingress", {{"zone", "example.com"}, {"domains", {"a.example.com", "a.example.org"}}}}},
         Kind::tls_certificate,
         "tls-certificate cert: domain \"a.example.org\" is not inside its zone \"example.com\"; "
         "the validation CNAME has no zone"},
        {"provider with a capital",
         {{"id", "tun"}, {"ingress", with(tunnel, {{"provider", "Cloudflare"}})}},
         Kind::tunnel,
         "tunnel tun: provider \"Cloudflare\" is not one the engine builds (it builds "
         "\"cloudflare\"); nothing is created"},
        {"tunnel without ingress",
         {{"id", "tun"}},
         Kind::tunnel,
         "tunnel tun: provider \"\" is not one the engine builds (it builds \"cloudflare\"); "
         "nothing is created"},
        {"tunnel without token",
         {{"id", "tun"}, {"ingress", with(tunnel, {{"token", " "}})}},
         Kind::tunnel,
         "tunnel tun needs account, zone, hostname and token (the secret question's key); "
         "nothing is created"},
        {"direct ttl 30",
         {{"id", "tun"},
          {"ingress", with(tunnel, {{"direct_record", {{"name", "d.example.com"}, {"ttl", 30}}}})}},
         Kind::tunnel,
         "tunnel tun: direct_record ttl must be 1 (Cloudflare's automatic) or 60 to 86400 seconds "
         "(it is 30); nothing is created"},
        {"direct named like the host",
         {{"id", "tun"}, {"ingress", with(tunnel, {{"direct_record", "APP.example.com"}})}},
         Kind::tunnel,
         "tunnel tun: direct_record \"app.example.com\" is the tunnel's own hostname, whose "
         "route is the tunnel's CNAME; a direct-reach record names another name; nothing is "
         "created"},
        {"direct without address",
         {{"id", "tun"}, {"ingress", with(tunnel, {{"direct_record", "d.example.com"}})}},
         Kind::tunnel,
         "tunnel tun: direct_record \"d.example.com\" names the install's public address, and "
         "this plan has no public-address step; nothing is created",
         0,
         &without_address},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.row, c.kind, *c.plan);
        ASSERT_FALSE(r.result.has_value());
        EXPECT_EQ(r.result.error(), c.text);
        // The count is checked as well as the text, because a row can fail after it has already
        // appended a step.
        EXPECT_EQ(r.steps.size(), c.left);
    }
}

TEST(IngressSteps, NoIdIsEverTakenTwice) {
    // Zones whose ids collide: the second row is refused naming both zones.
    const json first = record_row(
        {{"zone", "a-b.com"}, {"name", "a-b.com"}, {"type", "A"}, {"value", "192.0.2.1"}});
    // The first row leaves two steps, the zone a-b.com and its record. The two refusals that
    // follow both start from this list.
    auto r = run(first, Kind::dns_record);
    ASSERT_TRUE(r.result.has_value());
    json second = {
        {"id", "other"},
        {"ingress",
         {{"zone", "a.b-com"}, {"name", "www.a.b-com"}, {"type", "A"}, {"value", "192.0.2.2"}}}};
    // The record itself is valid and lies inside its zone. Only the step id clashes, because
    // a-b.com and a.b-com both become "overlay-zone-a-b-com".
    auto refused = run(second, Kind::dns_record, with_address, r.steps);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error(),
              "dns-record other: zone \"a.b-com.\" would take the hosted-zone step id "
              "\"overlay-zone-a-b-com\", which zone \"a-b.com.\" already holds; one plan cannot "
              "hold both zones; nothing is created");
    EXPECT_EQ(refused.steps.size(), 2u);

    // The same for a certificate validated in the colliding zone: nothing of it is appended.
    const json cert = {{"id", "cert"},
                       {"ingress", {{"zone", "a.b-com"}, {"domains", {"www.a.b-com"}}}}};
    // An accepted certificate puts its own step ahead of the zone step. A count still at two
    // therefore shows that the clash leaves no certificate step behind.
    refused = run(cert, Kind::tls_certificate, with_address, r.steps);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error(),
              "tls-certificate cert: zone \"a.b-com.\" would take the hosted-zone step id "
              "\"overlay-zone-a-b-com\", which zone \"a-b.com.\" already holds; one plan cannot "
              "hold both zones; nothing is created");
    EXPECT_EQ(refused.steps.size(), 2u);

    // A step the certificate would make under an id another row's step already has.
    std::vector<Step> taken = {step("overlay-cert-issued", Kind::bucket, json::object(), {})};
    const json named = {{"id", "cert"},
                        {"ingress", {{"zone", "example.com"}, {"domains", {"example.com"}}}}};
    // The id already taken belongs to the last step the certificate would make. The count stays at
    // one, so the certificate, zone and validation steps that come before it are not left in the
    // list either.
    refused = run(named, Kind::tls_certificate, with_address, taken);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error(), "step id \"overlay-cert-issued\" is already a step of this "
                                      "plan; nothing is created for cert");
    EXPECT_EQ(refused.steps.size(), 1u);

    // A tunnel's direct record against a step of the shape.
    std::vector<Step> plan = with_address;
    // Here the id is taken in the plan and not in the overlay's own list, so a new id has to be
    // looked up in both.
    plan.push_back(step("overlay-tun-direct", Kind::instance, json::object(), {}));
    const json tun = {{"id", "tun"},
                      {"ingress",
                       {{"provider", "cloudflare"},
                        {"account", "a"},
                        {"zone", "example.com"},
                        {"hostname", "t.example.com"},
                        {"token", "tok"},
                        {"direct_record", "d.example.com"}}}};
    refused = run(tun, Kind::tunnel, plan);
    ASSERT_FALSE(refused.result.has_value());
    EXPECT_EQ(refused.result.error(), "step id \"overlay-tun-direct\" is already a step of this "
                                      "plan; nothing is created for tun");
    // Only the direct record's id clashes, yet the tunnel step is not kept either: the row is
    // added whole or not at all.
    EXPECT_TRUE(refused.steps.empty());
}

} // namespace
} // namespace dizazuzaviru::apply::resources::ingress_test
