#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace dizazuzaviru::apply {

// plan.md, the plan/v1 document for people: the heading and summary, a table with one row per
// resource (its parameters as compact JSON, "|" escaped; a stored password shown as
// "<in plan.json>" and a script as its size and digest), the totals, the teardown order, the
// credentials note, the overlay's lines and the sections of the plan-time readings. A member
// that is missing or of another type reads as its fallback. No secret is ever shown, and every
// control character of a value is shown escaped as the screens show it (`text::terminal_safe`).
// Never fails.
std::string render_plan_md(const nlohmann::json& plan);

} // namespace dizazuzaviru::apply
