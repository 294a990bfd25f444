#pragma once

#include "resources/tags.hpp"

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace dizazuzaviru::apply::s3_endpoint {

// Whether an endpoint policy admits everything: no policy at all, or a policy that parses and has
// a statement (the "Statement" array's members, or the one "Statement" object) with "Effect"
// "Allow", "Action" and "Resource" each "*" or an array holding "*", and no "Condition". A policy
// that does not parse, or an empty statement list, admits nothing.
bool policy_allows_all(const std::optional<std::string>& policy);

// What a provider reports of a found S3 gateway endpoint, keys sorted: "id", "owner" (the
// endpoint's "dizazuzaviru:install" tag, null without one), "policy" (null without one),
// "policy_allows_all", "route_table", "service_name", "tags" and "vpc_id". Never fails.
nlohmann::json reading(const std::string& id, const std::string& vpc_id,
                       const std::string& route_table, const std::string& service_name,
                       resources::Tags tags, const std::optional<std::string>& policy);

} // namespace dizazuzaviru::apply::s3_endpoint
