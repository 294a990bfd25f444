#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::apply::resources {

// The console marker words of the overlay's user-data block: the only machine output this
// tool reads back.
inline constexpr std::string_view overlay_marker = "DIZAZUZAVIRU-OVERLAY-USER-DATA";
inline constexpr std::string_view overlay_log_marker = "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: ";

// What the block's marker lines report: its exit status (-1 when it did not read), its finish
// time, its log path and the log lines printed since the marker line before it, oldest first.
struct OverlayUserDataMarker {
    std::int64_t exit = -1;
    std::string finished_at;
    std::string log;
    std::vector<std::string> last_lines;

    bool operator==(const OverlayUserDataMarker&) const = default;
};

// Reads console text (or a read-back's output) line by line; a provider's own prefix before a
// marker word is ignored, and carriage returns at a line's end are dropped. The last marker
// line whose rest begins with "exit=" wins, with the log lines between it and the marker line
// before it; log lines after the last marker line are dropped. None without a marker line.
std::optional<OverlayUserDataMarker> parse_overlay_user_data_marker(std::string_view output);

} // namespace dizazuzaviru::apply::resources
