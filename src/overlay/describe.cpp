// The overlay description alternatives/v1 carries: planning reads the overlay only from it,
// and no secret value is ever part of it.
#include "base/json_text.hpp"
#include "base/screens.hpp"
#include "base/text.hpp"
#include "overlay/answers.hpp"
#include "overlay/expressions.hpp"
#include "overlay/ingress.hpp"
#include "overlay/overlay.hpp"
#include "overlay/texts.hpp"
#include "overlay/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace dizazuzaviru::overlay {
namespace {

using nlohmann::json;

// One assumed line: the marker, a blank, the label in 28 characters, the value in 10, the text.
std::string row(char marker, std::string_view label, std::string_view value,
                std::string_view text) {
    // Marker and blank take two columns, so the value starts in column 31 and the text in column
    // 41 as long as label and value fit their widths.
    return fmt::format("{} {}{}{}", marker, text::pad_right(label, 28), text::pad_right(value, 10),
                       text);
}

// Number and secret questions with the same key are passed over, so a secret can never be
// substituted through this lookup. The first string answer wins, and the pointer is valid only
// while `answers` is unchanged.
const Answer* string_answer(const std::vector<Answer>& answers, std::string_view key) {
    for (const auto& a : answers) {
        if (a.kind == QuestionKind::string && a.key == key) {
            return &a;
        }
    }
    return nullptr;
}

json question_item(const Answer& a) {
    json out = json::object();
    out["key"] = a.key;
    out["text"] = a.text;
    out["unit"] = a.unit;
    out["basis"] = a.basis;
    switch (a.kind) {
    case QuestionKind::number:
        // The same rule as for recorded answers: 4.0 goes out as the integer 4 and 0.5 as a float.
        // The bound of 2^64 must be tested before the cast.
        if (a.number_value >= 0 && a.number_value < 18446744073709551616.0
            && std::floor(a.number_value) == a.number_value) {
            out["value"] = static_cast<std::uint64_t>(a.number_value);
        } else {
            out["value"] = a.number_value;
        }
        out["source"] = a.given ? "user" : "inferred";
        break;
    case QuestionKind::string:
        out["kind"] = "string";
        out["value"] = a.text_value ? json(*a.text_value) : json(nullptr);
        out["source"] = a.given ? "user" : "inferred";
        break;
    case QuestionKind::secret:
        // The value is null in both cases; only the source tells a secret that was given from one
        // that is missing. Number items, unlike these and string items, carry no "kind".
        out["kind"] = "secret";
        out["value"] = nullptr;
        out["source"] = a.given ? "user" : "missing";
        break;
    }
    return out;
}

std::string answer_value(const Answer& a) {
    switch (a.kind) {
    case QuestionKind::number:
        return fmt::format("{} {}", trim_num(a.number_value), a.unit);
    case QuestionKind::string:
        return a.text_value.value_or("");
    case QuestionKind::secret:
        return a.given ? "(given)" : "(not given)";
    }
    return "";
}

// Expects the ingress object after `ingress_resolved`, so that the row shows answers rather than
// question keys. Any kind other than the two tested by name is described as a tunnel, so the
// caller must filter kinds first.
std::string ingress_row(const Resource& r, std::string_view kind, const json& ingress) {
    const std::string label = fmt::format("{} ({})", r.id, kind);
    if (kind == "tls-certificate") {
        std::string domains;
        // A missing or non-array "domains" leaves the list empty, and members that are not strings
        // are skipped without an error.
        if (const auto d = ingress.find("domains"); d != ingress.end() && d->is_array()) {
            for (const auto& name : *d) {
                if (name.is_string()) {
                    domains += domains.empty() ? "" : ", ";
                    domains += name.get<std::string>();
                }
            }
        }
        return row(' ', label, "ACM",
                   fmt::format("a public certificate for {} by DNS validation (the validation "
                               "CNAME is a record of this install)",
                               domains));
    }
    if (kind == "dns-record") {
        const auto create = ingress.find("create");
        // Only a literal true counts as created; an absent or non-boolean "create" is described as
        // an existing zone.
        const bool created = create != ingress.end() && create->is_boolean() && create->get<bool>();
        const std::string value = json_text::text_or(ingress, "value");
        return row(' ', label,
                   fmt::format("{} {}", json_text::text_or(ingress, "type"),
                               json_text::text_or(ingress, "name")),
                   fmt::format(
                       "a Route 53 record in zone {} ({}); {}", json_text::text_or(ingress, "zone"),
                       created ? "created by the install" : "an existing zone, adopted by tag",
                       value.empty() ? std::string("the install's public address")
                                     : fmt::format("value {}", value)));
    }
    std::string service = json_text::text_or(ingress, "service");
    if (service.empty()) {
        service = std::string(default_tunnel_service);
    }
    std::string direct;
    // Both levels must hold a value before the record is read; otherwise the row simply leaves the
    // direct record out.
    if (const auto record = direct_record_of(ingress); record && *record) {
        direct = fmt::format("; a DNS-only A record {} (ttl {}) at the install's address for "
                             "direct reach",
                             (*record)->name, (*record)->ttl);
    }
    return row(' ', label, json_text::text_or(ingress, "hostname"),
               fmt::format("a Cloudflare tunnel in account {} to {} (zone {}); the API token is "
                           "the secret {}{}",
                           json_text::text_or(ingress, "account"), service,
                           json_text::text_or(ingress, "zone"),
                           json_text::text_or(ingress, "token"), direct));
}

// Written to follow "after box-ready" in the post-install row: steps a and b give " and a, b", and
// an empty list gives nothing, so the sentence reads well either way.
std::string after_text(const PostInstall& p) {
    std::string out;
    for (const auto& a : p.after) {
        out += out.empty() ? " and " : ", ";
        out += a;
    }
    return out;
}

json post_install_object(const PostInstall& p, const std::vector<Answer>& answers) {
    json out = json::object();
    out["script"] = p.script;
    out["script_sha256"] = script_sha256(p.script);
    // Arguments are resolved against the answers once, and both the texts and the account of which
    // are secret come from that one result, so the two cannot disagree.
    const auto args = resolve_refs(p.args, answers);
    out["args"] = args.texts;
    out["secret_args"] = args.secrets;
    out["idempotency_key"] = resolve_refs(p.idempotency_key, answers).text;
    out["timeout_seconds"] = p.timeout_seconds;
    out["order"] = p.order;
    out["after"] = p.after;
    json values = json::object();
    for (const auto& a : answers) {
        // Secrets are left out, and the first remaining answer to a key wins. A skipped secret
        // does not claim its key: a later number or string answer with the same key is still
        // listed.
        if (a.kind == QuestionKind::secret || values.contains(a.key)) {
            continue;
        }
        // Every value here is text, numbers included, unlike the question items, where numbers
        // stay JSON numbers.
        values[a.key] =
            a.kind == QuestionKind::number ? trim_num(a.number_value) : a.text_value.value_or("");
    }
    out["answers"] = std::move(values);
    return out;
}

// Walks the values of the provider type, which maps a cloud to a kind, so a match under any cloud
// is enough. Values that are not strings are ignored.
bool has_value(const json& provider_type, std::string_view kind) {
    return std::any_of(provider_type.begin(), provider_type.end(), [&](const json& v) {
        return v.is_string() && v.get_ref<const std::string&>() == kind;
    });
}

} // namespace

