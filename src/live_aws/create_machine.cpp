// The machine side of create: the instance of a step (its image, its user data, one
// RunInstances) and the box-ready wait on its public address.

#include "aws/aws_xml.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/params.hpp"
#include "provider/poll.hpp"
#include "provider/readiness.hpp"
#include "resources/overlay_block.hpp"
#include "resources/secrets.hpp"
#include "resources/userdata_box.hpp"
#include "resources/userdata_estate.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

// A launch refused for a profile EC2 cannot see yet is sent again every 5 s, 24 times in all.
constexpr provider::Pace launch_retries{.interval = std::chrono::seconds{5}, .readings = 24};

// The role's script rendered from its variables; none for a text that names no role.
std::optional<std::string> role_script(std::string_view role, const nlohmann::json& vars) {
    if (role == "zizizoz-vm-a" || role == "zizizoz-vm-b") {
        return resources::render_user_data(vars);
    }
    if (role == "zizizoz-estate" || role == "zizizoz-estate-directory") {
        return resources::render_estate_user_data(role, vars);
    }
    if (role == "zizizoz-safekeeper") {
        return resources::render_safekeeper_user_data(vars);
    }
    if (role == "zizizoz-pageserver") {
        return resources::render_pageserver_user_data(vars);
    }
    return std::nullopt;
}

struct Image {
    std::string id;
    std::string created;
    bool dated = false;
};

// The newest image: the greatest creation date compared as bytes; undated images after every
// dated one; ties keep the reply's order.
std::optional<Image> newest(std::vector<Image> images) {
    std::stable_sort(images.begin(), images.end(), [](const Image& a, const Image& b) {
        if (a.dated != b.dated) {
            return a.dated;
        }
        return a.dated && a.created > b.created;
    });
    if (images.empty()) {
        return std::nullopt;
    }
    return images.front();
}

} // namespace

Result<std::string> LiveAws::create_instance(const nlohmann::json& params,
                                             const std::string& client_token,
                                             const resources::Tags& tags) {
    const auto image_spec =
        params.is_object() && params.contains("image") ? params["image"] : nlohmann::json();
    const auto owner = text_param(image_spec, "owner");
    const auto pattern = text_param(image_spec, "name");
    aws_request::Params lookup{{"Owner.1", owner}};
    append_filters(lookup, {Filter{"name", {pattern}}, Filter{"state", {"available"}}});
    auto images = query_pages(clients_.ec2, "DescribeImages", lookup);
    if (!images) {
        return std::unexpected(call_err(Kind::instance, "DescribeImages")(images.error()));
    }
    std::vector<Image> listed;
    for (const auto& page : *images) {
        for (const auto& item : aws_xml::all(page.document_element(), "imagesSet/item")) {
            listed.push_back(Image{aws_xml::text(item, "imageId"),
                                   aws_xml::text(item, "creationDate"),
                                   static_cast<bool>(aws_xml::at(item, "creationDate"))});
        }
    }
    const auto image = newest(std::move(listed));
    if (!image || image->id.empty()) {
        return std::unexpected(provider::call_error(
            "DescribeImages", Kind::instance,
            fmt::format("no image of owner {} matches {}", owner, text::quoted(pattern))));
    }

    const nlohmann::json vars = params.is_object() && params.contains("user_data_vars")
                                    ? params["user_data_vars"]
                                    : nlohmann::json();
    auto with_secrets = resources::user_data_with_secrets(
        role_script(text_param(params, "user_data"), vars), secrets_);
    if (!with_secrets) {
        return std::unexpected(
            provider::call_error("RunInstances", Kind::instance, with_secrets.error()));
    }
    std::optional<std::string_view> append;
    const auto append_text = text_param(params, "user_data_append");
    if (params.is_object() && params.contains("user_data_append")) {
        append = append_text;
    }
    const auto user_data =
        resources::user_data_with_overlay_append(std::move(*with_secrets), append);
    if (user_data) {
        if (auto too_big = resources::check_user_data_size("RunInstances", false, *user_data)) {
            return std::unexpected(provider::call_error("RunInstances", Kind::instance, *too_big));
        }
    }

    auto sku = text_param(params, "sku");
    if (sku.starts_with("ec2:")) {
        sku.erase(0, 4);
    }
    const auto profile = text_param(params, "instance_profile");
    aws_request::Params run{
        {"ImageId", image->id},
        {"InstanceType", sku},
        {"MinCount", "1"},
        {"MaxCount", "1"},
        {"ClientToken", client_token},
        {"SecurityGroupId.1", text_param(params, "security_group_id")},
        {"Placement.AvailabilityZone", text_param(params, "availability_zone")},
    };
    if (!profile.empty()) {
        run.emplace_back("IamInstanceProfile.Name", profile);
    }
    if (user_data) {
        run.emplace_back("UserData", base64::encode(*user_data));
    }
    run.emplace_back("BlockDeviceMapping.1.DeviceName", "/dev/sda1");
    run.emplace_back(
        "BlockDeviceMapping.1.Ebs.VolumeSize",
        std::to_string(static_cast<std::int32_t>(whole_param_or(params, "root_volume_gb", 64))));
    run.emplace_back("BlockDeviceMapping.1.Ebs.VolumeType", "gp3");
    run.emplace_back("BlockDeviceMapping.1.Ebs.DeleteOnTermination", "true");
    append_tag_spec(run, tag_spec("instance", tags), 1);
    append_tag_spec(run, tag_spec("volume", tags), 2);

    // The refusal of the last attempt is the failure when the profile never shows.
    std::optional<ProviderError> refused;
    return provider::poll<std::string>(
        clock_, launch_retries,
        [&]() -> provider::Reading<std::string> {
            auto reply = query_call(clients_.ec2, "RunInstances", run);
            if (!reply) {
                auto failure = call_err(Kind::instance, "RunInstances")(reply.error());
                // A profile made a moment ago is not yet visible to EC2; the same request with
                // the same client token is sent again while EC2 says so.
                if (!profile.empty() && says(reply.error(), "iamInstanceProfile")) {
                    refused = std::move(failure);
                    return provider::not_yet;
                }
                return std::unexpected(std::move(failure));
            }
            const auto instances = aws_xml::all(reply->document_element(), "instancesSet/item");
            if (instances.empty() || aws_xml::text(instances.front(), "instanceId").empty()) {
                return std::unexpected(unavailable("RunInstances returned no instance"));
            }
            return aws_xml::text(instances.front(), "instanceId");
        },
        [&] { return std::move(*refused); });
}

Result<std::string> LiveAws::create_box_ready(const nlohmann::json& params) {
    auto facts = address_facts(text_param(params, "address_id"));
    if (!facts) {
        return std::unexpected(std::move(facts.error()));
    }
    const auto port = static_cast<std::uint16_t>(count_param(params, "port", 5432));
    const auto bound = count_param(params, "timeout_seconds", 1500);
    provider::MachineView machine;
    if (facts->instance_id) {
        machine = [this,
                   instance = *facts->instance_id]() -> std::optional<provider::BootDiagnostics> {
            auto checks = status_checks(instance);
            return checks ? std::optional(std::move(*checks)) : std::nullopt;
        };
    }
    return provider::wait_ready(
        clock_, options_.tcp.get(),
        provider::ReadyWait{.host = facts->public_ip,
                            .port = port,
                            .bound_seconds = bound,
                            .op = "box-ready",
                            .kind = Kind::box_ready,
                            .log_hint = "the VM's user data installs ZizizOZ first: its log is "
                                        "/var/log/cloud-init-output.log on the instance"},
        machine);
}

} // namespace dizazuzaviru::apply::live_aws
