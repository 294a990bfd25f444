// An overlay description as plan steps: storage, grants, ingress and post-install steps, and
// the rows of what is not built or not granted.
#include "base/text.hpp"
#include "overlay/overlay.hpp"
#include "plan/plan.hpp"
#include "resources/overlay_clash.hpp"
#include "resources/overlay_steps.hpp"
#include "support/books.hpp"
#include "support/overlays.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace dizazuzaviru::apply::resources::overlay_steps_test {
namespace {

using nlohmann::json;
using prices::Provider;

// What a test compares of a step; a cost line is shown by what it prices.
json view(const Step& s) {
    // A step without a cost line shows null, which keeps it apart from one whose line lacks a
    // field; that field shows as "?". Prices stay out of the view, so a new price book does not
    // change the expected steps.
    json cost = nullptr;
    if (s.cost_line) {
        cost = s.cost_line->value("overlay", "?") + "/" + s.cost_line->value("resource", "?");
    }
    return {{"id", s.id},
            {"kind", std::string(to_text(s.kind))},
            {"after", s.after},
            {"params", s.params},
            {"cost", cost}};
}

// Keeps the order of the steps, because the goldens check the position of each step as well as its
// content.
json views(const std::vector<Step>& steps) {
    json out = json::array();
    for (const auto& s : steps) {
        out.push_back(view(s));
    }
    return out;
}

// For tests where only the names and their order matter, so a failure prints a short list and not
// whole steps.
std::vector<std::string> ids(const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) {
        out.push_back(s.id);
    }
    return out;
}

// The shape steps an overlay plan leans on, as a shape b plan on AWS has them.
std::vector<Step> aws_plan() {
    // Several tests rely on positions here: index 1 is the install role that receives grants and
    // the command channel, index 2 is the instance profile, and the last step is box-ready, which
    // one test pops off. A new step in between would silently change what those tests edit.
    return {step("security-group", Kind::security_group, json::object(), {}),
            step("iam-role", Kind::iam_role, json{{"name", "zizizoz-drovik-3f9a1c"}}, {}),
            step("instance-profile", Kind::instance_profile, json::object(), {"iam-role"}),
            step("instance", Kind::instance, json::object(), {"instance-profile"}),
            step("elastic-ip", Kind::elastic_ip, json::object(), {}),
            step("box-ready", Kind::box_ready, json::object(), {"instance"})};
}

std::vector<Step> azure_plan() {
    // The managed identity is the principal that role assignments refer to, and vm-ready is what
    // post-install steps wait on. There is no install role in this list, so grants have to become
    // steps of their own.
    return {step("resource-group", Kind::resource_group, json::object(), {}),
            step("managed-identity", Kind::managed_identity, json::object(), {"resource-group"}),
            step("public-ip", Kind::public_ip, json::object(), {"resource-group"}),
            step("virtual-machine", Kind::virtual_machine, json::object(), {"public-ip"}),
            step("vm-ready", Kind::vm_ready, json::object(), {"virtual-machine"})};
}

// The same four numbers are repeated for the workload in example_alternative. Keep them equal, or
// the description and the priced lines would stand for different loads.
const overlay::Inputs inputs{4, 40, 60, 3};

// The example overlay as advise carries it: read with the operator's answers and described.
json example_description() {
    // The token value is a recognisable text so that the AWS test can search all steps and rows
    // for it afterwards.
    const json answers = {{"documents_gb", 40}, {"cf_api_token", "tok-VALUE-never-shown"}};
    const auto o = overlay::Overlay::from_value(testoverlays::example(), &answers);
    // Reports the reader's message when the example no longer loads; the streamed part is
    // evaluated only if the check fails.
    EXPECT_TRUE(o.has_value()) << o.error().message();
    return o->describe(inputs).value();
}

// An alternative holding the example overlay's priced lines for that cloud.
json example_alternative(Provider cloud) {
    // Only the storage answer is given here, with the same 40 as in the description, so priced
    // lines and steps describe the same amount. The token is left out, as pricing does not need
    // it.
    const json answers = {{"documents_gb", 40}};
    const auto o = overlay::Overlay::from_value(testoverlays::example(), &answers).value();
    // Each cloud gets a book for a region of its own, since an AWS region name would mean nothing
    // in an Azure price book.
    const auto book = cloud == Provider::aws ? testbooks::from_example(cloud, "eu-west-1")
                                             : testbooks::from_example(cloud, "westeurope");
    const demand::Workload workload{4, 40, 60, 3};
    const auto lines = plan::overlay_lines(o, plan::Shape::b, cloud, workload, book);
    EXPECT_TRUE(lines.has_value());
    // The lines are turned into JSON because overlay_steps reads an alternative in its JSON form
    // and looks up a row's line by overlay id and resource.
    json listed = json::array();
    for (const auto& line : *lines) {
        listed.push_back(line.to_json());
    }
    return {{"lines", listed}};
}

// The post-install steps' scripts are the description's own; the goldens leave them out.
json without_scripts(json listed, const json& description) {
    // The list is taken by value, so removing scripts here leaves the caller's steps alone. Each
    // script is first compared with its row in the description and only then erased, which means
    // the goldens lose the long text but not the check on it.
    for (auto& s : listed) {
        if (s["kind"] != "post-install" && s["kind"] != "vm-post-install") {
            continue;
        }
        // Removes the 13 characters of "post-install-" to get back the row's id, so
        // post-install-erp-schema leads to the row erp-schema.
        const std::string id =
            s["id"].get<std::string>().substr(std::string("post-install-").size());
        for (const auto& row : description["resources"]) {
            if (row["id"] == id) {
                EXPECT_EQ(s["params"]["script"], row["post_install"]["script"]);
            }
        }
        s["params"].erase("script");
    }
    return listed;
}

// One set serves both lists, so an overlay step that repeats the id of a shape step is caught as
// well as a repeat within either list. Insert reports false for a duplicate, and the failure then
// names the id.
void expect_unique_ids(const std::vector<Step>& plan, const std::vector<Step>& steps) {
    std::set<std::string> seen;
    for (const auto& s : plan) {
        EXPECT_TRUE(seen.insert(s.id).second) << s.id;
    }
    for (const auto& s : steps) {
        EXPECT_TRUE(seen.insert(s.id).second) << s.id;
    }
}

