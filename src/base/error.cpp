#include "base/error.hpp"

#include "base/build_info.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::error {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

struct Render {
    std::string operator()(const Error::MissingSchema& e) const {
        return fmt::format("document has no \"schema\" field; expected \"{}\"", e.expected);
    }
    std::string operator()(const Error::WrongKind& e) const {
        return fmt::format("expected a {} document, got {}", e.expected, e.found);
    }
    std::string operator()(const Error::WrongVersion& e) const {
        return fmt::format(
            "refused: document \"{}\" carries version {}; this DizazUZAviru reads {} only", e.kind,
            e.version, e.expected);
    }
    std::string operator()(const Error::Invalid& e) const {
        return fmt::format("{} is not valid: {}", e.subject, join(e.reasons, "; "));
    }
    std::string operator()(const Error::VersionNotInMatrix& e) const {
        return fmt::format("refused: ZizizOZ {} is not a version this DizazUZAviru {} installs; "
                           "supported: {} (dizazuzaviru supported)",
                           e.requested, build_info::version, e.supported);
    }
    std::string operator()(const Error::NotNewer& e) const {
        return fmt::format("refused: ZizizOZ {} is not newer than the estate's {} (install {}); "
                           "an upgrade only moves forward \u2014 nothing was touched",
                           e.requested, e.current, e.install_id);
    }
    std::string operator()(const Error::NotUpgradable& e) const {
        return fmt::format("refused: install {} cannot be upgraded: {}; nothing was touched",
                           e.install_id, e.reason);
    }
    std::string operator()(const Error::NeverGuessed& e) const {
        return fmt::format("{} is required and is never guessed; say it in the needs file",
                           e.field == Error::Field::cloud ? "cloud" : "region");
    }
    std::string operator()(const Error::NotYetInstallable& e) const {
        return fmt::format(
            "shape ({}) is NOT YET INSTALLABLE: its apply engine is job {}; nothing was created",
            e.shape, e.job);
    }
    std::string operator()(const Error::NoEngineResource& e) const {
        return fmt::format(
            "the shape ({}) engine has no resource for the priced line {}: {}; nothing was created",
            e.shape, text::quoted(e.resource), e.reason);
    }
    std::string operator()(const Error::AlreadyApplied& e) const {
        return fmt::format("install {} is already applied; a plan is immutable once applied, so a "
                           "changed need is a new plan with a new install name",
                           e.install_id);
    }
    std::string operator()(const Error::TornDown& e) const {
        return fmt::format(
            "install {} was torn down (its records are deleted, the last at {}); a deleted record "
            "is not a planned one, so it is not resumed \u2014 plan it again (`dizazuzaviru "
            "plan`), "
            "which starts a new state; nothing was created",
            e.install_id, e.last_deleted_at);
    }
    std::string operator()(const Error::OverlayChanged& e) const {
        return fmt::format(
            "install {} is applied with overlay version {}; this plan carries overlay version {}. "
            "A plan is immutable once applied, so a changed overlay is a new plan with a new "
            "install name",
            e.install_id, e.applied_version, e.plan_version);
    }
    std::string operator()(const Error::PlanChanged& e) const {
        return fmt::format(
            "refused: install {} was applied from plan sha256 {}, this plan is {}; a plan is "
            "immutable once applied, so a changed need is a new plan with a new install name",
            e.install_id, e.state_sha256, e.plan_sha256);
    }
    std::string operator()(const Error::NoProvider& e) const {
        return fmt::format("no provider: {}; nothing was created or removed", e.reason);
    }
    std::string operator()(const Error::Refused& e) const { return join(e.refusal_lines, "\n"); }
    std::string operator()(const Error::Detail& e) const { return e.reason; }
    std::string operator()(const Error::CloudMismatch& e) const {
        return fmt::format("the plan is for {} and the provider is {}; nothing was created or "
                           "removed",
                           e.document_cloud, e.provider_cloud);
    }
    std::string operator()(const Error::Context& e) const {
        return fmt::format("{}: {}", e.context, e.message);
    }
    std::string operator()(const Error::Interrupted& e) const {
        return fmt::format("apply interrupted after {} was created; resume with `dizazuzaviru "
                           "apply --resume {}{}{}`",
                           e.step_id, e.install_id, e.provider_options,
                           e.answers ? " --answers <needs.json>" : "");
    }
    std::string operator()(const Error::Foreign& e) const {
        return fmt::format("teardown: {} resource(s) under tag dizazuzaviru:install={} were not "
                           "created by this plan: {}; remove them yourself or pass "
                           "--leave-foreign (nothing was removed)",
                           e.resources.size(), e.install_id, join(e.resources, ", "));
    }
    std::string operator()(const Error::DataBearing& e) const {
        return fmt::format("teardown would remove data-bearing resources ({}); type the install "
                           "id to confirm (--confirm {}) or pass --keep-data (nothing was removed)",
                           join(e.resources, ", "), e.install_id);
    }
    std::string operator()(const Error::NoStateFile& e) const {
        return fmt::format("no state file for install {} at {}", e.install_id, e.path);
    }
    std::string operator()(const Error::OutsideScope& e) const {
        return fmt::format(
            "refused: resource {} is outside the installer's scope \u2014 {} is not inside {} (the "
            "installer holds Contributor on that resource group only, so the plan adopts it and "
            "places every resource inside it); nothing was created",
            e.resource, e.outside, e.group_id);
    }
    std::string operator()(const Error::Context2& e) const {
        return fmt::format("{}: {}", e.path, e.message);
    }
};

} // namespace

std::string Error::message() const {
    return std::visit(Render{}, value_);
}

} // namespace dizazuzaviru::error
