#pragma once

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "store/plan_file.hpp"
#include "store/restore_point.hpp"
#include "store/upgrade_record.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dizazuzaviru::apply::state {

using Path = std::filesystem::path;

// Refuses an install id that could not safely name a directory of the store: it must be 1 to
// 64 characters of a-z, 0-9, "-" and "_". The refusal quotes the id and says nothing was
// touched.
std::expected<void, error::Error> check_id(std::string_view id);

// The same for a step id, which may also hold "." anywhere but first (overlay step ids).
std::expected<void, error::Error> check_step_id(std::string_view id);

// The status of a state record; its text in state/v1 is the enumerator's name.
enum class Status { planned, creating, created, adopted, failed, transferred, deleted };

std::string_view to_text(Status status);
// The status a text names exactly, or none.
std::optional<Status> parse_status(std::string_view text);

// A text member that state/v1 writes as null when it has no value.
using Text = std::optional<std::string>;

// One record of state/v1: what the installation knows of one plan resource. Members come in
// document order. The first nine are written always (null when they hold nothing); the others
// are written only once a transition has set them, so a record read from a file and written
// again keeps exactly the members it had. Members that this module does not know travel in
// `extra`, unchanged.
struct Record {
    std::string id = {};                            // the plan resource's id (the step id)
    Text kind = {};                                 // the plan resource's kind text
    Text provider_type = {};                        // the plan resource's provider_type
    std::optional<bool> data_bearing = {};          // the plan resource's data_bearing
    std::optional<std::int64_t> monthly_cents = {}; // the plan resource's cost_line.monthly_cents
    Text token = {};                                // the client token the engine uses
    Status status = Status::planned;
    Text provider_id = {}; // the provider's id while the resource stands
    Text reason = {};      // why the last attempt failed
    std::optional<std::string> created_at = {};
    // Where an adopted resource came from: "shared:<install id>", "env:<variable>", or the
    // install id a restore took it from.
    std::optional<std::string> adopted_from = {};
    std::optional<std::string> adopted_at = {};
    std::optional<std::string> released_at = {};
    // The provider id held when the record was deleted; present (possibly null) once deleted.
    std::optional<Text> deleted_provider_id = {};
    std::optional<std::string> deleted_at = {};
    // A post-install step's idempotency key, exit status, run times and log path.
    std::optional<std::string> idempotency_key = {};
    std::optional<std::int64_t> exit = {};
    std::optional<std::string> started_at = {};
    std::optional<std::string> finished_at = {};
    std::optional<std::string> log = {};
    // What the provider said about a machine's boot (an object), or null when that read failed.
    std::optional<nlohmann::json> diagnostics = {};
    std::optional<std::string> transferred_to = {}; // the installation a restore moved it to
    std::optional<std::string> transferred_at = {};
    // A restore's take-over begun and not yet done: the ownership tags the source's resource
    // carried before the take-over wrote this installation's over them (empty when it carried
    // none), which a teardown puts back. Written as "found_tags" only when present.
    std::optional<std::map<std::string, std::string>> found_tags = {};
    // What a failed rollback could not delete: the provider ids still standing under the
    // step's tags, which the next run deletes before it creates. Written as "leftover_ids"
    // only when not empty.
    std::vector<std::string> leftover_ids = {};
    // Members this module does not read, as they were read.
    nlohmann::json extra = nlohmann::json::object();

    bool operator==(const Record&) const = default;
};

// The state/v1 document of one installation. As with a record, the members up to
// `updated_at` are written always and the later ones only when present; free-form members
// that other parts of the program fill (outputs, the overlay's read-back, the copies of the
// plan's answers and restore source) are held as JSON. Upgrades and restore points are typed
// records, read and written by their own decode and encode.
struct State {
    Text install_id = {};
    Text plan_id = {};
    Text plan_sha256 = {};
    Text provider = {}; // "aws" or "azure"
    Text region = {};
    Text stack_id = {};
    std::vector<Record> resources = {};
    nlohmann::json outputs = nlohmann::json::object(); // always an object
    Text zizizoz_version = {};
    Text created_at = {};
    Text updated_at = {};
    std::optional<nlohmann::json> overlay_answers = {}; // a secret answer only as {"secret": true}
    std::optional<std::string> overlay_name = {};
    std::optional<Text> overlay_version = {};
    std::optional<std::vector<std::string>> capabilities = {};
    std::optional<std::map<std::string, std::string>> capability_notes = {};
    std::optional<nlohmann::json> restored_from = {};
    std::optional<nlohmann::json> overlay_user_data = {}; // an object
    std::optional<std::vector<UpgradeRecord>> upgrades = {};
    std::optional<std::vector<RestorePoint>> restore_points = {};
    // Members this module does not read, as they were read.
    nlohmann::json extra = nlohmann::json::object();

