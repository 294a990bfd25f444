// The adopted networks: a VPC or subnet by its EC2 id, and the ids a plan may write as words for
// the account's default network.

#include "aws/aws_xml.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/ownership.hpp"

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::string_view default_subnet_prefix = "default:";

} // namespace

Result<std::optional<Found>> LiveAws::network_found(Kind kind, const std::string& id) {
    if (kind != Kind::vpc && kind != Kind::subnet) {
        return std::nullopt;
    }
    const bool vpc = kind == Kind::vpc;
    const std::string operation = vpc ? "DescribeVpcs" : "DescribeSubnets";
    auto doc = query_call(clients_.ec2, operation, {{vpc ? "VpcId.1" : "SubnetId.1", id}});
    if (!doc) {
        const auto message = text(doc.error());
        if (has_code(message, "NotFound") || has_code(message, ".Malformed")) {
            return std::nullopt;
        }
        return std::unexpected(call_err(kind, operation)(doc.error()));
    }
    const auto item = aws_xml::at(doc->document_element(), vpc ? "vpcSet/item" : "subnetSet/item");
    const auto found_id = aws_xml::text(item, vpc ? "vpcId" : "subnetId");
    if (!item || found_id.empty()) {
        return std::nullopt;
    }
    return found(kind, found_id, ec2_tags(item));
}

Result<std::optional<std::string>> LiveAws::network_id(Kind kind, const std::string& id) {
    if (kind == Kind::vpc && id == "default") {
        aws_request::Params params;
        append_filters(params, {Filter{"isDefault", {"true"}}});
        auto doc = query_call(clients_.ec2, "DescribeVpcs", params);
        if (!doc) {
            return std::unexpected(call_err(kind, "DescribeVpcs")(doc.error()));
        }
        auto vpc = aws_xml::text(doc->document_element(), "vpcSet/item/vpcId");
        if (vpc.empty()) {
            return std::nullopt;
        }
        return vpc;
    }
    if (kind == Kind::subnet && id.starts_with(default_subnet_prefix)) {
        aws_request::Params params;
        append_filters(params,
                       {Filter{"default-for-az", {"true"}},
                        Filter{"availability-zone", {id.substr(default_subnet_prefix.size())}}});
        auto doc = query_call(clients_.ec2, "DescribeSubnets", params);
        if (!doc) {
            return std::unexpected(call_err(kind, "DescribeSubnets")(doc.error()));
        }
        auto subnet = aws_xml::text(doc->document_element(), "subnetSet/item/subnetId");
        if (subnet.empty()) {
            return std::nullopt;
        }
        return subnet;
    }
    auto one = network_found(kind, id);
    if (!one) {
        return std::unexpected(std::move(one.error()));
    }
    if (!*one) {
        return std::nullopt;
    }
    return std::move((*one)->id);
}

} // namespace dizazuzaviru::apply::live_aws
