// The backup command: records a named restore point of an installation through the engine run
// and prints backup/v1 or its line.
#include "engine_command.hpp"
#include "restore/backup.hpp"
#include "store/state.hpp"
#include "verbs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::cli {

using nlohmann::json;

Result backup_verb(command::Backup options, const context::Context& context) {
    const auto store = apply::state::Store::from_env(context);
    // A state file stands for its installation's state in the store; a differing copy is refused.
    auto target = target_of(store, options.state);
    if (!target) {
        return std::unexpected(target.error());
    }
    const std::string* install_id = &target->install_id;
    auto plan = store.load_plan(*install_id);
    if (!plan) {
        return std::unexpected(fmt::format("backup {}: {}", *install_id, plan.error().message()));
    }
    const auto cloud =
        plan->provider == "azure" ? apply::provider::Cloud::azure : apply::provider::Cloud::aws;
    auto document = engine_run(cloud, *install_id, options.tape, apply::plan_file::to_json(*plan),
                               context, [&](apply::Engine& engine) {
                                   return apply::restore::backup(engine, *install_id, options.label,
                                                                 context.env);
                               });
    if (!document) {
        return std::unexpected(document.error());
    }
    if (options.json) {
        return print_json(*document);
    }
    const auto& line = (*document)["line"];
    return write_text((line.is_string() ? line.get<std::string>() : std::string()) + "\n");
}

} // namespace dizazuzaviru::cli
