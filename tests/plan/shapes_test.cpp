// What each shape consists of on each cloud, and the sizes its machines and disks take.
#include "plan/plan.hpp"
#include "support/books.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::plan::shapes_test {
namespace {

using prices::Provider;
using testbooks::add;
using testbooks::price;

// Keeps order and repeats, so comparing the result with a literal list checks the sequence of
// lines as well as which ones there are; shape c, for example, yields its machine resource twice.
std::vector<std::string> resources(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        out.emplace_back(l.resource);
    }
    return out;
}

TEST(InstanceChoice, FamiliesSizesAndTheBook) {
    struct Case {
        std::string name;
        Provider cloud;
        std::uint64_t vcpu;
        double ram;
        bool burstable;
        // Price-book keys to enter before picking. They all get the same price of 0.1, so a choice
        // can depend on whether a SKU is priced but not on which one is cheaper.
        std::vector<std::string> in_book;
        // Empty when no size in the families can hold the request.
        std::optional<std::string> chosen;
    };
    // Exactly 4 GiB per vCPU still counts as general purpose: 8.0 GiB on 2 vCPU gives m7i.large,
    // 8.1 GiB gives r7i.large. Within a pair the first member wins unless only the second is
    // priced. The azure memory row prices a D size and still expects an E size, so a price does
    // not pull the choice out of the family that the memory ratio selects.
    const std::vector<Case> cases = {
        {"general, m6i priced", Provider::aws, 2, 8.0, false, {"ec2:m6i.large"}, "m6i.large"},
        {"general, nothing priced", Provider::aws, 2, 8.0, false, {}, "m7i.large"},
        {"general, both priced",
         Provider::aws,
         2,
         8.0,
         false,
         {"ec2:m6i.large", "ec2:m7i.large"},
         "m7i.large"},
        {"more than 4 GiB per vCPU", Provider::aws, 2, 8.1, false, {}, "r7i.large"},
        {"memory decides the size", Provider::aws, 2, 17.0, false, {}, "r7i.xlarge"},
        {"vCPU decides the size", Provider::aws, 5, 8.0, false, {}, "m7i.2xlarge"},
        {"burstable first", Provider::aws, 2, 8.0, true, {"ec2:t3.large"}, "t3.large"},
        {"burstable unpriced", Provider::aws, 2, 8.0, true, {"ec2:m6i.large"}, "m6i.large"},
        {"burstable too small", Provider::aws, 8, 8.0, true, {}, "m7i.2xlarge"},
        {"nothing holds 40 vCPU", Provider::aws, 40, 16.0, false, {}, std::nullopt},
        {"azure general", Provider::azure, 3, 8.0, false, {}, "Standard_D4s_v5"},
        {"azure second of pair",
         Provider::azure,
         2,
         8.0,
         false,
         {"vm:Standard_D2as_v5"},
         "Standard_D2as_v5"},
        {"azure memory", Provider::azure, 2, 9.0, false, {"vm:Standard_D4s_v5"}, "Standard_E2s_v5"},
        {"azure burstable", Provider::azure, 4, 16.0, true, {"vm:Standard_B4ms"}, "Standard_B4ms"},
        {"azure largest", Provider::azure, 17, 8.0, false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new book for each row, because a SKU priced for one row would change the choice in the
        // next.
        auto book = testbooks::empty(c.cloud);
        for (const auto& sku : c.in_book) {
            // The unit text differs by cloud, so the entry has to carry the one that belongs to
            // the provider.
            add(book, price(sku, "0.1", c.cloud == Provider::aws ? "Hrs" : "1 Hour"));
        }
        const auto size = pick_instance(c.cloud, c.vcpu, c.burstable, book, c.ram);
        // Must hold before the names are compared: once both sides agree, a present size means
        // that chosen can be dereferenced. A mismatch ends the whole test, so later rows do not
        // run.
        ASSERT_EQ(size.has_value(), c.chosen.has_value());
        if (size) {
            EXPECT_EQ(size->name, *c.chosen);
        }
    }
}

TEST(InstanceChoice, LinesLabelsAndGaps) {
    auto book = testbooks::empty(Provider::aws);
    add(book, price("ec2:m6i.large", "0.1", "Hrs"));
    // The arguments after the burstable flag are the machine count, the hours for each machine and
    // a text placed after the size name in the label.
    const Line one = instance_line(book, Provider::aws, 2, 8.0, false, 1, 730, "");
    EXPECT_EQ(one.label, "EC2 m6i.large (2 vCPU, 8 GiB)");
    EXPECT_EQ(one.resource, "ec2-instance");
    EXPECT_EQ(one.quantity, 730U);
    // 0.1 an hour over 730 hours is 73.00, held as 7300 cents.
    EXPECT_EQ(one.price->monthly_cents, 7300);

    // The quantity is machines times hours, 20 x 183 = 3660. The label gains its "x 20" only
    // because the count is above one; the single machine above has no such ending.
    const Line many = instance_line(book, Provider::aws, 2, 8.0, false, 20, 183, " per tenant");
    EXPECT_EQ(many.label, "EC2 m6i.large per tenant (2 vCPU, 8 GiB) x 20");
    EXPECT_EQ(many.quantity, 3660U);

    // With an empty book the size is still picked and named in the label, and only the price
    // becomes a gap. The book is a temporary that ends with this statement, so the texts checked
    // below must not refer into it.
    const Line azure = instance_line(testbooks::empty(Provider::azure), Provider::azure, 2, 8.0,
                                     false, 3, 730, " pageserver");
    EXPECT_EQ(azure.label, "VM Standard_D2s_v5 pageserver (2 vCPU, 8 GiB) x 3");
    EXPECT_EQ(azure.resource, "vm");
    EXPECT_EQ(azure.unavailable->reason,
              "price unavailable (vm:Standard_D2s_v5 is not in the price book)");

    // When no size fits there is no name to show, so the label falls back to plain "instance"
    // while the resource name stays. The gap comes from the request and not from the book, and its
    // missing flag is false.
    const Line none = instance_line(book, Provider::aws, 40, 12.3, false, 1, 730, "");
    EXPECT_EQ(none.label, "instance");
    EXPECT_EQ(none.resource, "ec2-instance");
    EXPECT_EQ(none.unavailable->reason,
              "price unavailable (no instance in the advisor's families has 40 vCPU and 12.3 "
              "GiB)");
    EXPECT_FALSE(none.unavailable->missing);
}

TEST(DiskChoice, PremiumSsdTiers) {
    struct Case {
        // Size asked for one disk, in GiB.
        std::uint64_t size;
        std::uint64_t count;
        std::string label;
        // Empty when the size is beyond the largest tier.
        std::optional<std::string> sku;
    };
    // The smallest tier that holds the size is taken: 128 GiB still fits P10 and 129 GiB moves up
    // to P15. Even 1 GiB gets P10. The last two rows sit on either side of the upper limit, 32767
    // GiB.
    const std::vector<Case> cases = {
        {1, 1, "Premium SSD P10 data disk (128 GiB for 1 GiB)", "disk:P10"},
        {128, 1, "Premium SSD P10 data disk (128 GiB for 128 GiB)", "disk:P10"},
        {129, 1, "Premium SSD P15 data disk (256 GiB for 129 GiB)", "disk:P15"},
        {1000, 3, "Premium SSD P30 data disk (1024 GiB for 1000 GiB) x 3", "disk:P30"},
        {32767, 1, "Premium SSD P80 data disk (32767 GiB for 32767 GiB)", "disk:P80"},
        {32768, 1, "Premium SSD data disk", std::nullopt},
    };
    auto book = testbooks::empty(Provider::azure, "westeurope");
    // P30 is the only tier with a price, yet the other rows expect their SKU too: the tier is
    // chosen by size alone, whether or not the book knows it.
    add(book, price("disk:P30", "148.68", "1/Month"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Line l = premium_disk_line(book, "managed-disk", "data disk", c.size, c.count);
        EXPECT_EQ(l.label, c.label);
        EXPECT_EQ(l.sku, c.sku);
        // The expected reason spells out 32768, which works because just one row has no SKU;
        // another oversized row would need its own text.
        if (!c.sku) {
            EXPECT_EQ(l.unavailable->reason,
                      "price unavailable (32768 GiB is larger than the largest Premium SSD tier)");
        } else {
            // Tiers are billed by the disk, so three disks of 1000 GiB are a quantity of 3 and not
            // 3000.
            EXPECT_EQ(l.quantity, c.count);
            EXPECT_EQ(l.quantity_unit, "disk-months");
        }
    }
    // 148.68 x 3 = 446.04, held as 44604 cents.
    EXPECT_EQ(premium_disk_line(book, "managed-disk", "data disk", 1000, 3).price->monthly_cents,
              44604);
}

struct Order {
    std::string name;
    Shape shape;
    Provider cloud;
    Switches switches;
    demand::Workload workload;
    // Expected resource names in the exact order in which the lines are produced.
    std::vector<std::string> resources;
};

TEST(LinesPerShape, FixedOrderPerShapeAndCloud) {
    const demand::Workload small{1, 10, 2, 0.1};
    const demand::Workload busy{4, 4000, 2, 0.1};   // 1,200 writes/s: provisioned IOPS
    const demand::Workload heavy{4, 25000, 2, 0.1}; // and provisioned throughput
    // The first member is the active hours per day and the second turns backups on. The
    // initialisers are positional, so a member added in the middle of Switches would silently
    // shift the meaning of these rows.
    const Switches plain{24, false, false, false, false, false};
    const Switches backups{24, true, false, false, false, false};
    const Switches everything{24, true, true, true, true, true};
    // Compare rows to see what a switch does. With everything on, the bastion takes the place of
    // the public address and of data-out. Backups give shape a a disk snapshot, shape c the two
    // bucket lines, and shape b all three.
    const std::vector<Order> cases = {
        {"a aws plain",
         Shape::a,
         Provider::aws,
         plain,
         small,
         {"ec2-instance", "ebs-gp3", "elastic-ip", "data-out", "security-group"}},
        {"a aws heavy backups",
         Shape::a,
         Provider::aws,
         backups,
         heavy,
         {"ec2-instance", "ebs-gp3", "ebs-gp3-iops", "ebs-gp3-throughput", "elastic-ip", "data-out",
          "ebs-snapshot", "security-group"}},
        {"a aws everything",
         Shape::a,
         Provider::aws,
         everything,
         small,
         {"ec2-instance", "ebs-gp3", "bastion", "ebs-snapshot", "security-group", "sso"}},
        {"a azure busy backups",
         Shape::a,
         Provider::azure,
         backups,
         busy,
         {"vm", "managed-disk", "disk-iops", "public-ip", "data-out", "disk-snapshot", "nsg"}},
        {"b aws backups",
         Shape::b,
         Provider::aws,
         backups,
         small,
         {"ec2-instance", "ebs-gp3", "s3-storage", "s3-put", "iam-instance-profile",
          "s3-gateway-endpoint", "elastic-ip", "data-out", "ebs-snapshot", "backups",
          "backups-copy", "security-group"}},
        {"b azure everything",
         Shape::b,
         Provider::azure,
         everything,
         small,
         {"vm", "managed-disk", "blob-storage", "blob-write", "managed-identity",
          "private-endpoint", "bastion", "backups", "backups-copy", "nsg", "sso"}},
        {"b azure plain",
         Shape::b,
         Provider::azure,
         plain,
         small,
         {"vm", "managed-disk", "blob-storage", "blob-write", "managed-identity", "public-ip",
          "data-out", "nsg"}},
        {"c aws plain",
         Shape::c,
         Provider::aws,
         plain,
         small,
         {"ec2-instance", "ebs-gp3", "ec2-instance", "safekeeper-disk", "pageserver",
          "control-plane", "nlb", "nlb-lcu", "s3-storage", "s3-put", "data-out"}},
        {"c aws everything",
         Shape::c,
         Provider::aws,
         everything,
         small,
         {"ec2-instance", "ebs-gp3", "ec2-instance", "safekeeper-disk", "pageserver",
          "control-plane", "nlb", "nlb-lcu", "s3-storage", "s3-put", "bastion", "backups",
          "backups-copy", "sso"}},
        {"c azure backups",
         Shape::c,
         Provider::azure,
         backups,
         small,
         {"vm", "managed-disk", "vm", "safekeeper-disk", "pageserver", "control-plane",
          "load-balancer", "load-balancer-data", "blob-storage", "blob-write", "data-out",
          "backups", "backups-copy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The book holds no prices, so these lists also show that an unpriced line stays in the
        // result as a gap instead of being dropped.
        const auto book = testbooks::empty(c.cloud);
        // The same region text is passed for both clouds; the Azure rows expect their full lists
        // with it as well.
        const auto got =
            lines_for(nullptr, c.shape, c.cloud, "eu-west-1", c.workload, c.switches, book);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(resources(got->lines), c.resources);
    }
}

TEST(LinesPerShape, QuantitiesThatFollowTheDemand) {
    auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    const Switches backups{6, true, false, false, false, false};

    // Shape b's snapshot never exceeds its cache disk; with a large year of data it is capped.
    const auto b = lines(Shape::b, Provider::aws, "eu-west-1", demand::demand({1, 10, 500, 10}),
                         backups, book);
    // Built from the same four figures as the lines above, so that its sizes can be compared with
    // theirs.
    const auto d = demand::demand({1, 10, 500, 10});
    for (const auto& l : b) {
        if (l.resource == "ebs-snapshot") {
            // The first check states the rule and the second shows that the cap is really reached
            // with these inputs. Without the second, a demand whose snapshot is smaller than the
            // disk would pass too.
            EXPECT_EQ(l.quantity, std::min(d.snapshot_gb, d.cache_disk_gb));
            EXPECT_EQ(l.quantity, d.cache_disk_gb);
        }
    }

    // Shape c: six active hours bill ceil(182.5) hours per tenant; 0 tenants price one; more
    // than 24 hours bill the whole month; a negative or not-a-number figure bills none.
    struct Hours {
        double per_day;
        std::uint64_t tenants;
        // Hours summed over the tenants.
        std::uint64_t billed;
    };
    // Rounding up happens for each tenant before multiplying: 6 x 365 / 12 = 182.5 becomes 183, so
    // two tenants bill 366 hours and not 365.
    for (const auto& h : std::vector<Hours>{{6, 2, 183 * 2},
                                            {30, 1, 730},
                                            {6, 0, 183},
                                            {-1, 1, 0},
                                            {std::numeric_limits<double>::quiet_NaN(), 1, 0}}) {
        SCOPED_TRACE(h.per_day);
        const Switches s{h.per_day, false, false, false, false, false};
        const auto c = lines(Shape::c, Provider::aws, "eu-west-1",
                             demand::demand({h.tenants, 10, 2, 0.1}), s, book);
        // Shape c puts the tenants' compute line first, so front() is the line whose quantity
        // follows the active hours.
        EXPECT_EQ(c.front().quantity, h.billed);
    }

    const auto c =
        lines(Shape::c, Provider::aws, "eu-west-1", demand::demand({4, 40, 60, 3}), backups, book);
    for (const auto& l : c) {
        // These checks run only if the line turns up; that it exists is pinned by the fixed-order
        // test.
        if (l.resource == "control-plane") {
            EXPECT_TRUE(l.assumed);
            EXPECT_EQ(l.label, "EC2 m7i.xlarge estate control plane (4 vCPU, 16 GiB) x 2");
            EXPECT_EQ(l.basis, "4 vCPU / 16 GiB, ASSUMED [D-2026-10-13-bc5807]");
        }
        if (l.resource == "pageserver") {
            EXPECT_EQ(l.sku, "ec2:m7i.large");
        }
        EXPECT_NE(l.resource, "security-group");
        EXPECT_NE(l.resource, "elastic-ip");
    }
}

TEST(LinesPerShape, CrossRegionCopyWithoutAnInterRegionPriceIsAStatedGap) {
    auto book = testbooks::empty(Provider::aws, "af-south-1");
    const auto d = demand::demand({1, 10, 2, 0.1});
    // Returns the backup bucket's line first and its cross-region copy second.
    const auto two = backups_bucket_lines(book, Provider::aws, "af-south-1", d);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(two[1].resource, "backups-copy");
    // A stated gap carries no SKU and a quantity of 0, so it cannot be mistaken for a line that
    // merely lacks a price in the book.
    EXPECT_FALSE(two[1].sku.has_value());
    EXPECT_EQ(two[1].quantity, 0U);
    EXPECT_EQ(two[1].to_json()["gap"], "stated");
    EXPECT_EQ(two[1].unavailable->reason,
              "price unavailable (the price API returned no inter-region transfer price "
              "(transfer:inter-region, af-south-1 to us-east-1 (the next region in K2's list)))");

    add(book, price("transfer:inter-region", "0.02", "GB"));
    // A region outside the list has no named successor, so the basis says "its next region"
    // instead. The price added above applies whatever the source region is.
    const auto priced = backups_bucket_lines(book, Provider::aws, "nowhere-1", d);
    EXPECT_EQ(priced[1].sku, "transfer:inter-region");
    // Only the month's new objects are copied, so the quantity is the monthly growth and not the
    // full stored size.
    EXPECT_EQ(priced[1].quantity, d.object_growth_gb_per_month);
    EXPECT_NE(priced[1].basis->find("nowhere-1 to its next region"), std::string::npos);
}

TEST(LinesPerShape, OverlargeQuantitiesBecomeStatedGaps) {
    const auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    const Switches s{24, true, false, false, false, false};
    for (Shape shape : all_shapes) {
        SCOPED_TRACE(std::string(to_text(shape)));
        // The largest tenant count and figures of 1e300 exceed what an integer quantity can hold,
        // in every shape.
        std::vector<Line> ls =
            lines(shape, Provider::aws, "eu-west-1",
                  demand::demand({std::numeric_limits<std::uint64_t>::max(), 1e300, 1e300, 1e300}),
                  s, book);
        const auto total = total_cents(ls);
        // A sum of cents that wrapped round would show up here as a negative total.
        EXPECT_GE(total, 0);
        bool some_gap = false;
        for (const auto& l : ls) {
            some_gap = some_gap || l.unavailable.has_value();
        }
        // At least one line has to admit that it has no price; a total built from clamped or
        // wrapped figures alone would not do.
        EXPECT_TRUE(some_gap);
    }
}

} // namespace
} // namespace dizazuzaviru::plan::shapes_test
