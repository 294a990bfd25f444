#pragma once

// What the plan-time readings (the S3 gateway endpoint, the quotas) say, as the plan command and
// the walk-through both print it before the plan or its refusal.

#include "base/error.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dizazuzaviru::apply::readings {

// The lines of a finished plan's readings: the endpoint's line, then the quotas' lines; none when
// the plan carries no readings.
std::vector<std::string> lines(const nlohmann::json& plan);

// The reading lines a refusal of the readings carries, to print before its message: a quota
// refusal's readings, an endpoint refusal's summary line; none for any other refusal.
std::vector<std::string> of_refusal(const error::Error& refusal);

} // namespace dizazuzaviru::apply::readings
