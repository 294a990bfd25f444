// The small languages of overlay texts: infer expressions, ${key} references and after lists.
#include "overlay/expressions.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "overlay/answers.hpp"
#include "overlay/ingress.hpp"
#include "overlay/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::overlay {
namespace {

// Turns short overlay texts into checked values: numbers, products of two terms, texts with
// answers filled in, and lists of the rows a step waits on. decimal() is the base of the numeric
// side; term() and number() call it and refuse the infinities and NaN it lets through, and eval()
// builds on term(). On the text side refs() finds the names and resolve_refs() looks them up among
// the answers, once per text, with the list form merging the secrets. parse_after() stands apart
// and takes its idea of an ingress row from is_ingress_row(). Nothing is kept between calls, and
// refused input comes back as an error value.
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether the text follows the decimal grammar (the special words aside).
bool decimal_shape(std::string_view t) {
    // One cursor walks the text a single time, and each part moves it only over characters that
    // belong there. For "-1.5e3" it passes the sign, counts one digit before the point, one after
    // and one in the exponent, and stops at 6, the length of the text.
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        ++i;
    }
    std::size_t before = 0;
    while (i < t.size() && digit(t[i])) {
        ++i;
        ++before;
    }
    std::size_t after = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && digit(t[i])) {
            ++i;
            ++after;
        }
    }
    // The digits on both sides are added up so that "5." and ".5" pass while ".", "+" and the
    // empty text fail.
    if (before + after == 0) {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        std::size_t exponent = 0;
        while (i < t.size() && digit(t[i])) {
            ++i;
            ++exponent;
        }
        // An "e" promises an exponent, so "1e" and "1e+" are refused here and not read as 1.
        if (exponent == 0) {
            return false;
        }
    }
    // Anything left over, such as a trailing blank or the second point of "1.2.3", leaves the
    // cursor short of the end and refuses the whole text.
    return i == t.size();
}

// Tries the input names first, by exact and case-sensitive match, and only then reads the word as
// a number. The whole expression is passed along just so the error can quote it beside the
// offending word.
std::expected<double, error::Error> term(std::string_view expression, std::string_view word,
                                         const Inputs& inputs) {
    if (word == "tenants") {
        return inputs.tenants;
    }
    if (word == "query_rate") {
        return inputs.query_rate;
    }
    if (word == "data_gb") {
        return inputs.data_gb;
    }
    if (word == "growth_gb_per_month") {
        return inputs.growth_gb_per_month;
    }
    const auto value = decimal(word);
    if (!value) {
        return std::unexpected(invalid(fmt::format("infer {}: {} is neither a number nor a known "
                                                   "input",
                                                   text::quoted(expression), text::quoted(word))));
    }
    // decimal() accepts "inf", "nan" and literals too large for a double such as "1e999", so they
    // have to be refused separately here.
    if (!std::isfinite(*value)) {
        return std::unexpected(invalid(fmt::format("infer {}: {} is not a finite number",
                                                   text::quoted(expression), text::quoted(word))));
    }
    return *value;
}

} // namespace

