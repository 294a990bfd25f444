// The apply and teardown commands, and the engine run every command with the tape flags
// shares: the provider chosen, the installation locked, the optional recording, the engine's
// one operation.
#include "base/json_text.hpp"
#include "documents/schema.hpp"
#include "engine_command.hpp"
#include "live_aws/live_aws.hpp"
#include "live_azure/live_azure.hpp"
#include "overlay/secrets.hpp"
#include "tui/screens.hpp"
#include "verbs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace dizazuzaviru::cli {

using nlohmann::json;

namespace {

// The --answers file as a retry line names it: by its absolute path, so that the line runs from
// any directory the operator pastes it in.
std::optional<std::string> answers_named(const std::optional<Path>& answers) {
    // No answers file means no name for the retry line. An empty result tells the caller that
    // apart from a path.
    if (!answers) {
        return std::nullopt;
    }
    // The error_code form reports failure without a filesystem exception. If the path cannot be
    // made absolute, it is used as typed. Run from /srv/work, "needs.json" becomes
    // "/srv/work/needs.json".
    std::error_code ec;
    const Path whole = std::filesystem::absolute(*answers, ec);
    return (ec ? *answers : whole).string();
}

// stat follows symbolic links, so a link to a regular file counts as one. A directory, a missing
// path or a failed stat gives false, and the callers then take the argument for an install id. A
// file in the working directory that has the same name as an id therefore wins over the id.
bool names_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The match is on the exact text "azure"; another provider name falls through to aws.
apply::provider::Cloud cloud_of(const json& doc) {
    return json_text::text_or(doc, "provider", "") == "azure" ? apply::provider::Cloud::azure
                                                              : apply::provider::Cloud::aws;
}

} // namespace

// The returned function holds a reference to the context, not a copy, so it must not be kept
// beyond the command that owns the context.
apply::LiveProviders live_providers(const context::Context& context) {
    // The factory borrows the run's clock and environment; it is called at most once per
    // command, while the context stands.
    return [&context](apply::provider::Cloud cloud, std::string_view install)
               -> std::expected<apply::ProviderHandle, apply::provider::ProviderError> {
        if (cloud == apply::provider::Cloud::azure) {
            return apply::live_azure::live_provider(install, context.clock, context.env);
        }
        // The AWS factory yields a provider object that still has to be wrapped in a handle, while
        // the Azure one can be returned directly. A failure to make it goes back as the provider's
        // own error.
        auto made = apply::live_aws::LiveAws::make(install, context.clock, context.env);
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        return apply::ProviderHandle(std::move(*made));
    };
}

// Runs one operation on an engine set up from the tape flags and flattens the engine's typed error
// to message text for the verbs. The tape plan is the document a recording is tied to, and locking
// passes straight to the engine: census asks for no lock, while teardown and backup keep the
// declared default.
std::expected<json, std::string> engine_run(apply::provider::Cloud cloud,
                                            const std::string& install_id, const TapeFlags& tape,
                                            const json& tape_plan, const context::Context& context,
                                            const EngineOperation& operation, TakeLock locking) {
    const apply::RunSetup setup{.cloud = cloud,
                                .install_id = install_id,
                                .replay = tape.replay,
                                .record = tape.record,
                                .tape_plan = tape_plan,
                                .lock = locking};
    auto result = apply::run_engine(setup, context, live_providers(context), operation);
    if (!result) {
        return std::unexpected(result.error().message());
    }
    return std::move(*result);
}

// Turns a command's argument into an install id. Text that is not a regular file is taken as the
// id without a look in the store, so an unknown id shows up later, when the caller loads something
// by it. For a file, the id comes from the state inside it, not from its name.
std::expected<Target, std::string> target_of(const apply::state::Store& store,
                                             const std::string& argument) {
    if (!names_regular_file(argument)) {
        return Target{argument, std::nullopt};
    }
    auto given = store.working_state_for_file(argument);
    if (!given) {
        return std::unexpected(given.error().message());
    }
    // The id is copied out first, because the next line moves the whole state it belongs to.
    std::string id = given->install_id;
    return Target{std::move(id), std::move(*given)};
}

