#include "apply/s3_endpoint.hpp"

#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::s3_endpoint {
namespace {

using nlohmann::json;

bool star_or_holds_star(const json& statement, const char* key) {
    const auto it = statement.find(key);
    if (it == statement.end()) {
        return false;
    }
    if (it->is_string()) {
        return it->get<std::string>() == "*";
    }
    if (it->is_array()) {
        for (const auto& entry : *it) {
            if (entry.is_string() && entry.get<std::string>() == "*") {
                return true;
            }
        }
    }
    return false;
}

bool allows_all(const json& statement) {
    if (!statement.is_object()) {
        return false;
    }
    const auto effect = statement.find("Effect");
    if (effect == statement.end() || !effect->is_string()
        || effect->get<std::string>() != "Allow") {
        return false;
    }
    const auto condition = statement.find("Condition");
    if (condition != statement.end() && !condition->is_null()) {
        return false;
    }
    return star_or_holds_star(statement, "Action") && star_or_holds_star(statement, "Resource");
}

} // namespace

bool policy_allows_all(const std::optional<std::string>& policy) {
    if (!policy) {
        return true;
    }
    const auto doc = json::parse(*policy, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return false;
    }
    const auto statements = doc.find("Statement");
    if (statements == doc.end()) {
        return false;
    }
    if (statements->is_object()) {
        return allows_all(*statements);
    }
    if (!statements->is_array()) {
        return false;
    }
    for (const auto& statement : *statements) {
        if (allows_all(statement)) {
            return true;
        }
    }
    return false;
}

json reading(const std::string& id, const std::string& vpc_id, const std::string& route_table,
             const std::string& service_name, resources::Tags tags,
             const std::optional<std::string>& policy) {
    json out = json::object();
    out["id"] = id;
    const auto owner = tags.find(std::string(resources::install_tag));
    out["owner"] = owner == tags.end() ? json(nullptr) : json(owner->second);
    out["policy"] = policy ? json(*policy) : json(nullptr);
    out["policy_allows_all"] = policy_allows_all(policy);
    out["route_table"] = route_table;
    out["service_name"] = service_name;
    out["tags"] = json(std::move(tags));
    out["vpc_id"] = vpc_id;
    return out;
}

} // namespace dizazuzaviru::apply::s3_endpoint
