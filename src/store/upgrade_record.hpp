#pragma once

#include "base/error.hpp"
#include "store/record_fields.hpp"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::state {

using record_fields::Field;
using record_fields::Seconds;

// One step of an upgrade as the run recorded it when the step ended.
struct UpgradeStep {
    Field<std::string> channel_id = {};
    Field<std::int64_t> exit = {};
    Field<std::string> finished_at = {};
    Field<std::string> id = {};
    Field<std::string> last_line = {};
    Field<std::string> log = {};
    Field<std::int64_t> n = {};
    Field<std::string> note = {};
    Field<std::string> on = {};
    Field<std::string> reason = {};
    Field<bool> reversible = {};
    Field<std::string> started_at = {};
    Field<std::string> status = {};
    nlohmann::json extra = nlohmann::json::object(); // members not typed here, as read

    bool operator==(const UpgradeStep&) const = default;
};

// One entry of a state's "upgrades": an in-place upgrade of the box from one release to
// another, running, failed or complete. Every member may be missing or null; a record read and
// written again is the same JSON.
struct UpgradeRecord {
    Field<std::string> artifact_on_vm = {};
    Field<std::string> artifact_url = {};
    Field<std::string> downtime_basis = {};
    Field<Seconds> downtime_seconds = {};
    Field<std::string> failed_step = {};
    Field<std::string> finished_at = {};
    Field<std::string> from = {};
    Field<std::string> from_sha256 = {};
    Field<std::string> migrate_last_line = {};
    Field<std::string> non_reversible_step = {};
    Field<std::string> previous_prefix = {};
    Field<std::string> reason = {};
    Field<std::string> resumed_at = {};
    Field<std::string> started_at = {};
    Field<std::string> status = {};
    Field<std::vector<UpgradeStep>> steps = {};
    Field<std::string> to = {};
    Field<std::string> to_sha256 = {};
    nlohmann::json extra = nlohmann::json::object();

    bool operator==(const UpgradeRecord&) const = default;

    // Reads one entry; `where` names it in a refusal ("$.upgrades[0]"). A member of the wrong
    // type is refused as an invalid state/v1 naming it ("$.upgrades[0].steps[1].exit: must be a
    // whole number (signed 64-bit) or null").
    static std::expected<UpgradeRecord, error::Error> decode(const nlohmann::json& entry,
                                                             std::string_view where);
    nlohmann::json encode() const;
};

// The state document's "upgrades" list (none is an empty list), each entry decoded.
std::expected<std::vector<UpgradeRecord>, error::Error>
decode_upgrades(const std::optional<nlohmann::json>& list);
nlohmann::json encode_upgrades(const std::vector<UpgradeRecord>& records);

} // namespace dizazuzaviru::apply::state
