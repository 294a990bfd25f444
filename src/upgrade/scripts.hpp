#pragma once

#include "upgrade/check.hpp"
#include "upgrade/steps.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The scripts of the six steps that run on the box, the request that sends one, and the two
// readers of what a script prints. A script reports through its exit status and through lines
// "key=value" on its standard output.
namespace dizazuzaviru::apply::upgrade {

// The script of a box step as it is sent: data/upgrade/<step id>.sh with the names of the box's
// systemd units filled in from the ones its first boot installs. None for the readiness step,
// which runs in this process, and for an id that is no step.
std::optional<std::string> script_for(std::string_view step_id);

// The run-after-install request of one box step (keys sorted): no answers and no secret
// arguments (no secret travels with an upgrade step; the one a script uses is read on the box),
// the command channel "ssm", the idempotency key "upgrade-<target>-<step id>" that every run of
// the same upgrade repeats, the script with its SHA-256 and the step's time-out.
nlohmann::json vm_params(const Checked& checked, const StepRow& step, std::string_view script,
                         const std::vector<std::string>& args);

// The value of the last line of the output that starts exactly with "<key>=", white space
// trimmed at both ends; none when no line does. Lines end at "\n" (a "\r" before it dropped);
// a last line without a line end counts.
std::optional<std::string> printed(std::string_view output, std::string_view key);

// The last line of the output that is not blank, trimmed; none when there is none.
std::optional<std::string> last_line(std::string_view output);

} // namespace dizazuzaviru::apply::upgrade
