/*
 * Gathers the endpoint's and the quotas' report lines into one list, taken from a finished plan or
 * from the error that refused it, so a caller can print both cases alike.
 */
#include "plans/readings.hpp"

#include "plans/quota_check.hpp"
#include "plans/s3_endpoint.hpp"

namespace dizazuzaviru::apply::readings {

std::vector<std::string> lines(const nlohmann::json& plan) {
    std::vector<std::string> out;
    if (auto line = s3_endpoint::line(plan)) {
        out.push_back(std::move(*line));
    }
    for (auto& line : quota::lines(plan).value_or(std::vector<std::string>{})) {
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> of_refusal(const error::Error& refusal) {
    if (const auto* quota = std::get_if<error::Error::Refused>(&refusal.value())) {
        return quota->quota_lines;
    }
    // An endpoint refusal leaves no summary in the plan, so its line travels in the error.
    if (const auto* endpoint = std::get_if<error::Error::Detail>(&refusal.value())) {
        return {endpoint->endpoint_line};
    }
    return {};
}

} // namespace dizazuzaviru::apply::readings
