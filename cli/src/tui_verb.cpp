// The tui command: the walk-through on standard input and standard output, or with --json the
// same walk with its screens thrown away and the alternatives/v1 it ended on printed.
#include "apply/run.hpp"
#include "documents/schema.hpp"
#include "engine_command.hpp"
#include "plans/plan_document.hpp"
#include "store/state.hpp"
#include "tui/tui.hpp"
#include "verbs.hpp"

#include <iostream>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <unistd.h>

namespace dizazuzaviru::cli {
namespace {

using nlohmann::json;

// Accepts every byte and keeps none: the screen of a walk-through under --json.
class Discard final : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// The walk-through's apply: the apply command's run, through the provider the environment
// names (the walk has no tape flags), a refusal for want of one naming the live provider and
// the command that builds the plan the walk saved.
std::expected<json, error::Error> walk_apply(const json& plan, const std::optional<json>& answers,
                                             const context::Context& context) {
    auto typed = apply::plan_file::plan_from_json(plan);
    if (!typed) {
        return std::unexpected(typed.error());
    }
    const apply::RunSetup setup{
        .naming = apply::ProviderNaming::live_only,
        .apply_command = apply::resume_command(*typed),
    };
    return apply::apply_plan(*typed, answers, setup, context, live_providers(context));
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
        .plan = [&](const json& choice,
                    const json& alternatives) -> std::expected<tui::Planned, error::Error> {
            // The readings go through the provider the apply will use, named as the plan
            // command names it; without one named the plan goes on unread, as there.
            std::optional<std::string> unread;
            apply::ProviderHandle provider;
            auto planned =
                apply::plan(choice, alternatives, store, context.env,
                            [&](const json& built) -> apply::provider::Provider* {
                                auto readings = readings_provider(
                                    built, std::nullopt, context, store,
                                    apply::live_provider_hint(apply::resume_command(built)));
                                if (!readings) {
                                    unread = readings.error();
                                    return nullptr;
                                }
                                if (readings->named && !readings->unread.empty()) {
                                    unread = std::move(readings->unread);
                                }
                                provider = std::move(readings->provider);
                                return provider.get();
                            });
            if (!planned) {
                return std::unexpected(planned.error());
            }
            return tui::Planned{std::move(*planned), std::move(unread)};
        },
        .apply =
            [&](const json& plan, const std::optional<json>& answers) {
                return walk_apply(plan, answers, context);
            },
        .plan_md_shown = [&](std::string_view id) { return shown_path(store.plan_md_path(id)); },
        .state_shown = [&](std::string_view id) { return shown_path(store.state_path(id)); },
        .saved_plan = [&](std::string_view id) -> std::optional<json> {
            auto saved = store.load_plan(id);
            return saved ? std::optional<json>(apply::plan_file::to_json(*saved)) : std::nullopt;
        },
        .made_nothing =
            [&](std::string_view id) {
                auto state = store.load_state(id);
                return state && *state && apply::state::nothing_made(**state);
            },
    };
    Discard discard;
    std::ostream nowhere(&discard);
    // The standard input read through a buffer of the walk's own, which tells a read error
    // (a directory, a closed descriptor) from the end of the input.
    tui::DescriptorInput standard_input(STDIN_FILENO);
    std::istream answers(&standard_input);
    // Under --json the screens are thrown away, and what the walk tells of a refusal or a stop
    // goes to standard error, beside the document on standard output.
    tui::Io io(answers, options.json ? nowhere : std::cout, options.json ? &std::cerr : nullptr);
    auto ended = tui::run(io, services, options.name);
    if (!ended) {
        return std::unexpected(ended.error());
    }
    if (options.json) {
        if (auto checked = schema::check_document(ended->alternatives, "alternatives"); !checked) {
            return std::unexpected(checked.error().message());
        }
        if (auto printed = print_json(ended->alternatives); !printed) {
            return printed;
        }
    }
    // An apply that stopped at a failed step ends the walk as it ends the apply command: after
    // what was shown, with its stop message and exit status 2.
    if (ended->stopped) {
        return std::unexpected(*ended->stopped);
    }
    return {};
}

} // namespace dizazuzaviru::cli
