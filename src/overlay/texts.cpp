// The texts an overlay sends to the machine or the state: one-line values, post-install
// scripts and the user-data block. Each is kept exactly as written, or refused.
#include "overlay/texts.hpp"

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "overlay/expressions.hpp"
#include "overlay/unicode.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace dizazuzaviru::overlay {
namespace {

// The JSON parser stores a whole number without a minus sign as unsigned, so only that form can be
// too large and needs the comparison: 9223372036854775807 passes and 9223372036854775808 does not.
// A number stored as floating point, such as 3.0, fails both tests.
bool json_i64(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return true;
    }
    return value.is_number_unsigned()
           && value.get<std::uint64_t>()
                  <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The replace handler puts U+FFFD in place of bytes that are not valid UTF-8. With the default
// handler dump would throw, and building a refusal message would itself fail.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every reference of the text must name some question.
std::expected<void, error::Error> refs_known(std::string_view text,
                                             const std::vector<Question>& questions,
                                             const std::string& where) {
    // The first reference without a question ends the check, so a message names one reference at a
    // time. A text without references passes.
    for (const auto& name : refs(text)) {
        const bool asked = std::any_of(questions.begin(), questions.end(),
                                       [&](const Question& q) { return q.key == name; });
        if (!asked) {
            return std::unexpected(invalid(fmt::format(
                "{} names ${{{}}}, which no question of this overlay asks", where, name)));
        }
    }
    return {};
}

} // namespace

std::expected<void, error::Error> check_text(std::string_view name, std::string_view word,
                                             std::string_view text) {
    // The length 3 is given explicitly because a view built from the bare literal would end at its
    // NUL, and NUL would then not be searched for.
    const bool one_line = text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
    // The limit counts bytes, not characters. An empty text passes, so a caller that needs content
    // tests for it first, as parse_post_install does for the idempotency key.
    if (one_line && text.size() <= line_limit) {
        return {};
    }
    return std::unexpected(invalid(fmt::format(
        "{} {}: a string answer is one line of at most {} bytes with no newline or NUL ({})", word,
        name, line_limit, text::quoted(first_characters(text, 40)))));
}

