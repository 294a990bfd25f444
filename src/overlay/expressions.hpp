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

// A decimal number as overlay texts write it: an optional sign, digits with an optional point
// (digits on at least one side), an optional exponent; or inf, infinity or nan in any case with
// an optional sign. Nothing else, no white space. A magnitude beyond a double reads as an
// infinity, one below the smallest as zero.
std::optional<double> decimal(std::string_view text);

// The value of an infer expression, `<term>` or `<term> * <term>`, a term being one of the four
// input names or a decimal number. A term or product that is not finite is refused, so every
// value it gives is a finite number.
std::expected<double, error::Error> eval(std::string_view expression, const Inputs& inputs);

// The finite number a text holds once its surrounding white space is removed; refused as
// "{context} {text} is not a number" (or "... is not a finite number").
std::expected<double, error::Error> number(std::string_view text, std::string_view context);

// A number's text: a whole number without a point, else the shortest decimal that reads back
// the same, never with an exponent; inf, -inf and NaN for the special values.
std::string trim_num(double value);

// The names of the ${...} references in the text, in order of appearance, repeats kept. An
// unclosed reference ends the scan.
std::vector<std::string> refs(std::string_view text);

// A text with its references resolved, and the secret questions it refers to.
struct Resolved {
    std::string text;
    // Each name once, in order of first reference.
    std::vector<std::string> secrets;

    bool operator==(const Resolved&) const = default;
};

// Replaces each reference to a number or string answer by its value; a reference to a secret
// stays as written and names the secret; a name no answer carries changes nothing.
Resolved resolve_refs(std::string_view text, const std::vector<Answer>& answers);

// The same for a list of texts: one secret list for the whole list.
struct ResolvedList {
    std::vector<std::string> texts;
    std::vector<std::string> secrets;

    bool operator==(const ResolvedList&) const = default;
};
ResolvedList resolve_refs(const std::vector<std::string>& texts,
                          const std::vector<Answer>& answers);

// "dns-record, tls-certificate, tunnel".
inline constexpr std::string_view ingress_kind_list = "dns-record, tls-certificate, tunnel";

// A post-install row's "after": the ids of the ingress rows of `rows` (the document's resource
// rows) it waits on, trimmed, in document order; refused when it is not such a list.
std::expected<std::vector<std::string>, error::Error>
parse_after(std::string_view id, const nlohmann::json& row, const nlohmann::json& rows);

} // namespace dizazuzaviru::overlay
