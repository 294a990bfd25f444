/*
 * Fixes the list of things to be priced for each cloud: which entries a shape needs, in what
 * order, and the exact price query behind each one. The catalogue functions return lists of
 * SkuSpec; the tests reduce them to keys to compare order and completeness, then look single
 * entries up by key to compare their queries field by field. An entry's query is a variant,
 * holding a Query for AWS and an AzureFilter for Azure, and its alternative is checked before it
 * is taken out. Further tests cover the DNS entries an overlay adds and the newer machine that may
 * stand in for an older one.
 */
#include "pricing/skus.hpp"

#include <gtest/gtest.h>
#include <set>

namespace dizazuzaviru::skus::skus_test {
namespace {

using prices::Provider;

// Keeps order and duplicates, so that comparing the result catches an entry that moved or appears
// twice.
std::vector<std::string> keys_of(const std::vector<SkuSpec>& specs) {
    std::vector<std::string> keys;
    for (const auto& spec : specs) {
        keys.push_back(spec.key);
    }
    return keys;
}

// Everything from index `from` on. It must not exceed the number of keys, because the start
// iterator is not checked.
std::vector<std::string> tail(std::vector<std::string> keys, std::size_t from) {
    return {keys.begin() + static_cast<std::ptrdiff_t>(from), keys.end()};
}

// The result refers into `specs`, so callers keep the list in a variable that outlives it; a
// temporary list would leave the reference dangling. A missing key fails the test and gives a
// static empty entry, which keeps the reference valid.
const SkuSpec& find(const std::vector<SkuSpec>& specs, std::string_view key) {
    for (const auto& spec : specs) {
        if (spec.key == key) {
            return spec;
        }
    }
    ADD_FAILURE() << "no " << key;
    static const SkuSpec none;
    return none;
}

TEST(AwsCatalogue, ListsEveryShapeInOrder) {
    const auto a = keys_of(skus_for(Provider::aws, Shape::a));
    const auto b = keys_of(skus_for(Provider::aws, Shape::b));
    const auto c = keys_of(skus_for(Provider::aws, Shape::c));
    // 22 instances, then the five shared entries and the snapshot. The size is asserted first
    // because the lines below index into the list.
    ASSERT_EQ(a.size(), 28u);
    EXPECT_EQ(a.front(), "ec2:m7i.large");
    // The first family fills places 0 to 4 by growing size and the next begins at 5; this is the
    // order by family that Azure's list does not follow.
    EXPECT_EQ(a[4], "ec2:m7i.8xlarge");
    EXPECT_EQ(a[5], "ec2:m6i.large");
    EXPECT_EQ(a[19], "ec2:r6i.8xlarge");
    EXPECT_EQ(a[21], "ec2:t3.xlarge");
    const std::vector<std::string> shared = {"ebs:gp3:storage", "ebs:gp3:iops",
                                             "ebs:gp3:throughput", "eip", "transfer:out"};
    auto shape_a = shared;
    shape_a.push_back("ebs:snapshot");
    EXPECT_EQ(tail(a, 22), shape_a);
    auto shape_b = shared;
    shape_b.insert(shape_b.end(),
                   {"s3:standard:storage", "s3:put", "transfer:inter-region", "s3:get"});
    EXPECT_EQ(tail(b, 22), shape_b);
    // Shape c is shape b with the load balancer's two entries at the end, so it is built from b's
    // expected tail.
    auto shape_c = shape_b;
    shape_c.insert(shape_c.end(), {"nlb", "nlb-lcu"});
    EXPECT_EQ(tail(c, 22), shape_c);

    const auto all = keys_of(all_skus(Provider::aws));
    ASSERT_EQ(all.size(), 34u);
    // The full list holds each entry once, in the order the shapes a, b and c first bring it in:
    // 22 instances + 5 shared + 1 snapshot + 4 from b + 2 from c = 34.
    auto union_tail = shape_a;
    union_tail.insert(union_tail.end(), {"s3:standard:storage", "s3:put", "transfer:inter-region",
                                         "s3:get", "nlb", "nlb-lcu"});
    EXPECT_EQ(tail(all, 22), union_tail);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 34u);
}

TEST(AwsCatalogue, CarriesTheExactQueries) {
    const auto all = all_skus(Provider::aws);
    for (const auto& spec : all) {
        EXPECT_EQ(spec.provider, Provider::aws) << spec.key;
        // std::get throws on the wrong alternative, so a wrong one has to stop the test here.
        ASSERT_TRUE(std::holds_alternative<Query>(spec.query)) << spec.key;
        // Compares the flag with membership in the set, which catches both a missing flag and one
        // set on any other entry.
        EXPECT_EQ(spec.skip_free, spec.key == "ebs:gp3:iops" || spec.key == "ebs:gp3:throughput"
                                      || spec.key == "transfer:out")
            << spec.key;
    }
    const auto& m7i = find(all, "ec2:m7i.large");
    EXPECT_EQ(m7i.label, "EC2 m7i.large");
    EXPECT_EQ(m7i.kind, SkuKind::Instance);
    // The members are given by position: service code, exact filters, suffix filters, the field
    // naming the region, the field naming a second region, and whether any location will do. A
    // member added in the middle of Query shifts them all.
    const Query instance{"AmazonEC2",
                         {{"instanceType", "m7i.large"},
                          {"operatingSystem", "Linux"},
                          {"tenancy", "Shared"},
                          {"preInstalledSw", "NA"},
                          {"capacitystatus", "Used"}},
                         {},
                         "location",
                         std::nullopt,
                         false};
    EXPECT_EQ(std::get<Query>(m7i.query), instance);

    const auto& transfer = find(all, "transfer:inter-region");
    // The only query compared here that names two regions, one for each end of the transfer.
    const Query inter{"AWSDataTransfer",
                      {{"transferType", "InterRegion Outbound"}},
                      {},
                      "fromLocation",
                      "toLocation",
                      false};
    EXPECT_EQ(std::get<Query>(transfer.query), inter);
    EXPECT_EQ(transfer.label, "inter-region data transfer (cross-region copy)");

    const auto& lcu = find(all, "nlb-lcu");
    // The usage type stands among the suffixes, not the exact filters, because AWS can put a
    // region code in front of it, as in "EUW2-LCUUsage"; an exact match would miss those regions.
    const Query capacity{"AWSELB",
                         {{"productFamily", "Load Balancer-Network"},
                          {"operation", "LoadBalancing:Network"},
                          {"group", "ELB:Balancing"},
                          {"groupDescription", "Used Network Load Balancer capacity units-hr"}},
                         {{"usagetype", "LCUUsage"}},
                         "location",
                         std::nullopt,
                         false};
    EXPECT_EQ(std::get<Query>(lcu.query), capacity);
    EXPECT_EQ(lcu.kind, SkuKind::LoadBalancer);

    const auto& eip = find(all, "eip");
    EXPECT_EQ(std::get<Query>(eip.query).suffixes,
              (std::vector<aws_price::Filter>{{"usagetype", "PublicIPv4:InUseAddress"}}));
    EXPECT_EQ(std::get<Query>(eip.query).service_code, "AmazonVPC");
    EXPECT_EQ(find(all, "s3:put").label, "S3 PUT, COPY, POST, LIST requests");
    EXPECT_EQ(find(all, "ebs:snapshot").kind, SkuKind::Snapshot);
}

TEST(AzureCatalogue, ListsEveryShapeInOrder) {
    const auto a = keys_of(skus_for(Provider::azure, Shape::a));
    const auto c = keys_of(skus_for(Provider::azure, Shape::c));
    ASSERT_EQ(a.size(), 26u);
    // Ordered by size first and family second: the three 2-core machines, then the three 4-core
    // ones, up to 16, with the B series last.
    const std::vector<std::string> vms = {
        "vm:Standard_D2s_v5",  "vm:Standard_D2as_v5", "vm:Standard_E2s_v5",   "vm:Standard_D4s_v5",
        "vm:Standard_D4as_v5", "vm:Standard_E4s_v5",  "vm:Standard_D8s_v5",   "vm:Standard_D8as_v5",
        "vm:Standard_E8s_v5",  "vm:Standard_D16s_v5", "vm:Standard_D16as_v5", "vm:Standard_E16s_v5",
        "vm:Standard_B2ms",    "vm:Standard_B4ms"};
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 14), vms);
    // The nine disks fill places 14 to 22, so the entries that differ between shapes start at 14 +
    // 9 = 23.
    EXPECT_EQ(a[14], "disk:P10");
    EXPECT_EQ(a[22], "disk:P80");
    EXPECT_EQ(tail(a, 23),
              (std::vector<std::string>{"ip:standard", "transfer:out", "snapshot:lrs"}));
    EXPECT_EQ(tail(c, 23),
              (std::vector<std::string>{"ip:standard", "transfer:out", "transfer:inter-region",
                                        "blob:hot:storage", "blob:hot:write", "blob:hot:read",
                                        "load-balancer", "load-balancer:data"}));
    const auto all = keys_of(all_skus(Provider::azure));
    ASSERT_EQ(all.size(), 32u);
    EXPECT_EQ(tail(all, 23), (std::vector<std::string>{
                                 "ip:standard", "transfer:out", "snapshot:lrs",
                                 "transfer:inter-region", "blob:hot:storage", "blob:hot:write",
                                 "blob:hot:read", "load-balancer", "load-balancer:data"}));
    EXPECT_TRUE(ingress_skus(Provider::azure).empty());
}

