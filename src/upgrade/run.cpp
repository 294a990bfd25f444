#include "upgrade/run.hpp"

#include "apply/installation.hpp"
#include "base/text.hpp"
#include "plans/tokens.hpp"
#include "provider/diagnostics.hpp"
#include "resources/json_read.hpp"
#include "resources/tags.hpp"
#include "resources/userdata_box.hpp"
#include "upgrade/check.hpp"
#include "upgrade/plan.hpp"
#include "upgrade/scripts.hpp"
#include "upgrade/steps.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dizazuzaviru::apply::upgrade {

using nlohmann::json;
using record_fields::given;
using record_fields::null_field;
using record_fields::shown;
using resources::json_read::at;

namespace {

// How one step ended: the script's (or the probe's) status and output, and the provider's
// failure text when the call itself failed.
struct Outcome {
    std::int64_t exit = 0;
    std::string out = {};
    std::string err = {};
    std::string channel = {};
    std::optional<std::string> failure = {};

    bool succeeded() const { return !failure && exit == 0; }
};

// What the box printed about its downtime in this run.
struct Downtime {
    std::optional<std::uint64_t> stop_epoch_ms;
    std::optional<std::uint64_t> ready_epoch_ms;
    std::optional<std::string> stop_moment;
    std::optional<std::string> ready_moment;
};

// An unsigned decimal count ("+" allowed before the digits); none for anything else.
std::optional<std::uint64_t> epoch_of(const std::optional<std::string>& text) {
    return text ? text::unsigned_decimal(*text) : std::nullopt;
}

// The arguments each box script takes, in order.
std::vector<std::string> arguments(const StepRow& row, const Checked& checked) {
    switch (row.n) {
    case 1:
        return {checked.target.version, checked.target.url, checked.target.sha256};
    case 3:
        return {checked.from_version, checked.target.version};
    case 4:
        return {checked.target.version};
    default:
        return {};
    }
}

class Upgrade {
public:
    Upgrade(Engine& engine, Checked checked, state::State state)
        : provider_(engine.provider()), store_(engine.store()),
          provider_options_(engine.provider_options()), checked_(std::move(checked)),
          state_(std::move(state)) {}

    std::expected<json, error::Error> run();

private:
    state::UpgradeRecord& record() { return upgrades_mut_().back(); }
    std::vector<state::UpgradeRecord>& upgrades_mut_() {
        if (!state_.upgrades) {
            state_.upgrades.emplace();
        }
        return *state_.upgrades;
    }
    // The record's steps, made an empty list first when it has none.
    std::vector<state::UpgradeStep>& steps_mut_() {
        auto& steps = record().steps;
        if (record_fields::value_of(steps) == nullptr) {
            steps = given(std::vector<state::UpgradeStep>{});
        }
        return **steps;
    }
    const std::string& id() const { return checked_.install_id; }
    const std::string& to() const { return checked_.target.version; }
    void log(std::string_view text) const { store_.log(id(), text); }
    std::expected<void, error::Error> save() { return store_.save_state(state_); }

    // One step from its call to its entry; none to go on with the next step, else the run's end.
    std::optional<std::expected<json, error::Error>> step(const StepRow& row);
    std::expected<Outcome, error::Error> box_step(const StepRow& row,
                                                  std::optional<std::string>& log_path);
    std::expected<Outcome, error::Error> readiness_step(const StepRow& row);
    void downtime(const StepRow& row, const Outcome& outcome, const std::string& finished);
    std::expected<json, error::Error> fail(const StepRow& row, const Outcome& outcome,
                                           const std::optional<std::string>& log_path);
    std::expected<json, error::Error> complete();
    json document(bool resumable);
    // The `--state` argument of the command that resumes this upgrade, as it is pasted into a
    // shell: the install id when the store holds its state (the run saves it there before its
    // first step), else the state file's path as one shell word.
    std::string resume_state() const;
    // The command that resumes this upgrade: its state, its target, and the options that give
    // it this run's provider.
    std::string resume_line() const;

