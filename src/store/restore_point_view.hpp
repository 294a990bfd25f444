#pragma once

#include "store/restore_point.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// What the census shows of the restore points a state records: their expiry against the
// bucket's non-current window, the view of one point at a moment, and its line for people.
namespace dizazuzaviru::apply::restore {

// Seconds since 1970-01-01T00:00:00Z as a UTC time text ("2026-01-10T00:00:00Z"); a year past
// 9999 takes more than four digits.
std::string rfc3339(std::uint64_t seconds);

// The point's "at" plus its "noncurrent_days" in days, as a time text; none when either is
// missing or cannot be read or the sum does not fit.
std::optional<std::string> point_expires_at(const state::RestorePoint& point);

// True when the point's window (a positive number of days) ended strictly before `now`; false
// whenever a time or the window cannot be read.
bool point_expired(const state::RestorePoint& point, std::string_view now);

// The census view of one point at `now`: {"at", "expired", "expires_at", "id", "label",
// "snapshot_id", "snapshot_state", "versions", "zizizoz_version"}.
nlohmann::json point_view(const state::RestorePoint& point, std::string_view now);

// One line naming the point, its time, label, versions, snapshot, release and its expiry or
// expired mark (no line feed).
std::string point_line(const nlohmann::json& view);

} // namespace dizazuzaviru::apply::restore
