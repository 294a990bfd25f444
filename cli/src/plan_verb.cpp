// The plan command: a choice (made here from a needs file or an alternatives document, or read
// from a file) becomes plan.json and plan.md in the installation's directory of the store.
// Nothing is created in the cloud.
#include "apply/selection.hpp"
#include "base/text.hpp"
#include "engine_command.hpp"
#include "plans/plan_document.hpp"
#include "plans/readings.hpp"
#include "resources/json_read.hpp"
#include "resources/scope.hpp"
#include "store/state.hpp"
#include "tapes/recording.hpp"
#include "tui/screens.hpp"
#include "verbs.hpp"

#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::cli {
namespace {

using nlohmann::json;

// The plan's install id, empty when it is not a text (the plan builder has checked it by then).
std::string install_id_of(const json& plan) {
    return apply::resources::json_read::text_of(
        apply::resources::json_read::at(plan, "install_id"));
}

constexpr std::string_view go_together =
    "--choice and --alternatives go together (or --alternatives with --shape)";

// An override's value as the operator means it: true and false are booleans, an unsigned
// decimal (one optional leading "+", within 64 bits) is a number, anything else stays a text.
json typed_value(std::string_view value) {
    if (value == "true") {
        return true;
    }
    if (value == "false") {
        return false;
    }
    std::string_view digits = value;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::string(value);
    }
    std::uint64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::string(value);
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) {
            return std::string(value);
        }
        number = number * 10 + digit;
    }
    return number;
}

// The overrides of the command line, in order, a later one of a key replacing an earlier one.
// Checked before any file is read: a refused override costs no price request.
std::expected<std::vector<std::pair<std::string, json>>, std::string>
parsed_overrides(const std::vector<std::string>& given) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& item : given) {
        const auto equals = item.find('=');
        if (equals == std::string::npos) {
            return std::unexpected(fmt::format("--override {}: key=value", text::quoted(item)));
        }
        std::string key = item.substr(0, equals);
        if (key == "pg_password") {
            // The value is a password: it is named nowhere, this message included.
            return std::unexpected(std::string(
                "--override pg_password: the database password is no override and never enters "
                "a choice or a plan; the box makes its own on first boot, or takes one handed in "
                "as a secret answer when the plan is applied (dizazuzaviru apply --answers "
                "<needs.json>)"));
        }
        out.emplace_back(std::move(key), typed_value(std::string_view(item).substr(equals + 1)));
    }
    return out;
}

struct Inputs {
    json choice;
    json alternatives;
};

std::expected<Inputs, std::string> read_inputs(const command::Plan& options,
                                               const context::Context& context) {
    if (options.choice) {
        if (!options.alternatives) {
            return std::unexpected(std::string(go_together));
        }
        auto choice = read_json(*options.choice);
        if (!choice) {
            return std::unexpected(choice.error());
        }
        auto alternatives = read_json(*options.alternatives);
        if (!alternatives) {
            return std::unexpected(alternatives.error());
        }
        return Inputs{std::move(*choice), std::move(*alternatives)};
    }
    if (options.alternatives) {
        if (!options.shape || options.needs) {
            return std::unexpected(std::string(go_together));
        }
        auto alternatives = read_json(*options.alternatives);
        if (!alternatives) {
            return std::unexpected(alternatives.error());
        }
        auto choice = choice_for(*alternatives, *options.shape, options.name);
        return Inputs{std::move(choice), std::move(*alternatives)};
    }
    if (!options.needs || !options.shape) {
        return std::unexpected(
            std::string("plan takes <needs.json> --shape <a|b|c>, or --choice <choice.json> "
                        "--alternatives <alternatives.json>"));
    }
    const auto& shape = *options.shape;
    if (shape != "a" && shape != "b" && shape != "c") {
        return std::unexpected(fmt::format("--shape {} is not a, b or c", text::quoted(shape)));
    }
    const Advise shared{options.overlay, options.price_cache, options.zizizoz_version,
                        options.json,    options.offline,     options.refresh_prices};
    auto alternatives = alternatives_of(*options.needs, shared, context);
    if (!alternatives) {
        return std::unexpected(alternatives.error());
    }
    auto choice = choice_for(*alternatives, shape, options.name);
    return Inputs{std::move(choice), std::move(*alternatives)};
}

// Finishes the plan through the provider, recording its calls under `--record`; the tape is
// saved whatever the finish returned, and a failed save is the command's error.
std::expected<std::expected<json, error::Error>, std::string>
finished_plan(json plan, const command::Plan& options, apply::ProviderHandle provider,
              const context::Context& context, const apply::state::Store& store) {
    if (!provider) {
        return apply::plan_finish(std::move(plan), store);
    }
    if (!options.tape.record) {
        return apply::plan_finish(std::move(plan), store, provider.get());
    }
    const json built = plan;
    const std::string install_id = install_id_of(plan);
    auto recorder = apply::start_recording(*options.tape.record, std::move(provider), install_id);
    if (!recorder) {
        return std::unexpected(recorder.error().message());
    }
    auto finished = apply::plan_finish(std::move(plan), store, &*recorder);
    if (auto saved = apply::save_recording(*recorder, *options.tape.record, built, context.env,
                                           context.clock);
        !saved) {
        return std::unexpected(saved.error().message());
    }
    return finished;
}

