#include "upgrade/scripts.hpp"

#include "base/digest.hpp"
#include "base/text.hpp"
#include "resources/user_data_template.hpp"
#include "resources/userdata_box.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::upgrade {

using nlohmann::json;

namespace {

// The output's lines from the last to the first, a "\r" before a line end dropped.
std::vector<std::string_view> lines_last_first(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        const auto end = output.find('\n');
        auto line = output.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        output.remove_prefix(end + 1);
    }
    return {lines.rbegin(), lines.rend()};
}

} // namespace

std::optional<std::string> script_for(std::string_view step_id) {
    const StepRow* row = step_row(step_id);
    if (row == nullptr || row->on != Place::vm) {
        return std::nullopt;
    }
    auto text = resources::fill_script("upgrade", fmt::format("{}.sh", step_id),
                                       {{"UNIT", std::string(resources::box_unit)},
                                        {"SYNC", std::string(resources::box_sync_unit)},
                                        {"TIMER", std::string(resources::box_sync_timer)}});
    // The scripts ship inside the program; one that does not fill is a defect of the build, and
    // the box is sent a script that fails at once saying so.
    if (!text) {
        return resources::failing_script(text.error());
    }
    return *std::move(text);
}

json vm_params(const Checked& checked, const StepRow& step, std::string_view script,
               const std::vector<std::string>& args) {
    json params = json::object();
    params["answers"] = json::object();
    params["args"] = args;
    params["channel"] = "ssm";
    params["idempotency_key"] = fmt::format("upgrade-{}-{}", checked.target.version, step.id);
    params["install_id"] = checked.install_id;
    params["instance"] = checked.instance;
    params["overlay"] = fmt::format("upgrade/{}", step.id);
    params["overlay_name"] = "upgrade";
    params["script"] = std::string(script);
    params["script_sha256"] = digest::sha256_hex(script);
    params["secret_args"] = json::array();
    params["timeout_seconds"] = step.timeout_seconds;
    return params;
}

std::optional<std::string> printed(std::string_view output, std::string_view key) {
    for (const auto line : lines_last_first(output)) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return std::string(text::trim(line.substr(key.size() + 1)));
        }
    }
    return std::nullopt;
}

std::optional<std::string> last_line(std::string_view output) {
    for (const auto line : lines_last_first(output)) {
        if (const auto trimmed = text::trim(line); !trimmed.empty()) {
            return std::string(trimmed);
        }
    }
    return std::nullopt;
}

} // namespace dizazuzaviru::apply::upgrade
