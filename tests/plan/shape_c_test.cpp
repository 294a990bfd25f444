// The estate (shape c) as a plan lists it: the step lists on both clouds, the refusals and their
// order, the sizes read from the priced lines, the per-tenant cost lines, the safekeeper trio
// and the role tags of the estate's resources.
#include "plans/estate.hpp"
#include "plans/shapes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace dizazuzaviru::apply::resources::shape_c_test {
namespace {

using nlohmann::json;
using prices::Provider;

// Turns a hand-made list of priced lines into the steps of an estate and checks those steps: their
// order, what they wait for, their parameters and which of them carry a cost. plan_c() supplies
// the region and default lines for a cloud, so a test states just what it changes, and by_id()
// picks a step from the result. Text such as "${bucket}" in a parameter refers to another step by
// its id. The later tests call the builders for the safekeeper trio, the estate instances and the
// role tags directly.
const Artifact artifact{"9.9.9", "https://releases.example.test/z-9.9.9.tar.zst",
                        std::string(64, 'b')};

json priced(std::string resource, std::int64_t cents, json extra = json::object()) {
    // extra is merged last, so a key given there replaces the default of the same name.
    json line = {{"resource", std::move(resource)}, {"monthly_cents", cents}};
    line.update(extra);
    return line;
}

// An estate alternative as advice prices it, every line a step realises.
json aws_lines() {
    // The order is part of the data. The two ec2-instance lines have the same name, and position
    // tells them apart: the first sizes the tenants, the second the safekeepers. Tests also change
    // entries by index: 1 is the tenant disk, 3 the safekeeper disk, 5 the control plane.
    return json::array({
        priced("ec2-instance", 7000, {{"sku", "ec2:m7i.large"}}),
        priced("ebs-gp3", 800, {{"quantity", 128}}),
        priced("ec2-instance", 23433, {{"sku", "ec2:m6i.large"}}),
        priced("safekeeper-disk", 3590, {{"quantity", 408}}),
        priced("pageserver", 8125, {{"sku", "ec2:m7i.large"}}),
        priced("control-plane", 32500, {{"sku", "ec2:m7i.xlarge"}}),
        priced("nlb", 1840),
        priced("nlb-lcu", 1262),
        priced("s3-storage", 1214),
        priced("s3-put", 199),
        priced("data-out", 180),
        priced("backups", 313),
    });
}

json azure_lines() {
    // The same roles in the same order under Azure's names, again with two compute lines that
    // differ by position. Disks carry a tier as their SKU instead of a quantity in GB.
    return json::array({
        priced("vm", 7015, {{"sku", "vm:Standard_D2s_v5"}}),
        priced("managed-disk", 4336, {{"sku", "disk:P10"}}),
        priced("vm", 25185, {{"sku", "vm:Standard_D2s_v5"}}),
        priced("safekeeper-disk", 6504, {{"sku", "disk:P15"}}),
        priced("pageserver", 8395, {{"sku", "vm:Standard_D2s_v5"}}),
        priced("control-plane", 33580, {{"sku", "vm:Standard_D4s_v5"}}),
        priced("load-balancer", 1825),
        priced("load-balancer-data", 140),
        priced("blob-storage", 1000),
        priced("blob-write", 10),
        priced("data-out", 180),
    });
}

json alternative(json lines) {
    return {{"shape", "c"}, {"lines", std::move(lines)}};
}

std::expected<std::vector<Step>, error::Error> plan_c(Provider cloud, std::uint64_t tenants,
                                                      json overrides = json::object(),
                                                      std::optional<json> lines = std::nullopt,
                                                      const std::optional<AzureScope>& scope = {}) {
    // The cloud alone fixes the region and, when no lines are passed, the default list. An empty
    // list is different from none: it would be handed on as it is.
    const bool aws = cloud == Provider::aws;
    return shape_c(cloud, "zizizoz-3fa2c1", aws ? "eu-west-1" : "westeurope",
                   alternative(lines ? *lines : (aws ? aws_lines() : azure_lines())), overrides,
                   scope, tenants, artifact);
}

const Step& by_id(const std::vector<Step>& steps, std::string_view id) {
    for (const auto& s : steps) {
        // The result points into the vector that was passed in, so the caller must keep that
        // vector alive while it uses the step.
        if (s.id == id) {
            return s;
        }
    }
    // A missing id fails the test without ending it. The static empty step gives the caller a
    // valid reference, so its next checks fail normally instead of reading a dangling one.
    ADD_FAILURE() << "no step " << id;
    static const Step none;
    return none;
}

// One line per step: id, kind and what it comes after; the readiness step's long after-list is
// checked on its own.
std::string outline(const std::vector<Step>& steps) {
    std::string out;
    for (const auto& s : steps) {
        const auto after = s.id == "estate-ready" ? std::string("(all before)")
                                                  : fmt::format("{}", fmt::join(s.after, ","));
        // A dollar sign marks a step with a cost line, "adopt" one that takes over an existing
        // resource. Both come after the list of prerequisites, so one changed property changes one
        // line of the expected text.
        out += fmt::format("{} {} [{}]{}{}\n", s.id, to_text(s.kind), after,
                           s.cost_line ? " $" : "", s.adopt ? " adopt" : "");
    }
    return out;
}

TEST(ShapeC, AwsStepListForOneTenant) {
    auto steps = plan_c(Provider::aws, 1);
    ASSERT_TRUE(steps) << steps.error().message();
    EXPECT_EQ(steps->size(), 35U);
    // The costs sit on one step for a group: safekeeper-1 and its disk carry those of the trio,
    // estate-instance-1 that of both instances. Marking the other members too would count the same
    // line again. The VPC and subnets are adopted, and the bucket has no network prerequisite.
    EXPECT_EQ(outline(*steps), R"(vpc vpc [] adopt
subnet-1 subnet [vpc] adopt
subnet-2 subnet [vpc] adopt
subnet-3 subnet [vpc] adopt
bucket bucket [] $
s3-endpoint s3-endpoint [vpc]
tenant-role iam-role [bucket]
tenant-profile instance-profile [tenant-role]
pageserver-role iam-role [bucket]
pageserver-profile instance-profile [pageserver-role]
safekeeper-sg security-group []
safekeeper-role iam-role [bucket]
safekeeper-profile instance-profile [safekeeper-role]
safekeeper-1 instance [safekeeper-sg,safekeeper-profile] $
safekeeper-1-data data-volume [] $
safekeeper-1-attach volume-attachment [safekeeper-1,safekeeper-1-data]
safekeeper-2 instance [safekeeper-sg,safekeeper-profile]
safekeeper-2-data data-volume []
safekeeper-2-attach volume-attachment [safekeeper-2,safekeeper-2-data]
safekeeper-3 instance [safekeeper-sg,safekeeper-profile]
safekeeper-3-data data-volume []
safekeeper-3-attach volume-attachment [safekeeper-3,safekeeper-3-data]
pageserver-sg security-group [vpc]
pageserver instance [pageserver-sg,pageserver-profile,bucket] $
estate-security-group security-group [vpc]
estate-directory-security-group security-group [estate-security-group,vpc]
estate-iam-role iam-role []
estate-instance-profile instance-profile [estate-iam-role]
estate-directory instance [estate-directory-security-group]
estate-instance-1 instance [estate-security-group,estate-instance-profile,estate-directory] $
estate-instance-2 instance [estate-security-group,estate-instance-profile,estate-directory]
pooled-endpoint elastic-ip [] $
pooled-endpoint-association address-association [pooled-endpoint,estate-instance-1]
estate-ready box-ready [(all before)]
tenant-1 tenant [estate-ready] $
)");
    const auto& ready = by_id(*steps, "estate-ready");
    // 35 steps less the readiness step and the one tenant leave 33: readiness waits for everything
    // before it. The tenant then needs just that one prerequisite.
    ASSERT_EQ(ready.after.size(), 33U);
    EXPECT_EQ(ready.after.front(), "vpc");
    EXPECT_EQ(ready.after.back(), "pooled-endpoint-association");
}

TEST(ShapeC, AzureStepListForOneTenant) {
    auto steps = plan_c(Provider::azure, 1);
    ASSERT_TRUE(steps) << steps.error().message();
    EXPECT_EQ(steps->size(), 31U);
    // Disks and network interfaces are steps of their own here and come before the machine that
    // uses them, while on AWS the volume is attached after its instance exists. The identities get
    // their container roles in separate grant steps.
    EXPECT_EQ(outline(*steps), R"(resource-group resource-group []
virtual-network virtual-network [resource-group]
network-security-group network-security-group [resource-group]
storage-account storage-account [resource-group] $
blob-container blob-container [storage-account]
private-endpoint private-endpoint [virtual-network,storage-account]
tenant-identity managed-identity [resource-group]
tenant-container-role role-assignment [tenant-identity,blob-container]
safekeeper-identity managed-identity [resource-group]
safekeeper-container-role role-assignment [safekeeper-identity,blob-container]
pageserver-identity managed-identity [resource-group]
pageserver-container-role role-assignment [pageserver-identity,blob-container]
estate-identity managed-identity [resource-group]
pooled-endpoint public-ip [resource-group] $
safekeeper-1-nic network-interface [virtual-network,network-security-group]
safekeeper-1-data data-disk [resource-group] $
safekeeper-1 virtual-machine [safekeeper-1-nic,safekeeper-1-data,safekeeper-identity] $
safekeeper-2-nic network-interface [virtual-network,network-security-group]
safekeeper-2-data data-disk [resource-group]
safekeeper-2 virtual-machine [safekeeper-2-nic,safekeeper-2-data,safekeeper-identity]
safekeeper-3-nic network-interface [virtual-network,network-security-group]
safekeeper-3-data data-disk [resource-group]
safekeeper-3 virtual-machine [safekeeper-3-nic,safekeeper-3-data,safekeeper-identity]
pageserver-nic network-interface [virtual-network,network-security-group]
pageserver virtual-machine [pageserver-nic,pageserver-identity] $
estate-instance-1-nic network-interface [virtual-network,network-security-group,pooled-endpoint]
estate-instance-1 virtual-machine [estate-instance-1-nic,estate-identity] $
estate-instance-2-nic network-interface [virtual-network,network-security-group]
estate-instance-2 virtual-machine [estate-instance-2-nic,estate-identity]
estate-ready vm-ready [(all before)]
tenant-1 tenant-vm [estate-ready] $
)");
    // 31 steps less readiness and the tenant.
    EXPECT_EQ(by_id(*steps, "estate-ready").after.size(), 29U);
    // Every step inside the group names it, but the group itself, the grants, the wait and the
    // tenants.
    for (const auto& s : *steps) {
        // The exceptions are spelled out so that the check runs both ways: a step that lost its
        // group fails, and so does one of these four kinds that gained one.
        const bool outside = s.id == "resource-group" || s.kind == Kind::role_assignment
                             || s.id == "estate-ready" || s.kind == Kind::tenant_vm;
        EXPECT_EQ(s.params.contains("resource_group"), !outside) << s.id;
    }
    // The single public address belongs to the first instance. On the second the key is present
    // and null, not absent.
    EXPECT_EQ(by_id(*steps, "estate-instance-1-nic").params["public_ip_id"], "${pooled-endpoint}");
    EXPECT_TRUE(by_id(*steps, "estate-instance-2-nic").params["public_ip_id"].is_null());
}

TEST(ShapeC, TenantsRotateOverTheZonesAndShareOnePrice) {
    struct Case {
        Provider cloud;
        std::size_t installation;
        std::vector<std::string> zones;
    };
    // installation counts the steps before the first tenant, so tenant i sits at that index plus
    // i. There are three zones, so the fourth tenant is back in the first: a, b, c, a, b.
    const std::vector<Case> cases = {
        {Provider::aws, 34, {"eu-west-1a", "eu-west-1b", "eu-west-1c", "eu-west-1a", "eu-west-1b"}},
        {Provider::azure, 30, {"1", "2", "3", "1", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(prices::to_text(c.cloud));
        const bool aws = c.cloud == Provider::aws;
        auto steps = plan_c(c.cloud, 5);
        ASSERT_TRUE(steps) << steps.error().message();
        // One step is added per tenant and nothing else grows with the count.
        ASSERT_EQ(steps->size(), c.installation + 5);
        for (std::size_t i = 0; i < 5; ++i) {
            const auto& t = (*steps)[c.installation + i];
            EXPECT_EQ(t.id, fmt::format("tenant-{}", i + 1));
            EXPECT_EQ(t.kind, aws ? Kind::tenant : Kind::tenant_vm);
            // Tenants wait for readiness and not for one another.
            EXPECT_EQ(t.after, std::vector<std::string>{"estate-ready"});
            EXPECT_EQ(t.params[aws ? "availability_zone" : "zone"], c.zones[i]);
            EXPECT_EQ(t.params["tenant_key"], fmt::format("t{}", i + 1));
            // The system key is the install id without its hyphen, while the estate key keeps it.
            EXPECT_EQ(t.params["system_key"], "zizizoz3fa2c1");
            EXPECT_EQ(t.params["estate_key"], "zizizoz-3fa2c1");
            // The first tenant's line already covers all five. The others still have a line, at
            // zero cents, so the sum over the steps stays right and the label says where the money
            // went.
            if (i > 0) {
                EXPECT_EQ(*t.cost_line, (json{{"label", "priced in tenant-1's line (x 5)"},
                                              {"monthly_cents", 0},
                                              {"resource", "tenant"}}));
            }
        }
        const auto& first = (*steps)[c.installation];
        EXPECT_EQ((*first.cost_line)["label"],
                  "the per-tenant lines x 5 (one tenant instance + one data volume + one pooler "
                  "entry each; MODELED, created through zizizoz tenant create)");
    }
}

TEST(ShapeC, AwsTenantParameters) {
    auto steps = plan_c(Provider::aws, 2, {{"idle_stop", 900}, {"pooled_port", 6500}});
    ASSERT_TRUE(steps) << steps.error().message();
    // The whole object is compared, so a new parameter has to be added here. The volume is the 128
    // GB of the disk line over 2 tenants, 64 each; the second tenant gets the second zone; and
    // idle_stop arrives under the name idle_stop_secs.
    EXPECT_EQ(by_id(*steps, "tenant-2").params,
              (json{{"availability_zone", "eu-west-1b"},
                    {"estate_address", "${pooled-endpoint.address}"},
                    {"estate_api_port", 7440},
                    {"estate_key", "zizizoz-3fa2c1"},
                    {"idle_stop_secs", 900},
                    {"ingress_cidr", "172.31.0.0/16"},
                    {"instance_sku", "m7i.large"},
                    {"modeled",
                     "one tenant instance + one data volume + one pooler entry: created by zizizoz "
                     "tenant create under [estate] placement = \"aws\" (its own journal mints the "
                     "tokens), never by a RunInstances of this engine"},
                    {"pooled_port", 6500},
                    {"region", "eu-west-1"},
                    {"system_key", "zizizoz3fa2c1"},
                    {"tenant_key", "t2"},
                    {"volume_gb", 64}}));
}

TEST(ShapeC, PerTenantCostLine) {
    struct Case {
        std::string name;
        json compute;
        std::optional<json> disk;
        std::int64_t cents;
        std::size_t lines;
    };
    // The tenant's cost is its compute line plus its disk line: 7000 + 800 = 7800. Cents that are
    // missing or not an integer count as 0 and do not stop the plan, so 12.5 with a disk of 800
    // gives 800.
    const std::vector<Case> cases = {
        {"compute and disk", priced("ec2-instance", 7000), priced("ebs-gp3", 800), 7800, 2},
        {"no disk line", priced("ec2-instance", 7000), std::nullopt, 7000, 1},
        {"cents not an integer",
         {{"resource", "ec2-instance"}, {"monthly_cents", 12.5}},
         priced("ebs-gp3", 800),
         800,
         2},
        {"cents missing", {{"resource", "ec2-instance"}}, std::nullopt, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json lines = json::array({c.compute});
        if (c.disk) {
            lines.push_back(*c.disk);
        }
        // These are the other lines the plan refuses to do without: the second compute line for
        // the trio, the pageserver and the control plane. At 1 cent each, any of them leaking into
        // the tenant's sum would show.
        for (const char* rest : {"ec2-instance", "pageserver", "control-plane"}) {
            lines.push_back(priced(rest, 1));
        }
        auto steps = plan_c(Provider::aws, 3, json::object(), lines);
        ASSERT_TRUE(steps) << steps.error().message();
        const auto& line = *by_id(*steps, "tenant-1").cost_line;
        EXPECT_EQ(line["monthly_cents"], c.cents);
        EXPECT_EQ(line["monthly_usd"], static_cast<double>(c.cents) / 100.0);
        // The equality above would also accept an integer, so the type has its own check.
        EXPECT_TRUE(line["monthly_usd"].is_number_float());
        EXPECT_EQ(line["resource"], "tenant");
        ASSERT_EQ(line["lines"].size(), c.lines);
        // The lines behind the sum are kept unchanged, even one whose cents could not be used.
        EXPECT_EQ(line["lines"][0], c.compute);
    }
}

TEST(ShapeC, RefusalsInOrder) {
    // Each row takes one more line away: the first missing one is the one refused.
    struct Case {
        std::vector<std::string> drop;
        std::string message;
    };
    // Since the drops pile up, the message shows which check runs first. With the control plane
    // and the pageserver both gone the pageserver is reported; with all four gone the tenant's
    // compute line is. The checks thus run tenant, safekeeper, pageserver, control plane.
    const std::vector<Case> cases = {
        {{"control-plane"}, "alternative (c) has no control-plane line"},
        {{"control-plane", "pageserver"}, "alternative (c) has no pageserver line (plan row A1b)"},
        {{"control-plane", "pageserver", "second compute"},
         "alternative (c) has no safekeeper ec2-instance line (the trio of three)"},
        {{"control-plane", "pageserver", "second compute", "first compute"},
         "alternative (c) has no per-tenant ec2-instance line to size the tenant instances from"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        json lines = json::array();
        bool first_compute = true;
        for (const auto& line : aws_lines()) {
            std::string name = line["resource"];
            // Both compute lines have the same resource name, so they are renamed by position here
            // to let a case drop one of them.
            if (name == "ec2-instance") {
                name = first_compute ? "first compute" : "second compute";
                first_compute = false;
            }
            if (std::find(c.drop.begin(), c.drop.end(), name) == c.drop.end()) {
                lines.push_back(line);
            }
        }
        auto steps = plan_c(Provider::aws, 1, json::object(), lines);
        ASSERT_FALSE(steps);
        EXPECT_EQ(steps.error().message(),
                  fmt::format("alternatives/v1 is not valid: {}", c.message));
    }
    // No lines at all, or lines of another type, is the first refusal; on Azure the names differ.
    for (const json& alt : {json{{"shape", "c"}}, json{{"shape", "c"}, {"lines", "none"}}}) {
        auto steps = shape_c(Provider::azure, "zizizoz-3fa2c1", "westeurope", alt, json::object(),
                             std::nullopt, 1, artifact);
        ASSERT_FALSE(steps);
        EXPECT_EQ(steps.error().message(),
                  "alternatives/v1 is not valid: alternative (c) has no per-tenant vm line to size "
                  "the tenant instances from");
    }
    // A line no step builds is refused only after every other check passed.
    auto extra = aws_lines();
    // A priced line that no step accounts for would make the plan cost less than the advice, so it
    // is refused by name.
    extra.push_back(priced("bastion-of-sorts", 5));
    auto leftover = plan_c(Provider::aws, 1, json::object(), extra);
    ASSERT_FALSE(leftover);
    EXPECT_NE(leftover.error().message().find("bastion-of-sorts"), std::string::npos)
        << leftover.error().message();
    auto both = extra;
    // Removing a needed line while the extra one is still there shows the order: the missing line
    // is reported, not the leftover.
    both.erase(5); // the control-plane line
    auto first = plan_c(Provider::aws, 1, json::object(), both);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(),
              "alternatives/v1 is not valid: alternative (c) has no control-plane line");
}

TEST(ShapeC, PortOverridesAbove16BitsAreRefused) {
    for (const char* key : {"pooled_port", "tenant_port"}) {
        for (auto cloud : {Provider::aws, Provider::azure}) {
            // 65536 is the first value that does not fit 16 bits. Refusing it keeps it from being
            // cut down to port 0.
            auto steps = plan_c(cloud, 1, {{key, 65536}});
            ASSERT_FALSE(steps) << key;
            EXPECT_EQ(steps.error().message(),
                      fmt::format("choice/v1 is not valid: override {}=65536 is above 65535, the "
                                  "highest port; nothing was planned",
                                  key));
        }
    }
    // The limit itself is accepted and reaches the tenant unchanged.
    auto highest = plan_c(Provider::aws, 1, {{"pooled_port", 65535}});
    ASSERT_TRUE(highest) << highest.error().message();
    EXPECT_EQ(by_id(*highest, "tenant-1").params["pooled_port"], 65535);
}

TEST(ShapeC, SizesFromTheLines) {
    struct Case {
        std::string name;
        std::uint64_t tenants;
        // The quantities are JSON values and not numbers, so that a fraction, a text and a null
        // can be tried.
        json tenant_disk_quantity;
        json trio_disk_quantity;
        std::uint64_t volume;
        std::uint64_t trio_disk;
    };
    // A tenant gets its part of the disk line but at least 8 GB: 100 / 20 = 5 is raised to 8, 100
    // / 5 stays 20. The trio splits its line in three with a floor of 100: 600 gives 200, 200
    // would give about 67 and is raised. Anything but a whole number is treated as no quantity and
    // gives the floor.
    const std::vector<Case> cases = {
        {"100 GB over 20 tenants is raised to 8", 20, 100, 600, 8, 200},
        {"100 GB over 5 tenants", 5, 100, 200, 20, 100},
        {"a fraction is no quantity", 5, 150.5, 150.5, 8, 100},
        {"a text is no quantity", 1, "100", nullptr, 8, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = aws_lines();
        lines[1]["quantity"] = c.tenant_disk_quantity;
        lines[3]["quantity"] = c.trio_disk_quantity;
        auto steps = plan_c(Provider::aws, c.tenants, json::object(), lines);
        ASSERT_TRUE(steps) << steps.error().message();
        EXPECT_EQ(by_id(*steps, "tenant-1").params["volume_gb"], c.volume);
        // The three members must have disks of the same size.
        for (const char* disk : {"safekeeper-1-data", "safekeeper-2-data", "safekeeper-3-data"}) {
            EXPECT_EQ(by_id(*steps, disk).params["size_gb"], c.trio_disk);
        }
    }
    // Azure reads the disk tiers: P10 is 128 GiB, P15 256 GiB.
    auto azure = plan_c(Provider::azure, 3);
    ASSERT_TRUE(azure) << azure.error().message();
    // A tier is the size of one disk, so it is not divided by the three tenants as a quantity in
    // GB would be.
    EXPECT_EQ(by_id(*azure, "tenant-3").params["volume_gb"], 128);
    EXPECT_EQ(by_id(*azure, "safekeeper-2-data").params["size_gb"], 256);
}

TEST(ShapeC, MachineTypesFromLinesAndOverrides) {
    auto lines = aws_lines();
    // This is the control-plane line, and both estate instances follow it.
    lines[5]["sku"] = "ec2:m7i.2xlarge";
    auto from_lines = plan_c(Provider::aws, 1, json::object(), lines);
    ASSERT_TRUE(from_lines) << from_lines.error().message();
    EXPECT_EQ(by_id(*from_lines, "estate-instance-1").params["sku"], "m7i.2xlarge");
    EXPECT_EQ(by_id(*from_lines, "estate-instance-2").params["sku"], "m7i.2xlarge");
    // No line prices the directory host, so its type is a built-in default until an override names
    // another.
    EXPECT_EQ(by_id(*from_lines, "estate-directory").params["sku"], "t3.small");
    EXPECT_EQ(by_id(*from_lines, "safekeeper-3").params["sku"], "m6i.large");
    EXPECT_EQ(by_id(*from_lines, "pageserver").params["sku"], "m7i.large");

    // Overrides win; one of the wrong JSON type is ignored.
    auto overridden = plan_c(Provider::aws, 1,
                             {{"estate_sku", "m7i.4xlarge"},
                              {"directory_sku", "t3.medium"},
                              {"safekeeper_sku", "c7i.large"},
                              {"instance_sku", 5},
                              {"pooled_port", "6500"}},
                             lines);
    ASSERT_TRUE(overridden) << overridden.error().message();
    EXPECT_EQ(by_id(*overridden, "estate-instance-1").params["sku"], "m7i.4xlarge");
    EXPECT_EQ(by_id(*overridden, "estate-directory").params["sku"], "t3.medium");
    EXPECT_EQ(by_id(*overridden, "safekeeper-1").params["sku"], "c7i.large");
    EXPECT_EQ(by_id(*overridden, "tenant-1").params["instance_sku"], "m7i.large");
    EXPECT_EQ(by_id(*overridden, "tenant-1").params["pooled_port"], 6432);

    // Swapping the two compute lines swaps what they size.
    std::swap(lines[0], lines[2]);
    auto swapped = plan_c(Provider::aws, 1, json::object(), lines);
    ASSERT_TRUE(swapped) << swapped.error().message();
    EXPECT_EQ(by_id(*swapped, "tenant-1").params["instance_sku"], "m6i.large");
    EXPECT_EQ(by_id(*swapped, "safekeeper-1").params["sku"], "m7i.large");
    EXPECT_EQ((*by_id(*swapped, "safekeeper-1").cost_line)["monthly_cents"], 7000);
}

TEST(ShapeC, AwsEstateParameters) {
    // The two ranges are kept apart on purpose: allowed_cidr opens the estate's public port to
    // clients, estate_cidr is the internal range used for the VPC, the pageserver and the
    // safekeepers.
    auto steps = plan_c(Provider::aws, 1,
                        {{"allowed_cidr", "203.0.113.0/24"},
                         {"estate_cidr", "10.9.0.0/16"},
                         {"zizizoz_binary_url", "https://bin.example.test/zizizoz"},
                         {"zizizoz_binary_sha256", std::string(64, 'c')},
                         {"noncurrent_days", 30}});
    ASSERT_TRUE(steps) << steps.error().message();
    const auto& s = *steps;
    EXPECT_EQ(by_id(s, "vpc").params["cidr_assumed"], "10.9.0.0/16");
    // The VPC is taken over and not created: the block names the account's default one and marks
    // it as standing. The subnets do the same, one per zone.
    EXPECT_EQ(*by_id(s, "vpc").adopt, (json{{"from_env", "the account's default VPC"},
                                            {"provider_id", "default"},
                                            {"standing", true}}));
    EXPECT_EQ((*by_id(s, "subnet-3").adopt)["provider_id"], "default:eu-west-1c");
    // The bucket name is a prefix plus the install id, and the id starts with the same word, hence
    // the repetition. The id alone is the prefix inside the bucket, and the safekeepers' remote
    // below joins the two.
    EXPECT_EQ(by_id(s, "bucket").params, (json{{"block_public_access", true},
                                               {"encryption", "AES256"},
                                               {"name", "zizizoz-zizizoz-3fa2c1"},
                                               {"noncurrent_days", 30},
                                               {"prefix", "zizizoz-3fa2c1"},
                                               {"region", "eu-west-1"},
                                               {"request_metrics_id", "dizazuzaviru"},
                                               {"versioning", true}}));
    EXPECT_EQ(by_id(s, "pageserver-role").params["name"], "zizizoz-3fa2c1-pageserver");
    // The profile refers to its role by step id, which is why the role must come earlier in the
    // list.
    EXPECT_EQ(by_id(s, "tenant-profile").params["role_name"], "${tenant-role}");
    EXPECT_EQ(by_id(s, "pageserver-sg").params["ingress"][1]["cidr"], "10.9.0.0/16");
    EXPECT_EQ(by_id(s, "safekeeper-sg").params["ingress"][0]["cidr"], "10.9.0.0/16");

    // The estate's hosts get the executable laid over the release; the safekeepers and the
    // pageserver run the plan's release as it stands.
    const json member_vars = {{"api_port", 7440},
                              {"binary_sha256", std::string(64, 'c')},
                              {"binary_url", "https://bin.example.test/zizizoz"},
                              {"directory", "${estate-directory.private-address}"},
                              {"directory_port", 5432},
                              {"estate", "zizizoz-3fa2c1"},
                              {"lease_term_ms", 15000},
                              {"member", "2"},
                              {"password_secret", "estate_password"},
                              {"pooled_port", "6432"},
                              {"region", "eu-west-1"},
                              {"sha256", artifact.sha256},
                              {"url", artifact.url},
                              {"version", artifact.version}};
    // Values for the boot script: the pooled port and the member number are texts here, although
    // the tenant's pooled_port is a number. The directory's address is a reference, because it is
    // known once that host exists.
    EXPECT_EQ(by_id(s, "estate-instance-2").params["user_data_vars"], member_vars);
    EXPECT_EQ(by_id(s, "estate-instance-2").params["availability_zone"], "eu-west-1b");
    // The directory goes to the third zone, away from the second instance in the second.
    EXPECT_EQ(by_id(s, "estate-directory").params["availability_zone"], "eu-west-1c");
    EXPECT_EQ(by_id(s, "estate-security-group").params["ingress"][0]["cidr"], "203.0.113.0/24");
    // id is a number here, unlike the estate's member. The zone follows it, 2 giving eu-west-1b.
    EXPECT_EQ(by_id(s, "safekeeper-2").params["user_data_vars"],
              (json{{"id", 2},
                    {"region", "eu-west-1"},
                    {"remote", "s3://zizizoz-zizizoz-3fa2c1/zizizoz-3fa2c1"},
                    {"sha256", artifact.sha256},
                    {"url", artifact.url},
                    {"version", artifact.version},
                    {"zone", "eu-west-1b"}}));
    EXPECT_EQ(by_id(s, "pageserver").params["user_data_vars"],
              (json{{"bucket", "zizizoz-zizizoz-3fa2c1"},
                    {"prefix", "zizizoz-3fa2c1"},
                    {"region", "eu-west-1"},
                    {"sha256", artifact.sha256},
                    {"url", artifact.url},
                    {"version", artifact.version}}));
    // The whole parameter object is searched as text, so the override URL is noticed wherever it
    // might turn up, nested values included.
    for (const auto& step : s) {
        if (step.id.starts_with("safekeeper") || step.id == "pageserver") {
            EXPECT_EQ(step.params.dump().find("bin.example.test"), std::string::npos) << step.id;
        }
    }
}

TEST(ShapeC, AzureIgnoresTheAwsOverridesAndAdoptsTheScope) {
    auto plain = plan_c(Provider::azure, 2);
    auto aws_only = plan_c(Provider::azure, 2,
                           {{"estate_cidr", "10.9.0.0/16"},
                            {"directory_sku", "t3.medium"},
                            {"zizizoz_binary_url", "https://bin.example.test/zizizoz"},
                            {"zizizoz_binary_sha256", std::string(64, 'c')}});
    ASSERT_TRUE(plain && aws_only);
    // Comparing the full step lists shows that the four overrides have no effect at all on Azure,
    // not merely that the checked fields are equal.
    EXPECT_EQ(*plain, *aws_only);
    EXPECT_EQ(by_id(*plain, "resource-group").params,
              (json{{"location", "westeurope"}, {"name", "zizizoz-3fa2c1-rg"}}));
    // get<bool>() throws if the value is not a boolean, so a missing or null key fails too.
    EXPECT_FALSE(by_id(*plain, "storage-account").params["versioning"].get<bool>());
    EXPECT_EQ(by_id(*plain, "estate-instance-1").params["user_data_vars"]["pooled_port"], "6432");
    EXPECT_EQ(by_id(*plain, "network-security-group").params["ingress"][0]["port"], 6432);

    // Without a scope the group is named after the install id with "-rg" and created. With one,
    // its name comes from the scope, and the step records where it was adopted from.
    const AzureScope scope{"sub-1", "rg-ops"};
    auto scoped = plan_c(Provider::azure, 1, json::object(), std::nullopt, scope);
    ASSERT_TRUE(scoped) << scoped.error().message();
    const auto& group = by_id(*scoped, "resource-group");
    EXPECT_EQ(group.params["name"], "rg-ops");
    EXPECT_EQ(group.params["adopted_from_env"], "AZURE_RESOURCE_GROUP");
    EXPECT_EQ(*group.adopt, scope.adopt_block());
}

TEST(SafekeeperTrio, ZoneCheck) {
    struct Case {
        std::string region;
        std::vector<std::string> zones;
        std::optional<std::string> fault;
    };
    // The result is the first fault found, or nothing when the trio is valid. The count is looked
    // at before the names. In the row with both a repeated zone and one from another region, the
    // repeat is what gets reported.
    const std::vector<Case> cases = {
        {"us-east-1", {"us-east-1a", "us-east-1b", "us-east-1c"}, std::nullopt},
        {"eu-west-1",
         {"us-east-1a", "us-east-1b", "us-east-1c"},
         R"(zone "us-east-1a" is not a zone of region "eu-west-1")"},
        {"us-east-1",
         {"us-east-1a", "us-east-1b", "us-east-1a"},
         R"(zone "us-east-1a" is named twice: two members in one zone is not zone diversity (§12a.2))"},
        {"us-east-1",
         {"us-east-1a", "us-east-1a", "eu-west-1a"},
         R"(zone "us-east-1a" is named twice: two members in one zone is not zone diversity (§12a.2))"},
        {"us-east-1",
         {"us-east-1a", "us-east-1b"},
         "a safekeeper trio is 3 members in 3 zones, and 2 zone(s) were given (us-east-1a, "
         "us-east-1b)"},
        {"us-east-1",
         {"us-east-1a", "us-east-1b", "us-east-1c", "us-east-1d"},
         "a safekeeper trio is 3 members in 3 zones, and 4 zone(s) were given (us-east-1a, "
         "us-east-1b, us-east-1c, us-east-1d)"},
    };
    for (const auto& c : cases) {
        // check() needs just the region and the zones; the other members keep their defaults.
        SafekeeperTrio trio;
        trio.region = c.region;
        trio.zones = c.zones;
        EXPECT_EQ(trio.check(), c.fault) << fmt::format("{}", fmt::join(c.zones, " "));
    }
}

TEST(SafekeeperTrio, StepsWithAndWithoutABucket) {
    // The spaces around the remote are deliberate: they are trimmed to find the bucket "lake", but
    // the boot script receives the text exactly as given.
    SafekeeperTrio trio{"zizizoz-3fa2c1",    "zizizoz-3fa2c1",
                        "us-east-1",         {"us-east-1a", "us-east-1b", "us-east-1c"},
                        "172.31.0.0/16",     "m6i.large",
                        "  s3://lake/wal  ", 200};
    auto with = safekeeper_trio(trio);
    // One security group, a role, a profile, and three steps for each of three members: instance,
    // data volume, attachment. That fixes the indexes below: 1 is the role, 3 the first instance,
    // 5 its attachment.
    ASSERT_EQ(with.size(), 12U);
    EXPECT_EQ(with[1].id, "safekeeper-role");
    EXPECT_EQ(with[1].params["bucket"], "lake");
    EXPECT_EQ(with[3].params["instance_profile"], "${safekeeper-profile}");
    EXPECT_EQ(with[3].params["user_data_vars"]["remote"], "  s3://lake/wal  ");
    EXPECT_EQ(with[5].params, (json{{"device", "/dev/sdf"},
                                    {"instance_id", "${safekeeper-1}"},
                                    {"volume_id", "${safekeeper-1-data}"}}));
    // Neither remote names an S3 bucket: the first has an empty name, the second another scheme.
    // There is nothing to grant access to, so role and profile are left out and 12 steps become
    // 10.
    for (const char* remote : {"s3:///wal", "azure://acct/zizizoz/x"}) {
        trio.wal_remote = remote;
        auto without = safekeeper_trio(trio);
        ASSERT_EQ(without.size(), 10U) << remote;
        std::vector<std::string> ids;
        for (const auto& s : without) {
            ids.push_back(s.id);
            if (s.kind == Kind::instance) {
                // The instances must not refer to the profile that was left out, either as a
                // parameter or as a prerequisite, or they would wait for a step that does not
                // exist.
                EXPECT_TRUE(s.params["instance_profile"].is_null());
                EXPECT_EQ(s.after, std::vector<std::string>{"safekeeper-sg"});
            }
        }
        EXPECT_EQ(fmt::format("{}", fmt::join(ids, " ")),
                  "safekeeper-sg safekeeper-1 safekeeper-1-data safekeeper-1-attach safekeeper-2 "
                  "safekeeper-2-data safekeeper-2-attach safekeeper-3 safekeeper-3-data "
                  "safekeeper-3-attach");
    }
}

TEST(SafekeeperTrio, MemberNumbersOfStepIds) {
    struct Case {
        std::string id;
        std::optional<std::uint64_t> of_step;
        std::optional<std::uint64_t> member;
    };
    // The first function accepts any step that belongs to a member, the second just the member's
    // instance, so "-data" and "-attach" have a number in one column alone. Members run from 1 to
    // 3, and a leading plus sign is read. The long number is 2^64 + 1, which would wrap round to 1
    // if overflow went unnoticed.
    const std::vector<Case> cases = {
        {"safekeeper-2", 2, 2},
        {"safekeeper-2-data", 2, std::nullopt},
        {"safekeeper-3-attach", 3, std::nullopt},
        {"safekeeper-+1", 1, 1},
        {"safekeeper-sg", std::nullopt, std::nullopt},
        {"safekeeper-role", std::nullopt, std::nullopt},
        {"safekeeper-0", std::nullopt, std::nullopt},
        {"safekeeper-4", std::nullopt, std::nullopt},
        {"safekeeper-18446744073709551617", std::nullopt, std::nullopt},
        {"safekeeper-", std::nullopt, std::nullopt},
        {"tenant-1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trio_member_of_step(c.id), c.of_step) << c.id;
        EXPECT_EQ(safekeeper_member_of(c.id), c.member) << c.id;
    }
}

TEST(Estate, InstancesAndPolicy) {
    EstatePlacement p;
    p.install_id = "zizizoz-3fa2c1";
    p.estate = "zizizoz-3fa2c1";
    p.zones = {"eu-west-1a", "eu-west-1b", "eu-west-1c"};
    p.allowed_cidr = "0.0.0.0/0";
    p.estate_sku = "m7i.xlarge";
    p.directory_sku = "t3.small";
    p.artifact = artifact;
    p.region = "eu-west-1";
    p.pooled_port = 6432;
    auto steps = estate_instances(p);
    // The order is fixed: two security groups, role, profile, directory, then the two instances.
    // The checks below go by these indexes.
    ASSERT_EQ(steps.size(), 7U);
    // Three rules, since a pooled port is set. The peer rule names the group itself as its source,
    // so the instances reach each other without any address being listed.
    EXPECT_EQ(steps[0].params["ingress"].size(), 3U);
    EXPECT_EQ(steps[0].params["ingress"][1], (json{{"name", "estate-peer"},
                                                   {"port", 7440},
                                                   {"protocol", "tcp"},
                                                   {"source_group", "self"}}));
    // The directory accepts connections from the estate's group and from no address range.
    EXPECT_EQ(steps[1].params["ingress"],
              json::array({{{"name", "estate-directory"},
                            {"port", 5432},
                            {"protocol", "tcp"},
                            {"source_group", "${estate-security-group}"}}}));
    // The five actions of the first policy statement plus the one of the second.
    EXPECT_EQ(steps[2].params["actions"].size(), 6U);
    const auto policy = estate_policy("zizizoz-3fa2c1");
    EXPECT_EQ(steps[2].params["policy"], policy);
    EXPECT_EQ(policy["Statement"][0]["Action"].size(), 5U);
    // The first statement applies only to resources tagged with this estate, which keeps one
    // estate from acting on another's machines. The describe calls stand apart in a second
    // statement.
    EXPECT_EQ(policy["Statement"][0]["Condition"],
              (json{{"StringEquals", {{"aws:ResourceTag/zizizoz:estate", "zizizoz-3fa2c1"}}}}));
    EXPECT_EQ(policy["Statement"][1]["Action"], json::array({"ec2:Describe*"}));
    // The directory calls no cloud API through a role, and here the key is absent, not null as in
    // the trio without a bucket.
    EXPECT_FALSE(steps[4].params.contains("instance_profile"));
    EXPECT_EQ(steps[4].params["root_volume_gb"], 16);
    EXPECT_EQ(steps[4].params["user_data_vars"], (json{{"estate", "zizizoz-3fa2c1"},
                                                       {"password_secret", "estate_password"},
                                                       {"port", 5432}}));
    EXPECT_EQ(steps[5].params["root_volume_gb"], 32);
    EXPECT_EQ(steps[5].params["instance_profile"], "${estate-instance-profile}");

    // Without a pooled port the group has two rules and the members an empty port; a tail adds
    // its three variables.
    p.pooled_port.reset();
    p.tail = {"https://tail.example.test/t", std::string(64, 'd')};
    // The steps are built again, because they do not follow later changes to the placement.
    steps = estate_instances(p);
    EXPECT_EQ(steps[0].params["ingress"].size(), 2U);
    const auto& vars = steps[6].params["user_data_vars"];
    EXPECT_EQ(vars["pooled_port"], "");
    // The tail flag and its URL appear once a tail is set, and the member number is unaffected by
    // it.
    EXPECT_EQ(vars["tail"], true);
    EXPECT_EQ(vars["tail_binary_url"], "https://tail.example.test/t");
    EXPECT_EQ(vars["member"], "2");
}

TEST(Estate, RoleTags) {
    struct Case {
        std::string id;
        Tags tags;
    };
    const std::string e = "zizizoz-3fa2c1";
    // Most rows differ in the role alone, so the estate tag is written once here.
    const auto role = [&](std::string r) {
        return Tags{{"zizizoz:estate", e}, {"zizizoz:role", std::move(r)}};
    };
    // The tags are taken by value, so adding one leaves the caller's set unchanged.
    const auto with = [](Tags t, std::string key, std::string value) {
        t.emplace(std::move(key), std::move(value));
        return t;
    };
    // The tags follow from the id alone. A member number is added just for the instance of a known
    // member: safekeeper-2 has one, safekeeper-2-data does not. Numbers out of range, such as
    // estate-instance-3 or safekeeper-4, keep the role but get no member tag. The VPC, the tenants
    // and an empty id get no tags.
    const std::vector<Case> cases = {
        {"estate-directory-security-group", role("estate-directory")},
        {"estate-directory", role("estate-directory")},
        {"estate-security-group", role("estate")},
        {"estate-iam-role", role("estate")},
        {"estate-instance-profile", role("estate")},
        {"estate-ready", role("estate")},
        {"estate-instance-1", with(role("estate"), "zizizoz:estate_member", "1")},
        {"estate-instance-2", with(role("estate"), "zizizoz:estate_member", "2")},
        {"estate-instance-3", role("estate")},
        {"pooled-endpoint", role("estate")},
        {"pooled-endpoint-association", role("estate")},
        {"safekeeper-2", with(role("safekeeper"), "zizizoz:safekeeper_id", "2")},
        {"safekeeper-2-data", role("safekeeper")},
        {"safekeeper-2-attach", role("safekeeper")},
        {"safekeeper-sg", role("safekeeper")},
        {"safekeeper-role", role("safekeeper")},
        {"safekeeper-4", role("safekeeper")},
        {"pageserver", role("pageserver")},
        {"pageserver-sg", role("pageserver")},
        {"vpc", {}},
        {"tenant-1", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c_role_tags(e, c.id), c.tags) << c.id;
    }
}

} // namespace
} // namespace dizazuzaviru::apply::resources::shape_c_test
