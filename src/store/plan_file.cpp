/*
 * Turns a plan document into typed members and back into JSON. Reading starts in plan_from_json:
 * the schema check comes first, then a table maps member names to small readers, and read_members
 * walks the document and calls the reader for each name it finds there. Resources and the release
 * block go through the same walk with tables of their own. A reader returns nothing when the value
 * fits and a message otherwise; the first message ends the walk and the half-read plan is dropped.
 * to_json goes the other way and lays the typed members over the untyped ones.
 */
#include "store/plan_file.hpp"

#include "base/text.hpp"
#include "documents/schema.hpp"
#include "store/text_list.hpp"

#include <fmt/format.h>
#include <functional>

namespace dizazuzaviru::apply::plan_file {
namespace {

using nlohmann::json;

// Why a member does not have its type; none when it does.
using Misfit = std::optional<std::string>;

// The type test has to come before get, which throws on a value of another type. The message
// carries no path, because read_members puts it in front.
Misfit read_text(const json& value, std::string& out) {
    if (!value.is_string()) {
        return "must be a text";
    }
    out = value.get<std::string>();
    return std::nullopt;
}

// The inner call picks the plain overload by the type of `text`. `out` is filled even on a misfit,
// then with an empty text, so a caller may use it only when no misfit comes back.
Misfit read_text(const json& value, std::optional<std::string>& out) {
    std::string text;
    auto misfit = read_text(value, text);
    out = std::move(text);
    return misfit;
}

Misfit read_nullable(const json& value, std::optional<Text>& out) {
    if (value.is_null()) {
        // Text{} fills the outer optional with an empty inner one: present and null. Assigning
        // nullopt would empty the outer one, and to_json would then leave the member out instead
        // of writing null.
        out = Text{};
        return std::nullopt;
    }
    if (!value.is_string()) {
        return "must be a text or null";
    }
    out = Text{value.get<std::string>()};
    return std::nullopt;
}

using store_lists::read_texts;

// The target of the inner call is a plain vector, so it goes to the imported store_lists overload
// and does not recurse.
Misfit read_texts(const json& value, std::optional<std::vector<std::string>>& out) {
    std::vector<std::string> texts;
    auto misfit = read_texts(value, texts);
    out = std::move(texts);
    return misfit;
}

Misfit read_bool(const json& value, std::optional<bool>& out) {
    if (!value.is_boolean()) {
        return "must be true or false";
    }
    out = value.get<bool>();
    return std::nullopt;
}

// Copies the object whole without looking at its members, so their types stay unchecked here.
Misfit read_object(const json& value, json& out) {
    if (!value.is_object()) {
        return "must be an object";
    }
    out = value;
    return std::nullopt;
}

// An empty object still counts as present, so it is written back as {} and not left out.
Misfit read_object(const json& value, std::optional<json>& out) {
    json object;
    auto misfit = read_object(value, object);
    out = std::move(object);
    return misfit;
}

Misfit read_notes(const json& value, std::optional<std::map<std::string, std::string>>& out) {
    if (!value.is_object()) {
        return "must be an object of texts";
    }
    // Collected in a local map first, so one item that is not a text leaves `out` as it was.
    std::map<std::string, std::string> notes;
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) {
            return "must be an object of texts";
        }
        notes[key] = item.get<std::string>();
    }
    out = std::move(notes);
    return std::nullopt;
}

// Reads the object's members: a member with a reader is typed, any other goes to `extra`. The
// first misfit is returned with its path.
using Readers = std::map<std::string_view, std::function<Misfit(const json&)>>;

// Visits the members the object has, in key order, since nlohmann's default json sorts its keys;
// of several misfits the one with the smallest key is reported. A member that has a reader but is
// missing from the object is passed over, and its field keeps its default.
Misfit read_members(const json& object, const std::string& path, const Readers& readers,
                    json& extra) {
    for (const auto& [key, value] : object.items()) {
        const auto reader = readers.find(key);
        if (reader == readers.end()) {
            extra[key] = value;
            continue;
        }
        const auto where = fmt::format("{}.{}", path, key);
        if (auto misfit = reader->second(value)) {
            // A misfit from a nested walk begins with "$" because it already has its full path, so
            // it goes up unchanged; otherwise "$.resources[2].kind: ..." would become
            // "$.resources: $.resources[2].kind: ...". A plain message such as "must be a text"
            // gets this member's path, so such messages must not begin with "$".
            return misfit->starts_with("$") ? *misfit : fmt::format("{}: {}", where, *misfit);
        }
    }
    return std::nullopt;
}

