// ACM: the certificate request, the wait until ACM has issued it, and its delete.

#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/texts.hpp"
#include "provider/params.hpp"
#include "provider/poll.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::uint64_t default_issue_limit = 1800;
constexpr clock::Duration issue_poll = std::chrono::seconds(15);

std::string observation(const Certificate& reading) {
    std::vector<std::string> records;
    records.reserve(reading.validation.size());
    for (const auto& [name, value] : reading.validation) {
        records.push_back(fmt::format("{} CNAME {}", name, value));
    }
    return fmt::format("status {}; validation record(s) {}", reading.status,
                       fmt::join(records, ", "));
}

} // namespace

std::string idempotency_token(std::string_view client_token) {
    std::string kept;
    for (const char c : client_token) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_') {
            kept += c;
        }
    }
    constexpr std::size_t limit = 32;
    return kept.size() > limit ? kept.substr(kept.size() - limit) : kept;
}

Result<std::string> LiveAws::create_certificate(Kind kind, const nlohmann::json& params,
                                                const std::string& client_token,
                                                const resources::Tags& tags) {
    if (kind == Kind::certificate_issued) {
        return wait_issued(params);
    }
    std::vector<std::string> domains;
    for (const auto& entry : list_param(params, "domains")) {
        if (entry.is_string()) {
            domains.push_back(entry.get<std::string>());
        }
    }
    if (domains.empty()) {
        return std::unexpected(
            provider::call_error("RequestCertificate", Kind::tls_certificate, "no domain"));
    }
    nlohmann::json body = {{"DomainName", domains.front()},
                           {"ValidationMethod", "DNS"},
                           {"IdempotencyToken", idempotency_token(client_token)}};
    if (domains.size() > 1) {
        body["SubjectAlternativeNames"] =
            std::vector<std::string>(std::next(domains.begin()), domains.end());
    }
    nlohmann::json tag_list = nlohmann::json::array();
    for (const auto& [key, value] : tags) {
        tag_list.push_back({{"Key", key}, {"Value", value}});
    }
    if (!tag_list.empty()) {
        body["Tags"] = std::move(tag_list);
    }
    auto reply = json_call(clients_.acm, "RequestCertificate", body);
    if (!reply) {
        return std::unexpected(
            call_err(Kind::tls_certificate, "RequestCertificate")(reply.error()));
    }
    const auto arn = reply->find("CertificateArn");
    if (arn == reply->end() || !arn->is_string() || arn->get<std::string>().empty()) {
        return std::unexpected(unavailable("RequestCertificate returned no ARN"));
    }
    return arn->get<std::string>();
}

Result<std::string> LiveAws::wait_issued(const nlohmann::json& params) {
    const auto arn = text_param(params, "certificate");
    const auto limit = count_param(params, "timeout_seconds", default_issue_limit);
    const auto fail = [&](std::string message) {
        return provider::call_error("DescribeCertificate", Kind::certificate_issued,
                                    std::move(message));
    };
    std::string seen;
    const auto issued = [&]() -> provider::Reading<std::string> {
        auto reading = certificate(arn);
        if (!reading) {
            return std::unexpected(std::move(reading.error()));
        }
        if (!*reading) {
            return std::unexpected(fail(fmt::format("certificate {} does not exist", arn)));
        }
        const auto& status = (*reading)->status;
        if (status == "ISSUED") {
            return fmt::format("{}{}", issued_prefix, arn);
        }
        if (status == "FAILED" || status == "VALIDATION_TIMED_OUT") {
            return std::unexpected(
                fail(fmt::format("certificate {}: status {}; ACM gave up on it", arn, status)));
        }
        seen = observation(**reading);
        return provider::not_yet;
    };
    return provider::poll<std::string>(
        clock_, {.interval = issue_poll, .deadline = provider::deadline_after(clock_.now(), limit)},
        issued, [&] {
            return fail(fmt::format("certificate {} was not issued within {} s: {} (a hosted zone "
                                    "nobody delegates to never resolves; resume once the zone is "
                                    "delegated or the record resolves)",
                                    arn, limit, seen));
        });
}

Result<std::optional<Found>> LiveAws::probe_issued(const std::string& id) {
    const auto arn = id.starts_with(issued_prefix) ? id.substr(issued_prefix.size()) : id;
    auto reading = certificate(arn);
    if (!reading) {
        return std::unexpected(std::move(reading.error()));
    }
    if (!*reading || (*reading)->status != "ISSUED") {
        return std::nullopt;
    }
    return found(Kind::certificate_issued, id, {});
}

Result<void> LiveAws::delete_certificate(const std::string& arn) {
    auto reply = json_reply(clients_.acm, "DeleteCertificate", {{"CertificateArn", arn}});
    if (!reply && !said(reply.error(), "ResourceNotFoundException")) {
        return std::unexpected(call_err(Kind::tls_certificate, "DeleteCertificate")(reply.error()));
    }
    return {};
}

} // namespace dizazuzaviru::apply::live_aws
