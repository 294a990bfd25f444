#pragma once

#include <map>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

struct Step;

// The ownership tags the engine puts on every resource it creates or adopts. Teardown, census
// and the rollback of a failed step find this installation's resources by them, so their keys
// never change.
inline constexpr std::string_view install_tag = "dizazuzaviru:install";
inline constexpr std::string_view resource_tag = "dizazuzaviru:resource";
inline constexpr std::string_view token_tag = "dizazuzaviru:token";
// Added for a step an overlay brought; its value is the overlay's name.
inline constexpr std::string_view overlay_tag = "dizazuzaviru:overlay";

// Tag key to value, walked in ascending key order.
using Tags = std::map<std::string, std::string>;

// Exactly the three ownership tags: the install id, the step id and the step's client token
// (an empty token still gives its entry). Never fails.
Tags tags(std::string_view install_id, std::string_view step_id, std::string_view client_token);

// The tags of one step as the engine hands them to a provider: the three ownership tags, and
// "dizazuzaviru:overlay" when the step's "overlay" parameter is a text.
Tags step_tags(std::string_view install_id, const Step& step, std::string_view client_token);

} // namespace dizazuzaviru::apply::resources