// The checks run from top to bottom and the first failure returns its refusal, so a caller gets
// either a complete PostInstall or one error. Values are copied into the result as written, with
// no trimming and no substitution of references.
std::expected<PostInstall, error::Error>
parse_post_install(std::string_view id, const nlohmann::json& row, const nlohmann::json& rows,
                   const std::vector<Question>& questions) {
    const auto* types = field(row, "provider_type");
    // Here provider_type maps clouds to kinds. One text that differs from the post-install kind
    // refuses the row, while values that are not text are passed over by this check.
    if (types != nullptr && types->is_object()) {
        for (const auto& [cloud, value] : types->items()) {
            if (value.is_string() && value.get_ref<const std::string&>() != post_install_kind) {
                return std::unexpected(invalid(fmt::format(
                    "resource {} is {} on one cloud and {} on another; a post-install step is the "
                    "same program on every cloud it names",
                    id, post_install_kind, text::quoted(value.get_ref<const std::string&>()))));
            }
        }
    }
    // Only the exact text "tenant" is refused here; a row without "per" goes on.
    if (json_text::text_or(row, "per") == "tenant") {
        return std::unexpected(
            invalid(fmt::format("resource {}: a {} step is per: install (it runs once, on the "
                                "estate VM), never per: tenant",
                                id, post_install_kind)));
    }
    // A null member counts as absent because field returns none for it, so "price": null is
    // accepted and "price": 0 is refused.
    for (const char* priced : {"demand", "quantity", "price"}) {
        if (field(row, priced) != nullptr) {
            return std::unexpected(
                invalid(fmt::format("resource {}: a {} step carries no {} (it is priced at zero)",
                                    id, post_install_kind, priced)));
        }
    }

    PostInstall out;
    const auto* script = field(row, "script");
    // The order of the tests matters: get_ref needs a present text value. Since blank follows
    // Unicode white space, a script made only of no-break spaces is refused too.
    if (script == nullptr || !script->is_string() || blank(script->get_ref<const std::string&>())) {
        return std::unexpected(invalid(
            fmt::format("resource {}: a {} step needs \"script\": the program's text, inline (at "
                        "most {} bytes)",
                        id, post_install_kind, script_limit)));
    }
    out.script = script->get<std::string>();
    // The script may span lines, unlike the arguments and the key, so it is held to script_limit
    // and the NUL test instead of check_text.
    if (out.script.size() > script_limit || out.script.find('\0') != std::string::npos) {
        return std::unexpected(invalid(
            fmt::format("resource {}: script is {} bytes; a {} script is inline text of at most {} "
                        "bytes with no NUL",
                        id, out.script.size(), post_install_kind, script_limit)));
    }

    // An absent or null "args" is no error and adds no arguments.
    if (const auto* args = field(row, "args")) {
        if (!args->is_array()) {
            return std::unexpected(
                invalid(fmt::format("resource {}: args must be an array of strings", id)));
        }
        for (std::size_t index = 0; index < args->size(); ++index) {
            const auto& element = (*args)[index];
            if (!element.is_string()) {
                return std::unexpected(invalid(fmt::format(
                    "resource {}: args[{}] must be a string (a literal, or ${{<question key>}} for "
                    "an answer)",
                    id, index)));
            }
            const auto& arg = element.get_ref<const std::string&>();
            // The name and the word are joined in the refusal, which then starts like "resource X
            // args[0]:".
            if (auto checked = check_text(fmt::format("{} args[{}]", id, index), "resource", arg);
                !checked) {
                return std::unexpected(checked.error());
            }
            // Only the existence of the question is tested, so an argument may refer to a secret
            // question; the idempotency key below may not.
            if (auto known =
                    refs_known(arg, questions, fmt::format("resource {}: args[{}]", id, index));
                !known) {
                return std::unexpected(known.error());
            }
            out.args.push_back(arg);
        }
    }

    const auto* idempotency = field(row, "idempotency");
    // When "idempotency" is not an object, field returns none for its key, so a bare text there
    // ends in the same refusal as a missing member.
    const auto* key = idempotency != nullptr ? field(*idempotency, "key") : nullptr;
    if (key == nullptr || !key->is_string() || blank(key->get_ref<const std::string&>())) {
        return std::unexpected(
            invalid(fmt::format("resource {}: a {} step needs \"idempotency\": {{ \"key\": "
                                "\"<text>\" }} \u2014 the step "
                                "re-runs on a resume only when its recorded key differs",
                                id, post_install_kind)));
    }
    out.idempotency_key = key->get<std::string>();
    if (auto checked =
            check_text(fmt::format("{} idempotency.key", id), "resource", out.idempotency_key);
        !checked) {
        return std::unexpected(checked.error());
    }
    const std::string where = fmt::format("resource {}: idempotency.key", id);
    if (auto known = refs_known(out.idempotency_key, questions, where); !known) {
        return std::unexpected(known.error());
    }
    // The references are known to exist by now; this pass looks each question up again for its
    // kind. It has to stay ahead of any use of the key, because the key is recorded in the state
    // and would carry the secret there.
    for (const auto& name : refs(out.idempotency_key)) {
        const auto q = std::find_if(questions.begin(), questions.end(),
                                    [&](const Question& x) { return x.key == name; });
        if (q != questions.end() && q->kind == QuestionKind::secret) {
            return std::unexpected(
                invalid(fmt::format("{} names ${{{}}}, a secret question; the key is written to "
                                    "the state and a secret reaches no document",
                                    where, name)));
        }
    }

    if (const auto* timeout = field(row, "timeout")) {
        if (!timeout->is_number()) {
            return std::unexpected(
                invalid(fmt::format("resource {}: timeout {} must be a whole number of seconds, "
                                    "at most {}",
                                    id, compact(*timeout), timeout_limit)));
        }
        // Both integer forms are accepted: unsigned, as parsed, and signed but not negative, as
        // code may build it. A value such as 30.0 or 1.5 is neither and is refused.
        const bool whole = timeout->is_number_unsigned()
                           || (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0);
        // The test of whole comes first so that a negative or fractional number is never converted
        // to unsigned, where -1 would turn into a huge count. Zero is refused by the lower bound.
        if (!whole || timeout->get<std::uint64_t>() < 1
            || timeout->get<std::uint64_t>() > timeout_limit) {
            return std::unexpected(
                invalid(fmt::format("resource {}: timeout {} is not 1 to {} seconds (the cap a "
                                    "step may ask for)",
                                    id, compact(*timeout), timeout_limit)));
        }
        out.timeout_seconds = timeout->get<std::uint64_t>();
    }

    const auto* order = field(row, "order");
    // There is no default order, and a negative one is accepted as long as it fits 64 signed bits.
    if (order == nullptr || !json_i64(*order)) {
        return std::unexpected(invalid(fmt::format(
            "resource {}: a {} step needs \"order\": an integer placing it among the overlay's "
            "post-install steps (lowest first, after box-ready)",
            id, post_install_kind)));
    }
    out.order = order->get<std::int64_t>();

    auto after = parse_after(id, row, rows);
    if (!after) {
        return std::unexpected(after.error());
    }
    out.after = std::move(*after);
    return out;
}

