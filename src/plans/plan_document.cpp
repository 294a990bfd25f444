#include "plans/plan_document.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"
#include "documents/schema.hpp"
#include "plans/plan_choice.hpp"
#include "plans/plan_md.hpp"
#include "plans/quota_check.hpp"
#include "plans/s3_endpoint.hpp"
#include "plans/shapes.hpp"
#include "plans/tokens.hpp"
#include "resources/json_read.hpp"
#include "resources/overlay_block.hpp"
#include "resources/overlay_clash.hpp"
#include "resources/overlay_steps.hpp"
#include "resources/steps.hpp"
#include "resources/tags.hpp"
#include "resources/userdata_values.hpp"
#include "store/plan_file.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <variant>

namespace dizazuzaviru::apply {
namespace {

using nlohmann::json;
using resources::Kind;
using resources::Step;
using resources::json_read::at;
using resources::json_read::member;
using resources::json_read::text_member;

constexpr std::string_view credentials_note =
    "read at apply time from the SDK's own chain (aws sso login / a named profile / the "
    "environment; az login); nothing is stored by DizazUZAviru";

constexpr std::string_view not_installable_azure_c =
    "NOT YET INSTALLABLE on azure: shape (c)'s Azure apply is plan row A8 (DizazUZAviru 1.1) "
    "[D-2026-10-03-7a4b8f]; this plan is the (c) resource list as data, valid plan/v1, and "
    "`apply` of it refuses before any call";

// The keys of the overlay's secret questions, in question order.
std::vector<std::string> secret_keys(const json& overlay) {
    std::vector<std::string> keys;
    const auto* questions = member(overlay, "questions");
    if (questions == nullptr || !questions->is_array()) {
        return keys;
    }
    for (const auto& question : *questions) {
        const auto* kind = text_member(question, "kind");
        const auto* key = text_member(question, "key");
        if (kind != nullptr && *kind == "secret" && key != nullptr) {
            keys.push_back(*key);
        }
    }
    return keys;
}

// The resolved needs as the plan keeps them. Advice records a secret answer only as
// {"secret": true}; an alternatives document edited by hand could carry the value itself, which
// must reach neither the plan nor the install id.
json needs_for_plan(const json& alternatives) {
    json needs = at(alternatives, "needs_resolved");
    const auto* overlay = member(alternatives, "overlay");
    if (overlay == nullptr || !needs.is_object()) {
        return needs;
    }
    auto answers = needs.find("overlay_answers");
    if (answers == needs.end() || !answers->is_object()) {
        return needs;
    }
    for (const auto& key : secret_keys(*overlay)) {
        if (answers->contains(key)) {
            (*answers)[key] = json{{"secret", true}};
        }
    }
    return needs;
}

struct ShapeCall {
    const CheckedChoice& checked;
    std::string_view install_id;
    const resources::Artifact& artifact;
    std::optional<bool> lake;
    const std::optional<resources::AzureScope>& scope;
    std::uint64_t tenants = 1;
};

// The shape's own steps. Each shape is one builder; the plan document adds everything else.
std::expected<std::vector<Step>, error::Error> shape_steps(const ShapeCall& call) {
    const auto& c = call.checked;
    const bool azure = c.cloud == prices::Provider::azure;
    if (c.shape == "a") {
        return resources::shape_a(c.cloud, call.install_id, c.region, c.alternative, c.overrides,
                                  azure ? call.scope : std::nullopt, call.artifact);
    }
    if (c.shape == "b") {
        // A take-over plan names the bucket and the machine's access after the installation
        // whose bucket it uses.
        const std::string_view storage =
            c.restore_from ? std::string_view(c.restore_from->install_id) : call.install_id;
        const bool restoring = c.restore_from.has_value() || c.restore_point.has_value();
        return resources::shape_b_from(c.cloud, call.install_id, c.region, c.alternative,
                                       c.overrides, storage, restoring, call.lake.value_or(false),
                                       call.artifact, c.restore_point);
    }
    return resources::shape_c(c.cloud, call.install_id, c.region, c.alternative, c.overrides,
                              azure ? call.scope : std::nullopt, call.tenants, call.artifact);
}

// How many tenants an estate plans: the resolved needs' "tenants" (its "value" when it is a
// resolved field, else the number itself), 1 when neither is an unsigned integer or it is 0.
std::uint64_t tenant_count(const json& needs) {
    const auto* tenants = member(needs, "tenants");
    if (tenants == nullptr) {
        return 1;
    }
    const auto* value = member(*tenants, "value");
    std::optional<std::uint64_t> count;
    if (value != nullptr) {
        count = resources::unsigned_of(*value);
    }
    if (!count) {
        count = resources::unsigned_of(*tenants);
    }
    return std::max<std::uint64_t>(count.value_or(1), 1);
}

// What an overlay adds to a plan.
struct OverlayAddition {
    // The read-back step of the overlay's user-data block first, when there is one, then the
    // overlay's resources, ingress steps and post-install steps.
    std::vector<Step> steps;
    json not_buildable = json::array();
    json permissions = json::array();
    std::string ingress;
    // The "overlay_user_data" member, when the block got a read-back step.
    std::optional<json> user_data;
};

// The overlay's part of the plan: its ingress clash refused first, then its steps, rows and
// ingress summary, then its user-data block's read-back step (which every overlay script waits
// on, since the block runs on the machine's first boot before anything reads it back). Of the
// shape's steps the builders may change the first iam-role (the overlay's grants) and the
// machine step (the appended user data).
std::expected<OverlayAddition, error::Error> overlay_addition(const CheckedChoice& checked,
                                                              std::string_view install_id,
                                                              const json& overlay,
                                                              std::vector<Step>& shape_steps) {
    const bool azure = checked.cloud == prices::Provider::azure;
    if (auto clash = resources::overlay_ingress_clash(overlay)) {
        return std::unexpected(error::Error::Invalid{"overlay/v1", {std::move(*clash)}});
    }
    auto part = resources::overlay_steps(checked.cloud, install_id, checked.region,
                                         checked.alternative, overlay, shape_steps);
    OverlayAddition added;
    added.ingress = std::move(part.ingress);
    for (auto& row : part.not_buildable) {
        added.not_buildable.push_back(std::move(row));
    }
    for (auto& row : part.permissions) {
        added.permissions.push_back(std::move(row));
    }

    auto user_data = resources::overlay_user_data_step(azure, install_id, checked.install_name,
                                                       overlay, shape_steps);
    if (!user_data) {
        return std::unexpected(user_data.error());
    }
    if (const auto* refused =
            std::get_if<resources::OverlayUserDataStep::NotBuildable>(&user_data->value)) {
        const auto* name = text_member(overlay, "name");
        json row = json::object();
        row["cost_line"] = nullptr;
        row["id"] = "user_data_append";
        row["overlay"] = fmt::format("{}/user_data_append", name != nullptr ? *name : "");
        row["provider_type"] = "user-data-append";
        row["reason"] = refused->reason;
        row["status"] = "not-buildable";
        added.not_buildable.push_back(std::move(row));
    } else if (auto* read_back =
                   std::get_if<resources::OverlayUserDataStep::ReadBack>(&user_data->value)) {
        auto& back = read_back->step;
        for (auto& s : part.steps) {
            if (s.kind == Kind::post_install || s.kind == Kind::vm_post_install
                || s.kind == Kind::overlay_user_data) {
                s.after.push_back(back.id);
            }
        }
        json facts = json::object();
        for (const char* key : {"bytes", "channel", "lines", "sha256", "substitutes"}) {
            facts[key] = at(back.params, key);
        }
        facts["step"] = back.id;
        added.user_data = std::move(facts);
        added.steps.push_back(std::move(back));
    }
    for (auto& s : part.steps) {
        added.steps.push_back(std::move(s));
    }
    return added;
}

// Every machine step's user-data values are checked here, while nothing exists: a value its
// box script could not carry (a release URL with a quote, a digest of the wrong length, a
// name outside the plain set) refuses the plan rather than the machine's first boot.
std::expected<void, error::Error> check_machine_values(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        const auto* user_data = text_member(s.params, "user_data");
        if (user_data == nullptr) {
            continue;
        }
        const auto& vars = at(s.params, "user_data_vars");
        if (auto refused = resources::check_user_data_vars(*user_data, vars)) {
            return std::unexpected(
                error::Error::Invalid{"plan/v1", {fmt::format("step {}: {}", s.id, *refused)}});
        }
    }
    return {};
}

// Every step id becomes a store path (post-install logs) and a tag: it must meet the id rule
// and name one step only.
std::expected<void, error::Error> check_step_ids(const std::vector<Step>& steps) {
    std::set<std::string_view> seen;
    for (const auto& s : steps) {
        if (auto ok = state::check_step_id(s.id); !ok) {
            return std::unexpected(ok.error());
        }
        if (!seen.insert(s.id).second) {
            return std::unexpected(error::Error::Invalid{
                "plan/v1",
                {fmt::format("step id {} names two steps; nothing was planned",
                             text::quoted(s.id))}});
        }
    }
    return {};
}

// Takes the restore source's bucket and the machine's access to it over: each such step gets
// the source's parameters and adopts the source's resource by its provider id.
std::expected<void, error::Error> take_over(std::vector<Step>& steps, const RestoreSource& source) {
    constexpr Kind kinds[] = {
        Kind::bucket,           Kind::iam_role,        Kind::instance_profile,
        Kind::s3_endpoint,      Kind::storage_account, Kind::blob_container,
        Kind::managed_identity, Kind::role_assignment, Kind::private_endpoint};
    for (auto& s : steps) {
        if (std::find(std::begin(kinds), std::end(kinds), s.kind) == std::end(kinds)) {
            continue;
        }
        const auto* record = state::find_record(source.state, s.id);
        const bool created = record != nullptr && record->status == state::Status::created;
        if (s.overlay() && !created) {
            // The overlay's own storage of the source is not there to take: make it anew.
            continue;
        }
        if (record != nullptr && record->status == state::Status::transferred) {
            return std::unexpected(choice_invalid(fmt::format(
                "restore_from {}: its {} was already transferred to {}", source.install_id, s.id,
                record->transferred_to.value_or("another install"))));
        }
        if (!created || !record->provider_id) {
            const std::string status =
                record != nullptr ? std::string(state::to_text(record->status)) : "none";
            return std::unexpected(choice_invalid(
                fmt::format("restore_from {}: its {} has no created record (status {}); nothing "
                            "to adopt",
                            source.install_id, s.id, status)));
        }
        for (const auto& resource : source.plan.resources) {
            if (resource.id == s.id) {
                s.params = resource.parameters;
                break;
            }
        }
        s.adopt = resources::take_over_block(source.install_id, *record->provider_id);
    }
    return {};
}

// Points each snapshot policy at the data volume it follows by that volume's client token. The
// install tag would not do: RunInstances puts the instance's tags, the install tag among them,
// on the root volume too, and the policy would snapshot that every day as well.
void aim_snapshot_policies(json& listed) {
    for (auto& policy : listed) {
        if (at(policy, "kind") != json("snapshot-policy")) {
            continue;
        }
        for (const auto& after : at(policy, "depends_on")) {
            for (const auto& volume : listed) {
                if (at(volume, "id") == after && at(volume, "kind") == json("data-volume")) {
                    policy["parameters"]["target_tag"] = {{"key", resources::token_tag},
                                                          {"value", at(volume, "client_token")}};
                }
            }
        }
    }
}

// Says of each bucket grant what the taken-over role really holds. The role is used as the
// source made it, its grants with it, so a grant reads "granted" only when those grants name the
// bucket this plan uses with every action asked for; an overlay bucket the plan makes anew is
// in none of them, and its grant is recorded as not made.
void report_taken_over_grants(const std::vector<Step>& steps, json& permissions,
                              const RestoreSource& source) {
    const auto role = std::find_if(steps.begin(), steps.end(),
                                   [](const Step& s) { return s.kind == Kind::iam_role; });
    if (role == steps.end()) {
        return;
    }
    const json& held = at(role->params, "overlay_grants");
    const json& role_name = at(role->params, "name");
    for (auto& row : permissions) {
        if (at(row, "status") != json("granted")) {
            continue;
        }
        const auto bucket = std::find_if(steps.begin(), steps.end(), [&](const Step& s) {
            return s.kind == Kind::bucket && at(s.params, "overlay") == at(row, "overlay");
        });
        if (bucket == steps.end()) {
            continue;
        }
        const json& name = at(bucket->params, "name");
        const auto covers = [&](const json& grant) {
            if (at(grant, "bucket") != name || !at(grant, "actions").is_array()) {
                return false;
            }
            const json& actions = at(grant, "actions");
            for (const auto& wanted : at(row, "actions")) {
                if (std::find(actions.begin(), actions.end(), wanted) == actions.end()) {
                    return false;
                }
            }
            return true;
        };
        const std::string bucket_name = name.is_string() ? name.get<std::string>() : "?";
        if (held.is_array() && std::any_of(held.begin(), held.end(), covers)) {
            row["reason"] = fmt::format("on the VM's role {} for bucket {}",
                                        role_name.is_string() ? role_name.get<std::string>() : "?",
                                        bucket_name);
            continue;
        }
        row["status"] = "not-granted";
        row["reason"] = fmt::format("the VM's role is taken over from {} as it stands, and its "
                                    "grants do not name bucket {}; the grant is recorded here and "
                                    "not made",
                                    source.install_id, bucket_name);
    }
}

// Cloudflare refuses a record whose comment passes its limit, and the owner comment shortens
// only its step part: an install id too long to leave room for it is refused here, before
// anything exists, rather than by Cloudflare half-way through an apply.
std::expected<void, error::Error> check_owner_comments(const json& listed,
                                                       std::string_view install_id) {
    for (const auto& resource : listed) {
        const json& kind = at(resource, "kind");
        if (kind != json("tunnel") && kind != json("tunnel-record")) {
            continue;
        }
        const auto* id = text_member(resource, "id");
        const auto* token = text_member(resource, "client_token");
        const std::string comment = resources::owner_comment(
            resources::tags(install_id, id != nullptr ? *id : "", token != nullptr ? *token : ""));
        if (comment.size() > resources::owner_comment_limit) {
            return std::unexpected(error::Error::Invalid{
                "plan/v1",
                {fmt::format("the owner comment of step {} would be {} characters and Cloudflare "
                             "takes at most {} (install id {} leaves no room for it); choose a "
                             "shorter install name; nothing was planned",
                             text::quoted(id != nullptr ? *id : ""), comment.size(),
                             resources::owner_comment_limit, text::quoted(install_id))}});
        }
    }
    return {};
}

json restored_from(const resources::RestoreSpec& point) {
    std::uint64_t bytes = 0;
    for (const auto& object : point.objects) {
        bytes = object.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + object.size;
    }
    json out = json::object();
    out["install_id"] = point.source_install;
    out["bucket"] = point.source_bucket;
    out["prefix"] = point.source_prefix;
    out["point"] = point.point_id;
    out["at"] = point.at;
    out["snapshot_id"] = point.snapshot_id ? json(*point.snapshot_id) : json(nullptr);
    out["objects"] = point.objects.size();
    out["bytes"] = bytes;
    return out;
}

// An absent or non-text overlay version reads as null on both sides.
std::optional<std::string> version_text(const std::optional<state::Text>& version) {
    return version ? *version : std::nullopt;
}

// What the installation's state says of planning it again.
enum class Standing { none, planned, torn_down };

// Refuses to plan an installation that stands: one record that is neither planned nor deleted
// is enough. Otherwise says whether a state was found, and whether it was torn down.
std::expected<Standing, error::Error> standing_of(const json& plan, const state::Store& store,
                                                  std::string_view install_id) {
    auto loaded = store.load_state(install_id);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return Standing::none;
    }
    const auto& state = **loaded;
    bool live = false;
    bool deleted = false;
    for (const auto& record : state.resources) {
        live =
            live
            || (record.status != state::Status::planned && record.status != state::Status::deleted);
        deleted = deleted || record.status == state::Status::deleted;
    }
    if (live) {
        const auto* planned = text_member(plan, "overlay_version");
        const auto applied = version_text(state.overlay_version);
        const std::optional<std::string> ours =
            planned != nullptr ? std::optional<std::string>(*planned) : std::nullopt;
        if (applied == ours) {
            return std::unexpected(error::Error::AlreadyApplied{std::string(install_id)});
        }
        return std::unexpected(error::Error::OverlayChanged{
            std::string(install_id), applied.value_or("(none)"), ours.value_or("(none)")});
    }
    return deleted ? Standing::torn_down : Standing::planned;
}

