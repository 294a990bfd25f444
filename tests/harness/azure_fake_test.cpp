// The Azure fake itself: what the live Azure provider's tests rely on it to accept, refuse,
// remember and script.

#include "support/azure_fake.hpp"
#include "support/azure_suite.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace dizazuzaviru::testkit::azure_fake_test {
namespace {

using nlohmann::json;

constexpr const char* groups_version = "2021-04-01";
constexpr const char* network_version = "2023-09-01";
constexpr const char* compute_version = "2024-03-01";
constexpr const char* disks_version = "2024-03-02";
constexpr const char* storage_version = "2023-05-01";
constexpr const char* identity_version = "2023-01-31";
constexpr const char* roles_version = "2022-04-01";
constexpr const char* metrics_version = "2023-10-01";
constexpr const char* vault_version = "2023-04-01";

std::string with_version(const std::string& path, const std::string& version) {
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "api-version=" + version;
}

json install_tags(const std::string& install) {
    return {{"dizazuzaviru:install", install},
            {"dizazuzaviru:resource", "step"},
            {"dizazuzaviru:token", install + "-token"}};
}

// The paths of one installation's resources in a group of its own, so tests keep apart.
struct Paths {
    std::string sub;
    std::string group_name;
    std::string group() const { return sub + "/resourceGroups/" + group_name; }
    std::string in(const std::string& type, const std::string& name) const {
        return group() + "/providers/" + type + "/" + name;
    }
    std::string vnet() const { return in("Microsoft.Network/virtualNetworks", "net"); }
    std::string subnet() const { return vnet() + "/subnets/main"; }
    std::string nsg() const { return in("Microsoft.Network/networkSecurityGroups", "nsg"); }
    std::string ip() const { return in("Microsoft.Network/publicIPAddresses", "ip"); }
    std::string nic() const { return in("Microsoft.Network/networkInterfaces", "nic"); }
    std::string disk() const { return in("Microsoft.Compute/disks", "data"); }
    std::string vm() const { return in("Microsoft.Compute/virtualMachines", "box"); }
    std::string account() const { return in("Microsoft.Storage/storageAccounts", "lakeacct"); }
    std::string identity() const {
        return in("Microsoft.ManagedIdentity/userAssignedIdentities", "boxid");
    }
    std::string endpoint() const { return in("Microsoft.Network/privateEndpoints", "pe"); }
    std::string vault() const { return in("Microsoft.RecoveryServices/vaults", "vault"); }
    std::string policy() const { return vault() + "/backupPolicies/daily"; }
    std::string item() const {
        return vault() + "/backupFabrics/Azure/protectionContainers/IaasVMContainer;"
               + "iaasvmcontainerv2;" + group_name + ";box/protectedItems/VM;iaasvmcontainerv2;"
               + group_name + ";box";
    }
    std::string assignment() const {
        return account()
               + "/providers/Microsoft.Authorization/roleAssignments/"
                 "ba7816bf-8f01-4fea-a141-40de5dae2223";
    }
};

struct Put {
    std::string what;
    std::string path;
    std::string version;
    json body;
};

// One valid request of every kind the provider writes, in an order that satisfies their
// references, with the bodies the provider sends.
std::vector<Put> every_kind(const Paths& p, const std::string& install,
                            const std::string& principal_placeholder) {
    const auto tags = install_tags(install);
    const json location = "westeurope";
    return {
        {"resource group", p.group(), groups_version, {{"location", location}, {"tags", tags}}},
        {"virtual network",
         p.vnet(),
         network_version,
         {{"location", location},
          {"tags", tags},
          {"properties",
           {{"addressSpace", {{"addressPrefixes", {"10.40.0.0/16"}}}},
            {"subnets",
             {{{"name", "main"}, {"properties", {{"addressPrefix", "10.40.1.0/24"}}}}}}}}}},
        {"security group",
         p.nsg(),
         network_version,
         {{"location", location},
          {"tags", tags},
          {"properties",
           {{"securityRules",
             {{{"name", "postgres"},
               {"properties",
                {{"priority", 100},
                 {"direction", "Inbound"},
                 {"access", "Allow"},
                 {"protocol", "Tcp"},
                 {"sourceAddressPrefix", "203.0.113.7/32"},
                 {"sourcePortRange", "*"},
                 {"destinationAddressPrefix", "*"},
                 {"destinationPortRange", "5432"}}}}}}}}}},
        {"public ip",
         p.ip(),
         network_version,
         {{"location", location},
          {"tags", tags},
          {"sku", {{"name", "Standard"}}},
          {"properties",
           {{"publicIPAllocationMethod", "Static"}, {"publicIPAddressVersion", "IPv4"}}}}},
        {"network interface",
         p.nic(),
         network_version,
         {{"location", location},
          {"tags", tags},
          {"properties",
           {{"ipConfigurations",
             {{{"name", "ipconfig1"},
               {"properties",
                {{"subnet", {{"id", p.subnet()}}},
                 {"privateIPAllocationMethod", "Dynamic"},
                 {"publicIPAddress", {{"id", p.ip()}}}}}}}},
            {"networkSecurityGroup", {{"id", p.nsg()}}}}}}},
        {"managed disk",
         p.disk(),
         disks_version,
         {{"location", location},
          {"tags", tags},
          {"sku", {{"name", "Premium_LRS"}}},
          {"properties", {{"creationData", {{"createOption", "Empty"}}}, {"diskSizeGB", 64}}}}},
        {"managed identity",
         p.identity(),
         identity_version,
         {{"location", location}, {"tags", tags}}},
        {"virtual machine",
         p.vm(),
         compute_version,
         {{"location", location},
          {"tags", tags},
          {"identity",
           {{"type", "UserAssigned"},
            {"userAssignedIdentities", {{p.identity(), json::object()}}}}},
          {"properties",
           {{"hardwareProfile", {{"vmSize", "Standard_D2s_v5"}}},
            {"storageProfile",
             {{"imageReference",
               {{"publisher", "Canonical"},
                {"offer", "ubuntu-24_04-lts"},
                {"sku", "server"},
                {"version", "latest"}}},
              {"osDisk",
               {{"createOption", "FromImage"},
                {"diskSizeGB", 64},
                {"managedDisk", {{"storageAccountType", "Premium_LRS"}}},
                {"deleteOption", "Delete"}}},
              {"dataDisks",
               {{{"lun", 0},
                 {"createOption", "Attach"},
                 {"managedDisk", {{"id", p.disk()}}},
                 {"deleteOption", "Detach"}}}}}},
            {"osProfile",
             {{"computerName", "box"},
              {"adminUsername", "dizazuzaviru"},
              {"adminPassword", "Zz9!0123456789abcdef0123456789abcdef"},
              {"linuxConfiguration", {{"disablePasswordAuthentication", false}}},
              {"customData", "IyEvYmluL3NoCg=="}}},
            {"networkProfile",
             {{"networkInterfaces",
               {{{"id", p.nic()}, {"properties", {{"deleteOption", "Detach"}}}}}}}}}}}},
        {"storage account",
         p.account(),
         storage_version,
         {{"location", location},
          {"tags", tags},
          {"kind", "StorageV2"},
          {"sku", {{"name", "Standard_LRS"}}},
          {"properties",
           {{"accessTier", "Hot"},
            {"isHnsEnabled", false},
            {"allowBlobPublicAccess", false},
            {"minimumTlsVersion", "TLS1_2"},
            {"supportsHttpsTrafficOnly", true}}}}},
        {"blob service",
         p.account() + "/blobServices/default",
         storage_version,
         {{"properties",
           {{"isVersioningEnabled", true},
            {"deleteRetentionPolicy", {{"enabled", true}, {"days", 7}}},
            {"containerDeleteRetentionPolicy", {{"enabled", true}, {"days", 7}}}}}}},
        {"lifecycle policy",
         p.account() + "/managementPolicies/default",
         storage_version,
         {{"properties",
           {{"policy",
             {{"rules",
               {{{"enabled", true},
                 {"name", "dizazuzaviru-noncurrent"},
                 {"type", "Lifecycle"},
                 {"definition",
                  {{"actions", {{"version", {{"delete", {{"daysAfterCreationGreaterThan", 7}}}}}}},
                   {"filters", {{"blobTypes", {"blockBlob"}}}}}}}}}}}}}}},
        {"blob container",
         p.account() + "/blobServices/default/containers/lake",
         storage_version,
         {{"properties", {{"publicAccess", "None"}}}}},
        {"role assignment",
         p.assignment(),
         roles_version,
         {{"properties",
           {{"roleDefinitionId", p.sub
                                     + "/providers/Microsoft.Authorization/roleDefinitions/"
                                       "ba92f5b4-2d11-453d-a403-e96b0029c9fe"},
            {"principalId", principal_placeholder},
            {"principalType", "ServicePrincipal"}}}}},
        {"private endpoint",
         p.endpoint(),
         network_version,
         {{"location", location},
          {"tags", tags},
          {"properties",
           {{"subnet", {{"id", p.subnet()}}},
            {"privateLinkServiceConnections",
             {{{"name", "pe"},
               {"properties",
                {{"privateLinkServiceId", p.account()}, {"groupIds", {"blob"}}}}}}}}}}},
        {"recovery services vault",
         p.vault(),
         vault_version,
         {{"location", location},
          {"tags", tags},
          {"sku", {{"name", "RS0"}, {"tier", "Standard"}}},
          {"properties",
           {{"publicNetworkAccess", "Enabled"},
            {"securitySettings",
             {{"softDeleteSettings",
               {{"softDeleteState", "Disabled"},
                {"enhancedSecurityState", "Disabled"},
                {"softDeleteRetentionPeriodInDays", 14}}}}}}}}},
        {"vault config",
         p.vault() + "/backupconfig/vaultconfig",
         vault_version,
         {{"properties",
           {{"softDeleteFeatureState", "Disabled"}, {"enhancedSecurityState", "Disabled"}}}}},
        {"backup policy",
         p.policy(),
         vault_version,
         {{"properties",
           {{"backupManagementType", "AzureIaasVM"},
            {"policyType", "V1"},
            {"instantRpRetentionRangeInDays", 2},
            {"timeZone", "UTC"},
            {"schedulePolicy",
             {{"schedulePolicyType", "SimpleSchedulePolicy"},
              {"scheduleRunFrequency", "Daily"},
              {"scheduleRunTimes", {"2026-01-01T02:00:00Z"}},
              {"scheduleWeeklyFrequency", 0}}},
            {"retentionPolicy",
             {{"retentionPolicyType", "LongTermRetentionPolicy"},
              {"dailySchedule",
               {{"retentionTimes", {"2026-01-01T02:00:00Z"}},
                {"retentionDuration", {{"count", 7}, {"durationType", "Days"}}}}}}}}}}},
        {"protected item",
         p.item(),
         vault_version,
         {{"properties",
           {{"protectedItemType", "Microsoft.Compute/virtualMachines"},
            {"sourceResourceId", p.vm()},
            {"policyId", p.policy()}}}}},
        {"run command",
         p.vm() + "/runCommands/dizazuzaviru-tune",
         compute_version,
         {{"location", location},
          {"properties",
           {{"source", {{"script", "#!/bin/sh\necho tuned\n"}}},
            {"timeoutInSeconds", 600},
            {"asyncExecution", false},
            {"treatFailureAsDeploymentFailure", false}}}}},
    };
}

// The request of `what` among every_kind's.
Put put_of(const Paths& p, const std::string& what, const std::string& install = "") {
    for (auto& put : every_kind(p, install, "")) {
        if (put.what == what) {
            return put;
        }
    }
    ADD_FAILURE() << "no request of " << what;
    return {};
}

class ResourceManagerAgainstAzureFake : public AzureFakeSuite {
protected:
    void SetUp() override {
        AzureFakeSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        fake().clear();
        token_ = fake().token();
    }

