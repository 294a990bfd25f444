// The live Azure provider against the fake of Resource Manager: the write guard, the texts of
// failed replies and provisioning, the create branches whose rules a whole apply does not show
// (clean-up of a failed machine, role-assignment retries, the storage account's and the vault's
// several requests and the finishing of a half-made one, readiness), the refusal of kinds that
// are not Azure's, deletion, adoption and release, Run Command and request counts. Every test
// asserts the fake saw nothing Azure's API descriptions reject.

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "cloudflare/cloudflare.hpp"
#include "live_azure/live_azure.hpp"
#include "provider/diagnostics.hpp"
#include "provider/standing.hpp"
#include "support/azure_pages.hpp"
#include "support/azure_suite.hpp"
#include "support/cloudflare_fake.hpp"
#include "support/held_port.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::live_azure::provider_test {
namespace {

using nlohmann::json;
using resources::Kind;

// A step for the tests whose id is the text of its kind, so a failure that names both kind and id
// repeats one word, as in "run-after-install vm-post-install: vm-post-install: ...". Tests that
// need another id overwrite step.id afterwards. Most calls leave params at its default, an empty
// object, and hand the resolved values to create as an argument of its own.
resources::Step step_of(Kind kind, json params = json::object()) {
    resources::Step step;
    step.id = resources::to_text(kind);
    step.kind = kind;
    step.params = std::move(params);
    return step;
}

// The three tags by which the provider tells a step's own resource from another's. The resource
// tag is the fixed word "step"; install and token vary. For a resource to count as the step's own,
// the token here has to be the token that is passed to create beside the tags, which is why the
// tests write it twice.
resources::Tags tags_for(const std::string& install, const std::string& token) {
    return {{"dizazuzaviru:install", install},
            {"dizazuzaviru:resource", "step"},
            {"dizazuzaviru:token", token}};
}

// The fixture behind the tests that need Resource Manager: it builds providers wired to the fake,
// makes the parts that a machine or a vault depends on, and filters the fake's record of requests.
// Resources of the fake outlive a single provider, so each test works in a group whose name no
// other test uses, and two providers in one test see the same state.
class ProviderAgainstAzureFake : public testkit::AzureFakeSuite {
protected:
    // The provider waits through this clock, and sleeps() keeps each pause with its length. Tests
    // note sleeps().size() before a call and compare the difference after it, so the list is never
    // reset and only the growth counts.
    clock::TestClock clock;
    // Held with false, like the `silent` port of the readiness test, so nothing answers on it. It
    // stands in for the metadata service in provider(), and the paging test uses it as a second
    // loopback port to which a listing must not be led.
    testkit::HeldPort refusing{false};

    // The base set-up runs first, since it can skip the test or fail it. The fake is touched only
    // when neither happened.
    void SetUp() override {
        AzureFakeSuite::SetUp();
        if (!HasFatalFailure() && !IsSkipped()) {
            // clear() drops the recorded requests but keeps the resources, the scripted states and
            // the faults still waiting: later tests register a fault, call clear() and still meet
            // the fault. A test can therefore prepare its ground first and count only the requests
            // that follow.
            fake().clear();
        }
    }
    // Runs after each test of the fixture, so a request that the fake judged malformed fails the
    // test even when the provider's result was the expected one. A skipped test has nothing to ask
    // the fake about.
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
        }
    }

    // Builds a provider for the installation "inst" from three layers: the fake's own variables,
    // the metadata address, then `more`. The later layer wins, so a test can replace a variable of
    // the fake's. On failure the error is recorded and a null pointer returned, so a caller must
    // check the pointer before it uses it.
    std::unique_ptr<LiveAzure> provider(std::map<std::string, std::string> more = {}) {
        std::map<std::string, std::string> vars;
        for (const auto& [name, value] : fake().env()) {
            // A variable without a value is one the fake wants unset. It is left out of the map
            // rather than stored as an empty text.
            if (value) {
                vars[name] = *value;
            }
        }
        // Points the metadata service at a port where nothing answers, so that no test depends on
        // whether the machine it runs on has a managed identity.
        vars["DIZAZUZAVIRU_AZURE_METADATA_URL"] =
            fmt::format("http://127.0.0.1:{}", refusing.number());
        for (auto& [name, value] : more) {
            vars[name] = value;
        }
        // The id "inst" has to match the install that the tests pass to tags_for. With another id
        // here, resources made by the tests' own steps would be judged another installation's.
        auto made = LiveAzure::make("inst", clock, env::from_map(vars));
        EXPECT_TRUE(made) << (made ? "" : made.error().text());
        return made ? std::move(*made) : nullptr;
    }

    // The id of a group as Resource Manager writes it. Paths of other resources are built by
    // appending "/providers/..." to it, and error texts quote it letter for letter.
    std::string group(const std::string& name) const {
        return fmt::format("/subscriptions/{}/resourceGroups/{}", fake().subscription(), name);
    }
    // Makes the group `name` through the provider, as the first step of an apply would.
    void make_group(LiveAzure& azure, const std::string& name) {
        // The group gets a token derived from its name, "t-texts" for "texts", so no two groups of
        // the tests share one. The ASSERT below leaves only this helper when it fails; the calling
        // test goes on and fails at its next step.
        const auto made = azure.create(
            step_of(Kind::resource_group, {{"name", name}, {"location", "westeurope"}}),
            {{"name", name}, {"location", "westeurope"}}, "t-" + name,
            tags_for("inst", "t-" + name));
        ASSERT_TRUE(made) << made.error().text();
    }
    // The network, the interface "nic-<name>" (with the public address `public_ip` when one is
    // given) and the data disk "data-<name>" of a machine in the group `rg`: the interface's
    // and the disk's ids.
    std::pair<std::string, std::string> parts(LiveAzure& azure, const std::string& rg,
                                              const std::string& name,
                                              const std::string& public_ip = "") {
        // The create of a network returns the id of its first subnet, not of the network, and that
        // id is what the interface asks for. A second call in the same group meets the network and
        // the security group made by the first: they carry the same tokens, "m1" and "m0", so the
        // creates go on instead of failing on what stands there.
        const auto subnet =
            azure.create(step_of(Kind::virtual_network),
                         {{"resource_group", rg},
                          {"name", "net"},
                          {"address_space", "10.9.0.0/16"},
                          {"subnet", {{"name", "main"}, {"prefix", "10.9.1.0/24"}}}},
                         "m1", tags_for("inst", "m1"));
        const auto nsg =
            azure.create(step_of(Kind::network_security_group),
                         {{"resource_group", rg}, {"name", "nsg"}}, "m0", tags_for("inst", "m0"));
        // value_or("") lets the helper run on after a failed create; the EXPECT below reports it.
        // Using the value directly would throw when it is missing.
        json interface = {{"resource_group", rg},
                          {"name", "nic-" + name},
                          {"subnet_id", subnet.value_or("")},
                          {"network_security_group_id", nsg.value_or("")}};
        // The key is left out when no address was given, rather than sent as an empty id.
        if (!public_ip.empty()) {
            interface["public_ip_id"] = public_ip;
        }
        const auto nic =
            azure.create(step_of(Kind::network_interface), interface, "m2", tags_for("inst", "m2"));
        const auto disk = azure.create(step_of(Kind::data_disk),
                                       {{"resource_group", rg},
                                        {"name", "data-" + name},
                                        {"sku", "Premium_LRS"},
                                        {"size_gb", 8}},
                                       "m3", tags_for("inst", "m3"));
        EXPECT_TRUE(nsg && subnet && nic && disk) << (nic ? "" : nic.error().text());
        return {nic.value_or(""), disk.value_or("")};
    }
    // A machine `name` with its parts of `parts`; its id.
    std::string make_machine(LiveAzure& azure, const std::string& rg, const std::string& name,
                             const std::string& public_ip = "") {
        // The parts come first, because the machine refers to the interface and the disk by id.
        // ASSERT cannot be used in a function that returns a value, so a failure shows as an empty
        // id, and callers check vm.empty() before they go on.
        const auto [nic, disk] = parts(azure, rg, name, public_ip);
        const auto vm = azure.create(step_of(Kind::virtual_machine), machine(rg, name, nic, disk),
                                     "m4", tags_for("inst", "m4"));
        EXPECT_TRUE(vm) << (vm ? "" : vm.error().text());
        return vm.value_or("");
    }
    // The parameters of a machine as a plan resolves them. The sku carries a "vm:" prefix that the
    // provider takes off: the request is expected to ask for "Standard_D2s_v5". With user_data
    // "none" the machine has no script of its own, so what a test finds in the custom data came
    // from its secrets or from user_data_append.
    static json machine(const std::string& rg, const std::string& name, const std::string& nic,
                        const std::string& disk) {
        return json{
            {"resource_group", rg},
            {"name", name},
            {"sku", "vm:Standard_D2s_v5"},
            {"image",
             {{"publisher", "Canonical"}, {"offer", "o"}, {"sku", "s"}, {"version", "latest"}}},
            {"data_disk_id", disk},
            {"network_interface_id", nic},
            {"user_data", "none"}};
    }
    // The recorded requests other than GET, in the order they were sent. Tests compare against
    // this list when they care about what was changed and not about how many reads the provider
    // made on the way.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& line : fake().request_lines()) {
            if (!line.starts_with("GET ")) {
                out.push_back(line);
            }
        }
        return out;
    }
};

// The guard is tried below create, through arm(), with paths that a text comparison could
// misjudge. Each case is counted at the fake: a refusal must leave no request behind, so an error
// alone is not enough.
TEST_F(ProviderAgainstAzureFake, RefusesAWriteOutsideTheAdoptedGroupBeforeSendingIt) {
    // This provider has no adopted group and can make both groups. The guarded provider built next
    // could not make "guard-other", since that write lies outside its scope.
    auto open = provider();
    ASSERT_TRUE(open);
    make_group(*open, "guard-scope");
    make_group(*open, "guard-other");
    auto azure = provider({{"AZURE_RESOURCE_GROUP", "guard-scope"}});
    ASSERT_TRUE(azure);
    const auto sub = "/subscriptions/" + fake().subscription();
    const auto scope = group("guard-scope");
    // A PUT of a group needs its location, while the PATCH sends tags only. The loop picks the
    // body by method and sends none for GET and DELETE.
    const json tagged = {{"location", "westeurope"}, {"tags", {{"k", "v"}}}};
    const json retag = {{"tags", {{"k", "v"}}}};
    struct Case {
        std::string method;
        std::string path;
        // Whether the request may reach the fake: exactly one recorded request when true, none
        // when false.
        bool sent;
    };
    // The refused paths show what the guard compares. "guard-scope/../guard-other" begins with the
    // scope's text but leads out of it, and "%2E%2e" is the same step written in escapes. "/./x"
    // is refused although it would stay inside. "guard-scope-2" shares the scope's letters but is
    // another group, so the match must end at a path segment. The DELETE gives a whole URL, which
    // is judged by its path.
    const std::vector<Case> cases = {
        // The group itself and what lies below it, in whatever letter case, go out.
        {"PUT", sub + "/resourcegroups/GUARD-Scope", true},
        {"PATCH", sub + "/resourceGroups/guard-scope", true},
        // Reads are never guarded.
        {"GET", group("guard-other"), true},
        {"PATCH", group("guard-other"), false},
        {"PUT", "/Subscriptions/" + fake().subscription() + "/resourceGroups/guard-other", false},
        {"DELETE", fake().url() + group("guard-other"), false},
        {"PUT", scope + "/../guard-other", false},
        {"PUT", scope + "/%2E%2e/guard-other", false},
        {"PUT", scope + "/./x", false},
        {"PUT", group("guard-scope-2"), false},
    };
    for (const auto& c : cases) {
        // Without this the count below would include the requests of the cases before it.
        fake().clear();
        const auto reply = azure->arm(c.method, c.path,
                                      c.method == "GET" || c.method == "DELETE" ? std::nullopt
                                      : c.method == "PATCH" ? std::optional<json>(retag)
                                                            : std::optional<json>(tagged));
        EXPECT_EQ(fake().request_lines().size(), c.sent ? 1u : 0u) << c.method << " " << c.path;
        if (c.sent) {
            ASSERT_TRUE(reply) << reply.error().text();
            EXPECT_LT(reply->status, 300) << c.method << " " << c.path << reply->body;
            continue;
        }
        ASSERT_FALSE(reply) << c.method << " " << c.path;
        // The refusal has the Unavailable form, not that of a reply from Azure, because no call
        // was made.
        ASSERT_TRUE(std::holds_alternative<ProviderError::Unavailable>(reply.error().value));
        EXPECT_TRUE(reply.error().message().starts_with(
            fmt::format("refused before the call: {} ", c.method)))
            << reply.error().text();
        EXPECT_TRUE(reply.error().message().ends_with(fmt::format(
            "the installer's scope {} (the principal holds Contributor on that resource group "
            "only)",
            scope)))
            << reply.error().text();
    }
    // The adopted-group message names the path as the request would have sent it.
    const auto refused = azure->arm("PATCH", group("guard-other") + "?x=1", retag);
    ASSERT_FALSE(refused);
    // The path was given with "?x=1", yet the message ends the path at "guard-other": the query
    // plays no part in the scope and is left out of the text.
    EXPECT_EQ(refused.error().text(),
              fmt::format("provider unavailable: refused before the call: PATCH {} is outside the "
                          "installer's scope {} (the principal holds Contributor on that "
                          "resource group only)",
                          group("guard-other"), scope));
    // A create refused by the guard returns the refusal unchanged.
    const auto made = azure->create(step_of(Kind::resource_group),
                                    {{"name", "guard-other"}, {"location", "westeurope"}}, "t",
                                    tags_for("inst", "t"));
    ASSERT_FALSE(made);
    EXPECT_TRUE(std::holds_alternative<ProviderError::Unavailable>(made.error().value));
}

