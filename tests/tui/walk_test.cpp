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
    std::function<std::expected<json, error::Error>(const json&, const json&)> plan =
        [](const json&, const json&) -> std::expected<json, error::Error> {
        return std::unexpected(error::Error::NotYetInstallable{"d", "none"});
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
                .apply = [](const json&, const apply::provider::Secrets&)
                    -> std::expected<json, error::Error> { return json::object(); },
                .plan_md_shown = [](std::string_view) { return std::string("~/plan.md"); },
                .state_shown = [](std::string_view) { return std::string("~/state.json"); }};
    }
};

TEST(WalkThrough, AShapeWithoutAnEngineEndsNormallyWithTheRefusal) {
    Stage stage;
    std::istringstream in(to_alternatives() + "3\n");
    std::ostringstream out;
    Io io(in, out);
    const auto services = stage.services();
    const auto result = run(io, services, "zizizoz");
    ASSERT_TRUE(result) << result.error();
    // The document that was on screen at the pick.
    EXPECT_EQ(*result, (json{{"schema", "alternatives/v1"}, {"run", 1}}));
    EXPECT_TRUE(
        out.str().ends_with("[b] back to the numbers\nshape (d) is NOT YET INSTALLABLE: its "
                            "apply engine is job none; nothing was created.\n"))
        << out.str();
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
    std::istringstream in("1\neu-west-1\n" + std::string(11, '\n') + "e\ntenants\n3\n\n1\n");
    std::ostringstream out;
    Io io(in, out);
    const auto services = stage.services();
    const auto result = run(io, services, "zizizoz");
    EXPECT_EQ(result, std::unexpected(Failure("overlay answer documents_gb is refused")));
    EXPECT_TRUE(out.str().ends_with("Which line? (its name, e.g. tenants) New number? "));
    ASSERT_EQ(stage.advised.size(), 2u);
    EXPECT_EQ(stage.advised[1].tenants, 3u);
}

TEST(WalkThrough, TheOverlayFileIsReadAfterTheRegionAndAtEveryPassThroughTheSizes) {
    Stage stage;
    // Back to the numbers once, then the pick.
    std::istringstream in(to_alternatives() + "b\n" + std::string(6 + 5 + 1, '\n') + "2\n");
    std::ostringstream out;
    Io io(in, out);
    const auto services = stage.services();
    ASSERT_TRUE(run(io, services, "zizizoz"));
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
