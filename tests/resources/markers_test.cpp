/*
 * Feeds captured console text to parse_overlay_user_data_marker and compares the record it returns
 * with a hand-built one. Log lines gather until an exit marker closes them into a record, and a
 * later marker replaces the earlier record together with its lines. The table covers whole
 * records, while the second test looks only at how the text of a log line is cut out.
 */
#include "resources/markers.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::apply::resources::markers_test {
namespace {

using Lines = std::vector<std::string>;

// The last exit marker decides: in the two-run case the result is exit 0, finish B and only
// "second", because "first" belongs to the earlier record and the text after the last marker to
// none. An exit that is empty, not a number or beyond 64 bits becomes -1 instead of dropping the
// record, so a damaged marker still counts as a run that ended badly.
TEST(OverlayMarker, ReadsTheLastRecordWithItsOwnLogLines) {
    struct Case {
        std::string name;
        std::string output;
        std::optional<OverlayUserDataMarker> record;
    };
    const std::string log = "/var/log/dizazuzaviru/overlay-user-data.log";
    const Case cases[] = {
        {"plain",
         "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: installing\n"
         "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: done\n"
         "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=0 finished_at=2025-01-02T03:04:05Z log="
             + log + "\n",
         OverlayUserDataMarker{0, "2025-01-02T03:04:05Z", log, Lines{"installing", "done"}}},
        {"a console prefix and carriage returns",
         "[   42.1] cloud-init[812]: DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: step 1\r\r\n"
         "[   42.2] cloud-init[812]: DIZAZUZAVIRU-OVERLAY-USER-DATA exit=3 finished_at=T log=L\r\n",
         OverlayUserDataMarker{3, "T", "L", Lines{"step 1"}}},
        {"the second run wins with only its own lines",
         "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: first\n"
         "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=1 finished_at=A log=L\n"
         "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: second\n"
         "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=0 finished_at=B log=L\n"
         "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: after the last marker\n",
         OverlayUserDataMarker{0, "B", "L", Lines{"second"}}},
        {"an exit that is no number", "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=x1 finished_at=F log=L",
         OverlayUserDataMarker{-1, "F", "L", {}}},
        {"an empty exit and no finish", "DIZAZUZAVIRU-OVERLAY-USER-DATA exit= log=L\n",
         OverlayUserDataMarker{-1, "", "L", {}}},
        {"signs",
         "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=+7\nDIZAZUZAVIRU-OVERLAY-USER-DATA exit=-1 "
         "finished_at=- log=L (no record within 840 s)\n",
         OverlayUserDataMarker{-1, "-", "L", {}}},
        {"an exit too large for 64 bits",
         "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=99999999999999999999",
         OverlayUserDataMarker{-1, "", "", {}}},
        {"tokens in any order, the first of each",
         "DIZAZUZAVIRU-OVERLAY-USER-DATA   exit=5 log=a log=b finished_at=c exit=6",
         OverlayUserDataMarker{5, "c", "a", {}}},
        {"the marker word without exit= is passed over",
         "DIZAZUZAVIRU-OVERLAY-USER-DATA started\nDIZAZUZAVIRU-OVERLAY-USER-DATA log=L exit=0\n",
         std::nullopt},
        {"log lines alone give nothing", "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: x\n", std::nullopt},
        {"no marker", "DIZAZUZAVIRU-A-OK\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_overlay_user_data_marker(c.output), c.record);
    }
}

// Only the first log marker on a line is cut off, with what precedes it and one space after it.
// Trailing spaces stay, and a marker with no text still yields an empty line.
TEST(OverlayMarker, ALogLineKeepsWhatFollowsTheFirstMarker) {
    const auto record = parse_overlay_user_data_marker(
        "x DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: a DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: b  \n"
        "DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: \n"
        "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=0\n");
    // Stops here when there is no record, since the next line dereferences it.
    ASSERT_TRUE(record);
    EXPECT_EQ(record->last_lines, (Lines{"a DIZAZUZAVIRU-OVERLAY-USER-DATA-LOG: b  ", ""}));
}

} // namespace
} // namespace dizazuzaviru::apply::resources::markers_test
