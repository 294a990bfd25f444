#pragma once

// Whether a resource that already stood under a step's planned name when the step's create met it
// is that step's own, and the failure that says it is not.

#include "resources/kinds.hpp"
#include "resources/tags.hpp"

#include <string>
#include <string_view>

namespace dizazuzaviru::apply::provider {

// Whether a resource of `kind` that stood under a step's planned name before the step's create is
// that step's own: it carries the step's client token as the kind table says the kind keeps it
// (never the empty one), and the step's install and step tags beside it. What an earlier create
// of the step made carries all three once its tags went on (they go in one request, with the
// create itself for a role, a profile and a storage account), so an earlier create whose reply
// was lost is taken as made; an operator's resource of the name carries none of them, or only a
// copy of the token, another installation's or another step's its own.
bool carries_step_tags(resources::Kind kind, const resources::Tags& standing,
                       const resources::Tags& step);

// The failure's text for a resource (`what`: "role X", "bucket X") that stood under a step's
// planned name and is not the step's: it names the resource and why it is not this
// installation's ("owned by install X", "made by step X", "it carries no token of this tool",
// the token without the install and step tags, or "made under another token"), and says it was
// left untouched.
std::string not_the_steps(std::string_view what, const resources::Tags& standing,
                          const resources::Tags& step);

} // namespace dizazuzaviru::apply::provider
