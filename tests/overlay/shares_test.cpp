// What an overlay's instance shares add to the machines.
#include "overlay/overlay.hpp"
#include "support/overlays.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace dizazuzaviru::overlay::shares_test {
namespace {

using nlohmann::json;

// Builds overlays that differ only in their resources and checks how Overlay::adjust changes a
// demand in place. With Machines::one_vm a share lands on the single VM's figures; with
// Machines::estate it lands on the tenant or the control-plane figures, depending on its "per".
// Each test starts from the same figures.
Overlay with_shares(const json& rows) {
    json doc = testoverlays::bare();
    doc["resources"] = rows;
    return Overlay::from_value(doc, nullptr).value();
}

// The first number is the tenant count, 20, which multiplies a per-tenant share on one VM.
demand::Demand figures() {
    return demand::demand({20, 40, 60, 3});
}

TEST(Adjust, PerTenantSharesGrowTheOneVmOrEachTenantInstance) {
    const auto o = with_shares(json::parse(R"([{"id": "s", "per": "tenant",
        "provider_type": {"aws": "ec2-instance-share"}, "demand": {"vcpu": 0.5, "ram_gib": "1"}}])"));
    const demand::Demand before = figures();

    demand::Demand vm = before;
    o.adjust(vm, Machines::one_vm);
    // One VM hosts all 20 tenants, so the share counts 20 times: 10 vCPUs and, below, 20 GiB.
    EXPECT_EQ(vm.vcpu, demand::up(0.5 * 20 + static_cast<double>(before.vcpu)));
    EXPECT_EQ(vm.ram_gib, 20 + before.ram_gib);
    EXPECT_EQ(vm.tenant_vcpu, before.tenant_vcpu);

    demand::Demand estate = before;
    o.adjust(estate, Machines::estate);
    // Tenant figures describe one instance, so here the share counts once, and a fraction of a
    // vCPU is rounded up.
    EXPECT_EQ(estate.tenant_vcpu, demand::up(static_cast<double>(before.tenant_vcpu) + 0.5));
    EXPECT_EQ(estate.tenant_ram_gib, before.tenant_ram_gib + 1);
    EXPECT_EQ(estate.control_plane_vcpu, before.control_plane_vcpu);
    EXPECT_EQ(estate.control_plane_ram_gib, before.control_plane_ram_gib);
    EXPECT_EQ(estate.vcpu, before.vcpu);
}

TEST(Adjust, InstallSharesGrowTheControlPlaneAndNoSharesChangeNothing) {
    const auto o = with_shares(json::parse(R"([{"id": "s", "per": "install",
        "provider_type": {}, "demand": {"vcpu": 2, "ram_gib": 4}}])"));
    demand::Demand estate = figures();
    o.adjust(estate, Machines::estate);
    // Without the share the control plane has 4 vCPUs and 16 GiB: 4 + 2 and 16 + 4.
    EXPECT_EQ(estate.control_plane_vcpu, 6u);
    EXPECT_EQ(estate.control_plane_ram_gib, 20.0);
    EXPECT_EQ(estate.tenant_vcpu, figures().tenant_vcpu);

    const auto none = with_shares(json::parse(R"([{"id": "z", "per": "tenant",
        "provider_type": {}, "demand": {"vcpu": 0, "ram_gib": "0"}}, {"id": "p", "per": "install",
        "provider_type": {}}])"));
    demand::Demand same = figures();
    none.adjust(same, Machines::one_vm);
    none.adjust(same, Machines::estate);
    EXPECT_EQ(same, figures());
}

TEST(Adjust, HugeAndNegativeSharesStayWithinACount) {
    const auto huge = with_shares(json::parse(R"([{"id": "h", "per": "tenant",
        "provider_type": {}, "demand": {"vcpu": "1e308", "ram_gib": "1e308"}},
        {"id": "i", "per": "tenant", "provider_type": {}, "demand": {"vcpu": "1e308"}}])"));
    // 20 x 1e308 is beyond the largest double, and converting such a value to an integer is
    // undefined, so the count must stop at its maximum.
    demand::Demand d = figures();
    huge.adjust(d, Machines::one_vm);
    EXPECT_EQ(d.vcpu, std::numeric_limits<std::uint64_t>::max());
    demand::Demand e = figures();
    huge.adjust(e, Machines::estate);
    EXPECT_EQ(e.tenant_vcpu, std::numeric_limits<std::uint64_t>::max());

    const auto negative = with_shares(json::parse(R"([{"id": "n", "per": "install",
        "provider_type": {}, "demand": {"vcpu": -1000}}])"));
    demand::Demand f = figures();
    negative.adjust(f, Machines::one_vm);
    // The count is unsigned: a negative sum has to end at 0, not wrap to a huge number.
    EXPECT_EQ(f.vcpu, 0u);
}

} // namespace
} // namespace dizazuzaviru::overlay::shares_test
