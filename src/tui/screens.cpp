#include "tui/screens.hpp"

#include "base/text.hpp"
#include "base/units.hpp"
#include "overlay/answers.hpp"
#include "resources/json_read.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::screens {

using nlohmann::json;

namespace {

using apply::resources::json_read::at;
using apply::resources::json_read::cents_of;
using apply::resources::json_read::compact;
using apply::resources::json_read::flag_of;
using apply::resources::json_read::text_of;

std::string price_text(const json& cost_line) {
    const json& unavailable = at(cost_line, "unavailable");
    if (unavailable.is_string()) {
        return unavailable.get<std::string>();
    }
    const std::int64_t cents =
        flag_of(at(cost_line, "no_charge")) ? 0 : cents_of(at(cost_line, "monthly_cents"));
    std::string out = fmt::format("{}/month", units::dollars(cents));
    if (cents > 0 && text_of(at(cost_line, "quantity_unit")) == "GB") {
        out += fmt::format(" at {} GB", compact(at(cost_line, "quantity")));
    }
    return out;
}

// A plan's resources carry no label among their parameters (those are the provider's), so a
// resource without one is named by its id, as plan.md and the apply screen name it; a screen of
// blank names would not say what is created.
std::string label_of(const json& resource) {
    const json& label = at(at(resource, "parameters"), "label");
    return label.is_string() ? label.get<std::string>() : text_of(at(resource, "id"));
}

// The row name of the apply and teardown screens in its 44-character column. A longer name is
// written whole and still followed by one blank, so it never runs into the status after it.
std::string name_cell(std::string_view name) {
    constexpr std::size_t width = 44;
    return text::characters(name) < width ? text::pad_right(name, width) : std::string(name) + " ";
}

bool in_place(const json& status) {
    return status == "created" || status == "exists" || status == "adopted";
}

std::string teardown_cell(const json& row) {
    const json& status = at(row, "status");
    if (!status.is_string()) {
        return {};
    }
    const auto& name = status.get_ref<const std::string&>();
    if (name == "kept") {
        return fmt::format("kept ({}/month)", units::dollars(cents_of(at(row, "monthly_cents"))));
    }
    if (name == "failed") {
        return fmt::format("FAILED: {}", text_of(at(row, "error")));
    }
    if (name == "foreign") {
        return "NOT OURS: left in place";
    }
    return name;
}

} // namespace

std::string plan_screen(const json& plan, std::string_view plan_md) {
    const json& alternative = at(plan, "alternative");
    const json& resources = apply::resources::json_read::items_of(at(plan, "resources"));
    const std::string cloud = text_of(at(alternative, "cloud")) == "azure" ? "Azure" : "AWS";
    std::string out = fmt::format(
        "Plan {} (saved to {})\n\nI will create these {} things in {} {}, in this order:\n",
        text_of(at(plan, "install_id")), plan_md, resources.size(), cloud,
        text_of(at(alternative, "region")));
    std::size_t number = 0;
    for (const auto& resource : resources) {
        ++number;
        out += fmt::format("  {}{} {}\n", text::pad_right(std::to_string(number), 3),
                           text::pad_right(label_of(resource), 41),
                           price_text(at(resource, "cost_line")));
    }
    out += fmt::format("Total: {}/month, {}/year.\n",
                       units::dollars(cents_of(at(alternative, "monthly_cents"))),
                       units::dollars(cents_of(at(alternative, "yearly_cents"))));
    if (flag_of(at(alternative, "partial"))) {
        const json& note = at(alternative, "totals_note");
        out += fmt::format("This total is {}\n", note.is_string() ? text_of(note) : "PARTIAL");
    }
    std::string capabilities;
    for (const auto& capability : apply::resources::json_read::items_of(at(plan, "capabilities"))) {
        if (!capability.is_string()) {
            continue;
        }
        if (!capabilities.empty()) {
            capabilities += ", ";
        }
        capabilities += capability.get<std::string>();
    }
    if (!capabilities.empty()) {
        out += fmt::format("Capabilities: {}.\n", capabilities);
    }
    // A json object keeps its keys sorted, so the notes come in key order.
    if (const json& notes = at(plan, "capability_notes"); notes.is_object()) {
        for (const auto& [key, note] : notes.items()) {
            out += fmt::format("Not in this plan: {} \u2014 {}\n", key, text_of(note));
        }
    }
    if (const json& ingress = at(plan, "ingress"); ingress.is_string()) {
        out += ingress.get<std::string>() + "\n";
    }
    // The recorded answers hold a secret only as {"secret": true}, and the line shows that as
    // "(secret)", so no secret value can reach the screen through it.
    if (auto answers = overlay::answers_line(at(at(plan, "needs_resolved"), "overlay_answers"))) {
        out += fmt::format("Overlay {}\n", *answers);
    }
    const json& note = at(at(plan, "credentials"), "note");
    out += fmt::format("Credentials: {}. Nothing is created until you type apply.\n",
                       note.is_string() ? text_of(note) : "not asked yet");
    return out;
}