    bool operator==(const State&) const = default;
};

// The state/v1 document: every object's keys sorted, as the store writes it.
nlohmann::json to_json(const State& state);

// Reads a state/v1 document. The "schema" tag must be "state/v1" and every member this module
// types must have its type (a null where the record keeps no null reads as absent; a missing
// status as planned); the first that does not is named, as `Error::Invalid` for "state/v1"
// with its path ("$.resources[2].status: ..."). A document the store wrote reads back to the
// same bytes.
std::expected<State, error::Error> state_from_json(const nlohmann::json& document);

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

// An installation's lock, held for as long as the value lives: an advisory `flock` on
// installs/<install id>/lock, so that two runs never change one installation's state at once
// (each would save its own copy and the last rename would drop the other's records). The lock
// goes with the process: a run that is killed frees it. Taken again by the same process (a
// command and the engine it calls) it is shared, and released when the last holder ends. The
// process keeps the lock file open once, and nothing else of it opens the file, since closing
// any other descriptor of it would drop the record lock that names the holder.
class InstallLock {
public:
    InstallLock(InstallLock&& other) noexcept : key_(std::exchange(other.key_, {})) {}
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

private:
    friend class Store;
    explicit InstallLock(std::string key) : key_(std::move(key)) {}

    std::string key_; // the lock file's path; empty once moved from
};

// The state document a command works on when it was given a state file, and where it came
// from (`Store::working_state_for_file`).
struct GivenState {
    std::string install_id;
    nlohmann::json document;
    // The store's state file of the install id when the store holds one, else the file given.
    Path path;
    bool from_store = false;
};

// The store directory: every installation's files under installs/<install id>/, and the
// replay cursors at its root. Every path that holds an install id or a step id is checked
// before anything is read or written, so no id can reach outside the store; nor can a link:
// a symbolic link standing for a directory below the root (installs/, an installation's
// directory, its post-install/ or upgrades/ folders) is refused, naming it, before anything is
// touched, and no file of the store is opened through a link at its own name. A state or plan
// is only ever taken from the directory of the install id it names. Its time stamps (the
// state's "updated_at", the log lines, the archive's seconds) come from the clock it is lent.
class Store {
public:
    // The clock is borrowed and must outlive the store.
    Store(Path root, clock::Clock& clock) : root_(std::move(root)), clock_(&clock) {}

    // The store at `home_dir` of the context's environment, on the context's clock.
    static Store from_env(const context::Context& context);

    const Path& root() const { return root_; }
    clock::Clock& clock() const { return *clock_; }
    // The store clock's current time as `utc_text` writes it.
    std::string now() const;

    // installs/<id>/state.json, plan.json, plan.md, apply.log.
    std::expected<Path, error::Error> state_path(std::string_view install_id) const;
    std::expected<Path, error::Error> plan_path(std::string_view install_id) const;
    std::expected<Path, error::Error> plan_md_path(std::string_view install_id) const;
    std::expected<Path, error::Error> log_path(std::string_view install_id) const;
    // installs/<id>/lock, the file `lock` holds.
    std::expected<Path, error::Error> lock_path(std::string_view install_id) const;
    // installs/<id>/post-install/<step>.log
    std::expected<Path, error::Error> post_install_log_path(std::string_view install_id,
                                                            std::string_view step_id) const;
    // installs/<id>/upgrades/<release>/<step>.log; the release is checked like a step id.
    std::expected<Path, error::Error> upgrade_log_path(std::string_view install_id,
                                                       std::string_view release,
                                                       std::string_view step_id) const;
    // installs/<id>/estate: where the ZizizOZ executable keeps a shape (c) installation's
    // estate, each tenant's create journal among its files.
    std::expected<Path, error::Error> estate_dir(std::string_view install_id) const;

    // The names under installs/, in directory order: every installation's directory, and
    // whatever else stands there (a name that is no install id included); none when installs/
    // cannot be listed. Every walk over the store's installations starts from this listing.
    std::vector<std::string> install_names() const;
    // installs/<name>/estate for every name of `install_names`, in that order, whether or not
    // it stands.
    std::vector<Path> estate_dirs() const;

