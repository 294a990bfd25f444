// The advice text: an alternatives/v1 document rendered for people. It reads the document as a
// generic value, so a document read back from a file renders the same as a fresh one.
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "plan/plan.hpp"
#include "resources/json_read.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace dizazuzaviru::plan {
namespace {

using apply::resources::json_read::at;
using apply::resources::json_read::cents_of;
using apply::resources::json_read::compact;
using apply::resources::json_read::flag_of;
using apply::resources::json_read::text_of;
using nlohmann::json;
using text::pad_left;
using text::pad_right;

// Strips blanks at the end only, because the leading indent of a row carries its layout.
std::string trim_end(std::string text) {
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    // An empty or all-blank text has no last character to keep and is cleared from 0. For "ab  "
    // the last kept position is 1, so erasing starts at 2.
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

// Changes ASCII letters only and ignores the locale; the bytes of other UTF-8 characters pass
// through untouched.
std::string upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Builds one priced row. `name` must arrive already padded to its column. The monthly amount is
// read from the document, not worked out from price and quantity.
std::string price_row(const json& l, const std::string& name) {
    const std::string unit = text_of(at(l, "unit"));
    // A price that cannot be parsed becomes a zero amount, so a damaged document still renders.
    units::Usd price = units::Usd::parse(text_of(at(l, "unit_price"))).value_or(units::Usd{});
    std::string shown_unit = unit;
    if (unit == "request") {
        // Per-request prices are too small to read; people compare them per thousand.
        price = units::times(price, 1000).value_or(units::Usd{});
        // Only the shown price and unit change. The quantity stays in single requests, so
        // multiplying the printed columns gives a thousand times the monthly figure.
        shown_unit = "1,000";
    }
    const std::string quantity_unit = text_of(at(l, "quantity_unit"));
    std::string quantity = text::grouped(json_text::whole_number(at(l, "quantity")).value_or(0));
    // Requests are printed as a bare number because the price column already shows their unit.
    if (quantity_unit == "disk-months") {
        quantity += " disk";
    } else if (quantity_unit != "requests") {
        quantity += " " + quantity_unit;
    }
    // The views point at string literals, so they outlive the row. One line can carry several
    // flags, printed in this order.
    std::vector<std::string_view> flags;
    if (flag_of(at(l, "assumed_price"))) {
        flags.push_back("ASSUMED price");
    }
    if (flag_of(at(l, "assumed"))) {
        flags.push_back("ASSUMED");
    }
    if (flag_of(at(l, "stale"))) {
        flags.push_back("STALE");
    }
    // The widths belong to the heading written in `render_alternative`; change both together. A
    // row without flags ends in blanks, which `trim_end` removes.
    const std::string row = fmt::format(
        "  {}{} /{} x {}  = {}  {}", name, pad_left("$" + price.text(), 9),
        pad_right(shown_unit, 8), pad_left(quantity, 12),
        pad_left(units::dollars(cents_of(at(l, "monthly_cents"))), 11), fmt::join(flags, " "));
    return trim_end(row) + "\n";
}

// Appends one alternative's block to `out`. Optional texts and lists are tested for their type
// first, so one of another type drops its rows and does not stop the rendering.
void render_alternative(std::string& out, const json& a, std::string_view source_name) {
    const std::string header = fmt::format(
        "ALTERNATIVE {} \u2014 {} ({} {})", upper(text_of(at(a, "shape"))), text_of(at(a, "name")),
        text_of(at(a, "cloud")) == "aws" ? "AWS" : "Azure", text_of(at(a, "region")));
    if (flag_of(at(a, "recommended"))) {
        out += "\n" + pad_right(header, 62) + "RECOMMENDED\n";
    } else {
        out += "\n" + header + "\n";
    }
    const std::string unlocked_by = text_of(at(a, "unlocked_by"));
    // Three states: installable, refused for a reason of its own, and not yet unlocked. Only the
    // last two print a reason, and only the last names the job still to come.
    if (flag_of(at(a, "installable"))) {
        out += fmt::format("  INSTALLABLE (dizazuzaviru plan --shape {} then apply; {} landed)\n",
                           text_of(at(a, "shape")), unlocked_by);
    } else if (refused_as_priced(a)) {
        // Priced, but not as the planner builds it: the job that unlocks the shape has landed.
        out += wrap("  NOT INSTALLABLE: ", text_of(at(a, "not_installable_because")));
    } else {
        out += fmt::format("  {} (unlocked by {})\n", text_of(at(a, "not_installable_because")),
                           unlocked_by);
    }
    if (at(a, "excluded_by").is_string()) {
        out += fmt::format("  EXCLUDED: {}\n", text_of(at(a, "excluded_by")));
    }
    const json& capabilities = at(a, "capabilities");
    // The test matters because iterating a single JSON value, such as a text, visits that value
    // once as if it were a list of one.
    if (capabilities.is_array()) {
        for (const auto& c : capabilities) {
            out += fmt::format("  capability: {} (needs ZizizOZ {}; {})\n", text_of(at(c, "name")),
                               text_of(at(c, "requires_zizizoz")),
                               flag_of(at(c, "in_default_plan"))
                                   ? "in the default plan"
                                   : "not in the default plan: plan --zizizoz-version names "
                                     "the release once the matrix carries it");
        }
    }
    out += "  resource                          unit price          quantity         monthly\n";
    const json& lines = at(a, "lines");
    if (lines.is_array()) {
        for (const auto& l : lines) {
            // The blank is added before padding, so a label of 33 characters fills the 34 columns
            // and still stands apart from the price.
            const std::string name = pad_right(text_of(at(l, "label")) + " ", 34);
            // Checked in this order, a line without a charge or without a price shows only that.
            // The basis is printed for priced rows alone.
            if (flag_of(at(l, "no_charge"))) {
                out += fmt::format("  {}no charge\n", name);
            } else if (at(l, "unavailable").is_string()) {
                out += fmt::format("  {}{}\n", name, text_of(at(l, "unavailable")));
            } else {
                out += price_row(l, name);
                if (at(l, "basis").is_string()) {
                    out += wrap("    basis: ", text_of(at(l, "basis")));
                }
            }
        }
    }
    out += "  " + std::string(77, '-') + "\n";

    std::vector<std::string> dates;
    const json& price_dates = at(a, "price_dates");
    if (price_dates.is_array()) {
        for (const auto& d : price_dates) {
            dates.push_back(text_of(d));
        }
    }
    // The first and last entries are taken as the ends of the range, so the document must list the
    // dates in order. Equal ends print once, and no dates print a dash.
    const std::string when = dates.empty()                   ? std::string("-")
                             : dates.front() == dates.back() ? dates.front()
                                                             : dates.front() + ".." + dates.back();
    out += fmt::format("  MONTHLY  {}YEARLY  {}prices: {} ({})\n",
                       pad_right(units::dollars(cents_of(at(a, "monthly_cents"))), 14),
                       pad_right(units::dollars(cents_of(at(a, "yearly_cents"))), 16), when,
                       source_name);
    if (at(a, "totals_note").is_string()) {
        out += fmt::format("  {}\n", text_of(at(a, "totals_note")));
    }
    std::vector<std::string> assumptions;
    const json& listed = at(a, "assumptions");
    if (listed.is_array()) {
        for (const auto& s : listed) {
            assumptions.push_back(text_of(s));
        }
    }
    // With no assumptions the joined text is empty and `wrap` prints the bare "assumptions:"
    // heading.
    out += wrap("  assumptions: ", fmt::format("{}", fmt::join(assumptions, "; ")));
    out += wrap("  ", text_of(at(at(a, "sensitivity"), "line")));
}

} // namespace

// True when the alternative is not installable for a reason other than the fixed
// `not_yet_installable` sentence. A document saved with a different wording of that sentence would
// count as refused, so rewording the constant changes how such files render.
bool refused_as_priced(const json& alternative) {
    const json& why = at(alternative, "not_installable_because");
    return !flag_of(at(alternative, "installable")) && why.is_string()
           && why != json(not_yet_installable);
}

// Fills lines greedily: the prefix opens the first, four blanks open the others, and the result
// ends in a newline. A word longer than a line is kept whole. Lengths are counted in bytes, so a
// non-ASCII character takes more than one.
std::string wrap(std::string_view prefix, std::string_view text) {
    std::string out;
    std::string current(prefix);
    const std::string_view bare_prefix = text::trim(prefix);
    std::size_t start = 0;
    while (true) {
        const auto blank = text.find(' ', start);
        const std::string_view word = text.substr(
            start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
        // With 70 bytes held, a word of 7 makes 77 and fits, while one of 8 makes 78 and moves on.
        // The second test needs more than the prefix on the line, or a long first word would leave
        // the prefix standing alone.
        if (current.size() + word.size() >= 78 && text::trim(current).size() > bare_prefix.size()) {
            out += trim_end(current) + "\n";
            current = "    ";
        }
        current += word;
        current += ' ';
        // Tested after the word is added, so the last word, or an empty text, still passes through
        // once.
        if (blank == std::string_view::npos) {
            break;
        }
        start = blank + 1;
    }
    out += trim_end(current) + "\n";
    return out;
}

// Reads the finished document and computes no prices. The order of the blocks is the order of the
// code: banner, notices, resolved needs, ceiling, alternatives, recommendation.
std::string render(const json& document) {
    std::string out;
    const json& prices = at(document, "prices");
    out += text_of(at(prices, "banner")) + "\n";
    const json& notices = at(prices, "notices");
    if (notices.is_array()) {
        for (const auto& n : notices) {
            out += text_of(n) + "\n";
        }
    }
    out += "\nWhat we understood (you said it, or we filled it in):\n";
    const json& resolved = at(document, "needs_resolved");
    if (resolved.is_object()) {
        // A JSON object of this type keeps its keys sorted, so the needs print by name and not in
        // the order they were given.
        for (const auto& [key, entry] : resolved.items()) {
            // This entry holds a map from question to answer, not a value with a basis, so it is
            // unfolded into one row per text answer and skips the general row below.
            if (key == "overlay_answers") {
                if (!entry.is_object()) {
                    continue;
                }
                for (const auto& [question, answer] : entry.items()) {
                    if (!answer.is_string()) {
                        continue;
                    }
                    // Stands unless the overlay's questions contain this key; the first one that
                    // does supplies the basis.
                    std::string basis = "you said";
                    const json& questions = at(at(document, "overlay"), "questions");
                    if (questions.is_array()) {
                        for (const auto& q : questions) {
                            if (text_of(at(q, "key")) == question) {
                                basis = text_of(at(q, "basis"));
                                break;
                            }
                        }
                    }
                    out += fmt::format("  {}: {}   [{}]\n", question, compact(answer), basis);
                }
                continue;
            }
            const json& value = at(entry, "value");
            const json& basis = at(entry, "basis");
            // An entry without a value prints nothing after the colon, and one without a text
            // basis counts as the user's own statement.
            out += fmt::format("  {}: {}   [{}]\n", key,
                               entry.is_object() && entry.contains("value") ? compact(value) : "",
                               basis.is_string() ? basis.get<std::string>() : "you said");
        }
    }
    if (at(document, "over_ceiling").is_string()) {
        out += "\n" + wrap("", text_of(at(document, "over_ceiling")));
    }
    const std::string source = text_of(at(prices, "source"));
    // The document names one source for all its prices, so it is resolved once and passed to each
    // alternative.
    const std::string_view source_name = source == "price-list-api"    ? "Price List API"
                                         : source == "price-list-bulk" ? "Price List bulk file"
                                                                       : "Retail Prices API";
    const json& alternatives = at(document, "alternatives");
    if (alternatives.is_array()) {
        for (const auto& a : alternatives) {
            render_alternative(out, a, source_name);
        }
    }
    out += "\n";
    const std::string reason = text_of(at(document, "recommendation_reason"));
    // Without a recommended shape the reason stands alone, with no heading that would name one.
    if (at(document, "recommended").is_string()) {
        out +=
            wrap(fmt::format("RECOMMENDED: ({}), ", text_of(at(document, "recommended"))), reason);
    } else {
        out += wrap("", reason);
    }
    return out;
}

} // namespace dizazuzaviru::plan
