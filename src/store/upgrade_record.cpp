/*
 * Translates a state document's upgrade entries between JSON and typed records, member by member.
 * Reading goes from the list to an entry to its steps and carries a path along, so that a refusal
 * can name the spot; writing walks the same levels and has no refusal. Members without a typed
 * field travel in `extra`, so a typed member has to be named in both the reading and the writing
 * half.
 */
#include "store/upgrade_record.hpp"

namespace dizazuzaviru::apply::state {
namespace {

using nlohmann::json;
using record_fields::Reader;
using record_fields::Writer;

// Reads one item of "steps" for take_list. It returns no error of its own: a wrong type is noted
// on the reader, and decode asks for it once the whole entry is read.
UpgradeStep read_step(Reader& r) {
    UpgradeStep s;
    r.take("channel_id", s.channel_id);
    r.take("exit", s.exit);
    r.take("finished_at", s.finished_at);
    r.take("id", s.id);
    r.take("last_line", s.last_line);
    r.take("log", s.log);
    r.take("n", s.n);
    r.take("note", s.note);
    r.take("on", s.on);
    r.take("reason", s.reason);
    r.take("reversible", s.reversible);
    r.take("started_at", s.started_at);
    r.take("status", s.status);
    // Comes last, because rest() gives the members that no take above has claimed.
    s.extra = r.rest();
    return s;
}

json write_step(const UpgradeStep& s) {
    Writer w(s.extra);
    w.put("channel_id", s.channel_id);
    w.put("exit", s.exit);
    w.put("finished_at", s.finished_at);
    w.put("id", s.id);
    w.put("last_line", s.last_line);
    w.put("log", s.log);
    w.put("n", s.n);
    w.put("note", s.note);
    w.put("on", s.on);
    w.put("reason", s.reason);
    w.put("reversible", s.reversible);
    w.put("started_at", s.started_at);
    w.put("status", s.status);
    return std::move(w).done();
}

} // namespace

std::expected<UpgradeRecord, error::Error> UpgradeRecord::decode(const json& entry,
                                                                 std::string_view where) {
    if (!entry.is_object()) {
        return std::unexpected(
            record_fields::state_misfit(std::string(where) + ": must be an object"));
    }
    Reader r(entry, std::string(where));
    UpgradeRecord u;
    r.take("artifact_on_vm", u.artifact_on_vm);
    r.take("artifact_url", u.artifact_url);
    r.take("downtime_basis", u.downtime_basis);
    r.take("downtime_seconds", u.downtime_seconds);
    r.take("failed_step", u.failed_step);
    r.take("finished_at", u.finished_at);
    r.take("from", u.from);
    r.take("from_sha256", u.from_sha256);
    r.take("migrate_last_line", u.migrate_last_line);
    r.take("non_reversible_step", u.non_reversible_step);
    r.take("previous_prefix", u.previous_prefix);
    r.take("reason", u.reason);
    r.take("resumed_at", u.resumed_at);
    r.take("started_at", u.started_at);
    r.take("status", u.status);
    r.take_list("steps", u.steps, read_step);
    r.take("to", u.to);
    r.take("to_sha256", u.to_sha256);
    // One check covers the entry and its steps; until it passes, `u` may be partly filled and must
    // not be handed out.
    if (r.misfit()) {
        return std::unexpected(record_fields::state_misfit(*r.misfit()));
    }
    u.extra = r.rest();
    return u;
}

json UpgradeRecord::encode() const {
    Writer w(extra);
    w.put("artifact_on_vm", artifact_on_vm);
    w.put("artifact_url", artifact_url);
    w.put("downtime_basis", downtime_basis);
    w.put("downtime_seconds", downtime_seconds);
    w.put("failed_step", failed_step);
    w.put("finished_at", finished_at);
    w.put("from", from);
    w.put("from_sha256", from_sha256);
    w.put("migrate_last_line", migrate_last_line);
    w.put("non_reversible_step", non_reversible_step);
    w.put("previous_prefix", previous_prefix);
    w.put("reason", reason);
    w.put("resumed_at", resumed_at);
    w.put("started_at", started_at);
    w.put("status", status);
    w.put_list("steps", steps, write_step);
    w.put("to", to);
    w.put("to_sha256", to_sha256);
    return std::move(w).done();
}

std::expected<std::vector<UpgradeRecord>, error::Error>
decode_upgrades(const std::optional<json>& list) {
    std::vector<UpgradeRecord> out;
    // A missing list and a null one both read as empty; encode_upgrades writes either back as [].
    if (!list || list->is_null()) {
        return out;
    }
    if (!list->is_array()) {
        return std::unexpected(record_fields::state_misfit("$.upgrades: must be a list"));
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        // The index counts from 0, so a second entry that is a number gives "$.upgrades[1]: must
        // be an object".
        auto record = UpgradeRecord::decode((*list)[i], "$.upgrades[" + std::to_string(i) + "]");
        if (!record) {
            // The first refused entry ends the reading, and the records decoded before it are
            // dropped.
            return std::unexpected(record.error());
        }
        out.push_back(std::move(*record));
    }
    return out;
}

json encode_upgrades(const std::vector<UpgradeRecord>& records) {
    // An explicit array, since a default json is null and no records must come out as [].
    json out = json::array();
    for (const auto& r : records) {
        out.push_back(r.encode());
    }
    return out;
}

} // namespace dizazuzaviru::apply::state
