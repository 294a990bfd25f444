/*
 * Renders the first-boot scripts of the estate's hosts. The public functions gather their marker
 * values from the step's variables and hand them to one shared helper, which fills the named
 * template and turns a refusal into a script that reports it, so a caller gets text back in either
 * case. A missing variable is not refused here: it becomes an empty text and the script is
 * rendered all the same.
 */
#include "resources/userdata_estate.hpp"

#include "base/embedded.hpp"
#include "resources/secrets.hpp"
#include "resources/user_data_template.hpp"

#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources {
namespace {

std::string rendered(std::string_view name, const std::vector<TemplateValue>& values,
                     const std::vector<TemplateBlock>& blocks = {}) {
    // Without a shape letter the line tags " #@a" and " #@b" are not interpreted, so these
    // templates cannot choose lines by them.
    auto text = fill_template(name, std::nullopt, values, blocks);
    if (!text) {
        return failing_script(text.error());
    }
    return *std::move(text);
}

// The secret file the estate's directory password is read from.
std::string password_secret(const nlohmann::json& vars) {
    // The fallback looks at the result of secret_file_name and not at the raw variable, so a value
    // that yields an empty name gets the default as well.
    const auto named = secret_file_name(json_var(vars, "password_secret"));
    return named.empty() ? std::string(default_directory_password_secret) : named;
}

} // namespace

std::string render_estate_user_data(std::string_view name, const nlohmann::json& vars) {
    // "port" wins over "directory_port": with 5433 and 5432 the script gets 5433. The second key
    // is read only when the first is missing, null or the empty text; a numeric 0 reads as "0" and
    // is kept.
    auto port = json_var(vars, "port");
    if (port.empty()) {
        port = json_var(vars, "directory_port");
    }
    if (name == estate_directory_user_data) {
        return rendered("estate-directory.sh.tmpl", {{"ESTATE", json_var(vars, "estate")},
                                                     {"DIRECTORY_PORT", port},
                                                     {"PASSWORD_SECRET", password_secret(vars)}});
    }
    const bool with_tail = true_var(vars, "tail");
    const std::string tail =
        with_tail ? std::string(embedded::find("userdata/estate-tail.sh").value_or("")) : "";
    // The tail's unit goes in as a block, so its lines are placed unquoted, and before the value
    // markers are replaced. Markers inside the unit are therefore filled from this same list, and
    // each one needs an entry here or the template is refused.
    return rendered(
        "estate-member.sh.tmpl",
        {
            {"VERSION", json_var(vars, "version")},
            {"URL", json_var(vars, "url")},
            {"SHA256", json_var(vars, "sha256")},
            {"BINARY_URL", json_var(vars, "binary_url")},
            {"BINARY_SHA256", json_var(vars, "binary_sha256")},
            {"ESTATE", json_var(vars, "estate")},
            {"MEMBER", json_var(vars, "member")},
            {"API_PORT", json_var(vars, "api_port")},
            {"LEASE_TERM_MS", json_var(vars, "lease_term_ms")},
            {"DIRECTORY", json_var(vars, "directory")},
            {"POOLED_PORT", json_var(vars, "pooled_port")},
            {"REGION", json_var(vars, "region")},
            {"DIRECTORY_PORT", port},
            // The tail's own values stand with the member's; they are empty without a tail.
            {"TAIL_BINARY_URL", with_tail ? json_var(vars, "tail_binary_url") : ""},
            {"TAIL_BINARY_SHA256", with_tail ? json_var(vars, "tail_binary_sha256") : ""},
            {"TAIL_LAKE_PLANE_ENV", "/etc/zizizoz/tail.env"},
            {"PASSWORD_SECRET", password_secret(vars)},
        },
        {{"TAIL_UNIT", tail}});
}

std::string render_pageserver_user_data(const nlohmann::json& vars) {
    return rendered("pageserver.sh.tmpl", {
                                              {"VERSION", json_var(vars, "version")},
                                              {"URL", json_var(vars, "url")},
                                              {"SHA256", json_var(vars, "sha256")},
                                              {"BUCKET", json_var(vars, "bucket")},
                                              {"PREFIX", json_var(vars, "prefix")},
                                              {"REGION", json_var(vars, "region")},
                                          });
}

// The id may be a number or a text: 3 and "3" both reach the script as the quoted word '3'.
std::string render_safekeeper_user_data(const nlohmann::json& vars) {
    return rendered("safekeeper.sh.tmpl", {
                                              {"VERSION", json_var(vars, "version")},
                                              {"URL", json_var(vars, "url")},
                                              {"SHA256", json_var(vars, "sha256")},
                                              {"ID", json_var(vars, "id")},
                                              {"ZONE", json_var(vars, "zone")},
                                              {"REGION", json_var(vars, "region")},
                                              {"REMOTE", json_var(vars, "remote")},
                                          });
}

} // namespace dizazuzaviru::apply::resources
