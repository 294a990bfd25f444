#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// The two text screens of the `upgrade` command. Like every screen they read their document
// leniently (a missing key, or one of another type, reads as the empty text or false), never
// fail, read no input and touch no file; every line ends with a line feed.
namespace dizazuzaviru::screens {

// The dry run from upgrade-plan/v1: the box, the two releases, the seven steps in order with
// the one that cannot be undone and those an earlier run already did marked, the migration, the
// expected downtime, what happens to the ingress and the command that runs it.
std::string upgrade_plan_screen(const nlohmann::json& plan);

// The outcome from upgrade-result/v1: each step with its exit status and last line, the
// measured downtime, the migration's last line, where the box stands and, for a stopped run,
// the command that resumes it.
std::string upgrade_result_screen(const nlohmann::json& result);

} // namespace dizazuzaviru::screens
