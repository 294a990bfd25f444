// The apply run: the checks before any cloud call, the state, the step loop with its created
// and new-step roads, the rollback of a failed create, and the result document.
#include "apply/engine.hpp"
#include "apply/installation.hpp"
#include "apply/ownership.hpp"
#include "apply/run.hpp"
#include "apply/run_record.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "provider/diagnostics.hpp"
#include "provider/standing.hpp"
#include "resources/estate_roles.hpp"
#include "resources/json_read.hpp"
#include "resources/references.hpp"
#include "resources/secrets.hpp"
#include "resources/tags.hpp"
#include "resources/tokens.hpp"
#include "resources/user_data.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <sys/stat.h>

namespace dizazuzaviru::apply {

using nlohmann::json;
using resources::Kind;
using resources::json_read::at;

namespace {

// A short plan.md for a plan that reaches the store through its first apply: the install id
// and its steps by id and kind, which carry no secret.
std::string short_plan_md(const plan_file::Plan& plan, const std::vector<resources::Step>& steps) {
    std::string out = fmt::format("# Plan {}\n\nSaved by `dizazuzaviru apply` at its first run; "
                                  "plan.json beside this file is the plan itself.\n\n",
                                  plan.install_id);
    out += "| step | kind |\n|---|---|\n";
    for (const auto& step : steps) {
        out += fmt::format("| {} | {} |\n", step.id, resources::to_text(step.kind));
    }
    return out;
}

bool file_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string_view> ingress_key(Kind kind) {
    switch (kind) {
    case Kind::hosted_zone:
        return "hosted_zones";
    case Kind::dns_record:
        return "dns_records";
    case Kind::tls_certificate:
        return "certificates";
    case Kind::tunnel:
        return "tunnels";
    case Kind::tunnel_record:
        return "direct_records";
    default:
        return std::nullopt;
    }
}

// The params of a machine step with its references as the run can already tell them: the ids
// of what was made, a bucket's or storage account's name (its id once made) and the longest
// IPv4 address for an address not known yet; any other reference stays as it is written.
json estimated_params(const detail::Run& run, const resources::Step& step) {
    resources::Known known;
    for (const auto& name : resources::references::walk(step.params)) {
        const auto derived = resources::references::derived(name);
        const std::string target = derived ? derived->step : name;
        const auto* record = state::find_record(run.state, target);
        const auto made = std::find_if(run.steps.begin(), run.steps.end(),
                                       [&](const resources::Step& s) { return s.id == target; });
        if (!derived && record != nullptr && record->provider_id) {
            known[name] = *record->provider_id;
        } else if (!derived && made != run.steps.end()
                   && (made->kind == Kind::bucket || made->kind == Kind::storage_account)
                   && at(made->params, "name").is_string()) {
            known[name] = at(made->params, "name").get<std::string>();
        } else if (derived
                   && (derived->output == resources::references::address
                       || derived->output == resources::references::private_address)) {
            known[name] = "255.255.255.255";
        } else {
            known[name] = fmt::format("${{{}}}", name);
        }
    }
    auto resolved = resources::resolve(step.params, known);
    return resolved ? *resolved : step.params;
}

// Measures every machine still to be made with the secrets this run hands over, before anything
// is made: the cloud refuses an over-long user data only at the machine's own create, after the
// resources before it exist.
std::expected<void, error::Error> user_data_too_large(detail::Run& run,
                                                      const provider::Secrets& secrets) {
    const bool azure = run.plan.provider == "azure";
    for (const auto& step : run.steps) {
        if (step.kind != Kind::instance && step.kind != Kind::virtual_machine) {
            continue;
        }
        const auto* record = state::find_record(run.state, step.id);
        if (record != nullptr
            && (record->status == state::Status::created
                || record->status == state::Status::adopted)) {
            continue;
        }
        if (auto refused = resources::user_data_too_large(step.id, estimated_params(run, step),
                                                          secrets, azure)) {
            run.log(fmt::format("apply: refused before any create: {}", *refused));
            return std::unexpected(error::Error::Detail{"", *refused});
        }
    }
    return {};
}

// Everything before the first create. On success the run holds its state and
// steps, and the provider has the secrets it needs.
std::expected<void, error::Error> prepare(detail::Run& run) {
    const plan_file::Plan& plan = run.plan;
    auto installation = Installation::open(run.store, plan);
    if (!installation.state_read()) {
        return std::unexpected(installation.state_read().error());
    }
    const std::string identity = state::sha256_of(plan_file::to_json(plan));
    auto loaded = installation.take_state();
    if (loaded) {
        state::State& state = *loaded;
        std::optional<std::string> last;
        for (const auto& record : state.resources) {
            if (record.status == state::Status::deleted && record.deleted_at
                && (!last || *record.deleted_at > *last)) {
                last = *record.deleted_at;
            }
        }
        if (last) {
            return std::unexpected(error::Error::TornDown{run.install_id, *last});
        }
        if (state.plan_sha256 != identity) {
            return std::unexpected(error::Error::PlanChanged{
                run.install_id, state.plan_sha256.value_or("?"), identity});
        }
        run.state = std::move(state);
    }
    std::vector<resources::Step> steps;
    for (const auto& resource : plan.resources) {
        steps.push_back(resource.step());
    }
    if (!loaded) {
        auto plan_path = run.store.plan_path(run.install_id);
        if (!plan_path) {
            return std::unexpected(plan_path.error());
        }
        if (run.options.plan_md || !file_exists(*plan_path)) {
            const std::string markdown =
                run.options.plan_md ? *run.options.plan_md : run.engine_markdown(steps);
            if (auto saved = run.store.save_plan(plan, markdown); !saved) {
                return std::unexpected(saved.error());
            }
        }
        auto fresh = state::new_state(plan, run.store.now());
        if (!fresh) {
            return std::unexpected(fresh.error());
        }
        run.state = std::move(*fresh);
        if (auto saved = run.save(); !saved) {
            return saved;
        }
        run.log(fmt::format("apply: new state for plan {}", identity));
    }
    run.steps = std::move(steps);

    if (plan.installable == false) {
        const std::string why = plan.not_installable.value_or("NOT YET INSTALLABLE");
        run.log(fmt::format("apply: refused before any call: {}", why));
        return std::unexpected(
            error::Error::Invalid{"plan/v1", {fmt::format("{}; nothing was created", why)}});
    }
    // The scope is a member the typed plan carries as it was read.
    if (const auto scope = plan_scope(plan.extra)) {
        if (auto inside = resources::check_scope(run.steps, *scope); !inside) {
            run.log(fmt::format("apply: refused before any call: {}", inside.error().message()));
            return std::unexpected(inside.error());
        }
    }

    std::vector<std::string> names = plan.overlay_secrets.value_or(std::vector<std::string>{});
    // The estate's directory password reaches its hosts only through their user data.
    std::vector<std::string> machine_names;
    for (auto& name : resources::machine_secret_names(run.steps)) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            machine_names.push_back(std::move(name));
        }
    }
    // Every secret the plan names must be given; `who` says which part of the plan reads it.
    provider::Secrets handed;
    const auto hand = [&](const std::vector<std::string>& wanted,
                          std::string_view who) -> std::expected<void, error::Error> {
        for (const auto& name : wanted) {
            const auto it = run.options.secrets.find(name);
            if (it == run.options.secrets.end()) {
                return std::unexpected(error::Error::Invalid{
                    "plan/v1",
                    {fmt::format("the plan's {} the secret {} and none was given "
                                 "(dizazuzaviru apply <plan> --answers <needs.json> with "
                                 "overlay_answers.{}); nothing was created",
                                 who, text::quoted(name), name)}});
            }
            handed.emplace(it->first, it->second);
        }
        return {};
    };
    if (auto given = hand(machine_names, "machines read"); !given) {
        return std::unexpected(given.error());
    }
    if (auto given = hand(names, "overlay asks for"); !given) {
        return std::unexpected(given.error());
    }
    // A box's database password goes along when the operator gave one; without it the box
    // makes its own on first boot.
    for (const auto& name : resources::optional_machine_secret_names(run.steps)) {
        const auto it = run.options.secrets.find(name);
        if (it != run.options.secrets.end() && !it->second.empty() && !handed.contains(name)) {
            handed.emplace(it->first, it->second);
            machine_names.push_back(name);
        }
    }
    // Only the plan's own Cloudflare steps say which answer is a Cloudflare token, and for which
    // of its resources.
    installation.start_session(run.provider, handed, run.state.resources);
    if (auto too_large = user_data_too_large(run, handed); !too_large) {
        return too_large;
    }
    if (!machine_names.empty()) {
        run.log(fmt::format("apply: {} machine secret(s) handed to the provider for the user "
                            "data: {}",
                            machine_names.size(), fmt::join(machine_names, ", ")));
    }
    if (!names.empty()) {
        std::string joined;
        for (const auto& name : names) {
            joined += joined.empty() ? name : ", " + name;
        }
        run.log(
            fmt::format("apply: {} overlay secret(s) handed to the provider for the user data: {}",
                        names.size(), joined));
    }
    // A fresh apply looks before anything, its adoptions included; any other looks before its
    // first change unless it has found what its state holds standing by then.
    if (state::nothing_made(run.state)) {
        if (auto alone = detail::refuse_beside_another(run); !alone) {
            return alone;
        }
    }
    run.log("apply: start");
    return {};
}

