// The engine run that every command talking to a cloud shares, and the apply built on it.
#include "apply/run.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "documents/schema.hpp"
#include "overlay/secrets.hpp"
#include "resources/json_read.hpp"
#include "resources/user_data.hpp"
#include "tapes/recording.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <variant>

namespace dizazuzaviru::apply {

namespace {

// Keeps plan order. The secret-name functions take steps rather than plan resources, so both
// plan_secrets and resume_secrets convert through here.
std::vector<resources::Step> steps_of(const plan_file::Plan& plan) {
    std::vector<resources::Step> steps;
    for (const auto& resource : plan.resources) {
        steps.push_back(resource.step());
    }
    return steps;
}

} // namespace

// Runs one operation on an engine built for this call alone, so the operation must not keep the
// reference it is given. Flags, provider, lock and recorder are set up in that order, and the
// first one that fails returns its error before the operation is called.
std::expected<nlohmann::json, error::Error> run_engine(const RunSetup& setup,
                                                       const context::Context& context,
                                                       const LiveProviders& live,
                                                       const Operation& operation) {
    if (auto flags = check_tape_flags(setup.record, setup.replay); !flags) {
        return std::unexpected(flags.error());
    }
    auto store = state::Store::from_env(context);
    const std::string hint = setup.naming == ProviderNaming::live_only
                                 ? live_provider_hint(setup.apply_command)
                                 : provider_hint();
    // A run that takes no lock writes nothing of the store, its replay cursor included.
    const auto cursor = setup.lock == TakeLock::yes ? recorded::CursorWrites::saved
                                                    : recorded::CursorWrites::in_memory;
    // The hint is worded for the naming the command accepts, and the cursor mode follows the lock
    // choice made above. This happens before the lock is taken, so a provider that cannot be built
    // returns without ever holding it.
    auto provider = provider_for(setup.cloud, store, setup.install_id, setup.replay, context.env,
                                 live, cursor, hint);
    if (!provider) {
        return std::unexpected(provider.error());
    }
    // The whole run holds the installation's lock, the tape's save included, so two runs never
    // interleave their changes to one installation (the engine takes it again).
    std::optional<state::InstallLock> lock;
    if (setup.lock == TakeLock::yes) {
        auto taken = store.lock(setup.install_id);
        if (!taken) {
            return std::unexpected(taken.error());
        }
        // Moved into the optional outside this block so that the lock lives until the function
        // returns; a lock left in the inner variable would end at the closing brace, before the
        // engine runs.
        lock.emplace(std::move(*taken));
    }
    if (!setup.record) {
        Engine engine(**provider, store);
        engine.repeat_provider_options(provider_options(setup));
        return operation(engine);
    }
    // The recorder takes the provider over, so from here on the engine must be given the recorder
    // and the moved-from provider must not be used.
    auto recorder = start_recording(*setup.record, std::move(*provider), setup.install_id);
    if (!recorder) {
        return std::unexpected(recorder.error());
    }
    Engine engine(*recorder, store);
    engine.repeat_provider_options(provider_options(setup));
    auto result = operation(engine);
    // Written whatever the operation returned: a stopped or failed run keeps its calls too.
    if (auto saved =
            save_recording(*recorder, *setup.record, setup.tape_plan, context.env, context.clock);
        !saved) {
        // A failed save is returned in place of the operation's own result, even when the
        // operation succeeded, so this error does not tell the caller that nothing was changed.
        return std::unexpected(saved.error());
    }
    return result;
}

// Collects secrets in two passes: first the overlay's, where any failure ends the call, then the
// machines' own, looked up by name among the answers.
std::expected<provider::Secrets, error::Error>
plan_secrets(const plan_file::Plan& plan, const std::optional<nlohmann::json>& answers) {
    auto overlay_secrets =
        overlay::secrets_for_plan(plan_file::to_json(plan), answers ? &*answers : nullptr);
    if (!overlay_secrets) {
        return std::unexpected(overlay_secrets.error());
    }
    provider::Secrets secrets;
    for (auto& secret : *overlay_secrets) {
        secrets.emplace(std::move(secret.name), std::move(secret.value));
    }
    const auto steps = steps_of(plan);
    // The machines' own secrets are left to the engine to refuse when missing, with its words.
    auto names = resources::machine_secret_names(steps);
    // Optional names join the required ones because both are looked up alike: a name without an
    // answer is just left out of the result.
    for (auto& name : resources::optional_machine_secret_names(steps)) {
        names.push_back(std::move(name));
    }
    const auto given = overlay::secret_answers(answers);
    for (const auto& name : names) {
        // An empty answer counts as no answer, so a blank field left in the answers file reaches
        // the engine as a missing secret and not as an empty one.
        if (const auto it = given.find(name); it != given.end() && !it->second.empty()) {
            secrets.emplace(name, it->second);
        }
    }
    return secrets;
}

// The setup is taken by value because its cloud, install id and tape plan are overwritten from the
// plan; what a caller puts in those three fields has no effect, while its tape, lock and naming
// choices stand.
std::expected<nlohmann::json, error::Error>
apply_plan(const plan_file::Plan& plan, const std::optional<nlohmann::json>& answers,
           RunSetup setup, const context::Context& context, const LiveProviders& live) {
    auto secrets = plan_secrets(plan, answers);
    if (!secrets) {
        return std::unexpected(secrets.error());
    }
    auto options = apply_options_from_env(context.env);
    options.secrets = std::move(*secrets);
    // Any provider text other than "azure" selects AWS here.
    setup.cloud = plan.provider == "azure" ? provider::Cloud::azure : provider::Cloud::aws;
    setup.install_id = plan.install_id;
    setup.tape_plan = plan_file::to_json(plan);
    auto result = run_engine(setup, context, live,
                             [&](Engine& engine) { return engine.apply(plan, options); });
    if (!result) {
        return result;
    }
    // The check comes after the run, so an error from it means the result document does not fit
    // its schema, while the engine's work has already been done.
    if (auto checked = schema::check_document(*result, "apply-result"); !checked) {
        return std::unexpected(checked.error());
    }
    return result;
}

bool broke_off(const error::Error& error) {
    // The engine breaks a run off with a provider's failure only after its state is saved:
    // every refusal before the first call is another case.
    return std::holds_alternative<error::Error::Context>(error.value());
}

// A narrower case of broke_off: the same error kind, told apart only by how its message begins, so
// wrapping the message in other words would hide it from this test.
bool tape_unmatched(const error::Error& error) {
    const auto* context = std::get_if<error::Error::Context>(&error.value());
    return context != nullptr && context->message.starts_with(provider::unrecorded_prefix);
}

// Overlay names come first in plan order, then the machine names not yet listed: overlay a, b and
// machine b, c give a, b, c. Optional machine secrets are left out, since a run can go on without
// them.
std::vector<std::string> resume_secrets(const plan_file::Plan& plan) {
    std::vector<std::string> names = plan.overlay_secrets.value_or(std::vector<std::string>{});
    for (auto& name : resources::machine_secret_names(steps_of(plan))) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<std::string> resume_secrets(const nlohmann::json& plan) {
    if (auto typed = plan_file::plan_from_json(plan)) {
        return resume_secrets(*typed);
    }
    // Reached when the plan does not parse as a typed one. Without typed steps the machine names
    // cannot be worked out, so only the overlay names are read, skipping entries that are not
    // strings and repeats.
    std::vector<std::string> names;
    if (const nlohmann::json& secrets = resources::json_read::at(plan, "overlay_secrets");
        secrets.is_array()) {
        for (const auto& name : secrets) {
            if (name.is_string()
                && std::find(names.begin(), names.end(), name.get<std::string>()) == names.end()) {
                names.push_back(name.get<std::string>());
            }
        }
    }
    return names;
}

namespace {

std::string resume_text(std::string_view install_id, std::string_view provider_options,
                        bool asks_secrets) {
    // No space stands between the id and the options because provider_options starts each option
    // with its own; empty options then leave no double space.
    return fmt::format("dizazuzaviru apply --resume {}{}{}", install_id, provider_options,
                       asks_secrets ? " --answers <needs.json>" : "");
}

} // namespace

std::string resume_command(const plan_file::Plan& plan, std::string_view provider_options) {
    // The engine refuses the run without an overlay's secrets or the machines' own.
    return resume_text(plan.install_id, provider_options, !resume_secrets(plan).empty());
}

std::string resume_command(const nlohmann::json& plan) {
    if (auto typed = plan_file::plan_from_json(plan)) {
        return resume_command(*typed);
    }
    // Even a plan that does not parse gets a command, made from its raw install id and overlay
    // names, with no provider options.
    return resume_text(resources::json_read::text_of(resources::json_read::at(plan, "install_id")),
                       {}, !resume_secrets(plan).empty());
}

std::string provider_options(const RunSetup& setup) {
    std::string out;
    const auto add = [&out](std::string_view option,
                            const std::optional<std::filesystem::path>& tape) {
        if (!tape) {
            return;
        }
        std::error_code ec;
        const auto whole = std::filesystem::absolute(*tape, ec);
        // The path is made absolute so that the command also works from another directory, and
        // quoted as one shell word: "--replay t.json" given in /work becomes " --replay
        // /work/t.json". If the path cannot be resolved, it is used as given.
        out += fmt::format(" {} {}", option, text::shell_word((ec ? *tape : whole).string()));
    };
    add("--replay", setup.replay);
    add("--record", setup.record);
    return out;
}

std::optional<std::string> stop_message(const nlohmann::json& result) {
    // Only the JSON value true counts; a missing field or the text "true" gives no message.
    if (resources::json_read::at(result, "resumable") != nlohmann::json(true)) {
        return std::nullopt;
    }
    // A result without a failed step still yields a sentence, reading "apply stopped at a
    // resource".
    return fmt::format("apply stopped at {}; {}",
                       json_text::text_or(resources::json_read::at(result, "outputs"),
                                          "failed_step", "a resource"),
                       json_text::text_or(result, "resume_command", ""));
}

} // namespace dizazuzaviru::apply
