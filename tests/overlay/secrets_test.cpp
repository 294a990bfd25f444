// The secrets a plan names, taken from the operator's answers file and nowhere else.
#include "overlay/secrets.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::overlay::secrets_test {
namespace {

using nlohmann::json;

// Results follow the plan's list, not the answers: order and repeats are kept, so cf_api_token
// comes back twice. The number 7 is skipped because it is not a string, and the unrequested
// "other" never appears.
TEST(SecretsForPlan, TakesEachNamedSecretFromTheAnswers) {
    const json plan = {{"overlay_secrets", {"cf_api_token", 7, "db", "cf_api_token"}}};
    const json answers = {{"cf_api_token", "tok-1"}, {"db", "pw"}, {"other", "x"}};
    EXPECT_EQ(
        secrets_for_plan(plan, &answers).value(),
        (std::vector<Secret>{{"cf_api_token", "tok-1"}, {"db", "pw"}, {"cf_api_token", "tok-1"}}));

    // A plan with no usable list of names asks for nothing, whether the member is absent, null or
    // a bare string, or the plan is not an object. Null answers are then acceptable and the result
    // is an empty list, not an error.
    for (const json& none : {json::object(), json{{"overlay_secrets", nullptr}},
                             json{{"overlay_secrets", "cf_api_token"}}, json::array()}) {
        EXPECT_EQ(secrets_for_plan(none, nullptr).value(), std::vector<Secret>{});
    }
}

TEST(SecretsForPlan, RefusesAMissingOrEmptySecretWithoutShowingAnyValue) {
    const json plan = {{"overlay_secrets", {"ok", "we\"ird"}}};
    // The name appears twice in different forms: escaped inside the quoted part, but raw after
    // overlay_answers.
    const std::string refusal =
        "overlay/v1 is not valid: the plan's overlay asks for the secret \"we\\\"ird\" and the "
        "answers given carry none (dizazuzaviru apply <plan> --answers <needs.json> with "
        "overlay_answers.we\"ird); nothing was created";
    // Absent, empty and non-string values all give the same refusal. In the first three cases "ok"
    // resolves, so the error names the second secret; the array answers nothing, so the error
    // stops at "ok", the first name.
    for (const json& answers : {json{{"ok", "v4lue"}}, json{{"ok", "v4lue"}, {"we\"ird", ""}},
                                json{{"ok", "v4lue"}, {"we\"ird", 5}}, json::array()}) {
        SCOPED_TRACE(answers.dump());
        const auto r = secrets_for_plan(plan, &answers);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), answers.is_array()
                                           ? "overlay/v1 is not valid: the plan's overlay asks "
                                             "for the secret \"ok\" and the answers given carry "
                                             "none (dizazuzaviru apply <plan> --answers "
                                             "<needs.json> with overlay_answers.ok); nothing was "
                                             "created"
                                           : refusal);
        // The value already found for "ok" must not leak into the error about its neighbour.
        EXPECT_EQ(r.error().message().find("v4lue"), std::string::npos);
    }
    // Null answers are refused once the plan names a secret.
    EXPECT_FALSE(secrets_for_plan(plan, nullptr).has_value());
}

TEST(AnswersFile, TheOverlayAnswersMemberAndItsTexts) {
    const json file = {{"schema", "needs/v1"},
                       {"overlay_answers", {{"token", "t"}, {"n", 5}, {"s", ""}}}};
    const auto answers = answers_in(file);
    ASSERT_TRUE(answers.has_value());
    // Only text values survive, so n is dropped, yet the empty s is kept here although
    // secrets_for_plan would refuse it.
    EXPECT_EQ(secret_answers(answers),
              (std::map<std::string, std::string>{{"s", ""}, {"token", "t"}}));
    EXPECT_EQ(answers_in(json{{"schema", "needs/v1"}}), std::nullopt);
    EXPECT_EQ(secret_answers(std::nullopt), (std::map<std::string, std::string>{}));
    EXPECT_EQ(secret_answers(json("x")), (std::map<std::string, std::string>{}));

    const json plan = {{"overlay_secrets", {"token"}}};
    // The optional must outlive this call, since the pointer refers to the value inside it.
    EXPECT_EQ(secrets_for_plan(plan, answers ? &*answers : nullptr).value(),
              (std::vector<Secret>{{"token", "t"}}));
}

} // namespace
} // namespace dizazuzaviru::overlay::secrets_test
