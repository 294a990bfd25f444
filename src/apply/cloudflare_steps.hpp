#pragma once

#include "provider/provider.hpp"
#include "store/plan_file.hpp"
#include "store/state.hpp"

#include <vector>

namespace dizazuzaviru::apply {

// The installation's Cloudflare steps as a provider is told them
// (`provider::Provider::cloudflare_steps`): each tunnel and direct-reach record step of the
// saved plan, in plan order, with the secret its "token" parameter names, its client token (the
// record's, once the state holds one), its "name" parameter, and the provider ids that the
// state's record holds (its resource and what a failed rollback left). A step that names no secret
// is left out: no token may be sent for it. A plan without such steps gives none, and the provider
// then sends nothing to Cloudflare.
std::vector<provider::CloudflareStep>
cloudflare_steps_of(const plan_file::Plan& plan, const std::vector<state::Record>& records);

} // namespace dizazuzaviru::apply
