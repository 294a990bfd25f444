// The tui command: the walk-through on standard input and standard output, or with --json the
// same walk with its screens thrown away and the alternatives/v1 it ended on printed.
#include "apply/engine.hpp"
#include "apply/selection.hpp"
#include "documents/schema.hpp"
#include "engine_command.hpp"
#include "plans/plan_document.hpp"
#include "resources/json_read.hpp"
#include "store/state.hpp"
#include "tui/tui.hpp"
#include "verbs.hpp"

#include <iostream>
#include <nlohmann/json.hpp>
#include <streambuf>

namespace dizazuzaviru::cli {
namespace {

using apply::resources::json_read::at;
using apply::resources::json_read::text_of;
using nlohmann::json;

// Accepts every byte and keeps none: the screen of a walk-through under --json.
class Discard final : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// The walk-through's apply: the plan checked, the provider the environment names (no tape
// flags here), the installation's lock for the whole run, the engine, and the result checked
// before any screen shows it.
std::expected<json, error::Error> apply_with(const json& plan,
                                             const apply::provider::Secrets& secrets,
                                             const context::Context& context) {
    if (auto checked = schema::check_document(plan, "plan"); !checked) {
        return std::unexpected(checked.error());
    }
    auto store = apply::state::Store::from_env(context);
    const std::string install_id = text_of(at(plan, "install_id"));
    const auto cloud = text_of(at(plan, "provider")) == "azure" ? apply::provider::Cloud::azure
                                                                : apply::provider::Cloud::aws;
    auto provider =
        apply::provider_from_env(cloud, store, install_id, context.env, live_providers(context));
    if (!provider) {
        return std::unexpected(provider.error());
    }
    auto lock = store.lock(install_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto options = apply::apply_options_from_env(context.env);
    options.secrets = secrets;
    apply::Engine engine(**provider, store);
    auto typed = apply::plan_file::plan_from_json(plan);
    if (!typed) {
        return std::unexpected(typed.error());
    }
    auto result = engine.apply(*typed, options);
    if (!result) {
        return std::unexpected(result.error());
    }
    if (auto checked = schema::check_document(*result, "apply-result"); !checked) {
        return std::unexpected(checked.error());
    }
    return std::move(*result);
}

} // namespace

Result run_tui(command::Tui options, const context::Context& context) {
    // No release is named: the advice takes the newest of the built-in table.
    const Advise shared{options.overlay, options.price_cache, std::nullopt,
                        options.json,    options.offline,     options.refresh_prices};
    const auto store = apply::state::Store::from_env(context);
    const auto shown_path = [&](std::expected<Path, error::Error> path) {
        return path ? shown(*path, context.env) : std::string();
    };
    const tui::Services services{
        .overlay_doc = [&] { return overlay_doc(shared); },
        .advise = [&](const needs::Needs& needs) { return advise_value(needs, shared, context); },
        .choice = [](const json& alternatives, std::string_view shape,
                     std::string_view name) { return choice_for(alternatives, shape, name); },
        .plan =
            [&](const json& choice, const json& alternatives) {
                return apply::plan(choice, alternatives, store, context.env);
            },
        .apply =
            [&](const json& plan, const apply::provider::Secrets& secrets) {
                return apply_with(plan, secrets, context);
            },
        .plan_md_shown = [&](std::string_view id) { return shown_path(store.plan_md_path(id)); },
        .state_shown = [&](std::string_view id) { return shown_path(store.state_path(id)); },
    };
    Discard discard;
    std::ostream nowhere(&discard);
    tui::Io io(std::cin, options.json ? nowhere : std::cout);
    auto alternatives = tui::run(io, services, options.name);
    if (!alternatives) {
        return std::unexpected(alternatives.error());
    }
    if (!options.json) {
        return {};
    }
    if (auto checked = schema::check_document(*alternatives, "alternatives"); !checked) {
        return std::unexpected(checked.error().message());
    }
    return print_json(*alternatives);
}

} // namespace dizazuzaviru::cli