// The outputs into the state, the last log line and the document.
std::expected<json, error::Error> finish(detail::Run& run) {
    const plan_file::Plan& plan = run.plan;
    json outputs = json::object();
    outputs["install_tag"] = fmt::format("{}={}", resources::install_tag, run.install_id);
    auto state_path = run.store.state_path(run.install_id);
    outputs["state_file"] = state_path ? state_path->string() : std::string();
    outputs["teardown_command"] = fmt::format("dizazuzaviru teardown {}", run.install_id);
    outputs["provider_ids"] = json(run.ids);
    if (run.state.overlay_user_data && run.state.overlay_user_data->is_object()) {
        outputs["overlay_user_data"] = *run.state.overlay_user_data;
    }
    if (!run.stopped) {
        for (const auto& step : run.steps) {
            if (step.kind != Kind::elastic_ip && step.kind != Kind::public_ip) {
                continue;
            }
            const auto it = run.ids.find(step.id);
            if (it != run.ids.end()) {
                const std::string& id = it->second;
                run.log(fmt::format("address-of {} {}", resources::to_text(step.kind), id));
                auto address = run.provider.address_of(step.kind, id);
                json ipv4 = nullptr;
                if (!address) {
                    if (!address.error().is_call()) {
                        return std::unexpected(provider_err("address-of", address.error()));
                    }
                    run.log(fmt::format("{}: address-of FAILED {}; ipv4 left null", step.id,
                                        run.clean(address.error().message())));
                } else if (*address) {
                    ipv4 = **address;
                }
                outputs["address_id"] = id;
                outputs["ipv4"] = ipv4;
            }
            break; // only the plan's first address step is read
        }
    } else {
        outputs["failed_step"] = run.rows.empty() ? json(nullptr) : run.rows.back()["id"];
    }
    for (const auto& step : run.steps) {
        const auto key = ingress_key(step.kind);
        const auto it = run.ids.find(step.id);
        if (key && it != run.ids.end()) {
            outputs[std::string(*key)][step.id] = it->second;
        }
    }
    const json& alternative = plan.alternative;
    if (const json& alt_ok = at(alternative, "installable");
        alt_ok.is_boolean() && !alt_ok.get<bool>() && plan.installable != true) {
        outputs["not_installable"] = fmt::format(
            "{} (unlocked by {}); applied knowingly",
            json_text::text_or(alternative, "not_installable_because", "NOT YET INSTALLABLE"),
            json_text::text_or(alternative, "unlocked_by", "?"));
    }
    run.state.outputs = outputs;
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    run.log(run.stopped ? "apply: stopped" : "apply: done");

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - run.started;
    json doc = json::object();
    doc["schema"] = "apply-result/v1";
    doc["install_id"] = run.install_id;
    doc["resources"] = run.rows;
    doc["outputs"] = std::move(outputs);
    doc["elapsed_seconds"] = std::max(0.0, elapsed.count());
    doc["resumable"] = run.stopped;
    // The resume names the answers file when the plan reads a secret: without it the next run
    // is refused before any call.
    doc["resume_command"] =
        run.stopped ? json(resume_command(plan, run.engine.provider_options())) : json(nullptr);
    if (plan.overlay_name) {
        doc["overlay_name"] = *plan.overlay_name;
    }
    if (plan.overlay_version) {
        doc["overlay_version"] =
            *plan.overlay_version ? json(**plan.overlay_version) : json(nullptr);
    }
    for (const char* copied : {"not_buildable", "overlay_permissions"}) {
        if (const auto it = plan.extra.find(copied); it != plan.extra.end()) {
            doc[copied] = *it;
        }
    }
    return doc;
}

} // namespace