std::optional<json> Overlay::ingress_resolved(const Resource& resource,
                                              const std::vector<Answer>& answers) {
    if (!resource.ingress) {
        return std::nullopt;
    }
    const auto answer_for = [&](const json& value) -> std::optional<std::string> {
        if (!value.is_string()) {
            return std::nullopt;
        }
        if (const Answer* a = string_answer(answers, value.get_ref<const std::string&>())) {
            return a->text_value.value_or("");
        }
        return std::nullopt;
    };
    json out = json::object();
    for (const auto& [key, value] : resource.ingress->items()) {
        // The token is copied untouched even if it equals the key of a string question: it names a
        // secret, and that name is what the ingress row shows.
        if (key == "token") {
            out[key] = value;
        } else if (key == "direct_record" && value.is_object()) {
            // Only the record's name is looked up among the answers; its other members are kept as
            // written. The change is made on a copy, so the resource itself stays as it was.
            json copy = value;
            if (const auto name = copy.find("name"); name != copy.end()) {
                if (auto replaced = answer_for(*name)) {
                    *name = std::move(*replaced);
                }
            }
            out[key] = std::move(copy);
        } else if (auto replaced = answer_for(value)) {
            out[key] = std::move(*replaced);
        } else {
            // Values that are not strings land here too, so an array such as "domains" is kept
            // whole and its members are not looked up.
            out[key] = value;
        }
    }
    return out;
}

