// Teardown: removes what the state says this installation made, last record first, after one
// listing of everything under the installation's tag; and the teardown-result document.
#include "apply/engine.hpp"
#include "apply/engine_run.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "documents/schema.hpp"
#include "resources/tags.hpp"

#include <chrono>
#include <fmt/format.h>
#include <set>

namespace dizazuzaviru::apply {

using nlohmann::json;
using resources::Kind;
using state::Status;

namespace {

bool post_install_kind(Kind kind) {
    return kind == Kind::post_install || kind == Kind::vm_post_install
           || kind == Kind::overlay_user_data;
}

bool is_call(const provider::ProviderError& error) {
    return std::holds_alternative<provider::ProviderError::Call>(error.value);
}

bool live(const state::Record& r) {
    return (r.status == Status::created || r.status == Status::adopted) && r.provider_id;
}

// A record whose resource may stand although the record does not say so: a create that was
// stopped before its record was written, or a rollback that could not delete everything.
bool unfinished(const state::Record& r) {
    return r.status == Status::creating || (r.status == Status::failed && !r.leftover_ids.empty());
}

json entry(const provider::Found& found) {
    const std::string kind(resources::to_text(found.kind));
    json e = json::object();
    e["id"] = found.id;
    e["kind"] = kind;
    e["name"] = fmt::format("{} {}", found.kind == Kind::snapshot ? "snapshot" : kind, found.id);
    return e;
}

json teardown_row(std::string_view id, std::string_view kind, const std::optional<std::string>& pid,
                  std::string_view status, const std::optional<std::string>& error = std::nullopt) {
    json row = json::object();
    row["id"] = id;
    row["kind"] = kind;
    row["provider_id"] = pid ? json(*pid) : json(nullptr);
    row["status"] = status;
    row["error"] = error ? json(*error) : json(nullptr);
    return row;
}

// The ids of the saved plan's steps that an overlay brought; none when there is no readable
// plan.
std::set<std::string> overlay_steps(const state::Store& store, std::string_view install_id) {
    std::set<std::string> out;
    auto plan = store.load_plan(install_id);
    if (!plan || !plan->is_object() || !plan->contains("resources")
        || !(*plan)["resources"].is_array()) {
        return out;
    }
    for (const auto& r : (*plan)["resources"]) {
        if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) {
            continue;
        }
        const auto params = r.find("parameters");
        if (params != r.end() && params->is_object() && params->contains("overlay")
            && (*params)["overlay"].is_string()) {
            out.insert(r["id"].get<std::string>());
        }
    }
    return out;
}

// One teardown's running values.
struct Teardown {
    provider::Provider& provider;
    state::Store& store;
    const TeardownOptions& options;
    std::string install_id;
    state::State state;
    json rows = json::array();
    bool stopped = false;
    std::int64_t snapshots_left = 0;
    std::int64_t kept_cents = 0;