std::optional<double> decimal(std::string_view text) {
    std::string_view t = text;
    bool negative = false;
    std::string_view unsigned_part = t;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        unsigned_part = t.substr(1);
    }
    // The special words are settled before the shape check, which knows digits only and would
    // refuse them. A sign on "nan" is accepted and has no effect.
    const std::string word = text::lower(unsigned_part);
    if (word == "inf" || word == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (word == "nan") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // The shape is checked on the text with its sign, before from_chars sees the rest. Without
    // this "+-5" would lose its "+" and from_chars would accept the remaining "-5".
    if (!decimal_shape(t)) {
        return std::nullopt;
    }
    // from_chars takes no leading "+"; the sign is put back on the value.
    double value = 0;
    const char* first = unsigned_part.data();
    const char* last = first + unsigned_part.size();
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars leaves the value untouched when the result is out of range, so it can't tell
    // "1e999" from "1e-999"; strtod gives infinity for the first and zero for the second. The copy
    // into a string is needed because strtod reads up to a terminating null, which a string_view
    // does not promise.
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double either way: strtod says which way (a huge value or zero).
        value = std::strtod(std::string(unsigned_part).c_str(), nullptr);
    } else if (ec != std::errc{} || end != last) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::expected<double, error::Error> eval(std::string_view expression, const Inputs& inputs) {
    const auto w = words(expression);
    if (w.size() == 1) {
        return term(expression, w[0], inputs);
    }
    // The star must be a word of its own, and a chain such as "2 * 3 * 4" has five words and is
    // refused.
    if (w.size() != 3 || w[1] != "*") {
        return std::unexpected(invalid(fmt::format("infer {} is not `<term>` or `<term> * <term>`",
                                                   text::quoted(expression))));
    }
    const auto left = term(expression, w[0], inputs);
    if (!left) {
        return std::unexpected(left.error());
    }
    const auto right = term(expression, w[2], inputs);
    if (!right) {
        return std::unexpected(right.error());
    }
    // Two finite factors can still overflow: "1e200 * 1e200" gives infinity, which the check below
    // turns into an error.
    const double product = *left * *right;
    if (!std::isfinite(product)) {
        return std::unexpected(invalid(fmt::format(
            "infer {}: the product is beyond the range of a number", text::quoted(expression))));
    }
    return product;
}

std::expected<double, error::Error> number(std::string_view text, std::string_view context) {
    // Only the reading uses the trimmed text; the errors quote the text as it was given, blanks
    // included.
    const auto value = decimal(trim(text));
    if (!value) {
        return std::unexpected(
            invalid(fmt::format("{} {} is not a number", context, text::quoted(text))));
    }
    if (!std::isfinite(*value)) {
        return std::unexpected(
            invalid(fmt::format("{} {} is not a finite number", context, text::quoted(text))));
    }
    return *value;
}

std::string trim_num(double value) {
    return text::shortest(value);
}

std::vector<std::string> refs(std::string_view text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t open = text.find("${", from);
        if (open == std::string_view::npos) {
            break;
        }
        // The search starts after the "${", and the first "}" ends the name whatever stands
        // between, so "${}" gives an empty name. In "${a} ${b" the second reference never closes,
        // and only "a" is returned.
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) {
            break;
        }
        out.emplace_back(text.substr(open + 2, close - open - 2));
        from = close + 1;
    }
    return out;
}

Resolved resolve_refs(std::string_view text, const std::vector<Answer>& answers) {
    Resolved out{std::string(text), {}};
    // The names come from the original text, not from the one being rewritten, so a reference that
    // appears only inside an answer's value adds no name to this loop.
    for (const auto& name : refs(text)) {
        const Answer* answer = nullptr;
        // The first answer with the key wins; a later one with the same key is not looked at.
        for (const auto& a : answers) {
            if (a.key == name) {
                answer = &a;
                break;
            }
        }
        if (answer == nullptr) {
            continue;
        }
        // A secret's value is never read here. Its name is recorded once, however often the text
        // refers to it, and the reference stays in the text.
        if (answer->kind == QuestionKind::secret) {
            if (std::find(out.secrets.begin(), out.secrets.end(), name) == out.secrets.end()) {
                out.secrets.push_back(name);
            }
            continue;
        }
        // Numbers go through trim_num() so that they read as plain decimals. A string answer
        // without a value puts an empty text in place of the reference.
        const std::string value = answer->kind == QuestionKind::number
                                      ? trim_num(answer->number_value)
                                      : answer->text_value.value_or("");
        const std::string reference = "${" + name + "}";
        // Replaced left to right over the text as it stands; a value is never looked into again.
        std::string replaced;
        std::size_t from = 0;
        while (true) {
            const std::size_t at = out.text.find(reference, from);
            if (at == std::string::npos) {
                replaced.append(out.text, from, std::string::npos);
                break;
            }
            replaced.append(out.text, from, at - from);
            replaced += value;
            // Continuing behind the reference keeps this pass out of the value just added. With "a
            // ${n} b" and n = 3, the match is at 2, the next search starts at 6, and the result is
            // "a 3 b".
            from = at + reference.size();
        }
        out.text = std::move(replaced);
    }
    return out;
}

