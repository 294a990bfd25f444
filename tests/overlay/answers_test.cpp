// The overlay's questions answered, recorded and shown; a secret only ever as a marker.
#include "overlay/answers.hpp"
#include "support/overlays.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::overlay::answers_test {
namespace {

using nlohmann::json;

const Inputs inputs{12, 40, 60, 3};

Question q(std::string key, QuestionKind kind, std::string infer) {
    return {std::move(key), "text", "GB", std::move(infer), "the basis", kind};
}

TEST(AnswerOf, NumbersAreTheOperatorsOrInferred) {
    const auto number = q("documents_gb", QuestionKind::number, "tenants * 5");
    const auto inferred = answer_of(number, json::object(), inputs).value();
    EXPECT_EQ(inferred.number_value, 60);
    EXPECT_EQ(inferred.basis, "basis: the basis");
    EXPECT_FALSE(inferred.given);
    for (const json& given : {json(40), json(40.0), json(4e1)}) {
        const auto a = answer_of(number, json{{"documents_gb", given}}, inputs).value();
        EXPECT_EQ(a.number_value, 40);
        EXPECT_EQ(a.basis, "you said");
        EXPECT_TRUE(a.given);
    }
    for (const json& bad : {json("40"), json(-1), json(nullptr), json(true), json::array()}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_EQ(answer_of(number, json{{"documents_gb", bad}}, inputs).error().message(),
                  "overlay/v1 is not valid: overlay_answers documents_gb must be a number of 0 or "
                  "more");
    }
    // A value no JSON text can carry is refused all the same.
    EXPECT_FALSE(answer_of(number, json{{"documents_gb", INFINITY}}, inputs).has_value());
    EXPECT_EQ(
        answer_of(q("n", QuestionKind::number, "ten"), json::object(), inputs).error().message(),
        "overlay/v1 is not valid: infer \"ten\": \"ten\" is neither a number nor a known "
        "input");
}

TEST(AnswerOf, StringsAndSecrets) {
    const auto region = q("region", QuestionKind::string, "eu");
    const auto defaulted = answer_of(region, json{{"region", 7}}, inputs).value();
    EXPECT_EQ(defaulted.text_value, "eu");
    EXPECT_EQ(defaulted.basis, "basis: the basis");
    EXPECT_FALSE(defaulted.given);
    const auto empty = answer_of(region, json{{"region", ""}}, inputs).value();
    EXPECT_EQ(empty.text_value, "");
    EXPECT_EQ(empty.basis, "you said");
    EXPECT_TRUE(empty.given);

    const auto token = q("token", QuestionKind::secret, "");
    const auto given = answer_of(token, json{{"token", "s3cr3t-value"}}, inputs).value();
    EXPECT_TRUE(given.given);
    EXPECT_EQ(given.text_value, std::nullopt);
    EXPECT_EQ(given.basis, "secret: given to the apply's user data only (dizazuzaviru apply "
                           "--answers <needs.json>)");
    EXPECT_FALSE(answer_of(token, json::object(), inputs)->given);
}

TEST(RecordedAnswers, OneMemberPerQuestionAndNoSecretValue) {
    const json answers = {{"documents_gb", 40.0}, {"cf_api_token", "s3cr3t-value"}};
    const auto o = Overlay::from_value(testoverlays::example(), &answers).value();
    const auto recorded = o.recorded_answers(inputs).value();
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(*recorded, json::parse(R"({"cf_account": "0123456789abcdef0123456789abcdef",
        "cf_api_token": {"secret": true}, "documents_gb": 40, "public_host": "erp.example.com"})"));
    EXPECT_TRUE((*recorded)["documents_gb"].is_number_unsigned());
    EXPECT_EQ(recorded->dump().find("s3cr3t"), std::string::npos);

    const auto none = Overlay::from_value(testoverlays::bare(), nullptr).value();
    EXPECT_EQ(none.recorded_answers(inputs).value(), std::nullopt);
}

TEST(RecordedAnswers, WholeNumbersBelowTwoToTheSixtyFourAreIntegers) {
    json doc = testoverlays::bare();
    doc["questions"] = json::array();
    for (const auto& [key, infer] :
         std::vector<std::pair<std::string, std::string>>{{"a", "12.75"},
                                                          {"b", "18446744073709551616"},
                                                          {"c", "18446744073709549568"},
                                                          {"d", "-3"}}) {
        doc["questions"].push_back(
            {{"key", key}, {"text", ""}, {"unit", ""}, {"infer", infer}, {"basis", ""}});
    }
    const auto r = Overlay::from_value(doc, nullptr)->recorded_answers(inputs).value().value();
    EXPECT_TRUE(r["a"].is_number_float());
    EXPECT_EQ(r["a"], 12.75);
    // 2^64 itself does not fit an unsigned 64-bit count: it stays a float.
    EXPECT_TRUE(r["b"].is_number_float());
    EXPECT_TRUE(r["c"].is_number_unsigned());
    EXPECT_EQ(r["c"].get<std::uint64_t>(), 18446744073709549568ULL);
    EXPECT_TRUE(r["d"].is_number_float());
}

TEST(AnswersLine, MembersInKeyOrder) {
    EXPECT_EQ(answers_line(json{{"b", {{"secret", true}}}, {"a", 2}, {"c", "eu"}}),
              "answers: a=2, b=(secret), c=eu");
    EXPECT_EQ(answers_line(json::object()), std::nullopt);
    EXPECT_EQ(answers_line(nullptr), std::nullopt);
    EXPECT_EQ(answers_line(json::array({1})), std::nullopt);
    EXPECT_EQ(answer_shown(2.5), "2.5");
    EXPECT_EQ(answer_shown(true), "true");
    EXPECT_EQ(answer_shown(json{{"secret", false}}), "{\"secret\":false}");
}

} // namespace
} // namespace dizazuzaviru::overlay::answers_test
