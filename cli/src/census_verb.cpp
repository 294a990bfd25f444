// The census command: what the provider holds under an installation's tag, beside the state's
// adopted and shared records and its restore points. One listing; nothing is changed.
#include "apply/engine.hpp"
#include "base/json_text.hpp"
#include "engine_command.hpp"
#include "resources/json_read.hpp"
#include "store/restore_point_view.hpp"
#include "store/state.hpp"
#include "verbs.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::cli {
namespace {

using nlohmann::json;

using apply::resources::json_read::at;

// The listing for people: the count line, then one line per resource, adopted resource,
// unread note and restore point. A member that is missing or of another type prints as the
// empty text, a list that is not a list prints nothing.
std::string census_text(const json& listing) {
    std::string out = fmt::format("census: {} resource(s) under {}\n", at(listing, "count").dump(),
                                  json_text::text_or(listing, "tag"));
    if (const auto& list = at(listing, "resources"); list.is_array()) {
        for (const auto& row : list) {
            out += fmt::format("  {} {}\n", json_text::text_or(row, "kind"),
                               json_text::text_or(row, "id"));
        }
    }
    if (const auto& list = at(listing, "adopted"); list.is_array()) {
        for (const auto& row : list) {
            if (at(row, "shared_from").is_string()) {
                out += fmt::format("  adopted {} {} (shared: {}'s, used as it stands; left "
                                   "standing at teardown)\n",
                                   json_text::text_or(row, "kind"), json_text::text_or(row, "id"),
                                   json_text::text_or(row, "shared_from"));
            } else {
                out += fmt::format("  adopted {} {} (standing; released at teardown)\n",
                                   json_text::text_or(row, "kind"), json_text::text_or(row, "id"));
            }
        }
    }
    if (const auto& list = at(listing, "foreign"); list.is_array()) {
        for (const auto& row : list) {
            out += fmt::format("  FOREIGN: {} {} ({})\n", json_text::text_or(row, "kind"),
                               json_text::text_or(row, "id"),
                               json_text::text_or(row, "reason", "held by no record of the state"));
        }
    }
    if (const auto& list = at(listing, "unread"); list.is_array()) {
        for (const auto& note : list) {
            out += fmt::format("  UNREAD: {}\n", note.is_string() ? note.get<std::string>() : "");
        }
    }
    if (const auto& list = at(listing, "restore_points"); list.is_array()) {
        for (const auto& point : list) {
            out += fmt::format("  {}\n", apply::restore::point_line(point));
        }
    }
    return out;
}

} // namespace

Result census_verb(command::Census options, const context::Context& context) {
    const auto store = apply::state::Store::from_env(context);
    auto target = target_of(store, options.install_id);
    if (!target) {
        return std::unexpected(target.error());
    }
    const std::string install_id = target->install_id;
    if (auto checked = apply::state::check_id(install_id); !checked) {
        return std::unexpected(checked.error().message());
    }
    auto secrets = secrets_in(options.answers);
    if (!secrets) {
        return std::unexpected(secrets.error());
    }
    auto plan = store.load_plan(install_id);

    apply::provider::Cloud cloud = apply::provider::Cloud::aws;
    if (options.cloud) {
        const auto named = *options.cloud == "aws" || *options.cloud == "azure"
                               ? apply::provider::parse_cloud(*options.cloud)
                               : std::nullopt;
        if (!named) {
            return std::unexpected(fmt::format("--cloud {}: aws or azure", *options.cloud));
        }
        cloud = *named;
    } else if (!plan && target->given) {
        // Without a saved plan, a given state names its own cloud.
        cloud = at(target->given->document, "provider") == json("azure")
                    ? apply::provider::Cloud::azure
                    : apply::provider::Cloud::aws;
    } else {
        if (!plan) {
            auto path = store.plan_path(install_id);
            if (!path) {
                return std::unexpected(path.error().message());
            }
            // A plan that stands there and was refused (one naming another installation, say)
            // is reported as it is, not as a missing one.
            std::error_code ec;
            if (std::filesystem::symlink_status(*path, ec).type()
                != std::filesystem::file_type::not_found) {
                return std::unexpected(plan.error().message());
            }
            return std::unexpected(fmt::format("census {}: no saved plan at {}; say --cloud "
                                               "aws|azure",
                                               install_id, shown(*path, context.env)));
        }
        cloud =
            plan->provider == "azure" ? apply::provider::Cloud::azure : apply::provider::Cloud::aws;
    }

    if (plan) {
        drop_plain_answers(*secrets, at(plan->needs_resolved, "overlay_answers"));
    }
    const json tape_plan =
        plan ? apply::plan_file::to_json(*plan) : json{{"install_id", install_id}};
    auto listing = engine_run(
        cloud, install_id, options.tape, tape_plan, context,
        [&](apply::Engine& engine) { return engine.census_with(install_id, *secrets); },
        TakeLock::no);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    if (options.json) {
        return print_json(*listing);
    }
    return write_text(census_text(*listing));
}

} // namespace dizazuzaviru::cli
