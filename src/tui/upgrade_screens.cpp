/*
 * Turns the JSON of an upgrade plan, and of an upgrade's result, into the plain text of two
 * screens. Each function reads only its argument, builds one string from top to bottom and returns
 * it, so printing is left to the caller and no state passes between the two. The plan screen lists
 * the steps with a mark worked out for each; the result screen lists how each step ended and adds
 * some closing lines only when their values have the expected JSON type.
 */
#include "tui/upgrade_screens.hpp"

#include "base/text.hpp"
#include "resources/json_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::screens {

using nlohmann::json;

namespace {

using apply::resources::json_read::at;
using apply::resources::json_read::compact;
using apply::resources::json_read::flag_of;
using apply::resources::json_read::text_of;

// The marks of a plan step: the one that cannot be undone first, since a resumed swap still
// cannot be undone.
std::string step_mark(const json& step, const json& non_reversible) {
    // Two things must agree before the warning shows: the step holds a boolean false here, and its
    // id equals the one the plan names as non-reversible. A value that is not a boolean never
    // counts as false. A step that meets both and is also resumed returns at the first test, so it
    // shows only the warning.
    const json& reversible = at(step, "reversible");
    if (reversible.is_boolean() && !reversible.get<bool>() && at(step, "id") == non_reversible) {
        return " [NON-REVERSIBLE]";
    }
    if (flag_of(at(step, "resumed"))) {
        return " [done in the earlier run; skipped]";
    }
    return {};
}

} // namespace

std::string upgrade_plan_screen(const json& plan) {
    const json& from = at(plan, "from");
    const json& to = at(plan, "to");
    // Kept as JSON so that null can be told from text: a null checksum prints as "unknown". The
    // target's checksum below has no such fallback.
    const json& from_sha = at(from, "artifact_sha256");
    std::string out =
        fmt::format("upgrade plan (DRY RUN \u2014 nothing was called): install {} on {} {}\n",
                    text_of(at(plan, "install_id")), text_of(at(plan, "provider")),
                    text_of(at(plan, "region")));
    out += fmt::format(
        "  instance {} at {}\n  from ZizizOZ {} (sha256 {})\n  to   ZizizOZ {} "
        "(sha256 {})\n       {}\n",
        text_of(at(plan, "instance")), text_of(at(plan, "address")), text_of(at(from, "version")),
        from_sha.is_null() ? std::string("unknown") : text_of(from_sha), text_of(at(to, "version")),
        text_of(at(to, "artifact_sha256")), text_of(at(to, "artifact_url")));
    out += "  steps, in order (each through the instance's command channel unless marked):\n";
    const json& non_reversible = at(plan, "non_reversible_step");
    for (const auto& step : apply::resources::json_read::items_of(at(plan, "steps"))) {
        // The number printed is the plan's own "n", not a count kept here. Only an "on" equal to
        // "installer" adds "(from here)", the exception the heading line speaks of.
        out += fmt::format("    {}. {}{} \u2014 {}{}\n", compact(at(step, "n")),
                           text_of(at(step, "id")),
                           at(step, "on") == "installer" ? " (from here)" : "",
                           text_of(at(step, "what")), step_mark(step, non_reversible));
    }
    const json& migrate = at(plan, "migrate");
    out += fmt::format("  migrate: {} \u2014 {}\n", text_of(at(migrate, "command")),
                       text_of(at(migrate, "target")));
    const json& downtime = at(plan, "expected_downtime");
    out += fmt::format("  expected downtime: {} s ({})\n", compact(at(downtime, "seconds")),
                       text_of(at(downtime, "basis")));
    out += fmt::format("  live band: {}\n", text_of(at(at(plan, "ingress"), "note")));
    out += fmt::format("  not in this row: {}\n  run it: {}\n",
                       text_of(at(plan, "not_in_this_row")), text_of(at(plan, "live_command")));
    return out;
}

std::string upgrade_result_screen(const json& result) {
    std::string out = fmt::format("upgrade {} -> {} on install {}: {}\n",
                                  text_of(at(result, "from")), text_of(at(result, "to")),
                                  text_of(at(result, "install_id")), text_of(at(result, "status")));
    for (const auto& step : apply::resources::json_read::items_of(at(result, "steps"))) {
        const json& last = at(step, "last_line");
        // The dash belongs to the optional part, so a step without a last line ends cleanly after
        // its exit value.
        out += fmt::format("  {} {} exit {}{}\n", text_of(at(step, "id")),
                           text_of(at(step, "status")), compact(at(step, "exit")),
                           last.is_string() ? fmt::format(" \u2014 {}", text_of(last)) : "");
    }
    // Whole and fractional numbers both pass this test, and so does 0, which still prints a line;
    // a null prints none.
    if (const json& seconds = at(result, "downtime_seconds"); seconds.is_number()) {
        out += fmt::format("  downtime: {} s ({})\n", text::shortest(seconds.get<double>()),
                           text_of(at(result, "downtime_basis")));
    }
    if (const json& line = at(result, "migrate_last_line"); line.is_string()) {
        out += fmt::format("  migrate: {}\n", text_of(line));
    }
    out += fmt::format("  box: ZizizOZ {} at {}; state/v1 zizizoz_version {}; record {}\n",
                       text_of(at(result, "artifact_on_vm")), text_of(at(result, "address")),
                       text_of(at(result, "zizizoz_version")), text_of(at(result, "state_path")));
    // The resume command decides whether the stopped line appears, not the status printed at the
    // top.
    if (const json& resume = at(result, "resume_command"); resume.is_string()) {
        out += fmt::format("  stopped at {}: {}\n", text_of(at(result, "failed_step")),
                           text_of(resume));
    }
    return out;
}

} // namespace dizazuzaviru::screens
