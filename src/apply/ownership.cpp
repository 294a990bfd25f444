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

// The found resource carries this installation's tag and the record's token under its step's
// tag: for a kind known by a name its id shows, the one sign that it is the record's.
bool carries_tags(std::string_view install_id, const state::Record& record,
                  const provider::Found& found) {
    return tag_of(found, resources::install_tag) == std::optional<std::string>(install_id)
           && carries_token(record, found);
}

// A resource found by the tag what made it put on it carries the step's telling value under the
// kind's telling tag.
bool told_as_step(Kind kind, const StepFacts& step, const provider::Found& found) {
    const auto& facts = resources::owner_facts(kind);
    return found.kind == kind && !facts.told_by_tag.empty() && !step.told.empty()
           && tag_of(found, facts.told_by_tag) == std::optional<std::string>(step.told);
}

bool listed_in(const std::vector<std::string>& ids, const std::string& id) {
    return std::any_of(ids.begin(), ids.end(),
                       [&id](const std::string& one) { return text::iequals(one, id); });
}

// The found resource carries a client token that is not the record's: another store's
// installation of the id made it, or another step did.
bool other_token_on(const state::Record& record, const provider::Found& found) {
    return tag_of(found, resources::token_tag) && !carries_token(record, found);
}

// What a record whose create may have gone out holds of a resource known by a name its id shows,
// found where the record looks for it: what carries the record's tags is its create's; one that
// carries no tag at all under a name the record names is its create's stopped before its tags
// went on only while it holds no data (`Lookup::named_empty`); anything else under the name is
// another's, whoever made it.
Hold by_name_tags(std::string_view install_id, const state::Record& record, Kind kind,
                  const provider::Found& found, Lookup lookup) {
    if (carries_tags(install_id, record, found)) {
        return found.kind == kind ? Hold::made : Hold::nothing;
    }
    return found.tags.empty() && lookup == Lookup::named_empty ? Hold::made : Hold::nothing;
}

// What a record that carries `record`'s token holds, by the found resource's kind: the record's
// own kind is what its create made, and so is a tunnel's CNAME record (a tunnel-record that the
// tunnel's create wrote with the step's owner comment); a snapshot is one the cloud made of it.
Hold by_token(const state::Record& record, Kind kind, const provider::Found& found) {
    if (!carries_token(record, found)) {
        return Hold::nothing;
    }
    if (found.kind == kind || (kind == Kind::tunnel && found.kind == Kind::tunnel_record)) {
        return Hold::made;
    }
    return found.kind == Kind::snapshot ? Hold::snapshot : Hold::nothing;
}

// A snapshot under this installation's tag that one of the state's restore points records.
bool point_snapshot(std::string_view install_id, const state::State& state,
                    const provider::Found& found) {
    if (found.kind != Kind::snapshot || !state.restore_points) {
        return false;
    }
    if (tag_of(found, resources::install_tag) != std::optional<std::string>(install_id)) {
        return false;
    }
    return std::any_of(state.restore_points->begin(), state.restore_points->end(),
                       [&found](const state::RestorePoint& point) {
                           const auto* snapshot = record_fields::value_of(point.snapshot);
                           const auto* id = snapshot != nullptr
                                                ? record_fields::value_of(snapshot->id)
                                                : nullptr;
                           return id != nullptr && text::iequals(*id, found.id);
                       });
}

} // namespace

Steps steps_of(const plan_file::Plan& plan) {
    Steps out;
    for (const auto& r : plan.resources) {
        StepFacts facts{.made_by_engine = !r.adopt && !resources::post_install_kind(r.kind)};
        if (const auto param = resources::owner_facts(r.kind).told_by_param; !param.empty()) {
            const auto told = r.parameters.find(std::string(param));
            if (told != r.parameters.end() && told->is_string()) {
                facts.told = told->get<std::string>();
            }
        }
        out[r.id] = std::move(facts);
    }
    return out;
}

const StepFacts& facts_of(const Steps& steps, std::string_view id) {
    static const StepFacts unknown;
    const auto it = steps.find(id);
    return it == steps.end() ? unknown : it->second;
}

bool id_shows_name(Kind kind) {
    return resources::owner_facts(kind).name_in_id != resources::OwnerFacts::Name::none;
}

bool adoption_begun(const state::Record& record) {
    return (record.status == Status::creating || record.status == Status::failed)
           && record.adopted_from
           && (record.adopted_from->starts_with("env:") || record.found_tags);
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
    if (id_shows_name(found.kind) && !tag_of(found, resources::resource_tag)) {
        return false;
    }
    const auto carried = tag_of(found, resources::token_tag);
    return carried && resources::carries_token_text(found.kind, *carried, token);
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
    // Under a name its id shows, the id the record keeps may be anyone's resource by now (a
    // record kept by --keep-data names a bucket that another store of the id may make again).
    const bool by_name = id_shows_name(found.kind);
    switch (record.status) {
    case Status::planned:
    case Status::deleted:
        return Hold::nothing;
    case Status::transferred:
        return same_id ? Hold::transferred : Hold::nothing;
    case Status::adopted:
        return same_id ? Hold::adopted : Hold::nothing;
    case Status::created:
        if (by_name) {
            return carries_tags(install_id, record, found) ? by_token(record, *kind, found)
                                                           : Hold::nothing;
        }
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
    if (lookup == Lookup::told && !told_as_step(*kind, step, found)) {
        return Hold::nothing;
    }
    if (by_name) {
        return by_name_tags(install_id, record, *kind, found, lookup);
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