// One create, that of a virtual network, is run against a series of bad replies. The label in
// front of each text tells which request failed: "VirtualNetworks.PUT" for the write or its
// provisioning, and "GET resource-group" when the read of the group that a network's create makes
// has failed.
TEST_F(ProviderAgainstAzureFake, ReportsFailedRepliesAndProvisioningInResourceManagersWords) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "texts");
    const auto rg = group("texts");
    const auto vnet = rg + "/providers/Microsoft.Network/virtualNetworks/net";
    const json params = {{"resource_group", rg},
                         {"name", "net"},
                         {"address_space", "10.1.0.0/16"},
                         {"subnet", {{"name", "main"}, {"prefix", "10.1.1.0/24"}}}};
    struct Case {
        std::string name;
        json fault;
        // The provisioning states that readings of the network show one after another; the last
        // one stays. {"Updating", "Failed"} is one pause and then the failure, while {"Updating"}
        // alone never comes to an end.
        std::vector<std::string> states;
        std::string text;
        // How many pauses the create makes, each of 5 s. A refused PUT or a first reading that is
        // already final makes none.
        std::size_t sleeps;
        // The code kept apart: only one Azure's reply named.
        std::optional<std::string> code = std::nullopt;
    };
    // The time-out case gives the arithmetic of the wait: 10 min at one reading every 5 s are 600
    // / 5 = 120 readings, with 119 pauses between them. For a body that is not Azure's error, the
    // correlation id decides the form: with one the text shows the status and the id, without one
    // only the quoted body. Only the case with an error object fills `code`.
    const std::vector<Case> cases = {
        {"a plain-text 502 with a correlation id",
         {{"method", "PUT"},
          {"path", vnet},
          {"status", 502},
          {"body", "upstream fell over"},
          {"correlation_id", "corr-502"}},
         {},
         "VirtualNetworks.PUT virtual-network: HTTP 502: upstream fell over (correlation corr-502)",
         0},
        {"a plain-text 502 without one",
         {{"method", "PUT"}, {"path", vnet}, {"status", 502}, {"body", "upstream fell over"}},
         {},
         "VirtualNetworks.PUT virtual-network: \"upstream fell over\"",
         0},
        {"Azure's own error",
         {{"method", "PUT"},
          {"path", vnet},
          {"status", 409},
          {"json", {{"error", {{"code", "AnotherOperationInProgress"}, {"message", "busy"}}}}},
          {"correlation_id", "corr-409"}},
         {},
         "VirtualNetworks.PUT virtual-network: AnotherOperationInProgress: busy (correlation "
         "corr-409)",
         0,
         "AnotherOperationInProgress"},
        {"provisioning that fails",
         json(),
         {"Updating", "Failed"},
         "VirtualNetworks.PUT virtual-network: provisioningState \"Failed\"",
         1},
        {"provisioning that is cancelled",
         json(),
         {"Canceled"},
         "VirtualNetworks.PUT virtual-network: provisioningState \"Canceled\"",
         0},
        {"provisioning that never ends",
         json(),
         {"Updating"},
         "VirtualNetworks.PUT virtual-network: not provisioned within 10 min",
         119},
        {"a GET that answers neither 200 nor 404",
         {{"method", "GET"}, {"path", rg}, {"status", 202}, {"body", "later"}},
         {},
         "GET resource-group: \"later\"",
         0},
    };
    for (const auto& c : cases) {
        fake().clear();
        // A null fault means that the PUT is accepted and the case is decided by the provisioning
        // states alone. A fault answers one request unless it carries "times", so none is left for
        // the next case.
        if (!c.fault.is_null()) {
            fake().fault(c.fault);
        }
        if (!c.states.empty()) {
            fake().provisioning(vnet, c.states);
        }
        const auto before = clock.sleeps().size();
        // The token and tags are the same in every case. A network left by an earlier case then
        // carries the step's own tags, and the create writes it again instead of stopping at a
        // resource that stands in its way.
        const auto made =
            azure->create(step_of(Kind::virtual_network), params, "t", tags_for("inst", "t"));
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error().text(), c.text) << c.name;
        EXPECT_EQ(made.error().code(), c.code) << c.name;
        EXPECT_EQ(clock.sleeps().size() - before, c.sleeps) << c.name;
        for (auto at = before; at < clock.sleeps().size(); ++at) {
            EXPECT_EQ(clock.sleeps()[at], std::chrono::seconds{5}) << c.name;
        }
    }
    // Once Azure answers, the network is known by its first subnet's id.
    fake().clear();
    // The same parameters as in the failing cases, which shows that the failures above left
    // nothing behind that blocks a later try.
    const auto made =
        azure->create(step_of(Kind::virtual_network), params, "t", tags_for("inst", "t"));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, vnet + "/subnets/main");

    // The request layer's reads: nothing on 404, and a delete that finds the resource gone.
    fake().clear();
    const auto missing = azure->get(Kind::public_ip, rg
                                                         + "/providers/Microsoft.Network/"
                                                           "publicIPAddresses/none");
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(azure->delete_wait(Kind::public_ip,
                                   rg + "/providers/Microsoft.Network/publicIPAddresses/none"));
    const auto none = rg + "/providers/Microsoft.Network/publicIPAddresses/none";
    // The read is one GET. The delete sends its DELETE although nothing is there, then a GET to
    // see that the resource is gone, and counts that as success.
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{"GET " + none, "DELETE " + none, "GET " + none}));
}

// create serves every provider's kinds through one enumeration, so it has to turn away those that
// are not Azure's by name.
TEST_F(ProviderAgainstAzureFake, RefusesEveryKindThatIsNotAnAzureResourceWithoutARequest) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    // vm_post_install is in the list although Azure runs such steps: they go through
    // run_after_install, and create refuses them. The tunnel and its record are absent, since this
    // provider's create makes them through Cloudflare. A new kind that Azure does not make belongs
    // in this list.
    for (const auto kind : {Kind::security_group,
                            Kind::instance,
                            Kind::data_volume,
                            Kind::volume_attachment,
                            Kind::elastic_ip,
                            Kind::address_association,
                            Kind::snapshot_policy,
                            Kind::snapshot,
                            Kind::bucket,
                            Kind::iam_role,
                            Kind::instance_profile,
                            Kind::s3_endpoint,
                            Kind::box_ready,
                            Kind::vpc,
                            Kind::subnet,
                            Kind::tenant,
                            Kind::tenant_vm,
                            Kind::hosted_zone,
                            Kind::dns_record,
                            Kind::tls_certificate,
                            Kind::certificate_issued,
                            Kind::post_install,
                            Kind::vm_post_install,
                            Kind::overlay_user_data,
                            Kind::bucket_copy}) {
        const auto made = azure->create(step_of(kind), json::object(), "t", {});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text(),
                  fmt::format("create {}: not an Azure resource", resources::to_text(kind)));
    }
    // Checked once after the loop, so a request sent for any of the kinds would show. The refusal
    // comes from the kind alone, before the first read.
    EXPECT_TRUE(fake().requests().empty());
}

// The machine's create is followed through its outcomes: made, made again, made but failed in
// provisioning, refused by Azure, and refused before sending. Only the third leaves something that
// the provider itself must remove.
TEST_F(ProviderAgainstAzureFake, MakesAMachineWithAFreshPasswordAndRemovesOneThatFailed) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "machines");
    const auto rg = group("machines");
    // Secrets belong to the provider, not to the step. The value is set before the creates so that
    // it reaches the custom data of the machines made below.
    azure->user_data_secrets({{"erp_token", "overlay-secret-6c1d9a"}});
    // Makes the parts and returns the parameters; it sends no request for the machine itself. It
    // hides the fixture's function of the same name, which is why the call inside is qualified.
    auto machine = [&](const std::string& name) {
        const auto [nic, disk] = parts(*azure, rg, name);
        return ProviderAgainstAzureFake::machine(rg, name, nic, disk);
    };
    // The parts for the three machines are made before the first clear(), so that the lists of
    // writes below hold the machines' requests and nothing of their interfaces and disks.
    const auto box = machine("box");
    const auto broken_machine = machine("broken");
    auto big = machine("big");
    const auto vm = rg + "/providers/Microsoft.Compute/virtualMachines/box";

    fake().clear();
    const auto first =
        azure->create(step_of(Kind::virtual_machine), box, "t4", tags_for("inst", "t4"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, vm);
    // The same step again: the same path, another password.
    const auto second =
        azure->create(step_of(Kind::virtual_machine), box, "t4", tags_for("inst", "t4"));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, vm);
    std::vector<std::string> passwords;
    for (const auto& request : fake().arm_requests()) {
        // The create also sends reads, so the loop picks the machine's own PUTs by method and
        // path. Two creates must leave two of them, as the size check after the loop confirms.
        if (request["method"] != "PUT"
            || request["path"].get<std::string>().find("/virtualMachines/") == std::string::npos) {
            continue;
        }
        const auto& os = request["json"]["properties"]["osProfile"];
        EXPECT_EQ(os["adminUsername"], "dizazuzaviru");
        EXPECT_EQ(request["json"]["properties"]["hardwareProfile"]["vmSize"], "Standard_D2s_v5");
        // The parameters name no managed identity, so the body must not carry the key at all.
        EXPECT_FALSE(request["json"].contains("identity"));
        // The secret answer alone makes a script, sent Base64-encoded.
        const auto script = base64::decode(os["customData"].get<std::string>());
        ASSERT_TRUE(script);
        // (each secret travels in Base64 inside the script).
        EXPECT_NE(script->find(base64::encode("overlay-secret-6c1d9a")), std::string::npos);
        const std::string password = os["adminPassword"];
        // 36 characters: a prefix of 4 and 32 lower-case hexadecimal digits. find_first_not_of
        // over everything after the prefix proves that part.
        ASSERT_EQ(password.size(), 36u);
        EXPECT_EQ(password.substr(4).find_first_not_of("0123456789abcdef"), std::string::npos);
        passwords.push_back(password);
        // The password is never shown back: no reply or stored copy holds it.
    }
    ASSERT_EQ(passwords.size(), 2u);
    // The random parts differ between two creates of one step, and the prefix checked next is the
    // same. The token does not feed the password, though it is the same "t4" both times.
    EXPECT_NE(passwords[0], passwords[1]);
    EXPECT_EQ(passwords[0].substr(0, 4), passwords[1].substr(0, 4));

    // Azure made the machine, then its provisioning failed: it is deleted, the PUT's failure
    // reported.
    const auto broken = rg + "/providers/Microsoft.Compute/virtualMachines/broken";
    fake().clear();
    // The PUT is accepted and the machine exists in the fake; only its provisioning ends in
    // "Failed". That is the case in which a create that reports an error has left a resource
    // behind.
    fake().provisioning(broken, {"Failed"});
    const auto failed =
        azure->create(step_of(Kind::virtual_machine), broken_machine, "t5", tags_for("inst", "t5"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "VirtualMachines.PUT virtual-machine: provisioningState \"Failed\"");
    EXPECT_FALSE(fake().resource(broken));
    // The DELETE after the PUT keeps the path free for a retry. The error returned is still that
    // of the PUT, so the clean-up does not hide why the machine failed.
    EXPECT_EQ(writes(), (std::vector<std::string>{"PUT " + broken, "DELETE " + broken}));
    // Refused outright: nothing was made, so nothing is deleted.
    fake().clear();
    fake().fault({{"method", "PUT"},
                  {"path", broken},
                  {"status", 400},
                  {"json", {{"error", {{"code", "InvalidParameter"}, {"message", "no"}}}}}});
    const auto refused =
        azure->create(step_of(Kind::virtual_machine), broken_machine, "t5", tags_for("inst", "t5"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "VirtualMachines.PUT virtual-machine: InvalidParameter: no");
    // A 400 on the PUT makes nothing. A DELETE sent here would aim at a path that this create did
    // not fill.
    EXPECT_EQ(writes(), std::vector<std::string>{"PUT " + broken});

    // Custom data over Azure's limit is refused before any write.
    fake().clear();
    // 70000 characters of appended script are past the limit even before the secrets' part is
    // added. The failure carries the PUT's label although no PUT went out.
    big["user_data_append"] = std::string(70000, 'x');
    const auto too_big =
        azure->create(step_of(Kind::virtual_machine), big, "t6", tags_for("inst", "t6"));
    ASSERT_FALSE(too_big);
    EXPECT_TRUE(too_big.error().text().starts_with("VirtualMachines.PUT virtual-machine: "))
        << too_big.error().text();
    EXPECT_TRUE(writes().empty());
}

// The name of an assignment follows from the step's token, so repeating a step reaches the same
// path. The pauses are counted because a freshly made identity may not yet be known to the service
// that checks it, and only that refusal is worth waiting for.
TEST_F(ProviderAgainstAzureFake, AssignsARoleNamedByItsTokenAndWaitsOnlyForAnUnknownPrincipal) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "roles");
    const auto rg = group("roles");
    const auto identity =
        azure->create(step_of(Kind::managed_identity),
                      {{"resource_group", rg}, {"name", "boxid"}, {"location", "westeurope"}}, "t1",
                      tags_for("inst", "t1"));
    ASSERT_TRUE(identity) << identity.error().text();
    const auto account = azure->create(step_of(Kind::storage_account),
                                       {{"resource_group", rg},
                                        {"name", "rolesacct"},
                                        {"location", "westeurope"},
                                        {"kind", "StorageV2"},
                                        {"sku", "Standard_LRS"},
                                        {"access_tier", "Hot"}},
                                       "t2", {});
    ASSERT_TRUE(account) << account.error().text();
    // principal_id holds the resource id of the identity, not a principal. The provider reads the
    // identity to learn whom the role is for, which is why the last case can fail with "the
    // identity is gone".
    const json params = {{"scope", *account}, {"principal_id", *identity}};
    auto assign = [&](const std::string& token) {
        return azure->create(step_of(Kind::role_assignment), params, token, {});
    };
    // The expected id: the account's path, then the role assignment named by uuid_of(token). One
    // token gives one name each time.
    const auto path = [&](const std::string& token) {
        return *account + "/providers/Microsoft.Authorization/roleAssignments/" + uuid_of(token);
    };

    // Known at the third attempt: two pauses of 5 s.
    fake().script({{"settings", {{"principal_not_found", 2}}}});
    auto before = clock.sleeps().size();
    const auto made = assign("role-token-1");
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(*made, path("role-token-1"));
    EXPECT_EQ(clock.sleeps().size() - before, 2u);
    const auto stored = fake().resource(*made);
    ASSERT_TRUE(stored);
    // The parameters give only the scope and the principal. The role is the provider's own
    // constant, written as a definition under the subscription.
    EXPECT_EQ((*stored)["properties"]["roleDefinitionId"],
              fmt::format("/subscriptions/{}/providers/Microsoft.Authorization/roleDefinitions/"
                          "ba92f5b4-2d11-453d-a403-e96b0029c9fe",
                          fake().subscription()));
    // The same step again, and another name for the same grant (409 RoleAssignmentExists): both
    // done, each with the id of its own token.
    ASSERT_EQ(assign("role-token-1"), path("role-token-1"));
    // The second token gives a new name for a grant that exists already. The id returned is the
    // one built from this token, although the grant stands under the first token's name.
    ASSERT_EQ(assign("role-token-2"), path("role-token-2"));

    // Never known: the 24th attempt fails, after 23 pauses.
    fake().script({{"settings", {{"principal_not_found", 30}}}});
    before = clock.sleeps().size();
    const auto never = assign("role-token-3");
    ASSERT_FALSE(never);
    EXPECT_TRUE(never.error().text().starts_with("RoleAssignments.PUT role-assignment: "))
        << never.error().text();
    EXPECT_NE(never.error().text().find("PrincipalNotFound"), std::string::npos);
    EXPECT_EQ(clock.sleeps().size() - before, 23u);
    // The failed run used up 24 of the 30 refusals. The 6 that remain would meet the next
    // assignments, so the setting goes back to 0.
    fake().script({{"settings", {{"principal_not_found", 0}}}});

    // Any other refusal ends it at once; an identity that is gone is named.
    before = clock.sleeps().size();
    // The path is matched by a part of it, since the end is a UUID made from the token. The status
    // is 409, the same as that of an existing assignment: the error code decides, not the status.
    fake().fault({{"method", "PUT"},
                  {"path_contains", "/roleAssignments/"},
                  {"status", 409},
                  {"json", {{"error", {{"code", "Conflict"}, {"message", "other"}}}}}});
    const auto conflict = assign("role-token-4");
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "RoleAssignments.PUT role-assignment: Conflict: other");
    // No pause was added: a refusal with another code is final at the first attempt.
    EXPECT_EQ(clock.sleeps().size(), before);
    const auto gone = azure->create(
        step_of(Kind::role_assignment),
        {{"scope", *account},
         {"principal_id", rg + "/providers/Microsoft.ManagedIdentity/userAssignedIdentities/x"}},
        "role-token-5", {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "GET role-assignment: the identity is gone");
}