Misfit read_resource(const json& value, const std::string& path, Resource& r) {
    if (!value.is_object()) {
        return fmt::format("{}: must be an object", path);
    }
    // The walk below does not notice missing members, and without this test a resource with no
    // kind would pass as the field's default, security_group.
    if (!value.contains("kind")) {
        return fmt::format("{}.kind: is missing", path);
    }
    const Readers readers = {
        {"id", [&](const json& v) { return read_text(v, r.id); }},
        {"kind",
         [&](const json& v) -> Misfit {
             // The text test guards get. A value that is not a text and a name parse_kind does not
             // know both end as no kind; the message below tells them apart.
             const auto kind =
                 v.is_string() ? resources::parse_kind(v.get<std::string>()) : std::nullopt;
             if (!kind) {
                 // A plan made by an older release can name a kind this one no longer builds.
                 return v.is_string()
                            ? fmt::format("must be a kind the engine knows ({} is none; make the "
                                          "plan again with `dizazuzaviru plan`)",
                                          text::quoted(v.get<std::string>()))
                            : std::string("must be a kind the engine knows");
             }
             r.kind = *kind;
             return std::nullopt;
         }},
        {"provider_type", [&](const json& v) { return read_text(v, r.provider_type); }},
        {"parameters", [&](const json& v) { return read_object(v, r.parameters); }},
        {"cost_line",
         [&](const json& v) -> Misfit {
             // read_object would refuse null, so it is handled first. resource_json turns the
             // empty optional back into null.
             if (v.is_null()) {
                 r.cost_line.reset();
                 return std::nullopt;
             }
             return read_object(v, r.cost_line);
         }},
        {"client_token", [&](const json& v) { return read_text(v, r.client_token); }},
        {"depends_on", [&](const json& v) { return read_texts(v, r.depends_on); }},
        {"data_bearing", [&](const json& v) { return read_bool(v, r.data_bearing); }},
        {"adopt", [&](const json& v) { return read_object(v, r.adopt); }},
    };
    return read_members(value, path, readers, r.extra);
}

Misfit read_resources(const json& value, std::vector<Resource>& out) {
    if (!value.is_array()) {
        return "must be a list of resources";
    }
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A fresh resource each time, so optional members of one cannot carry over to the next.
        // The index counts from zero: a misfit in the third resource is reported under
        // "$.resources[2]".
        Resource r;
        if (auto misfit = read_resource(value[i], fmt::format("$.resources[{}]", i), r)) {
            return misfit;
        }
        out.push_back(std::move(r));
    }
    return std::nullopt;
}

Misfit read_release(const json& value, Release& out) {
    if (!value.is_object()) {
        return "must be an object";
    }
    const Readers readers = {
        {"version", [&](const json& v) { return read_text(v, out.version); }},
        {"artifact_sha256", [&](const json& v) { return read_text(v, out.artifact_sha256); }},
        {"artifact_url", [&](const json& v) { return read_text(v, out.artifact_url); }},
        {"source", [&](const json& v) { return read_text(v, out.source); }},
    };
    // The path is fixed because the block has one place in the document. It must match the key
    // plan_from_json reads the block under, or a refusal would point to the wrong member.
    return read_members(value, "$.zizizoz", readers, out.extra);
}

// Starts from an array so that an empty list is written as []; a default json would come out as
// null.
json texts_json(const std::vector<std::string>& texts) {
    json out = json::array();
    for (const auto& t : texts) {
        out.push_back(t);
    }
    return out;
}

// The untyped members go in first, so a typed one wins if both hold the same name. The order of
// the assignments does not show in the result, as the keys are sorted.
json resource_json(const Resource& r) {
    json out = r.extra;
    if (r.adopt) {
        out["adopt"] = *r.adopt;
    }
    out["client_token"] = r.client_token;
    // Written in every case, unlike `adopt` and `data_bearing`, which appear only when they hold a
    // value.
    out["cost_line"] = r.cost_line ? *r.cost_line : json(nullptr);
    if (r.data_bearing) {
        out["data_bearing"] = *r.data_bearing;
    }
    out["depends_on"] = texts_json(r.depends_on);
    out["id"] = r.id;
    out["kind"] = resources::to_text(r.kind);
    out["parameters"] = r.parameters;
    out["provider_type"] = r.provider_type;
    return out;
}

} // namespace

// The shared builder is not given `adopt`, so it is set on the result. The client token, provider
// type and `data_bearing` are not passed on.
resources::Step Resource::step() const {
    auto out = resources::step(id, kind, parameters, depends_on, cost_line);
    out.adopt = adopt;
    return out;
}

