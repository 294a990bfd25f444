// Route 53 zones and records and ACM certificates against moto: the overlay's ingress rows applied
// and torn down by the engine through the live AWS provider, and the refusals of a foreign record
// and of a certificate that is not issued in time; and the example overlay's whole ingress (zone,
// record, certificate and Cloudflare tunnel) planned, applied and torn down by the built binary
// with its secret answer handed in through --answers, against moto and the Cloudflare fake.

#include "apply/engine.hpp"
#include "base/digest.hpp"
#include "cloudflare/cloudflare.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/moto_suite.hpp"
#include "resources/dns.hpp"
#include "resources/ingress.hpp"
#include "resources/tags.hpp"
#include "store/state.hpp"
#include "support/aws_harness.hpp"
#include "support/box_port.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/engine_plans.hpp"
#include "support/home.hpp"
#include "support/overlays.hpp"
#include "support/peers.hpp"
#include "support/plan_inputs.hpp"
#include "support/tempdir.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace dizazuzaviru::apply::live_aws::ingress_against_moto_test {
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

// The owner TXT beside the overlay's A record, in record sets keyed "<name> <type>": it names the
// installation, the record's step and its token, and the record's type.
void expect_record_owner(const json& sets, const std::string& install, const std::string& token) {
    const auto owner = sets.value("_dizazuzaviru.api.example.com. TXT", json());
    ASSERT_TRUE(owner.is_array() && owner.size() == 1) << sets.dump();
    EXPECT_EQ(owner_tags(owner[0].get<std::string>()),
              (resources::Tags{{"dizazuzaviru:install", install},
                               {"dizazuzaviru:resource", "overlay-erp-api-record"},
                               {"dizazuzaviru:token", token},
                               {"type", "A"}}));
}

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
    // The patched moto issues a certificate once its validation CNAME stands in a zone, else a
    // second after it was asked for; should the wait poll, each poll spends a little real time so
    // that second passes while the test clock takes the 15 s steps.
    clock.on_sleep(
        [](clock::Duration) { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });

    testkit::TempDir dir;
    state::Store store(dir.path(), clock);
    Engine engine(*aws, store);
    const auto applied = engine.apply(testkit::typed(plan), {});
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
    expect_record_owner(by_name, install, tokens["overlay-erp-api-record"]);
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
    const auto again = engine.apply(testkit::typed(plan), {});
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

    const auto torn =
        engine.teardown(**store.load_state(install), TeardownOptions{.confirm = install});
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

// A tunnel create that fails after the tunnel was made (its hostname is another's record) is
// rolled back by the engine: the step's tag probe shows the account's tunnels by their names
// alone, with no install tag, and the one named as the step's token is what the create made.
// Another installation's tunnel the probe shows as well is left standing.
TEST_F(IngressAgainstMoto, AFailedTunnelCreateRemovesTheTunnelItMadeAndNoOther) {
    const std::string install = "zizizoz-ingr05";
    const std::string secret = "cfTOKEN-rollback-3Kd9-never-written-8Pz";
    const std::string name = "zizizoz-" + install + "-erp-tunnel";
    const std::string theirs = "zizizoz-zizizoz-ff0000-erp-tunnel";
    auto seed = testkit::example_seed(secret);
    const std::string account(testkit::example_account);
    seed["records"] = {testkit::foreign_record("rec-erp", "CNAME", "erp.example.com",
                                               "shop.other.example",
                                               std::string(testkit::example_zone))};
    seed["tunnels"] = {{{"account", account},
                        {"id", "tunnel-theirs"},
                        {"name", theirs},
                        {"deleted_at", nullptr},
                        {"config", nullptr}}};
    testkit::CloudflareFake fake(seed);
    connect(install, {}, {{std::string(cloudflare::endpoint_setting), fake.api_url()}});
    ASSERT_TRUE(aws);
    aws->user_data_secrets({{"cf_api_token", secret}});
    const json params = {{"account", account},
                         {"zone", std::string(testkit::example_zone)},
                         {"name", name},
                         {"hostname", "erp.example.com"},
                         {"service", "http://localhost:8069"},
                         {"token", "cf_api_token"}};
    auto plan = testkit::plan_of({resources::step("overlay-erp-tunnel", Kind::tunnel, params, {})},
                                 install);
    // A tunnel step's client token is its tunnel's name.
    plan["resources"][0]["client_token"] = name;

    testkit::TempDir dir;
    state::Store store(dir.path(), clock);
    Engine engine(*aws, store);
    const auto applied = engine.apply(testkit::typed(plan), {});
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_TRUE(applied->value("resumable", false)) << applied->dump(2);
    EXPECT_EQ((*applied)["resources"].back()["status"], "failed") << applied->dump(2);

    const auto after = fake.state();
    std::map<std::string, bool> standing;
    for (const auto& tunnel : after["tunnels"]) {
        standing[tunnel["name"].get<std::string>()] = tunnel["deleted_at"].is_null();
    }
    EXPECT_EQ(standing, (std::map<std::string, bool>{{name, false}, {theirs, true}}));
    EXPECT_EQ(testkit::record_lines(after["records"]),
              (std::vector<std::string>{"CNAME erp.example.com shop.other.example"}));
}