    void log(std::string_view text) const { store.log(install_id, text); }
    std::string clean(std::string text) const {
        return detail::without_secrets(std::move(text), options.secrets);
    }
    std::expected<void, error::Error> save() { return store.save_state(state); }
    bool confirmed() const {
        return options.keep_data || (options.confirm && *options.confirm == install_id);
    }
};

std::expected<Kind, error::Error> record_kind(const state::Record& r) {
    const auto kind = r.kind ? resources::parse_kind(*r.kind) : std::nullopt;
    if (!kind) {
        return std::unexpected(error::Error::Invalid{
            "state/v1", {fmt::format("resource {} has no known kind", r.id)}});
    }
    return *kind;
}

// What the walk does with one record: goes on, stops (a failed delete or release), or ends
// the teardown with an error.
using Walked = std::expected<bool, error::Error>; // true: go on

Walked mark_and_save(Teardown& t, const std::string& id, bool released) {
    auto* record = state::record_mut(t.state, id);
    if (record != nullptr) {
        const std::string now = t.store.now();
        auto marked =
            released ? state::mark_released(*record, now) : state::mark_deleted(*record, now);
        if (!marked) {
            return std::unexpected(marked.error());
        }
    }
    if (auto saved = t.save(); !saved) {
        return std::unexpected(saved.error());
    }
    return true;
}

// A record whose resource may stand though the record does not say so: whatever of it is
// found (by the listing, by its token, by the ids a failed rollback left) is removed like a
// created resource, or kept under --keep-data as the record's own.
// A provider call of the walk that failed: a failure of the call itself stops the teardown with
// a failed row (the next run goes on from it); any other failure ends the command.
Walked failed_call(Teardown& t, const std::string& record_id, std::string_view operation,
                   const std::string& kind_text, const std::string& provider_id,
                   const provider::ProviderError& error) {
    if (!is_call(error)) {
        return std::unexpected(provider_err(operation, error));
    }
    const std::string message = t.clean(error.message());
    t.log(fmt::format("{}: {} FAILED {}", record_id, operation, message));
    t.rows.push_back(teardown_row(record_id, kind_text, provider_id, "failed", message));
    t.stopped = true;
    return false;
}

Walked walk_unfinished(Teardown& t, const state::Record& record, Kind kind,
                       std::vector<provider::Found> found) {
    const std::string kind_text(resources::to_text(kind));
    const auto seen = [&found](const std::string& id) {
        for (const auto& f : found) {
            if (text::iequals(f.id, id)) {
                return true;
            }
        }
        return false;
    };
    if (record.status == Status::creating && record.token && !record.token->empty()) {
        t.log(fmt::format("probe-by-token {} {}", kind_text, *record.token));
        auto probed = t.provider.probe_by_token(kind, *record.token);
        if (!probed) {
            return std::unexpected(provider_err("probe-by-token", probed.error()));
        }
        if (*probed && !seen((*probed)->id)) {
            found.push_back(**probed);
        }
    }
    for (const auto& left : record.leftover_ids) {
        if (seen(left)) {
            continue;
        }
        t.log(fmt::format("probe-by-id {} {}", kind_text, left));
        auto probed = t.provider.probe_by_id(kind, left);
        if (!probed) {
            return std::unexpected(provider_err("probe-by-id", probed.error()));
        }
        if (*probed) {
            found.push_back(**probed);
        }
    }
    if (found.empty()) {
        t.log(fmt::format("{}: a stopped run left the record {}; nothing of it stands; record "
                          "marked deleted",
                          record.id, state::to_text(record.status)));
        t.rows.push_back(teardown_row(record.id, kind_text, std::nullopt, "absent"));
        return mark_and_save(t, record.id, false);
    }
    if (t.options.keep_data && resources::data_bearing(kind)) {
        // It stands and bears data: the record says so now, and it is kept like any other.
        auto* held = state::record_mut(t.state, record.id);
        if (held != nullptr) {
            if (auto made = state::mark_created(*held, found.front().id, t.store.now()); !made) {
                return std::unexpected(made.error());
            }
        }
        if (auto saved = t.save(); !saved) {
            return std::unexpected(saved.error());
        }
        const std::int64_t cents = record.monthly_cents.value_or(0);
        t.kept_cents += cents;
        json row = teardown_row(record.id, kind_text, found.front().id, "kept");
        row["monthly_cents"] = cents;
        row["note"] =
            fmt::format("{} is kept and still bills {}/month", record.id, units::dollars(cents));
        t.rows.push_back(std::move(row));
        return true;
    }
    for (const auto& f : found) {
        const std::string f_kind(resources::to_text(f.kind));
        t.log(fmt::format("delete {} {} (left by a run that stopped before its record)", f_kind,
                          f.id));
        auto deleted = t.provider.delete_resource(f.kind, f.id);
        if (!deleted) {
            return failed_call(t, record.id, "delete", f_kind, f.id, deleted.error());
        }
        json row = teardown_row(record.id, f_kind, f.id, "deleted");
        row["note"] = fmt::format("{} was left standing by a run that stopped before its record "
                                  "was written (found by its tags); removed",
                                  record.id);
        t.rows.push_back(std::move(row));
    }
    return mark_and_save(t, record.id, false);
}

Walked walk_record(Teardown& t, const state::Record& record,
                   const std::set<std::string>& overlay_ids,
                   std::vector<provider::Found> unfinished_found) {
    auto kind = record_kind(record);
    if (!kind) {
        return std::unexpected(kind.error());
    }
    const std::string kind_text(resources::to_text(*kind));
    if (post_install_kind(*kind)) {
        auto saved = mark_and_save(t, record.id, false);
        if (!saved) {
            return saved;
        }
        t.log(fmt::format("{}: post-install step, nothing to delete; record marked deleted",
                          record.id));
        json row = teardown_row(record.id, kind_text, record.provider_id, "deleted");
        row["note"] = fmt::format("{} is a post-install step: nothing to delete in the cloud; its "
                                  "record reads deleted",
                                  record.id);
        t.rows.push_back(std::move(row));
        return true;
    }
    if (!live(record)) {
        return walk_unfinished(t, record, *kind, std::move(unfinished_found));
    }
    const std::string& pid = *record.provider_id;
    if (record.status == Status::adopted) {
        const std::string from = record.adopted_from.value_or("");
        if (record.adopted_from && from.starts_with("shared:")) {
            t.log(fmt::format("{}: {} {} is the source's (shared); left as it stands, no call",
                              record.id, kind_text, pid));
            auto saved = mark_and_save(t, record.id, true);
            if (!saved) {
                return saved;
            }
            std::string owner = from;
            while (owner.starts_with("shared:")) {
                owner.erase(0, std::string_view("shared:").size());
            }
            json row = teardown_row(record.id, kind_text, pid, "released");
            row["note"] = fmt::format("{} is {}'s, used as it stood; nothing was written on it "
                                      "and nothing is removed",
                                      record.id, owner);
            t.rows.push_back(std::move(row));
            return true;
        }
        auto tags = resources::tags(t.install_id, record.id, record.token.value_or(""));
        if (overlay_ids.contains(record.id)) {
            tags[std::string(resources::overlay_tag)] = "";
        }
        t.log(fmt::format("release {} {} (adopted, left standing)", kind_text, pid));
        auto released = t.provider.release(*kind, pid, tags);
        if (!released) {
            return failed_call(t, record.id, "release", kind_text, pid, released.error());
        }
        auto saved = mark_and_save(t, record.id, true);
        if (!saved) {
            return saved;
        }
        json row = teardown_row(record.id, kind_text, pid, "released");
        row["note"] =
            fmt::format("{} was adopted from {} and is left standing; only its "
                        "dizazuzaviru tags were removed",
                        record.id, record.adopted_from ? *record.adopted_from : "the environment");
        t.rows.push_back(std::move(row));
        return true;
    }
    if (t.options.keep_data && *kind == Kind::resource_group) {
        // Deleting a group deletes everything in it: the data kept above must keep its group.
        std::vector<std::string> kept;
        for (const auto& row : t.rows) {
            if (row.value("status", "") == "kept") {
                kept.push_back(row.value("id", ""));
            }
        }
        if (!kept.empty()) {
            std::string names;
            for (const auto& name : kept) {
                names += (names.empty() ? "" : ", ") + name;
            }
            json row = teardown_row(record.id, kind_text, pid, "kept");
            row["monthly_cents"] = record.monthly_cents.value_or(0);
            t.kept_cents += record.monthly_cents.value_or(0);
            row["note"] = fmt::format("{} holds the kept {} and is left standing, since deleting "
                                      "it would delete them too",
                                      record.id, names);
            t.rows.push_back(std::move(row));
            return true;
        }
    }
    if (t.options.keep_data && resources::data_bearing(*kind)) {
        const std::int64_t cents = record.monthly_cents.value_or(0);
        t.kept_cents += cents;
        json row = teardown_row(record.id, kind_text, pid, "kept");
        row["monthly_cents"] = cents;
        row["note"] =
            fmt::format("{} is kept and still bills {}/month", record.id, units::dollars(cents));
        t.rows.push_back(std::move(row));
        return true;
    }
    t.log(fmt::format("probe-by-id {} {}", kind_text, pid));
    auto probed = t.provider.probe_by_id(*kind, pid);
    if (!probed) {
        return std::unexpected(provider_err("probe-by-id", probed.error()));
    }
    if (!*probed) {
        auto saved = mark_and_save(t, record.id, false);
        if (!saved) {
            return saved;
        }
        t.rows.push_back(teardown_row(record.id, kind_text, pid, "absent"));
        return true;
    }
    t.log(fmt::format("delete {} {}", kind_text, pid));
    auto deleted = t.provider.delete_resource(*kind, pid);
    if (!deleted) {
        return failed_call(t, record.id, "delete", kind_text, pid, deleted.error());
    }
    auto saved = mark_and_save(t, record.id, false);
    if (!saved) {
        return saved;
    }
    t.rows.push_back(teardown_row(record.id, kind_text, pid, "deleted"));
    return true;
}

} // namespace