    Paths paths(const std::string& group) const {
        return {"/subscriptions/" + fake().subscription(), group};
    }

    AzureFake::Reply arm(const std::string& method, const std::string& path,
                         const std::string& version,
                         const std::optional<json>& body = std::nullopt) {
        return fake().call(method, with_version(path, version), body, token_);
    }

    // Makes every kind in the group; fails the test when one is refused.
    void make_all(const Paths& p, const std::string& install) {
        std::string principal;
        for (auto put : every_kind(p, install, "")) {
            SCOPED_TRACE(put.what);
            if (put.what == "role assignment") {
                put.body["properties"]["principalId"] = principal;
            }
            const auto reply = arm("PUT", put.path, put.version, put.body);
            // A blob service and a vault config stand with their parent, so their PUT is 200.
            ASSERT_TRUE(reply.status == 201 || reply.status == 200) << reply.status << reply.text;
            if (put.what == "managed identity") {
                principal = reply.json["properties"]["principalId"].get<std::string>();
            }
        }
    }

    std::string token_;
};

TEST_F(ResourceManagerAgainstAzureFake, AcceptsAValidWriteOfEveryKindAndLinksThemAsAzureDoes) {
    const auto p = paths("rg-kinds");
    make_all(p, "kinds-a1b2c3");
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();

    // The links a readiness wait and the boot diagnostics walk: address -> interface -> machine.
    const auto ip = arm("GET", p.ip(), network_version);
    ASSERT_EQ(ip.status, 200);
    EXPECT_EQ(ip.json["properties"]["ipAddress"], "127.0.0.1");
    EXPECT_EQ(ip.json["properties"]["ipConfiguration"]["id"],
              p.nic() + "/ipConfigurations/ipconfig1");
    const auto nic = arm("GET", p.nic(), network_version);
    EXPECT_EQ(nic.json["properties"]["virtualMachine"]["id"], p.vm());
    const auto net = arm("GET", p.vnet(), network_version);
    EXPECT_EQ(net.json["properties"]["subnets"][0]["id"], p.subnet());
    EXPECT_EQ(arm("GET", p.subnet(), network_version).status, 200);

    // Azure never shows a machine's password or custom data again.
    const auto vm = arm("GET", p.vm(), compute_version);
    ASSERT_EQ(vm.status, 200);
    EXPECT_EQ(vm.json["properties"]["provisioningState"], "Succeeded");
    EXPECT_FALSE(vm.json["properties"]["osProfile"].contains("adminPassword"));
    EXPECT_FALSE(vm.json["properties"]["osProfile"].contains("customData"));
    EXPECT_EQ(vm.text.find("Zz9!0123"), std::string::npos);
    // ...but the log keeps what was sent, so a test can look for it elsewhere.
    const auto log = fake().requests();
    const auto sent = std::find_if(log.begin(), log.end(), [&](const json& r) {
        return r["method"] == "PUT" && r["path"] == p.vm();
    });
    ASSERT_NE(sent, log.end());
    EXPECT_EQ((*sent)["json"]["properties"]["osProfile"]["adminPassword"],
              "Zz9!0123456789abcdef0123456789abcdef");
    EXPECT_EQ((*sent)["operation"], "VirtualMachines_CreateOrUpdate");
    EXPECT_EQ((*sent)["api_version"], compute_version);

    const auto view = arm("GET", p.vm() + "/instanceView", compute_version);
    ASSERT_EQ(view.status, 200);
    EXPECT_EQ(view.json["statuses"][1]["code"], "PowerState/running");
    EXPECT_EQ(view.json["vmAgent"]["statuses"][0]["displayStatus"], "Ready");

    // A second PUT of the same resource updates it.
    EXPECT_EQ(arm("PUT", p.group(), groups_version,
                  json{{"location", "westeurope"}, {"tags", install_tags("kinds-a1b2c3")}})
                  .status,
              200);
}

TEST_F(ResourceManagerAgainstAzureFake, RecordsEveryRequestTheDescriptionsDoNotCover) {
    const auto p = paths("rg-refused");
    ASSERT_EQ(arm("PUT", p.group(), groups_version, json{{"location", "westeurope"}}).status, 201);
    const json net = {{"location", "westeurope"},
                      {"properties", {{"addressSpace", {{"addressPrefixes", {"10.0.0.0/16"}}}}}}};
    auto with = [](json body, const json& patch) {
        body.merge_patch(patch);
        return body;
    };
    struct Case {
        std::string what;
        std::string method;
        std::string path_and_query; // api-version included where the case wants one
        std::optional<json> body;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"an api-version the descriptions do not hold", "PUT", p.vnet() + "?api-version=2024-01-01",
         net, "no description at api-version 2024-01-01"},
        {"an api-version of another provider", "PUT", with_version(p.vnet(), compute_version), net,
         "described at api-version 2023-09-01"},
        {"no api-version", "GET", p.vnet(), std::nullopt, "no api-version"},
        {"a missing required query parameter", "GET",
         with_version(p.sub + "/providers/Microsoft.Insights/metrics?metricnames=Transactions",
                      metrics_version),
         std::nullopt, "required query parameter region is missing"},
        {"a query parameter the operation does not take", "GET",
         with_version(p.vnet() + "?$top=5", network_version), std::nullopt,
         "query parameter $top is not one that VirtualNetworks_Get takes"},
        {"a readOnly member", "PUT", with_version(p.vnet(), network_version),
         with(net, {{"properties", {{"provisioningState", "Succeeded"}}}}),
         "body/properties/provisioningState: readOnly member sent"},
        {"a wrong-typed member", "PUT", with_version(p.vnet(), network_version),
         with(net, {{"properties", {{"addressSpace", {{"addressPrefixes", "10.0.0.0/16"}}}}}}),
         "body/properties/addressSpace/addressPrefixes: '10.0.0.0/16' is not of type 'array'"},
        {"a member the schema does not know", "PUT", with_version(p.vnet(), network_version),
         with(net, {{"properties", {{"adressSpace", json::object()}}}}),
         "body/properties/adressSpace: member not in the description"},
        {"a missing required member", "PUT", with_version(p.group() + "2", groups_version),
         json{{"tags", json::object()}}, "body: 'location' is a required property"},
        {"an enum value outside a closed enum", "PUT",
         with_version(p.account() + "/blobServices/default/containers/lake", storage_version),
         json{{"properties", {{"publicAccess", "Everyone"}}}}, "is not one of"},
        {"a discriminated subtype's member of the wrong type", "PUT",
         with_version(p.policy(), vault_version),
         json{{"properties",
               {{"backupManagementType", "AzureIaasVM"},
                {"schedulePolicy",
                 {{"schedulePolicyType", "SimpleSchedulePolicy"}, {"scheduleRunFrequency", 1}}}}}},
         "body/properties/schedulePolicy/scheduleRunFrequency: 1 is not of type 'string'"},
        {"a path parameter outside its pattern", "PUT",
         with_version(p.sub + "/resourceGroups/bad%20group", groups_version),
         json{{"location", "westeurope"}}, "path parameter resourceGroupName='bad group'"},
        {"a path no operation has", "PUT",
         with_version(p.group() + "/providers/Microsoft.Network/virtualNetworkz/net",
                      network_version),
         net, "no operation PUT"},
        {"a method the path does not take", "PATCH", with_version(p.endpoint(), network_version),
         json{{"tags", json::object()}}, "PATCH is not an operation of this path"},
        {"a body on a delete", "DELETE", with_version(p.vnet(), network_version), net,
         "VirtualNetworks_Delete takes no body"},
        {"a write without a body", "PUT", with_version(p.vnet(), network_version), std::nullopt,
         "VirtualNetworks_CreateOrUpdate requires a body"},
        {"a dot segment", "GET", with_version(p.group() + "/%2e%2e/rg-other", groups_version),
         std::nullopt, "dot segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake().clear();
        const auto reply = fake().call(c.method, c.path_and_query, c.body, token_);
        EXPECT_EQ(reply.status, 400) << reply.text;
        EXPECT_EQ(reply.json["error"]["code"], "RequestNotInApiDescriptions") << reply.text;
        const auto violations = fake().violations();
        ASSERT_EQ(violations.size(), 1u) << fake().violations_text();
        EXPECT_EQ(violations[0]["kind"], "description");
        EXPECT_NE(violations[0]["problems"].dump().find(c.problem), std::string::npos)
            << violations[0]["problems"].dump();
    }
    // Nothing refused was stored.
    EXPECT_FALSE(fake().resource(p.vnet()).has_value());
    EXPECT_FALSE(fake().resource(p.group() + "2").has_value());
}

TEST_F(ResourceManagerAgainstAzureFake, ListsBySubscriptionAndGroupWithTheTagFilter) {
    const auto mine = paths("rg-listed");
    const auto other = paths("rg-listed-other");
    // A tag value with a blank, an apostrophe and a colon, which the filter must encode.
    const std::string install = "it's a:b";
    ASSERT_EQ(arm("PUT", mine.group(), groups_version,
                  json{{"location", "westeurope"}, {"tags", install_tags(install)}})
                  .status,
              201);
    ASSERT_EQ(arm("PUT", other.group(), groups_version,
                  json{{"location", "westeurope"}, {"tags", install_tags("someone-else")}})
                  .status,
              201);
    const json ip = {{"location", "westeurope"},
                     {"sku", {{"name", "Standard"}}},
                     {"properties", {{"publicIPAllocationMethod", "Static"}}}};
    for (const auto& name : {"ip1", "ip2", "ip3"}) {
        auto body = ip;
        body["tags"] = install_tags(install);
        ASSERT_EQ(
            arm("PUT", mine.in("Microsoft.Network/publicIPAddresses", name), network_version, body)
                .status,
            201);
    }
    auto foreign = ip;
    foreign["tags"] = install_tags("someone-else");
    ASSERT_EQ(
        arm("PUT", other.in("Microsoft.Network/publicIPAddresses", "ip9"), network_version, foreign)
            .status,
        201);
    // A tracked resource of a type the tool's listing ignores, seeded with the install's tag.
    fake().script({{"resources",
                    {{{"id", mine.in("Microsoft.Compute/snapshots", "snap")},
                      {"body", {{"location", "westeurope"}, {"tags", install_tags(install)}}}}}}});

    const std::string filter =
        "$filter=tagName%20eq%20%27dizazuzaviru%3Ainstall%27%20and%20tagValue%20eq%20%27it%27%27s"
        "%20a%3Ab%27";
    auto ids = [](const json& listing) {
        std::vector<std::string> out;
        for (const auto& r : listing["value"]) {
            out.push_back(r["name"].get<std::string>());
        }
        return out;
    };
    const auto resources = arm("GET", mine.sub + "/resources?" + filter, groups_version);
    ASSERT_EQ(resources.status, 200) << resources.text;
    EXPECT_EQ(ids(resources.json), (std::vector<std::string>{"ip1", "ip2", "ip3", "snap"}));
    EXPECT_EQ(resources.json["value"][0]["type"], "Microsoft.Network/publicIPAddresses");
    EXPECT_EQ(resources.json["value"][0]["tags"]["dizazuzaviru:install"], install);
    const auto groups = arm("GET", mine.sub + "/resourcegroups?" + filter, groups_version);
    ASSERT_EQ(groups.status, 200) << groups.text;
    EXPECT_EQ(ids(groups.json), (std::vector<std::string>{"rg-listed"}));
    const auto in_group = arm("GET", other.group() + "/resources", groups_version);
    EXPECT_EQ(ids(in_group.json), (std::vector<std::string>{"ip9"}));

    // A "+" is a blank in a query, as Resource Manager reads it: unencoded, it finds nothing.
    fake().script({{"resources",
                    {{{"id", mine.in("Microsoft.Network/publicIPAddresses", "plus")},
                      {"body", {{"location", "westeurope"}, {"tags", {{"k", "a+b"}}}}}}}}});
    EXPECT_TRUE(arm("GET",
                    mine.sub
                        + "/resources?$filter=tagName%20eq%20%27k%27%20and%20tagValue"
                          "%20eq%20%27a+b%27",
                    groups_version)
                    .json["value"]
                    .empty());
    EXPECT_EQ(ids(arm("GET",
                      mine.sub
                          + "/resources?$filter=tagName%20eq%20%27k%27%20and%20tagValue"
                            "%20eq%20%27a%2Bb%27",
                      groups_version)
                      .json),
              (std::vector<std::string>{"plus"}));

    // A filter Resource Manager cannot read is refused, not taken as "everything".
    const auto broken =
        arm("GET", mine.sub + "/resources?$filter=tagName%20eq%20%27it%27s%27", groups_version);
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.json["error"]["code"], "InvalidFilterInQueryString");

