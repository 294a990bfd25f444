// The ingress an overlay asks for (DNS records, certificates, tunnels): the rows' own checks,
// and the one rule across rows, that no record or certificate names a tunnel's hostname.
#include "overlay/ingress.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "overlay/texts.hpp"
#include "overlay/unicode.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace dizazuzaviru::overlay {
namespace {

// Checks the rows that ask for DNS records, certificates or tunnels, and finds names that two of
// them claim at once. check_ingress() copies a row's ingress fields into a map and hands it to the
// check of each kind the row names; the first failure ends it. ingress_item() later reduces a
// resource to its kind and its names, with question keys replaced by answers, and ingress_clash()
// compares those items with each other. direct_record_of() reads a tunnel's direct record on its
// own. The functions share no state, but they depend on the order of ingress_kinds and on the one
// name form that normal() gives.
constexpr std::array<std::string_view, 14> ingress_fields = {
    "zone",     "create",       "name",     "type",
    "value",    "ttl",          "domains",  "issue_timeout_seconds",
    "provider", "account",      "hostname", "service",
    "token",    "direct_record"};

// The pointer refers into the given map and is valid only as long as that map lives unchanged.
const nlohmann::json* in_map(const nlohmann::json& map, std::string_view key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &*found;
}

// A field's string value trimmed; empty when absent or not a string.
std::string lookup(const nlohmann::json& map, std::string_view key) {
    // Absent, of another type and blank all come out as the empty string, so callers need a single
    // empty() test to refuse a required field.
    const auto* value = in_map(map, key);
    if (value == nullptr || !value->is_string()) {
        return "";
    }
    return std::string(trim(value->get_ref<const std::string&>()));
}

bool secret_key(const std::vector<Question>& questions, std::string_view key) {
    // Both kind and key must match: a string question with this key does not count as a secret.
    return std::any_of(questions.begin(), questions.end(), [&](const Question& q) {
        return q.kind == QuestionKind::secret && q.key == key;
    });
}

std::expected<void, error::Error> dns_record(const nlohmann::json& map, std::string_view id) {
    if (lookup(map, "zone").empty() || lookup(map, "name").empty()) {
        return std::unexpected(invalid(fmt::format(
            "resource {} (dns-record) needs \"zone\" (a hosted zone's name) and \"name\" (the "
            "record's name)",
            id)));
    }
    const std::string type = lookup(map, "type");
    // The comparison is exact, so "cname" is refused, and a missing type is reported as an empty
    // one.
    if (type != "A" && type != "AAAA" && type != "CNAME") {
        return std::unexpected(
            invalid(fmt::format("resource {} (dns-record) type must be A, AAAA or CNAME (it is {})",
                                id, text::quoted(type))));
    }
    // create is optional, but once present it must be a real boolean; the string "true" is
    // refused.
    if (const auto* create = in_map(map, "create"); create != nullptr && !create->is_boolean()) {
        return std::unexpected(
            invalid(fmt::format("resource {} (dns-record) create must be true or false", id)));
    }
    if (const auto* ttl = in_map(map, "ttl")) {
        const auto seconds = json_text::whole_number(*ttl);
        if (!seconds || *seconds < 1 || *seconds > 86400) {
            return std::unexpected(invalid(
                fmt::format("resource {} (dns-record) ttl must be 1 to 86400 seconds", id)));
        }
    }
    // This comes after the type check, so only AAAA and CNAME can be meant here. An A record may
    // leave its value out.
    if (type != "A" && lookup(map, "value").empty()) {
        return std::unexpected(invalid(
            fmt::format("resource {} (dns-record) a {} record needs a \"value\" (only an A record "
                        "defaults to the install's public address)",
                        id, type)));
    }
    return {};
}

std::expected<void, error::Error> tls_certificate(const nlohmann::json& map, std::string_view id) {
    const auto* domains = in_map(map, "domains");
    // One non-blank string is enough to pass. The entry's type is tested before get_ref, which
    // throws when the value is not a string.
    const bool named =
        domains != nullptr && domains->is_array()
        && std::any_of(domains->begin(), domains->end(), [](const auto& d) {
               return d.is_string() && !blank(d.template get_ref<const std::string&>());
           });
    if (!named) {
        return std::unexpected(invalid(
            fmt::format("resource {} (tls-certificate) needs \"domains\": one or more names", id)));
    }
    if (const auto* timeout = in_map(map, "issue_timeout_seconds")) {
        const auto seconds = json_text::whole_number(*timeout);
        if (!seconds || *seconds < 30 || *seconds > 86400) {
            return std::unexpected(invalid(fmt::format(
                "resource {} (tls-certificate) issue_timeout_seconds must be 30 to 86400", id)));
        }
    }
    return {};
}

std::expected<void, error::Error> tunnel(const nlohmann::json& map, std::string_view id,
                                         const std::vector<Question>& questions) {
    const std::string provider = lookup(map, "provider");
    if (provider != "cloudflare") {
        return std::unexpected(
            invalid(fmt::format("resource {} (tunnel) provider must be \"cloudflare\" (it is {})",
                                id, text::quoted(provider))));
    }
    // Each of the three may be a literal or the key of a question, and the check can't tell which.
    // It therefore refuses only what is certainly wrong: an empty value, or the key of a secret
    // question.
    for (const char* name : {"account", "zone", "hostname"}) {
        const std::string value = lookup(map, name);
        if (value.empty()) {
            return std::unexpected(invalid(
                fmt::format("resource {} (tunnel) needs \"{}\" (a value, or the key of a string "
                            "question)",
                            id, name)));
        }
        if (secret_key(questions, value)) {
            return std::unexpected(invalid(
                fmt::format("resource {} (tunnel) {} names {}, a secret question; only the token "
                            "is a secret",
                            id, name, text::quoted(value))));
        }
    }
    const std::string token = lookup(map, "token");
    // Here the rule is reversed: the field must hold the key of a secret question, so a literal
    // token is refused like a missing one.
    if (!secret_key(questions, token)) {
        return std::unexpected(invalid(fmt::format(
            "resource {} (tunnel) token must name a secret question's key (it is {}); the "
            "Cloudflare API token is handed at apply time and written nowhere",
            id, text::quoted(token))));
    }
    if (const auto* direct = in_map(map, "direct_record")) {
        // Both written forms, a bare name and an object with a name, are brought into this one
        // variable, so the blank and secret checks below serve both.
        std::string name;
        if (direct->is_string()) {
            name = direct->get<std::string>();
        } else if (direct->is_object()) {
            name = json_text::text_or(*direct, "name");
        }
        if ((!direct->is_string() && !direct->is_object()) || blank(name)) {
            // The doubled braces are how fmt writes a single brace; the message shows { and }.
            return std::unexpected(invalid(fmt::format(
                "resource {} (tunnel) direct_record must be {{ \"name\": <a host name, or the key "
                "of a string question>, \"ttl\": <seconds> }} or a name; the DNS-only A record for "
                "direct reach [D-2026-10-29-7d9912]",
                id)));
        }
        const std::string trimmed(trim(name));
        if (secret_key(questions, trimmed)) {
            return std::unexpected(invalid(
                fmt::format("resource {} (tunnel) direct_record.name names {}, a secret question; "
                            "only the token is a secret",
                            id, text::quoted(trimmed))));
        }
        // Only the object form can carry a ttl. 1 is a value of its own, not the lower end of the
        // range: 1 and 60 pass, 2 and 59 are refused.
        if (direct->is_object()) {
            if (const auto ttl = direct->find("ttl"); ttl != direct->end()) {
                const auto seconds = json_text::whole_number(*ttl);
                if (!seconds || !(*seconds == 1 || (*seconds >= 60 && *seconds <= 86400))) {
                    return std::unexpected(invalid(fmt::format(
                        "resource {} (tunnel) direct_record.ttl must be 1 (Cloudflare's "
                        "automatic) or 60 to 86400 seconds",
                        id)));
                }
            }
        }
    }
    return {};
}

// A name as the clash check compares it.
std::string normal(std::string_view name) {
    // Blanks go first, then any number of trailing dots, then case, so " App.Example.com. " and
    // "app.example.com" compare equal. A name made only of dots becomes empty, which the callers
    // treat as no name.
    std::string_view t = trim(name);
    while (!t.empty() && t.back() == '.') {
        t.remove_suffix(1);
    }
    return text::lower(t);
}

// Looks at the values of the provider_type object, not its keys, and matches the text exactly. The
// type test must come before get_ref, which throws on a value that is not a string.
bool names_kind(const nlohmann::json& provider_type, std::string_view kind) {
    if (!provider_type.is_object()) {
        return false;
    }
    return std::any_of(provider_type.begin(), provider_type.end(), [&](const auto& v) {
        return v.is_string() && v.template get_ref<const std::string&>() == kind;
    });
}

} // namespace