// Refuses an installation that stands, and sets a torn-down one's state aside, under the
// installation's lock so that no apply or teardown changes the state between the look and the
// rename.
std::expected<void, error::Error> check_installation(const json& plan, const state::Store& store,
                                                     std::string_view install_id) {
    auto lock = store.lock(install_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto standing = standing_of(plan, store, install_id);
    if (!standing) {
        return std::unexpected(standing.error());
    }
    if (*standing == Standing::torn_down) {
        return store.archive_torn_down_state(install_id);
    }
    return {};
}

// The plan/v1 document of a checked choice, built in memory and checked against its schema:
// the install id, the release and the lake, the shape's steps, the overlay's, the take-over of
// a restore source, the tokens and every member. The store is not touched.
std::expected<json, error::Error> assemble_plan(const json& choice, const json& alternatives,
                                                const CheckedChoice& c, std::string planned_at,
                                                const std::optional<resources::AzureScope>& scope,
                                                const std::optional<std::string>& token_seed) {
    const bool azure = c.cloud == prices::Provider::azure;
    const json needs = needs_for_plan(alternatives);

    json identity = json::object();
    identity["needs"] = needs;
    identity["overrides"] = c.overrides;
    identity["shape"] = c.shape;
    const std::string install_id = fmt::format("{}-{}", c.install_name, short_hash(identity));

    auto release = release_for(choice, alternatives, c.overrides);
    if (!release) {
        return std::unexpected(release.error());
    }
    auto lake =
        resources::lake_in_bucket_for(c.shape, azure, c.overrides, release->artifact.version);
    if (!lake) {
        return std::unexpected(lake.error());
    }

    auto steps = shape_steps({c, install_id, release->artifact, *lake, scope, tenant_count(needs)});
    if (!steps) {
        return std::unexpected(steps.error());
    }

    std::optional<OverlayAddition> overlay;
    const auto* overlay_doc = member(alternatives, "overlay");
    if (overlay_doc != nullptr && overlay_doc->is_object()) {
        auto added = overlay_addition(c, install_id, *overlay_doc, *steps);
        if (!added) {
            return std::unexpected(added.error());
        }
        for (auto& s : added->steps) {
            steps->push_back(std::move(s));
        }
        added->steps.clear();
        overlay = std::move(*added);
    }
    if (c.restore_from) {
        if (auto taken = take_over(*steps, *c.restore_from); !taken) {
            return std::unexpected(taken.error());
        }
        if (overlay) {
            report_taken_over_grants(*steps, overlay->permissions, *c.restore_from);
        }
    }
    if (auto ok = check_step_ids(*steps); !ok) {
        return std::unexpected(ok.error());
    }
    // A plan written as not installable (shape c on Azure) is never applied, and its machines
    // lack what only an installable estate has (the directory's address): nothing to check.
    const bool installable = !(c.shape == "c" && azure);
    if (auto ok = installable ? check_machine_values(*steps) : std::expected<void, error::Error>{};
        !ok) {
        return std::unexpected(ok.error());
    }

    json plan = json::object();
    json listed = json::array();
    json teardown = json::array();
    for (const auto& s : *steps) {
        listed.push_back(s.to_plan_resource(step_token(s, install_id, token_seed)));
    }
    aim_snapshot_policies(listed);
    if (auto ok = check_owner_comments(listed, install_id); !ok) {
        return std::unexpected(ok.error());
    }
    for (auto it = steps->rbegin(); it != steps->rend(); ++it) {
        teardown.push_back(it->id);
    }
    auto release_block = release->artifact.plan_block();
    release_block["source"] = release->source;

    plan["alternative"] = c.alternative;
    if (c.shape == "b") {
        const bool in_bucket = lake->value_or(false);
        plan["capabilities"] =
            in_bucket ? json::array({resources::lake_capability}) : json::array();
        if (!in_bucket) {
            plan["capability_notes"] = {
                {std::string(resources::lake_capability),
                 resources::lake_in_bucket_note(azure, c.overrides, release->artifact.version)}};
        }
    }
    plan["credentials"] = {{"note", credentials_note}, {"path", "sdk-default-chain"}};
    if (c.shape == "c") {
        plan["installable"] = installable;
        if (!installable) {
            plan["not_installable"] = not_installable_azure_c;
        }
    }
    plan["install_id"] = install_id;
    plan["install_tag"] = fmt::format("dizazuzaviru:install={}", install_id);
    plan["needs_resolved"] = needs;
    if (overlay) {
        plan["ingress"] = overlay->ingress;
        plan["not_buildable"] = overlay->not_buildable;
        plan["overlay_name"] = at(*overlay_doc, "name");
        plan["overlay_permissions"] = overlay->permissions;
        plan["overlay_version"] = at(*overlay_doc, "version");
        if (const auto secrets = secret_keys(*overlay_doc); !secrets.empty()) {
            plan["overlay_secrets"] = secrets;
        }
        if (overlay->user_data) {
            plan["overlay_user_data"] = *overlay->user_data;
        }
    }
    plan["overrides"] = c.overrides;
    plan["planned_at"] = std::move(planned_at);
    plan["provider"] = prices::to_text(c.cloud);
    plan["zizizoz"] = std::move(release_block);
    plan["region"] = c.region;
    plan["rendered_template"] = nullptr;
    plan["resources"] = std::move(listed);
    const auto* from = text_member(choice, "restore_from");
    plan["restore_from"] = from != nullptr ? json(*from) : json(nullptr);
    if (c.restore_point) {
        plan["restored_from"] = restored_from(*c.restore_point);
    }
    plan["schema"] = "plan/v1";
    plan["scope"] = azure && scope ? json{{"from_env", "AZURE_RESOURCE_GROUP"},
                                          {"resource_group", scope->group_id()}}
                                   : json(nullptr);
    plan["teardown_order"] = std::move(teardown);
    if (token_seed) {
        plan["token_seed"] = *token_seed;
    }

    if (auto ok = schema::check_document(plan, "plan"); !ok) {
        return std::unexpected(ok.error());
    }
    return plan;
}

// The plan/v1 document of `plan_document`. With `settle` the installation is checked under its
// lock and a torn-down state is archived; without it the standing is only read, so that nothing
// at all is written.
std::expected<json, error::Error> build_plan(const json& choice, const json& alternatives,
                                             const state::Store& store,
                                             const std::optional<resources::AzureScope>& scope,
                                             const std::optional<std::string>& token_seed,
                                             bool settle) {
    auto checked = check_choice(choice, alternatives, store, token_seed);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    auto assembled = assemble_plan(choice, alternatives, *checked, store.now(), scope, token_seed);
    if (!assembled) {
        return std::unexpected(assembled.error());
    }
    json plan = std::move(*assembled);
    const auto* id = text_member(plan, "install_id");
    const std::string install_id = id != nullptr ? *id : std::string();
    if (!settle) {
        if (auto standing = standing_of(plan, store, install_id); !standing) {
            return std::unexpected(standing.error());
        }
        if (auto typed = plan_file::plan_from_json(plan); !typed) {
            return std::unexpected(typed.error());
        }
        return plan;
    }
    if (auto ok = check_installation(plan, store, install_id); !ok) {
        return std::unexpected(ok.error());
    }
    return plan;
}

} // namespace

