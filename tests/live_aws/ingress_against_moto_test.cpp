// Route 53 zones and records and ACM certificates against moto: the overlay's ingress rows applied
// and torn down by the engine through the live AWS provider, and the refusals of a foreign record
// and of a certificate that is not issued in time.

#include "apply/engine.hpp"
#include "apply/state.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/moto_suite.hpp"
#include "resources/dns.hpp"
#include "resources/ingress.hpp"
#include "resources/tags.hpp"
#include "support/aws_harness.hpp"
#include "support/engine_plans.hpp"
#include "support/peers.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace dizazuzaviru::apply::live_aws {
namespace {

using nlohmann::json;
using resources::Kind;

// The example overlay's record and certificate rows, the record given a fixed address.
const json record_row = json::parse(R"({"id": "erp-api-record", "ingress": {
    "zone": "example.com", "name": "api.example.com", "type": "A", "create": true, "ttl": 300,
    "value": "203.0.113.10"}})");
const json certificate_row = json::parse(R"({"id": "erp-api-cert", "ingress": {
    "domains": ["api.example.com"], "issue_timeout_seconds": 900}})");
const json alternative = json::parse(R"({"lines": []})");

std::vector<resources::Step> ingress_plan_steps(const std::string& install) {
    std::vector<resources::Step> steps;
    for (const auto& [row, kind] : {std::pair{&record_row, Kind::dns_record},
                                    std::pair{&certificate_row, Kind::tls_certificate}}) {
        const std::string id = (*row)["id"].get<std::string>();
        const std::string step_id = "overlay-" + id;
        const std::string label = "erp/" + id;
        const resources::IngressRow in{install, "us-east-1", alternative, "erp",
                                       *row,    kind,        step_id,     label};
        auto made = resources::ingress_steps(in, {}, steps);
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    }
    return steps;
}

class IngressAgainstMoto : public MotoSuite {
protected:
    void SetUp() override { connect("zizizoz-moto01"); }

    json boto3_json(const std::string& script) {
        const auto out = peers->boto3(script);
        EXPECT_EQ(out.status, 0) << out.err;
        return json::parse(out.out, nullptr, false);
    }

    // A zone made by someone else, with the given records (name, type, value) in it.
    std::string foreign_zone(const std::string& domain,
                             const std::vector<std::array<std::string, 3>>& records) {
        std::string changes;
        for (const auto& [name, type, value] : records) {
            changes += fmt::format(
                R"({{"Action": "CREATE", "ResourceRecordSet": {{"Name": "{}", "Type": "{}", )"
                R"("TTL": 60, "ResourceRecords": [{{"Value": "{}"}}]}}}},)",
                name, type, value);
        }
        const auto zone = boto3_json(fmt::format(R"(import boto3, json, uuid
r53 = boto3.client("route53")
zone = r53.create_hosted_zone(Name="{}", CallerReference=str(uuid.uuid4()))["HostedZone"]["Id"]
changes = [{}]
if changes:
    r53.change_resource_record_sets(HostedZoneId=zone, ChangeBatch={{"Changes": changes}})
print(json.dumps(zone))
)",
                                                 domain, changes));
        return zone.is_string() ? zone.get<std::string>() : std::string();
    }

    json record_sets(const std::string& zone) {
        return boto3_json(fmt::format(R"(import boto3, json
r53 = boto3.client("route53")
sets = r53.list_resource_record_sets(HostedZoneId="{}")["ResourceRecordSets"]
print(json.dumps([[s["Name"], s["Type"], [r["Value"] for r in s.get("ResourceRecords", [])]]
                  for s in sets if s["Type"] not in ("NS", "SOA")]))
)",
                                      zone));
    }
};

