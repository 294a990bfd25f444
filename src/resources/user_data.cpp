#include "resources/user_data.hpp"

#include "resources/overlay_block.hpp"
#include "resources/user_data_template.hpp"
#include "resources/userdata_box.hpp"
#include "resources/userdata_estate.hpp"

#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::resources {
namespace {

bool is_box(std::string_view name) {
    return name == box_a_user_data || name == box_b_user_data;
}

nlohmann::json vars_of(const nlohmann::json& params) {
    if (params.is_object() && params.contains("user_data_vars")) {
        return params["user_data_vars"];
    }
    return nlohmann::json::object();
}

} // namespace

std::optional<std::string> engine_user_data(const nlohmann::json& params, bool azure) {
    const auto name = string_var(params, "user_data");
    auto vars = vars_of(params);
    if (is_box(name)) {
        if (azure && vars.is_object() && vars.contains("account") && vars["account"].is_string()) {
            const auto account = vars["account"].get<std::string>();
            vars["account"] = account.substr(account.rfind('/') + 1);
        }
        return render_user_data(vars);
    }
    if (azure) {
        return std::nullopt;
    }
    if (name == estate_directory_user_data || name == estate_member_user_data) {
        return render_estate_user_data(name, vars);
    }
    if (name == pageserver_user_data) {
        return render_pageserver_user_data(vars);
    }
    if (name == safekeeper_user_data) {
        return render_safekeeper_user_data(vars);
    }
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string>
machine_user_data(const nlohmann::json& params, const Secrets& secrets, bool azure) {
    Secrets machine_secrets = secrets;
    if (is_box(string_var(params, "user_data"))) {
        const auto legacy = string_var(vars_of(params), "pg_password");
        if (!legacy.empty() && !machine_secrets.contains("pg_password")) {
            machine_secrets.emplace("pg_password", legacy);
        }
    }
    auto with_secrets = user_data_with_secrets(engine_user_data(params, azure), machine_secrets);
    if (!with_secrets) {
        return std::unexpected(with_secrets.error());
    }
    std::optional<std::string> append;
    if (params.is_object() && params.contains("user_data_append")
        && params["user_data_append"].is_string()) {
        append = params["user_data_append"].get<std::string>();
    }
    auto whole = user_data_with_overlay_append(*std::move(with_secrets), append);
    if (whole) {
        if (auto refused = check_user_data_size(azure ? "VirtualMachines.PUT" : "RunInstances",
                                                azure, *whole)) {
            return std::unexpected(*std::move(refused));
        }
    }
    return whole;
}

} // namespace dizazuzaviru::apply::resources