TEST(AzureCatalogue, CarriesTheExactFilters) {
    const auto all = all_skus(Provider::azure);
    for (const auto& spec : all) {
        EXPECT_EQ(spec.provider, Provider::azure) << spec.key;
        ASSERT_TRUE(std::holds_alternative<AzureFilter>(spec.query)) << spec.key;
        EXPECT_EQ(spec.skip_free, spec.key == "transfer:out") << spec.key;
    }
    // Six members by position, the first the service. A size name is enough to pick a machine,
    // while a disk needs its product, SKU and meter. They are all text, so two swapped by mistake
    // still compile and only these comparisons show it.
    const AzureFilter vm{"Virtual Machines", std::nullopt, "Standard_D4as_v5",
                         std::nullopt,       std::nullopt, std::nullopt};
    EXPECT_EQ(std::get<AzureFilter>(find(all, "vm:Standard_D4as_v5").query), vm);
    EXPECT_EQ(find(all, "vm:Standard_D4as_v5").label, "VM Standard_D4as_v5");

    const AzureFilter disk{"Storage", std::nullopt,  std::nullopt, "Premium SSD Managed Disks",
                           "P30 LRS", "P30 LRS Disk"};
    EXPECT_EQ(std::get<AzureFilter>(find(all, "disk:P30").query), disk);
    EXPECT_EQ(find(all, "disk:P30").label, "Premium SSD Managed Disk P30");
    EXPECT_EQ(find(all, "disk:P30").kind, SkuKind::Volume);

    const AzureFilter out{"Bandwidth",  std::nullopt,
                          std::nullopt, "Bandwidth - Routing Preference: Internet",
                          std::nullopt, "Standard Data Transfer Out"};
    EXPECT_EQ(std::get<AzureFilter>(find(all, "transfer:out").query), out);

    // Unlike the other filters checked here, this one sets the second member: the entry is asked
    // for under "Global" and not under a region.
    const AzureFilter balancer{"Load Balancer", "Global",   std::nullopt,
                               "Load Balancer", "Standard", "Standard Data Processed"};
    EXPECT_EQ(std::get<AzureFilter>(find(all, "load-balancer:data").query), balancer);
    EXPECT_EQ(find(all, "load-balancer:data").kind, SkuKind::LoadBalancer);

    const AzureFilter read{"Storage",      std::nullopt, std::nullopt,
                           "Blob Storage", "Hot LRS",    "Hot Read Operations"};
    EXPECT_EQ(std::get<AzureFilter>(find(all, "blob:hot:read").query), read);
    EXPECT_EQ(find(all, "blob:hot:read").kind, SkuKind::Requests);
}