TEST_F(IngressAgainstMoto, TheOverlaysZoneRecordAndCertificateAreMadeAndTornDown) {
    const std::string install = "zizizoz-ingr01";
    const auto steps = ingress_plan_steps(install);
    ASSERT_EQ(steps.size(), 5u);
    const auto plan = testkit::plan_of(steps, install);
    // moto issues a certificate a second after it was asked for; each poll of the wait spends a
    // little real time so that second passes while the test clock takes the 15 s steps.
    clock.on_sleep(
        [](clock::Duration) { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });

    testkit::TempDir dir;
    state::Store store(dir.path(), clock);
    Engine engine(*aws, store);
    const auto applied = engine.apply(plan, {});
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_EQ((*applied).value("resumable", false), false) << applied->dump(2);

    auto state = store.load_state(install);
    ASSERT_TRUE(state && *state);
    std::map<std::string, std::string> ids;
    std::map<std::string, std::string> tokens;
    for (const auto& record : (**state).resources) {
        ids[record.id] = record.provider_id.value_or("");
        tokens[record.id] = record.token.value_or("");
    }
    const auto zone = ids.at("overlay-zone-example-com");
    ASSERT_FALSE(zone.empty());

    // The zone carries the three ownership tags (and the overlay's).
    const auto tags = boto3_json(fmt::format(R"(import boto3, json
r53 = boto3.client("route53")
tags = r53.list_tags_for_resource(ResourceType="hostedzone", ResourceId="{}")["ResourceTagSet"]["Tags"]
print(json.dumps({{t["Key"]: t["Value"] for t in tags}}))
)",
                                             zone));
    EXPECT_EQ(tags.value("dizazuzaviru:install", ""), install);
    EXPECT_EQ(tags.value("dizazuzaviru:resource", ""), "overlay-zone-example-com");
    EXPECT_TRUE(tags.value("dizazuzaviru:token", "").starts_with(install + "-overlay-zone"))
        << tags.dump();

    // The A record with its owner TXT beside it, and the certificate's validation CNAME.
    const auto sets = record_sets(zone);
    ASSERT_TRUE(sets.is_array()) << sets.dump();
    json by_name = json::object();
    for (const auto& set : sets) {
        by_name[set[0].get<std::string>() + " " + set[1].get<std::string>()] = set[2];
    }
    EXPECT_EQ(by_name.value("api.example.com. A", json()), json::array({"203.0.113.10"}))
        << sets.dump();
    const auto owner = by_name.value("_dizazuzaviru.api.example.com. TXT", json());
    ASSERT_TRUE(owner.is_array() && owner.size() == 1) << sets.dump();
    EXPECT_EQ(owner_tags(owner[0].get<std::string>()),
              (resources::Tags{{"dizazuzaviru:install", install},
                               {"dizazuzaviru:resource", "overlay-erp-api-record"},
                               {"dizazuzaviru:token", tokens["overlay-erp-api-record"]},
                               {"type", "A"}}));
    const auto validation = aws->certificate_validation(ids.at("overlay-erp-api-cert"));
    ASSERT_TRUE(validation && *validation && !(*validation)->empty());
    const auto& [cname, target] = (*validation)->front();
    EXPECT_EQ(by_name.value(resources::fqdn(cname) + " CNAME", json()), json::array({target}))
        << sets.dump();
    EXPECT_TRUE(by_name.contains("_dizazuzaviru." + resources::fqdn(cname) + " TXT"));

    // The certificate is issued, tagged, and its issue wait polled through the clock.
    EXPECT_EQ(ids.at("overlay-erp-api-cert-issued"), "issued@" + ids.at("overlay-erp-api-cert"));
    const auto reading = aws->certificate(ids.at("overlay-erp-api-cert"));
    ASSERT_TRUE(reading && *reading);
    EXPECT_EQ((*reading)->status, "ISSUED");
    for (const auto& slept : clock.sleeps()) {
        EXPECT_EQ(slept, std::chrono::seconds(15));
    }

    // A second apply finds everything and makes nothing twice.
    const auto again = engine.apply(plan, {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(record_sets(zone), sets);
    const auto certificates = aws->certificates();
    ASSERT_TRUE(certificates);
    EXPECT_EQ(
        std::count(certificates->begin(), certificates->end(), ids.at("overlay-erp-api-cert")), 1);

    // The listing sees the zone, the two records and the certificate.
    const auto listed = aws->list_by_tag(install);
    ASSERT_TRUE(listed) << listed.error().text();
    std::multiset<Kind> kinds;
    for (const auto& one : *listed) {
        kinds.insert(one.kind);
    }
    EXPECT_EQ(kinds, (std::multiset<Kind>{Kind::hosted_zone, Kind::dns_record, Kind::dns_record,
                                          Kind::tls_certificate}));

    const auto torn = engine.teardown(state::to_json(**store.load_state(install)),
                                      TeardownOptions{.confirm = install});
    ASSERT_TRUE(torn) << torn.error().message();
    EXPECT_TRUE(torn->value("complete", false)) << torn->dump(2);
    EXPECT_EQ(peers->count_tagged(install).value("total", -1), 0);
    const auto zone_gone = aws->zone_found(zone);
    ASSERT_TRUE(zone_gone);
    EXPECT_FALSE(*zone_gone);
}

TEST_F(IngressAgainstMoto, AForeignRecordOfTheNameIsRefusedAndLeftAsItWas) {
    const auto zone =
        foreign_zone("foreign.example.org", {{"www.foreign.example.org", "A", "198.51.100.7"}});
    ASSERT_FALSE(zone.empty());
    const auto before = json::parse(R"([["www.foreign.example.org.", "A", ["198.51.100.7"]]])");
    const auto step = resources::step("overlay-www", Kind::dns_record, json::object(), {});
    const json params = {{"zone_id", zone},
                         {"name", "WWW.Foreign.Example.org."},
                         {"type", "A"},
                         {"value", "203.0.113.99"}};
    const auto tags = resources::Tags{{"dizazuzaviru:install", "zizizoz-ingr02"},
                                      {"dizazuzaviru:resource", "overlay-www"},
                                      {"dizazuzaviru:token", "tok-www"}};
    const auto made = aws->create(step, params, "tok-www", tags);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(),
              fmt::format("ChangeResourceRecordSets dns-record: record www.foreign.example.org. A "
                          "exists in zone {} (198.51.100.7) and is not this install's (no "
                          "_dizazuzaviru owner record); it is never overwritten — remove it "
                          "yourself or name another record",
                          bare_zone_id(zone)));
    const auto untouched = aws->record_owner(zone, "www.foreign.example.org");
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(*untouched) << "no owner record was written beside the foreign one";

    // Another installation's record, with its owner record, is refused naming that install; the
    // prefixed and the bare zone id address the same record.
    const auto other = resources::Tags{{"dizazuzaviru:install", "zizizoz-other"},
                                       {"dizazuzaviru:resource", "overlay-app"},
                                       {"dizazuzaviru:token", "tok-app"}};
    const json app = {{"zone_id", zone},
                      {"name", "app.foreign.example.org"},
                      {"type", "A"},
                      {"value", "203.0.113.5"},
                      {"ttl", 60}};
    const auto first = aws->create(step, app, "tok-app", other);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, bare_zone_id(zone) + "/app.foreign.example.org./A");
    auto bare = app;
    bare["zone_id"] = bare_zone_id(zone);
    bare["value"] = "203.0.113.6";
    const auto rerun = aws->create(step, bare, "tok-app", other);
    ASSERT_TRUE(rerun) << rerun.error().text();
    EXPECT_EQ(*rerun, *first);
    const auto refused = aws->create(step, app, "tok-www", tags);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("(203.0.113.5) and is not this install's (owned by "
                                          "install zizizoz-other)"),
              std::string::npos)
        << refused.error().text();

    // The delete removes only a record that has an owner record beside it.
    const auto foreign_delete =
        aws->delete_resource(Kind::dns_record, bare_zone_id(zone) + "/www.foreign.example.org./A");
    ASSERT_FALSE(foreign_delete);
    EXPECT_NE(foreign_delete.error().text().find("has no _dizazuzaviru owner record; it is not "
                                                 "this install's to delete"),
              std::string::npos);
    ASSERT_TRUE(aws->delete_resource(Kind::dns_record, *first));
    ASSERT_TRUE(aws->delete_resource(Kind::dns_record, *first)) << "a gone record is deleted";
    EXPECT_EQ(record_sets(zone), before);
}