    // Pages: the first one holds page_size entries and a link to the rest.
    fake().script({{"settings", {{"page_size", 2}}}});
    const auto first = arm("GET", mine.sub + "/resources?" + filter, groups_version);
    EXPECT_EQ(ids(first.json), (std::vector<std::string>{"ip1", "ip2"}));
    ASSERT_TRUE(first.json.contains("nextLink"));
    const auto link = first.json["nextLink"].get<std::string>();
    ASSERT_EQ(link.rfind(fake().url(), 0), 0u) << link;
    const auto second = fake().call("GET", link.substr(fake().url().size()), std::nullopt, token_);
    EXPECT_EQ(ids(second.json), (std::vector<std::string>{"ip3", "snap"}));
    EXPECT_FALSE(second.json.contains("nextLink"));
    fake().script({{"settings", {{"page_size", 1000}}}});
    // An empty first page that links to the whole listing, as Resource Manager may answer.
    fake().script({{"settings", {{"empty_first_page", true}}}});
    const auto empty = arm("GET", mine.sub + "/resources?" + filter, groups_version);
    EXPECT_EQ(empty.json["value"], json::array());
    ASSERT_TRUE(empty.json.contains("nextLink"));
    const auto rest =
        fake().call("GET", empty.json["nextLink"].get<std::string>().substr(fake().url().size()),
                    std::nullopt, token_);
    EXPECT_EQ(ids(rest.json), (std::vector<std::string>{"ip1", "ip2", "ip3", "snap"}));
    EXPECT_FALSE(rest.json.contains("nextLink"));
    fake().script({{"settings", {{"empty_first_page", false}}}});
    EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
}

