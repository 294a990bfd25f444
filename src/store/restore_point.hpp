#pragma once

#include "base/error.hpp"
#include "store/record_fields.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::state {

using record_fields::Field;

// The snapshot a restore point took of the box's data volume, as the provider described it.
struct PointSnapshot {
    Field<std::string> id = {};
    Field<std::string> progress = {};
    Field<std::string> started_at = {};
    Field<std::string> state = {};
    Field<std::string> volume_id = {};
    Field<std::int64_t> volume_size_gb = {};
    nlohmann::json extra = nlohmann::json::object(); // members not typed here, as read

    bool operator==(const PointSnapshot&) const = default;
};

// One object version of the bucket's folder that a restore point records.
struct PointVersion {
    Field<std::string> key = {};
    Field<std::string> last_modified = {};
    Field<std::uint64_t> size = {};
    Field<std::string> version_id = {};
    nlohmann::json extra = nlohmann::json::object();

    bool operator==(const PointVersion&) const = default;
};

// One entry of a state's "restore_points": a named backup of a shape (b) box. Every member may
// be missing (a hand-made or older entry) or null where the backup writes null; a point read
// and written again is the same JSON.
struct RestorePoint {
    Field<std::string> at = {};
    Field<std::string> bucket = {};
    Field<std::vector<std::string>> capabilities = {};
    Field<std::string> id = {};
    Field<std::string> label = {};
    Field<std::uint64_t> noncurrent_days = {};
    Field<std::string> prefix = {};
    Field<std::string> recorded_at = {};
    Field<PointSnapshot> snapshot = {};
    Field<std::vector<PointVersion>> versions = {};
    Field<std::string> zizizoz_version = {};
    nlohmann::json extra = nlohmann::json::object();

    bool operator==(const RestorePoint&) const = default;

    // Reads one entry; `where` names it in a refusal ("$.restore_points[2]"). A member of the
    // wrong type is refused as an invalid state/v1 naming it ("$.restore_points[2].snapshot.id:
    // must be a text or null").
    static std::expected<RestorePoint, error::Error> decode(const nlohmann::json& entry,
                                                            std::string_view where);
    nlohmann::json encode() const;
};

// The state document's "restore_points" list (none is an empty list), each entry decoded.
std::expected<std::vector<RestorePoint>, error::Error>
decode_restore_points(const std::optional<nlohmann::json>& list);
nlohmann::json encode_restore_points(const std::vector<RestorePoint>& points);

} // namespace dizazuzaviru::apply::state