// The example overlay planned, applied and torn down by the binary: the operator's answers go in
// through the needs document, the Cloudflare API token only through --answers, and the live
// provider reaches moto and the Cloudflare fake through the endpoint settings alone.
TEST_F(IngressAgainstMoto, TheBinaryAppliesAndTearsDownTheExampleIngressWithItsAnswers) {
    const std::string region = "eu-west-1";
    const std::string secret = "cfTOKEN-binary-7Qx2-never-written-9Lm";
    const std::string account(testkit::example_account);
    const std::string cf_zone(testkit::example_zone);
    // Records of the zone that are not this installation's: teardown leaves them standing.
    const json foreign = {
        testkit::foreign_record("rec-shop", "CNAME", "shop.example.com", "shop.other.example",
                                cf_zone),
        testkit::foreign_record("rec-other", "A", "other.example.com", "198.51.100.2", cf_zone)};
    auto seed = testkit::example_seed(secret);
    seed["records"] = foreign;
    testkit::CloudflareFake fake(seed);
    const testkit::HeldPort box(true);
    ASSERT_GT(box.number(), 0);

    testkit::Home h;
    live_home(h, region);
    h.defaults["DIZAZUZAVIRU_CLOUDFLARE_API_URL"] = fake.api_url();
    h.defaults["DIZAZUZAVIRU_TODAY"] = "2026-12-15";

    // The example overlay less its user_data_append, whose step waits for the machine's first
    // boot to report on its console (moto's machines never boot).
    testkit::TempDir dir;
    auto overlay = testoverlays::example();
    overlay.erase("user_data_append");
    const auto overlay_path = dir.write("overlay.json", overlay.dump());
    auto needs = json::parse(testkit::slurp(testkit::examples_dir / "needs-aws.json"));
    needs["overlay_answers"] = {{"cf_account", account}};
    const auto needs_path = dir.write("needs.json", needs.dump());
    // The answers file is the operator's needs with the token added: it carries the plain answer
    // cf_account too, whose name also looks like a Cloudflare token's.
    needs["overlay_answers"]["cf_api_token"] = secret;
    const auto answers_path = dir.write("answers.json", needs.dump());
    std::filesystem::copy(testkit::examples_dir / "prices", dir / "prices",
                          std::filesystem::copy_options::recursive);

    std::vector<testkit::Outcome> runs;
    // An install name long enough that the direct record's whole owner comment would pass the
    // 100 characters Cloudflare (and its fake) take.
    runs.push_back(h.run({"plan", needs_path.string(), "--shape", "a", "--name",
                          "erp-production-eu-west", "--offline", "--price-cache",
                          (dir / "prices").string(), "--overlay", overlay_path.string(), "--json"},
                         {{"DIZAZUZAVIRU_PROVIDER", std::nullopt}}));
    ASSERT_EQ(runs.back().status, 0) << runs.back().err;
    const auto plan = parsed(runs.back());
    const std::string install = plan.value("install_id", "");
    const auto plan_path = (h.install_dir(install) / "plan.json").string();
    testkit::point_box_ready(plan_path, box.number());

    // Without the answers the apply is refused before the provider is asked anything.
    runs.push_back(h.run({"apply", plan_path, "--json"}));
    EXPECT_EQ(runs.back().status, 2);
    EXPECT_EQ(runs.back().out, "");
    EXPECT_EQ(runs.back().err,
              "dizazuzaviru: overlay/v1 is not valid: the plan's overlay asks for the secret "
              "\"cf_api_token\" and the answers given carry none (dizazuzaviru apply <plan> "
              "--answers <needs.json> with overlay_answers.cf_api_token); nothing was created\n");
    EXPECT_TRUE(fake.request_lines().empty());
    EXPECT_EQ(peers->count_tagged(install, region).value("total", -1), 0);
    EXPECT_FALSE(std::filesystem::exists(h.install_dir(install) / "state.json"));

    runs.push_back(h.run({"apply", plan_path, "--answers", answers_path.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << runs.back().err << runs.back().out;
    const auto applied = parsed(runs.back());
    EXPECT_FALSE(applied.value("resumable", true)) << applied.dump(2);
    std::map<std::string, std::string> ids;
    std::map<std::string, std::string> tokens;
    const auto records_of_state = h.state(install);
    for (const auto& r : records_of_state["resources"]) {
        ids[r["id"].get<std::string>()] = r.value("provider_id", "");
        tokens[r["id"].get<std::string>()] = r.value("token", "");
    }
    // What moto holds, read in one go: the machine's address, the zone's tags and record sets,
    // and the certificate's status and validation record.
    const auto seen = boto3_json(fmt::format(R"(import boto3, json
ec2, r53, acm = boto3.client("ec2"), boto3.client("route53"), boto3.client("acm")
tags = r53.list_tags_for_resource(ResourceType="hostedzone", ResourceId="{1}")["ResourceTagSet"]["Tags"]
sets = r53.list_resource_record_sets(HostedZoneId="{1}")["ResourceRecordSets"]
c = acm.describe_certificate(CertificateArn="{2}")["Certificate"]
v = c["DomainValidationOptions"][0]["ResourceRecord"]
print(json.dumps({{
    "address": ec2.describe_addresses(AllocationIds=["{0}"])["Addresses"][0]["PublicIp"],
    "tags": {{t["Key"]: t["Value"] for t in tags}},
    "sets": {{s["Name"] + " " + s["Type"]: [r["Value"] for r in s.get("ResourceRecords", [])]
             for s in sets if s["Type"] not in ("NS", "SOA")}},
    "certificate": [c["Status"], v["Name"] + " CNAME", v["Value"]]}}))
)",
                                             ids["elastic-ip"], ids["overlay-zone-example-com"],
                                             ids["overlay-erp-api-cert"]),
                                 region);
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    const auto address = seen["address"].get<std::string>();

    // Route 53 and ACM: the zone with its three ownership tags, the A record at the machine's
    // address with its owner TXT, the certificate's validation CNAME, the certificate issued.
    const auto& tags = seen["tags"];
    EXPECT_EQ(tags.value("dizazuzaviru:install", ""), install);
    EXPECT_EQ(tags.value("dizazuzaviru:resource", ""), "overlay-zone-example-com");
    EXPECT_EQ(tags.value("dizazuzaviru:token", ""), tokens["overlay-zone-example-com"]);
    const auto& sets = seen["sets"];
    EXPECT_EQ(sets.value("api.example.com. A", json()), json::array({address})) << sets.dump();
    expect_record_owner(sets, install, tokens["overlay-erp-api-record"]);
    const auto& certificate = seen["certificate"];
    EXPECT_EQ(certificate[0], "ISSUED");
    EXPECT_EQ(sets.value(certificate[1].get<std::string>(), json()), json::array({certificate[2]}))
        << sets.dump();
    EXPECT_EQ(ids["overlay-erp-api-cert-issued"], "issued@" + ids["overlay-erp-api-cert"]);

    // Cloudflare: the fresh apply's listing of what stands under the install id (nothing: no
    // tunnel, no direct record, no CNAME with the installation's owner comment), then
    // the tunnel found by the name its step makes it under first (none), the zone named in the
    // overlay looked up, the tunnel looked for under that name and under the planned name alone
    // (none), made, configured and routed by its CNAME; then the direct-reach record looked for
    // by its token and made at the machine's address. Every request carries the token that was
    // handed in.
    const auto planned_name = "zizizoz-" + install + "-erp-tunnel";
    const auto tunnel_token = tokens["overlay-erp-tunnel"];
    ASSERT_GT(tunnel_token.size(), 12u);
    const auto tunnel_name = planned_name + "_" + tunnel_token.substr(tunnel_token.size() - 12);
    const auto tunnel_id = ids["overlay-erp-tunnel"].substr(account.size() + 1);
    ASSERT_EQ(ids["overlay-erp-tunnel"], account + "/" + tunnel_id);
    const auto tunnels = fmt::format("/accounts/{}/cfd_tunnel", account);
    const auto by_tunnel_name =
        fmt::format("GET {}?name={}&is_deleted=false", tunnels, tunnel_name);
    const auto by_planned_name =
        fmt::format("GET {}?name={}&is_deleted=false", tunnels, planned_name);
    const auto records = fmt::format("/zones/{}/dns_records", cf_zone);
    EXPECT_EQ(
        fake.request_lines(),
        (std::vector<std::string>{
            "GET /accounts?per_page=50",
            fmt::format("GET {}?is_deleted=false&per_page=100&page=1", tunnels),
            "GET /zones?per_page=50",
            fmt::format("GET {}?type=A&proxied=false&comment.startswith=dizazuzaviru%3Ainstall%3D"
                        "{}%3B&per_page=100",
                        records, install),
            fmt::format("GET {}?type=CNAME&comment.startswith=dizazuzaviru%3Ainstall%3D"
                        "{}%3B&per_page=100",
                        records, install),
            "GET /accounts?per_page=50",
            by_tunnel_name,
            "GET /zones?name=example.com",
            by_tunnel_name,
            by_planned_name,
            "POST " + tunnels,
            fmt::format("PUT {}/{}/configurations", tunnels, tunnel_id),
            fmt::format("GET {}?type=CNAME&name=erp.example.com", records),
            "POST " + records,
            "GET /zones?per_page=50",
            fmt::format("GET {}?type=A&proxied=false&comment.startswith=dizazuzaviru%3Ainstall"
                        "&per_page=100",
                        records),
            "GET /zones?name=example.com",
            fmt::format("GET {}?type=A&name=direct.example.com", records),
            "POST " + records,
        }));
    for (const auto& request : fake.requests()) {
        EXPECT_EQ(request["headers"]["authorization"], "Bearer " + secret) << request.dump();
    }
    auto state = fake.state();
    ASSERT_EQ(state["tunnels"].size(), 1u);
    EXPECT_EQ(state["tunnels"][0]["config"]["ingress"],
              json::parse(R"([{"hostname": "erp.example.com", "service": "http://localhost:8069"},
                              {"service": "http_status:404"}])"));
    auto expected_records = testkit::record_lines(foreign);
    expected_records.push_back(fmt::format("CNAME erp.example.com {}.cfargotunnel.com", tunnel_id));
    expected_records.push_back("A direct.example.com " + address);
    EXPECT_EQ(testkit::record_lines(state["records"]), expected_records);
    const auto& direct = state["records"].back();
    const auto direct_token = tokens["overlay-erp-tunnel-direct"];
    // The install and the token tail stay whole; the step part is shortened to its hash.
    const std::string whole =
        fmt::format("dizazuzaviru:install={};resource=overlay-erp-tunnel-direct;tok={}", install,
                    direct_token.substr(direct_token.size() - 12));
    EXPECT_GT(whole.size(), 100U);
    EXPECT_EQ(direct["comment"],
              fmt::format("dizazuzaviru:install={};resource=~{};tok={}", install,
                          digest::sha256_hex("overlay-erp-tunnel-direct").substr(0, 8),
                          direct_token.substr(direct_token.size() - 12)));
    EXPECT_LE(direct["comment"].get<std::string>().size(), 100U);
    EXPECT_EQ(ids["overlay-erp-tunnel-direct"], cf_zone + "/" + direct["id"].get<std::string>());

    // The census with the same answers lists the tunnel and its record through the token, not
    // through the plain answer cf_account whose name also looks like a token's.
    runs.push_back(h.run({"census", install, "--answers", answers_path.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << runs.back().err;
    const auto census = parsed(runs.back());
    EXPECT_EQ(census["unread"], json::array()) << census.dump(2);
    std::set<std::string> listed;
    for (const auto& r : census["resources"]) {
        listed.insert(r.value("id", ""));
    }
    EXPECT_TRUE(listed.contains(ids["overlay-erp-tunnel"])) << census.dump(2);
    EXPECT_TRUE(listed.contains(ids["overlay-erp-tunnel-direct"])) << census.dump(2);

    // A teardown without the answers reaches nothing of Cloudflare's: the tunnel's and the
    // record's rows fail naming the answer, everything of AWS goes, and its resume names
    // --answers.
    const auto before_teardown = fake.requests().size();
    runs.push_back(h.run({"teardown", install, "--confirm", install, "--json"}));
    EXPECT_EQ(runs.back().status, 2) << runs.back().err;
    EXPECT_EQ(runs.back().err, fmt::format("dizazuzaviru: teardown stopped; dizazuzaviru teardown "
                                           "{0} --confirm {0} --answers <needs.json>\n",
                                           install));
    std::map<std::string, std::string> left;
    const auto stopped = parsed(runs.back());
    for (const auto& row : stopped["resources"]) {
        if (row["status"] != "deleted" && row["status"] != "absent") {
            left[row["id"].get<std::string>()] = row["status"].get<std::string>();
            EXPECT_NE(row.value("error", "")
                          .find("the secret \"cf_api_token\" was not handed to "
                                "this teardown"),
                      std::string::npos)
                << row.dump();
        }
    }
    EXPECT_EQ(left, (std::map<std::string, std::string>{{"overlay-erp-tunnel", "failed"},
                                                        {"overlay-erp-tunnel-direct", "failed"}}));
    EXPECT_EQ(peers->count_tagged(install, region).value("total", -1), 0);
    EXPECT_EQ(fake.requests().size(), before_teardown);

    // Teardown with the answers removes the tunnel and its two records, and leaves the zone's
    // other records standing.
    runs.push_back(h.run(
        {"teardown", install, "--confirm", install, "--answers", answers_path.string(), "--json"}));
    ASSERT_EQ(runs.back().status, 0) << runs.back().err << runs.back().out;
    const auto torn = parsed(runs.back());
    EXPECT_TRUE(torn.value("complete", false)) << torn.dump(2);
    EXPECT_EQ(peers->count_tagged(install, region).value("total", -1), 0);
    state = fake.state();
    ASSERT_EQ(state["tunnels"].size(), 1u);
    EXPECT_FALSE(state["tunnels"][0]["deleted_at"].is_null());
    EXPECT_EQ(testkit::record_lines(state["records"]), testkit::record_lines(foreign));
    const auto requests = fake.requests();
    for (auto r = requests.begin() + static_cast<long>(before_teardown); r != requests.end(); ++r) {
        const auto path = (*r)["path"].get<std::string>();
        EXPECT_TRUE(path.find("rec-shop") == std::string::npos
                    && path.find("rec-other") == std::string::npos)
            << path;
        EXPECT_EQ((*r)["headers"]["authorization"], "Bearer " + secret) << r->dump();
    }

    // The token reached no file of the store and no output of any run.
    for (const auto& run : runs) {
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
    std::size_t swept = 0;
    for (const auto& root : {h.store.path(), h.home.path()}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) {
                ++swept;
                EXPECT_EQ(testkit::slurp(e.path()).find(secret), std::string::npos) << e.path();
            }
        }
    }
    EXPECT_GE(swept, 4u) << "the plan, its markdown, the state and the log were swept";
}

} // namespace
} // namespace dizazuzaviru::apply::live_aws::ingress_against_moto_test