TEST_F(ResourceManagerAgainstAzureFake, ShowsScriptedProvisioningAndDeletionStatesOneGetAtATime) {
    const auto p = paths("rg-states");
    ASSERT_EQ(arm("PUT", p.group(), groups_version, json{{"location", "westeurope"}}).status, 201);
    const json disk = {
        {"location", "westeurope"},
        {"sku", {{"name", "Premium_LRS"}}},
        {"properties", {{"creationData", {{"createOption", "Empty"}}}, {"diskSizeGB", 8}}}};
    auto state = [&](const AzureFake::Reply& r) {
        return r.json["properties"]["provisioningState"].get<std::string>();
    };

    fake().provisioning(p.disk(), {"Creating", "Updating", "Succeeded"});
    const auto put = arm("PUT", p.disk(), disks_version, disk);
    ASSERT_EQ(put.status, 201);
    EXPECT_EQ(state(put), "Creating");
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        seen.push_back(state(arm("GET", p.disk(), disks_version)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Creating", "Updating", "Succeeded", "Succeeded"}));

    // A failed state stays; the script was used up, so the next PUT succeeds at once.
    fake().script(
        {{"provisioning", {{{"type", "Microsoft.Compute/disks"}, {"states", {"Failed"}}}}}});
    EXPECT_EQ(arm("PUT", p.disk(), disks_version, disk).status, 200);
    EXPECT_EQ(state(arm("GET", p.disk(), disks_version)), "Failed");
    EXPECT_EQ(state(arm("GET", p.disk(), disks_version)), "Failed");
    arm("PUT", p.disk(), disks_version, disk);
    EXPECT_EQ(state(arm("GET", p.disk(), disks_version)), "Succeeded");

    // A delete that takes two polls: 202, "Deleting" twice, then gone; gone again is 204.
    fake().script({{"deletions", {{{"path", p.disk()}, {"polls", 2}}}}});
    EXPECT_EQ(arm("DELETE", p.disk(), disks_version).status, 202);
    EXPECT_EQ(state(arm("GET", p.disk(), disks_version)), "Deleting");
    EXPECT_EQ(state(arm("GET", p.disk(), disks_version)), "Deleting");
    EXPECT_EQ(arm("GET", p.disk(), disks_version).status, 404);
    EXPECT_EQ(arm("DELETE", p.disk(), disks_version).status, 204);

    // Deleting a group takes everything in it along; a group that is not there is 404.
    ASSERT_EQ(arm("PUT", p.disk(), disks_version, disk).status, 201);
    EXPECT_EQ(arm("DELETE", p.group(), groups_version).status, 200);
    EXPECT_EQ(arm("GET", p.disk(), disks_version).json["error"]["code"], "ResourceGroupNotFound");
    EXPECT_EQ(arm("DELETE", p.group(), groups_version).status, 404);
    EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
}

TEST_F(ResourceManagerAgainstAzureFake, RefusesBrokenReferencesAndDeletesOfWhatIsInUse) {
    const auto p = paths("rg-refs");
    make_all(p, "refs-d4e5f6");
    if (HasFatalFailure()) {
        return;
    }
    struct Case {
        std::string path;
        std::string version;
        int status;
        std::string code;
    };
    const std::vector<Case> in_use = {
        {p.nic(), network_version, 400, "NicInUse"},
        {p.ip(), network_version, 400, "PublicIPAddressInUse"},
        {p.nsg(), network_version, 400, "InUseNetworkSecurityGroupCannotBeDeleted"},
        {p.vnet(), network_version, 400, "InUseSubnetCannotBeDeleted"},
        {p.disk(), disks_version, 409, "OperationNotAllowed"},
        {p.vault(), vault_version, 400, "ServiceResourceNotEmpty"},
    };
    for (const auto& c : in_use) {
        SCOPED_TRACE(c.path);
        const auto reply = arm("DELETE", c.path, c.version);
        EXPECT_EQ(reply.status, c.status) << reply.text;
        EXPECT_EQ(reply.json["error"]["code"], c.code);
        EXPECT_EQ(arm("GET", c.path, c.version).status, 200);
    }

    // A reference to something that is not there, or to nothing at all.
    auto nic = put_of(p, "network interface").body;
    nic["properties"]["ipConfigurations"][0]["properties"]["subnet"]["id"] =
        p.vnet() + "/subnets/none";
    auto reply =
        arm("PUT", p.in("Microsoft.Network/networkInterfaces", "nic2"), network_version, nic);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json["error"]["code"], "InvalidResourceReference");
    nic["properties"]["ipConfigurations"][0]["properties"]["subnet"]["id"] = p.subnet();
    nic["properties"]["networkSecurityGroup"]["id"] = "";
    reply = arm("PUT", p.in("Microsoft.Network/networkInterfaces", "nic2"), network_version, nic);
    EXPECT_EQ(reply.json["error"]["code"], "LinkedInvalidPropertyId");
    // A resource in a group that does not exist.
    reply =
        arm("PUT", paths("rg-absent").nsg(), network_version,
            json{{"location", "westeurope"}, {"properties", {{"securityRules", json::array()}}}});
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json["error"]["code"], "ResourceGroupNotFound");

    // Taken apart in the right order, everything goes.
    for (const auto& [path, version] :
         std::vector<std::pair<std::string, std::string>>{{p.item(), vault_version},
                                                          {p.vault(), vault_version},
                                                          {p.vm(), compute_version},
                                                          {p.nic(), network_version},
                                                          {p.ip(), network_version},
                                                          {p.nsg(), network_version},
                                                          {p.endpoint(), network_version},
                                                          {p.vnet(), network_version},
                                                          {p.disk(), disks_version}}) {
        SCOPED_TRACE(path);
        const auto deleted = arm("DELETE", path, version);
        EXPECT_TRUE(deleted.status == 200 || deleted.status == 202) << deleted.text;
        EXPECT_EQ(arm("GET", path, version).status, 404);
    }
    // The machine's run command went with it.
    EXPECT_FALSE(fake().resource(p.vm() + "/runCommands/dizazuzaviru-tune").has_value());
    EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
}

