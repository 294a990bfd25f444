/*
 * Turns a restore plan document into one string, appended top to bottom: the summary line, a row
 * per resource, then the copy, bill, downtime and lake lines. The two local helpers shape the type
 * and price cells of a row; nothing is kept between calls.
 */
#include "tui/restore_screens.hpp"

#include "base/text.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::screens {

using nlohmann::json;

namespace {

using apply::resources::json_read::at;
using apply::resources::json_read::text_of;

// The resource type up to a remark in parentheses.
std::string bare_type(const std::string& type) {
    // The blank is part of the match: "disk (large)" becomes "disk", while "disk(large)" stays
    // whole.
    const auto remark = type.find(" (");
    return remark == std::string::npos ? type : type.substr(0, remark);
}

// 12.5 gives "$12.50/month" and 0 gives "$0.00/month"; a value that is not a number gives "-", so
// an unknown price never looks free.
std::string cost_text(const json& usd) {
    return usd.is_number() ? fmt::format("${:.2f}/month", usd.get<double>()) : std::string("-");
}

} // namespace

std::string restore_dry_run_screen(const json& plan) {
    std::string out = text_of(at(plan, "line")) + "\n";
    const json& rows = at(plan, "resources");
    // Iterating a JSON object would visit its values as if they were rows, so anything but an
    // array adds none.
    if (rows.is_array()) {
        for (const auto& row : rows) {
            const json& from = at(row, "from_snapshot");
            // The blanks between the placeholders keep the columns apart even when a value fills
            // its width.
            out += fmt::format("  {} {} {}{}\n", text::pad_right(text_of(at(row, "id")), 22),
                               text::pad_right(bare_type(text_of(at(row, "provider_type"))), 48),
                               cost_text(at(row, "monthly_usd")),
                               from.is_string()
                                   ? fmt::format(" (from snapshot {})", from.get<std::string>())
                                   : std::string());
        }
    }
    const json& copy = at(plan, "copy");
    const json& estimate = at(plan, "downtime_estimate");
    // Counts go through dump(), which writes the JSON value itself: 12 stays 12, but a text would
    // keep its quotes.
    out +=
        fmt::format("  copy: {} object(s), {} bytes, {} -> {}: {} at the point's recorded "
                    "versions, {} as of the point's second\n",
                    at(copy, "objects").dump(), at(copy, "bytes").dump(), text_of(at(copy, "from")),
                    text_of(at(copy, "to")), at(copy, "at_recorded_versions").dump(),
                    at(copy, "as_of_point_second").dump());
    out += fmt::format("  {}\n", text_of(at(copy, "how")));
    out += fmt::format("  {}\n", text_of(at(plan, "bill_note")));
    out += fmt::format("  downtime to select 1: {} s ({}: {})\n",
                       at(estimate, "to_select_1_seconds").dump(), text_of(at(estimate, "label")),
                       text_of(at(estimate, "basis")));
    out += fmt::format("  {}\n", text_of(at(at(plan, "target"), "lake")));
    return out;
}

} // namespace dizazuzaviru::screens