bool is_ingress_kind(std::string_view text) {
    return std::find(ingress_kinds.begin(), ingress_kinds.end(), text) != ingress_kinds.end();
}

bool is_ingress_row(const nlohmann::json& provider_type) {
    // A row counts as ingress as soon as one of its clouds names an ingress kind, even if the
    // others name something else.
    return !ingress_kinds_of(provider_type).empty();
}

std::vector<std::string> ingress_kinds_of(const nlohmann::json& provider_type) {
    std::vector<std::string> out;
    if (!provider_type.is_object()) {
        return out;
    }
    // Gives one entry per cloud and keeps repeats: two clouds that both say "tunnel" give two
    // entries. Values that are not strings or not ingress kinds are passed over.
    for (const auto& [cloud, value] : provider_type.items()) {
        if (value.is_string() && is_ingress_kind(value.get_ref<const std::string&>())) {
            out.push_back(value.get<std::string>());
        }
    }
    return out;
}

std::expected<nlohmann::json, error::Error> check_ingress(const nlohmann::json& row,
                                                          std::string_view id,
                                                          const std::vector<Question>& questions) {
    // The result is a fresh object with the known fields only; other fields of the row are left
    // behind. Values are copied as written, since the checks trim for themselves.
    nlohmann::json map = nlohmann::json::object();
    for (const auto field : ingress_fields) {
        const auto found = row.find(field);
        // Dropping nulls here makes "ttl": null the same as no ttl, so the checks below can take a
        // field that is present as one with a value.
        if (found != row.end() && !found->is_null()) {
            map[std::string(field)] = *found;
        }
    }
    const auto types = row.find("provider_type");
    // A row without an ingress kind has nothing to check and simply gets its map back.
    const auto kinds = types == row.end() ? std::vector<std::string>{} : ingress_kinds_of(*types);
    for (const auto& kind : kinds) {
        // A default-built expected<void> holds success, and each branch below replaces it.
        std::expected<void, error::Error> checked;
        if (kind == "dns-record") {
            checked = dns_record(map, id);
        } else if (kind == "tls-certificate") {
            checked = tls_certificate(map, id);
        } else {
            // This last branch takes every remaining kind to be a tunnel. A fourth entry in
            // ingress_kinds would end up here unless it gets a branch of its own.
            checked = tunnel(map, id, questions);
        }
        if (!checked) {
            return std::unexpected(checked.error());
        }
    }
    return map;
}

