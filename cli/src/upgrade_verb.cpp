// The upgrade command: the dry run's upgrade plan, or with --yes the run through the engine,
// always on the installation's own state in the store.
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "documents/schema.hpp"
#include "engine_command.hpp"
#include "store/state.hpp"
#include "tui/upgrade_screens.hpp"
#include "upgrade/plan.hpp"
#include "upgrade/run.hpp"
#include "verbs.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>

namespace dizazuzaviru::cli {

using nlohmann::json;

namespace {

bool regular_file(const Path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Both paths name one file on disk (links and relative parts resolved); false when either
// cannot be resolved.
bool same_file(const Path& a, const Path& b) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

// The state document the argument names and, when it is a file, that file's path: the file read
// as it stands, or the store's state of the install id.
struct Named {
    json document;
    std::optional<Path> file;
};

std::expected<Named, std::string>
named_state(const std::string& argument, const apply::state::Store& store, const env::Lookup& env) {
    if (regular_file(argument)) {
        auto read = read_json(argument);
        if (!read) {
            return std::unexpected(read.error());
        }
        return Named{std::move(*read), Path(argument)};
    }
    auto path = store.state_path(argument);
    if (!path) {
        return std::unexpected(path.error().message());
    }
    // Through the store, which follows no link and refuses a state that names another
    // installation: the run would save its records over that installation's.
    auto read = store.state_document(argument);
    if (!read) {
        return std::unexpected(read.error().message());
    }
    if (!*read) {
        return std::unexpected(
            error::Error(error::Error::NoStateFile{argument, shown(*path, env)}).message());
    }
    return Named{std::move(**read), std::nullopt};
}

// The state an upgrade works on when the operator named a state file: the store's own state of
// that install whenever the store holds one, so that a run never writes an older copy over the
// store's newer records. A given copy that differs from the store's state is refused, naming
// both paths, before anything is touched; without a state in the store the file's document is
// the one.
std::expected<json, std::string> store_state_over_copy(const apply::state::Store& store,
                                                       const Path& given, json given_doc,
                                                       const env::Lookup& env) {
    const std::string install_id = json_text::text_or(given_doc, "install_id", "");
    auto own = store.state_path(install_id);
    if (!own || !regular_file(*own) || same_file(given, *own)) {
        return given_doc;
    }
    auto read = store.state_document(install_id);
    if (!read) {
        return std::unexpected(read.error().message());
    }
    if (!*read) {
        return given_doc;
    }
    auto& stored = *read;
    if (*stored != given_doc) {
        return std::unexpected(fmt::format(
            "the state file {} differs from the store's state of install {} at {}; the upgrade "
            "works on the store's state, so name the install (--state {}) or that file; nothing "
            "was touched",
            shown(given, env), install_id, shown(*own, env), install_id));
    }
    return std::move(*stored);
}

// The document the run works on, read and checked: the named state, or the store's own where
// the name is a copy of it.
std::expected<json, std::string> working_document(const std::string& argument,
                                                  const apply::state::Store& store,
                                                  const env::Lookup& env) {
    auto named = named_state(argument, store, env);
    if (!named) {
        return std::unexpected(named.error());
    }
    if (auto checked = schema::check_document(named->document, "state"); !checked) {
        return std::unexpected(checked.error().message());
    }
    if (!named->file) {
        return std::move(named->document);
    }
    return store_state_over_copy(store, *named->file, std::move(named->document), env);
}

// That document read as the state every other reader of the store sees.
std::expected<apply::state::State, std::string> working_state(const std::string& argument,
                                                              const apply::state::Store& store,
                                                              const env::Lookup& env) {
    auto document = working_document(argument, store, env);
    if (!document) {
        return std::unexpected(document.error());
    }
    auto state = apply::state::state_from_json(*document);
    if (!state) {
        return std::unexpected(state.error().message());
    }
    return std::move(*state);
}

// The `--state` argument that names this installation again: its install id when the store
// holds its state (an install id given, or a file whose installation the store keeps), else
// the file's path as given, in single quotes when a shell would read any of its characters.
std::string state_argument(const std::string& argument, const std::string& install_id,
                           const apply::state::Store& store) {
    if (!regular_file(argument)) {
        return argument;
    }
    if (!install_id.empty()) {
        if (auto kept = store.state_document(install_id); kept && *kept) {
            return install_id;
        }
    }
    return text::shell_word(argument);
}

} // namespace

Result upgrade_verb(command::Upgrade options, const context::Context& context) {
    if (options.dry_run && options.yes) {
        return std::unexpected(std::string(
            "upgrade takes --dry-run or --yes, not both (without either it is a dry run)"));
    }
    const auto store = apply::state::Store::from_env(context);
    auto state = working_state(options.state, store, context.env);
    if (!state) {
        return std::unexpected(state.error());
    }
    const std::string install_id = state->install_id.value_or("");
    std::optional<apply::plan_file::Plan> saved_plan;
    const auto plan_of = [&]() -> std::expected<json, std::string> {
        saved_plan.reset();
        if (auto loaded = store.load_plan(install_id); loaded) {
            saved_plan = std::move(*loaded);
        }
        auto made = apply::upgrade::plan(*state, saved_plan, options.to);
        if (!made) {
            return std::unexpected(made.error().message());
        }
        if (auto checked = schema::check_document(*made, "upgrade-plan"); !checked) {
            return std::unexpected(checked.error().message());
        }
        return std::move(*made);
    };
    auto plan = plan_of();
    if (!plan) {
        return std::unexpected(plan.error());
    }

    // A dry run prints the plan and calls nothing; it never takes the lock either, so it
    // writes nothing at all.
    if (!options.yes) {
        if (options.json) {
            return print_json(*plan);
        }
        // The screen's "run it" line is typed as it stands: it names the installation the way
        // this run found it, never a placeholder a shell would read as a redirection.
        json shown_plan = *plan;
        constexpr std::string_view placeholder = "--state <state.json>";
        std::string command = json_text::text_or(shown_plan, "live_command");
        if (const auto at = command.find(placeholder); at != std::string::npos) {
            command.replace(at, placeholder.size(),
                            "--state " + state_argument(options.state, install_id, store));
        }
        shown_plan["live_command"] = std::move(command);
        return write_text(screens::upgrade_plan_screen(shown_plan));
    }

    // A run reads the state again under the installation's lock, so that a run that ended
    // meanwhile cannot leave this one working from records older than the store's. Every
    // refusal of the state as read first came before the lock.
    auto lock = store.lock(install_id);
    if (!lock) {
        return std::unexpected(lock.error().message());
    }
    state = working_state(options.state, store, context.env);
    if (!state) {
        return std::unexpected(state.error());
    }
    if (state->install_id.value_or("") != install_id) {
        return std::unexpected(
            fmt::format("{} changed while the upgrade read it (install {}); nothing was touched",
                        options.state, install_id));
    }
    plan = plan_of();
    if (!plan) {
        return std::unexpected(plan.error());
    }
    if (regular_file(options.state)) {
        if (auto own = store.state_path(install_id); own && !same_file(options.state, *own)) {
            std::cerr << text::terminal_safe(
                fmt::format("dizazuzaviru: note: the record is written to the install's own "
                            "state file, {}, not to {}\n",
                            shown(*own, context.env), shown(options.state, context.env)))
                      << std::flush;
        }
    }
    // The tape carries the plan as the store keeps it.
    const json tape_plan =
        saved_plan ? apply::plan_file::to_json(*saved_plan) : json{{"install_id", install_id}};
    const auto cloud =
        state->provider == "azure" ? apply::provider::Cloud::azure : apply::provider::Cloud::aws;
    auto result =
        engine_run(cloud, install_id, options.tape, tape_plan, context, [&](apply::Engine& engine) {
            return apply::upgrade::run(engine, *state, options.to);
        });
    if (!result) {
        return std::unexpected(result.error());
    }
    if (auto checked = schema::check_document(*result, "upgrade-result"); !checked) {
        return std::unexpected(checked.error().message());
    }
    if (auto printed = options.json ? print_json(*result)
                                    : write_text(screens::upgrade_result_screen(*result));
        !printed) {
        return printed;
    }
    if (result->value("resumable", json()) == json(true)) {
        return std::unexpected(json_text::text_or(*result, "reason", "upgrade stopped"));
    }
    return {};
}

} // namespace dizazuzaviru::cli