std::string apply_screen(const json& result) {
    const json& rows = apply::resources::json_read::items_of(at(result, "resources"));
    std::string out;
    std::size_t number = 0;
    std::size_t placed = 0;
    for (const auto& row : rows) {
        ++number;
        std::string name = text_of(at(row, "id"));
        if (const json& provider_id = at(row, "provider_id"); provider_id.is_string()) {
            name += " " + provider_id.get<std::string>();
        }
        const json& status = at(row, "status");
        std::string cell;
        if (in_place(status)) {
            ++placed;
            cell = status.get<std::string>();
        } else {
            cell = fmt::format("FAILED: {}", text_of(at(row, "error")));
        }
        out += fmt::format("  {}/{}  {}{}\n", number, rows.size(), name_cell(name), cell);
    }
    if (placed < rows.size()) {
        const std::string install_id = text_of(at(result, "install_id"));
        const json& resume = at(result, "resume_command");
        out +=
            fmt::format("Stopped. {} of {} created; nothing was removed.\n", placed, rows.size());
        out += fmt::format("  resume:    {}\n",
                           resume.is_string()
                               ? text_of(resume)
                               : fmt::format("dizazuzaviru apply --resume {}", install_id));
        out += fmt::format("  tear down: dizazuzaviru teardown {}\n", install_id);
    }
    return out;
}

std::string teardown_screen(const json& result) {
    const json& rows = apply::resources::json_read::items_of(at(result, "resources"));
    std::string out;
    std::size_t number = 0;
    for (const auto& row : rows) {
        ++number;
        // The name keeps its blank when the record has no provider id, so every name has the
        // same form. A row of what a listing found (a policy's snapshot, a resource no record
        // names) is already named by its kind and provider id: that id is not written twice.
        const std::string id = text_of(at(row, "id"));
        const std::string provider_id = text_of(at(row, "provider_id"));
        const std::string name = !provider_id.empty() && id.ends_with(" " + provider_id)
                                     ? id
                                     : fmt::format("{} {}", id, provider_id);
        out += fmt::format("  {}/{}  {}{}\n", number, rows.size(), name_cell(name),
                           teardown_cell(row));
    }
    if (const json& kept = at(result, "kept_monthly_line"); kept.is_string()) {
        out += fmt::format("  {}\n", kept.get<std::string>());
    }
    out += fmt::format("{} {} resource(s) still carry the install tag.\n",
                       flag_of(at(result, "complete")) ? "Done." : "Stopped.",
                       compact(at(result, "left_under_tag")));
    if (const json& resume = at(result, "resume_command"); resume.is_string()) {
        out += fmt::format("  retry:    {}\n", resume.get<std::string>());
    }
    return out;
}

} // namespace dizazuzaviru::screens