    provider::Provider& provider_;
    state::Store& store_;
    // What the resume line repeats so that it is given this run's provider.
    std::string provider_options_;
    Checked checked_;
    state::State state_;
    Downtime seen_;
};

std::expected<json, error::Error> Upgrade::run() {
    std::optional<plan_file::Plan> saved_plan;
    // A plan the store does not take (one naming another installation, say) is no plan here.
    const auto installation = Installation::open(store_, id());
    if (const auto* plan = installation.plan()) {
        saved_plan = *plan;
    }
    const std::string started = store_.now();
    const std::uint64_t count = checked_.resume.value_or(0);
    if (!checked_.resume) {
        const json from_sha256 = from_block(checked_.from_version, saved_plan)["artifact_sha256"];
        state::UpgradeRecord fresh;
        fresh.artifact_on_vm = given(checked_.from_version);
        fresh.artifact_url = given(checked_.target.url);
        fresh.downtime_basis = null_field<std::string>();
        fresh.downtime_seconds = null_field<state::Seconds>();
        fresh.failed_step = null_field<std::string>();
        fresh.finished_at = null_field<std::string>();
        fresh.from = given(checked_.from_version);
        fresh.from_sha256 = from_sha256.is_string() ? given(from_sha256.get<std::string>())
                                                    : null_field<std::string>();
        fresh.migrate_last_line = null_field<std::string>();
        fresh.non_reversible_step = given(std::string(non_reversible_step));
        fresh.previous_prefix = given(previous_prefix(checked_.from_version));
        fresh.started_at = given(started);
        fresh.status = given(std::string("running"));
        fresh.steps = given(std::vector<state::UpgradeStep>{});
        fresh.to = given(to());
        fresh.to_sha256 = given(checked_.target.sha256);
        upgrades_mut_().push_back(std::move(fresh));
    }
    log(fmt::format("upgrade {} -> {} ({} step(s){}) on instance {} through the command channel",
                    checked_.from_version, to(), step_table().size(),
                    count >= 1 ? fmt::format(", resumed at step {}", count + 1) : "",
                    checked_.instance));
    if (checked_.resume) {
        // The entries after the done ones are the failed step of the last run (or what a run
        // that completed nothing left): exactly the done ones stay, so the next count of
        // "created" entries again names the steps this run skips.
        auto& entries = steps_mut_();
        if (entries.size() > count) {
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end());
        }
        record().status = given(std::string("running"));
        record().failed_step = null_field<std::string>();
        if (count >= 1) {
            record().resumed_at = given(started);
        }
    }
    if (auto saved = save(); !saved) {
        return std::unexpected(saved.error());
    }
    for (const auto& row : step_table()) {
        if (static_cast<std::uint64_t>(row.n) <= count) {
            continue;
        }
        if (auto ended = step(row)) {
            return std::move(*ended);
        }
    }
    return complete();
}

std::optional<std::expected<json, error::Error>> Upgrade::step(const StepRow& row) {
    const std::string started = store_.now();
    std::optional<std::string> log_path;
    auto outcome = row.on == Place::vm ? box_step(row, log_path) : readiness_step(row);
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    const std::string finished = store_.now();
    if (log_path) {
        auto written =
            store_.write_upgrade_log(*log_path, id(), row.id, started, finished, outcome->exit,
                                     outcome->channel, outcome->out, outcome->err);
        if (!written) {
            return std::unexpected(written.error());
        }
    }
    const bool ok = outcome->succeeded();
    state::UpgradeStep entry;
    entry.channel_id = given(outcome->channel);
    entry.exit = given(outcome->exit);
    entry.finished_at = given(finished);
    entry.id = given(std::string(row.id));
    entry.last_line = record_fields::field_of(last_line(outcome->out));
    entry.log = record_fields::field_of(log_path);
    entry.n = given(static_cast<std::int64_t>(row.n));
    entry.note = ok && row.id == non_reversible_step
                     ? given(std::string("the swap is done: the box is on the new artifact from "
                                         "here (non-reversible)"))
                     : null_field<std::string>();
    entry.on = given(std::string(to_text(row.on)));
    entry.reason =
        ok ? null_field<std::string>()
           : given(outcome->failure ? *outcome->failure
                                    : fmt::format("{} exited {}", row.id, outcome->exit));
    entry.reversible = given(row.reversible);
    entry.started_at = given(started);
    entry.status = given(std::string(ok ? "created" : "failed"));
    steps_mut_().push_back(std::move(entry));

    if (row.id == non_reversible_step && (ok || printed(outcome->out, "swap"))) {
        record().artifact_on_vm = given(to());
    }
    if (row.n == 5) {
        auto line = printed(outcome->out, "migrate_last_line");
        record().migrate_last_line = record_fields::field_of(line ? line : last_line(outcome->out));
    }
    if (!(row.n == 4 && !ok)) {
        downtime(row, *outcome, finished);
    }
    if (!ok) {
        return fail(row, *outcome, log_path);
    }
    log(fmt::format("{}: exit 0 ({})", row.id, outcome->channel.empty() ? "-" : outcome->channel));
    if (auto saved = save(); !saved) {
        return std::unexpected(saved.error());
    }
    return std::nullopt;
}

