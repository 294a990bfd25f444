// The IAM side of create: the machine's role with its one inline policy, the instance profile
// that carries it, and the snapshot policy with the DLM role it acts under.

#include "aws/aws_request.hpp"
#include "aws/aws_xml.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/texts.hpp"
#include "provider/params.hpp"
#include "provider/poll.hpp"
#include "provider/standing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using nlohmann::json;
using resources::Kind;

constexpr std::string_view dlm_role = "AWSDataLifecycleManagerDefaultRole";
constexpr std::string_view dlm_role_path = "/service-role/";
constexpr std::string_view dlm_role_description =
    "Default service role for Amazon Data Lifecycle Manager (created by dizazuzaviru)";
constexpr std::string_view dlm_managed_policy =
    "arn:aws:iam::aws:policy/service-role/AWSDataLifecycleManagerServiceRole";
// A policy refused for a role not yet usable is sent again every 5 s, 12 times in all.
constexpr provider::Pace policy_retries{.interval = std::chrono::seconds{5}, .readings = 12};

constexpr const char* ssm_actions[] = {
    "ssm:DescribeAssociation",
    "ssm:GetDocument",
    "ssm:DescribeDocument",
    "ssm:ListAssociations",
    "ssm:ListInstanceAssociations",
    "ssm:UpdateAssociationStatus",
    "ssm:UpdateInstanceAssociationStatus",
    "ssm:UpdateInstanceInformation",
    "ssmmessages:CreateControlChannel",
    "ssmmessages:CreateDataChannel",
    "ssmmessages:OpenControlChannel",
    "ssmmessages:OpenDataChannel",
    "ec2messages:AcknowledgeMessage",
    "ec2messages:GetMessages",
    "ec2messages:SendReply",
};

// The trust policy of a role a service assumes, as one compact text in its fixed key order.
std::string trust_policy(std::string_view service) {
    nlohmann::ordered_json statement;
    statement["Effect"] = "Allow";
    statement["Principal"] = {{"Service", service}};
    statement["Action"] = "sts:AssumeRole";
    nlohmann::ordered_json doc;
    doc["Version"] = "2012-10-17";
    doc["Statement"] = nlohmann::ordered_json::array({statement});
    return doc.dump();
}

// Compact JSON; a text that is not UTF-8 is written with replacement characters rather than
// failing, and IAM judges what it gets.
std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bucket_arn(std::string_view bucket) {
    return fmt::format("arn:aws:s3:::{}", bucket);
}
std::string objects_arn(std::string_view bucket) {
    return fmt::format("arn:aws:s3:::{}/*", bucket);
}

json statement(json actions, std::string resource) {
    return json{{"Action", std::move(actions)}, {"Effect", "Allow"}, {"Resource", resource}};
}

std::vector<std::string> texts_of(const json& list) {
    std::vector<std::string> out;
    if (list.is_array()) {
        for (const auto& entry : list) {
            if (entry.is_string()) {
                out.push_back(entry.get<std::string>());
            }
        }
    }
    return out;
}

} // namespace

json one_bucket_policy(const json& params) {
    const auto own = texts_of(list_param(params, "actions"));
    const auto bucket = text_param(params, "bucket");
    json statements = json::array();
    json object_actions = json::array();
    for (const auto& action : own) {
        if (action != "s3:ListBucket") {
            object_actions.push_back(action);
        }
    }
    statements.push_back(statement(std::move(object_actions), objects_arn(bucket)));
    statements.push_back(
        statement(json::array({"s3:ListBucket", "s3:GetBucketLocation"}), bucket_arn(bucket)));
    for (const auto& grant : list_param(params, "overlay_grants")) {
        const auto grant_bucket = text_param(grant, "bucket");
        json granted = json::array();
        bool lists = false;
        for (const auto& action : texts_of(list_param(grant, "actions"))) {
            if (std::find(own.begin(), own.end(), action) == own.end()) {
                continue;
            }
            if (action == "s3:ListBucket") {
                lists = true;
            } else {
                granted.push_back(action);
            }
        }
        if (!granted.empty()) {
            statements.push_back(statement(std::move(granted), objects_arn(grant_bucket)));
        }
        if (lists) {
            statements.push_back(
                statement(json::array({"s3:ListBucket"}), bucket_arn(grant_bucket)));
        }
    }
    for (const auto& read : list_param(params, "read_buckets")) {
        if (!read.is_string() || read.get<std::string>().empty()) {
            continue;
        }
        const auto name = read.get<std::string>();
        statements.push_back(
            statement(json::array({"s3:GetObject", "s3:GetObjectVersion"}), objects_arn(name)));
        statements.push_back(statement(
            json::array({"s3:ListBucket", "s3:ListBucketVersions", "s3:GetBucketLocation"}),
            bucket_arn(name)));
    }
    if (text_param(params, "command_channel") == "ssm") {
        json actions = json::array();
        for (const auto* action : ssm_actions) {
            actions.push_back(action);
        }
        statements.push_back(statement(std::move(actions), "*"));
    }
    return json{{"Statement", std::move(statements)}, {"Version", "2012-10-17"}};
}