std::expected<json, error::Error> Engine::teardown(const json& document,
                                                   const TeardownOptions& options) {
    if (auto checked = schema::check_document(document, "state"); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto same = check_cloud(document); !same) {
        return std::unexpected(same.error());
    }
    const auto started = std::chrono::steady_clock::now();
    auto typed = state::state_from_json(document);
    if (!typed) {
        return std::unexpected(typed.error());
    }
    Teardown t{provider_, store_, options, typed->install_id.value_or(""), std::move(*typed)};
    // Held until the teardown returns: no apply or second teardown changes the state meanwhile.
    auto lock = store_.lock(t.install_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }

    const std::vector<state::Record> records = t.state.resources; // as they stand at the start
    std::vector<std::string> live_ids;
    std::vector<std::string> bearing;
    std::map<std::string, Kind> claims;
    std::map<std::string, Status> status_of;
    for (const auto& r : records) {
        if (live(r)) {
            live_ids.push_back(*r.provider_id);
        }
        if ((live(r) || unfinished(r)) && r.data_bearing == true) {
            bearing.push_back(r.id);
        }
        if (const auto kind = r.kind ? resources::parse_kind(*r.kind) : std::nullopt) {
            claims[r.id] = *kind;
            status_of[r.id] = r.status;
        }
    }
    if (!bearing.empty() && !t.confirmed()) {
        return std::unexpected(error::Error::DataBearing{t.install_id, bearing});
    }
    t.log("teardown: start");
    if (!options.secrets.empty()) {
        provider_.user_data_secrets(options.secrets);
        std::string names;
        for (const auto& [name, value] : options.secrets) {
            names += names.empty() ? name : ", " + name;
        }
        t.log(fmt::format("teardown: {} overlay secret(s) handed to the provider: {}",
                          options.secrets.size(), names));
    }
    auto listing = provider_.list_by_tag(t.install_id);
    if (!listing) {
        return std::unexpected(provider_err("list-by-tag", listing.error()));
    }

    std::vector<provider::Found> snapshots;
    std::vector<provider::Found> foreign;
    // Resources the tag test gives to a record that does not count them as standing: a create
    // that was stopped before its record, or a failed rollback's leftovers.
    std::map<std::string, std::vector<provider::Found>> left_by;
    std::vector<std::string> left_bearing;
    for (const auto& found : *listing) {
        bool claimed = false;
        std::optional<std::string> by_record;
        if (const auto tag = found.tags.find(std::string(resources::resource_tag));
            tag != found.tags.end()) {
            // A Cloudflare record's owner comment may hold its step id in short form.
            for (const auto& [step, kind] : claims) {
                if (kind == found.kind && resources::owner_resource_names(tag->second, step)) {
                    claimed = true;
                    by_record = step;
                    break;
                }
            }
        }
        bool by_id = false;
        for (const auto& id : live_ids) {
            by_id = by_id || text::iequals(id, found.id);
        }
        if (!claimed && !by_id) {
            (found.kind == Kind::snapshot ? snapshots : foreign).push_back(found);
            continue;
        }
        if (by_id || !by_record) {
            continue;
        }
        const Status status = status_of[*by_record];
        if (status == Status::creating || status == Status::failed) {
            left_by[*by_record].push_back(found);
            if (resources::data_bearing(found.kind)
                && std::find(bearing.begin(), bearing.end(), *by_record) == bearing.end()) {
                left_bearing.push_back(entry(found)["name"].get<std::string>());
            }
        }
    }
    std::vector<std::string> unconfirmed;
    for (const auto& s : snapshots) {
        unconfirmed.push_back(entry(s)["name"].get<std::string>());
    }
    unconfirmed.insert(unconfirmed.end(), left_bearing.begin(), left_bearing.end());
    if (!unconfirmed.empty() && !t.confirmed()) {
        return std::unexpected(error::Error::DataBearing{t.install_id, unconfirmed});
    }
    if (!foreign.empty() && !options.leave_foreign) {
        t.log("teardown: refused, foreign resources under the tag");
        std::vector<std::string> names;
        for (const auto& f : foreign) {
            names.push_back(entry(f)["name"].get<std::string>());
        }
        return std::unexpected(error::Error::Foreign{t.install_id, names});
    }

    bool snapshot_failed = false;
    for (const auto& s : snapshots) {
        const json e = entry(s);
        const std::string name = e["name"].get<std::string>();
        if (options.keep_data) {
            json row = teardown_row(name, "snapshot", s.id, "kept");
            row["monthly_cents"] = 0;
            row["note"] = fmt::format(
                "{} is kept (a snapshot the policy made; it still bills by the GiB)", name);
            t.rows.push_back(std::move(row));
            ++t.snapshots_left;
            continue;
        }
        t.log(fmt::format("delete snapshot {} (made by the policy)", s.id));
        auto deleted = provider_.delete_resource(Kind::snapshot, s.id);
        if (!deleted) {
            if (!is_call(deleted.error())) {
                return std::unexpected(provider_err("delete", deleted.error()));
            }
            const std::string message = t.clean(deleted.error().message());
            t.log(fmt::format("snapshot {}: delete FAILED {}", s.id, message));
            t.rows.push_back(teardown_row(name, "snapshot", s.id, "failed", message));
            ++t.snapshots_left;
            snapshot_failed = true;
            continue;
        }
        t.rows.push_back(teardown_row(name, "snapshot", s.id, "deleted"));
    }

    const auto overlay_ids = overlay_steps(store_, t.install_id);
    if (snapshot_failed) {
        t.stopped = true;
    } else {
        for (auto r = records.rbegin(); r != records.rend(); ++r) {
            const bool left = left_by.contains(r->id);
            if (!live(*r) && !unfinished(*r) && !left) {
                continue;
            }
            auto walked = walk_record(t, *r, overlay_ids,
                                      left ? left_by[r->id] : std::vector<provider::Found>{});
            if (!walked) {
                return std::unexpected(walked.error());
            }
            if (!*walked) {
                break;
            }
        }
    }
    for (const auto& f : foreign) {
        const json e = entry(f);
        t.rows.push_back(teardown_row(e["name"].get<std::string>(), e["kind"].get<std::string>(),
                                      f.id, "foreign"));
    }
    for (const auto& r : records) {
        if (r.status != Status::transferred) {
            continue;
        }
        json row = teardown_row(r.id, r.kind.value_or(""), r.provider_id, "transferred");
        row["note"] = fmt::format("{} is owned by install {} now (restore-from); its teardown "
                                  "removes it",
                                  r.id, r.transferred_to.value_or("?"));
        t.rows.push_back(std::move(row));
    }

    const auto standing = state::standing_provider_ids(t.state);
    if (t.state.outputs.is_object()) {
        const auto address = t.state.outputs.find("address_id");
        if (address != t.state.outputs.end() && address->is_string()) {
            bool stands = false;
            for (const auto& [id, pid] : standing) {
                stands = stands || pid == address->get<std::string>();
            }
            if (!stands) {
                t.state.outputs["address_id"] = nullptr;
                t.state.outputs["ipv4"] = nullptr;
            }
        }
        t.state.outputs["provider_ids"] = json(standing);
    }
    if (auto saved = t.save(); !saved) {
        return std::unexpected(saved.error());
    }
    std::int64_t left_under_tag = t.snapshots_left + static_cast<std::int64_t>(foreign.size());
    for (const auto& r : t.state.resources) {
        if (r.status == Status::created || r.status == Status::adopted) {
            ++left_under_tag;
        }
    }
    t.log(fmt::format("teardown: {} ({} under the tag)", t.stopped ? "stopped" : "done",
                      left_under_tag));

    json foreign_entries = json::array();
    for (const auto& f : foreign) {
        foreign_entries.push_back(entry(f));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    json doc = json::object();
    doc["schema"] = "teardown-result/v1";
    doc["install_id"] = t.install_id;
    doc["resources"] = std::move(t.rows);
    doc["foreign"] = std::move(foreign_entries);
    doc["left_under_tag"] = left_under_tag;
    doc["kept_monthly_cents"] = t.kept_cents;
    doc["kept_monthly_line"] =
        options.keep_data && t.kept_cents >= 1
            ? json(fmt::format("kept data still bills {}/month", units::dollars(t.kept_cents)))
            : json(nullptr);
    doc["elapsed_seconds"] = std::max(0.0, elapsed.count());
    doc["complete"] = !t.stopped;
    doc["resume_command"] =
        t.stopped ? json(fmt::format("dizazuzaviru teardown {}", t.install_id)) : json(nullptr);
    return doc;
}

} // namespace dizazuzaviru::apply