std::expected<Outcome, error::Error> Upgrade::box_step(const StepRow& row,
                                                       std::optional<std::string>& log_path) {
    const auto script = script_for(row.id).value_or(std::string());
    const json params = vm_params(checked_, row, script, arguments(row, checked_));
    const auto step = resources::step(row.id, resources::Kind::post_install, params, {});
    // The log's place is checked before the box is asked to do anything: a step that ran on the
    // box and whose log could not be written would leave no entry, and the state would still
    // say the box is where it was. A place the log cannot go fails the step unsent, recorded.
    auto path = store_.upgrade_log_path(id(), to(), row.id);
    if (!path) {
        return std::unexpected(path.error());
    }
    if (auto writable = store_.check_writable(*path); !writable) {
        const std::string message =
            fmt::format("the step was not sent to the box: its log {}", writable.error().message());
        return Outcome{.exit = -1, .err = message, .failure = message};
    }
    log_path = path->string();
    log(fmt::format("upgrade step {} ({}) on {} through ssm, timeout {} s", row.n, row.id,
                    checked_.instance, row.timeout_seconds));
    auto ran = provider_.run_after_install(step, params);
    if (!ran) {
        if (!std::holds_alternative<provider::ProviderError::Call>(ran.error().value)) {
            return std::unexpected(provider_err(row.id, ran.error()));
        }
        const std::string& message = ran.error().message();
        return Outcome{.exit = -1, .err = message, .failure = message};
    }
    return Outcome{.exit = ran->exit,
                   .out = std::move(ran->stdout_text),
                   .err = std::move(ran->stderr_text),
                   .channel = std::move(ran->channel_id)};
}

std::expected<Outcome, error::Error> Upgrade::readiness_step(const StepRow& row) {
    json params = json::object();
    params["address_id"] = checked_.elastic_address;
    params["port"] = box_port;
    params["timeout_seconds"] = row.timeout_seconds;
    const auto step = resources::step(row.id, resources::Kind::box_ready, params, {});
    // The same token in every run of this upgrade, so a provider finds a probe it already made.
    const std::string token = seeded_token(fmt::format("upgrade-{}", to()), id(), row.id);
    auto made = provider_.create(step, params, token, resources::tags(id(), row.id, token));
    if (made) {
        return Outcome{.out = fmt::format("box-ready: {}\n", *made), .channel = "box-ready"};
    }
    if (!std::holds_alternative<provider::ProviderError::Call>(made.error().value)) {
        return std::unexpected(provider_err(row.id, made.error()));
    }
    auto read = provider_.boot_diagnostics(checked_.instance, std::string("ssm"));
    std::variant<provider::BootDiagnostics, std::string> diagnostics =
        read ? std::variant<provider::BootDiagnostics, std::string>(*read)
             : std::variant<provider::BootDiagnostics, std::string>(read.error().text());
    const std::string text =
        provider::box_ready_refusal(made.error().message(), checked_.instance, diagnostics);
    return Outcome{.exit = -1, .err = text, .failure = text};
}

void Upgrade::downtime(const StepRow& row, const Outcome& outcome, const std::string& finished) {
    if (row.n == 2) {
        seen_.stop_epoch_ms = epoch_of(printed(outcome.out, "stopped_epoch_ms"));
        seen_.stop_moment = printed(outcome.out, "stopped_at").value_or(finished);
    }
    if (row.n == 4) {
        seen_.ready_epoch_ms = epoch_of(printed(outcome.out, "ready_epoch_ms"));
        seen_.ready_moment = printed(outcome.out, "ready_at").value_or(finished);
    }
    state::UpgradeRecord& r = record();
    if (seen_.stop_epoch_ms && seen_.ready_epoch_ms) {
        const std::uint64_t ms = *seen_.ready_epoch_ms > *seen_.stop_epoch_ms
                                     ? *seen_.ready_epoch_ms - *seen_.stop_epoch_ms
                                     : 0;
        r.downtime_seconds = given(state::Seconds(static_cast<double>(ms) / 1000.0));
        r.downtime_basis = given(fmt::format(
            "MEASURED on the VM's clock: {} stop at {} to `select 1` answered on the loopback at "
            "{} (the box's own psql), {} ms",
            resources::box_unit, seen_.stop_moment.value_or(""), seen_.ready_moment.value_or(""),
            ms));
        return;
    }
    if (row.n == 4 && seen_.stop_moment && seen_.ready_moment
        && record_fields::value_of(r.downtime_seconds) == nullptr) {
        const auto stop = parse_rfc3339_utc(*seen_.stop_moment);
        const auto ready = parse_rfc3339_utc(*seen_.ready_moment);
        r.downtime_seconds =
            stop && ready ? given(state::Seconds(std::int64_t{*ready > *stop ? *ready - *stop : 0}))
                          : null_field<state::Seconds>();
        r.downtime_basis =
            given(fmt::format("the installer's clock (the VM printed no moments): the stop step "
                              "finished at {}, the start step at {}; whole seconds",
                              *seen_.stop_moment, *seen_.ready_moment));
    }
}

