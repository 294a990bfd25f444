/*
 * Checks the pieces an upgrade step on the box is made of, without running an upgrade: reading
 * values out of a script's output, building the request that carries a script, and the script
 * texts themselves. The output readers are tested on plain strings. The request test takes a
 * checked state and a row of the step table and compares the result whole. The script tests
 * compare shell variables with those of the first-boot script, then pass each script to bash and
 * shellcheck. The tests share no state and can run in any order.
 */
#include "base/digest.hpp"
#include "resources/machine.hpp"
#include "resources/userdata_box.hpp"
#include "upgrade/box_state.hpp"
#include "upgrade/check.hpp"
#include "upgrade/scripts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

namespace dizazuzaviru::apply::upgrade::scripts_test {
namespace {

using nlohmann::json;

TEST(UpgradeOutputReaders, PrintedTakesTheLastLineOfTheKey) {
    struct Case {
        std::string output;
        std::string key;
        std::optional<std::string> value;
    };
    // The key must start the line and be followed directly by "=", so " swap=ok", "swap =ok" and
    // "swapped=ok" give nothing for "swap". With "a=1", "b=2", "a=3" the later line wins and gives
    // "3". Trailing blanks and a carriage return are cut off. "swap=" gives an empty string, which
    // is not the same as no value.
    const std::vector<Case> cases = {
        {"swap=ok\n", "swap", "ok"},
        {"a=1\nb=2\na=3\n", "a", "3"},
        {"ready_at=2026-01-02T03:04:05Z  \r\n", "ready_at", "2026-01-02T03:04:05Z"},
        {"stopped_epoch_ms=17\nno line end=x", "stopped_epoch_ms", "17"},
        {"key=last without a line end", "key", "last without a line end"},
        {" swap=ok\nswap =ok\n", "swap", std::nullopt},
        {"swapped=ok\n", "swap", std::nullopt},
        {"swap=\n", "swap", ""},
        {"", "swap", std::nullopt},
    };
    for (const auto& c : cases) {
        // Dumping the output as JSON shows line ends and tabs as escapes, so a failing case stays
        // readable on one line.
        SCOPED_TRACE(json(c.output).dump() + " " + c.key);
        EXPECT_EQ(printed(c.output, c.key), c.value);
    }
}

TEST(UpgradeOutputReaders, LastLineIsTheLastOneWithText) {
    struct Case {
        std::string output;
        std::optional<std::string> line;
    };
    // Blanks are trimmed on both sides here, so "  two  " gives "two", and lines of nothing but
    // white space are passed over. If no line has text there is no value, not an empty one.
    const std::vector<Case> cases = {
        {"one\n  two  \n\n \t\r\n", "two"},
        {"only", "only"},
        {"\n \n\t\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.output).dump());
        EXPECT_EQ(last_line(c.output), c.line);
    }
}

TEST(UpgradeRequests, CarryTheScriptItsDigestAndAKeyEveryRunRepeats) {
    auto checked = check(testkit::upgrade::typed_state(testkit::upgrade::box_state()), "1.5.7.20");
    ASSERT_TRUE(checked);
    // The index counts from zero, so 2 is the third step, the swap.
    const StepRow& swap = step_table()[2];
    const auto script = script_for(swap.id).value();
    const json params = vm_params(*checked, swap, script, {"1.5.7.18", "1.5.7.20"});
    // The whole object is compared, so an extra field fails too. The idempotency key is built from
    // the target version and the step id with nothing random or timed in it, which is what lets a
    // rerun of the same upgrade repeat it.
    EXPECT_EQ(params, (json{{"answers", json::object()},
                            {"args", {"1.5.7.18", "1.5.7.20"}},
                            {"channel", "ssm"},
                            {"idempotency_key", "upgrade-1.5.7.20-upgrade-3-swap"},
                            {"install_id", "zizizoz-ab12cd"},
                            {"instance", "i-0box"},
                            {"overlay", "upgrade/upgrade-3-swap"},
                            {"overlay_name", "upgrade"},
                            {"script", script},
                            {"script_sha256", digest::sha256_hex(script)},
                            {"secret_args", json::array()},
                            {"timeout_seconds", 300}}));
    // The readiness step has no script, and no id outside the table has one.
    EXPECT_FALSE(script_for("upgrade-6-address"));
    EXPECT_FALSE(script_for("upgrade-8-none"));
}

// The value of a shell assignment NAME='value' in a script, or none.
std::optional<std::string> assigned(const std::string& script, const std::string& name) {
    // The name must stand at the start of the text or after a space or line end, so looking for
    // UNIT does not match inside a longer name. Group 1 is that leading character and group 2 the
    // value. The name goes into the pattern unescaped and must not contain regex characters.
    std::smatch m;
    if (std::regex_search(script, m, std::regex("(^|[ \n])" + name + "='([^']*)'"))) {
        return m[2].str();
    }
    return std::nullopt;
}

// The units the scripts stop, start and edit are the very ones the box's first boot installs.
TEST(UpgradeScripts, NameTheUnitsTheFirstBootInstalls) {
    const std::string boot = resources::render_user_data(
        json{{"bucket", "b"}, {"version", "1.5.7.18"}, {"lake_in_bucket", true}});
    const auto unit = assigned(boot, "UNIT");
    // Ties the boot script to the shared constant first. A missing assignment fails here too, so
    // the loop below compares the upgrade scripts with a value known to exist.
    ASSERT_EQ(unit, std::string(resources::box_unit));
    EXPECT_NE(boot.find("cat >\"/etc/systemd/system/$UNIT\""), std::string::npos);
    for (const auto* id : {"upgrade-2-stop", "upgrade-3-swap", "upgrade-4-start"}) {
        SCOPED_TRACE(id);
        const auto script = script_for(id).value();
        EXPECT_EQ(assigned(script, "UNIT"), unit);
        EXPECT_EQ(script.find("quorv"), std::string::npos);
    }
    // The swap script is left out of this loop: only the stop and the start are held to the boot
    // script's SYNC and TIMER.
    for (const auto* id : {"upgrade-2-stop", "upgrade-4-start"}) {
        SCOPED_TRACE(id);
        const auto script = script_for(id).value();
        EXPECT_EQ(assigned(script, "SYNC"), assigned(boot, "SYNC"));
        EXPECT_EQ(assigned(script, "TIMER"), assigned(boot, "TIMER"));
    }
}

TEST(UpgradeScripts, EachPassesBashAndShellcheckAndNamesItsStep) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "shellcheck");
    for (const auto& row : step_table()) {
        // Must come before script_for(...).value(): the readiness step has no script, and value()
        // would throw for it.
        if (row.on != Place::vm) {
            continue;
        }
        SCOPED_TRACE(row.id);
        const auto script = script_for(row.id).value();
        EXPECT_TRUE(script.starts_with("#!/bin/bash\n# dizazuzaviru upgrade step "
                                       + std::string(row.id) + ":"));
        testkit::TempDir dir;
        const auto path = dir.write("script.sh", script);
        // With -n bash only parses the script, so none of its commands run on the machine that
        // runs the tests.
        const auto bash = testkit::run_program(*testkit::on_path("bash"),
                                               testkit::Run{.args = {"-n", path.string()}});
        EXPECT_EQ(bash.status, 0) << bash.err;
        // Every finding counts, style notes included: these scripts are ours alone.
        const auto sc = testkit::run_program(
            *testkit::on_path("shellcheck"),
            testkit::Run{.args = {"-s", "bash", "-S", "style", path.string()}});
        EXPECT_EQ(sc.status, 0) << sc.out << sc.err;
    }
}

} // namespace
} // namespace dizazuzaviru::apply::upgrade::scripts_test