namespace detail {

std::string without_secrets(std::string text, const provider::Secrets& secrets) {
    return resources::redact_secrets(text, secrets);
}

json without_secrets(const json& value, const provider::Secrets& secrets) {
    if (value.is_string()) {
        return without_secrets(value.get<std::string>(), secrets);
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) {
            out.push_back(without_secrets(item, secrets));
        }
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) {
            out[without_secrets(key, secrets)] = without_secrets(item, secrets);
        }
        return out;
    }
    return value;
}

std::expected<void, error::Error> Run::count_change(std::string_view step_id,
                                                    std::string_view line) {
    ++changes;
    if (options.kill_after && *options.kill_after != 0 && changes == *options.kill_after) {
        log(line);
        return std::unexpected(error::Error::Interrupted{std::string(step_id), install_id,
                                                         !resume_secrets(plan).empty(),
                                                         engine.provider_options()});
    }
    return {};
}

std::string Run::engine_markdown(const std::vector<resources::Step>& plan_steps) const {
    return markdown ? markdown(plan_file::to_json(plan)) : short_plan_md(plan, plan_steps);
}

Road fail_step(Run& run, Visit& visit, const std::string& reason) {
    const std::string kept = run.clean(reason);
    if (auto marked = mark(visit, [&](state::Record& r) { return state::mark_failed(r, kept); });
        !marked) {
        return std::unexpected(marked.error());
    }
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    run.row(visit.step.id, "failed", std::nullopt, kept);
    return Next::stop;
}