std::expected<json, error::Error> plan_document(const json& choice, const json& alternatives,
                                                const state::Store& store,
                                                const std::optional<resources::AzureScope>& scope,
                                                const std::optional<std::string>& token_seed) {
    return build_plan(choice, alternatives, store, scope, token_seed, true);
}

std::expected<json, error::Error> plan_preview(const json& choice, const json& alternatives,
                                               const state::Store& store,
                                               const std::optional<resources::AzureScope>& scope,
                                               const std::optional<std::string>& token_seed) {
    return build_plan(choice, alternatives, store, scope, token_seed, false);
}

std::expected<void, error::Error> plans_as_priced(const json& alternatives,
                                                  const json& alternative) {
    // Tokens are derived from a fixed seed: the check mints nothing and the steps it makes are
    // dropped with it.
    constexpr std::string_view check_seed = "00000000";
    auto cloud = cloud_of(json_text::text_or(alternative, "cloud"));
    if (!cloud) {
        return std::unexpected(cloud.error());
    }
    CheckedChoice checked;
    checked.shape = json_text::text_or(alternative, "shape");
    checked.alternative = alternative;
    checked.cloud = *cloud;
    checked.region = json_text::text_or(alternative, "region");
    checked.install_name = std::string(default_install_name);
    auto built = assemble_plan(json::object(), alternatives, checked, std::string(), std::nullopt,
                               std::string(check_seed));
    if (!built) {
        return std::unexpected(built.error());
    }
    return {};
}