    // The installation's state, or none when there is no state file. A file that is not a
    // state/v1 document is refused with its path, and so is one whose "install_id" is not the
    // install id of its directory (every later save would land in the other installation's
    // directory).
    std::expected<std::optional<State>, error::Error> load_state(std::string_view install_id) const;
    // The state file's JSON as it stands (no schema check), or none when there is no state
    // file; refused like `load_state` when it names another install id or none.
    std::expected<std::optional<nlohmann::json>, error::Error>
    state_document(std::string_view install_id) const;
    // The saved plan.json, typed. A plan whose "install_id" is not the install id of its
    // directory is refused naming both; then one that is no plan/v1 document, or has a member
    // of another type, is refused with the file's path and the member's.
    std::expected<plan_file::Plan, error::Error> load_plan(std::string_view install_id) const;

    // The state a command given a state file works on (teardown, census, requests given a path
    // instead of an install id). A file given on the command line stands for its installation
    // and never replaces what the store knows of it: when the store holds a state for the
    // file's install id, that state is worked on, and a given file that differs from it (an
    // older copy, which would orphan what only the newer records name) is refused naming both
    // paths, with nothing touched; the store's own file, or an identical copy, is that state.
    // Without a state in the store, the given file is worked on. The given file must be a
    // state/v1 document with a valid install id.
    std::expected<GivenState, error::Error> working_state_for_file(const Path& given) const;

    // Stamps "updated_at" into the state (the caller's value keeps it) and writes state.json
    // atomically, under its "install_id" ("install" when it has none).
    std::expected<void, error::Error> save_state(State& state) const;
    // Writes plan.json, then plan.md, each atomically; when plan.json fails plan.md is left
    // as it was.
    std::expected<void, error::Error> save_plan(const plan_file::Plan& plan,
                                                std::string_view markdown) const;

    // Appends "<now> <text>" to the installation's apply.log as one line: the text is escaped
    // as `text::terminal_safe` escapes what the screens show, its line feeds as \u{a} too, so a
    // value in it (a provider's id or reason) can neither start a line of its own nor reach a
    // terminal as a control. Never fails its caller and never waits to open the log: a line that
    // cannot be written (a link or a named pipe without a reader at the log's name) is lost.
    // A line is whole or absent: the part of one that a full disk cut short is taken off again,
    // and a line after a torn end left by anything else begins on a line of its own.
    void log(std::string_view install_id, std::string_view text) const;

    // Writes the step's log (header, "--- stdout ---", output, "--- stderr ---", errors)
    // atomically and returns its path.
    std::expected<Path, error::Error> write_post_install_log(std::string_view install_id,
                                                             std::string_view step_id,
                                                             const RunRecord& run) const;
    // Whether a file of the store can be written at `path` (from one of the path functions above)
    // before anything is done that its write is to record: no link in a directory above it,
    // nothing but a directory where the store keeps one, and nothing but a regular file at its
    // own name (not a directory, a link, a named pipe, a socket or a device). A refusal names the
    // path and what stands there; nothing is touched either way.
    std::expected<void, error::Error> check_writable(const Path& path) const;
    // The same for one upgrade step, at a path from `upgrade_log_path`.
    std::expected<void, error::Error>
    write_upgrade_log(const Path& path, std::string_view install_id, std::string_view step_id,
                      std::string_view started_at, std::string_view finished_at, std::int64_t exit,
                      std::string_view channel, std::string_view out, std::string_view err) const;

    // Takes the installation's lock (making its directory and an empty lock file when missing).
    // The lock file is opened for reading only and never written, so a lock file that is also a
    // name of a file elsewhere keeps its bytes, and so does the lock of a restore's source.
    // Another process holding it refuses at once with a sentence naming the install and the
    // holder's process id as the system reports it (a shared record lock the holder keeps
    // beside its flock; "unknown" without one); nothing else is touched. A lock file that is a
    // symbolic link or not a regular file is refused the same way. Once this process holds the
    // lock, the temporary files that atomic writes of ended runs left in the installation's
    // directories (<name>.tmp.<pid>, with or without a further suffix, whose process no longer
    // runs) are removed: no live run can be writing them. So are those of the replay cursors at
    // the root (recorded-<...>.tmp.<pid>), which no installation's lock guards: that sweep holds
    // the root directory's flock, so two runs never sweep at once, and creates nothing.
    std::expected<InstallLock, error::Error> lock(std::string_view install_id) const;