std::expected<json, error::Error> Overlay::describe(const Inputs& inputs) const {
    // The questions are answered once and every section below reads the same list, so screens,
    // resources and questions agree. A refusal returns before any part of the description is
    // built.
    const auto answers = answers_of(*this, inputs);
    if (!answers) {
        return std::unexpected(answers.error());
    }

    json how_big = json::array();
    for (const auto& a : *answers) {
        how_big.push_back(screens::how_big_line(a.text, std::nullopt));
    }

    std::vector<std::string> assumed;
    for (const auto& a : *answers) {
        // The tilde marks a value that was inferred. A secret is never inferred, so it gets a
        // blank even when missing; its value column then says "(not given)".
        const char marker = a.given || a.kind == QuestionKind::secret ? ' ' : '~';
        std::string label = a.key;
        // Only the label is changed: "disk_size" is shown as "disk size", while the question items
        // keep the key as it is.
        std::replace(label.begin(), label.end(), '_', ' ');
        assumed.push_back(row(marker, label, answer_value(a), a.basis));
    }
    for (const auto& r : resources_) {
        for (const char* cloud : {"aws", "azure"}) {
            const auto found = r.provider_type.find(cloud);
            // The order of the tests matters: `get_ref` throws on a value that is not a string, so
            // the type is checked first.
            if (found == r.provider_type.end() || !found->is_string()
                || !is_ingress_kind(found->get_ref<const std::string&>())) {
                continue;
            }
            const auto resolved = ingress_resolved(r, *answers);
            if (!resolved) {
                continue;
            }
            std::string line = ingress_row(r, found->get_ref<const std::string&>(), *resolved);
            // A resource with the same kind under both clouds produces the same line twice, and
            // one is kept. Different kinds give different labels and so keep a row each.
            if (std::find(assumed.begin(), assumed.end(), line) == assumed.end()) {
                assumed.push_back(std::move(line));
            }
        }
    }
    // Pointers are sorted instead of the resources, so the resource rows further down keep the
    // overlay's own order.
    std::vector<const Resource*> steps;
    for (const auto& r : resources_) {
        if (r.post_install) {
            steps.push_back(&r);
        }
    }
    // The sort must be stable so that steps of equal order stay as the overlay lists them: orders
    // 2, 1, 1 give the second, the third, then the first.
    std::stable_sort(steps.begin(), steps.end(), [](const Resource* a, const Resource* b) {
        return a->post_install->order < b->post_install->order;
    });
    for (const Resource* r : steps) {
        const PostInstall& p = *r->post_install;
        // The row shows only the first 12 characters of the digest to stay short; the full digest
        // is in the resource's "post_install" object.
        assumed.push_back(row(' ', fmt::format("post-install {}", r->id), "no charge",
                              fmt::format("{}, order {}, after box-ready{}; script {} bytes "
                                          "sha256 {}",
                                          post_install_kind, p.order, after_text(p),
                                          p.script.size(), script_sha256(p.script).substr(0, 12))));
    }
    // The row gives only the size of the text; the text itself goes out in full under
    // "user_data_append".
    if (user_data_append_) {
        assumed.push_back(row(
            ' ', "overlay user data", "no charge",
            fmt::format("user_data_append, {} line(s), {} bytes, run by the VM's first boot after "
                        "the engine's own block; substitutes {}",
                        line_count(*user_data_append_), user_data_append_->size(),
                        user_data_append_placeholder_list())));
    }

    json rows = json::array();
    for (const auto& r : resources_) {
        json one = json::object();
        one["id"] = r.id;
        one["per"] = std::string(to_text(r.per));
        one["provider_type"] = r.provider_type;
        one["share"] = r.demand.has_value();
        // A price on a resource that is a tunnel under any cloud does not count as hand priced.
        one["hand_priced"] = r.price.has_value() && !has_value(r.provider_type, "tunnel");
        // "ingress" and "post_install" are left out when the resource has none, rather than
        // written as null, so a reader must test for the key.
        if (auto ingress = ingress_resolved(r, *answers)) {
            one["ingress"] = std::move(*ingress);
        }
        if (r.post_install) {
            one["post_install"] = post_install_object(*r.post_install, *answers);
        }
        rows.push_back(std::move(one));
    }

    json questions = json::array();
    for (const auto& a : *answers) {
        questions.push_back(question_item(a));
    }

    json out = json::object();
    out["schema"] = std::string(tag);
    out["name"] = name_;
    // The version key is always present and null when the overlay has none.
    out["version"] = version_ ? json(*version_) : json(nullptr);
    out["permissions"] = permissions_;
    out["resources"] = std::move(rows);
    out["questions"] = std::move(questions);
    json screens = json::object();
    screens["how_big"] = json::object({{"screen", 3}, {"lines", std::move(how_big)}});
    // The order of these lines is the order they were added above: answers, ingress, post-install
    // steps, then user data.
    screens["assumed"] = json::object({{"screen", 5}, {"lines", std::move(assumed)}});
    out["screens"] = std::move(screens);
    // Both keys appear together or not at all, so an overlay without user data has neither.
    if (user_data_append_) {
        out["user_data_append"] = *user_data_append_;
        out["user_data_append_lines"] = line_count(*user_data_append_);
    }
    return out;
}

} // namespace dizazuzaviru::overlay