// The id is the install name and a digest of the choice, so two stores that plan one choice
// under one name share it, and a bucket, a storage account or a tunnel, known by its name, even
// shares its token. What a state holds is the ownership rule's to say: a planned record holds
// nothing, nor does a create that never went out or was rolled back, so a resume after such a
// run looks as a fresh apply does. Only what a record of this state made shows that the state
// is the installation's: an adoption's tags, and a take-over's, are the same for every store of
// the id, so what a record adopted proves nothing, though it is no other store's either. One
// listing per run; when it finds anything no record holds and nothing this state made, nothing
// is made.
std::expected<void, error::Error> refuse_beside_another(Run& run) {
    if (run.beside_none) {
        return {};
    }
    run.beside_none = true;
    const std::string_view why = state::nothing_made(run.state)
                                     ? "a fresh apply"
                                     : "nothing of this state found standing yet";
    run.log(
        fmt::format("list-by-tag {} ({}: what stands under its install id)", run.install_id, why));
    auto listed = run.provider.list_by_tag(run.install_id);
    if (!listed) {
        // A tape recorded before this listing holds none here; its replay makes nothing.
        if (std::holds_alternative<provider::ProviderError::Unrecorded>(listed.error().value)) {
            run.log("apply: the tape holds no listing before the first create; going on");
            return {};
        }
        return std::unexpected(provider_err("list-by-tag", listed.error()));
    }
    const auto steps = ownership::steps_of(run.plan);
    std::vector<std::string> names;
    bool made_here = false;
    for (const auto& found : *listed) {
        const auto owner = ownership::owner_of(run.install_id, run.state, steps, found);
        if (owner.hold == ownership::Hold::nothing) {
            names.push_back(fmt::format("{} {}", resources::to_text(found.kind), found.id));
        } else if (owner.hold == ownership::Hold::made && owner.record != nullptr
                   && !owner.record->adopted_from) {
            made_here = true;
        }
    }
    if (made_here) {
        return {}; // the state made what stands: this is its own installation
    }
    if (names.empty()) {
        return {};
    }
    const std::string refused = fmt::format(
        "{} resource(s) under tag {}={} were made by no record of this store's state: {}; another "
        "store holds an installation of this id (or an earlier installation of it left them "
        "standing), and resources made beside them would be torn down as each other's; plan "
        "under another --name (nothing was created)",
        names.size(), resources::install_tag, run.install_id, fmt::join(names, ", "));
    run.log(fmt::format("apply: refused before any create: {}", refused));
    return std::unexpected(error::Error::Detail{"", refused});
}

Road step_exists(Run& run, Visit& visit, const std::string& id) {
    const std::string now = run.store.now();
    if (auto marked =
            mark(visit, [&](state::Record& r) { return state::mark_created(r, id, now); });
        !marked) {
        return std::unexpected(marked.error());
    }
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    // What an adopting step holds (a restore's take-over) carries tags every store of the id
    // writes alike: it shows nothing of whose installation this state is.
    if (!visit.step.adopt) {
        run.beside_none = true;
    }
    run.ids[visit.step.id] = id;
    run.row(visit.step.id, "exists", id, std::nullopt);
    return Next::go_on;
}

