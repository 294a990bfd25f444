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

Result<std::optional<Found>> LiveAws::probe_by_token(Kind kind, const std::string&) {
    return not_built("probe_by_token of {}", resources::to_text(kind));
}

Result<std::optional<Found>> LiveAws::probe_by_id(Kind kind, const std::string& id) {
    return not_built("probe_by_id of {} {}", resources::to_text(kind), id);
}

Result<std::vector<Found>> LiveAws::probe_by_tag(Kind kind, const std::string&,
                                                 const std::string&) {
    return not_built("probe_by_tag of {}", resources::to_text(kind));
}

Result<void> LiveAws::delete_resource(Kind kind, const std::string& id) {
    return not_built("delete of {} {}", resources::to_text(kind), id);
}

Result<std::optional<Found>> LiveAws::adopt(Kind kind, const std::string& id,
                                            const resources::Tags&) {
    return not_built("adopt of {} {}", resources::to_text(kind), id);
}

Result<void> LiveAws::release(Kind kind, const std::string& id, const resources::Tags&) {
    return not_built("release of {} {}", resources::to_text(kind), id);
}

Result<nlohmann::json> LiveAws::bucket_stats(Kind kind, const std::string& id, const std::string&) {
    return not_built("bucket_stats of {} {}", resources::to_text(kind), id);
}

Result<provider::PostInstallOutcome> LiveAws::run_after_install(const resources::Step& step,
                                                                const nlohmann::json&) {
    return not_built("run_after_install of step {}", step.id);
}

Result<provider::QuotaReading> LiveAws::quota(const quota::QuotaSpec& spec, const std::string&) {
    return not_built("the quota reading of {} {}", spec.service, spec.code);
}

Result<std::vector<nlohmann::json>> LiveAws::list_versions(const std::string& bucket,
                                                           const std::string& prefix) {
    return not_built("list_versions of {}/{}", bucket, prefix);
}

Result<std::string> LiveAws::snapshot_create(const std::string& volume_id, const std::string&,
                                             const resources::Tags&) {
    return not_built("snapshot_create of volume {}", volume_id);
}

Result<std::optional<nlohmann::json>> LiveAws::snapshot_facts(const std::string& id) {
    return not_built("snapshot_facts of {}", id);
}

} // namespace dizazuzaviru::apply::live_aws
