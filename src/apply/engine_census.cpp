// The census: one listing under the installation's tag, set beside the saved plan and the
// state, with nothing written anywhere.
#include "apply/census.hpp"
#include "apply/cloudflare_steps.hpp"
#include "apply/engine.hpp"
#include "apply/run_record.hpp"
#include "plans/restore_points.hpp"
#include "resources/json_read.hpp"
#include "resources/tags.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace dizazuzaviru::apply {
namespace {

using nlohmann::json;
using resources::json_read::at;

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

json tags_object(const resources::Tags& tags) {
    json out = json::object();
    for (const auto& [key, value] : tags) {
        out[key] = value;
    }
    return out;
}

// The kind that an unread note is about comes first, as "<kind>: ...".
constexpr std::string_view tunnel_note_prefix = "tunnel: ";
constexpr std::string_view no_plan_tunnel_note =
    "tunnel: not read (no saved plan names a Cloudflare API token, so no answer was sent to "
    "Cloudflare; plan the installation first)";

// The secret answers that the plan's tunnel and tunnel-record steps name as their token.
provider::Secrets cloudflare_tokens(const std::optional<plan_file::Plan>& plan,
                                    const provider::Secrets& secrets) {
    provider::Secrets out;
    if (!plan) {
        return out;
    }
    for (const auto& resource : plan->resources) {
        if (resource.kind != resources::Kind::tunnel
            && resource.kind != resources::Kind::tunnel_record) {
            continue;
        }
        const auto& token = at(resource.parameters, "token");
        if (!token.is_string()) {
            continue;
        }
        if (const auto it = secrets.find(token.get<std::string>()); it != secrets.end()) {
            out.insert(*it);
        }
    }
    return out;
}

json row_of(const provider::Found& found) {
    return json{{"id", found.id},
                {"kind", std::string(resources::to_text(found.kind))},
                {"tags", tags_object(found.tags)}};
}

// The state, or none when there is none or it does not read: the census shows what it can and
// never fails for the store.
std::optional<state::State> state_or_none(const state::Store& store,
                                          const std::string& install_id) {
    auto loaded = store.load_state(install_id);
    if (!loaded || !*loaded) {
        return std::nullopt;
    }
    return std::move(**loaded);
}

// The records of the state; none without one.
std::vector<state::Record> records_of(const std::optional<state::State>& state) {
    return state ? state->resources : std::vector<state::Record>{};
}

} // namespace

bool is_child(const provider::Found& found, const PlanKinds& plan_kinds) {
    const auto tag = found.tags.find(std::string(resources::resource_tag));
    if (tag == found.tags.end()) {
        return false;
    }
    const auto step = plan_kinds.find(tag->second);
    return step != plan_kinds.end() && step->second != found.kind;
}

