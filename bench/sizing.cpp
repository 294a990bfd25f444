// What sizing costs: reading the bench documents (done once per process), one inference plus
// demand, and listing the catalogue for a needs document. Prints one line per figure.

#include "base/embedded.hpp"
#include "base/units.hpp"
#include "pricing/skus.hpp"
#include "sizing/demand.hpp"
#include "sizing/infer.hpp"

#include <chrono>
#include <cstdio>

namespace {

using namespace dizazuzaviru;
using Clock = std::chrono::steady_clock;

template <typename F> double microseconds_each(int rounds, F&& work) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        work();
    }
    const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    return spent.count() / rounds;
}

std::string_view doc(std::string_view path) {
    return embedded::find(path).value_or(std::string_view{});
}

} // namespace

int main() {
    const auto erp = doc(demand::erp_summary_path);
    const auto design = doc(demand::design_note_path);
    const auto first = doc(demand::oltp_first_leg_path);
    const auto second = doc(demand::oltp_second_leg_path);
    const auto pricing = doc(demand::cloud_pricing_path);
    const std::size_t bytes =
        erp.size() + design.size() + first.size() + second.size() + pricing.size();

    volatile double sink = 0;
    const double read_us = microseconds_each(200, [&] {
        const auto bench = demand::bench_from(erp, design, first, second, pricing);
        sink = sink + (bench ? bench->tps_per_core : 0);
    });
    std::printf("bench documents read (%zu bytes): %.1f us\n", bytes, read_us);

    needs::Needs needs;
    needs.cloud = "aws";
    needs.region = "us-east-1";
    needs.tenants = 20;
    std::ignore = demand::bench(); // the one-time read is measured above
    const double size_us = microseconds_each(100000, [&] {
        const auto d = demand::demand(demand::workload_of(infer::infer(needs)));
        sink = sink + d.ram_gib;
    });
    std::printf("infer + demand: %.3f us\n", size_us);

    const double skus_us = microseconds_each(2000, [&] {
        sink =
            sink + static_cast<double>(skus::skus_for_needs(needs, prices::Provider::aws).size());
    });
    std::printf("skus_for_needs (aws, 34 entries): %.1f us\n", skus_us);

    const double money_us = microseconds_each(100000, [&] {
        const auto n = units::normalize("GiBps-mo", "0.04");
        sink = sink + (n ? static_cast<double>(n->per_unit.count % 7) : 0);
    });
    std::printf("units::normalize: %.3f us\n", money_us);
    return 0;
}