TEST(BothClouds, ShareTheTransferKeyAndLabel) {
    const auto aws_all = all_skus(Provider::aws);
    const auto azure_all = all_skus(Provider::azure);
    const auto& aws_out = find(aws_all, "transfer:out");
    const auto& azure_out = find(azure_all, "transfer:out");
    EXPECT_EQ(aws_out.label, azure_out.label);
    // The two hold different alternatives of the variant, so they could not be equal even with the
    // same words in them.
    EXPECT_NE(aws_out.query, azure_out.query);
    EXPECT_TRUE(aws_out.skip_free && azure_out.skip_free);
}

TEST(Ingress, AddsRoute53OnlyForRowsOfThisCloud) {
    const auto zone = ingress_skus(Provider::aws);
    // Asserted, because the checks below index both entries.
    ASSERT_EQ(keys_of(zone), (std::vector<std::string>{"route53:hosted-zone", "route53:queries"}));
    // A hosted zone is asked for without regard to location and with an exact usage type; the
    // queries entry is tied to a location and matched by suffix.
    EXPECT_TRUE(std::get<Query>(zone[0].query).any_location);
    EXPECT_EQ(std::get<Query>(zone[0].query).filters,
              (std::vector<aws_price::Filter>{{"productFamily", "DNS Zone"},
                                              {"usagetype", "HostedZone"}}));
    EXPECT_EQ(std::get<Query>(zone[1].query).suffixes,
              (std::vector<aws_price::Filter>{{"usagetype", "-DNS-Queries"}}));
    EXPECT_FALSE(std::get<Query>(zone[1].query).any_location);

    struct Case {
        std::string name;
        std::optional<nlohmann::json> overlay;
        Provider cloud;
        std::size_t count;
    };
    // One overlay resource, with `types` mapping a cloud to the kind of resource it becomes there.
    const auto row = [](nlohmann::json types) {
        return nlohmann::json{{"id", "r"}, {"provider_type", std::move(types)}};
    };
    // The catalogue alone gives 34 entries for AWS and 32 for Azure. A certificate or DNS record
    // under "aws" adds the two Route 53 entries when AWS is being priced, 34 + 2 = 36, and nothing
    // when Azure is. An entry of the wrong type, like "junk", is passed over and the search goes
    // on; an overlay of the wrong form adds nothing and is no error.
    const std::vector<Case> cases = {
        {"no overlay", std::nullopt, Provider::aws, 34},
        {"certificate on aws", nlohmann::json{{"resources", {row({{"aws", "tls-certificate"}})}}},
         Provider::aws, 36},
        {"certificate priced for azure",
         nlohmann::json{{"resources", {row({{"aws", "tls-certificate"}})}}}, Provider::azure, 32},
        {"dns record after another row",
         nlohmann::json{
             {"resources", {row({{"aws", "bucket"}}), "junk", row({{"aws", "dns-record"}})}}},
         Provider::aws, 36},
        {"other cloud only", nlohmann::json{{"resources", {row({{"azure", "dns-record"}})}}},
         Provider::aws, 34},
        {"resources not a list", nlohmann::json{{"resources", {{"a", 1}}}}, Provider::aws, 34},
        {"provider_type not an object", nlohmann::json{{"resources", {row("dns-record")}}},
         Provider::aws, 34},
        {"kind not text", nlohmann::json{{"resources", {row({{"aws", 7}})}}}, Provider::aws, 34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        needs::Needs needs;
        needs.overlay = c.overlay;
        const auto keys = keys_of(skus_for_needs(needs, c.cloud));
        EXPECT_EQ(keys.size(), c.count);
        // Only the cases with the DNS entries reach 36, and there the two must come after the
        // whole catalogue.
        if (c.count == 36) {
            EXPECT_EQ(tail(keys, 34),
                      (std::vector<std::string>{"route53:hosted-zone", "route53:queries"}));
        }
    }
}

TEST(Substitutes, MoveOneGeneration) {
    struct Case {
        std::string_view key;
        std::optional<std::string> substitute;
    };
    // One step at a time: m5 gives m6i and not m7i, and m7i has nothing newer. The size is carried
    // over as it stands, and a key without one, "ec2:m6i", gives nothing. For Azure only the
    // ending "_v4" is replaced, so "vm:_v4" passes with no size at all while "vm:v4" lacks the
    // underscore.
    const Case cases[] = {{"ec2:m6i.2xlarge", "ec2:m7i.2xlarge"},
                          {"ec2:m5.large", "ec2:m6i.large"},
                          {"ec2:r5.4xlarge", "ec2:r6i.4xlarge"},
                          {"ec2:c5.xlarge", "ec2:c6i.xlarge"},
                          {"ec2:c6i.large", "ec2:c7i.large"},
                          {"ec2:r6i.8xlarge", "ec2:r7i.8xlarge"},
                          {"ec2:m7i.large", std::nullopt},
                          {"ec2:c6g.large", std::nullopt},
                          {"ec2:m6i", std::nullopt},
                          {"disk:P30", std::nullopt},
                          {"vm:Standard_D4s_v5", std::nullopt},
                          {"vm:Standard_D4s_v4", "vm:Standard_D4s_v5"},
                          {"vm:_v4", "vm:_v5"},
                          {"vm:v4", std::nullopt},
                          {"vmx:Standard_D4s_v4", std::nullopt},
                          {"m6i.large", std::nullopt},
                          {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(substitute_id(c.key), c.substitute);
    }
}

TEST(Substitutes, GiveWholeInstanceEntriesOnly) {
    const auto aws_all = all_skus(Provider::aws);
    EXPECT_EQ(substitute_spec(find(aws_all, "ebs:gp3:storage")), std::nullopt);
    EXPECT_EQ(substitute_spec(find(aws_all, "ec2:m7i.large")), std::nullopt);
    const auto newer = substitute_spec(find(aws_all, "ec2:r6i.4xlarge"));
    ASSERT_TRUE(newer.has_value());
    // Equal to an entry built afresh for the new type: the label and the query's instance type
    // must change with the key, or the price of the old machine would be fetched under the new
    // name.
    EXPECT_EQ(*newer, aws_instance("r7i.4xlarge"));
    EXPECT_EQ(newer->key, "ec2:r7i.4xlarge");
    EXPECT_EQ(newer->label, "EC2 r7i.4xlarge");
    EXPECT_EQ(std::get<Query>(newer->query).filters.front(),
              (aws_price::Filter{"instanceType", "r7i.4xlarge"}));

    // Built by hand, since the catalogue's own machines include no "_v4" size.
    const auto vm = substitute_spec(azure_vm("Standard_E8s_v4"));
    ASSERT_TRUE(vm.has_value());
    EXPECT_EQ(*vm, azure_vm("Standard_E8s_v5"));
    EXPECT_EQ(vm->provider, Provider::azure);

    // A non-instance entry with an instance-like key is still not substituted.
    auto odd = aws_instance("m6i.large");
    // The key alone would lead to "ec2:m7i.large"; changing only the kind shows that the kind is
    // checked too.
    odd.kind = SkuKind::Volume;
    EXPECT_EQ(substitute_spec(odd), std::nullopt);
}

} // namespace
} // namespace dizazuzaviru::skus::skus_test
