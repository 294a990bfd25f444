#pragma once

#include "base/error.hpp"
#include "provider/provider.hpp"
#include "resources/tags.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The plan-time check of the S3 gateway endpoint on the plan's VPC route table. A route table
// carries one S3 gateway route, so a plan that makes its own endpoint where another stands
// must either share that endpoint as it stands or be refused before anything is made.
namespace dizazuzaviru::apply::s3_endpoint {

// What a provider answers for an endpoint it found on the route table: {"id", "owner" (the
// "dizazuzaviru:install" tag or null), "policy" (text or null), "policy_allows_all",
// "route_table", "service_name", "tags", "vpc_id"}.
nlohmann::json reading(const std::string& endpoint_id, const std::string& vpc_id,
                       const std::string& route_table, const std::string& service_name,
                       resources::Tags tags, const std::optional<std::string>& policy);

// True when there is no policy, or when one of its statements allows every action on every
// resource without a condition; false for a policy that does not parse.
bool policy_allows_all(const std::optional<std::string>& policy);

// Reads the endpoint through the provider and settles the plan's own endpoint step (an AWS
// plan whose "s3-endpoint" step adopts nothing yet): no endpoint keeps the step, an owned
// endpoint that admits everything becomes a shared adoption, an unreadable route table is noted
// and planning goes on. The outcome is the plan's "s3_endpoint" member. An endpoint that cannot
// be shared as it stands is `Error::Detail` (its summary line and the refusal) and the plan is
// left unchanged.
std::expected<void, error::Error> read_and_decide(nlohmann::json& plan,
                                                  provider::Provider& provider);

// The summary line of the plan's "s3_endpoint" member, when it has one.
std::optional<std::string> line(const nlohmann::json& plan);

// The plan.md section of the endpoint reading; the empty text without one.
std::string render_md(const nlohmann::json& plan);

} // namespace dizazuzaviru::apply::s3_endpoint
