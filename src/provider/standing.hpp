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
// (never the empty one), and the install and step
// tags, where it carries them, are the step's. What an earlier create of the step made carries
// them once its tags went on (a role's, a profile's and a storage account's go with the create
// itself), so an earlier create whose reply was lost is taken as made; an operator's resource of
// the name carries none, another installation's or another step's its own.
bool carries_step_tags(resources::Kind kind, const resources::Tags& standing,
                       const resources::Tags& step);

// The failure's text for a resource (`what`: "role X", "bucket X") that stood under a step's
// planned name and is not the step's: it names the resource and why it is not this
// installation's ("owned by install X", "made by step X", "made under another token" or "it
// carries no token of this tool"), and says it was left untouched.
std::string not_the_steps(std::string_view what, const resources::Tags& standing,
                          const resources::Tags& step);

} // namespace dizazuzaviru::apply::provider