TEST_F(ResourceManagerAgainstAzureFake, AnswersWithTheScriptedFaults) {
    const auto p = paths("rg-faults");
    ASSERT_EQ(arm("PUT", p.group(), groups_version, json{{"location", "westeurope"}}).status, 201);
    // Every reply of its own carries a correlation id.
    const auto normal = arm("GET", p.group(), groups_version);
    EXPECT_TRUE(net::find_header(normal.headers, "x-ms-correlation-request-id").has_value());

    // A plain-text 502 with a correlation id, once.
    fake().fault({{"method", "PUT"},
                  {"path_contains", "/networkSecurityGroups/"},
                  {"status", 502},
                  {"body", "upstream connect error"},
                  {"correlation_id", "corr-502"}});
    const json nsg = {{"location", "westeurope"},
                      {"properties", {{"securityRules", json::array()}}}};
    auto reply = arm("PUT", p.nsg(), network_version, nsg);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.text, "upstream connect error");
    EXPECT_EQ(net::find_header(reply.headers, "x-ms-correlation-request-id"), "corr-502");
    EXPECT_FALSE(fake().resource(p.nsg()).has_value());
    EXPECT_EQ(arm("PUT", p.nsg(), network_version, nsg).status, 201);

    // A JSON error without a correlation header, let through once, then twice.
    const json conflict = {{"error", {{"code", "Conflict"}, {"message", "busy"}}}};
    fake().fault({{"method", "GET"},
                  {"path", p.nsg()},
                  {"skip", 1},
                  {"times", 2},
                  {"status", 409},
                  {"json", conflict}});
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) {
        reply = arm("GET", p.nsg(), network_version);
        statuses.push_back(reply.status);
        if (reply.status == 409) {
            EXPECT_EQ(reply.json, conflict);
            EXPECT_FALSE(
                net::find_header(reply.headers, "x-ms-correlation-request-id").has_value());
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 409, 409, 200}));

    // "serve": the request takes effect, the reply is the fault's (an accepted PUT with no body).
    fake().fault({{"method", "PUT"}, {"path", p.ip()}, {"status", 202}, {"serve", true}});
    reply = arm("PUT", p.ip(), network_version,
                json{{"location", "westeurope"}, {"sku", {{"name", "Standard"}}}});
    EXPECT_EQ(reply.status, 202);
    EXPECT_TRUE(reply.text.empty());
    EXPECT_TRUE(fake().resource(p.ip()).has_value());

    // A dropped connection is no reply at all (twice: a client may try a reused connection
    // once more).
    fake().fault({{"path", p.vnet()}, {"close", true}, {"times", 2}});
    EXPECT_THROW(arm("GET", p.vnet(), network_version), std::runtime_error);

    // A fault answers a request the descriptions refuse, which still counts as a violation.
    fake().fault({{"path", p.group()}, {"status", 503}});
    EXPECT_EQ(
        fake().call("GET", p.group() + "?api-version=1999-01-01", std::nullopt, token_).status,
        503);
    EXPECT_EQ(fake().violations().size(), 1u);
    // The log holds what was sent, the faults' answers included.
    const auto log = fake().arm_requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["status"], 503);
}

