// Route 53: the change batch that writes or removes a record together with its owner record,
// zone tags, the hosted-zone and dns-record create branches and their deletes.

#include "aws/aws_xml.hpp"
#include "live_aws/failures.hpp"
#include "live_aws/live_aws.hpp"
#include "live_aws/texts.hpp"
#include "provider/params.hpp"
#include "resources/dns.hpp"
#include "resources/kinds.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dizazuzaviru::apply::live_aws {
namespace {

using resources::Kind;

constexpr std::string_view route53_ns = "https://route53.amazonaws.com/doc/2013-04-01/";
constexpr std::string_view xml_type = "application/xml";
constexpr std::int64_t default_ttl = 300;

std::string record_set_xml(std::string_view action, std::string_view name, std::string_view type,
                           std::int64_t ttl, const std::vector<std::string>& values) {
    std::string out = fmt::format("<Change><Action>{}</Action><ResourceRecordSet><Name>{}</Name>"
                                  "<Type>{}</Type><TTL>{}</TTL><ResourceRecords>",
                                  aws_request::xml_escape(action), aws_request::xml_escape(name),
                                  aws_request::xml_escape(type), ttl);
    for (const auto& value : values) {
        out += fmt::format("<ResourceRecord><Value>{}</Value></ResourceRecord>",
                           aws_request::xml_escape(value));
    }
    out += "</ResourceRecords></ResourceRecordSet></Change>";
    return out;
}

} // namespace

Result<void> LiveAws::change_records(const std::string& zone_id, std::string_view action,
                                     const std::string& name, const std::string& type,
                                     std::int64_t ttl, const std::vector<std::string>& values,
                                     const std::string& owner_text, std::int64_t owner_ttl) {
    if (auto changed =
            change_batch(zone_id, action, name, type, ttl, values, owner_text, owner_ttl);
        !changed) {
        return std::unexpected(
            call_err(Kind::dns_record, "ChangeResourceRecordSets")(changed.error()));
    }
    return {};
}

std::expected<void, aws_error::Failure>
LiveAws::change_batch(const std::string& zone_id, std::string_view action, const std::string& name,
                      const std::string& type, std::int64_t ttl,
                      const std::vector<std::string>& values, const std::string& owner_text,
                      std::int64_t owner_ttl) {
    const auto record = resources::fqdn(name);
    const auto body = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<ChangeResourceRecordSetsRequest xmlns="{}"><ChangeBatch><Changes>{}{}</Changes>)"
        "</ChangeBatch></ChangeResourceRecordSetsRequest>",
        route53_ns, record_set_xml(action, record, type, ttl, values),
        record_set_xml(action, fmt::format("{}{}", owner_prefix, record), "TXT", owner_ttl,
                       {owner_text}));
    auto reply =
        xml_call(clients_.route53, "ChangeResourceRecordSets",
                 aws_request::rest("POST",
                                   fmt::format("{}/hostedzone/{}/rrset/", route53_api,
                                               aws_request::segment(bare_zone_id(zone_id))),
                                   {}, body, std::string(xml_type)));
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    return {};
}

Result<void> LiveAws::zone_tag(const std::string& zone_id, const resources::Tags& tags,
                               TagChange change) {
    const bool remove = change == TagChange::remove;
    std::string list;
    for (const auto& [key, value] : tags) {
        list += remove ? fmt::format("<Key>{}</Key>", aws_request::xml_escape(key))
                       : fmt::format("<Tag><Key>{}</Key><Value>{}</Value></Tag>",
                                     aws_request::xml_escape(key), aws_request::xml_escape(value));
    }
    const auto element = remove ? "RemoveTagKeys" : "AddTags";
    const auto body = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                                  R"(<ChangeTagsForResourceRequest xmlns="{}"><{}>{}</{}>)"
                                  "</ChangeTagsForResourceRequest>",
                                  route53_ns, element, list, element);
    auto reply = call(clients_.route53, "ChangeTagsForResource",
                      aws_request::rest("POST",
                                        fmt::format("{}/tags/hostedzone/{}", route53_api,
                                                    aws_request::segment(bare_zone_id(zone_id))),
                                        {}, body, std::string(xml_type)));
    if (!reply) {
        return std::unexpected(call_err(Kind::hosted_zone, "ChangeTagsForResource")(reply.error()));
    }
    return {};
}

Result<std::string> LiveAws::create_dns(Kind kind, const nlohmann::json& params,
                                        const std::string& client_token,
                                        const resources::Tags& tags) {
    if (kind == Kind::hosted_zone) {
        return create_zone(params, client_token, tags);
    }
    return create_record(params, client_token, tags);
}