IngressItem ingress_item(const Resource& resource, const std::vector<Question>& questions,
                         const nlohmann::json& answers) {
    // Turns a field into the name it stands for. If the trimmed text is the key of a string
    // question, the answer is used when it is a string, and otherwise the question's infer text as
    // it stands; any other text is already the name. With a question "host" answered
    // "app.example.com", the field "host" gives "app.example.com".
    const auto resolve = [&](const nlohmann::json* value) -> std::string {
        const std::string t(value != nullptr && value->is_string()
                                ? trim(value->get_ref<const std::string&>())
                                : std::string_view());
        for (const auto& q : questions) {
            // Questions of other kinds are passed over, so a field that equals the key of a number
            // or secret question stays as written.
            if (q.kind != QuestionKind::string || q.key != t) {
                continue;
            }
            if (answers.is_object()) {
                const auto given = answers.find(t);
                if (given != answers.end() && given->is_string()) {
                    return given->get<std::string>();
                }
            }
            return q.infer;
        }
        return t;
    };
    IngressItem out;
    out.id = resource.id;
    // A resource without ingress fields gets an empty map, its names then resolve to empty ones,
    // and ingress_clash() passes over a tunnel whose name is empty.
    const nlohmann::json map =
        resource.ingress ? *resource.ingress : nlohmann::json(nlohmann::json::object());
    // An item has one kind even when the clouds of a resource differ: tunnel is tried first, then
    // tls-certificate, and everything else is taken as a dns-record. Callers should therefore pass
    // ingress resources only.
    if (names_kind(resource.provider_type, "tunnel")) {
        // The fixed positions rely on ingress_kinds listing dns-record, tls-certificate and tunnel
        // in this order. ingress_clash() compares the kind by its text, so a changed order would
        // mislabel the items.
        out.kind = ingress_kinds[2];
        out.names.push_back(resolve(in_map(map, "hostname")));
    } else if (names_kind(resource.provider_type, "tls-certificate")) {
        out.kind = ingress_kinds[1];
        if (const auto* domains = in_map(map, "domains");
            domains != nullptr && domains->is_array()) {
            for (const auto& d : *domains) {
                // The certificate check asks for just one usable entry, so others in the list may
                // still be of another type; they are skipped.
                if (d.is_string()) {
                    out.names.push_back(resolve(&d));
                }
            }
        }
    } else {
        out.kind = ingress_kinds[0];
        out.names.push_back(resolve(in_map(map, "name")));
    }
    return out;
}

