/*
 * Turns the advice document into two plain-text screens by building strings, without drawing or
 * reading keys. The first walks a fixed table of sizing fields and prints each value with an
 * estimate mark and the reason for it. The second makes one column of cells per alternative,
 * measures the columns, prints the table row by row, and then walks the alternatives again for the
 * sentences that would not fit in a cell. Members of the wrong type lead to a fallback text, so an
 * incomplete document still gives a screen.
 */
#include "tui/advice_screens.hpp"

#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "base/units.hpp"
#include "overlay/unicode.hpp"
#include "plan/plan.hpp"
#include "resources/json_read.hpp"
#include "sizing/wake.hpp"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace dizazuzaviru::screens {

using nlohmann::json;

namespace {

using apply::resources::json_read::at;
using apply::resources::json_read::cents_of;
using apply::resources::json_read::flag_of;
using apply::resources::json_read::text_of;

// Anything that is not a number shows as 0 instead of throwing, which json's get would do.
double number_of(const json& value) {
    return value.is_number() ? value.get<double>() : 0.0;
}

enum class Form { number, gigabytes, yes_no };

// One line of the first screen. The key serves twice: it finds the field in "needs_resolved" and
// selects the wording in basis_shown.
struct Row {
    std::string_view key;
    std::string_view label;
    Form form;
    // Whether an estimated value is marked "~".
    bool marked;
};

// The order here is the order on screen. The last three rows never get a "~", even when their
// source is "inferred". The count must match the entries: with fewer entries it would still
// compile and print blank rows.
constexpr std::array<Row, 8> rows = {{
    {"tenants", "tenants", Form::number, true},
    {"concurrent_users", "busy people at once", Form::number, true},
    {"query_rate", "requests per second", Form::number, true},
    {"data_gb", "data today", Form::gigabytes, true},
    {"growth_gb_per_month", "growth per month", Form::gigabytes, true},
    {"hours_active_per_day", "hours a day", Form::number, false},
    {"backups", "backups", Form::yes_no, false},
    {"ha", "keep running on a failure", Form::yes_no, false},
}};

// The default's basis as the screen words it; the advice's own sentence for any other.
std::string basis_shown(std::string_view key, const json& field) {
    // Tested first, so a figure the user gave never shows the basis of a default.
    if (text_of(at(field, "source")) == "user") {
        return "you said";
    }
    std::string basis = text_of(at(field, "basis"));
    constexpr std::string_view prefix = "basis: ";
    // The prefix goes before the comparisons below, which expect the bare sentence: "basis: 5 busy
    // users per tenant" is cut to "5 busy users per tenant" and then shown as "5 per tenant".
    if (basis.starts_with(prefix)) {
        basis.erase(0, prefix.size());
    }
    if (key == "hours_active_per_day") {
        return "always on";
    }
    if (key == "backups") {
        return "default";
    }
    struct Short {
        std::string_view key;
        std::string_view basis;
        std::string_view shown;
    };
    // Both the key and the whole sentence must match. If the advice words a basis differently, no
    // entry applies and its sentence is shown in full, so a change of wording there needs the same
    // change here.
    constexpr std::array<Short, 4> shorter = {{
        {"ha", "off below 10 tenants", "default"},
        {"query_rate", "2 requests/s per busy user", "2 per busy person"},
        {"concurrent_users", "5 busy users per tenant", "5 per tenant"},
        {"growth_gb_per_month", "5 % of today's data per month", "5 % of today's data"},
    }};
    for (const auto& s : shorter) {
        if (s.key == key && s.basis == basis) {
            return std::string(s.shown);
        }
    }
    return basis;
}

std::string assumed_line(const Row& row, const json& field) {
    // A line that is not an estimate gets a blank in place of the mark, which keeps the labels in
    // one column.
    const bool estimated = row.marked && text_of(at(field, "source")) == "inferred";
    const std::string_view marker = estimated ? "~" : " ";
    const std::string basis = basis_shown(row.key, field);
    const json& value = at(field, "value");
    // The widths are chosen so that the last column starts at the same place in each form: 27 + 3
    // + 8 for a number and 28 + 10 for the other two, both 38 after the marker and its space.
    switch (row.form) {
    case Form::number:
        return fmt::format("{} {}{}        {}\n", marker, text::pad_right(row.label, 27),
                           text::pad_left(text::shortest(number_of(value)), 3), basis);
    case Form::gigabytes:
        return fmt::format("{} {}{}{}\n", marker, text::pad_right(row.label, 28),
                           text::pad_right(text::shortest(number_of(value)) + " GB", 10), basis);
    // Only a JSON true reads as "yes"; a missing value, a text or a number reads as "no".
    case Form::yes_no:
        return fmt::format("{} {}{}{}\n", marker, text::pad_right(row.label, 28),
                           text::pad_right(value == json(true) ? "yes" : "no", 10), basis);
    }
    return {};
}

// The shapes this screen knows by their one-letter names; any other text is the third kind.
enum class Kind { a, b, other };

// The comparison is case-sensitive, and a shape that is missing or not a text also falls to
// `other`.
Kind kind_of(const json& shape) {
    if (shape == "a") {
        return Kind::a;
    }
    if (shape == "b") {
        return Kind::b;
    }
    return Kind::other;
}

// The seven cells of one alternative's column, in row order.
std::array<std::string, 7> column(const json& alternative) {
    const Kind kind = kind_of(at(alternative, "shape"));
    const bool partial = flag_of(at(alternative, "partial"));
    const std::string shape = unicode_case::upper(text_of(at(alternative, "shape")));
    const std::string_view description = kind == Kind::a   ? "one VM, local disk"
                                         : kind == Kind::b ? "one VM + object storage"
                                                           : "one instance per tenant";
    std::string monthly = money_cell(cents_of(at(alternative, "monthly_cents")), partial);
    if (flag_of(at(alternative, "recommended"))) {
        // The word shares the monthly cell, so it counts towards the column's width when
        // alternatives_screen measures it.
        monthly += "  RECOMMENDED";
    }
    std::string wake = "\u2014";
    // Only the third kind has a wake time to show; the others keep the dash. Without a text for
    // the cloud, the "aws" figure is used.
    if (kind == Kind::other) {
        const json& cloud = at(alternative, "cloud");
        wake = wake::screen_cell(cloud.is_string() ? text_of(cloud) : "aws");
    }
    const json& unlocked = at(alternative, "unlocked_by");
    // The order decides: installable wins, then a refusal, then the section that would unlock the
    // shape. "See below" relies on alternatives_screen printing the reason under the same
    // refused_as_priced test, so the two must stay alike.
    std::string installable = flag_of(at(alternative, "installable")) ? "yes"
                              : plan::refused_as_priced(alternative)
                                  ? "no (see below)"
                                  : fmt::format("not yet (see \u00a78 {})",
                                                unlocked.is_string() ? text_of(unlocked) : "?");
    // These cells pair with `labels` in alternatives_screen by position alone; a row added or
    // moved in one must be added or moved in the other.
    return {fmt::format("{} {}", shape, description),
            std::move(monthly),
            money_cell(cents_of(at(alternative, "yearly_cents")), partial),
            kind == Kind::a ? "no" : "yes",
            kind == Kind::other ? "yes (one data center)" : "no",
            std::move(wake),
            std::move(installable)};
}

// The line without the white space at its end (Unicode white space, as a cell may end in any).
std::string without_trailing_blanks(const std::string& line) {
    // The trimmed view points into `line`, so the pointer difference is the number of leading
    // bytes cut. Adding it back keeps the indent: "  ab  " has offset 2 and size 2, and its first
    // 4 bytes are returned.
    const std::string_view kept = overlay::trim(line);
    if (kept.empty()) {
        return {};
    }
    return line.substr(0, static_cast<std::size_t>(kept.data() - line.data()) + kept.size());
}

} // namespace

