// The overlay's questions answered, and the answers as documents record and people read them.
#include "overlay/answers.hpp"

#include "overlay/expressions.hpp"

#include <cmath>
#include <fmt/format.h>

namespace dizazuzaviru::overlay {
namespace {

// Null stands for no answer, both when the answers are not an object and when the key is absent. A
// key present with a JSON null still gives a pointer, so `answer_of` refuses it for a number
// question but infers for a string one. The pointer refers into `answers` and must not outlive it.
const nlohmann::json* given_answer(const nlohmann::json& answers, const std::string& key) {
    if (!answers.is_object()) {
        return nullptr;
    }
    const auto found = answers.find(key);
    return found == answers.end() ? nullptr : &*found;
}

// A recorded number: a JSON integer when whole and below 2^64 (exactly what an unsigned 64-bit
// count holds), else a float.
nlohmann::json recorded_number(double value) {
    // The range is tested before the cast because converting a double outside the unsigned 64-bit
    // range is undefined. 3.0 is recorded as 3, while 2.5 and negative values stay floats; NaN
    // fails the first comparison and is returned as it came.
    if (value >= 0 && value < 18446744073709551616.0 && std::floor(value) == value) {
        return static_cast<std::uint64_t>(value);
    }
    return value;
}

} // namespace

std::expected<Answer, error::Error> answer_of(const Question& question,
                                              const nlohmann::json& answers, const Inputs& inputs) {
    Answer out;
    out.key = question.key;
    out.text = question.text;
    out.unit = question.unit;
    out.kind = question.kind;
    const nlohmann::json* given = given_answer(answers, question.key);
    switch (question.kind) {
    case QuestionKind::number: {
        // A number answer that is present but unusable ends in a refusal; it never falls back to
        // the inferred value.
        if (given != nullptr) {
            // A non-finite value cannot come from a JSON text, but a caller's value may hold one.
            if (!given->is_number() || !(given->get<double>() >= 0)
                || !std::isfinite(given->get<double>())) {
                return std::unexpected(invalid(
                    fmt::format("overlay_answers {} must be a number of 0 or more", question.key)));
            }
            out.number_value = given->get<double>();
            out.basis = "you said";
            out.given = true;
            return out;
        }
        // The infer expression is evaluated only when no answer was given, so an expression that
        // cannot be evaluated goes unnoticed while the operator answers the question.
        const auto value = eval(question.infer, inputs);
        if (!value) {
            return std::unexpected(value.error());
        }
        out.number_value = *value;
        out.basis = "basis: " + question.basis;
        return out;
    }
    case QuestionKind::string:
        // Unlike a number, an answer of another type, such as 5, is not refused here: it counts as
        // not given and the inferred text is used.
        if (given != nullptr && given->is_string()) {
            out.text_value = given->get<std::string>();
            out.basis = "you said";
            out.given = true;
            return out;
        }
        // For a string question `infer` is the literal text of the answer and does not go through
        // `eval`.
        out.text_value = question.infer;
        out.basis = "basis: " + question.basis;
        return out;
    case QuestionKind::secret:
        // Only the fact that a string arrived is kept. The secret itself is never copied into the
        // answer, so nothing built from answers can print it.
        out.basis = std::string(secret_basis);
        out.given = given != nullptr && given->is_string();
        return out;
    }
    return out;
}

std::expected<std::vector<Answer>, error::Error> answers_of(const Overlay& overlay,
                                                            const Inputs& inputs) {
    std::vector<Answer> out;
    for (const auto& question : overlay.questions()) {
        auto answer = answer_of(question, overlay.overlay_answers(), inputs);
        if (!answer) {
            return std::unexpected(answer.error());
        }
        out.push_back(std::move(*answer));
    }
    return out;
}

std::expected<std::optional<nlohmann::json>, error::Error>
Overlay::recorded_answers(const Inputs& inputs) const {
    const auto answers = answers_of(*this, inputs);
    if (!answers) {
        return std::unexpected(answers.error());
    }
    // No questions gives an empty optional rather than an empty object, so callers can tell
    // "nothing to record" from recorded answers.
    if (questions_.empty()) {
        return std::optional<nlohmann::json>{};
    }
    nlohmann::json out = nlohmann::json::object();
    for (const auto& a : *answers) {
        // Where questions share a key, the first one's answer is the one recorded.
        if (out.contains(a.key)) {
            continue;
        }
        switch (a.kind) {
        case QuestionKind::number:
            out[a.key] = recorded_number(a.number_value);
            break;
        case QuestionKind::string:
            out[a.key] = a.text_value.value_or("");
            break;
        case QuestionKind::secret:
            // The marker is the same whether or not the secret was given; `answer_shown`
            // recognises it by the true boolean.
            out[a.key] = nlohmann::json{{"secret", true}};
            break;
        }
    }
    return std::optional<nlohmann::json>{std::move(out)};
}

std::string answer_shown(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_object()) {
        const auto secret = value.find("secret");
        // The type is checked before the value is read, since `get<bool>` throws on another type.
        // An object whose "secret" is absent, false or not a boolean is printed as JSON instead.
        if (secret != value.end() && secret->is_boolean() && secret->get<bool>()) {
            return "(secret)";
        }
    }
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw. The indent of -1 keeps the text on one line.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> answers_line(const nlohmann::json& value) {
    if (!value.is_object() || value.empty()) {
        return std::nullopt;
    }
    std::string out = "answers: ";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += fmt::format("{}={}", key, answer_shown(member));
    }
    return out;
}

} // namespace dizazuzaviru::overlay