// Follows the example through every kind of result on AWS: steps, refused rows, permissions, the
// ingress summary and the changes made to the shape's own steps.
TEST(OverlaySteps, TheExampleOnAws) {
    const json description = example_description();
    // The plan is only meaningful for a description without an ingress clash, so the test stops
    // here if the example has one.
    ASSERT_EQ(overlay_ingress_clash(description), std::nullopt);
    std::vector<Step> plan = aws_plan();
    // The plan is passed as a mutable list: the new steps come back in the result, but grants and
    // the command channel are written into the plan's install role. That is why plan is not const
    // and is compared again below.
    const OverlayPart part = overlay_steps(Provider::aws, "drovik-3f9a1c", "eu-west-1",
                                           example_alternative(Provider::aws), description, plan);
    // The order of the list carries meaning. erp-schema has order -1 and waits on no ingress, so
    // it comes right after storage; the zone, record, certificate and tunnel follow; erp-migrate,
    // which waits on the certificate and the record, is last and also follows erp-schema. The zone
    // is made once and shared by the record and the certificate's validation record. The
    // certificate row gives three steps, and later steps wait on the issued one, not on the
    // request. Only the first step of that row carries its cost.
    EXPECT_EQ(without_scripts(views(part.steps), description), json::parse(R"j([
      {"id": "overlay-erp-documents", "kind": "bucket", "after": [],
       "cost": "erp-documents/s3-storage",
       "params": {"block_public_access": true, "encryption": "AES256",
                  "name": "zizizoz-drovik-3f9a1c-erp-documents", "noncurrent_days": 30,
                  "overlay": "drovik-erp/erp-documents", "region": "eu-west-1",
                  "versioning": false}},
      {"id": "post-install-erp-schema", "kind": "post-install",
       "after": ["box-ready", "instance", "overlay-erp-documents"],
       "cost": "erp-schema/overlay-post-install",
       "params": {"after": [],
                  "answers": {"cf_account": "0123456789abcdef0123456789abcdef",
                              "documents_gb": "40", "public_host": "erp.example.com"},
                  "args": [], "channel": "ssm", "idempotency_key": "erp-schema-v1",
                  "install_id": "drovik-3f9a1c", "instance": "${instance}", "order": -1,
                  "overlay": "drovik-erp/erp-schema", "overlay_name": "drovik-erp",
                  "script_sha256":
                      "3d5bc38e1ffc0e4cd1e0ed3ee1b1bc262a9303d9c1e606405115452d30fba2d9",
                  "secret_args": [], "timeout_seconds": 300}},
      {"id": "overlay-zone-example-com", "kind": "hosted-zone", "after": [],
       "cost": "erp-api-record/route53-zone",
       "params": {"comment": "DizazUZAviru drovik-3f9a1c: overlay drovik-erp/erp-api-record",
                  "create": true, "name": "example.com.", "overlay": "drovik-erp/erp-api-record",
                  "region": "eu-west-1"}},
      {"id": "overlay-erp-api-record", "kind": "dns-record",
       "after": ["overlay-zone-example-com", "elastic-ip"],
       "cost": "erp-api-record/route53-queries",
       "params": {"name": "api.example.com.", "overlay": "drovik-erp/erp-api-record", "ttl": 300,
                  "type": "A", "value": "${elastic-ip.address}", "zone": "example.com.",
                  "zone_id": "${overlay-zone-example-com}"}},
      {"id": "overlay-erp-api-cert", "kind": "tls-certificate", "after": [],
       "cost": "erp-api-cert/acm-certificate",
       "params": {"domains": ["api.example.com"], "overlay": "drovik-erp/erp-api-cert",
                  "region": "eu-west-1", "validation": "DNS"}},
      {"id": "overlay-erp-api-cert-validation-1", "kind": "dns-record",
       "after": ["overlay-erp-api-cert", "overlay-zone-example-com"], "cost": null,
       "params": {"name": "${overlay-erp-api-cert.validation-name-1}",
                  "overlay": "drovik-erp/erp-api-cert", "ttl": 300, "type": "CNAME",
                  "validates": "api.example.com",
                  "value": "${overlay-erp-api-cert.validation-value-1}", "zone": "example.com.",
                  "zone_id": "${overlay-zone-example-com}"}},
      {"id": "overlay-erp-api-cert-issued", "kind": "certificate-issued",
       "after": ["overlay-erp-api-cert", "overlay-erp-api-cert-validation-1"], "cost": null,
       "params": {"certificate": "${overlay-erp-api-cert}", "overlay": "drovik-erp/erp-api-cert",
                  "timeout_seconds": 900}},
      {"id": "overlay-erp-tunnel", "kind": "tunnel", "after": [], "cost": null,
       "params": {"account": "0123456789abcdef0123456789abcdef",
                  "direct_record": {"name": "direct.example.com", "ttl": 300},
                  "hostname": "erp.example.com", "name": "zizizoz-drovik-3f9a1c-erp-tunnel",
                  "overlay": "drovik-erp/erp-tunnel", "provider": "cloudflare",
                  "service": "http://localhost:8069", "token": "cf_api_token",
                  "zone": "example.com"}},
      {"id": "overlay-erp-tunnel-direct", "kind": "tunnel-record",
       "after": ["overlay-erp-tunnel", "elastic-ip"], "cost": null,
       "params": {"account": "0123456789abcdef0123456789abcdef", "name": "direct.example.com",
                  "overlay": "drovik-erp/erp-tunnel", "proxied": false, "token": "cf_api_token",
                  "ttl": 300, "type": "A", "value": "${elastic-ip.address}",
                  "zone": "example.com"}},
      {"id": "post-install-erp-migrate", "kind": "post-install",
       "after": ["box-ready", "instance", "overlay-erp-documents", "overlay-erp-api-cert-issued",
                 "overlay-erp-api-record", "post-install-erp-schema"],
       "cost": "erp-migrate/overlay-post-install",
       "params": {"after": ["overlay-erp-api-cert-issued", "overlay-erp-api-record"],
                  "answers": {"cf_account": "0123456789abcdef0123456789abcdef",
                              "documents_gb": "40", "public_host": "erp.example.com"},
                  "args": ["erp.example.com", "40", "/etc/dizazuzaviru/secrets/${cf_api_token}"],
                  "channel": "ssm", "idempotency_key": "erp-migrate-40-v1",
                  "install_id": "drovik-3f9a1c", "instance": "${instance}", "order": 10,
                  "overlay": "drovik-erp/erp-migrate", "overlay_name": "drovik-erp",
                  "script_sha256":
                      "3be9677a6bf8973c9393d541af0cd083eefc59b1b002c445facfdf17d832b4f8",
                  "secret_args": ["cf_api_token"], "timeout_seconds": 900}}])j"));
    expect_unique_ids(plan, part.steps);

    // A type the engine does not build still gives a row, so that the overlay's author sees why
    // nothing was made and what it was priced at.
    ASSERT_EQ(part.not_buildable.size(), 1u);
    json support = part.not_buildable[0];
    EXPECT_EQ(support["cost_line"]["monthly_cents"], 4900);
    // The price is checked by its monthly amount, 4900 cents, and then removed, so the remaining
    // fields can be compared exactly without fixing the full shape of a cost line.
    support.erase("cost_line");
    EXPECT_EQ(support, json::parse(R"j({"id": "erp-support", "overlay": "drovik-erp/erp-support",
        "provider_type": "vendor-support", "status": "not-buildable",
        "reason": "provider_type \"vendor-support\" is not a type the engine builds on aws (it builds s3-bucket on aws, blob-container on azure, dns-record on aws, tls-certificate on aws, tunnel on aws, tunnel on azure); nothing is created for erp-support \u2014 the application provisions it itself"})j"));

    // The pattern s3:*Object widens to the three object actions. s3:ListBucket does not end in
    // "Object" and is therefore not granted.
    EXPECT_EQ(part.permissions, std::vector<json>{json::parse(R"j({
        "actions": ["s3:GetObject", "s3:PutObject", "s3:DeleteObject"],
        "overlay": "drovik-erp/erp-documents", "permission": "s3:*Object on erp-documents",
        "reason": "on the VM's role zizizoz-drovik-3f9a1c for bucket zizizoz-drovik-3f9a1c-erp-documents",
        "status": "granted"})j")});
    EXPECT_EQ(part.ingress,
              "ingress: tunnel (cloudflare) + route53 + acm \u2014 example.com, api.example.com; "
              "erp.example.com: hostname routes are the DNS records; TLS terminates at "
              "Cloudflare; DNS-only A record direct.example.com for direct reach");
    // The role gains two things: the grant for the bucket, and the command channel, which is set
    // because post-install steps were built. Its name stays as it was.
    EXPECT_EQ(plan[1].params, json::parse(R"j({"command_channel": "ssm",
        "name": "zizizoz-drovik-3f9a1c", "overlay_grants": [{
          "actions": ["s3:GetObject", "s3:PutObject", "s3:DeleteObject"],
          "bucket": "zizizoz-drovik-3f9a1c-erp-documents",
          "overlay": "drovik-erp/erp-documents"}]})j"));
    // The other shape steps are untouched.
    const auto untouched = aws_plan();
    // Index 1 is left out because the role was just checked; every other shape step must equal a
    // fresh copy.
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (i != 1) {
            EXPECT_EQ(plan[i], untouched[i]);
        }
    }
    // The secret answer given to advice is nowhere in the steps or rows.
    std::string everything = views(part.steps).dump();
    for (const auto& r : part.not_buildable) {
        everything += r.dump();
    }
    // The plan may name the token, as in "token": "cf_api_token", but must never hold its value.
    // Rows are searched as well as steps, since a refusal could quote an answer.
    EXPECT_EQ(everything.find("tok-VALUE"), std::string::npos);
}