// A storage account of the planned name already in the group (an adopted group may hold the
// operator's own) is rewritten whole by a PUT: one that does not carry the step's three tags (the
// operator's, tagged or not, another installation's, another store's of the install id, one with
// the step's token alone) is left as it stands, no request written, and the step fails naming it
// with the standing code. One that carries them (a create whose reply was lost) is the step's.
// What another store's PUT wrote over the step's own at the same moment is read back from the
// PUT's reply, and the step writes nothing more.
TEST_F(ProviderAgainstAzureFake, AStorageAccountOfThePlannedNameNotTheStepsIsLeftAsItStands) {
    // The provider looks at what stands under the planned name before it writes, and looks again
    // after its PUT. The first look is tried with five kinds of foreign tags, the second with a
    // reply that shows another store's tags after the step's own write.
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "theirs");
    const auto rg = group("theirs");
    const auto storage = [&](const std::string& name) {
        return json{{"resource_group", rg}, {"name", name},          {"location", "westeurope"},
                    {"kind", "StorageV2"},  {"sku", "Standard_LRS"}, {"access_tier", "Hot"},
                    {"versioning", true}};
    };
    const auto path = [&](const std::string& name) {
        return rg + "/providers/Microsoft.Storage/storageAccounts/" + name;
    };
    // The tags of the step under test. Each account of the cases below differs from them in at
    // least one of the three.
    const auto own = tags_for("inst", "planned-token");
    struct Case {
        std::string name;
        resources::Tags tags;
        std::string why;
    };
    // Each case isolates one part of the check. "twinacct" has the right token under another
    // install, "storeacct" the right install under another token, and "copiedacct" the right token
    // with the two other tags missing. "bareacct" has no tags and "opsacct" only its operator's;
    // both read as carrying no token.
    const std::vector<Case> cases = {
        {"opsacct", {{"team", "ops"}}, "it carries no token of this tool"},
        {"bareacct", {}, "it carries no token of this tool"},
        {"twinacct", tags_for("other-inst", "planned-token"), "owned by install other-inst"},
        {"storeacct", tags_for("inst", "another-store-token"), "made under another token"},
        {"copiedacct",
         {{"dizazuzaviru:token", "planned-token"}},
         "it carries the step's token without this installation's install and step tags"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The foreign account is made through the same create with the case's own tags. Nothing
        // stands under the name yet, so this first create goes through.
        ASSERT_TRUE(
            azure->create(step_of(Kind::storage_account), storage(c.name), "theirs", c.tags));
        // A copy of the whole resource, compared after the refused create. It would show a change
        // to a setting as well as to a tag.
        const auto before = fake().resource(path(c.name));
        ASSERT_TRUE(before);
        fake().clear();
        const auto made =
            azure->create(step_of(Kind::storage_account), storage(c.name), "planned-token", own);
        ASSERT_FALSE(made) << "taken: " << *made;
        EXPECT_EQ(made.error().text(),
                  fmt::format("StorageAccounts.PUT storage-account: storage account {} already "
                              "exists and is not this installation's ({}); nothing was written "
                              "into it and it is never deleted: remove or rename it yourself, or "
                              "plan another name",
                              c.name, c.why));
        // The text is for people. Code that has to tell this failure from others asks
        // met_another_standing, so both are checked.
        EXPECT_TRUE(provider::met_another_standing(made.error()));
        EXPECT_EQ(writes(), std::vector<std::string>{});
        EXPECT_EQ(fake().resource(path(c.name)), before);
    }

    // The step's own, made by a create whose reply was lost, is written again as the step's.
    ASSERT_TRUE(
        azure->create(step_of(Kind::storage_account), storage("ownacct"), "planned-token", own));
    const auto again =
        azure->create(step_of(Kind::storage_account), storage("ownacct"), "planned-token", own);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, path("ownacct"));

    // Another store's PUT of the same name a moment after the step's: the step's PUT reads back
    // the other store's tags and stops there, before the account's blob settings.
    fake().clear();
    // "skip" lets one matching request pass. The GET before the PUT finds nothing under the name
    // and the create goes on; the GET after the PUT gets this reply, with another store's token.
    fake().fault({{"method", "GET"},
                  {"path", path("raceacct")},
                  {"skip", 1},
                  {"status", 200},
                  {"json",
                   {{"id", path("raceacct")},
                    {"name", "raceacct"},
                    {"tags", tags_for("inst", "another-store-token")},
                    {"properties", {{"provisioningState", "Succeeded"}}}}}});
    const auto raced =
        azure->create(step_of(Kind::storage_account), storage("raceacct"), "planned-token", own);
    ASSERT_FALSE(raced) << "taken: " << *raced;
    EXPECT_EQ(raced.error().text(),
              "StorageAccounts.PUT storage-account: storage account raceacct does not carry this "
              "step's tags right after its PUT: another store of the same install id made it at "
              "the same moment, so it is that store's; nothing more is written into it and this "
              "step never deletes it: plan under another --name");
    EXPECT_TRUE(provider::met_another_standing(raced.error()));
    // Only the account's PUT went out. The settings that follow it in a normal create, the first
    // being blobServices/default, would have changed an account that is now the other store's.
    EXPECT_EQ(writes(), std::vector<std::string>{"PUT " + path("raceacct")});
}

// Every other create that PUTs to a fixed path meets the same: what stands there without the
// step's tags (the operator's, another installation's) is read, left exactly as it stands with
// no request written, and the create fails naming it. What carries the step's tags is what a
// create of the step whose reply was lost made, and its create goes on.
TEST_F(ProviderAgainstAzureFake, EveryCreateAtAFixedPathLeavesWhatStandsThereUnlessItIsTheSteps) {
    // A table of the kinds that are written to a path known beforehand. What stands there is put
    // into the fake directly, so the check is met by resources that the provider did not make.
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "fixed");
    const auto rg = group("fixed");
    const auto in_group = [&](const std::string& type, const std::string& name) {
        return fmt::format("{}/providers/{}/{}", rg, type, name);
    };
    // `path` is where the foreign resource is placed, `label` the operation that the failure must
    // name, and `what` the words for the resource in its text. For a backup policy these are the
    // vault's, since the vault is the first thing its create writes.
    struct Case {
        Kind kind;
        json params;
        std::string path;
        std::string label;
        std::string what;
    };
    // The creates stop at the standing resource, so the ids that the parameters refer to need not
    // lead anywhere: the private endpoint names the storage account "opsacct", which this test
    // never makes.
    const std::vector<Case> cases = {
        {Kind::resource_group,
         {{"name", "fixedops"}, {"location", "westeurope"}},
         group("fixedops"),
         "ResourceGroups.PUT",
         "resource group fixedops"},
        {Kind::virtual_network,
         {{"resource_group", rg},
          {"name", "opsnet"},
          {"address_space", "10.7.0.0/16"},
          {"subnet", {{"name", "main"}, {"prefix", "10.7.1.0/24"}}}},
         in_group("Microsoft.Network/virtualNetworks", "opsnet"),
         "VirtualNetworks.PUT",
         "virtual network opsnet"},
        {Kind::network_security_group,
         {{"resource_group", rg}, {"name", "opsnsg"}},
         in_group("Microsoft.Network/networkSecurityGroups", "opsnsg"),
         "NetworkSecurityGroups.PUT",
         "network security group opsnsg"},
        {Kind::public_ip,
         {{"resource_group", rg}, {"name", "opsip"}, {"sku", "Standard"}, {"allocation", "Static"}},
         in_group("Microsoft.Network/publicIPAddresses", "opsip"),
         "PublicIPAddresses.PUT",
         "public IP address opsip"},
        {Kind::network_interface,
         {{"resource_group", rg},
          {"name", "opsnic"},
          {"subnet_id", in_group("Microsoft.Network/virtualNetworks", "opsnet") + "/subnets/main"},
          {"network_security_group_id",
           in_group("Microsoft.Network/networkSecurityGroups", "opsnsg")}},
         in_group("Microsoft.Network/networkInterfaces", "opsnic"),
         "NetworkInterfaces.PUT",
         "network interface opsnic"},
        {Kind::data_disk,
         {{"resource_group", rg}, {"name", "opsdisk"}, {"sku", "Premium_LRS"}, {"size_gb", 8}},
         in_group("Microsoft.Compute/disks", "opsdisk"),
         "Disks.PUT",
         "data disk opsdisk"},
        {Kind::virtual_machine,
         machine(rg, "opsvm", in_group("Microsoft.Network/networkInterfaces", "opsnic"),
                 in_group("Microsoft.Compute/disks", "opsdisk")),
         in_group("Microsoft.Compute/virtualMachines", "opsvm"), "VirtualMachines.PUT",
         "virtual machine opsvm"},
        {Kind::managed_identity,
         {{"resource_group", rg}, {"name", "opsid"}, {"location", "westeurope"}},
         in_group("Microsoft.ManagedIdentity/userAssignedIdentities", "opsid"),
         "UserAssignedIdentities.PUT",
         "managed identity opsid"},
        {Kind::private_endpoint,
         {{"resource_group", rg},
          {"name", "opspe"},
          {"location", "westeurope"},
          {"subnet_id", in_group("Microsoft.Network/virtualNetworks", "opsnet") + "/subnets/main"},
          {"target_id", in_group("Microsoft.Storage/storageAccounts", "opsacct")},
          {"group", "blob"}},
         in_group("Microsoft.Network/privateEndpoints", "opspe"),
         "PrivateEndpoints.PUT",
         "private endpoint opspe"},
        {Kind::backup_policy,
         {{"resource_group", rg},
          {"vault", "opsvault"},
          {"name", "daily"},
          {"interval_hours", 24},
          {"target", in_group("Microsoft.Compute/virtualMachines", "opsvm")}},
         in_group("Microsoft.RecoveryServices/vaults", "opsvault"),
         "Vaults.PUT",
         "recovery services vault opsvault"},
    };
    // The second owner uses the very token that the step carries, so only the install tag tells
    // the two apart.
    const std::vector<std::pair<resources::Tags, std::string>> owners = {
        {{{"team", "ops"}}, "it carries no token of this tool"},
        {tags_for("other-inst", "planned-token"), "owned by install other-inst"},
    };
    for (const auto& [theirs, why] : owners) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", resources::to_text(c.kind), why));
            // An explicit object, so that a tag set is a JSON object by construction and does not
            // depend on how a braced list would be read.
            json tags = json::object();
            for (const auto& [key, value] : theirs) {
                tags[key] = value;
            }
            // Placed without a PUT of the provider's. The second round over the owners puts the
            // same paths there again, with the other owner's tags.
            fake().script(
                {{"resources",
                  {{{"id", c.path}, {"body", {{"location", "westeurope"}, {"tags", tags}}}}}}});
            const auto before = fake().resource(c.path);
            ASSERT_TRUE(before);
            fake().clear();
            const auto made = azure->create(step_of(c.kind), c.params, "planned-token",
                                            tags_for("inst", "planned-token"));
            ASSERT_FALSE(made) << "taken: " << *made;
            EXPECT_EQ(made.error().text(),
                      fmt::format("{} {}: {} already exists and is not this installation's ({}); "
                                  "nothing was written into it and it is never deleted: remove "
                                  "or rename it yourself, or plan another name",
                                  c.label, resources::to_text(c.kind), c.what, why));
            // No write at all, which for the virtual machine also means no clean-up: the DELETE
            // that follows a failed provisioning must not reach a machine that stood there before.
            EXPECT_EQ(writes(), std::vector<std::string>{});
            EXPECT_EQ(fake().resource(c.path), before);
        }
    }

    // A group that carries the step's own tags is its lost create's: the create goes on.
    const auto own = group("fixedown");
    fake().script({{"resources",
                    {{{"id", own},
                      {"body",
                       {{"location", "westeurope"},
                        {"tags",
                         {{"dizazuzaviru:install", "inst"},
                          {"dizazuzaviru:resource", "step"},
                          {"dizazuzaviru:token", "own-token"}}}}}}}}});
    fake().clear();
    const auto finished = azure->create(step_of(Kind::resource_group),
                                        {{"name", "fixedown"}, {"location", "westeurope"}},
                                        "own-token", tags_for("inst", "own-token"));
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(*finished, own);
    // One PUT to the existing group: with the step's own tags on it, the create writes it as if
    // the path were empty.
    EXPECT_EQ(writes(), std::vector<std::string>{"PUT " + own});
}

