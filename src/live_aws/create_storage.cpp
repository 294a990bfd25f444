// Data volumes, elastic IPs, and the attachments and associations that join them to an instance,
// with the two lookups that find an attachment or an association again by its joined id.

#include "aws/aws_xml.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "provider/params.hpp"
#include "provider/poll.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

// The two waits of this file: 60 answers, each followed by a pause of 5 s, reported as their
// 300 s.
constexpr provider::Pace instance_settling{.interval = std::chrono::seconds{5},
                                           .readings = 60,
                                           .after_last = provider::AfterLastReading::pause};

ProviderError still_not_settled() {
    return unavailable(fmt::format("still not settled after {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(
                                       instance_settling.readings * instance_settling.interval)
                                       .count()));
}

std::string int32_text(std::int64_t value) {
    return std::to_string(static_cast<std::int32_t>(value));
}

} // namespace

Result<std::string> LiveAws::create_storage(Kind kind, const nlohmann::json& params,
                                            const std::string& client_token,
                                            const resources::Tags& tags) {
    switch (kind) {
    case Kind::data_volume: {
        aws_request::Params create{
            {"AvailabilityZone", text_param(params, "availability_zone")},
            {"Size", int32_text(whole_param_or(params, "size_gb"))},
            {"VolumeType", "gp3"},
            {"ClientToken", client_token},
        };
        if (auto iops = whole_param(params, "iops")) {
            create.emplace_back("Iops", int32_text(3000 + *iops));
        }
        if (auto throughput = whole_param(params, "throughput_mibps")) {
            create.emplace_back("Throughput", int32_text(125 + *throughput));
        }
        if (auto snapshot = text_param(params, "snapshot_id"); !snapshot.empty()) {
            create.emplace_back("SnapshotId", snapshot);
        }
        append_tag_spec(create, tag_spec("volume", tags));
        auto made = query_call(clients_.ec2, "CreateVolume", create);
        if (!made) {
            return std::unexpected(call_err(kind, "CreateVolume")(made.error()));
        }
        auto id = aws_xml::text(made->document_element(), "volumeId");
        if (id.empty()) {
            return std::unexpected(unavailable("CreateVolume returned no id"));
        }
        return id;
    }
    case Kind::volume_attachment: {
        const auto volume = text_param(params, "volume_id");
        const auto instance = text_param(params, "instance_id");
        const auto id = fmt::format("{}@{}", volume, instance);
        // An instance EC2 does not know yet is one still coming.
        auto settled = provider::poll<void>(
            clock_, instance_settling,
            [&]() -> provider::Reading<void> {
                auto doc =
                    query_call(clients_.ec2, "DescribeInstances", {{"InstanceId.1", instance}});
                if (!doc) {
                    if (!said(doc.error(), "InvalidInstanceID.NotFound")) {
                        return std::unexpected(provider::call_error("DescribeInstances", kind,
                                                                    short_text(doc.error())));
                    }
                    return provider::not_yet;
                }
                for (const auto& reservation :
                     aws_xml::all(doc->document_element(), "reservationSet/item")) {
                    for (const auto& item : aws_xml::all(reservation, "instancesSet/item")) {
                        const auto state = aws_xml::text(item, "instanceState/name");
                        if (state == "running" || state == "stopped") {
                            return Result<void>{};
                        }
                    }
                }
                return provider::not_yet;
            },
            still_not_settled);
        if (!settled) {
            return std::unexpected(std::move(settled.error()));
        }
        auto attached = query_call(clients_.ec2, "AttachVolume",
                                   {{"VolumeId", volume},
                                    {"InstanceId", instance},
                                    {"Device", text_param(params, "device")}});
        if (attached) {
            return id;
        }
        if (said(attached.error(), "VolumeInUse")) {
            auto standing = attachment(id);
            if (!standing) {
                return std::unexpected(std::move(standing.error()));
            }
            if (*standing) {
                return id;
            }
        }
        return std::unexpected(call_err(kind, "AttachVolume")(attached.error()));
    }
    case Kind::elastic_ip: {
        aws_request::Params allocate{{"Domain", "vpc"}};
        append_tag_spec(allocate, tag_spec("elastic-ip", tags));
        auto made = query_call(clients_.ec2, "AllocateAddress", allocate);
        if (!made) {
            return std::unexpected(call_err(kind, "AllocateAddress")(made.error()));
        }
        auto id = aws_xml::text(made->document_element(), "allocationId");
        if (id.empty()) {
            return std::unexpected(unavailable("AllocateAddress returned no id"));
        }
        return id;
    }
    case Kind::address_association: {
        const auto allocation = text_param(params, "allocation_id");
        const auto instance = text_param(params, "instance_id");
        // An instance not yet known or not yet running cannot take the address yet.
        return provider::poll<std::string>(
            clock_, instance_settling,
            [&]() -> provider::Reading<std::string> {
                auto associated = query_call(clients_.ec2, "AssociateAddress",
                                             {{"AllocationId", allocation},
                                              {"InstanceId", instance},
                                              {"AllowReassociation", "false"}});
                if (associated) {
                    return fmt::format("{}@{}", allocation, instance);
                }
                const auto& refused = associated.error();
                if (!said(refused, "InvalidInstanceID.NotFound")
                    && !said(refused, "IncorrectInstanceState") && !says(refused, "pending")) {
                    return std::unexpected(call_err(kind, "AssociateAddress")(associated.error()));
                }
                return provider::not_yet;
            },
            still_not_settled);
    }
    default:
        break;
    }
    return std::unexpected(not_aws("create", kind));
}

} // namespace dizazuzaviru::apply::live_aws
