#pragma once

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::state {

using Path = std::filesystem::path;

// Refuses an install id that could not safely name a directory of the store: it must be 1 to
// 64 characters of a-z, 0-9, "-" and "_". The refusal quotes the id and says nothing was
// touched.
std::expected<void, error::Error> check_id(std::string_view id);

// The same for a step id, which may also hold "." anywhere but first (overlay step ids).
std::expected<void, error::Error> check_step_id(std::string_view id);

// One post-install step's run as its log records it.
struct RunRecord {
    nlohmann::json parameters = nlohmann::json::object(); // the step's parameters
    std::string started_at;
    std::string finished_at;
    std::int64_t exit = 0;
    std::string channel; // how the output was read back; "-" in the log when empty
    std::string out;
    std::string err;
};

// The store directory: every installation's files under installs/<install id>/, and the
// replay cursors at its root. Every path that holds an install id or a step id is checked
// before anything is read or written, so no id can reach outside the store.
class Store {
public:
    explicit Store(Path root) : root_(std::move(root)) {}

    // The store at `home_dir`.
    static Store from_env(const env::Lookup& lookup = env::process());

    const Path& root() const { return root_; }

    // installs/<id>/state.json, plan.json, plan.md, apply.log.
    std::expected<Path, error::Error> state_path(std::string_view install_id) const;
    std::expected<Path, error::Error> plan_path(std::string_view install_id) const;
    std::expected<Path, error::Error> plan_md_path(std::string_view install_id) const;
    std::expected<Path, error::Error> log_path(std::string_view install_id) const;
    // installs/<id>/post-install/<step>.log
    std::expected<Path, error::Error> post_install_log_path(std::string_view install_id,
                                                            std::string_view step_id) const;
    // installs/<id>/upgrades/<release>/<step>.log; the release is checked like a step id.
    std::expected<Path, error::Error> upgrade_log_path(std::string_view install_id,
                                                       std::string_view release,
                                                       std::string_view step_id) const;
    // <root>/recorded-<tape file name without its last extension>.cursor ("tape" when that
    // name is empty or not UTF-8). A file name has no separator, so it stays at the root.
    Path recorded_cursor_path(const Path& tape) const;

    // The installation's state, or none when there is no state file.
    std::expected<std::optional<nlohmann::json>, error::Error>
    load_state(std::string_view install_id) const;
    // The saved plan.json, unchecked.
    std::expected<nlohmann::json, error::Error> load_plan(std::string_view install_id) const;

    // Stamps "updated_at" into the state (the caller's value keeps it) and writes state.json
    // atomically, under its "install_id" ("install" when that is not a text).
    std::expected<void, error::Error> save_state(nlohmann::json& state) const;
    // Writes plan.json, then plan.md, each atomically; when plan.json fails plan.md is left
    // as it was.
    std::expected<void, error::Error> save_plan(const nlohmann::json& plan,
                                                std::string_view markdown) const;

    // Appends "<now> <text>" to the installation's apply.log. Never fails its caller: a line
    // that cannot be written is lost.
    void log(std::string_view install_id, std::string_view text) const;

    // Writes the step's log (header, "--- stdout ---", output, "--- stderr ---", errors)
    // atomically and returns its path.
    std::expected<Path, error::Error> write_post_install_log(std::string_view install_id,
                                                             std::string_view step_id,
                                                             const RunRecord& run) const;
    // The same for one upgrade step, at a path from `upgrade_log_path`.
    std::expected<void, error::Error>
    write_upgrade_log(const Path& path, std::string_view install_id, std::string_view step_id,
                      std::string_view started_at, std::string_view finished_at, std::int64_t exit,
                      std::string_view channel, std::string_view out, std::string_view err) const;

    // Moves a torn-down installation's state.json aside to state.torn-down-<unix seconds>.json
    // and notes it in apply.log. An archive of the same name is never overwritten.
    std::expected<void, error::Error> archive_torn_down_state(std::string_view install_id) const;

private:
    std::expected<Path, error::Error> install_file(std::string_view install_id,
                                                   std::string_view name) const;

    Path root_;
};

// DIZAZUZAVIRU_HOME when set (unchanged, even empty); otherwise .dizazuzaviru in the first set
// of HOME, USERPROFILE and the working directory.
Path home_dir(const env::Lookup& lookup = env::process());

// Writes the text to <stem>.tmp.<pid> beside the target (creating missing directories),
// flushes it to disk, renames it over the target and flushes the directory. Until the rename
// the target keeps its earlier content. Failures name the target.
std::expected<void, error::Error> write_atomic(const Path& target, std::string_view text);

// The value as JSON with a two-space indent and a final line feed.
std::string pretty(const nlohmann::json& value);

// The file's one JSON value; "<path>: <system message>" or "<path>: not JSON: <parser message>".
// An object that names one member twice is refused.
std::expected<nlohmann::json, error::Error> read_json(const Path& path);

// The clock behind `now` and the archive's seconds; none restores the system clock. The clock
// is borrowed and must outlive its use.
void use_clock(clock::Clock* clock);

// The current UTC time to the second, such as 2026-10-28T15:04:10Z.
std::string now();

// Unix seconds as UTC text; a time before the epoch gives the epoch.
std::string utc_text(std::int64_t unix_seconds);

// SHA-256 of the value's compact JSON text (keys sorted), as 64 lowercase hex digits.
std::string sha256_of(const nlohmann::json& value);

// The state/v1 document made from a plan: one "planned" record per plan resource, in order.
nlohmann::json new_state(const nlohmann::json& plan);

// The first record whose id is the given text, for changing in place; none when there is none.
nlohmann::json* record_mut(nlohmann::json& state, std::string_view id);

// Transitions of one record. None checks the status it replaces and none saves; members they
// do not name keep their values.
void mark_creating(nlohmann::json& record, std::string_view token);
void mark_created(nlohmann::json& record, std::string_view provider_id);
void mark_adopted(nlohmann::json& record, std::string_view provider_id,
                  std::string_view adopted_from);
void mark_failed(nlohmann::json& record, std::string_view reason);
void mark_failed_with_diagnostics(nlohmann::json& record, std::string_view reason,
                                  const std::optional<nlohmann::json>& diagnostics);
void mark_post_install(nlohmann::json& record, std::string_view idempotency_key, std::int64_t exit,
                       std::string_view started_at, std::string_view finished_at,
                       std::string_view log, std::optional<std::string_view> failure);
void mark_deleted(nlohmann::json& record);
void mark_released(nlohmann::json& record);

// Copies of the records whose status is "deleted", in document order.
std::vector<nlohmann::json> deleted_records(const nlohmann::json& state);

// Record id to provider id for every created or adopted record whose id and provider_id are
// texts, ascending by record id (the first record wins for a repeated id).
std::map<std::string, std::string> standing_provider_ids(const nlohmann::json& state);

} // namespace dizazuzaviru::apply::state
