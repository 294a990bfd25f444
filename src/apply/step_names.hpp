#pragma once

#include "provider/provider.hpp"
#include "store/plan_file.hpp"
#include "store/state.hpp"

#include <vector>

namespace dizazuzaviru::apply {

// The names the saved plan and the state give the installation's resources, as a provider is
// told them (`provider::Provider::step_names`): each plan step's "name" parameter when it is a
// text that is not empty, and each record's provider id and the ids its failed rollback left,
// under the kind of its step. A state without a plan gives what its records hold.
provider::StepNames step_names_of(const plan_file::Plan* plan,
                                  const std::vector<state::Record>& records);

} // namespace dizazuzaviru::apply
