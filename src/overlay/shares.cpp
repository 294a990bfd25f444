// The overlay's instance shares: what its applications add to the machines they run on.
#include "overlay/overlay.hpp"

#include <algorithm>

namespace dizazuzaviru::overlay {

void Overlay::adjust(demand::Demand& d, Machines machines) const {
    double vt = 0;
    double rt = 0;
    double vi = 0;
    double ri = 0;
    for (const auto& r : resources_) {
        if (!r.demand) {
            continue;
        }
        (r.per == Per::tenant ? vt : vi) += r.demand->vcpu;
        (r.per == Per::tenant ? rt : ri) += r.demand->ram_gib;
    }
    if (vt == 0 && rt == 0 && vi == 0 && ri == 0) {
        return;
    }
    // demand::up rounds up less a hair and keeps the count within 64 bits (0 below zero or for
    // a sum no number describes), so no share, however large, makes an undefined conversion.
    if (machines == Machines::estate) {
        if (vt != 0 || rt != 0) {
            d.tenant_vcpu = demand::up(static_cast<double>(d.tenant_vcpu) + vt);
            d.tenant_ram_gib = d.tenant_ram_gib + rt;
        }
        if (vi != 0 || ri != 0) {
            d.control_plane_vcpu = demand::up(static_cast<double>(d.control_plane_vcpu) + vi);
            d.control_plane_ram_gib = d.control_plane_ram_gib + ri;
        }
        return;
    }
    const double tenants = static_cast<double>(std::max<std::uint64_t>(d.tenants, 1));
    d.vcpu = demand::up(vt * tenants + static_cast<double>(d.vcpu) + vi);
    d.ram_gib = ri + rt * tenants + d.ram_gib;
}

} // namespace dizazuzaviru::overlay
