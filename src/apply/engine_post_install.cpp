// Steps that make nothing in the cloud: an overlay's post-install scripts and the read-back of
// its user-data block, each run at most once per idempotency key and each leaving its log.
#include "apply/engine.hpp"
#include "apply/run.hpp"
#include "apply/run_record.hpp"
#include "base/text.hpp"
#include "resources/json_read.hpp"
#include "resources/markers.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply {

using nlohmann::json;
using resources::Kind;
using resources::json_read::at;

namespace {

// The output's lines, cut at each line feed (a carriage return before it dropped too); a final
// line without a line feed counts.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        auto line = text.substr(start, end - start);
        if (!last && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

} // namespace

void record_overlay_user_data(state::State& state, Kind kind, const json& params, std::int64_t exit,
                              std::string_view started, std::string_view finished,
                              std::string_view log_path, std::string_view channel_id,
                              std::string_view output, const std::optional<std::string>& reason) {
    if (kind != Kind::overlay_user_data) {
        return;
    }
    json summary = json::object();
    summary["channel"] = at(params, "channel");
    summary["channel_id"] = channel_id;
    summary["exit"] = exit;
    summary["finished_at"] = finished;
    const auto marker = resources::parse_overlay_user_data_marker(output);
    if (marker) {
        summary["finished_on_vm"] = marker->finished_at;
        summary["last_lines"] = marker->last_lines;
    } else {
        auto lines = lines_of(output);
        if (lines.size() > 20) {
            lines.erase(lines.begin(), lines.end() - 20);
        }
        summary["finished_on_vm"] = nullptr;
        summary["last_lines"] = lines;
    }
    summary["lines"] = at(params, "lines");
    summary["log"] = log_path;
    summary["reason"] = reason ? json(*reason) : json(nullptr);
    summary["sha256"] = at(params, "sha256");
    summary["started_at"] = started;
    summary["status"] = reason ? "failed" : "created";
    summary["vm_log"] = at(params, "vm_log");
    state.overlay_user_data = std::move(summary);
}

namespace detail {

Road post_install_road(Run& run, Visit& visit) {
    const auto& step = visit.step;
    const json& key_member = at(step.params, "idempotency_key");
    const std::string key = key_member.is_string() ? key_member.get<std::string>() : "";
    if (visit.status == state::Status::created && visit.record != nullptr
        && visit.record->idempotency_key == key) {
        run.log(fmt::format("{}: created under idempotency key {}; not run again", step.id,
                            text::quoted(key)));
        const std::string id = visit.provider_id.value_or("");
        run.ids[step.id] = id;
        run.row(step.id, "exists", id, std::nullopt);
        return Next::go_on;
    }
    json params = step.params.is_object() ? step.params : json::object();
    for (const char* name : {"instance", "resource_group"}) {
        if (params.contains(name) && params[name].is_string()) {
            auto resolved = resources::resolve(params[name], run.ids);
            if (!resolved) {
                return fail_step(run, visit, fmt::format("{}: {}", step.id, resolved.error()));
            }
            params[name] = std::move(*resolved);
        }
    }
    if (auto marked =
            mark(visit, [&](state::Record& r) { return state::mark_creating(r, visit.token); });
        !marked) {
        return std::unexpected(marked.error());
    }
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    const std::string started = run.store.now();
    const json& instance = at(params, "instance");
    const json& channel = at(params, "channel");
    run.log(fmt::format("run-after-install {} on {} (idempotency key {}, timeout {} s, through {})",
                        step.id, instance.is_string() ? instance.get<std::string>() : "?",
                        text::quoted(key), at(params, "timeout_seconds").dump(),
                        channel.is_string() ? channel.get<std::string>() : "?"));
    auto outcome = run.provider.run_after_install(step, params);
    const std::string finished = run.store.now();
    auto log_path = run.store.post_install_log_path(run.install_id, step.id);
    if (!log_path) {
        return std::unexpected(log_path.error());
    }
    const std::string log_text = log_path->string();
    const std::string resume = resume_command(run.plan, run.engine.provider_options());
    if (!outcome) {
        if (!outcome.error().is_call()) {
            return std::unexpected(provider_err("run-after-install", outcome.error()));
        }
        const std::string message = run.clean(outcome.error().message());
        // The providers begin their failures with the step's id: the reason names it once.
        std::string_view cause = message;
        if (const auto own = step.id + ": "; cause.starts_with(own)) {
            cause.remove_prefix(own.size());
        }
        const std::string reason = fmt::format("post-install {}: {}; its log is {} (then {})",
                                               step.id, cause, log_text, resume);
        state::RunRecord record{params, started, finished, -1, "", "", message};
        if (auto written = run.store.write_post_install_log(run.install_id, step.id, record);
            !written) {
            return std::unexpected(written.error());
        }
        if (auto marked = mark(visit,
                               [&](state::Record& r) {
                                   return state::mark_post_install(r, key, -1, started, finished,
                                                                   log_text, reason);
                               });
            !marked) {
            return std::unexpected(marked.error());
        }
        record_overlay_user_data(run.state, step.kind, params, -1, started, finished, log_text, "",
                                 "", reason);
        if (auto saved = run.save(); !saved) {
            return std::unexpected(saved.error());
        }
        run.log(fmt::format("{}: FAILED {}", step.id, reason));
        run.row(step.id, "failed", std::nullopt, reason);
        return Next::stop;
    }
    // What the script printed may echo a secret it was handed: no value reaches the store.
    const std::string out = run.clean(outcome->stdout_text);
    const std::string err = run.clean(outcome->stderr_text);
    const std::string channel_id = run.clean(outcome->channel_id);
    const std::int64_t exit = outcome->exit;
    state::RunRecord record{params, started, finished, exit, channel_id, out, err};
    if (auto written = run.store.write_post_install_log(run.install_id, step.id, record);
        !written) {
        return std::unexpected(written.error());
    }
    if (auto counted = run.count_change(
            step.id,
            fmt::format("interrupted after {} (exit {}) before its record", step.id, exit));
        !counted) {
        return std::unexpected(counted.error());
    }
    std::optional<std::string> reason;
    if (exit != 0) {
        reason = fmt::format("post-install {} exited {}; its log is {} (fix the script or the "
                             "estate, then {})",
                             step.id, exit, log_text, resume);
    }
    if (auto marked =
            mark(visit,
                 [&](state::Record& r) {
                     return state::mark_post_install(
                         r, key, exit, started, finished, log_text,
                         reason ? std::optional<std::string_view>(*reason) : std::nullopt);
                 });
        !marked) {
        return std::unexpected(marked.error());
    }
    record_overlay_user_data(run.state, step.kind, params, exit, started, finished, log_text,
                             channel_id, out, reason);
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    if (reason) {
        run.log(fmt::format("{}: FAILED {}", step.id, *reason));
        run.row(step.id, "failed", std::nullopt, *reason);
        return Next::stop;
    }
    run.log(fmt::format("{}: exit 0 ({}); log {}", step.id,
                        channel_id.empty() ? std::string("no channel id") : channel_id, log_text));
    const std::string id = fmt::format("exit=0@{}", finished);
    run.ids[step.id] = id;
    run.row(step.id, "created", id, std::nullopt);
    return Next::go_on;
}

} // namespace detail

} // namespace dizazuzaviru::apply