// Three outcomes must be kept apart by callers: an error, success holding no text, and success
// holding the text.
std::expected<std::optional<std::string>, error::Error>
parse_user_data_append(const nlohmann::json& document) {
    const auto* value = field(document, "user_data_append");
    if (value == nullptr) {
        return std::optional<std::string>{};
    }
    if (!value->is_string()) {
        return std::unexpected(invalid("user_data_append must be a string: the lines that install "
                                       "the application on the VM, run after the engine's own "
                                       "block"));
    }
    const auto& text = value->get_ref<const std::string&>();
    // This comes before the size test, so white space alone counts as no text however long it is.
    if (blank(text)) {
        return std::optional<std::string>{};
    }
    if (text.size() > script_limit) {
        return std::unexpected(invalid(
            fmt::format("user_data_append is {} bytes; at most {} bytes of text (EC2 takes 16 KiB "
                        "of user data in all, the engine's own block included)",
                        text.size(), script_limit)));
    }
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(invalid("user_data_append carries a NUL byte; it is shell text"));
    }
    // Refusing carriage returns also keeps the marker test below exact, since a marker line ending
    // in CRLF would otherwise not compare equal.
    if (text.find('\r') != std::string::npos) {
        return std::unexpected(invalid("user_data_append carries a carriage return (CRLF line "
                                       "endings); the VM runs it as a shell script with LF "
                                       "endings"));
    }
    std::size_t line = 1;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        const std::string_view one = std::string_view(text).substr(
            from, end == std::string::npos ? std::string::npos : end - from);
        if (one == user_data_marker) {
            return std::unexpected(invalid(
                fmt::format("user_data_append line {} is {}, the delimiter the first boot writes "
                            "the text through; use another word",
                            line, text::quoted(user_data_marker))));
        }
        // The last line may lack a line feed and has been compared by now. Without this break,
        // npos + 1 would wrap to 0 and the walk would start over without end.
        if (end == std::string::npos) {
            break;
        }
        from = end + 1;
        ++line;
    }
    // Unlike arguments, this text may not refer to the overlay's questions: the two install names
    // are the whole list. They must agree with user_data_append_placeholder_list, which the
    // message quotes.
    for (const auto& name : refs(text)) {
        if (name != "install.id" && name != "install.name") {
            return std::unexpected(invalid(fmt::format(
                "user_data_append: placeholder ${{{}}} is not one the engine substitutes ({}); a "
                "shell variable is written $NAME, without braces",
                name, user_data_append_placeholder_list())));
        }
    }
    return std::optional<std::string>{text};
}

std::string post_install_label(std::string_view id, const PostInstall& p) {
    std::string after;
    for (const auto& a : p.after) {
        // The first entry is joined with " and ", later ones with a comma, so a and b read "after
        // box-ready and a, b". The hash is cut to 12 of its 64 digits.
        after += after.empty() ? " and " : ", ";
        after += a;
    }
    return fmt::format("{}: {} script ({} bytes, sha256 {}) after box-ready{}, order {}", id,
                       post_install_kind, p.script.size(), script_sha256(p.script).substr(0, 12),
                       after, p.order);
}

std::string user_data_append_placeholder_list() {
    return "${install.id}, ${install.name}";
}

std::string script_sha256(std::string_view text) {
    return digest::sha256_hex(text);
}

std::size_t line_count(std::string_view text) {
    const std::size_t feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // A last line without a line feed counts as one more: "a\nb" and "a\nb\n" both give 2, and an
    // empty text gives 0. The empty test must precede back(), which is undefined on an empty view.
    return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// The pointer refers into row itself, so it is good only while that row lives and is not changed;
// do not pass a temporary.
const nlohmann::json* field(const nlohmann::json& row, std::string_view key) {
    if (!row.is_object()) {
        return nullptr;
    }
    const auto found = row.find(key);
    return found == row.end() || found->is_null() ? nullptr : &*found;
}

} // namespace dizazuzaviru::overlay
