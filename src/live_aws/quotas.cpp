// The service quotas that a plan is checked against: the value in force from Service Quotas (its
// AWS default when the account has none of its own) and the usage counted from what stands.

#include "aws/aws_xml.hpp"
#include "base/json_text.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "plans/quota_check.hpp"

#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

// A whole number EC2 wrote as text; none when it does not read.
std::optional<std::uint64_t> count_of(const std::string& text) {
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

// The quota record of a Service Quotas reply; none when the reply has none.
const nlohmann::json* quota_in(const nlohmann::json& reply) {
    const auto it = reply.find("Quota");
    return it != reply.end() && it->is_object() ? &*it : nullptr;
}

// A quota's value: a finite or infinite number; none when absent or not a number.
std::optional<double> value_of(const nlohmann::json& quota) {
    const auto it = quota.find("Value");
    if (it == quota.end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->get<double>();
}

} // namespace

Result<provider::QuotaReading> LiveAws::quota(const quota::QuotaSpec& spec, const std::string&) {
    // Service Quotas keeps the quotas of S3 and Route 53 in us-east-1 whatever the region.
    const Client& client = spec.service == "s3" || spec.service == "route53"
                               ? clients_.quotas_us_east_1
                               : clients_.quotas;
    const nlohmann::json request = {{"ServiceCode", spec.service}, {"QuotaCode", spec.code}};
    const auto failed = [&](std::string_view operation, const std::string& message,
                            const aws_error::Failure* failure = nullptr) {
        std::optional<std::string> code;
        if (failure != nullptr && failure->kind == aws_error::Failure::Kind::service
            && !failure->code.empty()) {
            code = failure->code;
        }
        return std::unexpected(provider::call_error(std::string(operation), spec.kind,
                                                    fmt::format("{}: {}", spec.code, message),
                                                    std::move(code)));
    };

    provider::QuotaReading reading;
    bool read = false;
    auto applied = json_call(client, "GetServiceQuota", request);
    if (!applied) {
        const auto message = text(applied.error());
        if (!said(applied.error(), "NoSuchResourceException")) {
            return failed("GetServiceQuota", message, &applied.error());
        }
    } else {
        const auto* quota = quota_in(*applied);
        if (quota == nullptr) {
            return failed("GetServiceQuota", "the reply carries no quota");
        }
        if (const auto value = value_of(*quota)) {
            reading.applied = *value;
            reading.name = json_text::text_or(*quota, "QuotaName", spec.name);
            read = true;
        }
    }
    if (!read) {
        auto fallback = json_call(client, "GetAWSDefaultServiceQuota", request);
        if (!fallback) {
            return failed("GetAWSDefaultServiceQuota", text(fallback.error()), &fallback.error());
        }
        const auto* quota = quota_in(*fallback);
        if (quota == nullptr) {
            return failed("GetAWSDefaultServiceQuota", "the reply carries no quota");
        }
        const auto value = value_of(*quota);
        if (!value) {
            return failed("GetAWSDefaultServiceQuota", "the default quota carries no value");
        }
        reading.applied = *value;
        reading.name = json_text::text_or(*quota, "QuotaName", spec.name);
    }

    if (spec.code == "L-1216C47A") {
        aws_request::Params params;
        append_filters(params, {Filter{"instance-state-name", {"pending", "running"}}});
        auto pages = query_pages(clients_.ec2, "DescribeInstances", params);
        if (!pages) {
            return std::unexpected(call_err(spec.kind, "DescribeInstances")(pages.error()));
        }
        std::uint64_t vcpus = 0;
        for (const auto& page : *pages) {
            for (const auto& reservation :
                 aws_xml::all(page.document_element(), "reservationSet/item")) {
                for (const auto& instance : aws_xml::all(reservation, "instancesSet/item")) {
                    const auto type = aws_xml::text(instance, "instanceType");
                    if (!quota::standard_family(type)) {
                        continue;
                    }
                    const auto cores = count_of(aws_xml::text(instance, "cpuOptions/coreCount"));
                    const auto threads =
                        count_of(aws_xml::text(instance, "cpuOptions/threadsPerCore"));
                    vcpus += cores && threads ? *cores * *threads
                                              : quota::vcpus_of_aws_type(type).value_or(0);
                }
            }
        }
        reading.in_use = static_cast<double>(vcpus);
    } else if (spec.code == "L-0263D0A3") {
        auto doc = query_call(clients_.ec2, "DescribeAddresses", {});
        if (!doc) {
            return std::unexpected(call_err(spec.kind, "DescribeAddresses")(doc.error()));
        }
        std::uint64_t addresses = 0;
        for (const auto& item : aws_xml::all(doc->document_element(), "addressesSet/item")) {
            const auto domain = aws_xml::text(item, "domain");
            if (domain.empty() || domain == "vpc") {
                ++addresses;
            }
        }
        reading.in_use = static_cast<double>(addresses);
    } else if (spec.code == "L-4EA4796A") {
        auto zones = hosted_zones();
        if (!zones) {
            return std::unexpected(std::move(zones.error()));
        }
        reading.in_use = static_cast<double>(zones->size());
    } else if (spec.code == "L-FF06D527") {
        reading.in_use = 0;
    } else if (spec.code == "L-7A658B76") {
        aws_request::Params params;
        append_filters(params, {Filter{"volume-type", {"gp3"}}});
        auto pages = query_pages(clients_.ec2, "DescribeVolumes", params);
        if (!pages) {
            return std::unexpected(call_err(spec.kind, "DescribeVolumes")(pages.error()));
        }
        double gib = 0;
        for (const auto& page : *pages) {
            for (const auto& volume : aws_xml::all(page.document_element(), "volumeSet/item")) {
                gib += static_cast<double>(count_of(aws_xml::text(volume, "size")).value_or(0));
            }
        }
        reading.in_use = gib / 1024.0;
    } else if (spec.code == "L-DC2B2D3D") {
        auto buckets = bucket_names();
        if (!buckets) {
            return std::unexpected(call_err(spec.kind, "ListBuckets")(buckets.error()));
        }
        reading.in_use = static_cast<double>(buckets->size());
    } else {
        return std::unexpected(unavailable(fmt::format("no in-use read for quota {}", spec.code)));
    }
    return reading;
}

} // namespace dizazuzaviru::apply::live_aws
