// The census: one listing under the installation's tag, set beside the saved plan and the
// state, with nothing written anywhere.
#include "apply/engine.hpp"
#include "apply/installation.hpp"
#include "apply/ownership.hpp"
#include "base/text.hpp"
#include "resources/json_read.hpp"
#include "resources/tags.hpp"
#include "store/restore_point_view.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <set>

namespace dizazuzaviru::apply {
namespace {

using nlohmann::json;
using resources::json_read::at;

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
provider::Secrets cloudflare_tokens(const plan_file::Plan* plan, const provider::Secrets& secrets) {
    provider::Secrets out;
    if (plan == nullptr) {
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

// Why a resource under the installation's tag that no record of the state holds as made or
// adopted is not this installation's, in the words of a census line.
std::string foreign_reason_of(const state::State& current, const ownership::Owner& owner,
                              const provider::Found& found) {
    if (owner.hold == ownership::Hold::transferred && owner.record != nullptr) {
        return fmt::format("handed to install {} by a restore; its teardown removes it",
                           owner.record->transferred_to.value_or("?"));
    }
    if (state::nothing_made(current)) {
        return "this store's state made nothing: another store's installation of this id, or "
               "one this state was never applied to";
    }
    const auto tag = [&found](std::string_view key) -> const std::string* {
        const auto it = found.tags.find(std::string(key));
        return it == found.tags.end() ? nullptr : &it->second;
    };
    // A step whose record carries the resource's token, by the ownership rule or by the token
    // tag alone (under another step's resource tag).
    for (const auto& record : current.resources) {
        // A planned or deleted record made nothing standing; another of another kind did not
        // make this one.
        if (ownership::carries_token(record, found)) {
            return fmt::format("carries the client token of step {}, whose record ({}, {}) "
                               "does not hold it",
                               record.id, record.kind.value_or("no kind"),
                               state::to_text(record.status));
        }
    }
    const std::string* token = tag(resources::token_tag);
    if (token == nullptr) {
        return "carries no client token";
    }
    for (const auto& record : current.resources) {
        if (record.token && !record.token->empty() && *record.token == *token) {
            const std::string* step = tag(resources::resource_tag);
            return fmt::format("carries the client token of step {} under the tag of step {}",
                               record.id, step != nullptr ? *step : std::string("(none)"));
        }
    }
    return "carries a client token of no step of this installation: another store's "
           "installation of this id";
}

// The steps of installation `source` whose resource another installation of this store began
// to take over by a restore and has not: the take-over marks its record begun, with the tags it
// found, before it writes its own tags over the source's, so a run stopped right after that
// write leaves the resource under the other installation's tags though it is still the source's.
// Installations whose state cannot be read are passed over; nothing is written or locked.
std::set<std::string> taken_over_begun(const state::Store& store, std::string_view source) {
    std::set<std::string> out;
    for (const auto& name : store.install_names()) {
        if (name == source || !state::check_id(name)) {
            continue;
        }
        auto loaded = store.load_state(name);
        if (!loaded || !*loaded) {
            continue;
        }
        for (const auto& record : (*loaded)->resources) {
            if (record.found_tags && record.adopted_from == source
                && ownership::adoption_begun(record)) {
                out.insert(record.id);
            }
        }
    }
    return out;
}

} // namespace

std::expected<json, error::Error> Engine::census_with(const std::string& install_id,
                                                      const provider::Secrets& secrets) {
    // A plan that does not read, or that belongs to another installation, is no plan here. A
    // state that does not read is no "no state": set against nothing, every resource the
    // installation made would read as another store's. It is refused as every command refuses
    // it, naming the file and the member, before anything is asked of the provider.
    const auto installation = Installation::open(store_, install_id);
    if (!installation.state_read()) {
        return std::unexpected(installation.state_read().error());
    }
    const plan_file::Plan* plan = installation.plan();
    // Held for the census: what the listing is set against, as the state stood before it.
    const state::State current =
        installation.state() != nullptr ? *installation.state() : state::State{};
    const auto& records = current.resources;
    // Only a secret that one of the plan's tunnel steps names as its Cloudflare API token goes
    // to the provider: the provider sends what it is handed to Cloudflare as a bearer token, so
    // an answer that merely looks like one (a "cf_account", another overlay's secret) must never
    // reach it. Without a plan nothing is handed, and no tunnel is read.
    installation.start_session(provider_, cloudflare_tokens(plan, secrets), records);
    const ownership::Steps steps = plan ? ownership::steps_of(*plan) : ownership::Steps{};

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

    // One rule splits the listing, the one the teardown removes by: what a record made is the
    // installation's resource (or, for a snapshot made of it, its child); what a record adopted
    // is adopted; everything else under the install id is foreign, another store's installation
    // of the id most likely, and no teardown of this state removes it.
    std::vector<const provider::Found*> adopted;
    std::vector<const provider::Found*> made;
    std::vector<const provider::Found*> children_of;
    std::vector<std::pair<const provider::Found*, std::string>> foreign;
    for (const auto& found : *listed) {
        const auto owner = ownership::owner_of(install_id, current, steps, found);
        switch (owner.hold) {
        case ownership::Hold::made:
            made.push_back(&found);
            break;
        case ownership::Hold::snapshot:
            children_of.push_back(&found);
            break;
        case ownership::Hold::adopted:
            adopted.push_back(&found);
            break;
        case ownership::Hold::transferred:
        case ownership::Hold::nothing:
            foreign.emplace_back(&found, foreign_reason_of(current, owner, found));
            break;
        }
    }

    // What this installation made and a restore began to take over, under the restored
    // installation's tags since the take-over's write, is still this installation's: it is
    // read by its id and counted.
    std::vector<provider::Found> taken;
    taken.reserve(records.size());
    std::optional<std::set<std::string>> begun;
    for (const auto& record : records) {
        const auto kind = record.kind ? resources::parse_kind(*record.kind) : std::nullopt;
        if (record.status != state::Status::created || !record.provider_id || !kind
            || std::any_of(listed->begin(), listed->end(), [&](const provider::Found& f) {
                   return text::iequals(f.id, *record.provider_id);
               })) {
            continue;
        }
        if (!begun) {
            begun = taken_over_begun(store_, install_id);
        }
        if (!begun->contains(record.id)) {
            continue;
        }
        auto probed = provider_.probe_by_id(*kind, *record.provider_id);
        if (!probed) {
            return std::unexpected(provider_err("probe-by-id", probed.error()));
        }
        if (*probed) {
            taken.push_back(std::move(**probed));
            made.push_back(&taken.back());
        }
    }

    json adopted_rows = json::array();
    for (const auto* found : adopted) {
        adopted_rows.push_back(row_of(*found));
    }
    for (const auto& record : records) {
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
    for (const auto* found : children_of) {
        // A child row is the resource and the plan step it was made for: id, kind, of.
        const auto tag = found->tags.find(std::string(resources::resource_tag));
        children.push_back(
            json{{"id", found->id},
                 {"kind", std::string(resources::to_text(found->kind))},
                 {"of", tag == found->tags.end() ? json(nullptr) : json(tag->second)}});
    }
    json resource_rows = json::array();
    json by_kind = json::object();
    for (const auto* found : made) {
        const std::string kind(resources::to_text(found->kind));
        by_kind[kind] = (by_kind.contains(kind) ? by_kind[kind].get<std::uint64_t>() : 0) + 1;
        resource_rows.push_back(row_of(*found));
    }
    json foreign_rows = json::array();
    for (const auto& [found, reason] : foreign) {
        json row = row_of(*found);
        row["reason"] = reason;
        foreign_rows.push_back(std::move(row));
    }

    json points = json::array();
    if (const auto& list = current.restore_points) {
        const std::string now = store_.now();
        for (const auto& point : *list) {
            points.push_back(restore::point_view(point, now));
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
