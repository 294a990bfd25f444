#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// The text screens that plan, apply and teardown print without --json. Each takes the command's
// document and returns the whole screen, every line ended by a line feed. A screen reads its
// document leniently (a missing key, or one of another type, reads as the empty text, false or
// 0; an amount of cents only as an integer that fits 64 bits), so it never fails; it reads no
// input and touches no file. Columns are counted in characters (Unicode scalar values) and a
// longer value is written whole, never cut.
namespace dizazuzaviru::screens {

// What a plan/v1 document will create: its resources in plan order with their monthly prices,
// the totals, the capabilities and what the plan leaves out, the ingress, the overlay's answers
// (secrets masked) and the credentials note. `plan_md` is the saved plan.md path as the operator
// reads it (the home directory written as "~").
std::string plan_screen(const nlohmann::json& plan, std::string_view plan_md);

// One line per resource of an apply-result/v1 document and, when a step failed, how many are in
// place and the commands that resume or tear down the installation.
std::string apply_screen(const nlohmann::json& result);

// One line per record of a teardown-result/v1 document, what kept data still costs, how many
// resources still carry the installation's tag, and the retry command when there is one.
std::string teardown_screen(const nlohmann::json& result);

} // namespace dizazuzaviru::screens
