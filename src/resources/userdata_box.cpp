/*
 * Turns a step's variables into the first-boot script of a box: the shape is decided first, the
 * marker values are gathered in one list, and fill_template sets them, shell-quoted, into the
 * embedded template.
 */
#include "resources/userdata_box.hpp"

#include "resources/user_data_template.hpp"

#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources {

std::string render_user_data(const nlohmann::json& vars) {
    const char shape = string_var(vars, "bucket").empty() ? 'a' : 'b';
    // The order counts: a value that holds a later marker, such as a version of "@@URL@@", gets
    // the url's text in its place before it is quoted.
    const std::vector<TemplateValue> values = {
        {"SHAPE", std::string(1, shape)},
        {"VERSION", string_var(vars, "version")},
        {"URL", string_var(vars, "url")},
        {"SHA256", string_var(vars, "sha256")},
        {"CLOUD", string_var(vars, "cloud")},
        {"BUCKET", string_var(vars, "bucket")},
        {"PREFIX", string_var(vars, "prefix")},
        {"REGION", string_var(vars, "region")},
        {"ACCOUNT", string_var(vars, "account")},
        {"LAKE_BUCKET", string_var(vars, "lake_bucket")},
        {"RESTORE", true_var(vars, "restore") ? "1" : "0"},
        {"LAKE_IN_BUCKET", true_var(vars, "lake_in_bucket") ? "1" : "0"},
        {"UNIT", std::string(box_unit)},
        {"SYNC", std::string(box_sync_unit)},
        {"TICK", std::string(box_sync_tick_unit)},
        {"TIMER", std::string(box_sync_timer)},
    };
    auto text = fill_template("box.sh.tmpl", shape, values, {});
    if (!text) {
        return failing_script(text.error());
    }
    return *std::move(text);
}

} // namespace dizazuzaviru::apply::resources
