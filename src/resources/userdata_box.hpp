#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace dizazuzaviru::apply::resources {

// The two `user_data` names of a box's machine step; both select the box renderer, and the
// values decide the shape.
inline constexpr std::string_view box_a_user_data = "zizizoz-vm-a";
inline constexpr std::string_view box_b_user_data = "zizizoz-vm-b";

// The run secret a box takes its database password from, when the operator hands one in; its
// file is /etc/dizazuzaviru/secrets/pg_password.
inline constexpr std::string_view box_password_secret = "pg_password";

// The systemd units a box's first boot installs: the database service and, on a shape (b) box
// whose lake is in the bucket, the catalog sync service with its minute tick. Everything that
// names one (the first boot, the upgrade's step scripts, their messages) takes the name from
// here, so no command ever names a unit that the box does not have.
inline constexpr std::string_view box_unit = "zizizoz-box.service";
inline constexpr std::string_view box_sync_unit = "dizazuzaviru-b-sync.service";
inline constexpr std::string_view box_sync_tick_unit = "dizazuzaviru-b-sync-tick.service";
inline constexpr std::string_view box_sync_timer = "dizazuzaviru-b-sync-tick.timer";

// The engine's first-boot block of the box of shapes (a) and (b), from the step's
// `user_data_vars` (anything but an object acts as an empty one). Shape (b) when "bucket" is a
// non-empty text, else (a). Every value is placed single-quoted, so no value can change what
// the script does; "restore" and "lake_in_bucket" are "1" only for the JSON value true. No
// password is ever placed in the text, whatever "pg_password" holds: the box reads it from its
// secret file or makes one. Never fails.
std::string render_user_data(const nlohmann::json& vars);

} // namespace dizazuzaviru::apply::resources
