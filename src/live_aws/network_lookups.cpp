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
        if (not_found(doc.error()) || malformed(doc.error())) {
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

Result<std::optional<Found>> LiveAws::network_named(Kind kind, const std::string& id) {
    const bool vpc = kind == Kind::vpc;
    aws_request::Params params;
    if (vpc && id == "default") {
        append_filters(params, {Filter{"isDefault", {"true"}}});
    } else if (kind == Kind::subnet && id.starts_with(default_subnet_prefix)) {
        append_filters(params,
                       {Filter{"default-for-az", {"true"}},
                        Filter{"availability-zone", {id.substr(default_subnet_prefix.size())}}});
    } else {
        return network_found(kind, id);
    }
    const std::string operation = vpc ? "DescribeVpcs" : "DescribeSubnets";
    auto doc = query_call(clients_.ec2, operation, params);
    if (!doc) {
        return std::unexpected(call_err(kind, operation)(doc.error()));
    }
    const auto item = aws_xml::at(doc->document_element(), vpc ? "vpcSet/item" : "subnetSet/item");
    const auto found_id = aws_xml::text(item, vpc ? "vpcId" : "subnetId");
    if (!item || found_id.empty()) {
        return std::nullopt;
    }
    return found(kind, found_id, ec2_tags(item));
}

} // namespace dizazuzaviru::apply::live_aws
