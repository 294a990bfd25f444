#pragma once

#include "resources/tags.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// The roles of an estate's (shape c) machines as their step ids give them, and the tags that
// carry the roles: the engine adds these to each resource of an estate at apply time, and the
// machines find each other by them.
namespace dizazuzaviru::apply::resources {

// The tag that names the estate a resource belongs to; the estate role's policy admits only
// instances that carry it.
inline constexpr std::string_view estate_tag = "zizizoz:estate";

// The tags the engine adds, at apply time, to a step of an estate plan, decided by the step id
// alone: "zizizoz:estate" and "zizizoz:role" ("safekeeper", "estate", "estate-directory" or
// "pageserver"), with "zizizoz:estate_member" on the two members and "zizizoz:safekeeper_id" on
// the three safekeeper instances. Empty for a step of no role (the network, the bucket, the
// tenants).
Tags c_role_tags(std::string_view estate, std::string_view step_id);

// The member number (1 to 3) of a step id "safekeeper-<n>" alone or followed by "-" and
// anything; none for any other id.
std::optional<std::uint64_t> trio_member_of_step(std::string_view step_id);
// The member number of exactly "safekeeper-<n>" (the instance step); none otherwise.
std::optional<std::uint64_t> safekeeper_member_of(std::string_view step_id);

} // namespace dizazuzaviru::apply::resources