// Without an answers file the result is an empty set, not an error; a file that was named but
// cannot be read does fail.
std::expected<apply::provider::Secrets, std::string>
secrets_in(const std::optional<Path>& answers) {
    apply::provider::Secrets out;
    if (!answers) {
        return out;
    }
    auto doc = read_json(*answers);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    for (const auto& [name, value] : overlay::secret_answers(overlay::answers_in(*doc))) {
        out.emplace(name, value);
    }
    return out;
}

// Removes the answers that the installation recorded in plain form, keeping those it marked as
// secret and those it did not record. With {"region": "x", "token": {"secret": true}} recorded,
// "region" is dropped while "token" and an unrecorded "extra" stay. A record that is not an object
// leaves the set untouched.
void drop_plain_answers(apply::provider::Secrets& secrets, const json& recorded) {
    if (!recorded.is_object()) {
        return;
    }
    // The whole value is compared with this mark, so an object with a further member beside
    // "secret" counts as a plain answer.
    const json secret_mark = {{"secret", true}};
    std::erase_if(secrets, [&](const auto& entry) {
        const auto found = recorded.find(entry.first);
        return found != recorded.end() && *found != secret_mark;
    });
}

Result apply_verb(command::Apply options, const context::Context& context) {
    // The two tests are equal when both sources are given or neither is, so exactly one gets
    // through. The parser leaves both optional and relies on this check.
    if (options.plan.has_value() == options.resume.has_value()) {
        return std::unexpected(std::string("apply takes <plan.json> or --resume <install-id>"));
    }
    // The typed plan is what the engine builds; its document is what the overlay's secrets and
    // the tape read.
    std::optional<apply::plan_file::Plan> typed;
    if (options.plan) {
        auto read = read_json(*options.plan);
        if (!read) {
            return std::unexpected(read.error());
        }
        auto given = apply::plan_file::plan_from_json(*read);
        if (!given) {
            return std::unexpected(given.error().message());
        }
        typed = std::move(*given);
    } else {
        const auto store = apply::state::Store::from_env(context);
        auto saved = store.load_plan(*options.resume);
        if (!saved) {
            return std::unexpected(
                fmt::format("--resume {}: {}", *options.resume, saved.error().message()));
        }
        typed = std::move(*saved);
    }
    // Stays empty without --answers, so apply_plan receives "no file" as something different from
    // a file with no answers in it.
    std::optional<json> answers;
    if (options.answers) {
        auto read = read_json(*options.answers);
        if (!read) {
            return std::unexpected(read.error());
        }
        answers = overlay::answers_in(*read);
    }
    // Just the tape paths are set here. Cloud, id and tape plan keep their defaults, because
    // apply_plan is handed the typed plan itself; teardown fills them through engine_run instead.
    const apply::RunSetup setup{.replay = options.tape.replay, .record = options.tape.record};
    auto result = apply::apply_plan(*typed, answers, setup, context, live_providers(context));
    if (!result) {
        return std::unexpected(result.error().message());
    }
    // The screen goes out before the stop message, so the operator reads what was made and then
    // why the run stopped.
    if (auto printed =
            options.json ? print_json(*result) : write_text(screens::apply_screen(*result));
        !printed) {
        return printed;
    }
    // A stopped run still counts as a result with a document to show, so the failure is raised
    // here, after printing, and not by the error check above.
    if (auto stopped = apply::stop_message(*result)) {
        return std::unexpected(std::move(*stopped));
    }
    return {};
}

