/*
 * Checks the shell block that carries an overlay's own text into a machine's first boot, and the
 * plan step that later reads its outcome back. The early tests compare rendered text and planned
 * steps without running anything. The last ones run the block and the read-back script under bash
 * in a Machine, then parse what was printed with the marker parser. overlay_user_data_step edits
 * the step list it is given, so tests keep a copy or build a fresh list to tell a changed plan
 * from an untouched one.
 */
#include "base/digest.hpp"
#include "resources/machine.hpp"
#include "resources/markers.hpp"
#include "resources/overlay_block.hpp"
#include "resources/secrets.hpp"
#include "resources/user_data.hpp"
#include "resources/userdata_box.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace dizazuzaviru::apply::resources::overlay_block_test {
namespace {

using nlohmann::json;
using testkit::machine::Machine;

// Serves both as the machine step's user_data_vars and as the input for the expected rendering, so
// the two sides of a comparison cannot drift apart. The checksum is 64 characters because a
// SHA-256 digest in hex has that length.
json box_vars() {
    return {{"version", "1.5.7.20"},
            {"url", "https://releases.zizizoz.dev/z.tar.zst"},
            {"sha256", std::string(64, 'a')},
            {"cloud", "aws"},
            {"region", "us-east-1"}};
}

// The tests address these steps by position: index 1 is the machine that receives the append and
// index 2 is the ready step the read-back waits for. Keep that order when adding steps. The
// machine's id is the text of its kind, which is why a test can build "${instance}" from the kind
// alone.
std::vector<Step> shape_a(bool azure = false) {
    const auto machine = azure ? Kind::virtual_machine : Kind::instance;
    return {step("security-group", Kind::security_group, json::object(), {}),
            step(std::string(to_text(machine)), machine,
                 {{"user_data", "zizizoz-vm-a"}, {"user_data_vars", box_vars()}},
                 {"security-group"}),
            step(azure ? "vm-ready" : "box-ready", azure ? Kind::vm_ready : Kind::box_ready,
                 json::object(), {std::string(to_text(machine))})};
}

// A null append leaves the key out altogether, while an empty string or a number is stored as
// given, so callers can test absence and unusable values separately.
json overlay_with(const json& append) {
    json overlay = {{"schema", "overlay/v1"}, {"name", "erp"}};
    if (!append.is_null()) {
        overlay["user_data_append"] = append;
    }
    return overlay;
}

// The quotes around the heredoc delimiter stop the shell from expanding the text, so $HOME and the
// backticks reach the script file as written. The delimiter must also stand alone on its line, or
// the heredoc would not end there.
TEST(OverlayBlock, WritesTheTextThroughAQuotedDelimiterAloneOnItsLine) {
    const auto block = render_overlay_user_data_block("echo $HOME `id`");
    EXPECT_TRUE(block.starts_with(std::string(overlay_block_start)
                                  + " (overlay/v1), run AFTER the engine's own block"));
    EXPECT_NE(block.find("<<'DIZAZUZAVIRU_OVERLAY_USER_DATA_EOF'\necho $HOME `id`\n"
                         "DIZAZUZAVIRU_OVERLAY_USER_DATA_EOF\n"),
              std::string::npos);
    // An empty text still gets its own newline, which keeps the closing delimiter at the start of
    // a line.
    EXPECT_NE(render_overlay_user_data_block("").find("'\n\nDIZAZUZAVIRU_OVERLAY_USER_DATA_EOF\n"),
              std::string::npos);
    // With "|| rc=$?" a failing text does not end a surrounding "set -e" script; the exit code
    // lands in rc and can still be recorded.
    EXPECT_NE(
        block.find("rc=0; bash -e /opt/dizazuzaviru/overlay-user-data.sh >>\"$L\" 2>&1 || rc=$?"),
        std::string::npos);
}

// An append of only whitespace counts as none and leaves the user data as it was, even when there
// is no user data. With a real text, absent user data gets a fresh bash header, but an empty
// string counts as present user data and only gains the separating newline.
TEST(OverlayBlock, AppendsOnlyARealText) {
    EXPECT_EQ(user_data_with_overlay_append(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(user_data_with_overlay_append("x", " \n\t\n"), "x");
    EXPECT_EQ(user_data_with_overlay_append(std::nullopt, "echo a"),
              "#!/bin/bash\nset -eu\n" + render_overlay_user_data_block("echo a"));
    EXPECT_EQ(user_data_with_overlay_append("#!/bin/bash\necho box", "echo a"),
              "#!/bin/bash\necho box\n" + render_overlay_user_data_block("echo a"));
    EXPECT_EQ(user_data_with_overlay_append("", "echo a"),
              "\n" + render_overlay_user_data_block("echo a"));
}

// Absent, empty, blank and non-text appends all mean the same: NotWanted, with the plan left equal
// to its copy. The number 5 is thus ignored and not reported as an error.
TEST(OverlayUserDataStep, NoAppendWantsNothingAndTouchesNothing) {
    for (const json& append : {json(nullptr), json(""), json(" \n \n"), json(5)}) {
        SCOPED_TRACE(append.dump());
        auto steps = shape_a();
        const auto before = steps;
        const auto got =
            overlay_user_data_step(false, "zizizoz-1a2b3c", "zizizoz", overlay_with(append), steps);
        ASSERT_TRUE(got);
        EXPECT_TRUE(std::holds_alternative<OverlayUserDataStep::NotWanted>(got->value));
        EXPECT_EQ(steps, before);
        // The machine's final user data must equal the plain box rendering, so no trace of an
        // overlay block is left when nothing is appended.
        EXPECT_EQ(machine_user_data(steps[1].params, {}, false).value(),
                  render_user_data(box_vars()));
    }
}

// Two instances leave no single machine to append to, and a plan without its ready step has
// nothing for the read-back to wait on. Both give the same NotBuildable reason, which is a
// successful result and not an error, so planning can go on.
TEST(OverlayUserDataStep, APlanWithoutOneVmAndItsReadyStepCannotRunIt) {
    const std::string reason =
        "overlay erp: user_data_append needs the one VM of shape (a) or (b) and its box-ready "
        "step; "
        "this plan has none (shape (c)'s estate has several instances and no single first boot); "
        "nothing is appended";
    auto estate = shape_a();
    estate.push_back(step("estate-instance-2", Kind::instance, json::object(), {}));
    auto no_ready = shape_a();
    no_ready.pop_back();
    // Each plan is taken by value because overlay_user_data_step needs a list it may modify.
    for (auto steps : {estate, no_ready}) {
        const auto got = overlay_user_data_step(false, "id", "name", overlay_with("echo a"), steps);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->value,
                  (OverlayUserDataStep{OverlayUserDataStep::NotBuildable{reason}}).value);
    }
}

// Every occurrence of the two install placeholders is replaced, here the id twice and the name
// once. Other ${...} forms stay as they are, so shell variables such as ${HOME} keep their meaning
// on the machine.
TEST(OverlayUserDataStep, SubstitutesTheTwoPlaceholdersAndBuildsTheReadBack) {
    const std::string append = "echo ${install.id} ${install.name} ${install.id} ${HOME} ${other}";
    const std::string text = "echo zizizoz-1a2b3c shop zizizoz-1a2b3c ${HOME} ${other}";
    for (const bool azure : {false, true}) {
        SCOPED_TRACE(azure);
        auto steps = shape_a(azure);
        const auto got =
            overlay_user_data_step(azure, "zizizoz-1a2b3c", "shop", overlay_with(append), steps);
        ASSERT_TRUE(got);
        const auto* read_back = std::get_if<OverlayUserDataStep::ReadBack>(&got->value);
        ASSERT_NE(read_back, nullptr);
        // The substituted text is written into the machine step itself, because user data has to
        // be there when the machine is created.
        EXPECT_EQ(steps[1].params["user_data_append"], text);

        const auto& s = read_back->step;
        const auto machine = std::string(to_text(steps[1].kind));
        EXPECT_EQ(s.id, "user-data-append");
        EXPECT_EQ(s.kind, Kind::overlay_user_data);
        EXPECT_EQ(s.after,
                  (std::vector<std::string>{std::string(to_text(steps[2].kind)), machine}));
        EXPECT_EQ(s.cost_line, std::nullopt);
        // The hash covers the text after substitution, so its first 12 hex characters, used in the
        // idempotency key, differ between installs that share the same overlay text.
        const auto sha = digest::sha256_hex(text);
        const std::string script(overlay_read_back_script());
        json expected = {{"answers", json::object()},
                         {"args", json::array()},
                         {"bytes", text.size()},
                         {"channel", azure ? "run-command" : "console"},
                         {"idempotency_key", "overlay-user-data-" + sha.substr(0, 12)},
                         {"install_id", "zizizoz-1a2b3c"},
                         {"instance", "${" + machine + "}"},
                         {"lines", 1},
                         {"overlay", "erp/user_data_append"},
                         {"overlay_name", "erp"},
                         {"script", script},
                         {"script_sha256", digest::sha256_hex(script)},
                         {"secret_args", json::array()},
                         {"sha256", sha},
                         {"substitutes", {"install.id", "install.name"}},
                         {"timeout_seconds", 900},
                         {"vm_log", "/var/log/dizazuzaviru/overlay-user-data.log"}};
        // Only Azure's step names a resource group; the rest of the parameters differ between the
        // clouds just in the channel and the machine reference.
        if (azure) {
            expected["resource_group"] = "${resource-group}";
        }
        EXPECT_EQ(s.params, expected);
    }
}

// EC2 takes at most 16 KB of user data, that is 16384 bytes. The append is 16001 bytes, which
// leaves 383 for the box's own script and the wrapping block, and that is not enough. The size is
// judged on the combined user data, not on the append alone.
TEST(OverlayUserDataStep, AUserDataThatWouldNotFitStopsThePlan) {
    auto steps = shape_a();
    const auto before = steps;
    const auto got = overlay_user_data_step(false, "id", "name",
                                            overlay_with(std::string(16000, '#') + "\n"), steps);
    ASSERT_FALSE(got);
    const auto message = got.error().message();
    EXPECT_TRUE(message.starts_with("overlay/v1 is not valid: plan: the VM's user data is "))
        << message;
    EXPECT_TRUE(message.ends_with("; nothing is planned")) << message;
    // A refused append must leave the steps unchanged, so a caller never holds a half-edited plan.
    EXPECT_EQ(steps, before);
    // Azure takes four times as much.
    EXPECT_TRUE(overlay_user_data_step(
        true, "id", "name", overlay_with(std::string(16000, '#') + "\n"), steps = shape_a(true)));
}

TEST(OverlayReadBack, PassesBashAndShellcheck) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "shellcheck");
    // The second script mixes single quotes, double quotes and a dollar sign, which would upset
    // the generated shell if the text were spliced in without care.
    for (const auto& script :
         {std::string(overlay_read_back_script()),
          *user_data_with_overlay_append(std::nullopt, "echo 'a' \"$b\"\nfalse")}) {
        const auto problem = testkit::machine::static_check(script);
        EXPECT_FALSE(problem) << *problem;
    }
}

// The block run for real after a "set -e" header, with a text that fails: the outcome is still
// recorded and printed, and the read-back reports the same.
TEST(OverlayBlockRun, RecordsAFailingTextAndTheReadBackReportsIt) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare");
    Machine machine;
    // The first line prints characters the shell would otherwise interpret, the second writes to
    // stderr, and "false" ends the script under "bash -e". The word "never" must therefore not
    // reach the log.
    const std::string text =
        "printf '%s\\n' 'quote\" $HOME `not run`'\necho to-stderr >&2\nfalse\necho never\n";
    const auto user_data = *user_data_with_overlay_append(std::nullopt, text);
    machine.preset("/opt/setup/user-data.sh", user_data, 0700);
    machine.preset("/opt/setup/read-back.sh", std::string(overlay_read_back_script()), 0700);
    // Each script's exit code is echoed instead of being left to end the run, so both codes can be
    // checked while the whole command still returns 0.
    const auto ran = machine.run("bash /opt/setup/user-data.sh; echo \"user-data-exit=$?\"\n"
                                 "bash /opt/setup/read-back.sh; echo \"read-back-exit=$?\"\n");
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The script on the machine must match the text byte for byte, which shows that the quoted
    // heredoc changed nothing.
    EXPECT_EQ(ran.file("/opt/dizazuzaviru/overlay-user-data.sh"), text);
    EXPECT_EQ(ran.mode("/opt/dizazuzaviru/overlay-user-data.sh"), 0700);
    EXPECT_EQ(ran.mode("/var/log/dizazuzaviru/overlay-user-data.log"), 0600);
    const auto exit = ran.file("/var/lib/dizazuzaviru/overlay-user-data.exit");
    EXPECT_TRUE(std::regex_match(
        exit, std::regex("exit=1\nfinished_at=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
        << exit;
    const auto log = ran.file("/var/log/dizazuzaviru/overlay-user-data.log");
    // Stdout and stderr share one log in the order written, framed by a start and an exit line.
    // The pattern has to match the whole log, so output from after "false" would fail it.
    EXPECT_TRUE(
        std::regex_match(log, std::regex("=== dizazuzaviru overlay-user-data start \\S+ ===\n"
                                         "quote\" \\$HOME `not run`\nto-stderr\n"
                                         "=== dizazuzaviru overlay-user-data exit 1 \\S+ ===\n")))
        << log;
    // The first boot reports success although the text failed, while the read-back script returns
    // the text's own code, 1.
    EXPECT_NE(ran.out.find("user-data-exit=0\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("read-back-exit=1\n"), std::string::npos) << ran.out;

    // Both the console of the first boot and the read-back give the same record.
    const auto first_boot = ran.out.substr(0, ran.out.find("user-data-exit="));
    // Cutting at the first "user-data-exit=" gives each half its own marker, so the parser cannot
    // take the read-back's record for the one from the boot.
    const auto read_back = ran.out.substr(ran.out.find("user-data-exit="));
    for (const auto& output : {first_boot, read_back}) {
        const auto record = parse_overlay_user_data_marker(output);
        ASSERT_TRUE(record) << output;
        EXPECT_EQ(record->exit, 1);
        EXPECT_EQ(record->log, "/var/log/dizazuzaviru/overlay-user-data.log");
        // The offset 12 is the length of "finished_at=", and 20 is the length of a UTC time such
        // as 2025-01-02T03:04:05Z.
        EXPECT_EQ(record->finished_at, exit.substr(exit.find("finished_at=") + 12, 20));
        // The four lines are the start line, the two printed lines and the exit line, so index 1
        // is the quoted one.
        ASSERT_EQ(record->last_lines.size(), 4u);
        EXPECT_EQ(record->last_lines[1], "quote\" $HOME `not run`");
    }
}

// Without an exit file the script prints a record with exit -1 and itself returns 1, so the result
// still parses. The 840 s it names is 60 below the step's timeout_seconds of 900, so its own
// message can come before the step runs out.
TEST(OverlayBlockRun, TheReadBackWithoutARecordSaysSo) {
    DIZAZUZAVIRU_NEED_PEERS("bash", "unshare");
    Machine machine;
    const auto ran = machine.run(std::string(overlay_read_back_script()));
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "DIZAZUZAVIRU-OVERLAY-USER-DATA exit=-1 finished_at=- "
                       "log=/var/log/dizazuzaviru/overlay-user-data.log (no record within 840 s: "
                       "the first boot has not finished the append, or never ran it)\n");
    // The explanation in brackets after log= must not disturb the parser, which still reads the
    // exit.
    const auto record = parse_overlay_user_data_marker(ran.out);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->exit, -1);
}

} // namespace
} // namespace dizazuzaviru::apply::resources::overlay_block_test
