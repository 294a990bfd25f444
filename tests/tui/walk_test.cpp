// The walk-through's ends that the real services reach only rarely, with stand-ins for advice,
// planning and applying: a shape the planner has no engine for, a refused advice, and the
// overlay file read anew at every pass.
#include "tui/tui.hpp"

#include <gtest/gtest.h>
#include <sstream>

namespace dizazuzaviru::tui::walk_test {
namespace {

using nlohmann::json;

// Cloud, region, six sizes, five switches, then Enter at the advice.
std::string to_alternatives() {
    return "1\neu-west-1\n" + std::string(6 + 5 + 1, '\n');
}

struct Stage {
    int overlay_reads = 0;
    int advice_runs = 0;
    std::vector<needs::Needs> advised;
    int plans = 0;
    // Shape c has no engine here; any other is planned.
    std::function<std::expected<Planned, error::Error>(const json&, const json&)> plan =
        [this](const json& choice, const json&) -> std::expected<Planned, error::Error> {
        ++plans;
        if (choice["shape"] == "c") {
            return std::unexpected(error::Error::NotYetInstallable{"c", "none"});
        }
        return Planned{json{{"install_id", "zizizoz-0a0b0c"}}};
    };
    std::function<std::expected<json, Failure>(const needs::Needs&)> advise;

    Services services() {
        return {.overlay_doc = [this]() -> std::expected<std::optional<json>, Failure> {
                    ++overlay_reads;
                    return std::optional<json>{};
                },
                .advise = [this](const needs::Needs& n) -> std::expected<json, Failure> {
                    ++advice_runs;
                    advised.push_back(n);
                    if (advise) {
                        return advise(n);
                    }
                    return json{{"schema", "alternatives/v1"}, {"run", advice_runs}};
                },
                .choice =
                    [](const json&, std::string_view shape, std::string_view name) {
                        return json{{"shape", shape}, {"name", name}};
                    },
                .plan = plan,
                .apply = [](const json&, const std::optional<json>&)
                    -> std::expected<json, error::Error> { return json::object(); },
                .plan_md_shown = [](std::string_view) { return std::string("~/plan.md"); },
                .state_shown = [](std::string_view) { return std::string("~/state.json"); },
                .saved_plan = [](std::string_view) { return std::optional<json>{}; },
                .made_nothing = [](std::string_view) { return false; }};
    }