TEST_F(IngressAgainstMoto, ACertificateNotIssuedInTimeFailsWithWhatWasSeen) {
    const auto token = "zizizoz-ingr03-overlay-cert-" + std::string(32, 'c');
    const auto tags = resources::Tags{{"dizazuzaviru:install", "zizizoz-ingr03"},
                                      {"dizazuzaviru:resource", "overlay-cert"},
                                      {"dizazuzaviru:token", token}};
    const auto cert = resources::step("overlay-cert", Kind::tls_certificate, json::object(), {});
    const auto arn = aws->create(cert, {{"domains", {"pending.example.net", 7}}}, token, tags);
    ASSERT_TRUE(arn) << arn.error().text();
    const auto again = aws->create(cert, {{"domains", {"pending.example.net"}}}, token, tags);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *arn) << "the idempotency token gives the same certificate back";
    const auto found = aws->probe_by_token(Kind::tls_certificate, token);
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error().text());
    EXPECT_EQ((*found)->id, *arn);

    const auto no_domain = aws->create(cert, {{"domains", {1, 2}}}, token, tags);
    ASSERT_FALSE(no_domain);
    EXPECT_EQ(no_domain.error().text(), "RequestCertificate tls-certificate: no domain");

    const auto wait = resources::step("overlay-cert-issued", Kind::certificate_issued,
                                      json::object(), {"overlay-cert"});
    const auto validation = aws->certificate_validation(*arn);
    ASSERT_TRUE(validation && *validation && (*validation)->size() == 1);
    const auto [name, value] = (*validation)->front();
    const auto timed_out =
        aws->create(wait, {{"certificate", *arn}, {"timeout_seconds", 0}}, token, tags);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(),
              fmt::format("DescribeCertificate certificate-issued: certificate {} was not issued "
                          "within 0 s: status PENDING_VALIDATION; validation record(s) {} CNAME "
                          "{} (a hosted zone nobody delegates to never resolves; resume once the "
                          "zone is delegated or the record resolves)",
                          *arn, name, value));
    EXPECT_TRUE(clock.sleeps().empty());
    const auto pending = aws->probe_by_id(Kind::certificate_issued, "issued@" + *arn);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending);

    const auto missing = *arn + "0";
    const auto gone = aws->create(wait, {{"certificate", missing}}, token, tags);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), fmt::format("DescribeCertificate certificate-issued: "
                                               "certificate {} does not exist",
                                               missing));
    ASSERT_TRUE(aws->delete_resource(Kind::tls_certificate, *arn));
    ASSERT_TRUE(aws->delete_resource(Kind::tls_certificate, *arn)) << "a gone certificate";
}