// A note that must not mix with the --json document goes to standard error under --json.
// The lines carry what the provider answered, so control characters are shown escaped.
void note(const command::Plan& options, const std::string& line) {
    (options.json ? std::cerr : std::cout) << text::terminal_safe(line) << '\n' << std::flush;
}

} // namespace

std::expected<Readings, std::string> readings_provider(const json& plan,
                                                       const std::optional<Path>& replay,
                                                       const context::Context& context,
                                                       const apply::state::Store& store,
                                                       std::string_view hint) {
    const auto* provider =
        plan.is_object() && plan.contains("provider") ? &plan.at("provider") : nullptr;
    const bool azure =
        provider != nullptr && provider->is_string() && provider->get<std::string>() == "azure";
    const auto cloud = azure ? apply::provider::Cloud::azure : apply::provider::Cloud::aws;
    const std::string install_id = install_id_of(plan);
    if (replay) {
        auto replayer = apply::provider_for(cloud, store, install_id, replay, context.env,
                                            live_providers(context));
        if (!replayer) {
            return std::unexpected(replayer.error().message());
        }
        return Readings{.provider = std::move(*replayer), .named = true};
    }
    if (context.env("DIZAZUZAVIRU_PROVIDER")) {
        auto named = apply::provider_for(cloud, store, install_id, std::nullopt, context.env,
                                         live_providers(context),
                                         apply::recorded::CursorWrites::saved, hint);
        if (named) {
            return Readings{.provider = std::move(*named), .named = true};
        }
        return Readings{.unread = fmt::format("quota: NOT READ (provider unavailable: {})",
                                              named.error().message()),
                        .named = true};
    }
    return Readings{.unread = fmt::format("quota: NOT READ (no provider named; {}=live reads the "
                                          "account's service quotas at plan time, --replay <tape> "
                                          "replays a taped read)",
                                          "DIZAZUZAVIRU_PROVIDER")};
}

json choice_for(const json& alternatives, std::string_view shape, std::string_view install_name) {
    json choice = json::object();
    choice["schema"] = "choice/v1";
    choice["alternatives_id"] = apply::state::sha256_of(alternatives);
    choice["shape"] = shape;
    choice["install_name"] = install_name;
    choice["overrides"] = json::object();
    return choice;
}

Result plan_verb(command::Plan options, const context::Context& context) {
    auto overrides = parsed_overrides(options.overrides);
    if (!overrides) {
        return std::unexpected(overrides.error());
    }
    if (auto same = apply::check_tape_flags(options.tape.record, options.tape.replay); !same) {
        return std::unexpected(same.error().message());
    }
    auto inputs = read_inputs(options, context);
    if (!inputs) {
        return std::unexpected(inputs.error());
    }
    auto& choice = inputs->choice;
    // A choice file that is not an object is left as read: the plan builder's schema check
    // names it.
    if (choice.is_object()) {
        if (options.restore_from) {
            choice["restore_from"] = *options.restore_from;
        }
        if (options.zizizoz_version) {
            choice["zizizoz_version"] = *options.zizizoz_version;
        }
        if (!overrides->empty()) {
            if (!choice.contains("overrides") || !choice["overrides"].is_object()) {
                choice["overrides"] = json::object();
            }
            for (auto& [key, value] : *overrides) {
                choice["overrides"][key] = std::move(value);
            }
        }
    }

    const auto store = apply::state::Store::from_env(context);
    auto scope = apply::resources::AzureScope::from_env(context.env);
    if (!scope) {
        return std::unexpected(scope.error().message());
    }
    // Nothing is written before the readings pass: the finish settles the installation under
    // its lock and saves the plan.
    auto plan =
        apply::plan_preview(choice, inputs->alternatives, store, *scope, options.token_seed);
    if (!plan) {
        return std::unexpected(plan.error().message());
    }
    // The installation's files are written under its lock by the finish (which checks that no
    // apply began), so none is taken here.
    auto readings = readings_provider(*plan, options.tape.replay, context, store);
    if (!readings) {
        return std::unexpected(readings.error());
    }
    if (!readings->unread.empty()) {
        std::cerr << readings->unread << '\n' << std::flush;
    }
    auto finished =
        finished_plan(std::move(*plan), options, std::move(readings->provider), context, store);
    if (!finished) {
        return std::unexpected(finished.error());
    }
    if (!*finished) {
        const auto& error = finished->error();
        for (const auto& line : apply::readings::of_refusal(error)) {
            std::cerr << text::terminal_safe(line) << '\n';
        }
        std::cerr << std::flush;
        return std::unexpected(error.message());
    }
    const json& done_plan = **finished;
    for (const auto& line : apply::readings::lines(done_plan)) {
        note(options, line);
    }
    if (options.json) {
        return print_json(done_plan);
    }
    const auto plan_md = store.plan_md_path(install_id_of(done_plan));
    if (!plan_md) {
        return std::unexpected(plan_md.error().message());
    }
    return write_text(screens::plan_screen(done_plan, shown(*plan_md, context.env)));
}

} // namespace dizazuzaviru::cli
