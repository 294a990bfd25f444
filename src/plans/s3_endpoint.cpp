/*
 * Decides whether a plan creates an S3 gateway endpoint, adopts the one already on its route
 * table, or is refused. read_and_decide asks the provider for an existing endpoint and looks at
 * the members that reading writes, among them the owner and the verdict of policy_allows_all. It
 * stores the outcome under "s3_endpoint" and, for an adoption, also writes an "adopt" object into
 * the resource step. line and render_md only read the stored summary back.
 */
#include "plans/s3_endpoint.hpp"

#include "base/json_text.hpp"
#include "resources/json_read.hpp"
#include "resources/kinds.hpp"
#include "resources/restore.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::s3_endpoint {
namespace {

using nlohmann::json;
using resources::json_read::at;

// A policy's Action and Resource may be one text or a list, so both forms are accepted. "*" and
// ["s3:GetObject", "*"] match; "s3:*" does not.
bool star_or_holds_star(const json& value) {
    if (value == json("*")) {
        return true;
    }
    if (value.is_array()) {
        for (const auto& item : value) {
            if (item == json("*")) {
                return true;
            }
        }
    }
    return false;
}

constexpr std::string_view step_id = "s3-endpoint";
constexpr std::string_view no_owner = "no dizazuzaviru:install tag";

} // namespace

json reading(const std::string& endpoint_id, const std::string& vpc_id,
             const std::string& route_table, const std::string& service_name, resources::Tags tags,
             const std::optional<std::string>& policy) {
    json owner = nullptr;
    // The owner is copied out before the loop below moves the values from `tags`. Without the tag
    // it stays null, which read_and_decide answers with a refusal.
    if (const auto it = tags.find(std::string(resources::install_tag)); it != tags.end()) {
        owner = it->second;
    }
    json tag_object = json::object();
    for (auto& [key, value] : tags) {
        tag_object[key] = std::move(value);
    }
    return json{{"id", endpoint_id},
                {"owner", std::move(owner)},
                {"policy", policy ? json(*policy) : json(nullptr)},
                {"policy_allows_all", policy_allows_all(policy)},
                {"route_table", route_table},
                {"service_name", service_name},
                {"tags", std::move(tag_object)},
                {"vpc_id", vpc_id}};
}

bool policy_allows_all(const std::optional<std::string>& policy) {
    // No policy text is taken as the default policy, which admits everything.
    if (!policy) {
        return true;
    }
    // The false argument turns parse exceptions off, so a malformed policy comes back as a
    // discarded value and counts as not allowing all.
    const json document = json::parse(*policy, nullptr, false);
    if (document.is_discarded()) {
        return false;
    }
    const auto& statement = at(document, "Statement");
    // A policy may hold a single statement object or an array of them; both are brought into one
    // array for the loop below.
    json statements = json::array();
    if (statement.is_array()) {
        statements = statement;
    } else if (statement.is_object()) {
        statements.push_back(statement);
    } else {
        return false;
    }
    // One statement must pass all the tests by itself. An Allow of "*" on one bucket and another
    // of "s3:GetObject" on "*" do not add up to allow-all, and a statement with a Condition does
    // not count.
    for (const auto& s : statements) {
        if (at(s, "Effect") == json("Allow") && star_or_holds_star(at(s, "Action"))
            && star_or_holds_star(at(s, "Resource")) && at(s, "Condition").is_null()) {
            return true;
        }
    }
    return false;
}