// Works out which installation is meant, locks it, reads its state, and hands that state to the
// engine. The answers file is read first, so a bad one ends the command before a lock is taken.
Result teardown_verb(command::Teardown options, const context::Context& context) {
    auto secrets = secrets_in(options.answers);
    if (!secrets) {
        return std::unexpected(secrets.error());
    }
    const auto store = apply::state::Store::from_env(context);
    // The state is read under the installation's lock, so that a run that ends meanwhile
    // cannot leave this teardown working from records older than the store's.
    Path state_path;
    std::string locked_id = options.target;
    const bool given_file = names_regular_file(options.target);
    if (given_file) {
        state_path = options.target;
        // This first read serves to learn which installation to lock. Its content is dropped, and
        // the state is read again once the lock is held.
        auto read = read_json(state_path);
        if (!read) {
            return std::unexpected(read.error());
        }
        locked_id = json_text::text_or(*read, "install_id", "");
    } else {
        auto path = store.state_path(options.target);
        if (!path) {
            return std::unexpected(path.error().message());
        }
        // Checked before locking, so a mistyped id is answered with the missing state's path.
        if (!names_regular_file(path->string())) {
            return std::unexpected(
                error::Error(error::Error::NoStateFile{options.target, shown(*path, context.env)})
                    .message());
        }
        state_path = *path;
    }
    // The lock stays in scope until the function returns, so it covers the engine run as well as
    // the reading of the state.
    auto lock = store.lock(locked_id);
    if (!lock) {
        return std::unexpected(lock.error().message());
    }
    // The store's own state is read through the store, which refuses one that names another
    // installation: the teardown would save over that installation's records.
    json state;
    if (given_file) {
        // A state file given by its path stands for its installation's state in the store.
        auto given = store.working_state_for_file(state_path);
        if (!given) {
            return std::unexpected(given.error().message());
        }
        state = std::move(given->document);
    } else {
        auto document = store.state_document(options.target);
        if (!document) {
            return std::unexpected(document.error().message());
        }
        // The file was seen before the lock was taken and may have gone since, so its absence is
        // tested again here.
        if (!*document) {
            return std::unexpected(error::Error(error::Error::NoStateFile{
                                                    options.target, shown(state_path, context.env)})
                                       .message());
        }
        state = std::move(**document);
    }
    if (auto checked = schema::check_document(state, "state"); !checked) {
        return std::unexpected(checked.error().message());
    }
    auto typed = apply::state::state_from_json(state);
    if (!typed) {
        return std::unexpected(typed.error().message());
    }
    // The state's own record decides which answers are secret, not the answers file.
    if (typed->overlay_answers) {
        drop_plain_answers(*secrets, *typed->overlay_answers);
    }
    const std::string install_id = typed->install_id.value_or("");
    // A teardown works from the state, so a saved plan that will not load is no error. The tape is
    // then tied to a document holding just the install id.
    json tape_plan = json::object();
    if (auto saved = store.load_plan(install_id); saved) {
        tape_plan = apply::plan_file::to_json(*saved);
    } else {
        tape_plan["install_id"] = install_id;
    }
    apply::TeardownOptions teardown{.confirm = options.confirm,
                                    .secrets = std::move(*secrets),
                                    .keep_data = options.keep_data,
                                    .leave_foreign = options.leave_foreign,
                                    .answers_file = answers_named(options.answers)};
    // The cloud is read from the state, so this works without a saved plan. The lambda borrows
    // locals, which is sound because engine_run returns before they go.
    auto result =
        engine_run(cloud_of(state), install_id, options.tape, tape_plan, context,
                   [&](apply::Engine& engine) { return engine.teardown(*typed, teardown); });
    if (!result) {
        return std::unexpected(result.error());
    }
    if (auto checked = schema::check_document(*result, "teardown-result"); !checked) {
        return std::unexpected(checked.error().message());
    }
    if (auto printed =
            options.json ? print_json(*result) : write_text(screens::teardown_screen(*result));
        !printed) {
        return printed;
    }
    // An explicit false marks a stopped run. If the member is missing, the default is null, which
    // does not equal false, and the command succeeds.
    if (result->value("complete", json()) == json(false)) {
        return std::unexpected(
            fmt::format("teardown stopped; {}", json_text::text_or(*result, "resume_command", "")));
    }
    return {};
}

} // namespace dizazuzaviru::cli