ResolvedList resolve_refs(const std::vector<std::string>& texts,
                          const std::vector<Answer>& answers) {
    ResolvedList out;
    for (const auto& t : texts) {
        auto one = resolve_refs(t, answers);
        out.texts.push_back(std::move(one.text));
        // Each text has already dropped its own repeats; this check drops those between texts and
        // keeps the order of first appearance.
        for (auto& name : one.secrets) {
            if (std::find(out.secrets.begin(), out.secrets.end(), name) == out.secrets.end()) {
                out.secrets.push_back(std::move(name));
            }
        }
    }
    return out;
}

std::expected<std::vector<std::string>, error::Error>
parse_after(std::string_view id, const nlohmann::json& row, const nlohmann::json& rows) {
    std::vector<std::string> out;
    const auto after = row.find("after");
    // A missing list and an explicit null both mean that the step names nothing to wait on, which
    // is not an error.
    if (after == row.end() || after->is_null()) {
        return out;
    }
    if (!after->is_array()) {
        return std::unexpected(invalid(fmt::format(
            "resource {}: after must be an array of ingress resource ids of this overlay (for "
            "example [\"erp-cert\"])",
            id)));
    }
    for (std::size_t index = 0; index < after->size(); ++index) {
        const auto& element = (*after)[index];
        if (!element.is_string() || blank(element.get_ref<const std::string&>())) {
            return std::unexpected(
                invalid(fmt::format("resource {}: after[{}] must be the id of an ingress "
                                    "resource of this overlay (a {} resource)",
                                    id, index, ingress_kind_list)));
        }
        const auto& written = element.get_ref<const std::string&>();
        // The limit counts the bytes as written, before trimming, so surrounding blanks count too.
        if (written.size() > after_limit) {
            return std::unexpected(invalid(
                fmt::format("resource {}: after[{}] is {} bytes; an after entry is the id of an "
                            "ingress resource of this overlay, at most {} bytes",
                            id, index, written.size(), after_limit)));
        }
        // From here on only the trimmed name is used, for the comparisons and for the result.
        const std::string name(trim(written));
        if (name == id) {
            return std::unexpected(invalid(fmt::format("resource {}: after names the step itself; "
                                                       "a step waits on an ingress resource, "
                                                       "never on itself",
                                                       id)));
        }
        const nlohmann::json* target = nullptr;
        // When the rows are not an array there is nothing to search, and the name is refused as
        // unknown. The pointer refers into the caller's rows, so no row is copied.
        if (rows.is_array()) {
            for (const auto& other : rows) {
                if (json_text::text_or(other, "id") == name) {
                    target = &other;
                    break;
                }
            }
        }
        if (target == nullptr) {
            return std::unexpected(invalid(
                fmt::format("resource {}: after names {}, which no resource of this overlay "
                            "carries",
                            id, text::quoted(name))));
        }
        // A row without provider_type, or with one that is not an object, counts as no ingress row
        // and is refused.
        const auto types = target->find("provider_type");
        if (types == target->end() || !is_ingress_row(*types)) {
            return std::unexpected(invalid(fmt::format(
                "resource {}: after names {}, which is not an ingress resource of this overlay "
                "(its provider_type is not one of {}); a step waits only on an ingress resource "
                "\u2014 on box-ready, the instance and the overlay's data steps it waits already",
                id, text::quoted(name), ingress_kind_list)));
        }
        // Repeats are compared after trimming, so "erp-cert" and " erp-cert " count as the same
        // name twice.
        if (std::find(out.begin(), out.end(), name) != out.end()) {
            return std::unexpected(
                invalid(fmt::format("resource {}: after names {} twice", id, text::quoted(name))));
        }
        out.push_back(name);
    }
    return out;
}

} // namespace dizazuzaviru::overlay