std::string money_cell(std::int64_t cents, bool partial) {
    // Zero cents in a partial total means no price was found; in a complete total zero is a real
    // amount and is printed as money.
    if (cents == 0 && partial) {
        return "price missing";
    }
    // Rounded to whole dollars in a wider type, so the extreme counts cannot overflow; the
    // result always fits again.
    __extension__ using wide = __int128;
    // Adding 50 before the whole division rounds the half up: 123450 becomes 123500, while 123449
    // becomes 123400.
    const auto rounded = static_cast<std::int64_t>((static_cast<wide>(cents) + 50) / 100 * 100);
    std::string out = units::dollars(rounded);
    if (out.ends_with(".00")) {
        out.resize(out.size() - 3);
    }
    // The star comes after the cents are cut, as the test for ".00" looks at the end of the text.
    if (partial) {
        out += "*";
    }
    return out;
}

std::string assumed_screen(const json& alternatives) {
    const json& resolved = at(alternatives, "needs_resolved");
    std::string out = "Here is what I will size for. Lines marked ~ are my estimates; move the\n"
                      "cursor to a line and type a number to change it.\n\n";
    for (const auto& row : rows) {
        out += assumed_line(row, at(resolved, row.key));
    }
    // Overlay lines are printed as they stand, without a marker or padding, and entries that are
    // not texts are skipped.
    for (const auto& line : apply::resources::json_read::items_of(
             at(at(at(at(alternatives, "overlay"), "screens"), "assumed"), "lines"))) {
        if (line.is_string()) {
            out += line.get<std::string>() + "\n";
        }
    }
    out += "\n[Enter] continue   [e] edit a line\n";
    return out;
}

