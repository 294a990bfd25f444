// Direct DNS records of the Cloudflare client and the owner comment that marks them.

#include "base/text.hpp"
#include "cloudflare/cloudflare.hpp"
#include "cloudflare/detail.hpp"

#include <fmt/format.h>

namespace dizazuzaviru::apply::cloudflare {

std::string owner_comment(const resources::Tags& tags) {
    return resources::owner_comment(tags);
}

provider::Result<std::string> Cloudflare::create_direct_record(const std::string& zone,
                                                               const std::string& name,
                                                               const std::string& content,
                                                               std::uint64_t ttl,
                                                               const resources::Tags& tags) {
    const auto comment = owner_comment(tags);
    const auto zone_path = "/zones/" + detail::segment(zone) + "/dns_records";
    auto listed = list_all(
        detail::op_get_records, detail::paged(zone_path + "?type=A&name=" + detail::segment(name)),
        detail::record_page, fmt::format("the A records of zone {}", text::quoted(zone)));
    if (!listed) {
        return std::unexpected(listed.error());
    }
    const auto records = std::move(*listed);
    // The record this step made on an earlier run is known by its comment alone; its address is
    // not compared, so a re-run never writes a second record.
    for (const auto& record : records) {
        if (detail::text_member(record, "comment") == comment) {
            return zone + "/" + detail::text_member(record, "id").value_or("");
        }
    }
    if (!records.empty()) {
        return std::unexpected(detail::failure(
            detail::op_post_record,
            fmt::format("A record {} exists in zone {} and is not this install's ({}); it is "
                        "never overwritten",
                        name, zone,
                        detail::text_member(records.front(), "content").value_or("?"))));
    }
    const nlohmann::json body = {{"comment", comment}, {"content", content}, {"name", name},
                                 {"proxied", false},   {"ttl", ttl},         {"type", "A"}};
    auto made = call(detail::op_post_record, "POST", zone_path, body);
    if (!made) {
        return std::unexpected(made.error());
    }
    const auto id = detail::text_member(*made, "id");
    if (!id) {
        return std::unexpected(
            detail::failure(detail::op_post_record, "the reply carries no record id"));
    }
    return zone + "/" + *id;
}

provider::Result<void> Cloudflare::delete_direct_record(const std::string& id) {
    const auto parts = detail::split_id(id);
    if (!parts) {
        return std::unexpected(
            detail::failure(detail::op_delete_record,
                            fmt::format("record id {} is not <zone>/<id>", text::quoted(id))));
    }
    auto standing = direct_record(id);
    if (!standing) {
        return std::unexpected(standing.error());
    }
    if (!*standing) {
        return {};
    }
    const auto& [zone, record_id] = *parts;
    auto removed =
        call(detail::op_delete_record, "DELETE",
             "/zones/" + detail::segment(zone) + "/dns_records/" + detail::segment(record_id));
    if (!removed) {
        return std::unexpected(removed.error());
    }
    return {};
}

provider::Result<std::optional<nlohmann::json>> Cloudflare::direct_record(const std::string& id) {
    const auto parts = detail::split_id(id);
    if (!parts) {
        return std::optional<nlohmann::json>();
    }
    const auto& [zone, record_id] = *parts;
    // Only a 404 says the record does not exist; a success reply must be the record asked for.
    auto result =
        call(detail::op_get_record, "GET",
             "/zones/" + detail::segment(zone) + "/dns_records/" + detail::segment(record_id),
             std::nullopt,
             Wanted{fmt::format("the record {}", text::quoted(record_id)), "id", record_id});
    if (!result) {
        return std::unexpected(result.error());
    }
    if (result->is_null()) {
        return std::optional<nlohmann::json>();
    }
    return std::optional<nlohmann::json>(std::move(*result));
}

namespace {

// The zone's records of the `filter` query ("type=A&proxied=false") whose comment starts with
// `prefix`, every page of 100. The comment is checked here as well: these listings decide what
// counts as this installation's, so a reply that ignored the filter must not widen them.
provider::Result<std::vector<nlohmann::json>>
records_with_comment(Cloudflare& client, const std::string& zone, std::string_view filter,
                     std::string_view type, const std::string& prefix) {
    auto listed = client.list_all(
        detail::op_get_records,
        detail::paged(fmt::format("/zones/{}/dns_records?{}&comment.startswith={}&per_page=100",
                                  detail::segment(zone), filter, detail::segment(prefix))),
        detail::record_page, fmt::format("the {} records of zone {}", type, text::quoted(zone)));
    if (!listed) {
        return std::unexpected(listed.error());
    }
    auto records = std::move(*listed);
    std::erase_if(records, [&prefix, type](const nlohmann::json& record) {
        return detail::text_member(record, "type").value_or(std::string(type)) != type
               || !detail::text_member(record, "comment").value_or("").starts_with(prefix);
    });
    return records;
}

} // namespace

provider::Result<std::vector<nlohmann::json>>
Cloudflare::direct_records_with_comment(const std::string& zone, const std::string& prefix) {
    return records_with_comment(*this, zone, "type=A&proxied=false", "A", prefix);
}

provider::Result<std::vector<nlohmann::json>>
Cloudflare::cnames_with_comment(const std::string& zone, const std::string& prefix) {
    return records_with_comment(*this, zone, "type=CNAME", "CNAME", prefix);
}

} // namespace dizazuzaviru::apply::cloudflare