    // Moves a torn-down installation's state.json aside to state.torn-down-<unix seconds>.json
    // and notes it in apply.log. An archive of the same name is never overwritten.
    std::expected<void, error::Error> archive_torn_down_state(std::string_view install_id) const;
    // Moves aside, to state.unbuilt-<unix seconds>.json, the state of an installation whose
    // apply made nothing (`nothing_made`), and notes it in apply.log, so that a new plan of the
    // install id starts a new state.
    std::expected<void, error::Error> archive_unbuilt_state(std::string_view install_id) const;

private:
    std::expected<void, error::Error>
    archive_state(std::string_view install_id, std::string_view label, std::string_view what) const;
    std::expected<Path, error::Error> install_file(std::string_view install_id,
                                                   std::string_view name) const;
    // Refuses a file of the store below a symbolic link: every directory between the root and
    // the file (the root itself excepted, which the operator chooses) must be a real directory
    // or not exist yet.
    std::expected<void, error::Error> no_links_above(const Path& file) const;
    // The state file's JSON, or none when nothing stands at its name; read like every store
    // file, its owner not yet checked.
    std::expected<std::optional<nlohmann::json>, error::Error>
    raw_state(std::string_view install_id) const;
    // Removes the temporary files of ended runs from the installation's directories.
    void remove_stale_temporaries(std::string_view install_id) const;
    // Removes the temporaries that ended runs' replay cursors left at the root, under the root
    // directory's flock; none while another run's sweep holds it.
    void remove_stale_cursor_temporaries() const;

    Path root_;
    clock::Clock* clock_;
};

// The longest tape file stem a cursor's name holds whole: with "recorded-", ".cursor" and the
// temporary's ".tmp.<pid>.<8 hex digits>" it stays well within a file name's 255 bytes.
inline constexpr std::size_t max_cursor_stem = 200;
// How much of a longer stem its cursor's name keeps before the digest.
inline constexpr std::size_t long_cursor_stem_kept = 64;

// <root>/recorded-<tape file name without its last extension>.cursor ("tape" when that name is
// empty or not UTF-8). A stem longer than `max_cursor_stem` bytes is named by its first
// `long_cursor_stem_kept` bytes (cut at a character's start), "-" and the SHA-256 of the whole
// stem, so every tape the system can name has a cursor it can write; tapes of one stem share a
// cursor, short or long. A file name has no separator, so it stays at the root. Touches no file.
Path recorded_cursor_path(const Path& root, const Path& tape);

// DIZAZUZAVIRU_HOME when set (unchanged, even empty); otherwise .dizazuzaviru in the first set
// of HOME, USERPROFILE and the working directory.
Path home_dir(const env::Lookup& env);

// Writes the text to <stem>.tmp.<pid> beside the target (creating missing directories with mode
// 0700), flushes it to disk, renames it over the target and flushes the directory. The temporary
// file is created afresh and never through a symbolic link; when its name is taken another one
// beside it is used. Until the rename the target keeps its earlier content. Failures name the
// target (`durable::write_atomic`).
std::expected<void, error::Error> write_atomic(const Path& target, std::string_view text);

// The value as JSON with a two-space indent and a final line feed.
std::string pretty(const nlohmann::json& value);

// The file's one JSON value, read by the tool's one document reader (`document_file::read_json`:
// regular files only, at most 8 MiB, nothing after the value, no member named twice);
// "<path>: <system message>" or "<path>: not JSON: <parser message>".
std::expected<nlohmann::json, error::Error> read_json(const Path& path);

// The clock's current UTC time to the second, such as 2026-10-28T15:04:10Z
// (`time_text::now_text`).
std::string now(clock::Clock& clock);

// Unix seconds as UTC text; a time before the epoch gives the epoch
// (`time_text::utc_text_from_epoch`).
std::string utc_text(std::int64_t unix_seconds);

// SHA-256 of the value's compact JSON text (keys sorted), as 64 lowercase hex digits.
std::string sha256_of(const nlohmann::json& value);

// Whether an installation's state says that nothing was ever made: every record is still
// planned (a create is recorded as creating before its call, an adoption or a post-install
// step once done), as after an apply whose first call failed.
bool nothing_made(const State& state);

