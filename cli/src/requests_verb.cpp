// The requests and destroy commands: the two around one installation that take their provider
// from the environment alone (no tape flags) and never write its state; destroy, which removes
// a machine, holds the installation's lock while it does.
#include "apply/requests.hpp"
#include "base/text.hpp"
#include "engine_command.hpp"
#include "store/state.hpp"
#include "verbs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::cli {

using nlohmann::json;

Result requests_verb(command::Requests options, const context::Context& context) {
    const auto store = apply::state::Store::from_env(context);
    auto target = target_of(store, options.install_id);
    if (!target) {
        return std::unexpected(target.error());
    }
    const std::string install_id = target->install_id;
    std::string since;
    if (options.since) {
        since = *options.since;
    } else if (target->given) {
        const auto& created = target->given->document["created_at"];
        if (!created.is_string()) {
            return std::unexpected(
                fmt::format("requests {}: no state file; say --since <RFC 3339 UTC>", install_id));
        }
        since = created.get<std::string>();
    } else {
        auto state = store.load_state(install_id);
        if (!state) {
            return std::unexpected(state.error().message());
        }
        if (!*state || !(*state)->created_at) {
            return std::unexpected(
                fmt::format("requests {}: no state file; say --since <RFC 3339 UTC>", install_id));
        }
        since = *(*state)->created_at;
    }
    if (!apply::parse_rfc3339_utc(since)) {
        return std::unexpected(
            fmt::format("--since {} is not RFC 3339 UTC to the second (2026-10-23T05:00:00Z)",
                        text::quoted(since)));
    }
    auto document =
        apply::requests(context, live_providers(context), install_id, since, options.written_bytes);
    if (!document) {
        return std::unexpected(document.error().message());
    }
    if (options.json) {
        return print_json(*document);
    }
    const auto line = document->find("line");
    return write_text(fmt::format("{}\n", line != document->end() && line->is_string()
                                              ? line->get<std::string>()
                                              : std::string()));
}

Result destroy_verb(command::Destroy options, const context::Context& context) {
    if (!options.confirm || *options.confirm != options.install_id) {
        return std::unexpected(fmt::format(
            "destroy terminates the VM of {0} outside the engine (its data stays in the bucket); "
            "type the install id to confirm (--confirm {0}); nothing was touched",
            options.install_id));
    }
    // The machine goes under the installation's lock, so it never vanishes in the middle of
    // another run (an apply or a teardown) of the same installation.
    const auto store = apply::state::Store::from_env(context);
    auto lock = store.lock(options.install_id);
    if (!lock) {
        return std::unexpected(lock.error().message());
    }
    auto destroyed = apply::destroy_vm(context, live_providers(context), options.install_id);
    if (!destroyed) {
        return std::unexpected(destroyed.error().message());
    }
    if (options.json) {
        return print_json(json{{"destroyed", *destroyed}, {"install_id", options.install_id}});
    }
    return write_text(fmt::format("destroyed {} (outside the engine; the state file of {} still "
                                  "names it)\n",
                                  *destroyed, options.install_id));
}

} // namespace dizazuzaviru::cli