    // A walk with these answers under the install name: what it returned, what it showed and
    // what it told as notices (which only a walk whose screens are thrown away is given).
    struct Walked {
        std::expected<Ended, Failure> result;
        std::string out;
        std::string notices;
    };
    Walked walk(const std::string& answers, std::string_view name = "zizizoz",
                bool with_notices = false) {
        std::istringstream in(answers);
        std::ostringstream out;
        std::ostringstream notices;
        Io io(in, out, with_notices ? &notices : nullptr);
        const auto stand_ins = services();
        auto result = run(io, stand_ins, name);
        return {std::move(result), out.str(), notices.str()};
    }
};

// A refused pick says why and offers the same alternatives again: nothing is asked or advised
// anew, and another pick goes on as usual.
TEST(WalkThrough, ARefusedPickShowsWhyAndOffersTheAlternativesAgain) {
    Stage stage;
    const auto [result, text, notices] = stage.walk(to_alternatives() + "3\n1\nquit\n");
    ASSERT_TRUE(result) << result.error();
    // The document that was on screen at the pick.
    EXPECT_EQ(result->alternatives, (json{{"schema", "alternatives/v1"}, {"run", 1}}));
    EXPECT_EQ(result->stopped, std::nullopt);
    EXPECT_EQ(stage.advice_runs, 1);
    EXPECT_EQ(stage.plans, 2);
    const std::string menu = "[b] back to the numbers\n";
    const std::string refusal = "shape (c) is NOT YET INSTALLABLE: its apply engine is job none; "
                                "nothing was created.\n";
    const auto refused = text.find(menu + refusal);
    ASSERT_NE(refused, std::string::npos) << text;
    EXPECT_NE(text.find(menu + "Plan zizizoz-0a0b0c", refused + menu.size()), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("Nothing was created. The plan is kept at ~/plan.md.\nBuild it "
                               "later with `dizazuzaviru apply --resume zizizoz-0a0b0c`.\n"))
        << text;
}

// Each kind of refusal the planner gives a pick is told whole: a quota refusal after the readings
// the plan command prints, an endpoint refusal after its summary line. Told as notices too when
// there are any; the screen and the quit that follows are not.
TEST(WalkThrough, ARefusalIsToldWholeAndAsANotice) {
    struct Case {
        std::string name;
        error::Error refusal;
        std::string told;
    };
    const std::vector<Case> cases = {
        {"a quota",
         error::Error::Refused{{"quota: s3 General purpose buckets (L-DC2B2D3D) = 0 in use 0 plan "
                                "asks 1 EXCEEDED"},
                               {"refused: the account's quota L-DC2B2D3D ... `aws service-quotas "
                                "... --desired-value 1`"}},
         "quota: s3 General purpose buckets (L-DC2B2D3D) = 0 in use 0 plan asks 1 EXCEEDED\n"
         "refused: the account's quota L-DC2B2D3D ... `aws service-quotas ... --desired-value "
         "1`\n"},
        {"an endpoint",
         error::Error::Detail{"s3-endpoint: REFUSED vpce-1 on rtb-1 (owner none: no "
                              "dizazuzaviru:install tag)",
                              "refused: the VPC's route table rtb-1 already routes S3 through "
                              "vpce-1; nothing was created"},
         "s3-endpoint: REFUSED vpce-1 on rtb-1 (owner none: no dizazuzaviru:install tag)\n"
         "refused: the VPC's route table rtb-1 already routes S3 through vpce-1; nothing was "
         "created.\n"},
        {"no engine", error::Error::NotYetInstallable{"c", "none"},
         "shape (c) is NOT YET INSTALLABLE: its apply engine is job none; nothing was created.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        stage.plan = [&](const json& choice, const json&) -> std::expected<Planned, error::Error> {
            if (choice["shape"] == "b") {
                return std::unexpected(c.refusal);
            }
            return Planned{json{{"install_id", "zizizoz-0a0b0c"}}};
        };
        const std::string menu = "[b] back to the numbers\n";
        const auto walked = stage.walk(to_alternatives() + "2\n1\nquit\n", "zizizoz", true);
        ASSERT_TRUE(walked.result) << walked.result.error();
        EXPECT_NE(walked.out.find(menu + c.told), std::string::npos) << walked.out;
        EXPECT_EQ(walked.notices, c.told);
    }
}

// A plan whose named provider could not be made says so before its screen, as the plan command
// does: its readings were not taken.
TEST(WalkThrough, APlanWithoutItsReadingsSaysWhyBeforeItsScreen) {
    Stage stage;
    stage.plan = [](const json&, const json&) -> std::expected<Planned, error::Error> {
        return Planned{json{{"install_id", "zizizoz-0a0b0c"}},
                       "quota: NOT READ (provider unavailable: no region)"};
    };
    const auto walked = stage.walk(to_alternatives() + "2\nquit\n");
    ASSERT_TRUE(walked.result) << walked.result.error();
    EXPECT_NE(walked.out.find("[b] back to the numbers\nquota: NOT READ (provider unavailable: no "
                              "region)\nPlan zizizoz-0a0b0c (saved to ~/plan.md)\n"),
              std::string::npos)
        << walked.out;
}

// The install name is the command line's: no answer can mend it, so the walk ends before its
// first question with the rule's refusal, before anything is read, advised or planned.
TEST(WalkThrough, AnInstallNameTheRuleRefusesEndsTheWalkBeforeTheFirstQuestion) {
    Stage stage;
    const auto [result, out, notices] = stage.walk(to_alternatives() + "2\n1\n", "-h");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("install_name \"-h\" must be"), std::string::npos)
        << result.error();
    EXPECT_EQ(out, "");
    EXPECT_EQ(stage.overlay_reads, 0);
    EXPECT_EQ(stage.advice_runs, 0);
    EXPECT_EQ(stage.plans, 0);
}

TEST(WalkThrough, ARefusedAdviceEndsTheWalkWithItsText) {
    Stage stage;
    // The second advice, after an edit, is refused.
    stage.advise = [&](const needs::Needs&) -> std::expected<json, Failure> {
        if (stage.advice_runs == 2) {
            return std::unexpected(Failure("overlay answer documents_gb is refused"));
        }
        return json::object();
    };
    const auto [result, out, notices] =
        stage.walk("1\neu-west-1\n" + std::string(11, '\n') + "e\ntenants\n3\n\n1\n");
    EXPECT_EQ(result, std::unexpected(Failure("overlay answer documents_gb is refused")));
    EXPECT_TRUE(out.ends_with("Which line? (its name, e.g. tenants) New number? "));
    ASSERT_EQ(stage.advised.size(), 2u);
    EXPECT_EQ(stage.advised[1].tenants, 3u);
}

TEST(WalkThrough, TheOverlayFileIsReadBeforeTheFirstQuestionAndAtEveryPassThroughTheSizes) {
    Stage stage;
    // Back to the numbers once, then the pick.
    ASSERT_TRUE(
        stage.walk(to_alternatives() + "b\n" + std::string(6 + 5 + 1, '\n') + "2\nquit\n").result);
    EXPECT_EQ(stage.overlay_reads, 3);
    EXPECT_EQ(stage.advice_runs, 2);
    for (const auto& n : stage.advised) {
        EXPECT_EQ(n.cloud, "aws");
        EXPECT_EQ(n.region, "eu-west-1");
        EXPECT_EQ(n.overlay, std::nullopt);
        EXPECT_EQ(n.overlay_answers, std::nullopt);
        EXPECT_EQ(n.tenancies, std::nullopt);
        EXPECT_EQ(n.publication_fan_out, std::nullopt);
    }
}

} // namespace
} // namespace dizazuzaviru::tui::walk_test
