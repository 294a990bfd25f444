/*
 * Builds the steps of one overlay row on a copy of the overlay steps and hands the copy back only
 * when the outcome says to keep it. ingress_steps picks a builder by the row's kind; the builder
 * checks the row's fields, appends steps and looks for id clashes among those it added. Steps are
 * tied together in two ways: references in their params name another step's output, and a list of
 * ids says which steps they come after. The order of rows matters, because a certificate without a
 * zone searches the hosted zones already in the list.
 */
#include "resources/ingress.hpp"

#include "base/text.hpp"
#include "overlay/ingress.hpp"
#include "resources/dns.hpp"
#include "resources/overlay_kinds.hpp"
#include "resources/references.hpp"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <optional>

namespace dizazuzaviru::apply::resources {
namespace {

using nlohmann::json;

constexpr std::uint64_t default_ttl = 300;
constexpr std::uint64_t default_issue_timeout = 1800;

// The ingress fields of a row: its "ingress" object, or nothing when it has none.
const json& ingress_of(const json& row) {
    // Static because the function returns a reference, which must outlive the call when the row
    // has no ingress object.
    static const json none = json::object();
    if (!row.is_object()) {
        return none;
    }
    const auto found = row.find("ingress");
    return found != row.end() && found->is_object() ? *found : none;
}

// Points into the ingress object itself, so the result is good only while that object lives
// unchanged. Null means the key is absent; a key holding JSON null gives a non-null pointer, and
// the typed readers reject it by type.
const json* field(const json& ingress, std::string_view key) {
    const auto found = ingress.find(key);
    return found == ingress.end() ? nullptr : &*found;
}

// A text field trimmed; empty when missing or of another type.
std::string text_field(const json& ingress, std::string_view key) {
    const json* value = field(ingress, key);
    if (value == nullptr || !value->is_string()) {
        return {};
    }
    return std::string(text::trim(value->get_ref<const std::string&>()));
}

// A non-negative whole number written without fraction or exponent, else the default.
std::uint64_t integer_field(const json& ingress, std::string_view key, std::uint64_t fallback) {
    const json* value = field(ingress, key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    // Parsed text stores non-negative integers as unsigned, but a value set from a signed C++
    // integer is stored as signed, so both forms are accepted. -5, 60.0 and "60" all give the
    // fallback.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return fallback;
}

// Only a JSON true counts; the text "true" or the number 1 reads as false.
bool flag_field(const json& ingress, std::string_view key) {
    const json* value = field(ingress, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The first match in plan order wins. The pointer is into plan_steps, which the builders never
// change, so it stays good while they append to their own list.
const Step* public_address_step(const std::vector<Step>& plan_steps) {
    const auto found = std::find_if(plan_steps.begin(), plan_steps.end(), [](const Step& s) {
        return s.kind == Kind::elastic_ip || s.kind == Kind::public_ip;
    });
    return found == plan_steps.end() ? nullptr : &*found;
}

// A null line means that the alternative prices nothing for this step, so the step gets no cost
// line instead of a JSON null.
std::optional<json> line_or_none(json line) {
    if (line.is_null()) {
        return std::nullopt;
    }
    return line;
}

// The first id among `made[from..]` that a plan step, an earlier overlay step or an earlier
// step of the same row already holds.
std::optional<std::string> taken_id(const std::vector<Step>& plan_steps,
                                    const std::vector<Step>& made, std::size_t from) {
    // Only the new steps are checked, but each against the whole list before it. With from = 3 and
    // five steps, made[4] is compared with the plan and with made[0] to made[3], so clashes inside
    // the row are found too.
    for (std::size_t i = from; i < made.size(); ++i) {
        const std::string& id = made[i].id;
        const bool in_plan = std::any_of(plan_steps.begin(), plan_steps.end(),
                                         [&](const Step& s) { return s.id == id; });
        const bool earlier = std::any_of(made.begin(), made.begin() + static_cast<long>(i),
                                         [&](const Step& s) { return s.id == id; });
        if (in_plan || earlier) {
            return id;
        }
    }
    return std::nullopt;
}

std::string taken_text(std::string_view id, std::string_view resource) {
    return fmt::format("step id {} is already a step of this plan; nothing is created for {}",
                       text::quoted(id), resource);
}

// Appends the steps of one row to `work`, a copy of the overlay steps; the caller keeps the
// copy only when it should. Returns the refusal, and whether `work` is still to be kept (a
// refused record keeps the hosted zone it appended).
struct Outcome {
    // The two fields are independent: a refusal with keep true still commits what is left in the
    // work list. Returning a message alone leaves keep false, which drops the row's additions.
    std::optional<std::string> refusal;
    bool keep = false;
};

// Works in two stages: the hosted zone first, then the record. A refusal before the zone is
// settled keeps nothing, while a later one returns keep true so that the zone survives for other
// rows.
Outcome dns_record(const IngressRow& in, std::string_view r, const json& ingress,
                   const std::vector<Step>& plan_steps, std::vector<Step>& work) {
    const std::string zone = text_field(ingress, "zone");
    const std::string name = text_field(ingress, "name");
    const std::string type = text_field(ingress, "type");
    if (zone.empty() || name.empty() || (type != "A" && type != "AAAA" && type != "CNAME")) {
        return {fmt::format("dns-record {} needs zone, name and a type of A, AAAA or CNAME (zone "
                            "{}, name {}, type {}); nothing is created",
                            r, text::quoted(zone), text::quoted(name), text::quoted(type))};
    }
    if (!zone_covers(zone, name)) {
        return {fmt::format("dns-record {}: name {} is not inside zone {}; nothing is created", r,
                            text::quoted(name), text::quoted(zone))};
    }
    const std::size_t before = work.size();
    const auto z = zone_step(in.install_id, in.region, in.alternative, in.overlay_name, r, zone,
                             flag_field(ingress, "create"), work);
    if (!z) {
        return {fmt::format("dns-record {}: {}; nothing is created", r, z.error())};
    }
    // When zone_step found an existing zone, nothing was appended and this check has nothing to
    // look at; it matters only for a zone step that is new.
    if (const auto taken = taken_id(plan_steps, work, before)) {
        work.resize(before);
        return {taken_text(*taken, r)};
    }
    std::vector<std::string> after = {*z};
    std::string value = text_field(ingress, "value");
    if (value.empty()) {
        // The install's address can stand in only for an A record, so AAAA and CNAME rows must
        // bring their own value.
        if (type != "A") {
            return {fmt::format("dns-record {}: a {} record needs a value (only an A record "
                                "defaults to the install's address)",
                                r, type),
                    true};
        }
        const Step* address = public_address_step(plan_steps);
        if (address == nullptr) {
            return {fmt::format("dns-record {}: an A record with no value takes the install's "
                                "public address, and this plan has no public-address step; name "
                                "a value",
                                r),
                    true};
        }
        // The value is a reference to the address step's output, so the record must also come
        // after that step, or there would be no address to fill in.
        after.push_back(address->id);
        value = references::to(address->id, references::address);
    }
    json params = json::object();
    params["zone_id"] = references::to(*z);
    params["zone"] = fqdn(zone);
    params["name"] = fqdn(name);
    params["type"] = type;
    params["value"] = value;
    params["ttl"] = integer_field(ingress, "ttl", default_ttl);
    params["overlay"] = std::string(in.label);
    // The query line is preferred because the zone step carries the zone's own line; the row's
    // general line is used only when there is no query line.
    json line = overlay_line_of(in.alternative, r, "route53-queries");
    if (line.is_null()) {
        line = overlay_line(in.alternative, r);
    }
    // Marks the end of the zone part, so that a clash on the record's id removes the record alone
    // and leaves the zone in place.
    const std::size_t zone_end = work.size();
    work.push_back(
        step(in.step_id, Kind::dns_record, std::move(params), after, line_or_none(line)));
    if (const auto taken = taken_id(plan_steps, work, zone_end)) {
        work.resize(zone_end);
        return {taken_text(*taken, r), true};
    }
    return {std::nullopt, true};
}

Outcome tls_certificate(const IngressRow& in, std::string_view r, const json& ingress,
                        const std::vector<Step>& plan_steps, std::vector<Step>& work) {
    std::vector<std::string> domains;
    if (const json* listed = field(ingress, "domains"); listed != nullptr && listed->is_array()) {
        for (const auto& d : *listed) {
            if (d.is_string()) {
                // Entries that are not text, or are blank once trimmed, are skipped without a
                // refusal; the row fails only when no domain is left.
                if (auto domain = certificate_domain(d.get_ref<const std::string&>())) {
                    domains.push_back(std::move(*domain));
                }
            }
        }
    }
    if (domains.empty()) {
        return {fmt::format("tls-certificate {} needs at least one domain; nothing is created", r)};
    }
    const std::string zone = text_field(ingress, "zone");
    // Runs parallel to domains: zones[i] is the zone that will hold the validation record of
    // domains[i]. Each pass of the loop below adds exactly one entry or refuses the row.
    std::vector<std::string> zones;
    for (const auto& d : domains) {
        if (!zone.empty()) {
            if (!zone_covers(zone, d)) {
                return {fmt::format("tls-certificate {}: domain {} is not inside its zone {}; the "
                                    "validation CNAME has no zone",
                                    r, text::quoted(d), text::quoted(zone))};
            }
            zones.push_back(zone);
            continue;
        }
        // The most specific hosted zone an earlier row brought; on equal lengths the later one.
        std::optional<std::string> best;
        // For "api.dev.example.com", with hosted zones "example.com." and "dev.example.com." in
        // the list, both cover the domain and the longer name wins, so the record goes into the
        // more specific zone.
        for (const auto& s : work) {
            if (s.kind != Kind::hosted_zone) {
                continue;
            }
            const std::string name = text_param(s, "name");
            if (zone_covers(name, d) && (!best || name.size() >= best->size())) {
                best = name;
            }
        }
        if (!best) {
            return {
                fmt::format("tls-certificate {}: no dns-record of this overlay covers domain {} "
                            "(its validation CNAME has no zone); name the certificate's zone "
                            "or add the dns-record",
                            r, text::quoted(d))};
        }
        zones.push_back(*best);
    }

    // Taken before the certificate is appended, so the clash check at the end covers the
    // certificate, any new zones, the validation records and the wait together.
    const std::size_t before = work.size();
    const std::string s_id(in.step_id);
    json params = json::object();
    params["domains"] = domains;
    params["validation"] = "DNS";
    params["region"] = std::string(in.region);
    params["overlay"] = std::string(in.label);
    // The certificate comes after no other step, since its validation records are built from its
    // own outputs. Making it wait for them would form a cycle.
    work.push_back(step(s_id, Kind::tls_certificate, std::move(params), {},
                        line_or_none(overlay_line(in.alternative, r))));

    // One flag serves all the row's zones. It matters only for a zone that has no step yet, as the
    // first row to name a zone fixes whether it is created or adopted.
    const bool create = flag_field(ingress, "create");
    std::vector<std::string> issued_after = {s_id};
    for (std::size_t i = 0; i < domains.size(); ++i) {
        // zone_step searches the work list, which already holds the zones added in earlier passes,
        // so two domains in one zone share a single hosted-zone step.
        const auto z = zone_step(in.install_id, in.region, in.alternative, in.overlay_name, r,
                                 zones[i], create, work);
        if (!z) {
            return {fmt::format("tls-certificate {}: {}; nothing is created", r, z.error())};
        }
        // Numbers start at 1 and follow the order of domains. The same number goes into the name
        // reference, the value reference and the record id, so the second domain takes the second
        // validation pair and the id ending in "-validation-2".
        const std::string n = std::to_string(i + 1);
        json record = json::object();
        record["zone_id"] = references::to(*z);
        record["zone"] = fqdn(zones[i]);
        record["name"] = references::to(s_id, std::string(references::validation_name).append(n));
        record["type"] = "CNAME";
        record["value"] = references::to(s_id, std::string(references::validation_value).append(n));
        record["ttl"] = default_ttl;
        record["validates"] = domains[i];
        record["overlay"] = std::string(in.label);
        // ingress_line recognises validation records by "-validation-" in the id and leaves them
        // out of its count, so a change to this pattern must be made there as well.
        const std::string record_id = fmt::format("{}-validation-{}", s_id, n);
        work.push_back(step(record_id, Kind::dns_record, std::move(record), {s_id, *z}));
        issued_after.push_back(record_id);
    }
    json issued = json::object();
    issued["certificate"] = references::to(s_id);
    issued["timeout_seconds"] =
        integer_field(ingress, "issue_timeout_seconds", default_issue_timeout);
    issued["overlay"] = std::string(in.label);
    // For two domains, issued_after holds the certificate and both validation records. The wait
    // cannot start before the records exist, because DNS validation completes only once they can
    // be looked up.
    work.push_back(step(s_id + "-issued", Kind::certificate_issued, std::move(issued),
                        std::move(issued_after)));
    // Unlike a refused record, a clash here leaves keep false, so zones added for this certificate
    // are dropped with the rest of the row.
    if (const auto taken = taken_id(plan_steps, work, before)) {
        return {taken_text(*taken, r)};
    }
    return {std::nullopt, true};
}

Outcome tunnel(const IngressRow& in, std::string_view r, const json& ingress,
               const std::vector<Step>& plan_steps, std::vector<Step>& work) {
    const std::string provider = text_field(ingress, "provider");
    if (provider != "cloudflare") {
        return {fmt::format("tunnel {}: provider {} is not one the engine builds (it builds {}); "
                            "nothing is created",
                            r, text::quoted(provider), text::quoted("cloudflare"))};
    }
    const std::string account = text_field(ingress, "account");
    const std::string zone = text_field(ingress, "zone");
    const std::string hostname = text_field(ingress, "hostname");
    const std::string token = text_field(ingress, "token");
    if (account.empty() || zone.empty() || hostname.empty() || token.empty()) {
        return {fmt::format("tunnel {} needs account, zone, hostname and token (the secret "
                            "question's key); nothing is created",
                            r)};
    }
    std::string service = text_field(ingress, "service");
    if (service.empty()) {
        service = std::string(overlay::default_tunnel_service);
    }
    // bare_host does not trim, which is fine here because text_field already has.
    // "App.Example.com." becomes "app.example.com", the form in which it is compared with the
    // direct record's name below.
    const std::string host = bare_host(hostname);
    // There are two layers: the outer one holds an error when the field is malformed, the inner
    // one is empty when the row asks for no direct record. Only the first refuses the row.
    const auto direct = direct_record_of(ingress);
    if (!direct) {
        return {fmt::format("tunnel {}: {}; nothing is created", r, direct.error())};
    }
    // Stays null when there is no direct record; it is read further down only under the same
    // condition that sets it here.
    const Step* address = nullptr;
    if (*direct) {
        if ((*direct)->name == host) {
            return {fmt::format("tunnel {}: direct_record {} is the tunnel's own hostname, whose "
                                "route is the tunnel's CNAME; a direct-reach record names another "
                                "name; nothing is created",
                                r, text::quoted((*direct)->name))};
        }
        address = public_address_step(plan_steps);
        if (address == nullptr) {
            return {fmt::format("tunnel {}: direct_record {} names the install's public address, "
                                "and this plan has no public-address step; nothing is created",
                                r, text::quoted((*direct)->name))};
        }
    }

    const std::size_t before = work.size();
    const std::string s_id(in.step_id);
    json params = json::object();
    params["name"] = fmt::format("zizizoz-{}-{}", in.install_id, r);
    params["provider"] = provider;
    params["account"] = account;
    params["zone"] = zone;
    params["hostname"] = host;
    params["service"] = service;
    // This is the key of the secret question, as the refusal text above says, so the plan's params
    // carry a name to look the token up by and not the token.
    params["token"] = token;
    params["overlay"] = std::string(in.label);
    if (*direct) {
        params["direct_record"] = json{{"name", (*direct)->name}, {"ttl", (*direct)->ttl}};
    }
    work.push_back(step(s_id, Kind::tunnel, std::move(params), {},
                        line_or_none(overlay_line(in.alternative, r))));
    if (*direct) {
        json record = json::object();
        record["zone"] = zone;
        record["account"] = account;
        record["name"] = (*direct)->name;
        record["type"] = "A";
        record["value"] = references::to(address->id, references::address);
        record["ttl"] = (*direct)->ttl;
        // A proxied Cloudflare record answers with Cloudflare's addresses; direct reach needs the
        // name to resolve to the install's own address.
        record["proxied"] = false;
        record["token"] = token;
        record["overlay"] = std::string(in.label);
        // Comes after the tunnel and the address step; the second is needed because the record's
        // value refers to that step's output.
        work.push_back(
            step(s_id + "-direct", Kind::tunnel_record, std::move(record), {s_id, address->id}));
    }
    if (const auto taken = taken_id(plan_steps, work, before)) {
        return {taken_text(*taken, r)};
    }
    return {std::nullopt, true};
}

} // namespace

std::expected<void, std::string> ingress_steps(const IngressRow& in,
                                               const std::vector<Step>& plan_steps,
                                               std::vector<Step>& overlay_steps) {
    std::string r;
    if (in.row.is_object()) {
        if (const auto id = in.row.find("id"); id != in.row.end() && id->is_string()) {
            r = id->get<std::string>();
        }
    }
    const json& ingress = ingress_of(in.row);
    // The builders append freely to this copy, so an early return at any point leaves the caller's
    // list as it was.
    std::vector<Step> work = overlay_steps;
    Outcome outcome;
    switch (in.kind) {
    case Kind::dns_record:
        outcome = dns_record(in, r, ingress, plan_steps, work);
        break;
    case Kind::tls_certificate:
        outcome = tls_certificate(in, r, ingress, plan_steps, work);
        break;
    case Kind::tunnel:
        outcome = tunnel(in, r, ingress, plan_steps, work);
        break;
    default:
        return std::unexpected(
            fmt::format("{} is not an ingress kind the planner lists for {}", in.kind, r));
    }
    // A row whose step ids the store could not hold is refused whole, with nothing kept (not
    // even the hosted zone a refused record keeps), so the rest of the overlay is still planned.
    for (std::size_t i = overlay_steps.size(); outcome.keep && i < work.size(); ++i) {
        if (!storable_step_id(work[i].id)) {
            return std::unexpected(unstorable_step_id(work[i].id, r));
        }
    }
    // Committing comes before the refusal is reported, because a refused dns-record can still have
    // a hosted zone to keep. The caller may therefore get an error and a longer list from the same
    // call.
    if (outcome.keep) {
        overlay_steps = std::move(work);
    }
    if (outcome.refusal) {
        return std::unexpected(std::move(*outcome.refusal));
    }
    return {};
}

} // namespace dizazuzaviru::apply::resources
