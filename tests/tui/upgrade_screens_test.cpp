#include "tui/upgrade_screens.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::screens::upgrade_screens_test {
namespace {

using nlohmann::json;

json plan_doc() {
    return {
        {"install_id", "zizizoz-ab12cd"},
        {"provider", "aws"},
        {"region", "eu-west-1"},
        {"instance", "i-0box"},
        {"address", "ready@203.0.113.7:5432"},
        {"from", {{"version", "1.5.7.18"}, {"artifact_sha256", nullptr}}},
        {"to",
         {{"version", "1.5.7.20"}, {"artifact_sha256", "9b1e"}, {"artifact_url", "https://r/z"}}},
        {"steps",
         {{{"n", 1},
           {"id", "upgrade-1-fetch"},
           {"on", "vm"},
           {"what", "fetch"},
           {"reversible", true},
           {"resumed", true}},
          {{"n", 3},
           {"id", "upgrade-3-swap"},
           {"on", "vm"},
           {"what", "swap"},
           {"reversible", false},
           {"resumed", true}},
          {{"n", 6},
           {"id", "upgrade-6-address"},
           {"on", "installer"},
           {"what", "probe"},
           {"reversible", false},
           {"resumed", false}},
          // Named like the non-reversible step but without a false flag: no mark.
          {{"n", "7"}, {"id", "upgrade-3-swap"}, {"on", "vm"}, {"what", "lake"}}}},
        {"non_reversible_step", "upgrade-3-swap"},
        {"migrate", {{"command", "zizizoz estate migrate"}, {"target", "the schema"}}},
        {"expected_downtime", {{"seconds", 85}, {"basis", "ESTIMATE"}}},
        {"ingress", {{"note", "no ingress"}}},
        {"not_in_this_row", "shape (a)"},
        {"live_command", "dizazuzaviru upgrade --state <state.json> --to 1.5.7.20 --yes"},
    };
}

TEST(UpgradePlanScreen, ShowsTheBoxTheReleasesAndEveryStepWithItsMarks) {
    EXPECT_EQ(upgrade_plan_screen(plan_doc()),
              "upgrade plan (DRY RUN \u2014 nothing was called): install zizizoz-ab12cd on aws "
              "eu-west-1\n"
              "  instance i-0box at ready@203.0.113.7:5432\n"
              "  from ZizizOZ 1.5.7.18 (sha256 unknown)\n"
              "  to   ZizizOZ 1.5.7.20 (sha256 9b1e)\n"
              "       https://r/z\n"
              "  steps, in order (each through the instance's command channel unless marked):\n"
              "    1. upgrade-1-fetch \u2014 fetch [done in the earlier run; skipped]\n"
              "    3. upgrade-3-swap \u2014 swap [NON-REVERSIBLE]\n"
              "    6. upgrade-6-address (from here) \u2014 probe\n"
              "    \"7\". upgrade-3-swap \u2014 lake\n"
              "  migrate: zizizoz estate migrate \u2014 the schema\n"
              "  expected downtime: 85 s (ESTIMATE)\n"
              "  live band: no ingress\n"
              "  not in this row: shape (a)\n"
              "  run it: dizazuzaviru upgrade --state <state.json> --to 1.5.7.20 --yes\n");
}

TEST(UpgradePlanScreen, ReadsAnyDocumentLeniently) {
    EXPECT_EQ(upgrade_plan_screen(json("not a plan")),
              "upgrade plan (DRY RUN \u2014 nothing was called): install  on  \n"
              "  instance  at \n  from ZizizOZ  (sha256 unknown)\n  to   ZizizOZ  (sha256 )\n"
              "       \n"
              "  steps, in order (each through the instance's command channel unless marked):\n"
              "  migrate:  \u2014 \n  expected downtime: null s ()\n  live band: \n"
              "  not in this row: \n  run it: \n");
}

TEST(UpgradeResultScreen, ShowsEachStepTheDowntimeAndWhereAStoppedRunResumes) {
    const json stopped = {
        {"from", "1.5.7.18"},
        {"to", "1.5.7.20"},
        {"install_id", "zizizoz-ab12cd"},
        {"status", "failed"},
        {"steps",
         {{{"id", "upgrade-1-fetch"},
           {"status", "created"},
           {"exit", 0},
           {"last_line", "fetch=ok"}},
          {{"id", "upgrade-2-stop"}, {"status", "failed"}, {"exit", -1}, {"last_line", nullptr}}}},
        {"downtime_seconds", "85"},
        {"downtime_basis", "never shown without a number"},
        {"artifact_on_vm", "1.5.7.18"},
        {"address", "ready@203.0.113.7:5432"},
        {"zizizoz_version", "1.5.7.18"},
        {"state_path", "/s/state.json"},
        {"failed_step", "upgrade-2-stop"},
        {"resume_command", "dizazuzaviru upgrade --state /s/state.json --to 1.5.7.20 --yes"},
    };
    EXPECT_EQ(upgrade_result_screen(stopped),
              "upgrade 1.5.7.18 -> 1.5.7.20 on install zizizoz-ab12cd: failed\n"
              "  upgrade-1-fetch created exit 0 \u2014 fetch=ok\n"
              "  upgrade-2-stop failed exit -1\n"
              "  box: ZizizOZ 1.5.7.18 at ready@203.0.113.7:5432; state/v1 zizizoz_version "
              "1.5.7.18; record /s/state.json\n"
              "  stopped at upgrade-2-stop: dizazuzaviru upgrade --state /s/state.json --to "
              "1.5.7.20 --yes\n");

    struct Case {
        json seconds;
        std::string shown;
    };
    for (const auto& c :
         {Case{84.8, "84.8"}, Case{85, "85"}, Case{85.0, "85"}, Case{0.0000045, "0.0000045"}}) {
        json complete = {{"status", "complete"},
                         {"downtime_seconds", c.seconds},
                         {"downtime_basis", "MEASURED"},
                         {"migrate_last_line", "tenant b: 7"},
                         {"resume_command", nullptr}};
        const auto screen = upgrade_result_screen(complete);
        EXPECT_NE(screen.find("\n  downtime: " + c.shown
                              + " s (MEASURED)\n  migrate: tenant b: "
                                "7\n  box: ZizizOZ  at ; "),
                  std::string::npos)
            << screen;
        EXPECT_EQ(screen.find("stopped at"), std::string::npos);
    }
}

} // namespace
} // namespace dizazuzaviru::screens::upgrade_screens_test
