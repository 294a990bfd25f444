#pragma once

// Whether a resource that already stood under a step's planned name when the step's create met it
// is that step's own, and the failure that says it is not.

#include "provider/provider.hpp"
#include "resources/kinds.hpp"
#include "resources/tags.hpp"

#include <string>
#include <string_view>

namespace dizazuzaviru::apply::provider {

// Whether a resource of `kind` that stood under a step's planned name before the step's create is
// that step's own: it carries the step's client token as the kind table says the kind keeps it
// (never the empty one), and the step's install and step tags. This tool writes the three at
// once, so what an earlier create of the step made carries them all once its tags went on (a
// role's, a profile's and a storage account's go with the create itself), and an earlier create
// whose reply was lost is taken as made; an operator's resource of the name carries none of them,
// another installation's or another step's its own. A name is never a token.
bool carries_step_tags(resources::Kind kind, const resources::Tags& standing,
                       const resources::Tags& step);

// Whether a resource read back right after this step wrote its tags on it carries them still:
// each of its ownership tags (install, step, token) is the one written, or absent where none was
// written. Another store of the install id that wrote its own a moment later made it its own.
bool carries_what_was_written(const resources::Tags& read, const resources::Tags& written);

// The failure's text for a resource (`what`: "role X", "bucket X") that stood under a step's
// planned name and is not the step's: it names the resource and why it is not this
// installation's ("owned by install X", "made by step X", "it carries no token of this tool",
// the token without the install and step tags, or "made under another token"), and says it was
// left untouched.
std::string not_the_steps(std::string_view what, const resources::Tags& standing,
                          const resources::Tags& step);

// The code a create's failure keeps apart when what it met under the step's planned name was not
// the step's: it stood before the create (or another store of the install id made it at the same
// moment), nothing of the step's was made of it or is to be rolled back, and it is never the
// step's to delete.
inline constexpr std::string_view standing_code = "StandsUnderThePlannedName";

// The failure of `op` for `kind` whose text is `not_the_steps`, with `standing_code`.
ProviderError standing_failure(std::string op, resources::Kind kind, std::string_view what,
                               const resources::Tags& standing, const resources::Tags& step);

// The failure of a create that met a resource standing under the step's planned name that is
// not the step's: it carries `standing_code`.
bool met_another_standing(const ProviderError& error);

} // namespace dizazuzaviru::apply::provider