Result<std::string> LiveAws::create_iam(Kind kind, const json& params, const std::string&,
                                        const resources::Tags& tags) {
    const auto name = text_param(params, "name");
    if (kind == Kind::iam_role) {
        aws_request::Params create{{"RoleName", name},
                                   {"Path", text_param(params, "path")},
                                   {"AssumeRolePolicyDocument", trust_policy("ec2.amazonaws.com")},
                                   {"Description", text_param(params, "description")}};
        append_iam_tags(create, tags);
        if (auto made = query_call(clients_.iam, "CreateRole", create); !made) {
            if (!said(made.error(), "EntityAlreadyExists")) {
                return std::unexpected(call_err(kind, "CreateRole")(made.error()));
            }
            if (auto own = claim_standing_iam(kind, name, tags, made.error()); !own) {
                return std::unexpected(std::move(own.error()));
            }
        }
        if (auto put = put_role_policy(name, params); !put) {
            return std::unexpected(std::move(put.error()));
        }
        return name;
    }

    aws_request::Params create{{"InstanceProfileName", name}, {"Path", text_param(params, "path")}};
    append_iam_tags(create, tags);
    if (auto made = query_call(clients_.iam, "CreateInstanceProfile", create); !made) {
        if (!said(made.error(), "EntityAlreadyExists")) {
            return std::unexpected(call_err(kind, "CreateInstanceProfile")(made.error()));
        }
        if (auto own = claim_standing_iam(kind, name, tags, made.error()); !own) {
            return std::unexpected(std::move(own.error()));
        }
    }
    if (auto added = add_profile_role(name, params); !added) {
        return std::unexpected(std::move(added.error()));
    }
    return name;
}

// IAM names are the account's, whatever their path, so a role or profile of the planned name
// may stand that the step's look-up by token never saw: the operator's own, or another
// installation's. It is this step's only when it carries the step's tags, as what an earlier
// create of the step made does (its reply lost, the create sent again); anything else is left
// exactly as it stands, nothing written into it, and the step fails naming it.
Result<void> LiveAws::claim_standing_iam(Kind kind, const std::string& name,
                                         const resources::Tags& tags,
                                         const aws_error::Failure& refusal) {
    const bool role = kind == Kind::iam_role;
    const std::string operation = role ? "CreateRole" : "CreateInstanceProfile";
    auto standing = role ? role_found(name) : profile_found(name);
    if (!standing) {
        return std::unexpected(std::move(standing.error()));
    }
    if (!*standing) {
        // Gone again since IAM refused the create: the refusal stands, and the next run makes it.
        return std::unexpected(call_err(kind, operation)(refusal));
    }
    if (provider::carries_step_tags(kind, (*standing)->tags, tags)) {
        return {};
    }
    return std::unexpected(provider::call_error(
        operation, kind,
        provider::not_the_steps(fmt::format("{} {}", role ? "role" : "instance profile", name),
                                (*standing)->tags, tags)));
}

// The role's one inline policy, put whole: putting it again replaces it with the same text.
Result<void> LiveAws::put_role_policy(const std::string& name, const json& params) {
    const bool given =
        params.is_object() && params.contains("policy") && params["policy"].is_object();
    const auto document = given ? compact(params["policy"]) : compact(one_bucket_policy(params));
    if (auto put = query_call(
            clients_.iam, "PutRolePolicy",
            {{"RoleName", name},
             {"PolicyName", std::string(given ? estate_policy_name : bucket_policy_name)},
             {"PolicyDocument", document}});
        !put) {
        return std::unexpected(call_err(Kind::iam_role, "PutRolePolicy")(put.error()));
    }
    return {};
}