std::expected<json, error::Error> Engine::census_with(const std::string& install_id,
                                                      const provider::Secrets& secrets) {
    // A plan that does not read, or that belongs to another installation, is no plan here.
    auto loaded = store_.load_plan(install_id);
    const std::optional<plan_file::Plan> plan =
        loaded ? std::optional<plan_file::Plan>(std::move(*loaded)) : std::nullopt;
    // Only a secret that one of the plan's tunnel steps names as its Cloudflare API token goes
    // to the provider: the provider sends what it is handed to Cloudflare as a bearer token, so
    // an answer that merely looks like one (a "cf_account", another overlay's secret) must never
    // reach it. Without a plan nothing is handed, and no tunnel is read.
    const auto handed = cloudflare_tokens(plan, secrets);
    if (!handed.empty()) {
        provider_.user_data_secrets(handed);
    }
    if (plan) {
        provider_.cloudflare_steps(
            cloudflare_steps_of(*plan, records_of(state_or_none(store_, install_id))));
    }

    PlanKinds plan_kinds;
    std::vector<std::string> adopted_ids;
    // The client tokens of this installation's steps, from the plan and the state.
    std::vector<std::string> tokens;
    {
        if (plan) {
            for (const auto& resource : plan->resources) {
                plan_kinds[resource.id] = resource.kind;
                if (!resource.client_token.empty()) {
                    tokens.push_back(resource.client_token);
                }
                const auto& adopt = resource.adopt ? *resource.adopt : json(nullptr);
                if (at(adopt, "standing") == json(true) && at(adopt, "provider_id").is_string()) {
                    adopted_ids.push_back(at(adopt, "provider_id").get<std::string>());
                }
            }
        }
    }
    // Each read of the state is held for as long as its records are walked.
    for (const auto& record : records_of(state_or_none(store_, install_id))) {
        if (record.status == state::Status::adopted && record.provider_id) {
            adopted_ids.push_back(*record.provider_id);
        }
        if (record.token && !record.token->empty()) {
            tokens.push_back(*record.token);
        }
    }

    auto listed = provider_.list_by_tag(install_id);
    if (!listed) {
        return std::unexpected(provider_err("list-by-tag", listed.error()));
    }
    auto unread = provider_.unread();
    if (!plan) {
        // The provider's own note would ask for answers that, without a plan, are never sent.
        for (auto& note : unread) {
            if (note.starts_with(tunnel_note_prefix)) {
                note = std::string(no_plan_tunnel_note);
            }
        }
    } else if (std::none_of(plan->resources.begin(), plan->resources.end(), [](const auto& r) {
                   return r.kind == resources::Kind::tunnel
                          || r.kind == resources::Kind::tunnel_record;
               })) {
        // A plan without a tunnel made none: a tunnel left unread is nothing to report.
        std::erase_if(unread,
                      [](const std::string& note) { return note.starts_with(tunnel_note_prefix); });
    }

    std::vector<const provider::Found*> adopted;
    std::vector<const provider::Found*> rest;
    for (const auto& found : *listed) {
        bool is_adopted = false;
        for (const auto& id : adopted_ids) {
            if (same_ignoring_case(found.id, id)) {
                is_adopted = true;
                break;
            }
        }
        (is_adopted ? adopted : rest).push_back(&found);
    }

    json adopted_rows = json::array();
    for (const auto* found : adopted) {
        adopted_rows.push_back(row_of(*found));
    }
    for (const auto& record : records_of(state_or_none(store_, install_id))) {
        if (!record.adopted_from || !record.adopted_from->starts_with("shared:")
            || !record.provider_id || record.status != state::Status::adopted) {
            continue;
        }
        const std::string& id = *record.provider_id;
        bool listed_already = false;
        for (const auto* found : adopted) {
            if (found->id == id) {
                listed_already = true;
                break;
            }
        }
        if (listed_already) {
            continue;
        }
        const std::string owner = record.adopted_from->substr(7);
        adopted_rows.push_back(
            json{{"id", id},
                 {"kind", record.kind ? json(*record.kind) : json(nullptr)},
                 {"note", fmt::format("{}'s, used as it stands; left standing at teardown", owner)},
                 {"shared_from", owner},
                 {"tags", json::object()}});
    }

    json children = json::array();
    json resource_rows = json::array();
    json foreign_rows = json::array();
    json by_kind = json::object();
    for (const auto* found : rest) {
        // Under this install id with a token of none of its steps stands what another store's
        // installation of the id made (or an earlier installation of it left): not this
        // installation's resource, nor a child of its steps. Without a plan or a state no token
        // is known, and nothing can be told apart.
        if (!tokens.empty() && detail::carries_other_token(*found, tokens)) {
            foreign_rows.push_back(row_of(*found));
            continue;
        }
        if (is_child(*found, plan_kinds)) {
            // A child row is the resource and the plan step it was made for: id, kind, of.
            const auto tag = found->tags.find(std::string(resources::resource_tag));
            children.push_back(
                json{{"id", found->id},
                     {"kind", std::string(resources::to_text(found->kind))},
                     {"of", tag == found->tags.end() ? json(nullptr) : json(tag->second)}});
            continue;
        }
        const std::string kind(resources::to_text(found->kind));
        by_kind[kind] = (by_kind.contains(kind) ? by_kind[kind].get<std::uint64_t>() : 0) + 1;
        resource_rows.push_back(row_of(*found));
    }

    json points = json::array();
    if (const auto state = state_or_none(store_, install_id); state) {
        const std::string now = store_.now();
        if (const auto& list = state->restore_points; list && list->is_array()) {
            for (const auto& point : *list) {
                points.push_back(restore::point_view(point, now));
            }
        }
    }

    const auto cloud = provider_.cloud();
    const auto count = resource_rows.size();
    return json{{"install_id", install_id},
                {"tag", fmt::format("{}={}", resources::install_tag, install_id)},
                {"provider", std::string(provider::to_text(cloud))},
                {"restore_points", std::move(points)},
                {"count", count},
                {"by_kind", std::move(by_kind)},
                {"resources", std::move(resource_rows)},
                {"children", std::move(children)},
                {"adopted", std::move(adopted_rows)},
                {"foreign", std::move(foreign_rows)},
                {"unread", unread}};
}

} // namespace dizazuzaviru::apply