// A storage account and a vault each take several requests, and a run may end between them. Both
// are stopped by a fault in the middle, found again by token and completed through finish_create,
// which sends the requests from the start.
TEST_F(ProviderAgainstAzureFake, FinishesAStorageAccountAndAVaultThatAStopLeftHalfMade) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "halves");
    const auto rg = group("halves");
    const auto account = rg + "/providers/Microsoft.Storage/storageAccounts/halvesacct";
    const json storage = {{"resource_group", rg},
                          {"name", "halvesacct"},
                          {"location", "westeurope"},
                          {"kind", "StorageV2"},
                          {"sku", "Standard_LRS"},
                          {"access_tier", "Hot"},
                          {"hierarchical_namespace", false},
                          {"versioning", true},
                          {"noncurrent_days", 30}};
    // The token in these tags is what probe_by_token looks for below. It is written with the
    // account's first PUT, so an account that got no further can still be found.
    const auto tags = tags_for("inst", "account-token");

    // The run stopped after the account: its blob settings were never sent.
    fake().clear();
    // The account's own PUT is not touched by this path. The create fails at its second write,
    // with the account made.
    fake().fault({{"method", "PUT"},
                  {"path", account + "/blobServices/default"},
                  {"status", 500},
                  {"body", "stopped"}});
    // Unlike a failed machine, the account is left in place: it is checked to exist right after,
    // and the management policy, which comes later in the order, is checked to be missing.
    ASSERT_FALSE(azure->create(step_of(Kind::storage_account), storage, "account-token", tags));
    ASSERT_TRUE(fake().resource(account));
    EXPECT_FALSE(fake().resource(account + "/managementPolicies/default"));

    // The next run finds the account by its token and finishes it.
    const auto found = azure->probe_by_token(Kind::storage_account, "account-token");
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->id, account);
    fake().clear();
    // The probe returns a result that holds an optional, hence the two dereferences. finish_create
    // takes the resource found besides the arguments of the original create.
    const auto finished = azure->finish_create(step_of(Kind::storage_account), storage,
                                               "account-token", tags, **found);
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(*finished, account);
    // All three writes in their order, the account's included although it stood already. The
    // versioning and retention settings have to be sent before the policy that acts on versions.
    EXPECT_EQ(writes(), (std::vector<std::string>{
                            "PUT " + account, "PUT " + account + "/blobServices/default",
                            "PUT " + account + "/managementPolicies/default"}));
    const auto service = fake().resource(account + "/blobServices/default");
    ASSERT_TRUE(service);
    // One parameter, noncurrent_days = 30, reaches three places: the retention of deleted blobs,
    // that of deleted containers, and the age at which the policy removes an old version.
    EXPECT_EQ((*service)["properties"]["isVersioningEnabled"], true);
    EXPECT_EQ((*service)["properties"]["deleteRetentionPolicy"]["days"], 30);
    EXPECT_EQ((*service)["properties"]["containerDeleteRetentionPolicy"]["days"], 30);
    const auto policy = fake().resource(account + "/managementPolicies/default");
    ASSERT_TRUE(policy);
    EXPECT_EQ((*policy)["properties"]["policy"]["rules"][0]["definition"]["actions"]["version"]
                       ["delete"]["daysAfterCreationGreaterThan"],
              30);

    // A vault whose policy failed: the next run sends its configuration, policy and protection.
    const auto vm = make_machine(*azure, rg, "vm1");
    ASSERT_FALSE(vm.empty());
    const auto vault = rg + "/providers/Microsoft.RecoveryServices/vaults/vault";
    // The interval of 25 hours is longer than a day and is expected to come out as a weekly
    // schedule, while the retention of daily points is 7.
    const json backup = {{"resource_group", rg},
                         {"vault", "vault"},
                         {"name", "daily"},
                         {"interval_hours", 25},
                         {"target", vm}};
    const auto vault_tags = tags_for("inst", "vault-token");
    fake().clear();
    // This fault answers once: the create fails at the policy, and the finishing run gets through.
    // The next one has "times" 2, since both runs send the configuration and both are to be
    // refused.
    fake().fault({{"method", "PUT"},
                  {"path_contains", "/backupPolicies/"},
                  {"status", 500},
                  {"body", "stopped"}});
    // The configuration is best effort: its refusal stops nothing.
    fake().fault({{"method", "PUT"},
                  {"path_contains", "/backupconfig/"},
                  {"status", 400},
                  {"body", "no"},
                  {"times", 2}});
    // The error comes from the policy. The configuration was refused as well, earlier in the same
    // run, and did not end it.
    ASSERT_FALSE(azure->create(step_of(Kind::backup_policy), backup, "vault-token", vault_tags));
    const auto vault_found = azure->probe_by_token(Kind::backup_policy, "vault-token");
    ASSERT_TRUE(vault_found && *vault_found);
    EXPECT_EQ((*vault_found)->id, vault);
    // Succeeds with the configuration refused a second time; the id returned is the vault's, not
    // the policy's or the item's.
    const auto done = azure->finish_create(step_of(Kind::backup_policy), backup, "vault-token",
                                           vault_tags, **vault_found);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, vault);
    // The path under which the machine is protected. Container and item are named from the
    // machine's group, "halves", and its name, "vm1"; the rest is fixed text.
    const auto item = fake().resource(vault
                                      + "/backupFabrics/Azure/protectionContainers/"
                                        "IaasVMContainer;iaasvmcontainerv2;halves;vm1/"
                                        "protectedItems/VM;iaasvmcontainerv2;halves;vm1");
    ASSERT_TRUE(item);
    EXPECT_EQ((*item)["properties"]["policyId"], vault + "/backupPolicies/daily");
    const auto schedule = fake().resource(vault + "/backupPolicies/daily");
    ASSERT_TRUE(schedule);
    EXPECT_EQ((*schedule)["properties"]["schedulePolicy"]["scheduleRunFrequency"], "Weekly");
    EXPECT_EQ(
        (*schedule)["properties"]["retentionPolicy"]["dailySchedule"]["retentionDuration"]["count"],
        7);

    // A kind made in one request is taken as found.
    const Found network{"some-id", Kind::network_interface, {}};
    fake().clear();
    EXPECT_EQ(
        azure->finish_create(step_of(Kind::network_interface), json::object(), "t", {}, network),
        "some-id");
    EXPECT_TRUE(fake().requests().empty());
}

// A readiness step makes nothing: it tries to connect until the port answers, the bound is reached
// or the machine is seen to be beyond answering. The number of pauses tells which of the three
// ended it.
TEST_F(ProviderAgainstAzureFake, WaitsForTheBoxPortAndStopsEarlyForAMachineThatCannotAnswer) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "ready");
    const auto rg = group("ready");
    const auto ip = rg + "/providers/Microsoft.Network/publicIPAddresses/ip";
    ASSERT_TRUE(azure->create(
        step_of(Kind::public_ip),
        {{"resource_group", rg}, {"name", "ip"}, {"sku", "Standard"}, {"allocation", "Static"}},
        "r1", {}));
    // The machine is made with the public address, since the step is given only the address. The
    // provider has to get from there to the machine to learn its state.
    const auto vm = make_machine(*azure, rg, "vm1", ip);
    ASSERT_FALSE(vm.empty());
    const testkit::HeldPort open(true);
    const testkit::HeldPort silent(false);
    ASSERT_GT(open.number(), 0);
    ASSERT_GT(silent.number(), 0);
    // Each call passes the address and whatever the case adds. Without "timeout_seconds" the bound
    // is the default, 1500 s as the texts below show.
    auto ready = [&](const json& more) {
        json params = {{"address_id", ip}};
        params.update(more);
        return azure->create(step_of(Kind::vm_ready), params, "r5", {});
    };
    auto before = clock.sleeps().size();
    // The id of a readiness step is made of the address and port that answered. Nothing in Azure
    // corresponds to it, so its later delete has nothing to send.
    EXPECT_EQ(ready({{"port", open.number()}}), fmt::format("ready@127.0.0.1:{}", open.number()));
    EXPECT_EQ(clock.sleeps().size(), before);
    // A bound of 0 tries once and does not sleep.
    const auto late = ready({{"port", silent.number()}, {"timeout_seconds", 0}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(),
              fmt::format("vm-ready vm-ready: the box at 127.0.0.1:{} did not answer within 0 s "
                          "(the VM's custom data installs ZizizOZ first: its log is "
                          "/var/log/cloud-init-output.log on the VM)",
                          silent.number()));
    EXPECT_EQ(clock.sleeps().size(), before);
    // A machine deallocated meanwhile ends the wait at the first check, once 60 s have passed.
    fake().script({{"instance_views", {{vm, {{"power", "deallocated"}}}}}});
    const auto stopped = ready({{"port", silent.number()}});
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().text().starts_with("vm-ready vm-ready: "))
        << stopped.error().text();
    EXPECT_NE(stopped.error().text().find("deallocated"), std::string::npos)
        << stopped.error().text();
    // 6 pauses make up the 60 s before the machine's state is read for the first time, so they are
    // 10 s each. The remaining 1440 s of the default bound are not waited out.
    EXPECT_EQ(clock.sleeps().size() - before, 6u);
    // A failed provisioning ends it at the first check too, with or without Azure's error code
    // after the word, and the failure names the code.
    struct Failed {
        std::string provisioning;
        std::string shown;
    };
    // The state may be the bare word "failed" or the word, a slash and Azure's code. The second
    // form must put the code into the message.
    for (const auto& c : std::vector<Failed>{
             {"failed", "system impaired, instance ok"},
             {"failed/InternalOperationError",
              "system impaired: provisioning failed with InternalOperationError, instance ok"}}) {
        SCOPED_TRACE(c.provisioning);
        // The power state is "running", so the machine looks alive and only the provisioning state
        // can end the wait.
        fake().script(
            {{"instance_views", {{vm, {{"power", "running"}, {"provisioning", c.provisioning}}}}}});
        before = clock.sleeps().size();
        const auto failed = ready({{"port", silent.number()}});
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().text().find(
                      fmt::format("the wait was ended early at 60 s of its 1500 s bound: the "
                                  "provider reports the instance's status checks impaired ({})",
                                  c.shown)),
                  std::string::npos)
            << failed.error().text();
        EXPECT_EQ(clock.sleeps().size() - before, 6u);
        // The same state read by another way: the diagnostics must also call the system status
        // impaired, since the wait's text is built on that judgement.
        const auto diagnosed = azure->boot_diagnostics(vm, std::nullopt);
        ASSERT_TRUE(diagnosed) << diagnosed.error().text();
        EXPECT_TRUE(provider::impaired(diagnosed->system_status)) << diagnosed->system_status;
    }
    // Puts the machine back to a plain running state, so that the check that follows does not
    // depend on the failed one.
    fake().script({{"instance_views", {{vm, {{"power", "running"}}}}}});

    const auto missing = rg + "/providers/Microsoft.Network/publicIPAddresses/none";
    const auto gone = azure->create(step_of(Kind::vm_ready), {{"address_id", missing}}, "r6", {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), fmt::format("GET vm-ready: {} is gone", missing));
}

TEST_F(ProviderAgainstAzureFake, ReadsAPublicAddressOnlyFromAPublicIpThatHoldsOne) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "addr");
    const auto rg = group("addr");
    const auto ip_of = [&](const std::string& name) {
        const auto made = azure->create(
            step_of(Kind::public_ip),
            {{"resource_group", rg}, {"name", name}, {"sku", "Standard"}, {"allocation", "Static"}},
            "a-" + name, tags_for("inst", "a-" + name));
        EXPECT_TRUE(made) << (made ? "" : made.error().text());
        return made.value_or("");
    };
    const auto held = ip_of("held");
    // Scripted before the address is made, so that "pending" has no address from its first reading
    // on.
    fake().script({{"public_ips", {{"pending", nullptr}}}});
    const auto pending = ip_of("pending");
    struct Case {
        std::string name;
        Kind kind;
        std::string id;
        std::optional<std::string> address;
        std::size_t requests;
    };
    // The three reads cost one request each, and neither a missing resource nor a missing address
    // is an error. The last case pairs the id of a real public address with another kind: the kind
    // alone decides, so nothing is sent.
    const std::vector<Case> cases = {
        {"an address", Kind::public_ip, held, "127.0.0.1", 1},
        {"none yet", Kind::public_ip, pending, std::nullopt, 1},
        {"gone", Kind::public_ip, rg + "/providers/Microsoft.Network/publicIPAddresses/gone",
         std::nullopt, 1},
        {"not an address", Kind::virtual_machine, held, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().clear();
        const auto read = azure->address_of(c.kind, c.id);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, c.address);
        EXPECT_EQ(fake().request_lines().size(), c.requests);
    }
}

