// The operations of the provider that concern a machine rather than the making of a resource.

#include "aws/aws_xml.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/diagnostics.hpp"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::string_view gone_status = "not read: no status (instance gone)";
constexpr std::string_view no_status_yet = "not read: no status yet";

// A text member or null.
nlohmann::json text_or_null(const pugi::xml_node& node, std::string_view path) {
    const auto element = aws_xml::at(node, path);
    if (!element) {
        return nullptr;
    }
    return aws_xml::text(node, path);
}

} // namespace

Result<std::optional<std::string>> LiveAws::address_of(Kind kind, const std::string& id) {
    if (kind == Kind::elastic_ip) {
        auto listed = describe(Kind::elastic_ip, {}, id);
        if (!listed) {
            return std::unexpected(std::move(listed.error()));
        }
        if (listed->empty()) {
            return std::nullopt;
        }
        auto facts = address_facts(id);
        if (!facts) {
            return std::unexpected(std::move(facts.error()));
        }
        return facts->public_ip.empty() ? std::nullopt
                                        : std::optional<std::string>(facts->public_ip);
    }
    if (kind != Kind::instance) {
        return std::nullopt;
    }
    auto doc = query_call(clients_.ec2, "DescribeInstances", {{"InstanceId.1", id}});
    if (!doc) {
        return std::unexpected(call_err(Kind::instance, "DescribeInstances")(doc.error()));
    }
    for (const auto& reservation : aws_xml::all(doc->document_element(), "reservationSet/item")) {
        for (const auto& instance : aws_xml::all(reservation, "instancesSet/item")) {
            auto address = aws_xml::text(instance, "privateIpAddress");
            if (!address.empty()) {
                return address;
            }
        }
    }
    return std::nullopt;
}

Result<AddressFacts> LiveAws::address_facts(const std::string& allocation_id) {
    auto doc = query_call(clients_.ec2, "DescribeAddresses", {{"AllocationId.1", allocation_id}});
    if (!doc) {
        return std::unexpected(call_err(Kind::box_ready, "DescribeAddresses")(doc.error()));
    }
    const auto items = aws_xml::all(doc->document_element(), "addressesSet/item");
    if (!items.empty()) {
        auto ip = aws_xml::text(items.front(), "publicIp");
        if (!ip.empty()) {
            auto instance = aws_xml::text(items.front(), "instanceId");
            return AddressFacts{std::move(ip), instance.empty()
                                                   ? std::nullopt
                                                   : std::optional<std::string>(instance)};
        }
    }
    return std::unexpected(
        provider::call_error("DescribeAddresses", Kind::box_ready,
                             fmt::format("allocation {} has no public IP", allocation_id)));
}

Result<std::optional<nlohmann::json>> LiveAws::instance_facts(const std::string& id) {
    auto doc = query_call(clients_.ec2, "DescribeInstances", {{"InstanceId.1", id}});
    if (!doc) {
        if (not_found(doc.error())) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::instance, "DescribeInstances")(doc.error()));
    }
    for (const auto& reservation : aws_xml::all(doc->document_element(), "reservationSet/item")) {
        const auto instances = aws_xml::all(reservation, "instancesSet/item");
        if (instances.empty()) {
            continue;
        }
        const auto& instance = instances.front();
        return nlohmann::json{{"private", text_or_null(instance, "privateIpAddress")},
                              {"public", text_or_null(instance, "ipAddress")},
                              {"state", text_or_null(instance, "instanceState/name")},
                              {"zone", text_or_null(instance, "placement/availabilityZone")}};
    }
    return std::nullopt;
}

Result<void> LiveAws::instance_stop(const std::string& id) {
    auto doc = query_call(clients_.ec2, "StopInstances", {{"InstanceId.1", id}});
    if (!doc) {
        return std::unexpected(call_err(Kind::instance, "StopInstances")(doc.error()));
    }
    return {};
}

