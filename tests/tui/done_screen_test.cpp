/*
 * Pins the exact text of two closing screens: the one shown when an installation runs, built from
 * a result document, and the refusal shown when nothing could be built. The first test compares
 * whole screens from a table, so wording, column blanks and line order all count. The second only
 * searches a screen for where the password is kept, and the third checks how the refusal joins its
 * two arguments.
 */
#include "tui/done_screen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::screens::done_screen_test {
namespace {

using nlohmann::json;

// Stands directly after the address on the connect line. The three leading blanks belong to the
// text, and the line feed is added by the expected screen.
const std::string connect_note =
    "   (password: on the box in /etc/zizizoz/pg-password, root only; written at its first boot)";

TEST(DoneScreen, StatesWhatTheResultKnowsAndLeavesOutWhatItDoesNot) {
    struct Case {
        std::string_view name;
        json result;
        std::string screen;
    };
    // With state_in_bucket true the state line gains its bucket tail; the cost and the alarm share
    // one line, joined by a semicolon.
    const json every = {{"zizizoz_version", "1.5.7.20"},
                        {"connect", "postgresql://cloud_admin@192.0.2.7:5432/postgres"},
                        {"ssh", "ssh ubuntu@192.0.2.7"},
                        {"state", "~/.dizazuzaviru/installs/zizizoz-ab12cd/state.json"},
                        {"state_in_bucket", true},
                        {"monthly_cost", "$36.49"},
                        {"bill_alarm", "$50.00"}};
    // A value that is missing, null, empty or of the wrong type drops its clause: connect as 5
    // gives no connect line. The state line reads the key state, so a path under state_file does
    // not appear. The remove line needs install_id, which the alarm case lacks.
    const std::vector<Case> cases = {
        {"every output",
         {{"install_id", "zizizoz-ab12cd"}, {"outputs", every}},
         "ZizizOZ 1.5.7.20 is running.\n"
         "  connect:  postgresql://cloud_admin@192.0.2.7:5432/postgres"
             + connect_note
             + "\n"
               "  ssh:      ssh ubuntu@192.0.2.7\n"
               "  state:    ~/.dizazuzaviru/installs/zizizoz-ab12cd/state.json  (also in the "
               "bucket)\n"
               "  cost:     $36.49/month at today's prices; a bill alarm is set at $50.00.\n"
               "  remove:   dizazuzaviru teardown zizizoz-ab12cd\n"},
        // What the engine's own result carries: no release, no address, no alarm. No clause
        // is left with an empty value, and no alarm is claimed.
        {"the engine's outputs only",
         {{"install_id", "zizizoz-ab12cd"},
          {"outputs",
           {{"install_tag", "dizazuzaviru:install=zizizoz-ab12cd"},
            {"state_file", "/home/op/.dizazuzaviru/installs/zizizoz-ab12cd/state.json"},
            {"ipv4", nullptr}}}},
         "ZizizOZ is running.\n"
         "  remove:   dizazuzaviru teardown zizizoz-ab12cd\n"},
        {"a cost without an alarm, a state kept only here",
         {{"install_id", "web-1a2b3c"},
          {"outputs",
           {{"state", "~/s.json"},
            {"state_in_bucket", false},
            {"monthly_cost", "$12.00"},
            {"bill_alarm", ""},
            {"ssh", nullptr},
            {"connect", 5}}}},
         "ZizizOZ is running.\n"
         "  state:    ~/s.json\n"
         "  cost:     $12.00/month at today's prices.\n"
         "  remove:   dizazuzaviru teardown web-1a2b3c\n"},
        {"an alarm without a cost",
         {{"outputs", {{"bill_alarm", "$80.00"}, {"zizizoz_version", ""}}}},
         "ZizizOZ is running.\n"
         "  cost:     a bill alarm is set at $80.00.\n"},
        {"not a document", "x", "ZizizOZ is running.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(done_screen(c.result), c.screen);
    }
}

TEST(DoneScreen, NeverNamesAStoreFileForThePassword) {
    const std::string screen =
        done_screen({{"install_id", "z-1"}, {"outputs", {{"connect", "postgresql://x"}}}});
    EXPECT_NE(screen.find("/etc/zizizoz/pg-password"), std::string::npos);
    // The leading dot matters: the remove line holds "dizazuzaviru teardown z-1", which a search
    // without the dot would find.
    EXPECT_EQ(screen.find(".dizazuzaviru"), std::string::npos);
}

TEST(NotInstallableScreen, GivesTheRefusalAndWhereThePlanStays) {
    // Both arguments come without a final full stop; the screen adds one after each.
    EXPECT_EQ(apply_not_installable("no provider: DIZAZUZAVIRU_PROVIDER is unset; nothing was "
                                    "created or removed",
                                    "~/.dizazuzaviru/installs/zizizoz-ab12cd/plan.md"),
              "Not built. No provider is configured for this build (a live apply needs the "
              "live-aws build and DIZAZUZAVIRU_PROVIDER=live): no provider: DIZAZUZAVIRU_PROVIDER "
              "is unset; nothing was created or removed.\n"
              "Nothing was created in your account. The plan stays at "
              "~/.dizazuzaviru/installs/zizizoz-ab12cd/plan.md.\n");
}

} // namespace
} // namespace dizazuzaviru::screens::done_screen_test
