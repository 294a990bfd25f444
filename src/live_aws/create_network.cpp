// The network side of create: the default VPC and main route table lookups, security groups, and
// the S3 gateway endpoint on the main route table (made, or read at plan time).

#include "aws/aws_xml.hpp"
#include "base/text.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/ownership.hpp"
#include "plans/s3_endpoint.hpp"
#include "provider/params.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::string_view no_default_vpc =
    "the account has no default VPC in this region; set parameters.vpc_id in the plan";

// The name a security group step asks for: its stem, "-" and the last 8 characters of the client
// token, so two steps never ask for one name and a repeated create asks for the same one.
std::string group_name(std::string_view stem, std::string_view client_token) {
    const auto tail =
        client_token.size() > 8 ? client_token.substr(client_token.size() - 8) : client_token;
    return fmt::format("{}-{}", stem, tail);
}

// The ingress rules of a security group step, each as the request parameters of one
// permission without its "IpPermissions.<n>." prefix.
std::vector<aws_request::Params> ingress_rules(const nlohmann::json& params,
                                               const std::string& group) {
    std::vector<aws_request::Params> out;
    for (const auto& rule : list_param(params, "ingress")) {
        const auto port = std::to_string(static_cast<std::int32_t>(whole_param_or(rule, "port")));
        aws_request::Params one{
            {"IpProtocol", text_param(rule, "protocol")},
            {"FromPort", port},
            {"ToPort", port},
        };
        const bool by_group =
            rule.is_object() && rule.contains("source_group") && rule["source_group"].is_string();
        if (by_group) {
            const auto source = rule["source_group"].get<std::string>();
            one.emplace_back("Groups.1.GroupId", source == "self" ? group : source);
            one.emplace_back("Groups.1.Description", text_param(rule, "name"));
        } else {
            one.emplace_back("IpRanges.1.CidrIp", text_param(rule, "cidr"));
            one.emplace_back("IpRanges.1.Description", text_param(rule, "name"));
        }
        out.push_back(std::move(one));
    }
    return out;
}

aws_request::Params authorize_params(const std::string& group,
                                     const std::vector<aws_request::Params>& rules) {
    aws_request::Params out{{"GroupId", group}};
    int n = 1;
    for (const auto& rule : rules) {
        const auto prefix = fmt::format("IpPermissions.{}.", n++);
        for (const auto& [name, value] : rule) {
            out.emplace_back(prefix + name, value);
        }
    }
    return out;
}

} // namespace

Result<void> LiveAws::open_ingress(const std::string& group, const nlohmann::json& params) {
    const auto rules = ingress_rules(params, group);
    auto opened =
        query_call(clients_.ec2, "AuthorizeSecurityGroupIngress", authorize_params(group, rules));
    if (opened) {
        return {};
    }
    if (!said(opened.error(), "InvalidPermission.Duplicate")) {
        return std::unexpected(
            call_err(Kind::security_group, "AuthorizeSecurityGroupIngress")(opened.error()));
    }
    // Some rule stands already (a create stopped after part of its rules went in, or EC2 took
    // part of the request): each rule is opened on its own, and one that stands is done.
    if (rules.size() <= 1) {
        return {};
    }
    for (const auto& rule : rules) {
        auto one = query_call(clients_.ec2, "AuthorizeSecurityGroupIngress",
                              authorize_params(group, {rule}));
        if (!one && !said(one.error(), "InvalidPermission.Duplicate")) {
            return std::unexpected(
                call_err(Kind::security_group, "AuthorizeSecurityGroupIngress")(one.error()));
        }
    }
    return {};
}

Result<std::string> LiveAws::vpc_or_default(std::string vpc) {
    if (!vpc.empty()) {
        return vpc;
    }
    aws_request::Params params;
    append_filters(params, {Filter{"is-default", {"true"}}});
    auto doc = query_call(clients_.ec2, "DescribeVpcs", params);
    if (!doc) {
        return std::unexpected(call_err(Kind::security_group, "DescribeVpcs")(doc.error()));
    }
    const auto vpcs = aws_xml::all(doc->document_element(), "vpcSet/item");
    if (vpcs.empty() || aws_xml::text(vpcs.front(), "vpcId").empty()) {
        return std::unexpected(provider::call_error("DescribeVpcs", Kind::security_group,
                                                    std::string(no_default_vpc)));
    }
    return aws_xml::text(vpcs.front(), "vpcId");
}

Result<std::string> LiveAws::main_route_table(const std::string& vpc_id) {
    aws_request::Params params;
    append_filters(params, {Filter{"vpc-id", {vpc_id}}, Filter{"association.main", {"true"}}});
    auto doc = query_call(clients_.ec2, "DescribeRouteTables", params);
    if (!doc) {
        return std::unexpected(call_err(Kind::s3_endpoint, "DescribeRouteTables")(doc.error()));
    }
    const auto tables = aws_xml::all(doc->document_element(), "routeTableSet/item");
    if (tables.empty() || aws_xml::text(tables.front(), "routeTableId").empty()) {
        return std::unexpected(
            provider::call_error("DescribeRouteTables", Kind::s3_endpoint,
                                 fmt::format("VPC {} has no main route table", vpc_id)));
    }
    return aws_xml::text(tables.front(), "routeTableId");
}

