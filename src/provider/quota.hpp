#pragma once

#include "resources/kinds.hpp"

#include <array>
#include <string>

namespace dizazuzaviru::apply::quota {

// One service quota the program reads before a plan is saved: its Service Quotas service and
// quota codes, its name, the unit a refusal names, and the kind of resource it counts (the kind
// a failed reading's error names).
struct QuotaSpec {
    std::string service;
    std::string code;
    std::string name;
    std::string unit;
    resources::Kind kind = resources::Kind::instance;

    bool operator==(const QuotaSpec&) const = default;
};

// The six quotas, in the order they are read.
const std::array<QuotaSpec, 6>& quota_table();

} // namespace dizazuzaviru::apply::quota
