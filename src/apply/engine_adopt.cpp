// Steps that take an existing resource instead of making one: standing resources, another
// installation's shared ones, a restore's take-over of its source's records, and the Azure
// scope an installation must stay inside.
#include "apply/engine.hpp"
#include "apply/run_record.hpp"
#include "resources/tags.hpp"

#include <fmt/format.h>
#include <map>

namespace dizazuzaviru::apply {

using nlohmann::json;
using resources::Kind;

std::optional<resources::AzureScope> plan_scope(const json& plan) {
    if (!plan.is_object()) {
        return std::nullopt;
    }
    const auto scope = plan.find("scope");
    if (scope == plan.end() || !scope->is_object()) {
        return std::nullopt;
    }
    const auto group = scope->find("resource_group");
    if (group == scope->end() || !group->is_string()) {
        return std::nullopt;
    }
    constexpr std::string_view prefix = "/subscriptions/";
    constexpr std::string_view middle = "/resourceGroups/";
    const std::string& id = group->get_ref<const std::string&>();
    if (!id.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(id).substr(prefix.size());
    const auto cut = rest.find(middle);
    if (cut == std::string_view::npos) {
        return std::nullopt;
    }
    return resources::AzureScope{std::string(rest.substr(0, cut)),
                                 std::string(rest.substr(cut + middle.size()))};
}

std::expected<void, error::Error> Engine::transfer_record(std::string_view source_install,
                                                          std::string_view step_id,
                                                          std::string_view this_install) {
    if (source_install.empty()) {
        return {}; // no installation named, so no record to hand over
    }
    // The source's state is another installation's: it is changed only under its own lock.
    auto lock = store_.lock(source_install);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto loaded = store_.load_state(source_install);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return {};
    }
    state::State& source = **loaded;
    bool moved = false;
    if (auto* record = state::record_mut(source, step_id);
        record != nullptr && state::may_move(record->status, state::Status::transferred)) {
        if (auto marked = state::mark_transferred(*record, this_install, store_.now()); !marked) {
            return marked;
        }
        moved = true;
    }
    if (auto saved = store_.save_state(source); !saved) {
        return saved;
    }
    if (moved) {
        store_.log(source_install,
                   fmt::format("{}: transferred to {} (restore-from)", step_id, this_install));
    }
    return {};
}

namespace detail {

namespace {

Road adopted(Run& run, Visit& visit, const std::string& id) {
    run.ids[visit.step.id] = id;
    run.row(visit.step.id, "adopted", id, std::nullopt);
    return Next::go_on;
}

// A resource used as it stands: probed by id, no tag written.
Road shared_road(Run& run, Visit& visit, const resources::Adoption& adoption) {
    const std::string kind = std::string(resources::to_text(visit.step.kind));
    const std::string& id = adoption.provider_id;
    run.log(fmt::format("use {} {} of {} as it stands (shared; probe-by-id, no tag written)", kind,
                        id, adoption.from_install));
    auto found = run.provider.probe_by_id(visit.step.kind, id);
    if (!found) {
        return std::unexpected(provider_err("probe-by-id", found.error()));
    }
    if (*found) {
        const std::string now = run.store.now();
        const std::string from = adoption.adopted_from();
        if (auto marked = mark(
                visit,
                [&](state::Record& r) { return state::mark_adopted(r, (*found)->id, from, now); });
            !marked) {
            return std::unexpected(marked.error());
        }
        if (auto saved = run.save(); !saved) {
            return std::unexpected(saved.error());
        }
        return adopted(run, visit, (*found)->id);
    }
    if (visit.step.kind == Kind::s3_endpoint) {
        run.log(fmt::format("{}: {}'s {} {} is gone (the route is free); creating this install's "
                            "own",
                            visit.step.id, adoption.from_install, kind, id));
        if (visit.status == state::Status::created && visit.provider_id) {
            return created_road(run, visit);
        }
        return new_step_road(run, visit);
    }
    return fail_step(run, visit,
                     fmt::format("{}: the source install {}'s {} {} no longer exists; nothing to "
                                 "use",
                                 visit.step.id, adoption.from_install, kind, id));
}

// Reads the source's resource and marks the take-over begun with the ownership tags it carries
// (`state::mark_taking_over`); a record already begun keeps the tags it was marked with. A
// resource that is gone fails the step as the adoption would.
Road begin_take_over(Run& run, Visit& visit, const resources::Adoption& adoption) {
    const std::string kind = std::string(resources::to_text(visit.step.kind));
    const std::string& id = adoption.provider_id;
    std::map<std::string, std::string> found_tags;
    if (visit.record != nullptr && visit.record->found_tags
        && (visit.status == state::Status::creating || visit.status == state::Status::failed)) {
        found_tags = *visit.record->found_tags;
    } else {
        run.log(fmt::format("probe-by-id {} {} (the tags {} gives it before the take-over)", kind,
                            id, adoption.from_install));
        auto standing = run.provider.probe_by_id(visit.step.kind, id);
        if (!standing) {
            return std::unexpected(provider_err("probe-by-id", standing.error()));
        }
        if (!*standing) {
            return fail_step(run, visit,
                             fmt::format("restore-from {}: its {} {} no longer exists; nothing "
                                         "to adopt",
                                         adoption.from_install, kind, id));
        }
        for (const auto& [key, value] : visit.tags) {
            if (const auto carried = (*standing)->tags.find(key);
                carried != (*standing)->tags.end()) {
                found_tags.emplace(key, carried->second);
            }
        }
    }
    if (auto marked = mark(visit,
                           [&](state::Record& r) {
                               return state::mark_taking_over(r, visit.token, adoption.from_install,
                                                              found_tags);
                           });
        !marked) {
        return std::unexpected(marked.error());
    }
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    return Next::go_on;
}

} // namespace

Road adoption_road(Run& run, Visit& visit) {
    const auto adoption = visit.step.adoption().value_or(resources::Adoption{});
    if (adoption.shared) {
        return shared_road(run, visit, adoption);
    }
    const std::string kind = std::string(resources::to_text(visit.step.kind));
    const std::string& id = adoption.provider_id;
    const std::string from = adoption.adopted_from();
    // A record that used the resource as another installation's holds nothing of it: taking it
    // now is a change like any first one.
    const bool used_as_shared =
        visit.record != nullptr && visit.record->adopted_from.value_or("").starts_with("shared:");
    // Adopting writes tags, an adoption already recorded too, and what this state adopted shows
    // nothing of whose installation it is: until a step finds what the state made, the apply
    // looks under the install id first, as a fresh one does.
    if (auto alone = refuse_beside_another(run); !alone) {
        return std::unexpected(alone.error());
    }
    // A standing resource gets this installation's tags with the adoption's first write: the
    // record says the adoption began before that write goes out, so that a run stopped between
    // the tags and the adopted mark leaves a record whose teardown takes them off again. A record
    // already adopted says so as it stands.
    if (adoption.standing && (visit.status != state::Status::adopted || used_as_shared)) {
        if (auto marked =
                mark(visit,
                     [&](state::Record& r) { return state::mark_adopting(r, visit.token, from); });
            !marked) {
            return std::unexpected(marked.error());
        }
        if (auto saved = run.save(); !saved) {
            return std::unexpected(saved.error());
        }
    }
    // A take-over writes this installation's tags over the source's: the record says it began,
    // with the source's tags as it found them, before that write goes out, so that a run stopped
    // in between leaves a record whose teardown puts them back and a resource the source's
    // census still counts. A take-over begun by an earlier run keeps what that run found, the
    // resource now carrying this installation's tags.
    if (!adoption.standing) {
        if (auto begun = begin_take_over(run, visit, adoption); !begun || *begun != Next::go_on) {
            return begun;
        }
    }
    run.log(fmt::format("adopt {} {} from {}", kind, id, from));
    auto found = run.provider.adopt(visit.step.kind, id, visit.tags);
    if (!found) {
        if (!found.error().is_call()) {
            return std::unexpected(provider_err("adopt", found.error()));
        }
        return fail_step(run, visit, found.error().message());
    }
    if (!*found) {
        return fail_step(run, visit,
                         adoption.standing
                             ? fmt::format("{}: the standing {} {} ({}) does not exist or is not "
                                           "visible to this principal; nothing to adopt",
                                           visit.step.id, kind, id, from)
                             : fmt::format("restore-from {}: its {} {} no longer exists; nothing "
                                           "to adopt",
                                           adoption.from_install, kind, id));
    }
    const std::string found_id = (*found)->id;
    const std::string now = run.store.now();
    if (adoption.standing) {
        // The provider writes nothing over another installation's ownership tags: what carries
        // them is used as it stands, as a shared resource is, and its teardown leaves it so.
        const auto other = resources::other_owner((*found)->tags, visit.tags);
        if (other) {
            run.log(fmt::format("{}: {} {} carries the tags of install {}; used as it stands "
                                "(shared, no tag written)",
                                visit.step.id, kind, found_id, *other));
        }
        const std::string held_from = other ? "shared:" + *other : from;
        if (auto marked = mark(
                visit,
                [&](state::Record& r) { return state::mark_adopted(r, found_id, held_from, now); });
            !marked) {
            return std::unexpected(marked.error());
        }
        if (auto saved = run.save(); !saved) {
            return std::unexpected(saved.error());
        }
        return adopted(run, visit, found_id);
    }
    // Taken over from the installation a restore came from: this installation's own from now
    // on, and the source's record says so.
    if (auto marked = mark(visit,
                           [&](state::Record& r) -> std::expected<void, error::Error> {
                               if (auto made = state::mark_created(r, found_id, now); !made) {
                                   return made;
                               }
                               r.adopted_from = adoption.from_install;
                               return {};
                           });
        !marked) {
        return std::unexpected(marked.error());
    }
    if (auto saved = run.save(); !saved) {
        return std::unexpected(saved.error());
    }
    if (auto moved =
            run.engine.transfer_record(adoption.from_install, visit.step.id, run.install_id);
        !moved) {
        return std::unexpected(moved.error());
    }
    return adopted(run, visit, found_id);
}

} // namespace detail

} // namespace dizazuzaviru::apply