Result<std::string> LiveAws::create_security_group(const nlohmann::json& params,
                                                   const std::string& client_token,
                                                   const resources::Tags& tags) {
    auto found_vpc = vpc_or_default(text_param(params, "vpc_id"));
    if (!found_vpc) {
        return std::unexpected(std::move(found_vpc.error()));
    }
    const std::string vpc = std::move(*found_vpc);
    aws_request::Params create{
        {"GroupName", group_name(text_param(params, "name"), client_token)},
        {"GroupDescription", text_param(params, "description")},
        {"VpcId", vpc},
    };
    append_tag_spec(create, tag_spec("security-group", tags));
    auto made = query_call(clients_.ec2, "CreateSecurityGroup", create);
    if (!made) {
        return std::unexpected(call_err(Kind::security_group, "CreateSecurityGroup")(made.error()));
    }
    const auto group = aws_xml::text(made->document_element(), "groupId");
    if (group.empty()) {
        return std::unexpected(unavailable("CreateSecurityGroup returned no id"));
    }

    if (auto opened = open_ingress(group, params); !opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return group;
}

Result<std::string> LiveAws::create_s3_endpoint(const nlohmann::json& params,
                                                const std::string& client_token,
                                                const resources::Tags& tags) {
    auto found_vpc = vpc_or_default(text_param(params, "vpc_id"));
    if (!found_vpc) {
        return std::unexpected(std::move(found_vpc.error()));
    }
    const std::string vpc = std::move(*found_vpc);
    auto table = main_route_table(vpc);
    if (!table) {
        return std::unexpected(std::move(table.error()));
    }
    aws_request::Params create{
        {"VpcId", vpc},
        {"ServiceName", text_param(params, "service_name")},
        {"VpcEndpointType", "Gateway"},
        {"RouteTableId.1", *table},
        {"ClientToken", client_token},
    };
    append_tag_spec(create, tag_spec("vpc-endpoint", tags));
    auto made = query_call(clients_.ec2, "CreateVpcEndpoint", create);
    if (!made) {
        return std::unexpected(call_err(Kind::s3_endpoint, "CreateVpcEndpoint")(made.error()));
    }
    const auto id = aws_xml::text(made->document_element(), "vpcEndpoint/vpcEndpointId");
    if (id.empty()) {
        return std::unexpected(unavailable("CreateVpcEndpoint returned no id"));
    }
    return id;
}

Result<std::optional<nlohmann::json>>
LiveAws::s3_gateway_on_route_table(const std::optional<std::string>& network_id,
                                   const std::string& service_name) {
    auto found_vpc = vpc_or_default(network_id.value_or(std::string()));
    if (!found_vpc) {
        return std::unexpected(std::move(found_vpc.error()));
    }
    const std::string vpc = std::move(*found_vpc);
    auto table = main_route_table(vpc);
    if (!table) {
        return std::unexpected(std::move(table.error()));
    }
    aws_request::Params params;
    append_filters(params, {Filter{"vpc-id", {vpc}}, Filter{"service-name", {service_name}},
                            Filter{"vpc-endpoint-type", {"Gateway"}}});
    auto pages = query_pages(clients_.ec2, "DescribeVpcEndpoints", params);
    if (!pages) {
        return std::unexpected(call_err(Kind::s3_endpoint, "DescribeVpcEndpoints")(pages.error()));
    }
    std::vector<pugi::xml_node> endpoints;
    for (const auto& page : *pages) {
        const auto on_page = aws_xml::all(page.document_element(), "vpcEndpointSet/item");
        endpoints.insert(endpoints.end(), on_page.begin(), on_page.end());
    }
    for (const auto& endpoint : endpoints) {
        const auto state = text::lower(aws_xml::text(endpoint, "state"));
        if (state == "deleted" || state == "deleting") {
            continue;
        }
        bool routed = false;
        for (const auto& entry : aws_xml::all(endpoint, "routeTableIdSet/item")) {
            routed = routed || entry.text().as_string() == *table;
        }
        if (!routed) {
            continue;
        }
        std::optional<std::string> policy;
        if (aws_xml::at(endpoint, "policyDocument")) {
            policy = aws_xml::text(endpoint, "policyDocument");
        }
        return s3_endpoint::reading(aws_xml::text(endpoint, "vpcEndpointId"), vpc, *table,
                                    service_name, ec2_tags(endpoint), policy);
    }
    return std::nullopt;
}

} // namespace dizazuzaviru::apply::live_aws
