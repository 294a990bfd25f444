// plan.md as people read it: the heading, one table row per resource (no secret, no broken
// column), the totals and teardown order, and the overlay's lines only for an overlay plan.
#include "plans/plan_md.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::plan_md_test {
namespace {

using nlohmann::json;

// The tests build a plan as JSON, render it with `render_plan_md` and compare the Markdown that
// comes back. A complete plan without resources is the common base; each test changes its own
// copy, so no state passes from one to the next. One test pins the whole document, one the
// fallbacks and the overlay's tail, and one the escaping of control characters. The renderer reads
// nothing but the JSON it is given, so a case is set up by adding or erasing keys before the call.
json small_plan() {
    return {{"install_id", "erp-7b2e04"},
            {"install_tag", "dizazuzaviru:install=erp-7b2e04"},
            {"provider", "aws"},
            {"region", "eu-west-1"},
            {"planned_at", "2026-12-15T10:00:00Z"},
            {"zizizoz", {{"version", "1.5.7.20"}}},
            {"alternative",
             {{"shape", "a"},
              {"name", "one VM on local disk"},
              {"monthly_cents", 123456},
              {"yearly_cents", 1481472},
              {"price_dates", {"2026-11-01", "2026-12-01"}}}},
            {"teardown_order", {"instance", "security-group"}},
            {"credentials", {{"note", "read at apply time"}}},
            {"resources", json::array()}};
}

TEST(PlanMarkdown, HeadingTableAndTotals) {
    auto plan = small_plan();
    // Each row reaches another rule for its cells. The pipe in `a|b` must come out as `\|`, or
    // Markdown would split the cell in two. The password and the 120-byte script are replaced by
    // markers that point to plan.json. A cost of 1234 cents prints as $12.34, the fractional 2.5
    // prints no amount at all, and a null cost line becomes a dash.
    plan["resources"] = {
        {{"id", "security-group"},
         {"provider_type", "aws_security_group"},
         {"parameters", {{"description", "a|b"}}},
         {"cost_line", {{"monthly_cents", 1234}, {"no_charge", true}}}},
        {{"id", "instance"},
         {"provider_type", "aws_instance"},
         {"parameters", {{"user_data_vars", {{"pg_password", "Hunter2-pw"}}}}},
         {"cost_line", {{"monthly_cents", 2.5}, {"no_charge", true}}}},
        {{"id", "post"},
         {"provider_type", "post-install"},
         {"parameters", {{"script", std::string(120, 'x')}}},
         {"cost_line", nullptr}},
    };
    const auto md = render_plan_md(plan);
    // Comparing the whole text makes a change of wording, order or blank lines fail here. 123456
    // cents become $1,234.56, with a thousands separator, and of the two price dates only the
    // later is printed. The `?` after sha256 appears because the plan carries no digest for the
    // script.
    EXPECT_EQ(md,
              "# DizazUZAviru plan erp-7b2e04\n\n"
              "Shape (a) one VM on local disk on aws eu-west-1. Install tag "
              "`dizazuzaviru:install=erp-7b2e04`.\n"
              "Planned 2026-12-15T10:00:00Z; ZizizOZ 1.5.7.20.\n\n"
              "| # | resource | provider type | parameters | monthly |\n"
              "|---|---|---|---|---|\n"
              "| 1 | security-group | aws_security_group | `{\"description\":\"a\\|b\"}` | $12.34 "
              "(no charge) |\n"
              "| 2 | instance | aws_instance | "
              "`{\"user_data_vars\":{\"pg_password\":\"<in plan.json>\"}}` | no charge |\n"
              "| 3 | post | post-install | `{\"script\":\"<120 bytes, sha256 ?, in plan.json>\"}` "
              "| - |\n"
              "\nTotal $1,234.56/month, $14,814.72/year at the prices of 2026-12-01.\n\n"
              "Teardown order: instance, security-group.\n\n"
              "Credentials: read at apply time\n");
    // The comparison above already implies this. Kept apart, it still guards the password when
    // somebody updates the expected text.
    EXPECT_EQ(md.find("Hunter2-pw"), std::string::npos);
}

TEST(PlanMarkdown, FallbacksAndTheOverlaysLines) {
    auto plan = small_plan();
    plan["alternative"].erase("price_dates");
    plan["not_buildable"] = {{{"id", "x"}, {"reason", "no"}}};
    EXPECT_NE(render_plan_md(plan).find("at the prices of -."), std::string::npos);
    // The `not_buildable` entry is already in the plan here, yet it prints nothing; the same entry
    // shows up below, once the overlay's keys are set.
    EXPECT_EQ(render_plan_md(plan).find("NOT BUILT"), std::string::npos);

    plan["overlay_name"] = "drovik-erp";
    plan["ingress"] = "ingress: one tunnel";
    plan["overlay_permissions"] = {
        {{"permission", "bucket"}, {"status", "granted"}, {"reason", "ok"}}};
    // `lines`, `bytes` and `step` are quoted as they stand in the closing sentence, while each
    // substitute is wrapped, so `install.id` reads `${install.id}`.
    plan["overlay_user_data"] = {{"lines", 4},
                                 {"bytes", 120},
                                 {"substitutes", {"install.id", "install.name"}},
                                 {"channel", "run-command"},
                                 {"step", "user-data-append"}};
    const auto md = render_plan_md(plan);
    // Only the tail is pinned, so the part before the overlay may change without breaking this
    // test. Missing values stay visible: no version gives `(none given)`, and the unbuildable
    // entry without a type gives `(-)`.
    EXPECT_TRUE(md.ends_with(
        "\nOverlay drovik-erp, version (none given).\n"
        "- ingress: one tunnel\n"
        "- NOT BUILT: x (-): no\n"
        "- permission \"bucket\" (granted): ok\n"
        "- The overlay appends 4 line(s) (120 bytes) of user data after the engine's own block; "
        "the engine substitutes ${install.id}, ${install.name}; its exit and last log lines are "
        "read back through the VM's Run Command as step `user-data-append` and recorded in "
        "state/v1 as `overlay_user_data`.\n"))
        << md;
    // A document of nothing still renders.
    EXPECT_TRUE(render_plan_md(json::object())
                    .ends_with("|---|---|---|---|---|\n\nTotal "
                               "$0.00/month, $0.00/year at the prices "
                               "of -.\n\nTeardown order: .\n\n"
                               "Credentials: \n"));
}

// Every value is written as the screens show it: an answer's escape sequence, a bidirectional
// override in an overlay's text or a parameter, and the controls the JSON writer leaves raw reach
// `cat plan.md` as escapes, never as bytes a terminal acts on.
TEST(PlanMarkdown, ControlBytesOfAnyValueAreWrittenEscaped) {
    auto plan = small_plan();
    const std::string title = "erp\x1b]0;t\x07.example.net";
    // The literal is split because a hex escape swallows every hex digit after it: unsplit, the
    // `e` of `erp` would join `\xae`. The parameter below is split before `b` and `c` for the same
    // reason.
    plan["overlay_name"] = "drovik\xe2\x80\xae"
                           "erp";
    plan["ingress"] = "ingress: tunnel to " + title;
    // The same title also arrives as an answer, so both the ingress line and the answers line have
    // to escape it.
    plan["needs_resolved"] = {{"overlay_answers", {{"public_host", title}}}};
    plan["resources"] = {{{"id", "instance"},
                          {"provider_type", "aws_instance"},
                          {"parameters",
                           {{"name", "a\x7f\xc2\x9b"
                                     "b\xe2\x81\xa6"
                                     "c"}}}}};
    const auto md = render_plan_md(plan);
    EXPECT_NE(md.find("\nOverlay drovik\\u{202e}erp, version (none given).\n"
                      "- ingress: tunnel to erp\\u{1b}]0;t\\u{7}.example.net\n"
                      "- answers: public_host=erp\\u{1b}]0;t\\u{7}.example.net\n"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("| `{\"name\":\"a\\u007f\\u009bb\\u2066c\"}` |"), std::string::npos) << md;
    // Searching the whole document for the raw bytes also catches a copy printed somewhere the two
    // checks above do not look.
    for (const std::string raw :
         {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"}) {
        EXPECT_EQ(md.find(raw), std::string::npos) << md;
    }
}

} // namespace
} // namespace dizazuzaviru::apply::plan_md_test