// The cases run in order against one group and each leaves less in it. The exact list of requests
// is part of the rule: some kinds are awaited with a GET after the DELETE, others are done with
// the DELETE.
TEST_F(ProviderAgainstAzureFake, DeletesEachKindByItsOwnRuleAndCountsWhatIsGoneAsDeleted) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "del-kinds");
    const auto rg = group("del-kinds");
    const auto [nic, disk] = parts(*azure, rg, "k");
    const auto subnet = rg + "/providers/Microsoft.Network/virtualNetworks/net/subnets/main";
    const auto account = rg + "/providers/Microsoft.Storage/storageAccounts/delkinds1";
    // An id of the right form for an assignment that was never made; its delete has to succeed all
    // the same.
    const auto assignment =
        rg + "/providers/Microsoft.Authorization/roleAssignments/" + uuid_of("never-made");
    fake().script({{"resources",
                    {{{"id", account},
                      {"body",
                       {{"location", "westeurope"},
                        {"kind", "StorageV2"},
                        {"sku", {{"name", "Standard_LRS"}}},
                        {"properties", json::object()}}}}}}});
    // The refusal answers one DELETE. The first case on the account meets it, the second reaches
    // the account itself.
    fake().fault(
        {{"method", "DELETE"},
         {"path", account},
         {"status", 409},
         {"json", {{"error", {{"code", "StorageAccountIsBusy"}, {"message", "account busy"}}}}}});
    struct Case {
        const char* name;
        Kind kind;
        std::string id;
        std::string error; // empty: success
        std::vector<std::string> lines;
    };
    const auto nsg = rg + "/providers/Microsoft.Network/networkSecurityGroups/nsg";
    const auto net = rg + "/providers/Microsoft.Network/virtualNetworks/net";
    // The interface comes before the network and the security group because it refers to both. The
    // network's id is that of its subnet, so the path is cut before "/subnets/" and the whole
    // network is deleted. Storage accounts and role assignments show no GET after the DELETE.
    const std::vector<Case> cases = {
        {"a readiness id has nothing to remove", Kind::vm_ready, "ready@127.0.0.1:5432", "", {}},
        {"an interface is deleted and awaited",
         Kind::network_interface,
         nic,
         "",
         {"DELETE " + nic, "GET " + nic}},
        {"a busy storage account is one refused DELETE",
         Kind::storage_account,
         account,
         "StorageAccounts.DELETE storage-account: StorageAccountIsBusy: account busy",
         {"DELETE " + account}},
        {"then a second DELETE removes it without a wait",
         Kind::storage_account,
         account,
         "",
         {"DELETE " + account}},
        {"a role assignment that is not there is removed",
         Kind::role_assignment,
         assignment,
         "",
         {"DELETE " + assignment}},
        {"a network goes by the path before its subnet",
         Kind::virtual_network,
         subnet,
         "",
         {"DELETE " + net, "GET " + net}},
        {"an id without a subnet is the network's path",
         Kind::network_security_group,
         nsg,
         "",
         {"DELETE " + nsg, "GET " + nsg}},
        {"a disk that is gone already",
         Kind::data_disk,
         disk,
         "",
         {"DELETE " + disk, "GET " + disk}},
    };
    // The disk goes first, so that its last case finds it gone.
    ASSERT_TRUE(azure->delete_resource(Kind::data_disk, disk));
    for (const auto& c : cases) {
        fake().clear();
        const auto done = azure->delete_resource(c.kind, c.id);
        if (c.error.empty()) {
            EXPECT_TRUE(done) << c.name << ": " << done.error().text();
        } else {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error().text(), c.error) << c.name;
        }
        // Compared for failures too: the busy account must show one DELETE and no retry.
        EXPECT_EQ(fake().request_lines(), c.lines) << c.name;
    }
    EXPECT_FALSE(fake().resource(nic));
    EXPECT_FALSE(fake().resource(account));
    EXPECT_FALSE(fake().resource(net));
    // The group is empty now: it is deleted and awaited.
    fake().clear();
    // Possible only because the cases above removed everything in the group. Something left behind
    // would make this delete refuse.
    ASSERT_TRUE(azure->delete_resource(Kind::resource_group, rg));
    EXPECT_FALSE(fake().resource(rg));
    // A tunnel record without the run's token is left standing, and nothing is sent.
    fake().clear();
    // The record's id has the form zone/record and its deletion goes to Cloudflare. The id does
    // not tell which secret to use, so the message names it by a description instead of a key.
    const auto record = azure->delete_resource(Kind::tunnel_record, "zone-1/rec-1");
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().text(),
              "cloudflare DELETE dns_records/{id} tunnel-record: no Cloudflare API token: the "
              "secret \"<the overlay's token>\" was not handed to this run (dizazuzaviru "
              "apply|teardown|census --answers <needs.json> with overlay_answers.<the "
              "overlay's token>); nothing is done");
    EXPECT_TRUE(fake().requests().empty());
}

// Every read by id of every Azure kind, and a delete, meet a 404 that is not Resource Manager's
// own answer (a gateway's page with the words of a not-found, an empty body, JSON without an
// error code): each is the failure of its call, never "gone". The same read answered with
// Resource Manager's own not-found ("ResourceNotFound", "ResourceGroupNotFound") is gone.
TEST_F(ProviderAgainstAzureFake, EveryReadByIdTakesNo404ButResourceManagersOwnForGone) {
    // No group is made here, so every id below is absent and the fake's own 404 says so properly.
    // The faults replace that reply with others that have the same status.
    auto azure = provider();
    ASSERT_TRUE(azure);
    const auto rg = group("never-made-rg");
    const auto under = [&](std::string_view rest) {
        return fmt::format("{}/providers/{}", rg, rest);
    };
    const std::vector<std::pair<Kind, std::string>> reads = {
        {Kind::resource_group, rg},
        {Kind::virtual_network, under("Microsoft.Network/virtualNetworks/net/subnets/main")},
        {Kind::network_security_group, under("Microsoft.Network/networkSecurityGroups/nsg")},
        {Kind::public_ip, under("Microsoft.Network/publicIPAddresses/ip")},
        {Kind::network_interface, under("Microsoft.Network/networkInterfaces/nic")},
        {Kind::private_endpoint, under("Microsoft.Network/privateEndpoints/pe")},
        {Kind::data_disk, under("Microsoft.Compute/disks/data")},
        {Kind::virtual_machine, under("Microsoft.Compute/virtualMachines/vm")},
        {Kind::backup_policy, under("Microsoft.RecoveryServices/vaults/vault")},
        {Kind::storage_account, under("Microsoft.Storage/storageAccounts/neverstore1")},
        {Kind::blob_container,
         under(
             "Microsoft.Storage/storageAccounts/neverstore1/blobServices/default/containers/data")},
        {Kind::managed_identity, under("Microsoft.ManagedIdentity/userAssignedIdentities/mi")},
        {Kind::role_assignment,
         under("Microsoft.Authorization/roleAssignments/" + uuid_of("never-assigned"))},
    };
    // `fault` holds only what differs between the replies; method, path and status are added in
    // the loop. `what` is how the failure has to describe the body.
    struct Reply {
        std::string name;
        json fault;
        std::string what;
    };
    // Two of the replies contain the word "ResourceNotFound", in the page's text and in a JSON
    // message. A search for the word would take them for Azure's answer; the error code in its
    // proper place is what counts.
    const std::vector<Reply> replies = {
        {"a gateway's page",
         {{"headers", {{"Content-Type", "text/html"}}},
          {"body", "<!DOCTYPE html><html><body>ResourceNotFound: The Resource was not found."
                   "</body></html>"}},
         "an HTML page"},
        {"an empty body", {{"body", ""}}, "an empty body"},
        {"JSON without an error code",
         {{"json", {{"message", "ResourceNotFound"}}}},
         "a body without Resource Manager's error code"},
    };
    for (const auto& [kind, id] : reads) {
        // A network is known by its subnet's id but read at its own path, so the fault must sit
        // there. For an id without "/subnets/", find returns npos and substr keeps the whole id.
        const auto path = id.substr(0, id.find("/subnets/"));
        for (const auto& reply : replies) {
            SCOPED_TRACE(fmt::format("{}, {}", resources::to_text(kind), reply.name));
            // A copy, because the keys added next belong to this one kind and path.
            auto fault = reply.fault;
            fault["method"] = "GET";
            fault["path"] = path;
            fault["status"] = 404;
            fake().fault(fault);
            const auto probed = azure->probe_by_id(kind, id);
            // A result without a value is a failed read; a result that holds an empty optional
            // means absent. Taking the first for the second would let a caller make a resource
            // again or forget one that still stands.
            ASSERT_FALSE(probed) << (*probed ? "found" : "absent");
            EXPECT_EQ(probed.error().text(),
                      fmt::format("GET {}: HTTP 404 with {}, not Resource Manager's error answer; "
                                  "nothing was read from it",
                                  resources::to_text(kind), reply.what));
        }
        SCOPED_TRACE(fmt::format("{}, Resource Manager's own not-found", resources::to_text(kind)));
        // The faults are used up, one for each probe, so this reading gets the fake's own
        // not-found.
        const auto gone = azure->probe_by_id(kind, id);
        ASSERT_TRUE(gone) << gone.error().text();
        EXPECT_FALSE(*gone);
    }
    // A delete answered so has not been seen to remove anything either.
    const auto disk = under("Microsoft.Compute/disks/data");
    fake().fault({{"method", "DELETE"},
                  {"path", disk},
                  {"status", 404},
                  {"body", "<html><body>Not Found</body></html>"}});
    const auto deleted = azure->delete_resource(Kind::data_disk, disk);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(),
              "DELETE data-disk: HTTP 404 with an HTML page, not Resource Manager's error answer; "
              "nothing was read from it");
    // The same delete once more, now answered by the fake itself: its 404 counts as deleted.
    EXPECT_TRUE(azure->delete_resource(Kind::data_disk, disk));
}

// Deleting a group in Azure deletes its contents, so the provider lists them first and refuses
// when anything is left. The disk is placed in the fake directly and is therefore nothing that
// this run made.
TEST_F(ProviderAgainstAzureFake, LeavesAGroupStandingWhileItHoldsWhatThisRunDidNotDelete) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "del-held");
    const auto rg = group("del-held");
    const auto foreign = rg + "/providers/Microsoft.Compute/disks/someone-elses";
    fake().script({{"resources",
                    {{{"id", foreign},
                      {"body",
                       {{"location", "westeurope"},
                        {"sku", {{"name", "Premium_LRS"}}},
                        {"properties",
                         {{"creationData", {{"createOption", "Empty"}}}, {"diskSizeGB", 8}}}}}}}}});
    fake().clear();
    const auto refused = azure->delete_resource(Kind::resource_group, rg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("DELETE resource-group: {} still holds 1 resource(s) ({}); the group "
                          "is left standing, since deleting it would delete them too",
                          rg, foreign));
    // The refusal comes from reading alone: no DELETE was sent and then taken back.
    EXPECT_EQ(writes(), std::vector<std::string>{});
    EXPECT_TRUE(fake().resource(rg));
    EXPECT_TRUE(fake().resource(foreign));
    // A group that is gone is deleted.
    ASSERT_TRUE(azure->delete_resource(Kind::resource_group, group("never-there")));
}

// A listing answered 200 with a body that holds no listing fails that listing: the tag probes
// and the installation's listing find nothing rather than saying that nothing stands, a group
// is not deleted and a vault is not taken apart on it.
TEST_F(ProviderAgainstAzureFake, AListingReplyThatHoldsNoListingIsTheListingsFailure) {
    // Each body is served with status 200 to every kind of listing in turn. The two deletes matter
    // most: an unreadable listing taken for an empty one would let a group or a vault be removed
    // with its contents.
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "unlisted");
    const auto rg = group("unlisted");
    const auto vault = rg + "/providers/Microsoft.RecoveryServices/vaults/unlisted";
    fake().script({{"resources",
                    {{{"id", vault},
                      {"body",
                       {{"location", "westeurope"},
                        {"sku", {{"name", "RS0"}, {"tier", "Standard"}}},
                        {"properties", json::object()}}}}}}});
    struct Body {
        std::string name;
        std::string text;
        std::string what;
    };
    // The texts that end in an open parenthesis are followed by a detail of the reply, so the
    // checks compare only beginnings and ends. A body of white space counts as empty, and "value"
    // has to be an array inside an object: its presence alone is not enough.
    const std::vector<Body> bodies = {
        {"html", "<!DOCTYPE html><html><body>Gateway</body></html>", "a body that is not JSON ("},
        {"empty", "", "an empty body"},
        {"blank", " \r\n", "an empty body"},
        {"cut", R"({"value": [{"id": ")", "a body that is not JSON ("},
        {"empty object", "{}", "a body without a \"value\" array"},
        {"value not an array", R"({"value": {"id": "x"}})", "a body without a \"value\" array"},
        {"an array", "[]", "a body that is not a JSON object"},
        {"a text", R"("value")", "a body that is not a JSON object"},
    };
    const auto resources = fmt::format("/subscriptions/{}/resources", fake().subscription());
    // Groups are listed at a path of their own, apart from other resources. The probe for a group
    // reads this one, the probes for other kinds the one above.
    const auto groups = fmt::format("/subscriptions/{}/resourcegroups", fake().subscription());
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.name);
        // Sets the reply for the next GET of a path. It serves one request, so it is called again
        // before each of the calls below.
        const auto answer = [&](const std::string& path) {
            fake().fault({{"method", "GET"}, {"path", path}, {"status", 200}, {"body", body.text}});
        };
        answer(resources);
        const auto listed = azure->list_by_tag("unlisted-abc123");
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().text().starts_with("Resources.list subscription: HTTP 200 with "
                                                      + body.what))
            << listed.error().text();
        EXPECT_TRUE(listed.error().text().ends_with(
            "not a listing of the subscription's resources; nothing was read from it"))
            << listed.error().text();
        answer(groups);
        const auto probed = azure->probe_by_token(Kind::resource_group, "some-token");
        ASSERT_FALSE(probed);
        EXPECT_TRUE(probed.error().text().ends_with(
            "not a listing of the subscription's resource groups; nothing was read from it"))
            << probed.error().text();
        answer(resources);
        EXPECT_FALSE(azure->probe_by_tag(Kind::data_disk, "dizazuzaviru:resource", "data-disk"));

        // Cleared once for both deletes, so the single write found afterwards covers the two
        // together.
        fake().clear();
        answer(rg + "/resources");
        const auto kept = azure->delete_resource(Kind::resource_group, rg);
        ASSERT_FALSE(kept);
        EXPECT_TRUE(kept.error().text().starts_with(
            fmt::format("DELETE resource-group: cannot list what {} still holds (HTTP 200 with {}",
                        rg, body.what)))
            << kept.error().text();
        answer(vault + "/backupProtectedItems");
        const auto vault_kept = azure->delete_resource(Kind::backup_policy, vault);
        ASSERT_FALSE(vault_kept);
        EXPECT_TRUE(vault_kept.error().text().starts_with(
            "BackupProtectedItems.list backup-policy: HTTP 200 with " + body.what))
            << vault_kept.error().text();
        // Only the vault's soft-delete switch was written; nothing was deleted.
        EXPECT_EQ(writes(), std::vector<std::string>{"PUT " + vault + "/backupconfig/vaultconfig"});
        EXPECT_TRUE(fake().resource(rg));
        EXPECT_TRUE(fake().resource(vault));
    }
}

