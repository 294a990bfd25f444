#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The seven steps that move a shape (b) box in place to a newer release, in the one order they
// always run. The texts are part of the upgrade's documents and screens.
namespace dizazuzaviru::apply::upgrade {

// Where a step runs: on the box through the provider's run-after-install operation, or in this
// process ("vm" and "installer" in documents).
enum class Place { vm, installer };

std::string_view to_text(Place place);

// One row of the step table.
struct StepRow {
    int n = 0;           // 1 to 7
    std::string_view id; // "upgrade-1-fetch" ... "upgrade-7-lake"
    Place on = Place::vm;
    std::string what; // what the step does
    bool reversible = false;
    std::string_view serving; // what serves clients while it runs
    std::uint64_t timeout_seconds = 0;
};

// The seven rows in table order. Only fetch and stop are reversible; the swap is the one step
// that cannot be undone.
const std::array<StepRow, 7>& step_table();

// The row of a step id, or none.
const StepRow* step_row(std::string_view id);

// The step every plan names as the one that cannot be undone.
inline constexpr std::string_view non_reversible_step = "upgrade-3-swap";

// The downtime the plan expects: a constant from boot measurements, never measured at plan time.
inline constexpr std::uint64_t expected_downtime_seconds = 85;
extern const std::string_view expected_downtime_basis;

// The box's database port the readiness step dials through the elastic address.
inline constexpr std::uint16_t box_port = 5432;

// The prefix a swap moves the previous release to: "/opt/zizizoz.prev-" and the from version.
std::string previous_prefix(std::string_view from_version);

} // namespace dizazuzaviru::apply::upgrade
