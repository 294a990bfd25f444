#pragma once

#include "apply/engine.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "store/restore_point.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Recording a restore point of a shape (b) installation on AWS: the bucket's current version
// set under the box's own folder, and one snapshot of its data volume, kept as a record in the
// installation's state. No data is copied.
namespace dizazuzaviru::apply::restore {

// The longest wait for a new snapshot: DIZAZUZAVIRU_SNAPSHOT_WAIT_SECS as an unsigned decimal
// count of seconds (a leading "+" allowed), else 1500.
std::uint64_t snapshot_wait_seconds(const env::Lookup& env);

// The point id for the install, label and point versions, "rp-" and six hex digits, with "-2",
// "-3", ... behind the first nine characters while the state's list already holds it.
std::string point_id(std::string_view install_id, std::string_view label,
                     const nlohmann::json& versions,
                     const std::vector<state::RestorePoint>& restore_points);

// The longest label: the characters an EC2 tag value holds.
inline constexpr std::size_t label_characters = 256;

// A label as a point and its snapshot carry it: UTF-8 text of at most `label_characters`
// characters with no control character (C0, DEL or C1), since it becomes the snapshot's tag value
// and part of one census line. Anything else is refused, quoting it.
std::expected<void, error::Error> check_label(std::string_view label);

// Records a restore point of the installation and returns backup/v1 {"install_id", "line",
// "point", "schema"}. A label `check_label` refuses is refused first, before anything is read.
// Reads the saved plan and the state, lists the bucket's versions under "<prefix>/dizazuzaviru/",
// snapshots the created data volume with the point's tags and waits for it (10 s between polls,
// up to the limit the environment gives, through the store's clock), then appends the point to
// the state's "restore_points" and saves the state once. A snapshot still pending when the wait
// ends is recorded as it stands. Every refusal before the snapshot leaves the cloud and the state
// untouched.
std::expected<nlohmann::json, error::Error> backup(Engine& engine, const std::string& install_id,
                                                   const std::optional<std::string>& label,
                                                   const env::Lookup& env);

} // namespace dizazuzaviru::apply::restore