void mark_unplannable(json& alternatives) {
    if (!alternatives.is_object()) {
        return;
    }
    const auto listed = alternatives.find("alternatives");
    if (listed == alternatives.end() || !listed->is_array()) {
        return;
    }
    for (auto& alternative : *listed) {
        if (!alternative.is_object() || at(alternative, "installable") != json(true)) {
            continue;
        }
        if (auto planned = plans_as_priced(alternatives, alternative); !planned) {
            alternative["installable"] = false;
            alternative["not_installable_because"] =
                fmt::format("{}{}", refused_as_priced, planned.error().message());
        }
    }
}

namespace {

// `plan_finish`, which with `begun_refused` also refuses an installation whose apply has made
// anything (a record that is not planned), and sets aside the state of one whose apply made
// nothing, checked under the lock that the save holds.
std::expected<json, error::Error> finish_planned(json plan, const state::Store& store,
                                                 provider::Provider* provider, bool begun_refused) {
    if (provider != nullptr) {
        if (auto decided = s3_endpoint::read_and_decide(plan, *provider); !decided) {
            return std::unexpected(decided.error());
        }
        if (auto checked = quota::read_and_check(plan, *provider); !checked) {
            return std::unexpected(checked.error());
        }
    }
    auto typed = plan_file::plan_from_json(plan);
    if (!typed) {
        return std::unexpected(typed.error());
    }
    // The files are written under the installation's lock, and only while the installation
    // still does not stand: an apply that began since the plan was built keeps its plan.json.
    auto lock = store.lock(typed->install_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // The installation is checked, and a torn-down state set aside, only now: a plan its
    // readings refuse leaves the store as it was, without even a lock file.
    auto standing = standing_of(plan, store, typed->install_id);
    if (!standing) {
        return std::unexpected(standing.error());
    }
    if (*standing == Standing::torn_down) {
        if (auto aside = store.archive_torn_down_state(typed->install_id); !aside) {
            return std::unexpected(aside.error());
        }
    }
    if (begun_refused) {
        auto begun = store.load_state(typed->install_id);
        if (!begun) {
            return std::unexpected(begun.error());
        }
        if (*begun && !state::nothing_made(**begun)) {
            return std::unexpected(error::Error::AlreadyApplied{typed->install_id});
        }
        // An apply that made nothing (its first call failed) leaves a state of planned records
        // only, which no plan with new tokens matches: it is set aside and the new plan is saved.
        if (*begun) {
            if (auto aside = store.archive_unbuilt_state(typed->install_id); !aside) {
                return std::unexpected(aside.error());
            }
        }
    }
    if (auto saved = store.save_plan(*typed, render_plan_md(plan)); !saved) {
        return std::unexpected(saved.error());
    }
    return plan;
}

} // namespace

std::expected<json, error::Error> plan_finish(json plan, const state::Store& store,
                                              provider::Provider* provider) {
    return finish_planned(std::move(plan), store, provider, false);
}

std::expected<json, error::Error> plan_seeded(const json& choice, const json& alternatives,
                                              const state::Store& store,
                                              const std::optional<resources::AzureScope>& scope,
                                              const std::optional<std::string>& token_seed) {
    auto built = plan_document(choice, alternatives, store, scope, token_seed);
    if (!built) {
        return std::unexpected(built.error());
    }
    return plan_finish(std::move(*built), store);
}

std::expected<json, error::Error> plan(const json& choice, const json& alternatives,
                                       const state::Store& store, const env::Lookup& env,
                                       const ReadingsFor& readings) {
    auto scope = resources::AzureScope::from_env(env);
    if (!scope) {
        return std::unexpected(scope.error());
    }
    // Built without a write: the installation is settled under its lock by the finish, once
    // the readings have passed.
    auto built = plan_preview(choice, alternatives, store, *scope, std::nullopt);
    if (!built) {
        return std::unexpected(built.error());
    }
    // The same walk again gives the same install id. Once an apply of it has made anything, the
    // saved plan is the one its state was made from: a new plan with new tokens saved over it
    // would leave a state that no plan of the store matches. A state in which nothing was made
    // is set aside instead, and the walk plans anew.
    provider::Provider* provider = readings ? readings(*built) : nullptr;
    return finish_planned(std::move(*built), store, provider, true);
}

} // namespace dizazuzaviru::apply