namespace {

// Deletes what carries the step's resource tag and what the ownership rule says this create made
// of it (its token, never another installation's install tag), in the order the provider lists
// it, then what stands under the step's planned name or the ids it joins (`planned_ids`): a
// create can fail after its first request made the resource and before its tags went on (a
// bucket whose tagging was refused), and what it joins carries none. Such a resource is the
// step's unless it carries another installation's tag or another token. A planned name the
// provider cannot look up (a name another account holds answers with a refusal) is left to the
// next run and to the teardown, which look again. On a failed delete the record is marked failed
// with what is still standing, so the next run removes it before it makes the step again.
std::expected<void, error::Error> roll_back(Run& run, Visit& visit, const std::string& reason) {
    const Kind kind = visit.step.kind;
    auto found =
        run.provider.probe_by_tag(kind, std::string(resources::resource_tag), visit.step.id);
    if (!found) {
        return std::unexpected(provider_err("probe-by-tag", found.error()));
    }
    // The record as the create left it, "creating" under the step's token: what it holds is what
    // this create made. What carries the step's tags with another token is another store's
    // installation of the id, and stays.
    const state::Record creating{.id = visit.step.id,
                                 .kind = std::string(resources::to_text(kind)),
                                 .token = visit.token,
                                 .status = state::Status::creating};
    const auto made = [&](const provider::Found& f, ownership::Lookup lookup) {
        return ownership::holds(run.install_id, creating, {.made_by_engine = true}, f, lookup)
               == ownership::Hold::made;
    };
    std::vector<provider::Found> ours;
    for (auto& f : *found) {
        if (made(f, ownership::Lookup::tags)) {
            ours.push_back(std::move(f));
        }
    }
    const auto held = [&ours](const std::string& id) {
        return std::any_of(ours.begin(), ours.end(),
                           [&id](const provider::Found& f) { return text::iequals(f.id, id); });
    };
    for (const auto& id : detail::planned_ids(kind, visit.step.params, run.ids)) {
        if (held(id)) {
            continue;
        }
        run.log(fmt::format("rollback: probe-by-id {} {}", resources::to_text(kind), id));
        auto probed = run.provider.probe_by_id(kind, id);
        if (!probed) {
            if (!probed.error().is_call()) {
                return std::unexpected(provider_err("probe-by-id", probed.error()));
            }
            run.log(fmt::format("rollback: {} {} could not be looked up by its planned name, so "
                                "it is left as it stands: {}",
                                resources::to_text(kind), id, run.clean(probed.error().message())));
            continue;
        }
        if (!*probed || held((*probed)->id)) {
            continue;
        }
        const auto lookup = detail::named_lookup(
            run.provider, **probed, [&run](const std::string& line) { run.log(run.clean(line)); });
        if (made(**probed, lookup)) {
            ours.push_back(std::move(**probed));
        }
    }
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const auto& f = ours[i];
        run.log(fmt::format("rollback: delete {} {}", resources::to_text(f.kind), f.id));
        auto deleted = run.provider.delete_resource(f.kind, f.id);
        if (deleted) {
            continue;
        }
        std::vector<std::string> standing;
        for (std::size_t j = i; j < ours.size(); ++j) {
            standing.push_back(ours[j].id);
        }
        const std::string kept = run.clean(fmt::format("{}; the rollback could not delete {}: {}",
                                                       reason, f.id, deleted.error().message()));
        if (auto marked = mark(
                visit, [&](state::Record& r) { return state::mark_failed(r, kept, standing); });
            !marked) {
            return std::unexpected(marked.error());
        }
        if (auto saved = run.save(); !saved) {
            return saved;
        }
        return std::unexpected(provider_err("delete", deleted.error()));
    }
    return {};
}

// A create that met, under the step's planned name, what is not the step's: it made nothing and
// wrote nothing into it, so nothing is rolled back, and the record reads as it did before this
// run's create (`before`, when the create marked it) or its finish: a record that shows no create
// gone out holds nothing, and what stands there is never taken for what such a create left.
Road refused_standing(Run& run, Visit& visit, const std::string& reason,
                      const std::optional<state::Record>& before) {
    run.log(fmt::format("{}: FAILED {}; nothing of it is this step's, so nothing is rolled back",
                        visit.step.id, reason));
    if (before && visit.record != nullptr) {
        *visit.record = *before;
        if (auto saved = run.save(); !saved) {
            return std::unexpected(saved.error());
        }
    }
    run.row(visit.step.id, "failed", std::nullopt, reason);
    return Next::stop;
}