std::string alternatives_screen(const json& alternatives) {
    // The first label is empty because row 0 is the heading, where each column names its shape.
    constexpr std::array<std::string_view, 7> labels = {"",
                                                        "monthly",
                                                        "yearly",
                                                        "keeps data if the VM dies",
                                                        "keeps running on a failure",
                                                        "first query after idle",
                                                        "installable today"};
    // Widths count characters, not bytes, since cells hold signs such as the dash that take
    // several bytes in UTF-8. The longest label has 26 characters, so the first column is 28 wide.
    std::size_t label_width = 0;
    for (const auto label : labels) {
        label_width = std::max(label_width, text::characters(label));
    }
    label_width += 2;

    const json& listed = apply::resources::json_read::items_of(at(alternatives, "alternatives"));
    std::vector<std::array<std::string, 7>> columns;
    std::vector<std::size_t> widths;
    for (const auto& alternative : listed) {
        columns.push_back(column(alternative));
        std::size_t widest = 0;
        for (const auto& cell : columns.back()) {
            widest = std::max(widest, text::characters(cell));
        }
        // Each column is as wide as its own longest cell plus a gap of three, so a long cell in
        // one does not stretch its neighbours.
        widths.push_back(widest + 3);
    }

    std::string out;
    for (std::size_t r = 0; r < labels.size(); ++r) {
        std::string line = text::pad_right(labels[r], label_width);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            line += text::pad_right(columns[c][r], widths[c]);
        }
        // The last column is padded like the others, so the blanks at the end are cut here.
        out += without_trailing_blanks(line) + "\n";
    }
    out += "\n";
    // One alternative can add up to three sentences, in the order left out, note, refusal, before
    // the next one's begin.
    for (const auto& alternative : listed) {
        const std::string shape = unicode_case::upper(text_of(at(alternative, "shape")));
        if (const json& excluded = at(alternative, "excluded_by"); excluded.is_string()) {
            out += fmt::format("{} is left out: {}\n", shape, excluded.get<std::string>());
        }
        if (const json& note = at(alternative, "totals_note"); note.is_string()) {
            out += fmt::format("{}: {}\n", shape, note.get<std::string>());
        }
        if (plan::refused_as_priced(alternative)) {
            out += fmt::format("{} is not installable: {}\n", shape,
                               text_of(at(alternative, "not_installable_because")));
        }
    }
    const std::string reason = text_of(at(alternatives, "recommendation_reason"));
    // Without a recommended shape the reason has to stand as a sentence of its own, so neither a
    // lead-in nor a full stop is added.
    if (const json& recommended = at(alternatives, "recommended"); recommended.is_string()) {
        out += fmt::format("{} is recommended: {}.\n",
                           unicode_case::upper(recommended.get<std::string>()), reason);
    } else {
        out += reason + "\n";
    }
    const json& prices = at(alternatives, "prices");
    out += text_of(at(prices, "banner")) + "\n";
    for (const auto& notice : apply::resources::json_read::items_of(at(prices, "notices"))) {
        out += text_of(notice) + "\n";
    }
    out += "\n[1] [2] [3] pick one   [d] show every line   [b] back to the numbers\n";
    return out;
}

} // namespace dizazuzaviru::screens