// Every listing is read to its last page, an empty first page that links on included: the tag
// listings, a group's contents before its delete and a vault's protected items. A page that
// cannot be read, or a link that leads anywhere but this Resource Manager, fails the listing
// with nothing of it handed out.
TEST_F(ProviderAgainstAzureFake, ReadsEveryPageOfAListingAndFailsOnAPageItCannotRead) {
    // The resources are spread over several pages and then read by each kind of listing: first
    // whole, then with one bad page or link, then whole again while everything is taken down.
    auto azure = provider();
    ASSERT_TRUE(azure);
    // An install id that no other test uses, since the listing covers the whole subscription and
    // the expected ids are compared exactly.
    const std::string install = "paged-1a2b3c";
    const auto rg = group("paged");
    const auto vault = rg + "/providers/Microsoft.RecoveryServices/vaults/paged";
    const auto container = vault + "/backupFabrics/Azure/protectionContainers/iaasvmcontainer;d";
    const std::vector<std::string> items = {container + "/protectedItems/one",
                                            container + "/protectedItems/two"};
    // The group, the disks, the vault and its items are collected in one array and scripted
    // together. The group and the disks carry the install tag; the vault and its items do not, so
    // the listing by tag must leave them out.
    json resources = {{{"id", rg},
                       {"body",
                        {{"location", "westeurope"},
                         {"tags", tags_for(install, "t-group")},
                         {"properties", json::object()}}}}};
    std::vector<std::string> disks;
    for (const auto* name : {"d1", "d2", "d3"}) {
        disks.push_back(rg + "/providers/Microsoft.Compute/disks/" + name);
        resources.push_back(
            {{"id", disks.back()},
             {"body",
              {{"location", "westeurope"},
               {"tags", tags_for(install, std::string("t-") + name)},
               {"sku", {{"name", "Premium_LRS"}}},
               {"properties",
                {{"creationData", {{"createOption", "Empty"}}}, {"diskSizeGB", 8}}}}}});
    }
    resources.push_back({{"id", vault},
                         {"body",
                          {{"location", "westeurope"},
                           {"sku", {{"name", "RS0"}, {"tier", "Standard"}}},
                           {"properties", json::object()}}}});
    for (const auto& item : items) {
        resources.push_back(
            {{"id", item}, {"body", {{"properties", {{"protectionState", "Protected"}}}}}});
    }
    fake().script({{"resources", resources}});
    // While this object lives, the fake's listings come in pages, the first of them empty. It has
    // to stay in scope to the end of the test, since the deletes at the end are meant to read
    // pages too.
    const testkit::ScatteredListings scattered(fake());

    const auto listed = azure->list_by_tag(install);
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> ids;
    for (const auto& found : *listed) {
        ids.push_back(found.id);
    }
    // The group comes last although it was scripted first: groups are listed apart from the other
    // resources.
    EXPECT_EQ(ids, (std::vector<std::string>{disks[0], disks[1], disks[2], rg}));
    // The third disk is not on the first page that holds anything, so a probe that stopped early
    // would report it absent.
    const auto last = azure->probe_by_token(Kind::data_disk, "t-d3");
    ASSERT_TRUE(last && *last) << (last ? "none" : last.error().text());
    EXPECT_EQ((*last)->id, disks[2]);

    // The group holds what the later pages show: it stays.
    const auto kept = azure->delete_resource(Kind::resource_group, rg);
    ASSERT_FALSE(kept);
    // Four resources are the three disks and the vault. The message names the first three and
    // shows the fourth only as "...".
    EXPECT_EQ(kept.error().text(),
              fmt::format("DELETE resource-group: {} still holds 4 resource(s) ({}, {}, {}, ...); "
                          "the group is left standing, since deleting it would delete them too",
                          rg, disks[0], disks[1], disks[2]));
    EXPECT_TRUE(fake().resource(rg));

    // A page the listing cannot take, on the subscription's resources, a group's contents and
    // a vault's items: the first page is the empty one, so the second is the first that holds
    // anything.
    const auto listing = fmt::format("/subscriptions/{}/resources", fake().subscription());
    // Builds a next link to the subscription's listing under a given root. The number at the end
    // makes links differ, so a chain of pages does not look like a loop.
    const auto link_to = [&](const std::string& root, int skip = 0) {
        return fmt::format("{}{}?$filter=x&api-version=2021-04-01&%24skiptoken={}", root, listing,
                           skip);
    };
    struct Case {
        std::string name;
        std::string path;
        json fault; // the reply, beside "path"
        // The call that has to fail. The calls return different result types, so each is wrapped
        // to give Result<void>.
        std::function<Result<void>()> run;
        std::string error;
        // How many pages the listing reads; more than one: each names a next page of its own.
        std::size_t pages = 1;
    };
    // Drops the list and keeps the error, so that the listing fits the same table as the deletes.
    const auto list_run = [&] {
        auto r = azure->list_by_tag(install);
        return r ? Result<void>{} : Result<void>(std::unexpected(r.error()));
    };
    const std::string not_a_listing =
        ", not a listing of the subscription's resources; nothing was read from it";
    const std::vector<Case> cases = {
        {"an empty second page",
         listing,
         {{"skip", 1}, {"status", 200}, {"body", ""}},
         list_run,
         "Resources.list subscription: HTTP 200 with an empty body on page 2" + not_a_listing},
        {"a refused second page",
         listing,
         {{"skip", 1},
          {"status", 500},
          {"json", {{"error", {{"code", "InternalError"}, {"message", "try later"}}}}}},
         list_run,
         "Resources.list subscription: page 2 answered HTTP 500: InternalError: try later"},
        {"a next page on another loopback port",
         listing,
         {{"status", 200},
          {"json",
           {{"value", json::array()},
            {"nextLink", link_to(fmt::format("http://127.0.0.1:{}", refusing.number()))}}}},
         list_run,
         fmt::format("Resources.list subscription: HTTP 200 with a next page \"{}\" off "
                     "127.0.0.1:{}",
                     link_to(fmt::format("http://127.0.0.1:{}", refusing.number())), fake().port())
             + not_a_listing},
        {"a next page over https from a plain http endpoint",
         listing,
         {{"status", 200},
          {"json",
           {{"value", json::array()},
            {"nextLink", link_to(fmt::format("https://127.0.0.1:{}", fake().port()))}}}},
         list_run,
         fmt::format("Resources.list subscription: HTTP 200 with a next page \"{}\" off "
                     "127.0.0.1:{}",
                     link_to(fmt::format("https://127.0.0.1:{}", fake().port())), fake().port())
             + not_a_listing},
        {"a next link that is a number",
         listing,
         {{"status", 200}, {"json", {{"value", json::array()}, {"nextLink", 42}}}},
         list_run,
         "Resources.list subscription: HTTP 200 with a \"nextLink\" that is not a text"
             + not_a_listing},
        {"a listing that never ends",
         listing,
         {{"status", 200}},
         list_run,
         "Resources.list subscription: HTTP 200 with a next page past page 100" + not_a_listing,
         100},
        {"a page that names itself as the next",
         listing,
         {{"times", 100},
          {"status", 200},
          {"json", {{"value", json::array()}, {"nextLink", link_to(fake().url())}}}},
         list_run,
         "Resources.list subscription: HTTP 200 with a \"nextLink\" back to page 2 (read "
         "already) on page 2"
             + not_a_listing,
         2},
        {"a group's contents",
         rg + "/resources",
         {{"skip", 1}, {"status", 200}, {"body", "<html>busy</html>"}},
         [&] { return azure->delete_resource(Kind::resource_group, rg); },
         fmt::format("DELETE resource-group: cannot list what {} still holds (HTTP 200 with a "
                     "body that is not JSON (",
                     rg)},
        {"a vault's items",
         vault + "/backupProtectedItems",
         {{"skip", 1}, {"status", 200}, {"body", "{}"}},
         [&] { return azure->delete_resource(Kind::backup_policy, vault); },
         "BackupProtectedItems.list backup-policy: HTTP 200 with a body without a \"value\" array "
         "on page 2, not a listing of the vault's protected items; nothing was read from it, and "
         "the vault is left standing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fault = c.fault;
        fault["method"] = "GET";
        fault["path"] = c.path;
        // Only the endless listing has more than one page and no body of its own. It gets 100
        // replies that are used up in order, each linking on with a new number. The self-naming
        // case brings its body and takes the branch below.
        if (c.pages > 1 && !fault.contains("json")) {
            for (std::size_t page = 1; page <= c.pages; ++page) {
                fault["json"] = {{"value", json::array()},
                                 {"nextLink", link_to(fake().url(), static_cast<int>(page))}};
                fake().fault(fault);
            }
        } else {
            fake().fault(fault);
        }
        // Clears the record and not the faults just set, so the count of requests below is that of
        // the listing's pages.
        fake().clear();
        const auto done = c.run();
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().text().starts_with(c.error)) << done.error().text();
        // Nothing was deleted on what the other pages showed.
        for (const auto& line : writes()) {
            EXPECT_FALSE(line.starts_with("DELETE ")) << line;
        }
        if (c.pages > 1) {
            // The last page was read, and its link was not followed.
            EXPECT_EQ(fake().request_lines().size(), c.pages);
        }
    }
    EXPECT_TRUE(fake().resource(rg));
    EXPECT_TRUE(fake().resource(vault));

    // Whole listings again: the vault's two items, each on a page of its own, go before it.
    fake().clear();
    // The disks and the vault have to go before the group, because its delete refuses while
    // anything is left. The last delete thus also shows that a listing made only of empty pages
    // counts as empty.
    ASSERT_TRUE(azure->delete_resource(Kind::backup_policy, vault));
    const auto lines = fake().request_lines();
    for (const auto& item : items) {
        EXPECT_NE(std::ranges::find(lines, "DELETE " + item), lines.end()) << item;
    }
    EXPECT_FALSE(fake().resource(vault));
    for (const auto& disk : disks) {
        ASSERT_TRUE(azure->delete_resource(Kind::data_disk, disk));
    }
    ASSERT_TRUE(azure->delete_resource(Kind::resource_group, rg));
    EXPECT_FALSE(fake().resource(rg));
}

// Deleting a vault is a sequence: read it, switch soft delete off, list the protected items,
// delete and await each, then delete the vault. The test runs the sequence whole, and then with
// the vault gone, the switch refused, an item stuck and the listing refused.
TEST_F(ProviderAgainstAzureFake, TakesAVaultApartItemByItemBeforeDeletingIt) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "del-vault");
    const auto rg = group("del-vault");
    // The ids in the order in which the vault's listing gives them; the expected requests below
    // rely on that order.
    const auto items_of = [&](const std::string& vault) {
        const auto container =
            vault + "/backupFabrics/Azure/protectionContainers/iaasvmcontainer;disk";
        return std::vector<std::string>{container + "/protectedItems/first",
                                        container + "/protectedItems/second"};
    };
    // Places a vault with two protected items in the fake and returns its id. The vaults have
    // different names, so a fault aimed at one cannot meet another.
    const auto seed = [&](const std::string& name) {
        const auto vault = rg + "/providers/Microsoft.RecoveryServices/vaults/" + name;
        json resources = {{{"id", vault},
                           {"body",
                            {{"location", "westeurope"},
                             {"sku", {{"name", "RS0"}, {"tier", "Standard"}}},
                             {"properties", json::object()}}}}};
        for (const auto& item : items_of(vault)) {
            resources.push_back(
                {{"id", item}, {"body", {{"properties", {{"protectionState", "Protected"}}}}}});
        }
        fake().script({{"resources", resources}});
        return vault;
    };

    // Soft delete off, each item deleted and awaited in turn, then the vault.
    const auto vault = seed("two-items");
    const auto items = items_of(vault);
    fake().clear();
    ASSERT_TRUE(azure->delete_resource(Kind::backup_policy, vault));
    // The GET after each DELETE is the wait for that item. The second item is not touched before
    // the first has settled, and the vault's own DELETE comes after both.
    EXPECT_EQ(fake().request_lines(),
              (std::vector<std::string>{
                  "GET " + vault, "PUT " + vault + "/backupconfig/vaultconfig",
                  "GET " + vault + "/backupProtectedItems", "DELETE " + items[0], "GET " + items[0],
                  "DELETE " + items[1], "GET " + items[1], "DELETE " + vault, "GET " + vault}));
    EXPECT_FALSE(fake().resource(vault));

    // A vault that is gone: one read, nothing written.
    fake().clear();
    ASSERT_TRUE(azure->delete_resource(Kind::backup_policy, vault));
    EXPECT_EQ(fake().request_lines(), std::vector<std::string>{"GET " + vault});

    // Soft delete that cannot be switched off: the items only go into deferred delete, which
    // settles them, and the vault's refusal is what is reported.
    const auto soft = seed("soft-on");
    // The refused switch does not end the teardown. It goes on to the items and ends at the vault,
    // which still holds them in their soft-deleted state.
    fake().fault({{"method", "PUT"},
                  {"path_contains", "/soft-on/backupconfig"},
                  {"status", 500},
                  {"json", {{"error", {{"code", "InternalError"}, {"message", "try later"}}}}}});
    const auto refused = azure->delete_resource(Kind::backup_policy, soft);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("DELETE backup-policy: "))
        << refused.error().text();
    EXPECT_NE(refused.error().text().find("soft-deleted ones included"), std::string::npos)
        << refused.error().text();
    EXPECT_TRUE(fake().resource(soft));

    // An item that never settles stops the teardown after 60 readings; the vault stays.
    const auto stuck = seed("stuck");
    const auto stuck_items = items_of(stuck);
    // The DELETE is accepted with 202 but never takes effect, so each reading still shows the item
    // as protected.
    fake().fault({{"method", "DELETE"}, {"path", stuck_items[0]}, {"status", 202}, {"body", ""}});
    fake().clear();
    const auto before = clock.sleeps().size();
    const auto timed_out = azure->delete_resource(Kind::backup_policy, stuck);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(),
              fmt::format("ProtectedItems.DELETE backup-policy: {} neither gone nor soft-deleted "
                          "after 5 min",
                          stuck_items[0]));
    // 60 readings have 59 pauses between them; at one reading every 5 s that is the 5 min of the
    // message.
    EXPECT_EQ(clock.sleeps().size() - before, 59u);
    EXPECT_TRUE(fake().resource(stuck));
    EXPECT_TRUE(fake().resource(stuck_items[1]));
    for (const auto& line : fake().request_lines()) {
        EXPECT_FALSE(line.starts_with("DELETE " + stuck_items[1])) << line;
    }

    // A listing that is refused names its operation.
    fake().fault(
        {{"method", "GET"},
         {"path_contains", "/stuck/backupProtectedItems"},
         {"status", 403},
         {"json", {{"error", {{"code", "AuthorizationFailed"}, {"message", "no read"}}}}}});
    const auto forbidden = azure->delete_resource(Kind::backup_policy, stuck);
    ASSERT_FALSE(forbidden);
    EXPECT_EQ(forbidden.error().text(),
              "BackupProtectedItems.list backup-policy: AuthorizationFailed: no read");
}

