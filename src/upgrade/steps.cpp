#include "upgrade/steps.hpp"

#include "resources/userdata_box.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::upgrade {

const std::string_view expected_downtime_basis =
    "ESTIMATE, not a measurement: P2 measured the (b) first boot at 84.8 s mean to the first "
    "`select 1` (82\u201389 s over 4 boots); the swap's stop-to-select-1 gap is bounded above by "
    "it because the fetch, the sha check, the unpack and the install precede the stop; the live "
    "swap records the measured gap on the VM's clock";

std::string_view to_text(Place place) {
    return place == Place::vm ? "vm" : "installer";
}

const std::array<StepRow, 7>& step_table() {
    // The unit is named as the box's first boot installs it.
    static const std::array<StepRow, 7> table = {{
        {1, "upgrade-1-fetch", Place::vm,
         "download the target artifact from the matrix row's url, REFUSE unless its sha256 is "
         "the row's, unpack and install it into a side prefix (/opt/zizizoz-<to>); the live box "
         "keeps serving the old artifact",
         true, "the OLD artifact, up", 1500},
        {2, "upgrade-2-stop", Place::vm,
         fmt::format("stop the catalog sync timer where the box has one (its stop archive is "
                     "written by the box's stop), then stop {}; the moment before the stop starts "
                     "the downtime clock (the VM's clock)",
                     resources::box_unit),
         true, "NOTHING from here (downtime starts)", 600},
        {3, "upgrade-3-swap", Place::vm,
         "move /opt/zizizoz to /opt/zizizoz.prev-<from> and the side prefix into /opt/zizizoz; "
         "THE ONE NON-REVERSIBLE STEP: the design carries no rollback (the previous prefix stays "
         "on disk, used by nothing)",
         false, "nothing (down)", 300},
        {4, "upgrade-4-start", Place::vm,
         fmt::format("start {} on the new artifact and wait for `select 1` on the box's loopback "
                     "(bounded at 900 s); that moment ends the downtime clock; the sync timer "
                     "restarted where it exists",
                     resources::box_unit),
         false, "the NEW artifact once `select 1` answers (downtime ends)", 1200},
        {5, "upgrade-5-migrate", Place::vm,
         "`zizizoz estate migrate` on the running box: ERP spec \u00a716's driver walks every "
         "estate-directory row and brings each tenant's uniform schema to the version the new "
         "build ships; its output captured, its last line recorded",
         false, "the NEW artifact, up", 1800},
        {6, "upgrade-6-address", Place::installer,
         "the box-ready probe through the install's OWN address (a TCP connect to the box's port "
         "through the elastic address; no SDK call): the live band answers where the clients "
         "dial, the address unchanged",
         false, "the NEW artifact, up", 300},
        {7, "upgrade-7-lake", Place::vm,
         "`zizizoz lake list` on the box: the lake's catalog read back through the new artifact",
         false, "the NEW artifact, up", 600},
    }};
    return table;
}

const StepRow* step_row(std::string_view id) {
    for (const auto& row : step_table()) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

std::string previous_prefix(std::string_view from_version) {
    return fmt::format("/opt/zizizoz.prev-{}", from_version);
}

} // namespace dizazuzaviru::apply::upgrade
