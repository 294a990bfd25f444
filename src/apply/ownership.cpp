// The one rule of whose a found resource is.
#include "apply/ownership.hpp"

#include "base/text.hpp"
#include "resources/kinds.hpp"
#include "resources/tags.hpp"

#include <algorithm>

namespace dizazuzaviru::apply::ownership {
namespace {

using resources::Kind;
using state::Status;

std::optional<std::string> tag_of(const provider::Found& found, std::string_view key) {
    const auto tag = found.tags.find(std::string(key));
    if (tag == found.tags.end()) {
        return std::nullopt;
    }
    return tag->second;
}

// The name a resource known by its name is found under: a bucket's id is its name, a storage
// account's is the last segment of its resource id. None for every other kind.
std::optional<std::string_view> name_of(const provider::Found& found) {
    if (found.kind == Kind::bucket) {
        return std::string_view(found.id);
    }
    if (found.kind == Kind::storage_account) {
        const auto slash = found.id.rfind('/');
        return std::string_view(found.id).substr(slash == std::string::npos ? 0 : slash + 1);
    }
    return std::nullopt;
}

bool listed_in(const std::vector<std::string>& ids, const std::string& id) {
    return std::any_of(ids.begin(), ids.end(),
                       [&id](const std::string& one) { return text::iequals(one, id); });
}

// The found resource carries a client token that is not the record's: another store's
// installation of the id made it, or another step did. A bucket that carries tags and no token
// at all is someone else's too: its create writes its whole tag set, the token among them, in
// one request, so a bucket of its making carries the token or no tag.
bool other_token_on(const state::Record& record, const provider::Found& found) {
    const auto token = tag_of(found, resources::token_tag);
    if (!token) {
        return found.kind == Kind::bucket && !found.tags.empty();
    }
    return !carries_token(record, found);
}

// What a record that carries `record`'s token holds, by the found resource's kind: the record's
// own kind is what its create made; a snapshot is one the cloud made of it.
Hold by_token(const state::Record& record, Kind kind, const provider::Found& found) {
    if (!carries_token(record, found)) {
        return Hold::nothing;
    }
    if (found.kind == kind) {
        return Hold::made;
    }
    return found.kind == Kind::snapshot ? Hold::snapshot : Hold::nothing;
}

// A snapshot under this installation's tag that one of the state's restore points records.
bool point_snapshot(std::string_view install_id, const state::State& state,
                    const provider::Found& found) {
    if (found.kind != Kind::snapshot || !state.restore_points
        || !state.restore_points->is_array()) {
        return false;
    }
    if (tag_of(found, resources::install_tag) != std::optional<std::string>(install_id)) {
        return false;
    }
    return std::any_of(state.restore_points->begin(), state.restore_points->end(),
                       [&found](const nlohmann::json& point) {
                           const auto snapshot =
                               point.is_object() ? point.find("snapshot") : point.end();
                           if (snapshot == point.end() || !snapshot->is_object()) {
                               return false;
                           }
                           const auto id = snapshot->find("id");
                           return id != snapshot->end() && id->is_string()
                                  && text::iequals(id->get_ref<const std::string&>(), found.id);
                       });
}

} // namespace

Steps steps_of(const plan_file::Plan& plan) {
    Steps out;
    for (const auto& r : plan.resources) {
        out[r.id] = StepFacts{.made_by_engine = !r.adopt && !resources::post_install_kind(r.kind)};
    }
    return out;
}

const StepFacts& facts_of(const Steps& steps, std::string_view id) {
    static const StepFacts unknown;
    const auto it = steps.find(id);
    return it == steps.end() ? unknown : it->second;
}

bool adoption_begun(const state::Record& record) {
    return (record.status == Status::creating || record.status == Status::failed)
           && record.adopted_from && record.adopted_from->starts_with("env:");
}

bool carries_token(const state::Record& record, const provider::Found& found) {
    const std::string token = record.token.value_or("");
    if (token.empty()) {
        return false;
    }
    if (const auto step = tag_of(found, resources::resource_tag);
        step && !resources::owner_resource_names(*step, record.id)) {
        return false;
    }
    if (const auto carried = tag_of(found, resources::token_tag)) {
        return *carried == token
               || (found.kind == Kind::tunnel_record && *carried == resources::token_tail(token));
    }
    const auto name = name_of(found);
    return name && text::iequals(*name, token);
}

Hold holds(std::string_view install_id, const state::Record& record, const StepFacts& step,
           const provider::Found& found, Lookup lookup) {
    if (const auto install = tag_of(found, resources::install_tag);
        install && *install != install_id) {
        return Hold::nothing;
    }
    const auto kind = record.kind ? resources::parse_kind(*record.kind) : std::nullopt;
    if (!kind || resources::post_install_kind(*kind)) {
        return Hold::nothing;
    }
    const bool same_id = record.provider_id && text::iequals(*record.provider_id, found.id);
    switch (record.status) {
    case Status::planned:
    case Status::deleted:
        return Hold::nothing;
    case Status::transferred:
        return same_id ? Hold::transferred : Hold::nothing;
    case Status::adopted:
        return same_id ? Hold::adopted : Hold::nothing;
    case Status::created:
        return same_id ? Hold::made : by_token(record, *kind, found);
    case Status::creating:
    case Status::failed:
        break;
    }
    if (adoption_begun(record)) {
        return found.kind == *kind && carries_token(record, found) ? Hold::adopted : Hold::nothing;
    }
    const bool left = listed_in(record.leftover_ids, found.id);
    if (record.status == Status::failed && !step.made_by_engine && !left) {
        return Hold::nothing;
    }
    if (left || lookup != Lookup::tags) {
        return other_token_on(record, found) ? Hold::nothing : Hold::made;
    }
    return by_token(record, *kind, found);
}

Owner owner_of(std::string_view install_id, const state::State& state, const Steps& steps,
               const provider::Found& found) {
    const auto& records = state.resources;
    const auto facts = [&steps](const state::Record& record) -> const StepFacts& {
        return facts_of(steps, record.id);
    };
    // The id a record keeps names its resource beyond any tag; a token only says which step's
    // create made it.
    for (const auto& record : records) {
        if (record.provider_id && text::iequals(*record.provider_id, found.id)) {
            if (const Hold hold = holds(install_id, record, facts(record), found);
                hold != Hold::nothing) {
                return {&record, hold};
            }
        }
    }
    for (const auto& record : records) {
        if (const Hold hold = holds(install_id, record, facts(record), found);
            hold != Hold::nothing) {
            return {&record, hold};
        }
    }
    if (point_snapshot(install_id, state, found)) {
        return {nullptr, Hold::snapshot};
    }
    return {};
}

} // namespace dizazuzaviru::apply::ownership
