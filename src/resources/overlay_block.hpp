#pragma once

#include "base/error.hpp"
#include "resources/steps.hpp"

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dizazuzaviru::apply::resources {

// Where the overlay's user-data block keeps the text, its log and its outcome on the VM.
inline constexpr std::string_view overlay_script_path = "/opt/dizazuzaviru/overlay-user-data.sh";
inline constexpr std::string_view overlay_log_path = "/var/log/dizazuzaviru/overlay-user-data.log";
inline constexpr std::string_view overlay_exit_path =
    "/var/lib/dizazuzaviru/overlay-user-data.exit";
// The here-document delimiter the text is written through; the overlay's checks refuse a text
// with a line equal to it.
inline constexpr std::string_view overlay_delimiter = "DIZAZUZAVIRU_OVERLAY_USER_DATA_EOF";
// The id of the step that reads the block's outcome back.
inline constexpr std::string_view overlay_read_back_id = "user-data-append";

// What planning gets for an overlay's user_data_append.
struct OverlayUserDataStep {
    // The overlay carries no append (absent, not a text, or only white space).
    struct NotWanted {
        bool operator==(const NotWanted&) const = default;
    };
    // The append is written into the VM step; this step reads its outcome back.
    struct ReadBack {
        Step step;
        bool operator==(const ReadBack&) const = default;
    };
    // The plan has no single VM to run it on; the reason sentence for the plan.
    struct NotBuildable {
        std::string reason;
        bool operator==(const NotBuildable&) const = default;
    };
    std::variant<NotWanted, ReadBack, NotBuildable> value;

    bool operator==(const OverlayUserDataStep&) const = default;
};

// At plan time: takes the overlay's description (its "name" and "user_data_append"), puts the
// install id and name in for "${install.id}" and "${install.name}" (no other placeholder is
// touched), measures the VM's user data with the block under who "plan" (a refusal is an
// invalid overlay/v1 "<refusal>; nothing is planned"), sets the VM step's "user_data_append"
// to the text and returns the read-back step ("user-data-append", after the ready step and the
// VM step). A plan without exactly one instance or virtual-machine step and a box-ready or
// vm-ready step gives NotBuildable, naming the overlay.
std::expected<OverlayUserDataStep, error::Error>
overlay_user_data_step(bool azure, std::string_view install_id, std::string_view install_name,
                       const nlohmann::json& overlay, std::vector<Step>& steps);

// The block that writes the text to the VM (mode 0700), runs it with bash -e after the engine's
// block, logs it, records its exit status and finish time and prints the console marker
// lines. A failing text is recorded like any other: its status is captured, never allowed to
// end the first boot before the record. A text without a final line break gets one.
std::string render_overlay_user_data_block(std::string_view text);

// The user data with the overlay's block appended: unchanged when the text is none or only
// white space; else the user data (or "#!/bin/bash\nset -eu\n" when there is none), ending in a
// line break, followed by the block.
std::optional<std::string> user_data_with_overlay_append(std::optional<std::string> user_data,
                                                         std::optional<std::string_view> append);

// The read-back script that waits up to 840 s for the block's record and prints its marker
// lines, exiting with the recorded status (1 when there is none).
std::string_view overlay_read_back_script();

} // namespace dizazuzaviru::apply::resources
