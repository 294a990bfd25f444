/*
 * Turns a plan/v1 document into the Markdown text of plan.md and returns it; nothing is saved and
 * the plan is left unchanged. The text is built top to bottom in one string: the heading, one
 * table row per resource, the totals and teardown order, the overlay's lines, then the plan-time
 * readings. The helpers check a member's type before using it, so a missing or mistyped one mostly
 * shows as a dash, a fallback word or a skipped line. The finished string goes through the
 * terminal filter once, at the end, so text added after that step would bypass it.
 */
#include "plans/plan_md.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "overlay/answers.hpp"
#include "plans/quota_check.hpp"
#include "plans/s3_endpoint.hpp"
#include "resources/json_read.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>

namespace dizazuzaviru::apply {
namespace {

using nlohmann::json;
using resources::json_read::at;
using resources::json_read::member;

// A JSON integer within the signed 64-bit range; a fraction or a larger integer is none.
std::optional<std::int64_t> whole(const json& value) {
    // nlohmann's is_number_integer is also true for unsigned values, so they are excluded here and
    // range-checked below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    // 9223372036854775807 still passes; one more gives none instead of wrapping to a negative
    // amount.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT64_MAX) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    return std::nullopt;
}

// The parameters cell: nothing secret and nothing that breaks the table's columns.
std::string parameters_cell(const json& resource) {
    // A copy, because the replacements below must not reach the plan, which keeps the full values.
    json params = at(resource, "parameters");
    if (params.is_object()) {
        if (auto vars = params.find("user_data_vars"); vars != params.end() && vars->is_object()) {
            if (auto password = vars->find("pg_password");
                password != vars->end() && password->is_string()) {
                *password = "<in plan.json>";
            }
        }
        // The new text is formatted before it is assigned, so the size is that of the original
        // script. The digest is the plan's own script_sha256, not computed here.
        if (auto script = params.find("script"); script != params.end() && script->is_string()) {
            *script = fmt::format("<{} bytes, sha256 {}, in plan.json>",
                                  script->get_ref<const std::string&>().size(),
                                  json_text::text_or(params, "script_sha256", "?"));
        }
    }
    // Still JSON once made safe for a terminal: the controls the writer leaves raw become
    // escapes that read back the same.
    const std::string compact =
        text::terminal_safe_json(params.dump(-1, ' ', false, json::error_handler_t::replace));
    // A pipe ends a table cell even inside backticks, so `a|b` is written `a\|b`. This comes after
    // the JSON step because `\|` is not a valid JSON escape.
    std::string out;
    out.reserve(compact.size());
    for (char c : compact) {
        if (c == '|') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A price and the no_charge flag are independent: both give the amount followed by "(no charge)",
// the flag alone gives "no charge", and neither gives a dash. Only a JSON true counts as the flag.
std::string monthly_cell(const json& resource) {
    const auto& line = at(resource, "cost_line");
    const auto cents = whole(at(line, "monthly_cents"));
    const auto& charge = at(line, "no_charge");
    const bool no_charge = charge.is_boolean() && charge.get<bool>();
    if (cents) {
        const auto amount = units::dollars(*cents);
        return no_charge ? fmt::format("{} (no charge)", amount) : amount;
    }
    return no_charge ? "no charge" : "-";
}

// Joins only the strings of the list: ["a", 5, "b"] with ", " gives "a, b". The pattern is parsed
// at run time, so a malformed one throws instead of failing the build.
std::string joined_texts(const json& list, std::string_view separator,
                         std::string_view pattern = "{}") {
    std::string out;
    if (!list.is_array()) {
        return out;
    }
    bool first = true;
    for (const auto& entry : list) {
        if (!entry.is_string()) {
            continue;
        }
        // A flag, not a test for empty output, so an empty first string still gets its separator.
        if (!first) {
            out += separator;
        }
        first = false;
        out += fmt::format(fmt::runtime(pattern), entry.get<std::string>());
    }
    return out;
}

// The overlay's name decides whether this section exists: without it nothing is added, even if
// other overlay members are present.
void overlay_lines(const json& plan, std::string& out) {
    const auto* name = resources::json_read::text_member(plan, "overlay_name");
    if (name == nullptr) {
        return;
    }
    out += fmt::format("\nOverlay {}, version {}.\n", *name,
                       json_text::text_or(plan, "overlay_version", "(none given)"));
    if (const auto* ingress = resources::json_read::text_member(plan, "ingress")) {
        out += fmt::format("- {}\n", *ingress);
    }
    if (auto answers = overlay::answers_line(at(at(plan, "needs_resolved"), "overlay_answers"))) {
        out += fmt::format("- {}\n", *answers);
    }
    if (const auto& rows = at(plan, "not_buildable"); rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            out += fmt::format("- NOT BUILT: {} ({}): {}\n", json_text::text_or(row, "id"),
                               json_text::text_or(row, "provider_type", "-"),
                               json_text::text_or(row, "reason"));
        }
    }
    if (const auto& rows = at(plan, "overlay_permissions"); rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            // The permission is written as JSON, so a string keeps its quotes and other types
            // still print. Invalid UTF-8 is replaced, where a plain dump would throw.
            out += fmt::format(
                "- permission {} ({}): {}\n",
                at(row, "permission").dump(-1, ' ', false, json::error_handler_t::replace),
                json_text::text_or(row, "status"), json_text::text_or(row, "reason"));
        }
    }
    if (const auto& block = at(plan, "overlay_user_data"); block.is_object()) {
        const bool console = json_text::text_or(block, "channel") == "console";
        // In the joining pattern doubled braces are literal, so a variable DB_HOST prints as
        // ${DB_HOST}. Every channel other than "console" gets the Run Command wording.
        out += fmt::format(
            "- The overlay appends {} line(s) ({} bytes) of user data after the engine's own "
            "block; the engine substitutes {}; its exit and last log lines are read back "
            "through the {} as step `{}` and recorded in state/v1 as `overlay_user_data`.\n",
            at(block, "lines").dump(), at(block, "bytes").dump(),
            joined_texts(at(block, "substitutes"), ", ", "${{{}}}"),
            console ? "instance's console output" : "VM's Run Command",
            json_text::text_or(block, "step", "user-data-append"));
    }
}

// The sections of the plan-time readings: the S3 gateway endpoint, then the service quotas;
// a plan made without a provider has neither.
std::string readings_sections(const json& plan) {
    return s3_endpoint::render_md(plan) + quota::render_md(plan);
}

} // namespace

std::string render_plan_md(const json& plan) {
    const auto& alternative = at(plan, "alternative");
    std::string out = fmt::format(
        "# DizazUZAviru plan {}\n\nShape ({}) {} on {} {}. Install tag `{}`.\nPlanned {}; "
        "ZizizOZ {}.\n\n| # | resource | provider type | parameters | monthly |\n"
        "|---|---|---|---|---|\n",
        json_text::text_or(plan, "install_id"), json_text::text_or(alternative, "shape"),
        json_text::text_or(alternative, "name"), json_text::text_or(plan, "provider"),
        json_text::text_or(plan, "region"), json_text::text_or(plan, "install_tag"),
        json_text::text_or(plan, "planned_at"), json_text::text_or(at(plan, "zizizoz"), "version"));
    if (const auto& list = at(plan, "resources"); list.is_array()) {
        // Rows are numbered from 1 in the plan's resource order, and each must fill the same five
        // columns as the header above.
        std::size_t row = 0;
        for (const auto& resource : list) {
            ++row;
            out += fmt::format("| {} | {} | {} | `{}` | {} |\n", row,
                               json_text::text_or(resource, "id"),
                               json_text::text_or(resource, "provider_type"),
                               parameters_cell(resource), monthly_cell(resource));
        }
    }
    // Only the last date is considered: if it is not a string the dash stays, and earlier dates
    // are not tried.
    std::string price_date = "-";
    if (const auto& dates = at(alternative, "price_dates");
        dates.is_array() && !dates.empty() && dates.back().is_string()) {
        price_date = dates.back().get<std::string>();
    }
    // The totals are the alternative's own figures, not a sum of the rows, so they can differ from
    // the monthly column. A missing figure prints as zero.
    out += fmt::format(
        "\nTotal {}/month, {}/year at the prices of {}.\n\nTeardown order: {}.\n\nCredentials: "
        "{}\n",
        units::dollars(whole(at(alternative, "monthly_cents")).value_or(0)),
        units::dollars(whole(at(alternative, "yearly_cents")).value_or(0)), price_date,
        joined_texts(at(plan, "teardown_order"), ", "),
        json_text::text_or(at(plan, "credentials"), "note"));
    overlay_lines(plan, out);
    out += readings_sections(plan);
    // The answers, the overlay's texts and the readings are the operator's and the clouds'
    // words: `cat plan.md` shows them as the screens do, never as control sequences.
    return text::terminal_safe(out);
}

} // namespace dizazuzaviru::apply