// The same description gives a different plan here: storage needs an account and a container, the
// grant becomes a role assignment, and the rows that name only an AWS type are refused.
TEST(OverlaySteps, TheExampleOnAzure) {
    const json description = example_description();
    std::vector<Step> plan = azure_plan();
    const OverlayPart part = overlay_steps(Provider::azure, "drovik-3f9a1c", "westeurope",
                                           example_alternative(Provider::azure), description, plan);
    // The storage row gives the account first and then the container inside it, with the cost on
    // the account alone. The role step waits on the managed identity and the container, because it
    // refers to both. erp-schema waits on all three, so its script does not start before the
    // machine may reach the container. Post-install steps use run-command and carry the resource
    // group, which their AWS counterparts do not.
    EXPECT_EQ(without_scripts(views(part.steps), description), json::parse(R"j([
      {"id": "overlay-erp-documents-account", "kind": "storage-account",
       "after": ["resource-group"], "cost": "erp-documents/blob-storage",
       "params": {"access_tier": "Hot", "hierarchical_namespace": false, "kind": "StorageV2",
                  "location": "westeurope", "name": "zizizozov9cfe9566c3a4229",
                  "noncurrent_days": 30, "overlay": "drovik-erp/erp-documents",
                  "resource_group": "${resource-group}", "sku": "Standard_LRS",
                  "versioning": false}},
      {"id": "overlay-erp-documents", "kind": "blob-container",
       "after": ["overlay-erp-documents-account"], "cost": null,
       "params": {"account": "${overlay-erp-documents-account}", "name": "erp-documents",
                  "overlay": "drovik-erp/erp-documents", "resource_group": "${resource-group}"}},
      {"id": "overlay-erp-documents-role", "kind": "role-assignment",
       "after": ["managed-identity", "overlay-erp-documents"], "cost": null,
       "params": {"overlay": "drovik-erp/erp-documents", "principal_id": "${managed-identity}",
                  "role": "Storage Blob Data Contributor",
                  "role_definition_id": "ba92f5b4-2d11-453d-a403-e96b0029c9fe",
                  "scope": "${overlay-erp-documents}"}},
      {"id": "post-install-erp-schema", "kind": "vm-post-install",
       "after": ["vm-ready", "virtual-machine", "overlay-erp-documents-account",
                 "overlay-erp-documents", "overlay-erp-documents-role"],
       "cost": "erp-schema/overlay-post-install",
       "params": {"after": [],
                  "answers": {"cf_account": "0123456789abcdef0123456789abcdef",
                              "documents_gb": "40", "public_host": "erp.example.com"},
                  "args": [], "channel": "run-command", "idempotency_key": "erp-schema-v1",
                  "install_id": "drovik-3f9a1c", "instance": "${virtual-machine}", "order": -1,
                  "overlay": "drovik-erp/erp-schema", "overlay_name": "drovik-erp",
                  "resource_group": "${resource-group}",
                  "script_sha256":
                      "3d5bc38e1ffc0e4cd1e0ed3ee1b1bc262a9303d9c1e606405115452d30fba2d9",
                  "secret_args": [], "timeout_seconds": 300}},
      {"id": "overlay-erp-tunnel", "kind": "tunnel", "after": [], "cost": null,
       "params": {"account": "0123456789abcdef0123456789abcdef",
                  "direct_record": {"name": "direct.example.com", "ttl": 300},
                  "hostname": "erp.example.com", "name": "zizizoz-drovik-3f9a1c-erp-tunnel",
                  "overlay": "drovik-erp/erp-tunnel", "provider": "cloudflare",
                  "service": "http://localhost:8069", "token": "cf_api_token",
                  "zone": "example.com"}},
      {"id": "overlay-erp-tunnel-direct", "kind": "tunnel-record",
       "after": ["overlay-erp-tunnel", "public-ip"], "cost": null,
       "params": {"account": "0123456789abcdef0123456789abcdef", "name": "direct.example.com",
                  "overlay": "drovik-erp/erp-tunnel", "proxied": false, "token": "cf_api_token",
                  "ttl": 300, "type": "A", "value": "${public-ip.address}",
                  "zone": "example.com"}}])j"));
    expect_unique_ids(plan, part.steps);

    // Id and reason are gathered as pairs so that one comparison covers the content, the order and
    // the number of refused rows.
    std::vector<std::pair<std::string, std::string>> refused;
    for (const auto& r : part.not_buildable) {
        EXPECT_EQ(r["status"], "not-buildable");
        EXPECT_EQ(r["overlay"], "drovik-erp/" + r["id"].get<std::string>());
        refused.emplace_back(r["id"], r["reason"]);
    }
    // A refusal spreads: erp-api-cert has no Azure type, so erp-migrate, which waits on it, cannot
    // run either. The reason names only the first entry of its after list that is not built, and
    // leaves the cause to that entry's own row.
    EXPECT_EQ(
        refused,
        (std::vector<std::pair<std::string, std::string>>{
            {"erp-support", "provider_type \"vendor-support\" is not a type the engine builds on "
                            "azure (it builds s3-bucket on aws, blob-container on azure, "
                            "dns-record on aws, tls-certificate on aws, tunnel on aws, tunnel on "
                            "azure); nothing is created for erp-support \u2014 the application "
                            "provisions it itself"},
            {"erp-api-record", "overlay drovik-erp names no provider_type for "
                               "azure; nothing is created for erp-api-record"},
            {"erp-api-cert", "overlay drovik-erp names no provider_type for "
                             "azure; nothing is created for erp-api-cert"},
            {"erp-migrate", "after names \"erp-api-cert\", an ingress resource this plan does not "
                            "build (its own row says why); nothing runs for erp-migrate"}}));
    // A row without a type for this cloud reports null, whereas erp-migrate has a type and keeps
    // it, along with its priced line, even though it is refused.
    EXPECT_EQ(part.not_buildable[1]["provider_type"], nullptr);
    EXPECT_EQ(part.not_buildable[3]["provider_type"], "run-after-install");
    EXPECT_EQ(part.not_buildable[3]["cost_line"]["resource"], "overlay-post-install");

    EXPECT_EQ(part.permissions, std::vector<json>{json::parse(R"j({
        "actions": ["Storage Blob Data Contributor"], "overlay": "drovik-erp/erp-documents",
        "permission": "Storage Blob Data Contributor on erp-documents",
        "reason": "Storage Blob Data Contributor for the VM's identity on container erp-documents (step overlay-erp-documents-role)",
        "status": "granted"})j")});
    EXPECT_EQ(part.ingress, "ingress: tunnel (cloudflare) \u2014 hostname routes are the DNS "
                            "records; TLS terminates at Cloudflare; no Route 53 zone, no ACM "
                            "certificate; DNS-only A record direct.example.com for direct reach");
    // On Azure the grant is a step of its own and the channel needs no setting on a role, so the
    // shape's steps must come out unchanged.
    EXPECT_EQ(plan, azure_plan());
}

// A description built by hand, as alternatives/v1 carries one.
json described(json resources, json permissions = nullptr) {
    // The name "app" returns in the expected labels, such as app/docs, and in the reasons. Without
    // permissions the key holds null, which asks for no grants.
    return {{"schema", "overlay/v1"},
            {"name", "app"},
            {"resources", std::move(resources)},
            {"permissions", std::move(permissions)}};
}

// Carries a type for each cloud, so the same row gives a bucket on AWS and an account with a
// container on Azure.
json storage_row(std::string id) {
    return {{"id", std::move(id)},
            {"provider_type", {{"aws", "s3-bucket"}, {"azure", "blob-container"}}},
            {"share", false}};
}

// A null order leaves the key out and so tests a row without one, which is different from a row
// with order 0.
json post_row(std::string id, json order, json after = json::array()) {
    json post = {{"script", "#!/bin/sh\n"}, {"after", std::move(after)}};
    if (!order.is_null()) {
        post["order"] = std::move(order);
    }
    return {{"id", std::move(id)},
            {"provider_type", {{"aws", "run-after-install"}, {"azure", "run-after-install"}}},
            {"post_install", std::move(post)}};
}

// Has only an AWS type, so on Azure it is refused for lack of one. All records use the zone
// example.com, which lets tests check that a shared zone is made once.
json record(std::string id, std::string name) {
    return {{"id", std::move(id)},
            {"provider_type", {{"aws", "dns-record"}}},
            {"ingress", {{"zone", "example.com"}, {"name", std::move(name)}, {"type", "A"}}}};
}

// Keeps the order in which the refusals arose, so tests can compare them as a list.
std::vector<std::string> reasons(const OverlayPart& part) {
    std::vector<std::string> out;
    for (const auto& r : part.not_buildable) {
        out.push_back(r["reason"]);
    }
    return out;
}

// Each case plans a single row and expects no steps and exactly one refusal, with the reason, the
// type and the priced line that belong to it.
TEST(OverlaySteps, RowsThatAreNotBuilt) {
    struct Case {
        const char* what;
        Provider cloud;
        json row;
        std::string reason;
        json provider_type;
    };
    // The shared ending of the reasons for ids that break the bucket naming rule; each case puts
    // the quoted id in front of it.
    const std::string f5_tail = " cannot name a s3-bucket (1-63 of a-z, 0-9 and '-', starting and "
                                "ending with a letter or digit); nothing is created for it";
    // A type that is not text is handled like no type at all, and its provider_type is reported as
    // null, not as the number. The id of 64 characters breaks the bucket rule as well as the
    // step-id limit, and the expected text shows that the bucket rule is reported. The non-ASCII
    // id is written as two adjacent literals because a hex escape runs on through every following
    // hex digit and would swallow the "c".
    const std::vector<Case> cases = {
        {"no type for the cloud",
         Provider::aws,
         {{"id", "x"}, {"provider_type", {{"azure", "tunnel"}}}},
         "overlay app names no provider_type for aws; nothing is created for x",
         nullptr},
        {"a type that is no text",
         Provider::aws,
         {{"id", "x"}, {"provider_type", {{"aws", 7}}}},
         "overlay app names no provider_type for aws; nothing is created for x",
         nullptr},
        {"post-install without a type",
         Provider::azure,
         {{"id", "p"},
          {"provider_type", {{"aws", "run-after-install"}}},
          {"post_install", json::object()}},
         "overlay app names no provider_type for azure; nothing runs for p",
         nullptr},
        {"azure dns",
         Provider::azure,
         {{"id", "r"}, {"provider_type", {{"azure", "dns-record"}}}},
         "provider_type \"dns-record\" on azure is NOT YET BUILT: an Azure DNS zone and a Key "
         "Vault certificate are plan row A8 (DizazUZAviru 1.1) [D-2026-10-03-7a4b8f]; this row "
         "built the AWS half (Route 53, ACM); nothing is created for r",
         "dns-record"},
        {"azure bucket",
         Provider::azure,
         {{"id", "b"}, {"provider_type", {{"azure", "s3-bucket"}}}},
         "provider_type \"s3-bucket\" is not a type the engine builds on azure (it builds "
         "s3-bucket on aws, blob-container on azure, dns-record on aws, tls-certificate on aws, "
         "tunnel on aws, tunnel on azure); nothing is created for b \u2014 the application "
         "provisions it itself",
         "s3-bucket"},
        {"aws container",
         Provider::aws,
         {{"id", "c"}, {"provider_type", {{"aws", "blob-container"}}}},
         "provider_type \"blob-container\" is not a type the engine builds on aws (it builds "
         "s3-bucket on aws, blob-container on azure, dns-record on aws, tls-certificate on aws, "
         "tunnel on aws, tunnel on azure); nothing is created for c \u2014 the application "
         "provisions it itself",
         "blob-container"},
        {"64 characters", Provider::aws, storage_row(std::string(64, 'a')),
         "resource id \"" + std::string(64, 'a') + "\"" + f5_tail, "s3-bucket"},
        {"upper case", Provider::aws, storage_row("Docs"), "resource id \"Docs\"" + f5_tail,
         "s3-bucket"},
        {"underscore", Provider::aws, storage_row("my_docs"), "resource id \"my_docs\"" + f5_tail,
         "s3-bucket"},
        {"non-ASCII", Provider::aws,
         storage_row("d\xc3\xb6"
                     "cs"),
         "resource id \"d\xc3\xb6"
         "cs\""
             + f5_tail,
         "s3-bucket"},
        {"leading dash", Provider::aws, storage_row("-docs"), "resource id \"-docs\"" + f5_tail,
         "s3-bucket"},
        {"trailing dash", Provider::aws, storage_row("docs-"), "resource id \"docs-\"" + f5_tail,
         "s3-bucket"},
        {"empty id", Provider::aws, storage_row(""), "resource id \"\"" + f5_tail, "s3-bucket"},
        {"a step of the shape", Provider::aws, storage_row("zone"),
         "step id \"overlay-zone\" is already a step of this plan; nothing is created for zone",
         "s3-bucket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Step> plan = c.cloud == Provider::aws ? aws_plan() : azure_plan();
        // The extra step is in the plan for every case but only collides with the row named
        // "zone", whose step would be called overlay-zone too.
        plan.push_back(step("overlay-zone", Kind::security_group, json::object(), {}));
        // A single priced line under the row's id, so the test can tell that a refused row still
        // carries its cost.
        const json alternative = {{"lines", {{{"overlay", c.row["id"]}, {"resource", "x"}}}}};
        const auto part = overlay_steps(c.cloud, "i-1", "r", alternative, described({c.row}), plan);
        EXPECT_TRUE(part.steps.empty());
        // Checks the size before index 0 is used below.
        ASSERT_EQ(part.not_buildable.size(), 1u);
        const json& row = part.not_buildable[0];
        EXPECT_EQ(row["reason"], c.reason);
        EXPECT_EQ(row["provider_type"], c.provider_type);
        EXPECT_EQ(row["cost_line"], alternative["lines"][0]);
        EXPECT_EQ(row["id"], c.row["id"]);
    }
    // An id of 56 characters makes a bucket step id of 64, the most the store takes.
    std::vector<Step> plan = aws_plan();
    // The prefix "overlay-" has 8 characters, and 8 + 56 = 64.
    const auto part = overlay_steps(Provider::aws, "i-1", "r", json::object(),
                                    described({storage_row(std::string(56, 'a'))}), plan);
    EXPECT_TRUE(part.not_buildable.empty());
    ASSERT_EQ(part.steps.size(), 1u);
    // The alternative here is an empty object, so no priced line is found; the step is built all
    // the same and has no cost line.
    EXPECT_EQ(part.steps[0].cost_line, std::nullopt);
}

// Every step id a row makes names files in the store, which takes at most 64 characters of
// a-z, 0-9, "-", "_" and ".". A row that would make a longer one (or one of other characters)
// is refused by name, with the limit, and the rows around it are still built.
TEST(OverlaySteps, RowsWhoseStepIdsTheStoreCannotHoldAreRefusedAlone) {
    // The longest id a certificate row makes here ends in "-validation-1", which is 13 characters:
    // 8 + 43 + 13 = 64. The "-issued" ending is shorter and so never sets the limit.
    const auto cert = [](std::string id) {
        return json{{"id", std::move(id)},
                    {"provider_type", {{"aws", "tls-certificate"}}},
                    {"ingress", {{"zone", "example.com"}, {"domains", {"a.example.com"}}}}};
    };
    // The direct record adds a second step ending in "-direct", 7 characters, so 8 + 49 + 7 = 64
    // is the longest row id that fits.
    const auto tunnel = [](std::string id) {
        return json{{"id", std::move(id)},
                    {"provider_type", {{"aws", "tunnel"}, {"azure", "tunnel"}}},
                    {"ingress",
                     {{"provider", "cloudflare"},
                      {"account", "acc"},
                      {"zone", "example.com"},
                      {"hostname", "t.example.com"},
                      {"token", "tok"},
                      {"direct_record", "d.example.com"}}}};
    };
    // The zone varies and the row id stays short, so it is the zone's step id that reaches the
    // limit. Dots of the zone become dashes in that id.
    const auto in_zone = [](std::string id, std::string zone) {
        return json{{"id", std::move(id)},
                    {"provider_type", {{"aws", "dns-record"}}},
                    {"ingress", {{"zone", zone}, {"name", "www." + zone}, {"type", "A"}}}};
    };
    // 47 letters and ".com" make 51 characters, and with the 13 of "overlay-zone-" that is 64. The
    // next constant is one longer.
    const std::string zone51 = std::string(47, 'z') + ".com";
    const std::string zone52 = std::string(48, 'z') + ".com";
    struct Case {
        const char* what;
        Provider cloud;
        json row;
        std::optional<std::string> refused; // the step id named, none when built
    };
    // The cases come in pairs around the limit, one row that just fits and one that is a character
    // too long. On Azure the account id is the longest, as 8 + 48 + 8 for "-account" is 64. The
    // last case is short enough but holds a non-ASCII letter, so length alone does not decide.
    // Each refusal names the step id that could not be stored, which may be a later one of the row
    // and not its first.
    const std::vector<Case> cases = {
        {"bucket of 56", Provider::aws, storage_row(std::string(56, 'b')), std::nullopt},
        {"bucket of 57", Provider::aws, storage_row(std::string(57, 'b')),
         "overlay-" + std::string(57, 'b')},
        {"container of 48", Provider::azure, storage_row(std::string(48, 'c')), std::nullopt},
        {"container of 49", Provider::azure, storage_row(std::string(49, 'c')),
         "overlay-" + std::string(49, 'c') + "-account"},
        {"certificate of 43", Provider::aws, cert(std::string(43, 'd')), std::nullopt},
        {"certificate of 44", Provider::aws, cert(std::string(44, 'd')),
         "overlay-" + std::string(44, 'd') + "-validation-1"},
        {"tunnel of 49", Provider::aws, tunnel(std::string(49, 't')), std::nullopt},
        {"tunnel of 50", Provider::aws, tunnel(std::string(50, 't')),
         "overlay-" + std::string(50, 't') + "-direct"},
        {"zone of 51", Provider::aws, in_zone("rec", zone51), std::nullopt},
        {"zone of 52", Provider::aws, in_zone("rec", zone52),
         "overlay-zone-" + std::string(48, 'z') + "-com"},
        {"zone with a non-ASCII letter", Provider::aws,
         in_zone("rec", "b\xc3\xbc"
                        "cher.de"),
         "overlay-zone-b\xc3\xbc"
         "cher-de"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Step> plan = c.cloud == Provider::aws ? aws_plan() : azure_plan();
        // The row stands between two that are built whatever it does.
        const json rows = {storage_row("before"), c.row, storage_row("after")};
        const auto part = overlay_steps(c.cloud, "i-1", "r", json::object(), described(rows), plan);
        // Applies to built and refused cases alike: whatever comes out must be an id the store
        // accepts.
        for (const auto& s : part.steps) {
            EXPECT_LE(s.id.size(), 64U) << s.id;
            EXPECT_TRUE(storable_step_id(s.id)) << s.id;
        }
        const auto made = ids(part.steps);
        // The neighbours must both be there, which shows that a refused row ends neither the rows
        // before it nor those after it.
        EXPECT_NE(std::find(made.begin(), made.end(), "overlay-before"), made.end());
        EXPECT_NE(std::find(made.begin(), made.end(), "overlay-after"), made.end());
        if (!c.refused) {
            EXPECT_TRUE(part.not_buildable.empty()) << json(part.not_buildable).dump();
            continue;
        }
        ASSERT_EQ(part.not_buildable.size(), 1U);
        const json& row = part.not_buildable[0];
        EXPECT_EQ(row["id"], c.row["id"]);
        // The whole reason is compared with the library's own wording, so the next checks look
        // separately for the quoted id and the limit; otherwise an unhelpful text would still
        // match itself.
        EXPECT_EQ(row["reason"], unstorable_step_id(*c.refused, c.row["id"].get<std::string>()));
        const std::string reason = row["reason"];
        EXPECT_NE(reason.find(text::quoted(*c.refused)), std::string::npos) << reason;
        EXPECT_NE(reason.find("64"), std::string::npos) << reason;
        // Nothing of the refused row stays, not even its zone.
        const std::string own = "overlay-" + c.row["id"].get<std::string>();
        // A row that makes several steps must be judged as a whole before any is added. For the
        // certificate of 44 characters the first id would fit, 8 + 44 = 52, and yet it must not
        // appear.
        for (const auto& id : made) {
            EXPECT_FALSE(id.starts_with(own) || id.starts_with("overlay-zone-")) << id;
        }
    }
}

// The same rows are planned on both clouds, because which ids collide depends on how many steps a
// storage row makes there.
TEST(OverlaySteps, SharesAreNotBuiltAndIdsAreNeverTakenTwice) {
    // A row marked as a share gives neither a step nor a refusal; it shows up only through the
    // permission that names it.
    json share = storage_row("sidecar");
    share["share"] = true;
    // On Azure the second row's container id is the first row's account id.
    const json rows = {share,
                       storage_row("docs"),
                       storage_row("docs"),
                       storage_row("docs-account"),
                       record("rec", "a.example.com"),
                       record("rec", "b.example.com")};
    // The AWS entry is a single text and the Azure one a list, so both accepted forms are covered.
    const json permissions = {{"aws", "s3:GetObject on sidecar"},
                              {"azure", {"Storage Blob Data Contributor on sidecar"}}};
    {
        std::vector<Step> plan = aws_plan();
        const auto part = overlay_steps(Provider::aws, "i-1", "r", json::object(),
                                        described(rows, permissions), plan);
        // On AWS a bucket is one step, so docs-account gets its own id without trouble. The second
        // docs and the second rec are refused, while the zone their records share is made only
        // once.
        EXPECT_EQ(ids(part.steps),
                  (std::vector<std::string>{"overlay-docs", "overlay-docs-account",
                                            "overlay-zone-example-com", "overlay-rec"}));
        EXPECT_EQ(reasons(part), (std::vector<std::string>{
                                     "step id \"overlay-docs\" is already a step of this plan; "
                                     "nothing is created for docs",
                                     "step id \"overlay-rec\" is already a step of this plan; "
                                     "nothing is created for rec"}));
        // A grant on the share is refused because the plan makes no such resource; its actions are
        // null, as none were worked out.
        ASSERT_EQ(part.permissions.size(), 1u);
        EXPECT_EQ(part.permissions[0], json::parse(R"j({"actions": null, "overlay": "app/sidecar",
            "permission": "s3:GetObject on sidecar", "status": "refused",
            "reason": "sidecar is not a resource this plan builds; nothing is granted"})j"));
        expect_unique_ids(plan, part.steps);
    }
    {
        std::vector<Step> plan = azure_plan();
        const auto part = overlay_steps(Provider::azure, "i-1", "r", json::object(),
                                        described(rows, permissions), plan);
        // Here docs already takes overlay-docs-account for its account, so the row docs-account
        // would need that id for its container and is refused. The first row to claim an id keeps
        // it.
        EXPECT_EQ(ids(part.steps),
                  (std::vector<std::string>{"overlay-docs-account", "overlay-docs"}));
        EXPECT_EQ(reasons(part),
                  (std::vector<std::string>{
                      "step id \"overlay-docs\" is already a step of this plan; nothing is "
                      "created for docs",
                      "step id \"overlay-docs-account\" is already a step of this plan; nothing "
                      "is created for docs-account",
                      "overlay app names no provider_type for azure; nothing is created for rec",
                      "overlay app names no provider_type for azure; nothing is created for rec"}));
        expect_unique_ids(plan, part.steps);
    }
}

// Puts every permission form into one plan, then checks the rows one by one and the role's grants
// as a whole.
TEST(OverlaySteps, BucketPermissions) {
    struct Case {
        json entry;
        std::string status;
        std::string reason;
        json actions;
        // Most cases are about docs, so only those naming another resource, or none, give their
        // own label.
        std::string overlay = "app/docs";
    };
    const std::string actions_list = "s3:GetObject, s3:PutObject, s3:DeleteObject, s3:ListBucket";
    const std::string granted =
        "on the VM's role zizizoz-drovik-3f9a1c for bucket zizizoz-i-1-docs";
    // Each entry is split at the last " on ", so "x on y on docs" asks for "x on y" on docs.
    // Patterns are widened over the four allowed actions, repeats are dropped, and the order asked
    // for is kept: "s3:ListBucket,s3:Get*" gives ListBucket first. Matching is case-sensitive, so
    // s3:getobject is refused. One action outside the list refuses the whole entry, and the reason
    // names only the actions at fault: s3:Nothing, but not the valid s3:GetObject beside it.
    // Entries without " on " belong to no resource and are labelled app/?.
    const std::vector<Case> cases = {
        {"s3:*Object on docs",
         "granted",
         granted,
         {"s3:GetObject", "s3:PutObject", "s3:DeleteObject"}},
        {"s3:GetObject, s3:GetObject on docs", "granted", granted, {"s3:GetObject"}},
        {"s3:ListBucket,s3:Get* on  docs ", "granted", granted, {"s3:ListBucket", "s3:GetObject"}},
        {"s3:GetObject, s3:Nothing on docs", "refused",
         "s3:Nothing is outside the install role's scope on a bucket (" + actions_list
             + "); the role is not widened",
         nullptr},
        {"s3:getobject, iam:* on docs", "refused",
         "s3:getobject, iam:* is outside the install role's scope on a bucket (" + actions_list
             + "); the role is not widened",
         nullptr},
        {" , on docs", "refused",
         ", is outside the install role's scope on a bucket (" + actions_list
             + "); the role is not widened",
         nullptr},
        {"x on y on docs", "refused",
         "x on y is outside the install role's scope on a bucket (" + actions_list
             + "); the role is not widened",
         nullptr},
        {"s3:GetObject on elsewhere", "refused",
         "elsewhere is not a resource this plan builds; nothing is granted", nullptr,
         "app/elsewhere"},
        {"everything", "refused",
         "permission \"everything\" is not \"<action or role> on <resource id>\"; nothing is "
         "granted",
         nullptr, "app/?"},
        {7, "refused",
         "permission 7 is not \"<action or role> on <resource id>\"; nothing is granted", nullptr,
         "app/?"},
    };
    // The entries go in as one list, so that result i belongs to case i.
    json entries = json::array();
    for (const auto& c : cases) {
        entries.push_back(c.entry);
    }
    std::vector<Step> plan = aws_plan();
    // A grant is already on the role before planning, to show that new ones are added after it and
    // do not replace it.
    plan[1].params["overlay_grants"] = json::array({"earlier"});
    const auto part = overlay_steps(Provider::aws, "i-1", "r", json::object(),
                                    described({storage_row("docs")}, {{"aws", entries}}), plan);
    // The loop reads the results by index, so the sizes have to agree first.
    ASSERT_EQ(part.permissions.size(), cases.size());
    json grants = json::array({"earlier"});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.entry.dump());
        EXPECT_EQ(part.permissions[i], (json{{"permission", c.entry},
                                             {"overlay", c.overlay},
                                             {"status", c.status},
                                             {"reason", c.reason},
                                             {"actions", c.actions}}));
        // Builds the expected grants from the granted cases alone, in their order; refused entries
        // must leave no mark on the role.
        if (c.status == "granted") {
            grants.push_back(
                {{"actions", c.actions}, {"bucket", "zizizoz-i-1-docs"}, {"overlay", "app/docs"}});
        }
    }
    // The grants land on the install role after those already there; no post-install step, so
    // no command channel.
    EXPECT_EQ(plan[1].params["overlay_grants"], grants);
    // The command channel belongs to post-install steps, not to grants, so a plan with grants
    // alone does not get it.
    EXPECT_FALSE(plan[1].params.contains("command_channel"));

    // A plan without an install role records the grant and makes none.
    std::vector<Step> shape_a = {step("instance", Kind::instance, json::object(), {})};
    // The action pattern is still resolved, to s3:PutObject, so the row says what would have been
    // granted. The status is "not-granted" and not "refused", because the request itself is
    // allowed and only the role is absent.
    const auto a =
        overlay_steps(Provider::aws, "i-1", "r", json::object(),
                      described({storage_row("docs")}, {{"aws", "s3:Put* on docs"}}), shape_a);
    ASSERT_EQ(a.permissions.size(), 1u);
    EXPECT_EQ(a.permissions[0]["status"], "not-granted");
    EXPECT_EQ(a.permissions[0]["actions"], json({"s3:PutObject"}));
    EXPECT_EQ(a.permissions[0]["reason"],
              "shape (a) installs no instance profile on its VM yet (its first boot is A7's); the "
              "grant is recorded here and not made");
}

TEST(OverlaySteps, ContainerPermissions) {
    // One role is outside what may be granted, the same grant appears twice, and the last names
    // the container whose step id gets in the way of the first grant's.
    const json entries = {
        "Storage Blob Data Reader on docs", "Storage Blob Data Contributor on docs",
        "Storage Blob Data Contributor on docs", "Storage Blob Data Contributor on docs-role"};
    // A container whose own step id is what the first grant's role assignment would be named.
    std::vector<Step> plan = azure_plan();
    const auto part = overlay_steps(
        Provider::azure, "i-1", "westeurope", json::object(),
        described({storage_row("docs"), storage_row("docs-role")}, {{"azure", entries}}), plan);
    // The plain name for a grant on docs is overlay-docs-role, but the container docs-role already
    // has that id. The first grant therefore takes the suffix -2 and its repeat -3, while the
    // grant on docs-role is free to use overlay-docs-role-role. Unlike a storage row with a taken
    // id, a grant is renumbered and not refused. All storage steps come before the role
    // assignments.
    EXPECT_EQ(ids(part.steps),
              (std::vector<std::string>{"overlay-docs-account", "overlay-docs",
                                        "overlay-docs-role-account", "overlay-docs-role",
                                        "overlay-docs-role-2", "overlay-docs-role-3",
                                        "overlay-docs-role-role"}));
    expect_unique_ids(plan, part.steps);
    ASSERT_EQ(part.permissions.size(), 4u);
    // Reader is refused although it allows less than Contributor: the role must match the one the
    // identity may hold, and nothing is worked out about which is wider.
    EXPECT_EQ(part.permissions[0], json::parse(R"j({"actions": null, "overlay": "app/docs",
        "permission": "Storage Blob Data Reader on docs", "status": "refused",
        "reason": "\"Storage Blob Data Reader\" is outside the install role's scope on a container (the VM's identity holds Storage Blob Data Contributor); the role is not widened"})j"));
    EXPECT_EQ(part.permissions[1]["reason"], "Storage Blob Data Contributor for the VM's identity "
                                             "on container docs (step overlay-docs-role-2)");
    EXPECT_EQ(part.permissions[2]["reason"], "Storage Blob Data Contributor for the VM's identity "
                                             "on container docs (step overlay-docs-role-3)");
    // Both numbered steps point at the same container, so the suffix affects only the step's id
    // and never its scope.
    EXPECT_EQ(part.steps[4].params["scope"], "${overlay-docs}");
    EXPECT_EQ(part.steps[5].params["scope"], "${overlay-docs}");
    EXPECT_EQ(part.steps[6].params["scope"], "${overlay-docs-role}");
    EXPECT_EQ(part.steps[6].after,
              (std::vector<std::string>{"managed-identity", "overlay-docs-role"}));

    std::vector<Step> no_identity = {
        step("resource-group", Kind::resource_group, json::object(), {})};
    // Without a managed identity there is no principal to assign the role to. The account and
    // container are still built, and the permission row records the role as not granted.
    const auto a = overlay_steps(
        Provider::azure, "i-1", "westeurope", json::object(),
        described({storage_row("docs")}, {{"azure", "Storage Blob Data Contributor on docs"}}),
        no_identity);
    EXPECT_EQ(ids(a.steps), (std::vector<std::string>{"overlay-docs-account", "overlay-docs"}));
    EXPECT_EQ(a.permissions[0], json::parse(R"j({"actions": ["Storage Blob Data Contributor"],
        "overlay": "app/docs", "permission": "Storage Blob Data Contributor on docs",
        "status": "not-granted",
        "reason": "shape (a) gives its VM no managed identity yet (its first boot is A7's); the grant is recorded here and not made"})j"));
}

// Rows are sorted by order and then chained. An order that is absent, fractional or too large for
// a signed 64-bit integer sorts where 0 would: after -1, before 10, and in the order of the rows
// among themselves. That gives minus, none, half, huge, ten. The storage row is last in the list
// and is still built first.
TEST(OverlaySteps, PostInstallStepsRunOneAtATimeInOrder) {
    const json rows = {post_row("ten", 10),
                       post_row("none", nullptr),
                       post_row("minus", -1),
                       post_row("half", json::parse("0.5")),
                       post_row("huge", json::parse("18446744073709551615")),
                       storage_row("docs")};
    std::vector<Step> plan = aws_plan();
    const auto part =
        overlay_steps(Provider::aws, "i-1", "r", json::object(), described(rows), plan);
    EXPECT_TRUE(part.not_buildable.empty());
    EXPECT_EQ(ids(part.steps), (std::vector<std::string>{"overlay-docs", "post-install-minus",
                                                         "post-install-none", "post-install-half",
                                                         "post-install-huge", "post-install-ten"}));
    // Each post-install step waits on the ready step, the machine and all storage, and then only
    // on the post-install step just before it. The one link is enough, as it makes the whole chain
    // run one at a time: ten waits on huge, which already waits on half.
    EXPECT_EQ(part.steps[1].after,
              (std::vector<std::string>{"box-ready", "instance", "overlay-docs"}));
    EXPECT_EQ(
        part.steps[2].after,
        (std::vector<std::string>{"box-ready", "instance", "overlay-docs", "post-install-minus"}));
    EXPECT_EQ(part.steps[5].after, (std::vector<std::string>{"box-ready", "instance",
                                                             "overlay-docs", "post-install-huge"}));
    // The parameters keep null for a row without an order, although it was sorted as 0, so the
    // plan shows what the overlay really said.
    EXPECT_EQ(part.steps[2].params["order"], nullptr);
    EXPECT_EQ(part.steps[2].params["idempotency_key"], nullptr);
    EXPECT_EQ(part.ingress, "ingress: none");
    // Building post-install steps on AWS marks the role, so that the machine can be reached
    // through SSM.
    EXPECT_EQ(plan[1].params["command_channel"], "ssm");
}

// Every case must leave storage built and the role without a command channel, since no
// post-install step came of it.
TEST(OverlaySteps, PostInstallRefusals) {
    const std::string f7 = "this plan has no box-ready step for a post-install step to wait on "
                           "(shape (c)'s estate control plane has no command channel yet); nothing "
                           "runs for p";
    std::vector<Step> estate = aws_plan();
    // A second instance makes it unclear which machine the script should run on, whatever its step
    // is called.
    estate.push_back(step("tenant-instance", Kind::instance, json::object(), {}));
    std::vector<Step> unready = aws_plan();
    unready.pop_back();
    std::vector<Step> no_profile = aws_plan();
    // Index 2 is the instance profile in aws_plan; the machine and its ready step stay, so only
    // the channel's requirement fails.
    no_profile.erase(no_profile.begin() + 2);
    std::vector<Step> taken = aws_plan();
    // The kind of the extra step does not matter; the collision is on the id alone.
    taken.push_back(step("post-install-p", Kind::instance_profile, json::object(), {}));
    struct Case {
        const char* what;
        std::vector<Step> plan;
        json row;
        std::string reason;
    };
    // The id of 52 characters fails because 13 + 52 = 65 is one over the limit. In the path-like
    // id the slash is what the rule forbids, and that id is quoted in the reason. The after list
    // takes only ingress rows the plan builds: a refused record, a storage row and a number all
    // fail, the number being reported as an empty name. Naming storage is never needed, because
    // post-install steps wait on it anyway.
    const std::vector<Case> cases = {
        {"several machines", estate, post_row("p", 1), f7},
        {"no ready step", unready, post_row("p", 1), f7},
        {"no instance profile", no_profile, post_row("p", 1),
         "shape (a)'s VM carries no instance profile (its first boot is A7's), and the command "
         "channel (SSM) registers the instance through one; nothing runs for p"},
        {"a taken id", taken, post_row("p", 1),
         "step id \"post-install-p\" is already a step of this plan; nothing runs for p"},
        {"an id that could not name its log", aws_plan(), post_row("../p", 1),
         "step id \"post-install-../p\" is not one a step may have (1 to 64 characters of a-z, "
         "0-9, \"-\", \"_\" and \".\", not starting with \".\"); nothing runs for \"../p\""},
        {"an id too long", aws_plan(), post_row(std::string(52, 'p'), 1),
         "step id \"post-install-" + std::string(52, 'p')
             + "\" is not one a step may have (1 to 64 characters of a-z, 0-9, \"-\", \"_\" and "
               "\".\", not starting with \".\"); nothing runs for \""
             + std::string(52, 'p') + "\""},
        {"after a refused row", aws_plan(), post_row("p", 1, {"rec"}),
         "after names \"rec\", an ingress resource this plan does not build (its own row says "
         "why); nothing runs for p"},
        {"after a storage row", aws_plan(), post_row("p", 1, {"docs"}),
         "after names \"docs\", an ingress resource this plan does not build (its own row says "
         "why); nothing runs for p"},
        {"after an entry that is no text", aws_plan(), post_row("p", 1, {7}),
         "after names \"\", an ingress resource this plan does not build (its own row says why); "
         "nothing runs for p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Step> plan = c.plan;
        // A record of a type the engine does not build: an ingress row that is refused.
        json rec = record("rec", "a.example.com");
        // MX is not a record type that gets built, so each case has a refused ingress row for the
        // after list to point at.
        rec["ingress"]["type"] = "MX";
        const auto part = overlay_steps(Provider::aws, "i-1", "r", json::object(),
                                        described({storage_row("docs"), rec, c.row}), plan);
        // The record's refusal and the post-install row's, in the order they arise.
        ASSERT_EQ(part.not_buildable.size(), 2u);
        // The record may be refused before or after the post-install row, depending on the case,
        // so the row is found by its type and not by position.
        const auto post =
            std::find_if(part.not_buildable.begin(), part.not_buildable.end(),
                         [](const json& r) { return r["provider_type"] == "run-after-install"; });
        ASSERT_NE(post, part.not_buildable.end());
        EXPECT_EQ((*post)["reason"], c.reason);
        EXPECT_EQ((*post)["id"], c.row["id"]);
        EXPECT_EQ(ids(part.steps), std::vector<std::string>{"overlay-docs"});
        // The channel is set for steps that are really built, not merely asked for.
        EXPECT_FALSE(plan[1].params.contains("command_channel"));
    }
    // Ids that break the bucket rule but not the step-id rule still run.
    std::vector<Step> plan = aws_plan();
    // Underscores and dots are not allowed in a bucket resource id but are in a step id, and a
    // post-install row makes no bucket.
    const auto part = overlay_steps(Provider::aws, "i-1", "r", json::object(),
                                    described({post_row("my_step.v2", 1)}), plan);
    EXPECT_TRUE(part.not_buildable.empty());
    EXPECT_EQ(ids(part.steps), std::vector<std::string>{"post-install-my_step.v2"});
}

// Shows where the ingress steps are placed among the post-install steps, and what an entry in an
// after list turns into.
TEST(OverlaySteps, IngressComesBeforeThePostInstallStepsThatWaitOnIt) {
    // Names no zone, unlike the certificate used in the length test, and still gets its validation
    // record and issued step.
    json cert = {{"id", "cert"},
                 {"provider_type", {{"aws", "tls-certificate"}}},
                 {"ingress", {{"domains", {"a.example.com"}}}}};
    json tunnel = {{"id", "tun"},
                   {"provider_type", {{"aws", "tunnel"}}},
                   {"ingress",
                    {{"provider", "cloudflare"},
                     {"account", "acc"},
                     {"zone", "example.com"},
                     {"hostname", "t.example.com"},
                     {"token", "tok"},
                     {"direct_record", "d.example.com"}}}};
    const json rows = {record("rec", "a.example.com"),
                       cert,
                       tunnel,
                       post_row("first", 1),
                       post_row("waits", 2, {"cert", "tun", "rec"}),
                       post_row("last", 3)};
    std::vector<Step> plan = aws_plan();
    const auto part =
        overlay_steps(Provider::aws, "i-1", "r", json::object(), described(rows), plan);
    EXPECT_TRUE(part.not_buildable.empty()) << part.not_buildable[0].dump();
    // "first" needs no ingress and runs before any of it is built. All ingress steps are then
    // placed together ahead of "waits", and "last" stays behind "waits" because the chain keeps
    // the given order. Within ingress, the rows keep the order of the description, with the zone
    // ahead of the record that uses it.
    EXPECT_EQ(ids(part.steps),
              (std::vector<std::string>{"post-install-first", "overlay-zone-example-com",
                                        "overlay-rec", "overlay-cert", "overlay-cert-validation-1",
                                        "overlay-cert-issued", "overlay-tun", "overlay-tun-direct",
                                        "post-install-waits", "post-install-last"}));
    // Each row id is replaced by the last step that row makes: the certificate by its issued step,
    // the tunnel by its direct record, the plain record by itself. Waiting on the first step would
    // let the script run before the certificate is ready. The order of the after list is kept.
    EXPECT_EQ(part.steps[8].params["after"],
              json({"overlay-cert-issued", "overlay-tun-direct", "overlay-rec"}));
    // The ingress steps stand between the machine and the previous post-install step, and the
    // chain back to "first" is still there.
    EXPECT_EQ(part.steps[8].after, (std::vector<std::string>{
                                       "box-ready", "instance", "overlay-cert-issued",
                                       "overlay-tun-direct", "overlay-rec", "post-install-first"}));

    // When the first post-install step waits on ingress, every post-install step comes after it.
    const json early = {record("rec", "a.example.com"), post_row("waits", 1, {"rec"}),
                        post_row("later", 2)};
    // The first call has written a command channel into the old plan, so the second starts from a
    // fresh one.
    plan = aws_plan();
    const auto second =
        overlay_steps(Provider::aws, "i-1", "r", json::object(), described(early), plan);
    // "later" names no ingress itself, but it follows "waits" in the chain and so cannot come
    // before the ingress steps.
    EXPECT_EQ(ids(second.steps),
              (std::vector<std::string>{"overlay-zone-example-com", "overlay-rec",
                                        "post-install-waits", "post-install-later"}));
}

TEST(OverlaySteps, AzureNeverSetsACommandChannel) {
    std::vector<Step> plan = azure_plan();
    // An install role is added to the Azure plan on purpose: without one there would be nothing to
    // write a channel into, and the check would pass whatever the code did.
    plan.push_back(step("iam-role", Kind::iam_role, json::object(), {}));
    const auto part = overlay_steps(Provider::azure, "i-1", "r", json::object(),
                                    described({post_row("p", 1)}), plan);
    ASSERT_EQ(ids(part.steps), std::vector<std::string>{"post-install-p"});
    EXPECT_EQ(part.steps[0].kind, Kind::vm_post_install);
    EXPECT_FALSE(plan.back().params.contains("command_channel"));
    // A description without resources gives no steps, even when the cloud and the plan do not
    // belong together.
    EXPECT_TRUE(overlay_steps(Provider::aws, "i-1", "r", json::object(), json::object(), plan)
                    .steps.empty());
}

} // namespace
} // namespace dizazuzaviru::apply::resources::overlay_steps_test