// A failed create is rolled back and recorded, with boot diagnostics for a readiness
// step.
Road failed_create(Run& run, Visit& visit, const provider::ProviderError& error,
                   const std::optional<state::Record>& before = std::nullopt) {
    if (provider::met_another_standing(error)) {
        return refused_standing(run, visit, run.clean(error.message()), before);
    }
    std::string reason = run.clean(error.message());
    std::optional<json> diagnostics;
    const bool readiness = visit.step.kind == Kind::box_ready || visit.step.kind == Kind::vm_ready;
    if (readiness) {
        auto diagnosed = run.engine.box_ready_diagnostics(run.steps, run.ids, reason);
        reason = run.clean(std::move(diagnosed.reason));
        diagnostics = std::move(diagnosed.diagnostics);
        if (diagnostics) {
            // Console text may echo anything the machine printed, a secret among it.
            diagnostics = without_secrets(*diagnostics, run.options.secrets);
        }
    }
    run.log(fmt::format("{}: FAILED {}; rolling back", visit.step.id, reason));
    if (auto rolled = roll_back(run, visit, reason); !rolled) {
        return std::unexpected(rolled.error());
    }
    auto marked = mark(visit, [&](state::Record& r) {
        return readiness ? state::mark_failed_with_diagnostics(r, reason, diagnostics)
                         : state::mark_failed(r, reason);
    });
    if (!marked) {
        return std::unexpected(marked.error());
    }
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    run.row(visit.step.id, "failed", std::nullopt, reason);
    return Next::stop;
}

// What a rollback of an earlier run could not delete goes before the step is made again.
std::expected<void, error::Error> clear_leftovers(Run& run, Visit& visit) {
    if (visit.record == nullptr || visit.record->status != state::Status::failed
        || visit.record->leftover_ids.empty()) {
        return {};
    }
    std::string standing;
    for (const auto& id : visit.record->leftover_ids) {
        standing += standing.empty() ? id : ", " + id;
    }
    run.log(fmt::format("{}: the last rollback left {} standing; rolling back again before it "
                        "is made",
                        visit.step.id, standing));
    const std::string reason = visit.record->reason.value_or("the last rollback was incomplete");
    if (auto rolled = roll_back(run, visit, reason); !rolled) {
        return rolled;
    }
    visit.record->leftover_ids.clear();
    return run.save();
}

// Whether the ownership rule takes `found` for what the visited step's create made, as a record
// "creating" under the step's token.
bool made_by_this_create(const Run& run, const Visit& visit, const provider::Found& found,
                         ownership::Lookup lookup) {
    const state::Record creating{.id = visit.step.id,
                                 .kind = std::string(resources::to_text(visit.step.kind)),
                                 .token = visit.token,
                                 .status = state::Status::creating};
    return ownership::holds(run.install_id, creating, {.made_by_engine = true}, found, lookup)
           == ownership::Hold::made;
}

// What stands under the step's planned name before its create of this run: the step's own to
// finish, or another's that the step is refused for; neither when nothing is looked for or found.
struct Standing {
    std::optional<provider::Found> own = std::nullopt;
    std::optional<std::string> refused = std::nullopt;
};

// An earlier run's create of a bucket can have stopped between its first request and its
// tagging, leaving it standing under its planned name with no tag; the token does not find it.
// It is the step's only when the record shows such a create (it reads "creating" or "failed" as
// this run found it) and, untagged, it holds no data; what carries the step's tags is the step's
// too. Anything else under the name (an operator's bucket, another installation's, another
// store's of the id) is not: the step fails naming it, before anything is sent. For any other
// record the create looks for itself.
std::expected<Standing, error::Error> standing_under_name(Run& run, Visit& visit) {
    const Kind kind = visit.step.kind;
    if (visit.record == nullptr || !ownership::id_shows_name(kind)
        || (visit.status != state::Status::creating && visit.status != state::Status::failed)) {
        return Standing{};
    }
    for (const auto& id : detail::planned_ids(kind, visit.step.params, run.ids)) {
        run.log(fmt::format("probe-by-id {} {} (an earlier create of {} may have left it "
                            "untagged)",
                            resources::to_text(kind), id, visit.step.id));
        auto probed = run.provider.probe_by_id(kind, id);
        if (!probed) {
            if (!probed.error().is_call()) {
                return std::unexpected(provider_err("probe-by-id", probed.error()));
            }
            // The create looks again, and fails the same way if it must.
            run.log(fmt::format("{}: {} {} could not be looked up by its planned name: {}",
                                visit.step.id, resources::to_text(kind), id,
                                run.clean(probed.error().message())));
            continue;
        }
        if (!*probed) {
            continue;
        }
        const auto lookup = detail::named_lookup(
            run.provider, **probed, [&run](const std::string& line) { run.log(run.clean(line)); });
        if (ownership::holds(run.install_id, *visit.record, {.made_by_engine = true}, **probed,
                             lookup)
            == ownership::Hold::made) {
            return Standing{.own = std::move(**probed)};
        }
        return Standing{
            .refused = provider::not_the_steps(fmt::format("{} {}", resources::to_text(kind), id),
                                               (*probed)->tags, visit.tags)};
    }
    return Standing{};
}