Result<std::string> LiveAws::create_zone(const nlohmann::json& params,
                                         const std::string& client_token,
                                         const resources::Tags& tags) {
    const auto name = resources::fqdn(text_param(params, "name"));
    const auto comment = text_param(params, "comment");
    const auto body = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<CreateHostedZoneRequest xmlns="{}"><Name>{}</Name><CallerReference>{}</CallerReference>)"
        "<HostedZoneConfig><Comment>{}</Comment></HostedZoneConfig></CreateHostedZoneRequest>",
        route53_ns, aws_request::xml_escape(name), aws_request::xml_escape(client_token),
        aws_request::xml_escape(comment));
    auto doc = xml_call(clients_.route53, "CreateHostedZone",
                        aws_request::rest("POST", fmt::format("{}/hostedzone", route53_api), {},
                                          body, std::string(xml_type)));
    if (doc) {
        const auto id = bare_zone_id(aws_xml::text(doc->document_element(), "HostedZone/Id"));
        if (auto tagged = zone_tag(id, tags, TagChange::add); !tagged) {
            return std::unexpected(std::move(tagged.error()));
        }
        return id;
    }
    const auto failure = call_err(Kind::hosted_zone, "CreateHostedZone")(doc.error());
    if (!said(doc.error(), "HostedZoneAlreadyExists")) {
        return std::unexpected(failure);
    }
    // An earlier run made the zone under this caller reference, and may have stopped, or been
    // refused, before its tags: the caller reference finds it again, tagged or not, and the
    // tags are written again.
    auto earlier = zone_of_token(client_token);
    if (!earlier) {
        return std::unexpected(std::move(earlier.error()));
    }
    if (!*earlier) {
        return std::unexpected(failure);
    }
    const auto id = (*earlier)->id;
    if (auto tagged = zone_tag(id, tags, TagChange::add); !tagged) {
        return std::unexpected(std::move(tagged.error()));
    }
    return id;
}

Result<std::string> LiveAws::create_record(const nlohmann::json& params,
                                           const std::string& client_token,
                                           const resources::Tags& tags) {
    const auto zone = bare_zone_id(text_param(params, "zone_id"));
    const auto name = resources::fqdn(text_param(params, "name"));
    const auto type = text_param(params, "type");
    const auto value = text_param(params, "value");
    const auto ttl = whole_param(params, "ttl").value_or(default_ttl);
    const auto id = record_id(zone, name, type);
    // A record whose owner record carries this step's token is this step's, made by it. The
    // ownership rule lies above the providers and reads the state's records, which a create does
    // not have; the owner record's token is tested as the rule tests it, through the kind table.
    const auto carries_step_token = [&client_token](const auto& owner) {
        if (!owner) {
            return false;
        }
        const auto token = owner->find(std::string(resources::token_tag));
        return token != owner->end()
               && resources::carries_token_text(Kind::dns_record, token->second, client_token);
    };

    auto existing = record_set(zone, name, type);
    if (!existing) {
        return std::unexpected(std::move(existing.error()));
    }
    if (!*existing) {
        auto changed =
            change_batch(zone, "CREATE", name, type, ttl, {value}, owner_value(tags, type), ttl);
        if (changed) {
            return id;
        }
        // The batch goes out once. When it may have reached Route 53 (its reply was lost, or
        // Route 53 says the records already stand), the owner record tells: carrying this
        // step's token, the batch was made, record and owner together.
        auto failure = call_err(Kind::dns_record, "ChangeResourceRecordSets")(changed.error());
        if (!aws_error::may_have_acted(changed.error())) {
            return std::unexpected(std::move(failure));
        }
        if (auto owner = record_owner(zone, name); owner && carries_step_token(*owner)) {
            return id;
        }
        return std::unexpected(std::move(failure));
    }
    auto owner = record_owner(zone, name);
    if (!owner) {
        return std::unexpected(std::move(owner.error()));
    }
    if (carries_step_token(*owner)) {
        return id;
    }
    std::string owned_by = "no _dizazuzaviru owner record";
    if (*owner) {
        if (const auto install = (*owner)->find(std::string(resources::install_tag));
            install != (*owner)->end()) {
            owned_by = fmt::format("owned by install {}", install->second);
        }
    }
    return std::unexpected(provider::call_error(
        "ChangeResourceRecordSets", Kind::dns_record,
        fmt::format("record {} {} exists in zone {} ({}) and is not this install's ({}); it is "
                    "never overwritten — remove it yourself or name another record",
                    name, type, zone, fmt::join((*existing)->values, " "), owned_by)));
}

Result<void> LiveAws::delete_zone(const std::string& id) {
    auto reply =
        xml_call(clients_.route53, "DeleteHostedZone",
                 aws_request::rest("DELETE", fmt::format("{}/hostedzone/{}", route53_api,
                                                         aws_request::segment(bare_zone_id(id)))));
    if (!reply && !said(reply.error(), "NoSuchHostedZone")) {
        return std::unexpected(call_err(Kind::hosted_zone, "DeleteHostedZone")(reply.error()));
    }
    return {};
}

Result<void> LiveAws::delete_record(const std::string& id) {
    const auto first = id.find('/');
    if (first == std::string::npos) {
        return {};
    }
    const auto zone = id.substr(0, first);
    const auto rest = id.substr(first + 1);
    const auto last = rest.rfind('/');
    if (last == std::string::npos) {
        return {};
    }
    const auto name = rest.substr(0, last);
    const auto type = rest.substr(last + 1);

    auto set = record_set(zone, name, type);
    if (!set) {
        return std::unexpected(std::move(set.error()));
    }
    if (!*set) {
        return {};
    }
    // Only a record that carries an owner record beside it is removed, and both go in one batch:
    // a record someone else made under the name has none.
    auto owner = record_set(zone, fmt::format("{}{}", owner_prefix, resources::fqdn(name)), "TXT");
    if (!owner) {
        return std::unexpected(std::move(owner.error()));
    }
    if (!*owner) {
        return std::unexpected(provider::call_error(
            "ChangeResourceRecordSets", Kind::dns_record,
            fmt::format("record {} {} in zone {} has no _dizazuzaviru owner record; it is not "
                        "this install's to delete",
                        name, type, zone)));
    }
    const auto owner_text = (*owner)->values.empty() ? std::string() : (*owner)->values.front();
    return change_records(zone, "DELETE", name, type, (*set)->ttl, (*set)->values, owner_text,
                          (*owner)->ttl);
}

} // namespace dizazuzaviru::apply::live_aws
