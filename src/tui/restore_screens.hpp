#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

// The text screen of a restore's dry run. Like every screen it reads its document leniently (a
// missing key, or one of another type, reads as the empty text), never fails, reads no input
// and touches no file; every line ends with a line feed.
namespace dizazuzaviru::screens {

// From restore-plan/v1: its summary line, one line per resource of the new installation with
// its monthly cost and the snapshot it is made from, then the copy, the bill, the downtime
// estimate and where the lake is read.
std::string restore_dry_run_screen(const nlohmann::json& plan);

} // namespace dizazuzaviru::screens