TEST_F(ResourceManagerAgainstAzureFake, ScriptsRoleAssignmentsRunCommandsInstanceViewsAndMetrics) {
    const auto p = paths("rg-scripts");
    make_all(p, "scripts-0a0b0c");
    if (HasFatalFailure()) {
        return;
    }
    auto body = put_of(p, "role assignment").body;
    const auto principal =
        arm("GET", p.identity(), identity_version).json["properties"]["principalId"];
    body["properties"]["principalId"] = principal;

    // A principal that replication has not reached yet, twice; then known.
    fake().script({{"settings", {{"principal_not_found", 2}}}});
    const std::string other_name = p.account()
                                   + "/providers/Microsoft.Authorization/roleAssignments/"
                                     "0b0c0d0e-0f10-4111-a213-141516171819";
    std::vector<std::string> codes;
    for (int i = 0; i < 3; ++i) {
        const auto reply = arm("PUT", p.assignment(), roles_version, body);
        codes.push_back(reply.status >= 300 ? reply.json["error"]["code"].get<std::string>()
                                            : std::to_string(reply.status));
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"PrincipalNotFound", "PrincipalNotFound", "200"}));
    // The same grant under another name exists already; a principal no identity has is unknown;
    // a name that is no GUID is refused.
    auto reply = arm("PUT", other_name, roles_version, body);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.json["error"]["code"], "RoleAssignmentExists");
    auto stranger = body;
    stranger["properties"]["principalId"] = "11111111-2222-4333-a444-555555555555";
    EXPECT_EQ(arm("PUT", other_name, roles_version, stranger).json["error"]["code"],
              "PrincipalNotFound");
    reply =
        arm("PUT", p.account() + "/providers/Microsoft.Authorization/roleAssignments/not-a-guid",
            roles_version, body);
    EXPECT_EQ(reply.json["error"]["code"], "InvalidRoleAssignmentId");
    EXPECT_EQ(arm("DELETE", p.assignment(), roles_version).status, 200);
    EXPECT_EQ(arm("DELETE", p.assignment(), roles_version).status, 204);

    // A Run Command that runs, then fails with its exit code and output.
    const auto command = p.vm() + "/runCommands/dizazuzaviru-step";
    fake().script({{"run_commands",
                    {{{"name", "dizazuzaviru-step"},
                      {"states", {"Pending", "Running", "Failed"}},
                      {"exit_code", 3},
                      {"output", "half done"},
                      {"error", "disk full"}}}}});
    auto run = put_of(p, "run command").body;
    ASSERT_EQ(arm("PUT", command, compute_version, run).status, 201);
    std::vector<std::string> states;
    json last;
    for (int i = 0; i < 4; ++i) {
        last = arm("GET", command + "?$expand=instanceView", compute_version)
                   .json["properties"]["instanceView"];
        states.push_back(last["executionState"].get<std::string>());
        if (i == 0) {
            EXPECT_FALSE(last.contains("exitCode"));
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"Pending", "Running", "Failed", "Failed"}));
    EXPECT_EQ(last["exitCode"], 3);
    EXPECT_EQ(last["output"], "half done");
    EXPECT_EQ(last["error"], "disk full");
    EXPECT_FALSE(arm("GET", command, compute_version).json["properties"].contains("instanceView"));

    // A deallocated machine whose provisioning failed and whose agent never reported.
    fake().script(
        {{"instance_views",
          {{p.vm(), {{"power", "deallocated"}, {"provisioning", "failed"}, {"agent", nullptr}}}}}});
    const auto view = arm("GET", p.vm() + "/instanceView", compute_version).json;
    EXPECT_EQ(view["statuses"][0]["code"], "ProvisioningState/failed");
    EXPECT_EQ(view["statuses"][1]["code"], "PowerState/deallocated");
    EXPECT_FALSE(view.contains("vmAgent"));

    // Transactions: the filtered (write) reading has two one-minute points, the other none.
    fake().script({{"metrics", {{p.account(), {{"write", {{2.0, 3.5}}}, {"all", nullptr}}}}}});
    const std::string metrics =
        p.account()
        + "/providers/Microsoft.Insights/metrics?metricnames=Transactions"
          "&timespan=2026-01-01T00:00:00Z/2026-01-01T01:00:00Z&interval=PT1M"
          "&aggregation=Total";
    const auto write =
        arm("GET",
            metrics + "&$filter=ApiName%20eq%20%27PutBlob%27%20or%20ApiName%20eq%20%27PutBlock%27",
            metrics_version);
    ASSERT_EQ(write.status, 200) << write.text;
    const auto& data = write.json["value"][0]["timeseries"][0]["data"];
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0]["total"], 2.0);
    EXPECT_EQ(data[1]["total"], 3.5);
    EXPECT_TRUE(arm("GET", metrics, metrics_version).json["value"].empty());
    EXPECT_EQ(
        arm("GET",
            paths("rg-absent").account()
                + "/providers/Microsoft.Insights/metrics?"
                  "metricnames=Transactions&timespan=2026-01-01T00:00:00Z/2026-01-01T01:00:00Z",
            metrics_version)
            .status,
        404);
    EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
}