Result<void> LiveAws::instance_start(const std::string& id) {
    auto doc = query_call(clients_.ec2, "StartInstances", {{"InstanceId.1", id}});
    if (!doc) {
        return std::unexpected(call_err(Kind::instance, "StartInstances")(doc.error()));
    }
    return {};
}

Result<std::optional<std::string>> LiveAws::instance_state(const std::string& id) {
    auto doc = query_call(clients_.ec2, "DescribeInstanceStatus",
                          {{"InstanceId.1", id}, {"IncludeAllInstances", "true"}});
    if (!doc) {
        if (said(doc.error(), "InvalidInstanceID.NotFound")) {
            return std::nullopt;
        }
        return std::unexpected(call_err(Kind::instance, "DescribeInstanceStatus")(doc.error()));
    }
    const auto entries = aws_xml::all(doc->document_element(), "instanceStatusSet/item");
    if (entries.empty()) {
        return std::nullopt;
    }
    auto state = aws_xml::text(entries.front(), "instanceState/name");
    return state.empty() ? std::nullopt : std::optional<std::string>(std::move(state));
}

Result<provider::BootDiagnostics> LiveAws::status_checks(const std::string& id) {
    auto doc = query_call(clients_.ec2, "DescribeInstanceStatus",
                          {{"InstanceId.1", id}, {"IncludeAllInstances", "true"}});
    if (!doc) {
        return std::unexpected(call_err(Kind::instance, "DescribeInstanceStatus")(doc.error()));
    }
    provider::BootDiagnostics out;
    const auto entries = aws_xml::all(doc->document_element(), "instanceStatusSet/item");
    if (entries.empty()) {
        out.system_status = gone_status;
        out.instance_status = gone_status;
        return out;
    }
    const auto& entry = entries.front();
    if (auto state = aws_xml::text(entry, "instanceState/name"); !state.empty()) {
        out.state = std::move(state);
    }
    auto check = [&entry](std::string_view path) {
        auto status = aws_xml::text(entry, path);
        return status.empty() ? std::string(no_status_yet) : status;
    };
    out.system_status = check("systemStatus/status");
    out.instance_status = check("instanceStatus/status");
    return out;
}

Result<provider::BootDiagnostics>
LiveAws::boot_diagnostics(const std::string& id, const std::optional<std::string>& channel) {
    auto checks = status_checks(id);
    if (!checks) {
        return std::unexpected(std::move(checks.error()));
    }
    auto out = std::move(*checks);

    auto console = query_call(clients_.ec2, "GetConsoleOutput", {{"InstanceId", id}});
    if (!console) {
        out.console = "not read: GetConsoleOutput: " + text(console.error());
    } else {
        const auto encoded = aws_xml::text(console->document_element(), "output");
        if (encoded.empty()) {
            out.console = "not read: GetConsoleOutput returned no output yet (EC2 posts the "
                          "console a few minutes after boot)";
        } else if (auto decoded = base64::decode(encoded); !decoded) {
            out.console =
                "not read: GetConsoleOutput returned undecodable base64: " + decoded.error();
        } else {
            out.console_tail = provider::console_tail(text::lossy_utf8(*decoded));
            out.console = "read";
        }
    }

    if (channel) {
        const nlohmann::json body = {
            {"Filters", nlohmann::json::array(
                            {{{"Key", "InstanceIds"}, {"Values", nlohmann::json::array({id})}}})}};
        auto info = json_call(clients_.ssm, "DescribeInstanceInformation", body);
        if (!info) {
            out.channel = "not read: DescribeInstanceInformation: " + text(info.error());
        } else {
            out.channel = "not registered";
            const auto list = info->find("InstanceInformationList");
            if (list != info->end() && list->is_array()) {
                for (const auto& entry : *list) {
                    if (json_text::text_or(entry, "InstanceId") == id
                        && json_text::text_or(entry, "PingStatus") == "Online") {
                        out.channel = "registered";
                        break;
                    }
                }
            }
        }
    }
    return out;
}

} // namespace dizazuzaviru::apply::live_aws