// The profile's role, added once: a profile that already carries it is done.
Result<void> LiveAws::add_profile_role(const std::string& name, const json& params) {
    constexpr Kind kind = Kind::instance_profile;
    const auto role = text_param(params, "role_name");
    auto added = query_call(clients_.iam, "AddRoleToInstanceProfile",
                            {{"InstanceProfileName", name}, {"RoleName", role}});
    if (added) {
        return {};
    }
    if (!said(added.error(), "LimitExceeded")) {
        return std::unexpected(call_err(kind, "AddRoleToInstanceProfile")(added.error()));
    }
    // A profile holds one role: LimitExceeded is this step's success only when that role is
    // this step's own; a profile that carries another role would give the machine its rights.
    auto profile = query_call(clients_.iam, "GetInstanceProfile", {{"InstanceProfileName", name}});
    if (!profile) {
        return std::unexpected(call_err(kind, "GetInstanceProfile")(profile.error()));
    }
    std::vector<std::string> carried;
    for (const auto& member :
         aws_xml::all(profile->document_element(),
                      "GetInstanceProfileResult/InstanceProfile/Roles/member")) {
        carried.push_back(aws_xml::text(member, "RoleName"));
    }
    if (std::find(carried.begin(), carried.end(), role) != carried.end()) {
        return {};
    }
    return std::unexpected(provider::call_error(
        "AddRoleToInstanceProfile", kind,
        fmt::format("instance profile {} already carries role {}, not {}; nothing was changed ({})",
                    name, carried.empty() ? std::string("(none)") : carried.front(), role,
                    text(added.error()))));
}

Result<void> LiveAws::attach_dlm_policy() {
    if (auto attached = query_call(
            clients_.iam, "AttachRolePolicy",
            {{"RoleName", std::string(dlm_role)}, {"PolicyArn", std::string(dlm_managed_policy)}});
        !attached) {
        return std::unexpected(
            call_err(Kind::snapshot_policy, "AttachRolePolicy")(attached.error()));
    }
    return {};
}

Result<bool> LiveAws::ensure_dlm_policy() {
    // Every page: the policy may stand on any of them, and a page left unread would have the
    // tool attach what stands already.
    auto listed = iam_pages("ListAttachedRolePolicies", {{"RoleName", std::string(dlm_role)}});
    if (!listed) {
        return std::unexpected(
            call_err(Kind::snapshot_policy, "ListAttachedRolePolicies")(listed.error()));
    }
    for (const auto& page : *listed) {
        for (const auto& member :
             aws_xml::all(page.document_element(),
                          "ListAttachedRolePoliciesResult/AttachedPolicies/member")) {
            if (aws_xml::text(member, "PolicyArn") == dlm_managed_policy) {
                return false;
            }
        }
    }
    if (auto attached = attach_dlm_policy(); !attached) {
        return std::unexpected(std::move(attached.error()));
    }
    return true;
}