TEST_F(ResourceManagerAgainstAzureFake, KeepsProtectedItemsWhileTheVaultSoftDeletes) {
    const auto p = paths("rg-vault");
    make_all(p, "vault-112233");
    if (HasFatalFailure()) {
        return;
    }
    auto listed = [&] {
        std::vector<std::string> out;
        const auto reply = arm("GET", p.vault() + "/backupProtectedItems", vault_version);
        for (const auto& item : reply.json["value"]) {
            out.push_back(item["id"].get<std::string>());
        }
        return out;
    };
    EXPECT_EQ(listed(), (std::vector<std::string>{p.item()}));

    // Soft delete switched back on: a deleted item stays, scheduled for deferred delete, and
    // the vault cannot go.
    ASSERT_EQ(
        arm("PUT", p.vault() + "/backupconfig/vaultconfig", vault_version,
            json{{"properties",
                  {{"softDeleteFeatureState", "Enabled"}, {"enhancedSecurityState", "Enabled"}}}})
            .status,
        200);
    EXPECT_EQ(arm("DELETE", p.item(), vault_version).status, 202);
    const auto kept = arm("GET", p.item(), vault_version);
    ASSERT_EQ(kept.status, 200);
    EXPECT_EQ(kept.json["properties"]["isScheduledForDeferredDelete"], true);
    EXPECT_EQ(kept.json["properties"]["protectionState"], "ProtectionStopped");
    EXPECT_EQ(arm("DELETE", p.vault(), vault_version).json["error"]["code"],
              "ServiceResourceNotEmpty");

    // With soft delete off, an item's delete removes it and the vault follows.
    ASSERT_EQ(
        arm("PUT", p.vault() + "/backupconfig/vaultconfig", vault_version,
            json{{"properties",
                  {{"softDeleteFeatureState", "Disabled"}, {"enhancedSecurityState", "Disabled"}}}})
            .status,
        200);
    fake().script(
        {{"resources",
          {{{"id", p.item()},
            {"body",
             {{"properties", {{"protectedItemType", "Microsoft.Compute/virtualMachines"}}}}}}}}});
    EXPECT_EQ(arm("DELETE", p.item(), vault_version).status, 200);
    EXPECT_EQ(arm("GET", p.item(), vault_version).status, 404);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(arm("DELETE", p.vault(), vault_version).status, 200);
    EXPECT_EQ(arm("GET", p.vault() + "/backupProtectedItems", vault_version).status, 404);

    // An item whose names do not match the machine it protects is refused.
    const auto item = put_of(p, "protected item");
    const auto vault = put_of(p, "recovery services vault", "vault-112233");
    ASSERT_EQ(arm("PUT", vault.path, vault.version, vault.body).status, 201);
    const auto policy = put_of(p, "backup policy");
    ASSERT_EQ(arm("PUT", policy.path, policy.version, policy.body).status, 201);
    auto wrong = item.path;
    wrong.replace(wrong.rfind(";box"), 4, ";other");
    const auto refused = arm("PUT", wrong, vault_version, item.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json["error"]["code"], "BMSUserErrorInvalidInput");
    EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
}