// Adoption puts the step's tags on a resource that somebody else made, and release takes them off
// again. Both go through a PATCH of the tags, and both have to leave the rest of the resource and
// the operator's own tags as they are.
TEST_F(ProviderAgainstAzureFake, AdoptsAndReleasesByWritingOnlyTheOwnershipTags) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    const auto rg = group("adopt-me");
    const auto account = rg + "/providers/Microsoft.Storage/storageAccounts/adoptme1";
    const auto identity = rg + "/providers/Microsoft.ManagedIdentity/userAssignedIdentities/theirs";
    const auto endpoint = rg + "/providers/Microsoft.Network/privateEndpoints/theirs-pe";
    const auto container = account + "/blobServices/default/containers/kept";
    // Holds an install tag without the token and step tags that go with it. Adoption replaces such
    // a lone tag, as `merged` expects, while a complete set of another installation's tags on a
    // group is respected further down.
    const json owned = {{"owner", "ops"}, {"dizazuzaviru:install", "someone-else"}};
    fake().script(
        {{"resources",
          {{{"id", rg}, {"body", {{"location", "westeurope"}, {"tags", {{"owner", "ops"}}}}}},
           {{"id", account},
            {"body",
             {{"location", "westeurope"},
              {"kind", "StorageV2"},
              {"sku", {{"name", "Standard_LRS"}}},
              {"tags", owned},
              {"properties", json::object()}}}},
           {{"id", identity}, {"body", {{"location", "westeurope"}, {"tags", owned}}}},
           {{"id", endpoint},
            {"body",
             {{"location", "westeurope"}, {"tags", owned}, {"properties", json::object()}}}},
           {{"id", container}, {"body", {{"properties", json::object()}}}}}}});
    const auto tags = tags_for("inst", "adopt-token");
    // What a resource should carry after adoption: the step's three tags, with "someone-else"
    // replaced by "inst", and the operator's "owner" kept.
    resources::Tags merged = tags;
    merged["owner"] = "ops";

    for (const auto& [kind, id] :
         std::vector<std::pair<Kind, std::string>>{{Kind::resource_group, rg},
                                                   {Kind::storage_account, account},
                                                   {Kind::managed_identity, identity},
                                                   {Kind::private_endpoint, endpoint}}) {
        SCOPED_TRACE(resources::to_text(kind));
        fake().clear();
        const auto adopted = azure->adopt(kind, id, tags);
        ASSERT_TRUE(adopted) << adopted.error().text();
        // adopt returns a result that holds an optional, empty when the resource is not there. The
        // two levels are checked one after the other before the value is read.
        ASSERT_TRUE(*adopted);
        EXPECT_EQ(**adopted, (Found{id, kind, merged}));
        const auto stored = fake().resource(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ((*stored)["tags"], json(merged));
        // A single PATCH and no PUT: a PUT would have to send the whole resource and could reset
        // settings that the provider did not read.
        ASSERT_EQ(writes().size(), 1u);
        EXPECT_TRUE(writes()[0].starts_with("PATCH " + id)) << writes()[0];
    }

    // A container is only read; a kind no plan adopts is refused before any request.
    fake().clear();
    // The container comes back without tags, and the list of writes stays empty for it. The
    // missing account is no error either: the optional is empty.
    const auto read = azure->adopt(Kind::blob_container, container, tags);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, (Found{container, Kind::blob_container, {}}));
    const auto missing = azure->adopt(Kind::storage_account, account + "x", tags);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(writes().empty());
    fake().clear();
    const auto machine = azure->adopt(Kind::virtual_machine, rg + "/vm", tags);
    ASSERT_FALSE(machine);
    EXPECT_EQ(machine.error().text(),
              "adopt virtual-machine: not a resource a restore plan adopts");
    // Only adoption covers the storage account. Its release is refused by kind, before a request,
    // although the account was adopted a moment ago.
    const auto account_release = azure->release(Kind::storage_account, account, tags);
    ASSERT_FALSE(account_release);
    EXPECT_EQ(account_release.error().text(),
              "release storage-account: not a standing Azure resource");
    EXPECT_TRUE(fake().requests().empty());

    // Release takes off only tags whose values are this installation's and keeps the rest: a
    // release under another token (another store's installation of the id) sends nothing.
    fake().clear();
    // Same install, another token. Comparing the install tag alone would strip the tags that
    // another store's installation of the same id relies on.
    resources::Tags other = tags;
    other["dizazuzaviru:token"] = "another-value";
    ASSERT_TRUE(azure->release(Kind::resource_group, rg, other));
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ((*fake().resource(rg))["tags"], json(merged));
    ASSERT_TRUE(azure->release(Kind::resource_group, rg, tags));
    EXPECT_EQ((*fake().resource(rg))["tags"], json({{"owner", "ops"}}));

    // A group that carries another installation's tags keeps them: its adoption is found with
    // them and writes nothing, and so does its release.
    const auto theirs = tags_for("someone-else", "their-token");
    // The group was just released and carries only "owner", so this adoption does write. It sets
    // up the state in which the tags of "inst" meet those of another installation.
    ASSERT_TRUE(azure->adopt(Kind::resource_group, rg, theirs));
    resources::Tags carried = theirs;
    carried["owner"] = "ops";
    fake().clear();
    const auto shared = azure->adopt(Kind::resource_group, rg, tags);
    ASSERT_TRUE(shared && *shared);
    // The result shows the tags that are on the group, not those that were asked for. The caller
    // can tell from them that the group is not its own.
    EXPECT_EQ(**shared, (Found{rg, Kind::resource_group, carried}));
    ASSERT_TRUE(azure->release(Kind::resource_group, rg, tags));
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ((*fake().resource(rg))["tags"], json(carried));
    ASSERT_TRUE(azure->release(Kind::resource_group, rg, theirs));
    EXPECT_EQ((*fake().resource(rg))["tags"], json({{"owner", "ops"}}));
    fake().clear();
    ASSERT_TRUE(azure->release(Kind::resource_group, group("gone-already"), tags));
    EXPECT_TRUE(writes().empty());

    // A refused PATCH names the group's operation.
    fake().fault({{"method", "PATCH"},
                  {"path", rg},
                  {"status", 409},
                  {"json", {{"error", {{"code", "ScopeLocked"}, {"message", "locked"}}}}}});
    const auto locked = azure->adopt(Kind::resource_group, rg, tags);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().text(),
              "ResourceGroups.PATCH tags resource-group: ScopeLocked: locked");
}

