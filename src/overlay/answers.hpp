#pragma once

#include "base/error.hpp"
#include "overlay/overlay.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dizazuzaviru::overlay {

// The basis of every secret answer; its value is never part of an answer.
inline constexpr std::string_view secret_basis =
    "secret: given to the apply's user data only (dizazuzaviru apply --answers <needs.json>)";

// One question answered: by the operator, or inferred. A secret answer carries no value.
struct Answer {
    std::string key;
    std::string text;
    std::string unit;
    // "you said", "basis: " and the question's basis, or `secret_basis`.
    std::string basis;
    // A string question's value.
    std::optional<std::string> text_value;
    // A number question's value, finite; 0 for the other kinds.
    double number_value = 0;
    // The operator answered with a value of the right type.
    bool given = false;
    QuestionKind kind = QuestionKind::number;

    bool operator==(const Answer&) const = default;
};

// The question answered from the operator's answers (an object keyed by question key) or from
// its own infer. A number answer must be a JSON number of 0 or more; an inferred one comes from
// `eval`, whose refusals come back unchanged.
std::expected<Answer, error::Error> answer_of(const Question& question,
                                              const nlohmann::json& answers, const Inputs& inputs);

// Every question of the overlay answered, in question order; the first refusal ends the walk.
std::expected<std::vector<Answer>, error::Error> answers_of(const Overlay& overlay,
                                                            const Inputs& inputs);

// A recorded answer for people: a string as it is, a secret marker as "(secret)", anything
// else as compact JSON.
std::string answer_shown(const nlohmann::json& value);

// "answers: a=2, b=(secret), c=eu" for a recorded answers object with members, in key order;
// none for anything else.
std::optional<std::string> answers_line(const nlohmann::json& value);

} // namespace dizazuzaviru::overlay