std::expected<json, error::Error> Upgrade::fail(const StepRow& row, const Outcome& outcome,
                                                const std::optional<std::string>& log_path) {
    const std::string where = row.on == Place::vm ? "on the VM" : "from the installer";
    const std::string detail = outcome.failure ? *outcome.failure
                                               : fmt::format("exit {}; last line: {}", outcome.exit,
                                                             last_line(outcome.out).value_or(""));
    state::UpgradeRecord& r = record();
    if (!r.artifact_on_vm) {
        r.artifact_on_vm = null_field<std::string>();
    }
    const std::string box = record_fields::is_text(r.artifact_on_vm, checked_.from_version)
                                ? "the OLD artifact"
                                : "the NEW artifact: the swap is non-reversible";
    const std::string reason = fmt::format(
        "upgrade stopped at {} ({}): {}; the box is on ZizizOZ {} ({}); its log is {}; fix what "
        "it names, then re-run `{}` to resume at that step",
        row.id, where, detail, record_fields::text_or(r.artifact_on_vm, "?"), box,
        log_path.value_or("-"), resume_line());
    r.status = given(std::string("failed"));
    r.failed_step = given(std::string(row.id));
    r.finished_at = given(store_.now());
    r.reason = given(reason);
    log(fmt::format("{}: FAILED {}", row.id, reason));
    if (auto saved = save(); !saved) {
        return std::unexpected(saved.error());
    }
    return document(true);
}

std::expected<json, error::Error> Upgrade::complete() {
    state::UpgradeRecord& r = record();
    r.status = given(std::string("complete"));
    r.finished_at = given(store_.now());
    r.artifact_on_vm = given(to());
    state_.zizizoz_version = to();
    log(fmt::format("upgrade complete: zizizoz_version {} -> {}", checked_.from_version, to()));
    if (auto saved = save(); !saved) {
        return std::unexpected(saved.error());
    }
    return document(false);
}

std::string Upgrade::resume_state() const {
    if (auto kept = store_.state_document(id()); kept && *kept) {
        return id();
    }
    const auto path = store_.state_path(id());
    return text::shell_word(path ? path->string() : std::string());
}

std::string Upgrade::resume_line() const {
    return fmt::format("dizazuzaviru upgrade --state {} --to {} --yes{}", resume_state(), to(),
                       provider_options_);
}

json Upgrade::document(bool resumable) {
    const state::UpgradeRecord& r = record();
    const auto path = store_.state_path(id());
    const std::string state_path = path ? path->string() : std::string();
    json doc = json::object();
    doc["address"] = checked_.readiness_id;
    doc["artifact_on_vm"] = shown(r.artifact_on_vm);
    doc["downtime_basis"] = shown(r.downtime_basis);
    doc["downtime_seconds"] = shown(r.downtime_seconds);
    doc["failed_step"] = shown(r.failed_step);
    doc["finished_at"] = shown(r.finished_at);
    doc["from"] = shown(r.from);
    doc["install_id"] = id();
    doc["migrate_last_line"] = shown(r.migrate_last_line);
    doc["zizizoz_version"] = state_.zizizoz_version.value_or("");
    doc["reason"] = shown(r.reason);
    doc["resumable"] = resumable;
    doc["resume_command"] = resumable ? json(resume_line()) : json(nullptr);
    doc["schema"] = "upgrade-result/v1";
    doc["started_at"] = shown(r.started_at);
    doc["state_path"] = state_path;
    doc["status"] = shown(r.status);
    doc["steps"] = at(r.encode(), "steps");
    doc["to"] = shown(r.to);
    return doc;
}

} // namespace

std::expected<json, error::Error> run(Engine& engine, const state::State& state,
                                      std::string_view target) {
    auto checked = check(state, target);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    if (auto same = engine.check_cloud(state.provider.value_or("")); !same) {
        return std::unexpected(same.error());
    }
    auto lock = engine.store().lock(checked->install_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    Upgrade upgrade(engine, std::move(*checked), state);
    return upgrade.run();
}

} // namespace dizazuzaviru::apply::upgrade