std::optional<std::string> ingress_clash(const std::vector<IngressItem>& items) {
    // Takes each tunnel in turn and compares its hostname with the names of all items that are not
    // tunnels. The function returns at the first match, so a caller hears of one clash at a time,
    // and no value means that none was found.
    for (const auto& tunnel_item : items) {
        if (tunnel_item.kind != "tunnel") {
            continue;
        }
        for (const auto& host : tunnel_item.names) {
            const std::string h = normal(host);
            // Without this an unset hostname would match an unset name elsewhere, as both
            // normalize to the empty string.
            if (h.empty()) {
                continue;
            }
            for (const auto& other : items) {
                if (other.kind == "tunnel") {
                    continue;
                }
                for (const auto& name : other.names) {
                    if (normal(name) != h) {
                        continue;
                    }
                    // Both kinds are refused, but for different reasons, so each has its own
                    // message. What is not a certificate at this point is a dns-record, since
                    // tunnels were skipped above.
                    if (other.kind == "tls-certificate") {
                        return fmt::format(
                            "refused: tls-certificate {} names domain {}, which is the tunnel "
                            "hostname of {} in the same overlay: the certificate would never be "
                            "served, because TLS terminates at Cloudflare for a tunnel-fronted "
                            "hostname (the zone ruling of 2026-10-28 [D-2026-10-29-7d9912]); drop "
                            "{} or give it a name the tunnel does not route",
                            other.id, text::quoted(h), tunnel_item.id, other.id);
                    }
                    return fmt::format(
                        "refused: dns-record {} names {}, which is the tunnel hostname of {} in "
                        "the same overlay: the tunnel's hostname route IS the record, served by "
                        "Cloudflare (the zone ruling of 2026-10-28 [D-2026-10-29-7d9912]); drop {} "
                        "or give it a name the tunnel does not route",
                        other.id, text::quoted(h), tunnel_item.id, other.id);
                }
            }
        }
    }
    return std::nullopt;
}

std::expected<std::optional<DirectRecord>, std::string>
direct_record_of(const nlohmann::json& ingress) {
    // There are three outcomes: an error text for a malformed entry, an empty optional when there
    // is no direct record, and otherwise the record. Callers must look at both layers before they
    // use it.
    const nlohmann::json* direct = ingress.is_object() ? in_map(ingress, "direct_record") : nullptr;
    if (direct == nullptr || direct->is_null()) {
        return std::optional<DirectRecord>{};
    }
    DirectRecord out;
    std::string name;
    if (direct->is_string()) {
        name = direct->get<std::string>();
    } else if (direct->is_object()) {
        name = json_text::text_or(*direct, "name");
        if (const auto ttl = direct->find("ttl"); ttl != direct->end()) {
            // A ttl that is present but not a whole number reads as 300. Without a ttl the value
            // DirectRecord starts with stays in place, and the range check below applies to that
            // as well.
            out.ttl = json_text::whole_number(*ttl).value_or(300);
        }
    } else {
        return std::unexpected(
            std::string("direct_record must be {\"name\": <host>, \"ttl\": <seconds>} or a name"));
    }
    // Uses the same form as the clash check, so the stored name is lower-case and has no trailing
    // dots. The emptiness test must follow, because a name such as "." only becomes empty here.
    out.name = normal(name);
    if (out.name.empty()) {
        return std::unexpected(std::string(
            "direct_record needs a \"name\" (a host name, or the key of a string question)"));
    }
    if (!(out.ttl == 1 || (out.ttl >= 60 && out.ttl <= 86400))) {
        return std::unexpected(fmt::format("direct_record ttl must be 1 (Cloudflare's automatic) "
                                           "or 60 to 86400 seconds (it is {})",
                                           out.ttl));
    }
    return std::optional<DirectRecord>{std::move(out)};
}

} // namespace dizazuzaviru::overlay
