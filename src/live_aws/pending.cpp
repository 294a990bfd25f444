// The operations whose requests this build does not send yet. Each refuses before anything is
// sent or changed, naming itself, so no caller mistakes the refusal for an answer.

#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

template <class... Args>
std::unexpected<ProviderError> not_built(fmt::format_string<Args...> what, Args&&... args) {
    return std::unexpected(
        unavailable(fmt::format("{} is not built into this AWS provider yet; nothing was sent",
                                fmt::format(what, std::forward<Args>(args)...))));
}

} // namespace

using resources::Kind;

// The ingress kinds' own lookups and deletes, which the generic probes and delete dispatch to;
// a kind the ingress operations do not answer refuses, so nothing is taken for gone.

Result<std::optional<Found>> LiveAws::probe_cloudflare_by_token(Kind kind,
                                                                const std::string& token) {
    if (auto ingress = probe_ingress_by_token(kind, token)) {
        return std::move(*ingress);
    }
    return not_built("probe_by_token of {}", resources::to_text(kind));
}

Result<std::optional<Found>> LiveAws::probe_cloudflare_by_id(Kind kind, const std::string& id) {
    if (auto ingress = probe_ingress_by_id(kind, id)) {
        return std::move(*ingress);
    }
    return not_built("probe_by_id of {} {}", resources::to_text(kind), id);
}

Result<void> LiveAws::delete_ingress(Kind kind, const std::string& id) {
    if (auto ingress = ingress_delete(kind, id)) {
        return std::move(*ingress);
    }
    return not_built("delete of {} {}", resources::to_text(kind), id);
}

} // namespace dizazuzaviru::apply::live_aws