// The harness's reads of the fake come from many threads at once in a sweep (each lane
// describes what stands after its visits): every read gets the whole answer, and none breaks
// another's.
TEST_F(ResourceManagerAgainstAzureFake, AnswersTheHarnessFromManyThreadsAtOnce) {
    const auto p = paths("rg-threads");
    make_all(p, "threads-a1b2c3");
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t standing = fake().resources().size();
    ASSERT_GT(standing, 0u);
    std::atomic<int> wrong{0};
    std::mutex guard;
    std::string first_failure;
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 12; ++lane) {
        lanes.emplace_back([&] {
            for (int read = 0; read < 50; ++read) {
                try {
                    if (fake().resources().size() != standing || !fake().violations().empty()) {
                        ++wrong;
                    }
                } catch (const std::exception& e) {
                    const std::lock_guard lock(guard);
                    if (first_failure.empty()) {
                        first_failure = e.what();
                    }
                    ++wrong;
                }
            }
        });
    }
    for (auto& lane : lanes) {
        lane.join();
    }
    EXPECT_EQ(wrong, 0) << first_failure;
}

class SignInAgainstAzureFake : public AzureFakeSuite {};

TEST_F(SignInAgainstAzureFake, HandsOutTokensPerSourceAndCountsThemPerScope) {
    fake().clear();
    const std::string token_path = "/" + fake().tenant() + "/oauth2/v2.0/token";
    auto token_request = [&](const std::string& body) {
        net::Client client;
        net::Request request{.method = "POST",
                             .url = fake().url() + token_path,
                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                             .body = body};
        auto response = client.send(request);
        EXPECT_TRUE(response.has_value());
        AzureFake::Reply reply;
        if (response) {
            reply.status = (*response)->status();
            reply.text = (*response)->read_text().value_or("");
            reply.json = json::parse(reply.text, nullptr, false);
        }
        return reply;
    };
    const auto id = "client_id=" + net::percent_encode(fake().client_id(), false);
    const auto arm_scope = "scope=" + net::percent_encode(fake().arm_scope(), false);

    // The client secret.
    auto reply =
        token_request("grant_type=client_credentials&" + id + "&client_secret="
                      + net::percent_encode(fake().client_secret(), false) + "&" + arm_scope);
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(reply.json["token_type"], "Bearer");
    EXPECT_EQ(reply.json["expires_in"], 3599);
    const auto by_secret = reply.json["access_token"].get<std::string>();
    // The workload identity's assertion, for the storage scope.
    reply = token_request(
        "grant_type=client_credentials&" + id
        + "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer"
        + "&client_assertion=" + net::percent_encode(fake().federated_token(), false)
        + "&scope=" + net::percent_encode("https://storage.azure.com/.default", false));
    ASSERT_EQ(reply.status, 200) << reply.text;
    const auto for_storage = reply.json["access_token"].get<std::string>();
    // A wrong secret, and an assertion that is not the federated token.
    reply =
        token_request("grant_type=client_credentials&" + id + "&client_secret=wrong&" + arm_scope);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.json["error"], "invalid_client");
    reply = token_request(
        "grant_type=client_credentials&" + id
        + "&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer"
        + "&client_assertion=eyJub3QiOiJpdCJ9&" + arm_scope);
    EXPECT_EQ(reply.status, 400);

    // The managed identity endpoint, with and without its header.
    const auto resource = "resource=" + net::percent_encode("https://management.azure.com", false);
    net::Client client;
    auto get = [&](const std::string& url, const net::Headers& headers) {
        auto response = client.send({.method = "GET", .url = url, .headers = headers});
        EXPECT_TRUE(response.has_value());
        AzureFake::Reply r;
        if (response) {
            r.status = (*response)->status();
            r.text = (*response)->read_text().value_or("");
            r.json = json::parse(r.text, nullptr, false);
        }
        return r;
    };
    reply = get(fake().identity_endpoint() + "?api-version=2019-08-01&" + resource,
                {{"X-IDENTITY-HEADER", fake().identity_header()}});
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_TRUE(reply.json["expires_on"].is_string());
    EXPECT_EQ(reply.json["resource"], "https://management.azure.com");
    const auto by_identity = reply.json["access_token"].get<std::string>();
    EXPECT_EQ(get(fake().identity_endpoint() + "?api-version=2019-08-01&" + resource, {}).status,
              401);
    // The instance metadata service, which wants its header.
    reply = get(fake().metadata_url() + "/metadata/identity/oauth2/token?api-version=2018-02-01&"
                    + resource,
                {{"Metadata", "true"}});
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_TRUE(reply.json["expires_in"].is_string());
    EXPECT_EQ(get(fake().metadata_url() + "/metadata/identity/oauth2/token?api-version=2018-02-01&"
                      + resource,
                  {})
                  .status,
              400);

    EXPECT_EQ(fake().token_counts(),
              (std::map<std::string, int>{{fake().arm_scope(), 1},
                                          {"https://storage.azure.com/.default", 1},
                                          {"https://management.azure.com", 2}}));

    // Resource Manager takes the tokens of its own audience only.
    const std::string group =
        "/subscriptions/" + fake().subscription() + "/resourcegroups?api-version=2021-04-01";
    EXPECT_EQ(fake().call("GET", group, std::nullopt, by_secret).status, 200);
    EXPECT_EQ(fake().call("GET", group, std::nullopt, by_identity).status, 200);
    EXPECT_TRUE(fake().violations().empty()) << fake().violations_text();
    for (const auto& [token, problem] :
         std::vector<std::pair<std::string, std::string>>{{"", "no Authorization header"},
                                                          {"made-up", "not handed out"},
                                                          {for_storage, "not Resource Manager"}}) {
        SCOPED_TRACE(problem);
        fake().clear();
        const auto refused = fake().call("GET", group, std::nullopt, token);
        EXPECT_EQ(refused.status, 401);
        const auto violations = fake().violations();
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0]["kind"], "auth");
        EXPECT_NE(violations[0]["problems"][0].get<std::string>().find(problem), std::string::npos);
    }
}

} // namespace
} // namespace dizazuzaviru::testkit::azure_fake_test
