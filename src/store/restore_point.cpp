/*
 * Converts restore points between a state document's JSON and typed structs. Decoding goes from
 * the list to each entry and on to its nested snapshot and versions; encoding follows the same
 * path back. Each struct carries the members it has no field for in extra, and the Writer starts
 * from it, so a new field needs a line in both the read and the write function.
 */
#include "store/restore_point.hpp"

namespace dizazuzaviru::apply::state {
namespace {

using nlohmann::json;
using record_fields::Reader;
using record_fields::Writer;

// Returns a snapshot even when a member has the wrong type: decode looks for a misfit once, after
// its own takes.
PointSnapshot read_snapshot(Reader& r) {
    PointSnapshot s;
    r.take("id", s.id);
    r.take("progress", s.progress);
    r.take("started_at", s.started_at);
    r.take("state", s.state);
    r.take("volume_id", s.volume_id);
    r.take("volume_size_gb", s.volume_size_gb);
    // Has to follow the takes, since extra holds only what no field above claimed.
    s.extra = r.rest();
    return s;
}

json write_snapshot(const PointSnapshot& s) {
    Writer w(s.extra);
    w.put("id", s.id);
    w.put("progress", s.progress);
    w.put("started_at", s.started_at);
    w.put("state", s.state);
    w.put("volume_id", s.volume_id);
    w.put("volume_size_gb", s.volume_size_gb);
    return std::move(w).done();
}

PointVersion read_version(Reader& r) {
    PointVersion v;
    r.take("key", v.key);
    r.take("last_modified", v.last_modified);
    r.take("size", v.size);
    r.take("version_id", v.version_id);
    v.extra = r.rest();
    return v;
}

json write_version(const PointVersion& v) {
    Writer w(v.extra);
    w.put("key", v.key);
    w.put("last_modified", v.last_modified);
    w.put("size", v.size);
    w.put("version_id", v.version_id);
    return std::move(w).done();
}

} // namespace

std::expected<RestorePoint, error::Error> RestorePoint::decode(const json& entry,
                                                               std::string_view where) {
    // Tested before a Reader is built on the entry, so a text in third place is refused as
    // "$.restore_points[2]: must be an object".
    if (!entry.is_object()) {
        return std::unexpected(
            record_fields::state_misfit(std::string(where) + ": must be an object"));
    }
    Reader r(entry, std::string(where));
    RestorePoint p;
    r.take("at", p.at);
    r.take("bucket", p.bucket);
    r.take("capabilities", p.capabilities);
    r.take("id", p.id);
    r.take("label", p.label);
    r.take("noncurrent_days", p.noncurrent_days);
    r.take("prefix", p.prefix);
    r.take("recorded_at", p.recorded_at);
    r.take_object("snapshot", p.snapshot, read_snapshot);
    r.take_list("versions", p.versions, read_version);
    r.take("zizizoz_version", p.zizizoz_version);
    // No take above is checked on its own, so this test stands for all of them and p must not be
    // returned before it.
    if (r.misfit()) {
        return std::unexpected(record_fields::state_misfit(*r.misfit()));
    }
    p.extra = r.rest();
    return p;
}

json RestorePoint::encode() const {
    Writer w(extra);
    w.put("at", at);
    w.put("bucket", bucket);
    w.put("capabilities", capabilities);
    w.put("id", id);
    w.put("label", label);
    w.put("noncurrent_days", noncurrent_days);
    w.put("prefix", prefix);
    w.put("recorded_at", recorded_at);
    w.put_object("snapshot", snapshot, write_snapshot);
    w.put_list("versions", versions, write_version);
    w.put("zizizoz_version", zizizoz_version);
    return std::move(w).done();
}

std::expected<std::vector<RestorePoint>, error::Error>
decode_restore_points(const std::optional<json>& list) {
    std::vector<RestorePoint> out;
    // A missing list and a null one both decode to no points, so null is written back as [].
    if (!list || list->is_null()) {
        return out;
    }
    if (!list->is_array()) {
        return std::unexpected(record_fields::state_misfit("$.restore_points: must be a list"));
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto point =
            RestorePoint::decode((*list)[i], "$.restore_points[" + std::to_string(i) + "]");
        // One bad entry refuses the whole list; the points decoded before it are dropped.
        if (!point) {
            return std::unexpected(point.error());
        }
        out.push_back(std::move(*point));
    }
    return out;
}

json encode_restore_points(const std::vector<RestorePoint>& points) {
    // Made an array explicitly, because a default json value is null and no points must give [].
    json out = json::array();
    for (const auto& p : points) {
        out.push_back(p.encode());
    }
    return out;
}

} // namespace dizazuzaviru::apply::state