TEST_F(IngressAgainstMoto, AZoneIsFoundByItsTokenAndByNameAndDeletedOnce) {
    const auto token = "zizizoz-ingr04-overlay-zone-" + std::string(32, 'e');
    const auto tags = resources::Tags{{"dizazuzaviru:install", "zizizoz-ingr04"},
                                      {"dizazuzaviru:resource", "overlay-zone"},
                                      {"dizazuzaviru:token", token}};
    const auto zone = resources::step("overlay-zone", Kind::hosted_zone, json::object(), {});
    const json params = {{"name", "Interrupted.Example.net."}};
    const auto made = aws->create(zone, params, token, tags);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->find('/'), std::string::npos) << "a bare zone id: " << *made;
    const auto by_token = aws->probe_by_token(Kind::hosted_zone, token);
    ASSERT_TRUE(by_token && *by_token);
    EXPECT_EQ((*by_token)->id, *made);
    const auto by_name = aws->probe_by_id(Kind::hosted_zone, "name:interrupted.example.net");
    ASSERT_TRUE(by_name && *by_name);
    EXPECT_EQ((*by_name)->id, *made);
    EXPECT_EQ((*by_name)->tags, tags);

    ASSERT_TRUE(aws->delete_resource(Kind::hosted_zone, "/hostedzone/" + *made));
    ASSERT_TRUE(aws->delete_resource(Kind::hosted_zone, *made)) << "a gone zone is deleted";
    const auto after = aws->probe_by_token(Kind::hosted_zone, token);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws
