/*
 * Checks the text helpers that turn an instance's boot diagnostics into refusal messages. The
 * tests follow the path of a failed wait: console output is cut to a short tail, state and status
 * checks decide whether waiting on is pointless, and what was read is joined into one sentence.
 * Tests share no state, but the later steps inside a test reuse one diagnostics object, so the
 * order of its assignments matters.
 */
#include "provider/diagnostics.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace dizazuzaviru::apply::provider::diagnostics_test {
namespace {

TEST(ConsoleTail, KeepsTheLastTwelveNonBlankLinesCutToTheirWidth) {
    std::string thirty;
    for (int i = 1; i <= 30; ++i) {
        thirty += "line " + std::to_string(i) + "\n";
    }
    const auto tail = console_tail(thirty);
    ASSERT_EQ(tail.size(), 12u);
    EXPECT_EQ(tail.front(), "line 19");
    EXPECT_EQ(tail.back(), "line 30");

    // A carriage return is stripped, empty and space-only lines are dropped, and a last line
    // without a newline still counts.
    EXPECT_EQ(console_tail("a\r\nb\n\n  \nc"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(console_tail("").empty());

    // A line over 120 characters keeps 119 and gains the ellipsis, so the result is again 120
    // wide; exactly 120 stays whole.
    const auto wide = console_tail(std::string(150, 'x'));
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide.front(), std::string(119, 'x') + "\u2026");
    EXPECT_EQ(console_tail(std::string(120, 'y')).front(), std::string(120, 'y'));
    // Characters, not bytes: 130 two-byte letters become 119 of them and the ellipsis.
    std::string accents;
    for (int i = 0; i < 130; ++i) {
        accents += "\xC3\xA9";
    }
    const auto cut = console_tail(accents).front();
    EXPECT_EQ(cut.size(), 119u * 2 + 3);
}

TEST(EarlyRefusal, NamesWhatEndsTheWait) {
    BootDiagnostics d;
    d.state = "running";
    d.system_status = "initializing";
    d.instance_status = "initializing";
    EXPECT_FALSE(early_refusal(d));
    // State matching is case-sensitive: this capitalised form lets the wait go on, while the
    // readiness test ends its wait on the lowercase one.
    d.state = "Stopped";
    EXPECT_FALSE(early_refusal(d));
    d.state = "deallocated";
    EXPECT_EQ(early_refusal(d), "the provider reports the instance deallocated");
    d.state = "running";
    d.instance_status = "impaired";
    EXPECT_EQ(early_refusal(d), "the provider reports the instance's status checks impaired "
                                "(system initializing, instance impaired)");
    // An impaired status may say why after the word; a longer word is no such status.
    d.instance_status = "initializing";
    for (const auto& [status, refused] : std::vector<std::pair<std::string, bool>>{
             {"impaired: provisioning failed with InternalOperationError", true},
             {"impaired", true},
             {"impairedness", false},
             {"not impaired", false}}) {
        SCOPED_TRACE(status);
        d.system_status = status;
        EXPECT_EQ(early_refusal(d).has_value(), refused);
        // Both functions must agree on what counts as impaired; the instance status is still
        // initializing here, so the system status alone decides.
        EXPECT_EQ(impaired(status), refused);
    }
    EXPECT_EQ(early_refusal(BootDiagnostics{
                  "running", "impaired: provisioning failed with X", "ok", "", {}, ""}),
              "the provider reports the instance's status checks impaired (system impaired: "
              "provisioning failed with X, instance ok)");
    // No state at all means the instance is gone, which ends the wait although neither status
    // reads as impaired.
    d.state = std::nullopt;
    EXPECT_EQ(early_refusal(d), "the provider reports no such instance (gone)");
    EXPECT_EQ(early_refusal_message("1.2.3.4", 5432, 40, 1500, "why"),
              "the box at 1.2.3.4:5432 did not answer and the wait was ended early at 40 s of its "
              "1500 s bound: why (the VM's user data installs ZizizOZ first: its log is "
              "/var/log/cloud-init-output.log on the instance)");
}

TEST(BoxReadyRefusal, OneSentenceWithWhatWasRead) {
    // The last argument holds either the error from reading the diagnostics or the diagnostics
    // themselves.
    EXPECT_EQ(box_ready_refusal("timed out", "i-1", std::string("boom")),
              "timed out; instance i-1: diagnostics not read: boom");
    BootDiagnostics d;
    d.console_tail = {"only"};
    EXPECT_EQ(box_ready_refusal("timed out", "i-1", d),
              "timed out; instance i-1: state gone, status checks: system not read, instance not "
              "read; command channel: not read; console (last 1 line): only");
    d.console_tail = {"a", "b", "c"};
    d.state = "running";
    d.channel = "registered";
    EXPECT_NE(box_ready_refusal("r", "i", d).find("console (last 3 lines): a | b | c"),
              std::string::npos);
    // With no tail lines, the console text takes their place at the end, so the reason for a
    // missing console is kept.
    d.console_tail.clear();
    d.console = "not read: why";
    EXPECT_TRUE(box_ready_refusal("r", "i", d).ends_with("; console: not read: why"));
}

} // namespace
} // namespace dizazuzaviru::apply::provider::diagnostics_test