// The plan is changed only once the outcome is settled: a refusal leaves it as it was, and so does
// a plan for another provider or one without an s3-endpoint step of its own.
std::expected<void, error::Error> read_and_decide(json& plan, provider::Provider& provider) {
    if (at(plan, "provider") != json("aws")) {
        return {};
    }
    const auto found_list = plan.find("resources");
    if (found_list == plan.end() || !found_list->is_array()) {
        return {};
    }
    auto& list = *found_list;
    // Points into the plan's resource array, so nothing may be added to or removed from that array
    // until "adopt" has been written through it.
    json* endpoint_step = nullptr;
    for (auto& resource : list) {
        // A step that already holds an "adopt" value is passed over, so running this again on an
        // adopted plan does not decide anew.
        if (at(resource, "id") == json(step_id)
            && resources::parse_kind(json_text::text_or(resource, "kind"))
                   == resources::Kind::s3_endpoint
            && at(resource, "adopt").is_null()) {
            endpoint_step = &resource;
            break;
        }
    }
    if (endpoint_step == nullptr) {
        return {};
    }
    const auto& params = at(*endpoint_step, "parameters");
    const std::string service_name = json_text::text_or(params, "service_name");
    // An empty id becomes nullopt, so the provider is never handed an empty VPC id as if it were a
    // real one.
    std::optional<std::string> vpc_id;
    if (const auto v = json_text::text_or(params, "vpc_id"); !v.empty()) {
        vpc_id = v;
    }
    const std::string install_id = json_text::text_or(plan, "install_id");
    // Used in messages only. The search ends at the first bucket step, even if its name is not a
    // text.
    std::string bucket = "(no bucket)";
    for (const auto& resource : list) {
        if (at(resource, "kind") == json("bucket")) {
            if (const auto& name = at(at(resource, "parameters"), "name"); name.is_string()) {
                bucket = name.get<std::string>();
            }
            break;
        }
    }

    json member = {{"service_name", service_name},
                   {"vpc_id", vpc_id ? json(*vpc_id) : json(nullptr)}};
    auto read = provider.s3_gateway_on_route_table(vpc_id, service_name);
    // A failed read refuses nothing: the step keeps no "adopt" value and the status records that
    // the route table's state is unknown.
    if (!read) {
        member["status"] = "not-read";
        member["error"] = read.error().text();
        member["line"] = fmt::format("{}: NOT READ ({})", step_id, read.error().text());
    } else if (!*read) {
        member["status"] = "new";
        member["line"] = fmt::format("{}: NEW (no S3 gateway endpoint for {} on the route table; "
                                     "this install creates its own)",
                                     step_id, bucket);
    } else {
        const json& found = **read;
        const std::string endpoint = json_text::text_or(found, "id", "?");
        const std::string route_table = json_text::text_or(found, "route_table", "?");
        const auto& owner_value = at(found, "owner");
        std::optional<std::string> reason;
        // Ownership is tested before the policy, so an endpoint that fails both is refused for its
        // missing tag.
        if (!owner_value.is_string()) {
            reason = "it carries no dizazuzaviru:install tag, so this engine cannot name its "
                     "owner or adopt it exactly; remove the endpoint, or plan this install into "
                     "another VPC (parameters.vpc_id)";
        } else if (at(found, "policy_allows_all") != json(true)) {
            // A missing or non-boolean verdict also comes here, since only the boolean true
            // passes.
            reason = fmt::format(
                "its policy is not the default allow-all, so this install's bucket {} may be "
                "excluded by it; this engine adopts an endpoint only as it stands; widen the "
                "endpoint's policy to admit the bucket, or plan this install into another VPC "
                "(parameters.vpc_id)",
                bucket);
        }
        if (reason) {
            const std::string owner_text =
                owner_value.is_string() ? owner_value.get<std::string>() : std::string(no_owner);
            return std::unexpected(error::Error::Detail{
                fmt::format("{}: REFUSED {} on {} (owner {})", step_id, endpoint, route_table,
                            owner_value.is_string() ? owner_text
                                                    : fmt::format("none: {}", no_owner)),
                resources::s3_endpoint_refusal_line(route_table, endpoint, owner_text, *reason)});
        }
        // Past the refusal the owner is known to be a string, so this get cannot throw.
        const std::string owner = owner_value.get<std::string>();
        member["endpoint"] = endpoint;
        member["route_table"] = route_table;
        // Replaces the planned VPC id, which may be null, with the one reported for the endpoint
        // found.
        member["vpc_id"] = at(found, "vpc_id");
        member["owner"] = owner;
        member["status"] = "adopted";
        member["line"] =
            fmt::format("{}: ADOPTED {} (owner {}) on {}", step_id, endpoint, owner, route_table);
        (*endpoint_step)["adopt"] = json{
            {"from_install", owner},
            {"note", fmt::format("one S3 gateway route per VPC route table: {} uses {}'s endpoint "
                                 "as it stands; probed by id, never re-tagged, never deleted by "
                                 "this install",
                                 install_id, owner)},
            {"owner_tag", fmt::format("{}={}", resources::install_tag, owner)},
            {"provider_id", endpoint},
            {"route_table", route_table},
            {"service_name", service_name},
            {"shared", true}};
    }
    // Reached by the not-read, new and adopted outcomes alike, so each of them leaves a summary
    // line in the plan.
    plan["s3_endpoint"] = std::move(member);
    return {};
}

// nullopt when the plan holds no decision, in which case render_md adds no section.
std::optional<std::string> line(const json& plan) {
    const auto& l = at(at(plan, "s3_endpoint"), "line");
    if (!l.is_string()) {
        return std::nullopt;
    }
    return l.get<std::string>();
}

std::string render_md(const json& plan) {
    const auto summary = line(plan);
    if (!summary) {
        return {};
    }
    return fmt::format("\nS3 gateway endpoint on the install's route table, read before this plan "
                       "was written (one S3 gateway route per VPC route table; an adopted endpoint "
                       "is another install's, used as it stands and left standing at "
                       "teardown):\n\n- `{}`\n",
                       *summary);
}

} // namespace dizazuzaviru::apply::s3_endpoint
