#include "resources/user_data.hpp"

#include "resources/overlay_block.hpp"
#include "resources/user_data_template.hpp"
#include "resources/userdata_box.hpp"
#include "resources/userdata_estate.hpp"

#include <algorithm>
#include <fmt/format.h>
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

namespace {

// The secrets one machine gets: the run's, and a box's password from a plan stored earlier.
Secrets secrets_for(const nlohmann::json& params, const Secrets& secrets) {
    Secrets machine_secrets = secrets;
    if (is_box(string_var(params, "user_data"))) {
        const auto legacy = string_var(vars_of(params), "pg_password");
        if (!legacy.empty() && !machine_secrets.contains("pg_password")) {
            machine_secrets.emplace("pg_password", legacy);
        }
    }
    return machine_secrets;
}

std::optional<std::string> append_of(const nlohmann::json& params) {
    if (params.is_object() && params.contains("user_data_append")
        && params["user_data_append"].is_string()) {
        return params["user_data_append"].get<std::string>();
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> user_data_too_large(std::string_view step_id,
                                               const nlohmann::json& params, const Secrets& secrets,
                                               bool azure) {
    const auto engine = engine_user_data(params, azure);
    auto with_secrets = user_data_with_secrets(engine, secrets_for(params, secrets));
    if (!with_secrets) {
        return std::nullopt;
    }
    const std::size_t before_overlay = with_secrets->value_or("").size();
    const auto whole = user_data_with_overlay_append(*std::move(with_secrets), append_of(params));
    const std::size_t limit = azure ? 65536 : 16384;
    if (!whole || whole->size() <= limit) {
        return std::nullopt;
    }
    const std::size_t engine_bytes = engine ? engine->size() : 0;
    const std::size_t secret_bytes = before_overlay - std::min(before_overlay, engine_bytes);
    return fmt::format(
        "step {}: the VM's user data with this run's secrets is {} bytes, {} more than the {} "
        "bytes {} takes (the engine's own block {} bytes, the secrets {} bytes, the overlay's "
        "user_data_append block {} bytes); nothing was created; shorten the overlay's "
        "user_data_append (fetch a script from a place the VM reaches instead of inlining it) or "
        "hand in shorter secrets",
        step_id, whole->size(), whole->size() - limit, limit, azure ? "Azure customData" : "EC2",
        engine_bytes, secret_bytes, whole->size() - before_overlay);
}

std::expected<std::optional<std::string>, std::string>
machine_user_data(const nlohmann::json& params, const Secrets& secrets, bool azure) {
    auto with_secrets =
        user_data_with_secrets(engine_user_data(params, azure), secrets_for(params, secrets));
    if (!with_secrets) {
        return std::unexpected(with_secrets.error());
    }
    auto whole = user_data_with_overlay_append(*std::move(with_secrets), append_of(params));
    if (whole) {
        if (auto refused = check_user_data_size(azure ? "VirtualMachines.PUT" : "RunInstances",
                                                azure, *whole)) {
            return std::unexpected(*std::move(refused));
        }
    }
    return whole;
}

std::vector<std::string> machine_secret_names(const std::vector<Step>& steps) {
    std::vector<std::string> names;
    for (const auto& s : steps) {
        const auto vars = s.params.is_object() ? s.params.find("user_data_vars") : s.params.end();
        if (vars == s.params.end() || !vars->is_object()) {
            continue;
        }
        const auto name = vars->find("password_secret");
        if (name != vars->end() && name->is_string()
            && std::find(names.begin(), names.end(), name->get<std::string>()) == names.end()) {
            names.push_back(name->get<std::string>());
        }
    }
    return names;
}

std::vector<std::string> optional_machine_secret_names(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        const auto role = s.params.is_object() ? s.params.find("user_data") : s.params.end();
        if (role != s.params.end() && role->is_string()
            && (*role == box_a_user_data || *role == box_b_user_data)) {
            return {std::string(box_password_secret)};
        }
    }
    return {};
}

} // namespace dizazuzaviru::apply::resources
