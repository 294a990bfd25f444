// The restore command: a new installation from a named restore point of another, or with
// --dry-run its restore plan; the source is only read.
#include "base/json_text.hpp"
#include "engine_command.hpp"
#include "plans/plan_choice.hpp"
#include "resources/resources.hpp"
#include "restore/points.hpp"
#include "restore/restore.hpp"
#include "store/state.hpp"
#include "tui/restore_screens.hpp"
#include "tui/screens.hpp"
#include "verbs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::cli {

using nlohmann::json;

namespace {

const json& member_of(const json& doc, std::string_view name) {
    static const json none;
    if (!doc.is_object()) {
        return none;
    }
    const auto it = doc.find(name);
    return it != doc.end() ? *it : none;
}

} // namespace

Result restore_verb(command::Restore options, const context::Context& context) {
    const auto store = apply::state::Store::from_env(context);
    // A state file stands for its installation's state in the store; a differing copy is refused.
    auto target = target_of(store, options.from_state);
    if (!target) {
        return std::unexpected(target.error());
    }
    const std::string* source = &target->install_id;
    auto plan = store.load_plan(*source);
    if (!plan) {
        return std::unexpected(
            fmt::format("restore --from-state {}: {}", *source, plan.error().message()));
    }
    if (options.point && options.at) {
        return std::unexpected(
            std::string("restore takes --point <id> or --at <timestamp>, not both"));
    }
    if (options.at) {
        // The release the restore would install; one outside the table is not this refusal's.
        std::string version = apply::resources::release_table().front().version;
        if (options.zizizoz_version) {
            if (auto named = apply::resources::artifact_named(*options.zizizoz_version); named) {
                version = named->version;
            }
        }
        return std::unexpected(apply::restore::refuse_at(*options.at, version).message());
    }
    if (!options.point) {
        return std::unexpected(std::string(
            "restore takes --point <id> (`dizazuzaviru census <source>` lists the points; --at "
            "<timestamp> is the refused timestamp form)"));
    }
    // The new name is checked as every plan checks it before any provider is made: a name the
    // planner refuses costs no call to the cloud.
    if (auto named = apply::check_install_name(options.name); !named) {
        return std::unexpected(named.error().message());
    }
    const auto cloud =
        plan->provider == "azure" ? apply::provider::Cloud::azure : apply::provider::Cloud::aws;
    const auto apply_options = apply::apply_options_from_env(context.env);
    const apply::restore::RestoreRequest request{
        .source = *source,
        .point = *options.point,
        .name = options.name,
        .zizizoz_version = options.zizizoz_version,
        .token_seed = options.token_seed,
    };
    auto document = engine_run(cloud, *source, options.tape, apply::plan_file::to_json(*plan),
                               context, [&](apply::Engine& engine) {
                                   return apply::restore::restore(engine, request, options.dry_run,
                                                                  apply_options);
                               });
    if (!document) {
        return std::unexpected(document.error());
    }
    Result printed;
    if (options.json) {
        printed = print_json(*document);
    } else if (options.dry_run) {
        printed = write_text(screens::restore_dry_run_screen(*document));
    } else {
        printed = write_text(json_text::as_text_or(member_of(*document, "line"), "") + "\n"
                             + screens::apply_screen(member_of(*document, "apply")));
    }
    if (!printed) {
        return printed;
    }
    const json& applied = member_of(*document, "apply");
    if (member_of(applied, "resumable") == json(true)) {
        return std::unexpected(
            fmt::format("restore stopped at {}; {}",
                        json_text::as_text_or(
                            member_of(member_of(applied, "outputs"), "failed_step"), "a resource"),
                        json_text::as_text_or(member_of(applied, "resume_command"), "")));
    }
    return {};
}

} // namespace dizazuzaviru::cli