// A resource found by its token was made by a create that an earlier run sent and never
// recorded, and that create may have stopped between its requests: the provider finishes it
// with the parameters it would have been made with before the record says created.
Road finish_found(Run& run, Visit& visit, const provider::Found& found) {
    const auto& step = visit.step;
    if (auto failure = run.engine.derived_refs(step, run.ids)) {
        return fail_step(run, visit, fmt::format("{}: {}", step.id, *failure));
    }
    auto params = resources::resolve(step.params, run.ids);
    if (!params) {
        return fail_step(run, visit, fmt::format("{}: {}", step.id, params.error()));
    }
    run.log(
        fmt::format("finish {} {} token={}", resources::to_text(step.kind), found.id, visit.token));
    auto finished = run.provider.finish_create(step, *params, visit.token, visit.tags, found);
    if (!finished) {
        if (!finished.error().is_call()) {
            return std::unexpected(provider_err("finish-create", finished.error()));
        }
        return failed_create(run, visit, finished.error());
    }
    return step_exists(run, visit, *finished);
}

} // namespace

Road created_road(Run& run, Visit& visit) {
    const std::string& id = *visit.provider_id;
    run.log(fmt::format("probe-by-id {} {}", resources::to_text(visit.step.kind), id));
    auto found = run.provider.probe_by_id(visit.step.kind, id);
    if (!found) {
        return std::unexpected(provider_err("probe-by-id", found.error()));
    }
    if (!*found) {
        run.log(fmt::format("{}: created record {} is gone; creating again", visit.step.id, id));
        return new_step_road(run, visit);
    }
    // Under a name its id shows, what stands may be another's made after the record's own was
    // gone: the record holds it only while it carries the record's tags.
    if (ownership::id_shows_name(visit.step.kind) && visit.record != nullptr
        && ownership::holds(run.install_id, *visit.record, {.made_by_engine = true}, **found)
               == ownership::Hold::nothing) {
        run.log(fmt::format("{}: created record {} is gone (what stands under its name does not "
                            "carry its tags); creating again",
                            visit.step.id, id));
        return new_step_road(run, visit);
    }
    auto exists = step_exists(run, visit, (*found)->id);
    if (!exists) {
        return exists;
    }
    // A restore's take-over: the source's record is handed over again until it says so, since
    // a run stopped between the save above and the transfer would otherwise never hand it over.
    if (const auto adoption = visit.step.adoption();
        adoption && !adoption->standing && !adoption->shared && !adoption->from_install.empty()) {
        auto source = run.store.load_state(adoption->from_install);
        if (!source) {
            return std::unexpected(source.error());
        }
        if (*source) {
            const auto* held = state::find_record(**source, visit.step.id);
            if (held != nullptr && held->status != state::Status::transferred) {
                if (auto moved = run.engine.transfer_record(adoption->from_install, visit.step.id,
                                                            run.install_id);
                    !moved) {
                    return std::unexpected(moved.error());
                }
            }
        }
    }
    return exists;
}

Road new_step_road(Run& run, Visit& visit) {
    const auto& step = visit.step;
    if (auto cleared = clear_leftovers(run, visit); !cleared) {
        return std::unexpected(cleared.error());
    }
    run.log(fmt::format("probe-by-token {} {}", resources::to_text(step.kind), visit.token));
    auto found = run.provider.probe_by_token(step.kind, visit.token);
    if (!found) {
        return std::unexpected(provider_err("probe-by-token", found.error()));
    }
    // What the token finds is the step's only as the ownership rule says: a resource known by its
    // name must carry the installation's and the step's tags beside the token.
    if (*found && !made_by_this_create(run, visit, **found, ownership::Lookup::token)) {
        run.log(fmt::format("{}: {} {} carries the step's token but not this installation's tags; "
                            "it is not this step's",
                            step.id, resources::to_text((*found)->kind), (*found)->id));
        found->reset();
    }
    if (*found) {
        return finish_found(run, visit, **found);
    }
    auto standing = standing_under_name(run, visit);
    if (!standing) {
        return std::unexpected(standing.error());
    }
    if (standing->refused) {
        return refused_standing(run, visit, *standing->refused, std::nullopt);
    }
    if (standing->own) {
        return finish_found(run, visit, *standing->own);
    }
    if (auto failure = run.engine.derived_refs(step, run.ids)) {
        return fail_step(run, visit, fmt::format("{}: {}", step.id, *failure));
    }
    auto params = resources::resolve(step.params, run.ids);
    if (!params) {
        return fail_step(run, visit, fmt::format("{}: {}", step.id, params.error()));
    }
    if (auto alone = refuse_beside_another(run); !alone) {
        return std::unexpected(alone.error());
    }
    std::optional<state::Record> before;
    if (visit.record != nullptr) {
        before = *visit.record;
    }
    if (auto marked =
            mark(visit, [&](state::Record& r) { return state::mark_creating(r, visit.token); });
        !marked) {
        return std::unexpected(marked.error());
    }
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    run.log(fmt::format("create {} token={}", resources::to_text(step.kind), visit.token));
    auto made = run.provider.create(step, *params, visit.token, visit.tags);
    if (!made) {
        if (!made.error().is_call()) {
            return std::unexpected(provider_err("create", made.error()));
        }
        return failed_create(run, visit, made.error(), before);
    }
    const std::string& id = *made;
    if (auto counted = run.count_change(
            step.id, fmt::format("interrupted after {} ({}) before its record", step.id, id));
        !counted) {
        return std::unexpected(counted.error());
    }
    const std::string now = run.store.now();
    if (auto marked =
            mark(visit, [&](state::Record& r) { return state::mark_created(r, id, now); });
        !marked) {
        return std::unexpected(marked.error());
    }
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    run.log(fmt::format("{}: created {}", step.id, id));
    run.beside_none = true;
    run.ids[step.id] = id;
    run.row(step.id, "created", id, std::nullopt);
    return Next::go_on;
}

} // namespace detail

