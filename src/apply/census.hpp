#pragma once

#include "provider/provider.hpp"
#include "resources/kinds.hpp"

#include <map>
#include <string>

namespace dizazuzaviru::apply {

// The saved plan's step kinds by step id.
using PlanKinds = std::map<std::string, resources::Kind>;

// True when the found resource was made for a plan step of another kind: its
// "dizazuzaviru:resource" tag names a step of the plan whose kind differs from its own (a
// snapshot a policy made of the data volume and tagged like it, for instance).
bool is_child(const provider::Found& found, const PlanKinds& plan_kinds);

} // namespace dizazuzaviru::apply
