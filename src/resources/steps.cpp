/*
 * Turns steps into plan JSON and back, and builds and reads the adopt blocks they carry.
 * Step::to_plan_resource writes one resource, and steps_from_plan reads a whole plan through
 * step_from_plan_resource. Reading is lenient about most members, which fall back to a default,
 * but strict about the kind, since the kind decides the provider type and whether the step bears
 * data. The adopt block is kept as raw JSON on the step and read into an Adoption on request.
 */
#include "resources/steps.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "resources/json_read.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace dizazuzaviru::apply::resources {
namespace {

using json_read::member;

constexpr std::size_t max_step_id = 64;

// A missing member or one of another type, such as the text "true", counts as false. The type test
// must precede get<bool>, which throws on a value that is not a boolean.
bool flag(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A member that is present and not null, copied.
std::optional<nlohmann::json> present(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    // to_plan_resource writes an absent cost line as null, so null has to read back as none for a
    // step to survive the round trip.
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    return *value;
}

} // namespace

std::string Adoption::adopted_from() const {
    // standing is tested first and wins when both flags are set. A standing block from
    // AZURE_RESOURCE_GROUP gives "env:AZURE_RESOURCE_GROUP", a shared one from install "prod"
    // gives "shared:prod", and a take-over gives plain "prod".
    if (standing) {
        return "env:" + from_env;
    }
    if (shared) {
        return "shared:" + from_install;
    }
    return from_install;
}

Adoption adoption_of(const nlohmann::json& block) {
    return Adoption{
        .standing = flag(block, "standing"),
        .shared = flag(block, "shared"),
        .from_install = json_text::text_or(block, "from_install", ""),
        .from_env = json_text::text_or(block, "from_env", "?"),
        .provider_id = json_text::text_or(block, "provider_id", ""),
    };
}

nlohmann::json standing_block(std::string_view from_env, std::string_view provider_id) {
    nlohmann::json block = nlohmann::json::object();
    block["from_env"] = from_env;
    block["provider_id"] = provider_id;
    block["standing"] = true;
    return block;
}

nlohmann::json shared_block(std::string_view from_install, std::string_view provider_id) {
    nlohmann::json block = nlohmann::json::object();
    block["from_install"] = from_install;
    block["provider_id"] = provider_id;
    block["shared"] = true;
    return block;
}

// Neither flag is written, and that absence is what marks a take-over: adoption_of reads both as
// false and adopted_from then returns the bare install id.
nlohmann::json take_over_block(std::string_view from_install, std::string_view provider_id) {
    nlohmann::json block = nlohmann::json::object();
    block["from_install"] = from_install;
    block["provider_id"] = provider_id;
    return block;
}

nlohmann::json Step::to_plan_resource(std::string_view client_token) const {
    nlohmann::json resource = nlohmann::json::object();
    // Unlike cost_line, which is written as null when absent, the adopt key is left out
    // altogether, so an ordinary step's resource has no such key.
    if (adopt) {
        resource["adopt"] = *adopt;
    }
    resource["client_token"] = client_token;
    resource["cost_line"] = cost_line ? *cost_line : nlohmann::json(nullptr);
    resource["data_bearing"] = data_bearing(kind);
    // The array is set before the loop so that a step without dependencies still prints [] rather
    // than lacking the key.
    resource["depends_on"] = nlohmann::json::array();
    for (const auto& id_after : after) {
        resource["depends_on"].push_back(id_after);
    }
    resource["id"] = id;
    resource["kind"] = to_text(kind);
    resource["parameters"] = params;
    resource["provider_type"] = provider_type(kind);
    return resource;
}

std::optional<std::string> Step::overlay() const {
    const auto* value = json_read::text_member(params, "overlay");
    if (value == nullptr) {
        return std::nullopt;
    }
    return *value;
}

std::optional<Adoption> Step::adoption() const {
    if (!adopt) {
        return std::nullopt;
    }
    return adoption_of(*adopt);
}

Step step(std::string_view id, Kind kind, nlohmann::json params, std::vector<std::string> after,
          std::optional<nlohmann::json> cost_line) {
    return Step{
        .id = std::string(id),
        .kind = kind,
        .after = std::move(after),
        .params = std::move(params),
        .cost_line = std::move(cost_line),
        .adopt = std::nullopt,
    };
}

std::expected<Step, error::Error> step_from_plan_resource(const nlohmann::json& resource) {
    Step out;
    // The id is read before the kind so that a refusal can name the resource. A missing id is not
    // refused here and shows as an empty text.
    out.id = json_text::text_or(resource, "id", "");
    const auto* kind = json_read::text_member(resource, "kind");
    // A missing kind, one that is not a text and one that parse_kind does not know all end as none
    // and share the refusal below.
    const auto parsed = kind != nullptr ? parse_kind(*kind) : std::nullopt;
    if (!parsed) {
        return std::unexpected(error::Error::Invalid{
            "plan/v1",
            {fmt::format("resource {} has no kind the engine knows (a preview plan from before "
                         "K4a is re-planned with `dizazuzaviru plan`)",
                         text::quoted(out.id))}});
    }
    out.kind = *parsed;
    const auto* params = member(resource, "parameters");
    // Missing parameters become null, replacing the empty object a new Step starts with. Code that
    // reads params therefore has to test for an object first, as text_param does.
    out.params = params != nullptr ? *params : nlohmann::json(nullptr);
    if (const auto* depends = member(resource, "depends_on");
        depends != nullptr && depends->is_array()) {
        for (const auto& id_after : *depends) {
            // Entries that are not texts are dropped without a refusal, and the rest keep their
            // order.
            if (id_after.is_string()) {
                out.after.push_back(id_after.get<std::string>());
            }
        }
    }
    out.cost_line = present(resource, "cost_line");
    out.adopt = present(resource, "adopt");
    return out;
}

std::expected<std::vector<Step>, error::Error> steps_from_plan(const nlohmann::json& plan) {
    std::vector<Step> steps;
    const auto* resources = member(plan, "resources");
    // A plan without a resources array is a success with no steps, so a caller cannot tell it from
    // a plan whose array is empty.
    if (resources == nullptr || !resources->is_array()) {
        return steps;
    }
    steps.reserve(resources->size());
    for (const auto& resource : *resources) {
        auto one = step_from_plan_resource(resource);
        if (!one) {
            // The steps read so far are discarded, so a caller gets the complete plan or an error,
            // not a part of it.
            return std::unexpected(std::move(one.error()));
        }
        steps.push_back(std::move(*one));
    }
    return steps;
}

bool storable_step_id(std::string_view id) {
    // The empty test must come before front(), which is undefined on an empty view. Refusing a
    // leading "." also rules out "." and "..", which as file names mean directories.
    if (id.empty() || id.size() > max_step_id || id.front() == '.') {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

std::string unstorable_step_id(std::string_view id, std::string_view resource) {
    // Length is tested first, so an id that is too long and also holds a bad character is reported
    // for its length. The function expects an id that storable_step_id refused; it does not check
    // this, and any id of 64 characters or fewer gets the second message.
    if (id.size() > max_step_id) {
        return fmt::format("step id {} would be {} characters, and a step id has at most {} (it "
                           "names the step's files in the store); shorten the resource id; "
                           "nothing is created for {}",
                           text::quoted(id), id.size(), max_step_id, resource);
    }
    return fmt::format("step id {} is not one a step may have (1 to {} characters of a-z, 0-9, "
                       "\"-\", \"_\" and \".\", not starting with \".\"); nothing is created "
                       "for {}",
                       text::quoted(id), max_step_id, resource);
}

std::string text_param(const Step& s, std::string_view key) {
    const auto found = s.params.is_object() ? s.params.find(key) : s.params.end();
    // Empty stands for a missing key, a value of another type and a text that is itself empty, so
    // callers that must tell these apart have to read params directly.
    if (!s.params.is_object() || found == s.params.end() || !found->is_string()) {
        return {};
    }
    return found->get<std::string>();
}

} // namespace dizazuzaviru::apply::resources