error::Error provider_err(std::string_view operation, const provider::ProviderError& error) {
    return error::Error::Context{std::string(operation), error.text()};
}

json result_row(std::string_view id, std::string_view status,
                const std::optional<std::string>& provider_id,
                const std::optional<std::string>& error) {
    json row = json::object();
    row["id"] = id;
    row["status"] = status;
    row["provider_id"] = provider_id ? json(*provider_id) : json(nullptr);
    row["error"] = error ? json(*error) : json(nullptr);
    return row;
}

ApplyOptions apply_options_from_env(const env::Lookup& env) {
    ApplyOptions options;
    const auto value = env("DIZAZUZAVIRU_KILL_AFTER");
    if (!value) {
        return options;
    }
    if (const auto count = text::unsigned_decimal(*value)) {
        options.kill_after = *count;
    }
    return options;
}

std::expected<void, error::Error> Engine::check_cloud(std::string_view named) {
    const std::string wanted(named);
    const std::string_view have = provider::to_text(provider_.cloud());
    if (wanted == have) {
        return {};
    }
    return std::unexpected(error::Error::CloudMismatch{wanted, std::string(have)});
}

std::expected<json, error::Error> Engine::apply(const plan_file::Plan& plan,
                                                const ApplyOptions& options) {
    if (auto same = check_cloud(plan.provider.value_or("")); !same) {
        return std::unexpected(same.error());
    }
    detail::Run run{.engine = *this,
                    .provider = provider_,
                    .store = store_,
                    .plan = plan,
                    .options = options,
                    .markdown = plan_markdown_,
                    .install_id = plan.install_id};
    // Held until the run returns: no second run changes this installation meanwhile.
    auto lock = store_.lock(run.install_id);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (auto ready = prepare(run); !ready) {
        return std::unexpected(ready.error());
    }
    // An estate's machines find each other by their role tags: each step of a shape (c) plan
    // carries its role beside the ownership tags.
    const bool estate = json_text::text_or(run.plan.alternative, "shape") == "c";
    for (const auto& step : run.steps) {
        detail::Visit visit{.step = step,
                            .record = state::record_mut(run.state, step.id),
                            .token = {},
                            .tags = {},
                            .status = state::Status::planned,
                            .provider_id = std::nullopt};
        if (visit.record != nullptr && visit.record->token) {
            visit.token = *visit.record->token;
        } else {
            visit.token = resources::mint_token(run.install_id, step.id);
        }
        visit.tags = resources::step_tags(run.install_id, step, visit.token);
        if (estate) {
            visit.tags.merge(resources::c_role_tags(run.install_id, step.id));
        }
        if (visit.record != nullptr) {
            visit.status = visit.record->status;
            visit.provider_id = visit.record->provider_id;
        }
        detail::Road road;
        if (resources::post_install_kind(step.kind)) {
            road = detail::post_install_road(run, visit);
        } else if (visit.status != state::Status::created && step.adopt) {
            road = detail::adoption_road(run, visit);
        } else if (visit.status == state::Status::created && visit.provider_id) {
            road = detail::created_road(run, visit);
        } else {
            road = detail::new_step_road(run, visit);
        }
        if (!road) {
            return std::unexpected(road.error());
        }
        if (*road == detail::Next::stop) {
            run.stopped = true;
            break;
        }
    }
    return finish(run);
}

} // namespace dizazuzaviru::apply