// A post-install step becomes one Run Command resource on the machine: PUT, readings until a final
// state, DELETE. A script that fails is an outcome to hand back; a command that was cancelled,
// timed out or never ended is an error.
TEST_F(ProviderAgainstAzureFake, RunsAPostInstallStepThroughARunCommandAndRemovesIt) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "runcmd");
    const auto rg = group("runcmd");
    const auto vm = make_machine(*azure, rg, "box");
    ASSERT_FALSE(vm.empty());
    const std::string secret = "s3cret-Db-9Qx";
    // Set on the provider after the machine was made. Here it serves to replace the value in the
    // script's output by the secret's name.
    azure->user_data_secrets({{"db_password", secret}});
    // The prefix "post-install-" is taken off and "dizazuzaviru-", 13 characters, put in front.
    // With the 100 letters that makes 113, cut to 80, so 67 of them are left.
    const std::string long_id = "post-install-" + std::string(100, 'x');
    struct Case {
        const char* name;
        std::string step;
        json timeout; // null: none given
        json run;     // the fake's script of the command
        std::string command;
        std::int64_t put_timeout;
        std::string error; // empty: an outcome
        std::size_t readings;
    };
    // The time-outs show the range: 0 becomes 1, 100000 becomes 86400, and a negative number or a
    // text gives the default of 600. A repeated "post-install-" prefix is taken off as often as it
    // stands. In the last case the command may run 1 s and the wait adds 180: readings come every
    // 5 s, so the 36th at 180 s is still inside the 181 s and the 37th is the last.
    const std::vector<Case> cases = {
        {"a failed script is an outcome, its secret replaced",
         "post-install-post-install-seed",
         0,
         {{"states", {"Running", "Failed"}},
          {"exit_code", 3},
          {"output", "pw " + secret},
          {"error", "bad"}},
         "dizazuzaviru-seed",
         1,
         "",
         2},
        {"a long id is cut to 80 characters; no exit code reads as -1",
         long_id,
         100000,
         {{"states", {"Succeeded"}}, {"exit_code", nullptr}},
         ("dizazuzaviru-" + std::string(100, 'x')).substr(0, 80),
         86400,
         "",
         1},
        {"a negative time-out is the default one",
         "seed",
         -5,
         {{"states", {"Canceled"}}},
         "dizazuzaviru-seed",
         600,
         "run-after-install vm-post-install: seed: Run Command dizazuzaviru-seed was canceled",
         1},
        {"a text time-out is the default one",
         "post-install-tick",
         "9",
         {{"states", {"TimedOut"}}},
         "dizazuzaviru-tick",
         600,
         "run-after-install vm-post-install: post-install-tick: timed out after 600 s (Run "
         "Command dizazuzaviru-tick; the VM's log is /var/log/dizazuzaviru/post-install/tick.log)",
         1},
        {"a command still running at its deadline",
         "post-install-slow",
         1,
         {{"states", {"Running"}}},
         "dizazuzaviru-slow",
         1,
         "run-after-install vm-post-install: post-install-slow: Run Command dizazuzaviru-slow "
         "still \"Running\" after 181 s",
         37},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json run = c.run;
        // The fake finds the script of a command by its name, so a wrongly derived name would not
        // get the states the case describes.
        run["name"] = c.command;
        fake().script({{"run_commands", {run}}});
        fake().clear();
        json request = {{"instance", vm}, {"script", "echo hi"}};
        if (!c.timeout.is_null()) {
            request["timeout_seconds"] = c.timeout;
        }
        auto step = step_of(Kind::vm_post_install);
        // Replaces the kind's text that step_of gave as the id, since the command's name is
        // derived from the id.
        step.id = c.step;
        const auto before = clock.sleeps().size();
        const auto done = azure->run_after_install(step, request);
        const auto path = vm + "/runCommands/" + c.command;
        const auto lines = writes();
        // The command is removed after each of these endings, the cancelled one and the one still
        // running included. A command left behind would stay on the machine as a resource.
        ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_EQ(lines[0], "PUT " + path);
        EXPECT_EQ(lines[1], "DELETE " + path);
        for (const auto& sent : fake().arm_requests()) {
            if (sent["method"] == "PUT") {
                EXPECT_EQ(sent["json"]["properties"]["timeoutInSeconds"], c.put_timeout);
                EXPECT_EQ(sent["json"]["location"], "westeurope");
                // With asynchronous execution Azure would report the resource as done once the
                // script has started. Off, the command's state stands for the script's end.
                EXPECT_EQ(sent["json"]["properties"]["asyncExecution"], false);
            }
        }
        // One reading 5 s after the PUT and every 5 s after it, until the end or the deadline.
        EXPECT_EQ(clock.sleeps().size() - before, c.readings);
        for (auto at = before; at < clock.sleeps().size(); ++at) {
            EXPECT_EQ(clock.sleeps()[at], std::chrono::seconds{5});
        }
        if (!c.error.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(done->channel_id, "run-command:" + c.command);
        // Only the two cases without an error get here, and both give "exit_code". The key has to
        // be present, because operator[] on a constant json object does not add a missing one.
        if (c.run["exit_code"].is_null()) {
            EXPECT_EQ(done->exit, -1);
        } else {
            EXPECT_EQ(done->exit, 3);
            EXPECT_EQ(done->stdout_text, "pw <secret db_password>");
            EXPECT_EQ(done->stderr_text, "bad");
        }
    }
    // Without a machine id, or for a machine that is gone, nothing is written.
    fake().clear();
    // The id is looked for in the parameters before anything is read. The machine that is gone
    // needs a read, so what is checked below is that nothing was written, not that nothing was
    // sent.
    const auto no_vm = azure->run_after_install(step_of(Kind::vm_post_install), json::object());
    ASSERT_FALSE(no_vm);
    EXPECT_EQ(no_vm.error().text(),
              "run-after-install vm-post-install: vm-post-install: no VM id to run on");
    const auto gone_vm = rg + "/providers/Microsoft.Compute/virtualMachines/gone";
    const auto gone =
        azure->run_after_install(step_of(Kind::vm_post_install), {{"instance", gone_vm}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(),
              fmt::format("run-after-install vm-post-install: vm-post-install: VM {} is gone or "
                          "has no location",
                          gone_vm));
    EXPECT_TRUE(writes().empty());
    // A reading answered 404 ends the run and leaves the command where it is.
    fake().fault({{"method", "GET"},
                  {"path_contains", "/runCommands/dizazuzaviru-lost"},
                  {"status", 404},
                  {"json", {{"error", {{"code", "NotFound"}, {"message", "no such command"}}}}}});
    auto lost = step_of(Kind::vm_post_install);
    lost.id = "lost";
    const auto read_failed = azure->run_after_install(lost, {{"instance", vm}});
    ASSERT_FALSE(read_failed);
    EXPECT_EQ(read_failed.error().text(),
              "runCommands GET vm-post-install: NotFound: no such command");
    EXPECT_EQ(writes(), std::vector<std::string>{"PUT " + vm + "/runCommands/dizazuzaviru-lost"});
}

// The counts come from two readings of one metric, first the writes alone and then all requests.
// The test fixes how totals are summed and what is shown when a reading has no series or is
// refused.
TEST_F(ProviderAgainstAzureFake, ReadsRequestCountsFromTheAccountsTransactionsMetric) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    make_group(*azure, "metrics");
    const auto account = group("metrics") + "/providers/Microsoft.Storage/storageAccounts/metrics1";
    fake().script({{"resources",
                    {{{"id", account},
                      {"body",
                       {{"location", "westeurope"},
                        {"kind", "StorageV2"},
                        {"sku", {{"name", "Standard_LRS"}}},
                        {"properties", json::object()}}}}}}});
    const std::string since = "2026-12-15T10:00:00Z";
    // null and 0 mean different things in the expected counts: 0 is a series that counted nothing,
    // null is no figure at all.
    struct Case {
        const char* name;
        json write; // the write reading's series of totals; null: no series
        json all;
        json fault; // of the reading of all, when not null
        json put_requests;
        json all_requests;
        bool lag_note;
    };
    // In the first case 2.0 + 3.5 = 5.5 gives 5, cut and not rounded, and 4 + 6 + 1 = 11 adds up
    // two series. An empty series adds nothing. The refused case uses "skip" 1 so that the reading
    // of the writes passes and only that of all requests fails: its count is null, and the call
    // still succeeds without a note.
    const std::vector<Case> cases = {
        {"totals are summed and the fraction dropped",
         {{2.0, 3.5}},
         {{4, 6}, {1}},
         nullptr,
         5,
         11,
         false},
        {"series without writes count none", {{0}, json::array()}, {{0}}, nullptr, 0, 0, false},
        {"no series yet", nullptr, nullptr, nullptr, nullptr, nullptr, true},
        {"a refused reading of all is left out",
         {{7}},
         {{9}},
         {{"method", "GET"},
          {"path_contains", "/metrics1/providers/Microsoft.Insights"},
          {"query_contains", "aggregation=Total"},
          {"skip", 1},
          {"status", 400},
          {"json", {{"error", {{"code", "BadRequest"}, {"message", "no"}}}}}},
         7,
         nullptr,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().script({{"metrics", {{account, {{"write", c.write}, {"all", c.all}}}}}});
        if (!c.fault.is_null()) {
            fake().fault(c.fault);
        }
        fake().clear();
        const auto read = azure->bucket_stats(Kind::storage_account, account, since);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ((*read)["put_requests"], c.put_requests);
        EXPECT_EQ((*read)["all_requests"], c.all_requests);
        // The metric counts transactions, so the number of objects and their size stay null rather
        // than being shown as 0.
        EXPECT_EQ((*read)["objects"], nullptr);
        EXPECT_EQ((*read)["bytes"], nullptr);
        EXPECT_EQ((*read)["note"],
                  c.lag_note ? "no datapoint yet: Azure Monitor publishes storage metrics a few "
                               "minutes behind"
                             : "");
        const auto sent = fake().arm_requests();
        // Two requests even when the second is refused, which shows that it is not tried again.
        // Their order matters for the checks below: the first carries the filter, the second has
        // none.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0]["params"]["$filter"],
                  "ApiName eq 'PutBlob' or ApiName eq 'PutBlock' or ApiName eq 'AppendFile' or "
                  "ApiName eq 'FlushFile'");
        EXPECT_FALSE(sent[1]["params"].contains("$filter"));
        for (const auto& request : sent) {
            // Only the start of the span is compared; its end depends on the time of the call.
            EXPECT_TRUE(request["params"]["timespan"].get<std::string>().starts_with(since + "/"))
                << request["params"];
            EXPECT_EQ(request["api_version"], "2023-10-01");
        }
    }
    // A refused write reading is the failure; another kind than an account is refused unsent.
    fake().fault({{"method", "GET"},
                  {"path_contains", "/metrics1/providers/Microsoft.Insights"},
                  {"status", 403},
                  {"json", {{"error", {{"code", "AuthorizationFailed"}, {"message", "denied"}}}}}});
    const auto refused = azure->bucket_stats(Kind::storage_account, account, since);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Metrics.list storage-account: AuthorizationFailed: denied");
    fake().clear();
    const auto bucket = azure->bucket_stats(Kind::bucket, account, since);
    ASSERT_FALSE(bucket);
    EXPECT_EQ(bucket.error().text(), "bucket-stats bucket: not an Azure object store");
    EXPECT_TRUE(fake().requests().empty());
}

// The Cloudflare kinds pass through this provider's create too, but they need a secret that comes
// with the run. The provider here was given none.
TEST_F(ProviderAgainstAzureFake, RefusesACloudflareStepWhoseSecretTheRunLacksWithoutARequest) {
    auto azure = provider();
    ASSERT_TRUE(azure);
    // A tunnel whose secret the run was not given names it, and sends nothing.
    const auto tunnel = azure->create(step_of(Kind::tunnel), {{"token", "cf_token"}}, "t", {});
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().text(),
              "cloudflare POST cfd_tunnel tunnel: no Cloudflare API token: the secret "
              "\"cf_token\" was not handed to this run (dizazuzaviru apply|teardown|census "
              "--answers <needs.json> with overlay_answers.cf_token); nothing is done");
    // With empty parameters the step does not even name its secret. It fails in the same way
    // before any request, under the label of its own operation.
    const auto record = azure->create(step_of(Kind::tunnel_record), json::object(), "t", {});
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().text().starts_with("cloudflare POST dns_records tunnel-record: "));
    EXPECT_TRUE(fake().requests().empty());
}

// The counterpart with the secret at hand, run against a fake of Cloudflare beside the one of
// Azure, so that requests sent to the wrong service would show.
TEST_F(ProviderAgainstAzureFake, MakesTunnelsAndRecordsThroughCloudflareWithTheSecretTheStepNames) {
    DIZAZUZAVIRU_REQUIRE_PEERS(testkit::Peer::python3);
    const std::string api_token = "cfTOKEN-azure-7Qm1-secret-4Lp";
    testkit::CloudflareFake cloudflare({{"token", api_token},
                                        {"accounts", {{{"id", "acc-1"}, {"name", "Ops"}}}},
                                        {"zones", {{{"id", "zone-1"}, {"name", "example.com"}}}}});
    // Passed through `more`, which points the Cloudflare client at its fake instead of the public
    // endpoint.
    auto azure = provider({{std::string(cloudflare::endpoint_setting), cloudflare.api_url()}});
    ASSERT_TRUE(azure);
    // The steps below name the key "cf_api_token" and never the value. The value is looked up
    // here, and the check of the request headers proves that it is the one sent.
    azure->user_data_secrets({{"cf_api_token", api_token}});
    const auto tags = tags_for("inst", "tunnel-token");
    const auto tunnel = azure->create(step_of(Kind::tunnel),
                                      {{"token", "cf_api_token"},
                                       {"account", "acc-1"},
                                       {"zone", "zone-1"},
                                       {"name", "inst-erp"},
                                       {"hostname", "erp.example.com"},
                                       {"service", "http://localhost:8069"}},
                                      "tunnel-token", tags);
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    // The ids begin with the account for a tunnel and with the zone for a record. A delete gets
    // nothing but the id, as "zone-1/rec-1" in the deletion test shows, so it has to carry both
    // parts.
    EXPECT_TRUE(tunnel->starts_with("acc-1/")) << *tunnel;
    const auto record = azure->create(step_of(Kind::tunnel_record),
                                      {{"token", "cf_api_token"},
                                       {"zone", "zone-1"},
                                       {"name", "direct.example.com"},
                                       {"value", "203.0.113.44"}},
                                      "record-token", tags_for("inst", "record-token"));
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_TRUE(record->starts_with("zone-1/")) << *record;
    const auto state = cloudflare.state();
    ASSERT_EQ(state["tunnels"].size(), 1u);
    bool direct = false;
    // The record is searched by name, since the tunnel was made with a hostname and the zone may
    // hold a record for that as well.
    for (const auto& entry : state["records"]) {
        if (entry["name"] == "direct.example.com") {
            direct = true;
            EXPECT_EQ(entry["content"], "203.0.113.44");
            EXPECT_EQ(entry["ttl"], 300);
        }
    }
    EXPECT_TRUE(direct) << state["records"];
    for (const auto& request : cloudflare.requests()) {
        EXPECT_EQ(request["headers"]["authorization"], "Bearer " + api_token);
    }
    // Nothing of this reaches Resource Manager.
    EXPECT_TRUE(fake().request_lines().empty());
}

// These failures come from make itself, before a provider exists, so the test needs neither the
// fixture nor the fake.
TEST(LiveAzure, RefusesToStartWithoutASubscriptionOrWithABadEndpoint) {
    clock::TestClock clock;
    const std::map<std::string, std::string> base = {{"AZURE_SUBSCRIPTION_ID", "sub"}};
    struct Case {
        std::map<std::string, std::string> vars;
        std::string text;
    };
    // An empty subscription id is treated like a missing one. The other two cases give a plain
    // http address on a remote host, for signing in and for Resource Manager. Where the expected
    // text ends in a colon and a space, a detail follows, and so only the beginning is compared.
    const std::vector<Case> cases = {
        {{}, "provider unavailable: AZURE_SUBSCRIPTION_ID is unset (the scratch env file sets it)"},
        {{{"AZURE_SUBSCRIPTION_ID", ""}},
         "provider unavailable: AZURE_SUBSCRIPTION_ID is unset (the scratch env file sets it)"},
        {{{"AZURE_SUBSCRIPTION_ID", "sub"}, {"AZURE_AUTHORITY_HOST", "http://login.example.com"}},
         "provider unavailable: no Azure credential in the default chain (az login, the "
         "environment, a managed identity): "},
        {{{"AZURE_SUBSCRIPTION_ID", "sub"},
          {"DIZAZUZAVIRU_AZURE_ARM_URL", "http://management.example.com"}},
         "provider unavailable: "},
    };
    for (const auto& c : cases) {
        const auto made = LiveAzure::make("inst", clock, env::from_map(c.vars));
        ASSERT_FALSE(made) << c.text;
        EXPECT_TRUE(made.error().text().starts_with(c.text)) << made.error().text();
    }
    // The table compares only the start of the text for this case. Here the message must also name
    // the variable that holds the bad address, so that the user knows which one to correct.
    const auto arm = LiveAzure::make(
        "inst", clock,
        env::from_map({{"AZURE_SUBSCRIPTION_ID", "sub"},
                       {"DIZAZUZAVIRU_AZURE_ARM_URL", "http://management.example.com"}}));
    ASSERT_FALSE(arm);
    EXPECT_NE(arm.error().text().find("DIZAZUZAVIRU_AZURE_ARM_URL"), std::string::npos)
        << arm.error().text();
    // The part after the last slash, the whole text when there is none, and an empty text when the
    // slash comes last. Callers that derive a name from an id have to expect the empty one.
    EXPECT_EQ(LiveAzure::last_segment("/a/b/c"), "c");
    EXPECT_EQ(LiveAzure::last_segment("plain"), "plain");
    EXPECT_EQ(LiveAzure::last_segment("/a/b/"), "");
}

} // namespace
} // namespace dizazuzaviru::apply::live_azure::provider_test

namespace dizazuzaviru::apply::live_azure::provider_test {
namespace {

// The filter travels as one query parameter with the tag's texts inside quoted literals. Two
// layers have to hold: a quote must not close its literal, and a reserved character must not end
// the parameter.
TEST(LiveAzure, EncodesATagFilterSoThatNoTagTextCanEndItEarly) {
    struct Case {
        std::string key;
        std::string value;
        std::string filter;
    };
    // "o'neil" becomes o''neil inside the literal and then o%27%27neil in the query. In
    // "a&b#c+d%e" the & would start a new parameter, the # would cut off the rest, the + could be
    // read as a space and the % as the start of an escape; they go out as %26, %23, %2B and %25.
    // The colon of a tag's name is encoded too, as %3A.
    const std::vector<Case> cases = {
        {"dizazuzaviru:install", "zizizoz-a1",
         "tagName%20eq%20%27dizazuzaviru%3Ainstall%27%20and%20tagValue%20eq%20%27zizizoz-a1%27"},
        // A quote is doubled inside the literal before the whole filter is encoded.
        {"k", "o'neil", "tagName%20eq%20%27k%27%20and%20tagValue%20eq%20%27o%27%27neil%27"},
        {"k", "a&b#c+d%e",
         "tagName%20eq%20%27k%27%20and%20tagValue%20eq%20%27a%26b%23c%2Bd%25e%27"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tag_filter(c.key, c.value), c.filter) << c.value;
    }
}

} // namespace
} // namespace dizazuzaviru::apply::live_azure::provider_test