// The state made from a plan at the time `now`: one planned record per plan resource, in
// order, and the plan's answers, overlay and capabilities copied. A member the plan lacks gives
// null; one whose type the state cannot hold (monthly cents that are not a whole number, a
// "restored_from" the state cannot read, ...) is refused as `Error::Invalid` for "plan/v1",
// naming it.
std::expected<State, error::Error> new_state(const plan_file::Plan& plan, std::string_view now);

// The first record whose id is the given text, for changing in place; none when there is none.
Record* record_mut(State& state, std::string_view id);
const Record* find_record(const State& state, std::string_view id);

// Whether the engine ever moves a record from one status to the other. Allowed:
//   planned     -> creating, created, adopted, failed
//   creating    -> planned, creating, created, adopted, failed, deleted
//   created     -> creating, created, failed, transferred, deleted
//   adopted     -> planned, creating, created, adopted, failed, transferred, deleted
//   failed      -> planned, creating, created, adopted, failed, deleted
//   transferred -> transferred
//   deleted     -> nothing
// So a deleted record never comes back and a transferred one belongs to the installation it
// went to; teardown may remove what a stopped create ("creating") or a failed rollback left,
// and releases an adoption that was begun ("creating" or "failed") as it releases an adopted
// one, back to planned.
bool may_move(Status from, Status to);

// The one way a record's status changes: moves it to `to` with the given provider id and
// reason, and drops its leftover ids (a failed mark sets them again). A move that `may_move`
// refuses changes nothing and is `Error::Invalid`, a sentence naming the record and both
// statuses. The marks below are this and the members each one adds.
std::expected<void, error::Error> transition(Record& record, Status to, Text provider_id,
                                             Text reason);

// The marks of the engine. Each sets exactly its members and leaves the others as they were;
// `now` is the time to stamp. None saves.
std::expected<void, error::Error> mark_creating(Record& record, std::string_view token);
std::expected<void, error::Error> mark_created(Record& record, std::string_view provider_id,
                                               std::string_view now);
std::expected<void, error::Error> mark_adopted(Record& record, std::string_view provider_id,
                                               std::string_view adopted_from, std::string_view now);
// An adoption begun: "creating" with the token and the adopted-from text, marked before the
// adoption writes its tags on the standing resource, so that a run stopped in between leaves a
// record the teardown releases.
std::expected<void, error::Error> mark_adopting(Record& record, std::string_view token,
                                                std::string_view adopted_from);
// A restore's take-over begun: an adoption begun (`mark_adopting`) from the source install id,
// which keeps the ownership tags the source's resource carried (`found_tags`), marked before the
// take-over writes this installation's tags over them, so that a run stopped in between leaves a
// record whose teardown puts them back.
std::expected<void, error::Error> mark_taking_over(Record& record, std::string_view token,
                                                   std::string_view source,
                                                   std::map<std::string, std::string> found_tags);
// Failed with the reason; `leftover_ids` are what a failed rollback left standing.
std::expected<void, error::Error> mark_failed(Record& record, std::string_view reason,
                                              std::vector<std::string> leftover_ids = {});
// Failed with the reason and the boot diagnostics (null when none could be read).
std::expected<void, error::Error>
mark_failed_with_diagnostics(Record& record, std::string_view reason,
                             const std::optional<nlohmann::json>& diagnostics);
// A post-install step ran: created with the provider id "exit=<exit>@<finished>", or failed
// with the failure reason; its key, exit status, times and log path are kept either way.
std::expected<void, error::Error>
mark_post_install(Record& record, std::string_view idempotency_key, std::int64_t exit,
                  std::string_view started_at, std::string_view finished_at, std::string_view log,
                  std::optional<std::string_view> failure);
// Deleted: the provider id moves to "deleted_provider_id".
std::expected<void, error::Error> mark_deleted(Record& record, std::string_view now);
// An adopted resource released (only its tags went), or an adoption that was begun released
// the same way: planned again.
std::expected<void, error::Error> mark_released(Record& record, std::string_view now);
// Taken over by a restore into another installation.
std::expected<void, error::Error> mark_transferred(Record& record, std::string_view install_id,
                                                   std::string_view now);

// Copies of the records whose status is deleted, in document order.
std::vector<Record> deleted_records(const State& state);

// Record id to provider id for every created or adopted record with a provider id, ascending
// by record id (the first record wins for a repeated id).
std::map<std::string, std::string> standing_provider_ids(const State& state);

} // namespace dizazuzaviru::apply::state