Result<std::string> LiveAws::create_snapshot_policy(const json& params, const std::string&,
                                                    const resources::Tags& tags) {
    auto role = text_param(params, "execution_role_arn");
    bool newly_made = false;
    // The default role as it stands: its ARN, and its managed policy attached when this tool
    // made it and it lacks one (a run that made it may have stopped before the attachment);
    // without the policy DLM cannot act under it. Whether the attachment was made now.
    const auto standing_role = [&]() -> Result<std::optional<bool>> {
        auto found = query_call(clients_.iam, "GetRole", {{"RoleName", std::string(dlm_role)}});
        if (!found) {
            if (said(found.error(), "NoSuchEntity")) {
                return std::nullopt;
            }
            return std::unexpected(call_err(Kind::snapshot_policy, "GetRole")(found.error()));
        }
        const auto arn = aws_xml::at(found->document_element(), "GetRoleResult/Role");
        if (!arn) {
            return std::unexpected(unavailable("GetRole returned no role"));
        }
        role = aws_xml::text(arn, "Arn");
        if (aws_xml::text(arn, "Description") != dlm_role_description) {
            return false;
        }
        auto attached = ensure_dlm_policy();
        if (!attached) {
            return std::unexpected(std::move(attached.error()));
        }
        return *attached;
    };
    if (role.empty()) {
        auto standing = standing_role();
        if (!standing) {
            return std::unexpected(std::move(standing.error()));
        }
        if (*standing) {
            newly_made = **standing;
        } else {
            auto made = query_call(clients_.iam, "CreateRole",
                                   {{"RoleName", std::string(dlm_role)},
                                    {"Path", std::string(dlm_role_path)},
                                    {"AssumeRolePolicyDocument", trust_policy("dlm.amazonaws.com")},
                                    {"Description", std::string(dlm_role_description)}});
            if (made) {
                const auto made_role =
                    aws_xml::at(made->document_element(), "CreateRoleResult/Role");
                if (!made_role) {
                    return std::unexpected(unavailable("CreateRole returned no role"));
                }
                role = aws_xml::text(made_role, "Arn");
                if (auto attached = attach_dlm_policy(); !attached) {
                    return std::unexpected(std::move(attached.error()));
                }
            } else if (said(made.error(), "EntityAlreadyExists")) {
                // The role stands though this request was refused for it: a request whose reply
                // was lost, and which went out again, made it (or a run beside this one did). It
                // is taken as it stands, and its policy attachment follows.
                auto again = standing_role();
                if (!again) {
                    return std::unexpected(std::move(again.error()));
                }
                if (!*again) {
                    return std::unexpected(
                        call_err(Kind::snapshot_policy, "CreateRole")(made.error()));
                }
            } else {
                return std::unexpected(call_err(Kind::snapshot_policy, "CreateRole")(made.error()));
            }
            // Made a moment ago: DLM may not take it yet.
            newly_made = true;
        }
    }

    const json target =
        params.is_object() && params.contains("target_tag") ? params["target_tag"] : json();
    auto int32_param = [&params](std::string_view key, std::int32_t fallback) {
        const auto value = whole_param(params, key);
        return value ? static_cast<std::int32_t>(*value) : fallback;
    };
    json tag_map = json::object();
    for (const auto& [key, value] : tags) {
        tag_map[key] = value;
    }
    const json body = {
        {"ExecutionRoleArn", role},
        {"Description", text_param(params, "description")},
        {"State", "ENABLED"},
        {"PolicyDetails",
         {{"ResourceTypes", json::array({"VOLUME"})},
          {"TargetTags", json::array({{{"Key", text_param(target, "key")},
                                       {"Value", text_param(target, "value")}}})},
          {"Schedules",
           json::array(
               {{{"Name", "daily"},
                 {"CopyTags", true},
                 {"CreateRule",
                  {{"Interval", int32_param("interval_hours", 24)}, {"IntervalUnit", "HOURS"}}},
                 {"RetainRule", {{"Count", int32_param("retain_count", 7)}}}}})}}},
        {"Tags", tag_map},
    };
    const auto text_body = compact(body);
    // The refusal of the last attempt is the failure when the role never becomes usable.
    std::optional<ProviderError> refused;
    return provider::poll<std::string>(
        clock_, policy_retries,
        [&]() -> provider::Reading<std::string> {
            auto reply =
                call(clients_.dlm, "CreateLifecyclePolicy",
                     aws_request::rest("POST", "/policies", "", text_body, "application/json"));
            if (!reply) {
                auto failure =
                    call_err(Kind::snapshot_policy, "CreateLifecyclePolicy")(reply.error());
                // A role made a moment ago takes a while to be usable by DLM, which says so
                // with InvalidRequest; a role that stood before gets no second try.
                if (newly_made
                    && (said(reply.error(), "InvalidRequestException")
                        || said(reply.error(), "InvalidRequest"))) {
                    refused = std::move(failure);
                    return provider::not_yet;
                }
                return std::unexpected(std::move(failure));
            }
            const auto id = reply->json ? text_param(*reply->json, "PolicyId") : std::string();
            if (id.empty()) {
                return std::unexpected(unavailable("CreateLifecyclePolicy returned no id"));
            }
            return id;
        },
        [&] { return std::move(*refused); });
}

} // namespace dizazuzaviru::apply::live_aws
