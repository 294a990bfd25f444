#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// The walk-through's two closing screens after "apply": what was built and how to reach it, or
// why nothing was built. Text screens: lenient readers, never a failure.
namespace dizazuzaviru::screens {

// The closing screen after an apply in which no resource failed, from the apply-result/v1
// document's install id and the texts under "outputs" (zizizoz_version, connect, ssh, state,
// state_in_bucket, monthly_cost, bill_alarm). A value the document does not carry as a
// non-empty text is never shown empty: its line, or its clause of the cost line, is left out,
// so the screen asserts nothing it does not know (no bill alarm is named when none is set).
std::string done_screen(const nlohmann::json& result);

// What the walk-through says instead of applying when no provider is configured: the refusal
// and where the plan stays.
std::string apply_not_installable(std::string_view refusal, std::string_view plan_md);

} // namespace dizazuzaviru::screens