std::expected<Plan, error::Error> plan_from_json(const json& document) {
    // Has to run before the walk, which does not report a member that is missing: a required one
    // would just keep its default, such as an empty install_id.
    if (auto ok = schema::check_document(document, "plan"); !ok) {
        return std::unexpected(ok.error());
    }
    Plan p;
    // Needs a reader so that "schema" does not land in `extra`. The text itself is dropped, since
    // to_json writes the name as a constant.
    std::string ignored_schema;
    const Readers readers = {
        {"schema", [&](const json& v) { return read_text(v, ignored_schema); }},
        {"install_id", [&](const json& v) { return read_text(v, p.install_id); }},
        {"needs_resolved", [&](const json& v) { return read_object(v, p.needs_resolved); }},
        {"alternative", [&](const json& v) { return read_object(v, p.alternative); }},
        {"resources", [&](const json& v) { return read_resources(v, p.resources); }},
        {"credentials", [&](const json& v) { return read_object(v, p.credentials); }},
        {"zizizoz", [&](const json& v) { return read_release(v, p.zizizoz); }},
        {"teardown_order", [&](const json& v) { return read_texts(v, p.teardown_order); }},
        {"install_tag", [&](const json& v) { return read_text(v, p.install_tag); }},
        {"provider", [&](const json& v) { return read_text(v, p.provider); }},
        {"region", [&](const json& v) { return read_text(v, p.region); }},
        {"planned_at", [&](const json& v) { return read_text(v, p.planned_at); }},
        {"overrides", [&](const json& v) { return read_object(v, p.overrides); }},
        {"token_seed", [&](const json& v) { return read_text(v, p.token_seed); }},
        {"restore_from", [&](const json& v) { return read_nullable(v, p.restore_from); }},
        {"overlay_name", [&](const json& v) { return read_text(v, p.overlay_name); }},
        {"overlay_version", [&](const json& v) { return read_nullable(v, p.overlay_version); }},
        {"overlay_secrets", [&](const json& v) { return read_texts(v, p.overlay_secrets); }},
        {"capabilities", [&](const json& v) { return read_texts(v, p.capabilities); }},
        {"capability_notes", [&](const json& v) { return read_notes(v, p.capability_notes); }},
        {"installable", [&](const json& v) { return read_bool(v, p.installable); }},
        {"not_installable", [&](const json& v) { return read_text(v, p.not_installable); }},
    };
    if (auto misfit = read_members(document, "$", readers, p.extra)) {
        return std::unexpected(error::Error::Invalid{"plan/v1", {*misfit}});
    }
    return p;
}

json to_json(const Plan& p) {
    json out = p.extra;
    out["schema"] = "plan/v1";
    out["install_id"] = p.install_id;
    out["needs_resolved"] = p.needs_resolved;
    out["alternative"] = p.alternative;
    // Set to an empty array before the loop, so a plan without resources still has the member, as
    // [].
    out["resources"] = json::array();
    for (const auto& r : p.resources) {
        out["resources"].push_back(resource_json(r));
    }
    out["credentials"] = p.credentials;
    // Built by hand in the same way as a resource: untyped members first, then the two fixed
    // texts, then the optional ones that are present.
    json release = p.zizizoz.extra;
    release["version"] = p.zizizoz.version;
    release["artifact_sha256"] = p.zizizoz.artifact_sha256;
    if (p.zizizoz.artifact_url) {
        release["artifact_url"] = *p.zizizoz.artifact_url;
    }
    if (p.zizizoz.source) {
        release["source"] = *p.zizizoz.source;
    }
    out["zizizoz"] = std::move(release);
    out["teardown_order"] = texts_json(p.teardown_order);
    const auto text = [&](const char* key, const std::optional<std::string>& value) {
        if (value) {
            out[key] = *value;
        }
    };
    // The outer optional decides whether the key is written, the inner one whether its value is a
    // text or null. A plan with "restore_from": null keeps that null, and one without the key
    // stays without it.
    const auto nullable = [&](const char* key, const std::optional<Text>& value) {
        if (value) {
            out[key] = *value ? json(**value) : json(nullptr);
        }
    };
    const auto texts = [&](const char* key, const std::optional<std::vector<std::string>>& value) {
        if (value) {
            out[key] = texts_json(*value);
        }
    };
    text("install_tag", p.install_tag);
    text("provider", p.provider);
    text("region", p.region);
    text("planned_at", p.planned_at);
    if (p.overrides) {
        out["overrides"] = *p.overrides;
    }
    text("token_seed", p.token_seed);
    nullable("restore_from", p.restore_from);
    text("overlay_name", p.overlay_name);
    nullable("overlay_version", p.overlay_version);
    texts("overlay_secrets", p.overlay_secrets);
    texts("capabilities", p.capabilities);
    if (p.capability_notes) {
        out["capability_notes"] = *p.capability_notes;
    }
    if (p.installable) {
        out["installable"] = *p.installable;
    }
    text("not_installable", p.not_installable);
    return out;
}

} // namespace dizazuzaviru::apply::plan_file
