// The teardown's phases and the walk of the records they run; `Engine::teardown` puts them in
// order.
#include "apply/teardown.hpp"

#include "apply/run_record.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "base/units.hpp"
#include "resources/tags.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace dizazuzaviru::apply::teardown {

using nlohmann::json;
using resources::Kind;
using state::Status;

std::string_view to_text(Fate fate) {
    switch (fate) {
    case Fate::deleted:
        return "deleted";
    case Fate::absent:
        return "absent";
    case Fate::released:
        return "released";
    case Fate::kept:
        return "kept";
    case Fate::failed:
        return "failed";
    case Fate::foreign:
        return "foreign";
    case Fate::transferred:
        return "transferred";
    }
    return "failed";
}

json to_json(const Row& row) {
    json out = json::object();
    out["id"] = row.id;
    out["kind"] = row.kind;
    out["provider_id"] = row.provider_id ? json(*row.provider_id) : json(nullptr);
    out["status"] = to_text(row.status);
    out["error"] = row.error ? json(*row.error) : json(nullptr);
    if (row.monthly_cents) {
        out["monthly_cents"] = *row.monthly_cents;
    }
    if (row.note) {
        out["note"] = *row.note;
    }
    return out;
}

Entry entry_of(const provider::Found& found) {
    std::string kind(resources::to_text(found.kind));
    std::string name =
        fmt::format("{} {}", found.kind == Kind::snapshot ? "snapshot" : kind, found.id);
    return Entry{.id = found.id, .kind = std::move(kind), .name = std::move(name)};
}

json to_json(const Entry& entry) {
    json out = json::object();
    out["id"] = entry.id;
    out["kind"] = entry.kind;
    out["name"] = entry.name;
    return out;
}

PlanFacts plan_facts(const plan_file::Plan* plan) {
    PlanFacts out;
    if (plan == nullptr) {
        return out;
    }
    out.overlay_secrets = plan->overlay_secrets && !plan->overlay_secrets->empty();
    out.steps = ownership::steps_of(*plan);
    for (const auto& r : plan->resources) {
        if (const auto overlay = r.parameters.find("overlay");
            overlay != r.parameters.end() && overlay->is_string()) {
            out.overlay_ids.insert(r.id);
        }
        out.params.emplace(r.id, r.parameters);
        if (r.adopt) {
            if (const auto id = r.adopt->find("provider_id");
                id != r.adopt->end() && id->is_string()) {
                out.adopts.emplace(r.id, id->get<std::string>());
            }
        }
    }
    return out;
}

bool confirmed(const TeardownOptions& options, std::string_view install_id) {
    return options.keep_data || (options.confirm && *options.confirm == install_id);
}

namespace {

bool live(const state::Record& r) {
    return (r.status == Status::created || r.status == Status::adopted) && r.provider_id;
}

Row teardown_row(std::string_view id, std::string_view kind, const std::optional<std::string>& pid,
                 Fate status, const std::optional<std::string>& error = std::nullopt) {
    return Row{.id = std::string(id),
               .kind = std::string(kind),
               .provider_id = pid,
               .status = status,
               .error = error};
}

// A record whose resource may stand although the record does not say so: a create that was
// stopped before its record was written, a rollback that could not delete everything, or a
// failed create whose resource its rollback could not see (a bucket whose tagging was refused
// stands untagged under its planned name; a hosted zone made before its tags is found by its
// caller reference). A failed step the plan adopts or runs on a machine made nothing, and an
// adoption that was begun made nothing either: it is released, never removed.
bool unfinished(const state::Record& r, const PlanFacts& plan) {
    if (ownership::adoption_begun(r)) {
        return false;
    }
    return r.status == Status::creating
           || (r.status == Status::failed
               && (!r.leftover_ids.empty()
                   || ownership::facts_of(plan.steps, r.id).made_by_engine));
}

// A failed record the teardown looks at although its rollback left nothing it knew of: it gets
// a row, and its record changes, only when something of it is found standing.
bool failed_clean(const state::Record& r) {
    return r.status == Status::failed && r.leftover_ids.empty();
}

// What the walk and the recount act through and on: the borrowed provider, store and options,
// what the saved plan and the records at the start say, and the teardown's record.
struct Walk {
    provider::Provider& provider;
    const state::Store& store;
    const TeardownOptions& options;
    const PlanFacts& plan;
    const resources::Known& live_ids;
    Teardown& out;
    // What this teardown's first listing found under the tag; empty where none is at hand.
    const std::vector<provider::Found>& listing;

    void log(std::string_view text) const { store.log(out.install_id, text); }
    std::string clean(std::string text) const {
        return detail::without_secrets(std::move(text), options.secrets);
    }
    std::expected<void, error::Error> save() const { return store.save_state(out.state); }
};

std::expected<Kind, error::Error> record_kind(const state::Record& r) {
    const auto kind = r.kind ? resources::parse_kind(*r.kind) : std::nullopt;
    if (!kind) {
        return std::unexpected(error::Error::Invalid{
            "state/v1", {fmt::format("resource {} has no known kind", r.id)}});
    }
    return *kind;
}

// What the walk does with one record: goes on, stops (a failed delete or release), or ends
// the teardown with an error.
using Walked = std::expected<bool, error::Error>; // true: go on

Walked mark_and_save(Walk& w, const std::string& id, bool released) {
    auto* record = state::record_mut(w.out.state, id);
    if (record != nullptr) {
        const std::string now = w.store.now();
        auto marked =
            released ? state::mark_released(*record, now) : state::mark_deleted(*record, now);
        if (!marked) {
            return std::unexpected(marked.error());
        }
    }
    if (auto saved = w.save(); !saved) {
        return std::unexpected(saved.error());
    }
    return true;
}

// A provider call of the walk that failed: a failure of the call itself stops the teardown with
// a failed row (the next run goes on from it); any other failure ends the command.
Walked failed_call(Walk& w, const std::string& record_id, std::string_view operation,
                   const std::string& kind_text, const std::string& provider_id,
                   const provider::ProviderError& error) {
    if (!error.is_call()) {
        return std::unexpected(provider_err(operation, error));
    }
    const std::string message = w.clean(error.message());
    w.log(fmt::format("{}: {} FAILED {}", record_id, operation, message));
    w.out.rows.push_back(teardown_row(record_id, kind_text, provider_id, Fate::failed, message));
    w.out.stopped = true;
    w.out.walk_ended = true;
    return false;
}

// The secret answer that a Cloudflare step names as its API token, when this teardown was not
// handed it; none for any other step, for a step that names none, or without a saved plan.
std::optional<std::string> missing_cloudflare_token(const Walk& w, const state::Record& record,
                                                    Kind kind) {
    if (kind != Kind::tunnel && kind != Kind::tunnel_record) {
        return std::nullopt;
    }
    const auto params = w.plan.params.find(record.id);
    if (params == w.plan.params.end()) {
        return std::nullopt;
    }
    auto secret = json_text::text_or(params->second, "token");
    if (secret.empty() || w.options.secrets.contains(secret)) {
        return std::nullopt;
    }
    return secret;
}

// A record this teardown cannot read or remove: its row fails with `message`, the record stays
// as it is with whatever the listing found of it, and the walk goes on to the rest. The
// teardown is not complete; the next one looks again.
Walked leave_standing(Walk& w, const state::Record& record, Kind kind, const std::string& message,
                      const std::vector<provider::Found>& strays) {
    w.out.rows.push_back(teardown_row(record.id, resources::to_text(kind), record.provider_id,
                                      Fate::failed, message));
    if (record.provider_id) {
        w.out.meant_to_stand.push_back(*record.provider_id);
    }
    for (const auto& f : strays) {
        w.out.meant_to_stand.push_back(f.id);
    }
    w.out.stopped = true;
    return true;
}

// Cloudflare keeps an installation's tunnels and records apart from the cloud's resources, and
// only the API token its step names reaches them: without it nothing of them can be read or
// removed. The row fails naming the answer, and the walk goes on to the cloud's resources, none
// of which waits on Cloudflare's; the next teardown, handed the answers, removes what is left.
Walked leave_for_token(Walk& w, const state::Record& record, Kind kind, const std::string& secret,
                       const std::vector<provider::Found>& strays) {
    const std::string_view what = kind == Kind::tunnel ? "tunnel" : "direct-reach record";
    w.log(fmt::format("{}: left as it stands, no Cloudflare API token (the secret {} was not "
                      "handed to this teardown)",
                      record.id, text::quoted(secret)));
    w.out.needs_answers = true;
    if (!live(record)) {
        std::vector<std::string> ids;
        for (const auto& f : strays) {
            ids.push_back(f.id);
        }
        w.out.left_unread.push_back(std::move(ids));
    }
    return leave_standing(
        w, record, kind,
        fmt::format("no Cloudflare API token: the secret {} was not handed to this teardown, so "
                    "the {} of {} is left as it stands; pass --answers <needs.json> with "
                    "overlay_answers.{} to remove it",
                    text::quoted(secret), what, record.id, secret),
        strays);
}

// Whether what a look-up found of an unfinished record is what the record's create made.
bool made_by(const Walk& w, const state::Record& record, const provider::Found& found,
             ownership::Lookup lookup) {
    return ownership::holds(w.out.install_id, record, ownership::facts_of(w.plan.steps, record.id),
                            found, lookup)
           == ownership::Hold::made;
}

// The instances the ZizizOZ executable made for a tenant step and tagged with the plan's tenant
// and system keys (the kind table names the tags): a tenant create stopped after the instance
// was made and before its journal was written leaves one that neither the journal nor this
// tool's tags lead to. The ownership rule tells which of those found by the tenant key are the
// record's. None without a saved plan that names both keys.
provider::Result<std::vector<provider::Found>>
tenant_instances(Walk& w, const state::Record& record, Kind kind) {
    const auto& facts = resources::owner_facts(kind);
    const auto params = w.plan.params.find(record.id);
    if (params == w.plan.params.end()) {
        return std::vector<provider::Found>{};
    }
    const auto tenant_key = json_text::text_or(params->second, facts.found_by_param);
    if (tenant_key.empty() || ownership::facts_of(w.plan.steps, record.id).told.empty()) {
        return std::vector<provider::Found>{};
    }
    w.log(fmt::format("probe-by-tag {} {}={}", resources::to_text(kind), facts.found_by_tag,
                      tenant_key));
    auto tagged = w.provider.probe_by_tag(kind, std::string(facts.found_by_tag), tenant_key);
    if (!tagged) {
        return tagged;
    }
    // Another installation's tenant of the same key carries another system key.
    std::vector<provider::Found> out;
    for (auto& f : *tagged) {
        if (made_by(w, record, f, ownership::Lookup::told)) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

// A record whose resource may stand though the record does not say so: whatever of it is
// found (by the listing, by its token, by the ids a failed rollback left) is removed like a
// created resource, or kept under --keep-data as the record's own.
Walked walk_unfinished(Walk& w, const state::Record& record, Kind kind,
                       std::vector<provider::Found> found) {
    const std::string kind_text(resources::to_text(kind));
    const auto seen = [&found](const std::string& id) {
        for (const auto& f : found) {
            if (text::iequals(f.id, id)) {
                return true;
            }
        }
        return false;
    };
    const bool quiet = failed_clean(record);
    // What a failed create left cannot be read now (a refused token, a denied listing): the
    // record waits for a teardown that can, and the rest is torn down. Any other failure of the
    // look-up `probe` (reading by `by`) stops the teardown.
    const auto unread = [&](std::string_view probe, std::string_view by,
                            const auto& error) -> Walked {
        if (record.status == Status::failed && error.is_call()) {
            const std::string message = w.clean(error.message());
            w.log(fmt::format("{}: {} FAILED {}; the failed record is left as it is", record.id,
                              probe, message));
            return leave_standing(w, record, kind,
                                  fmt::format("what the failed create may have left could not be "
                                              "looked up by {}: {}",
                                              by, message),
                                  found);
        }
        return std::unexpected(provider_err(probe, error));
    };
    if (record.token && !record.token->empty()) {
        w.log(fmt::format("probe-by-token {} {}", kind_text, *record.token));
        auto probed = w.provider.probe_by_token(kind, *record.token);
        if (!probed) {
            return unread("probe-by-token", "its token", probed.error());
        }
        if (*probed && !seen((*probed)->id)
            && made_by(w, record, **probed, ownership::Lookup::token)) {
            found.push_back(**probed);
        }
    }
    if (!resources::owner_facts(kind).found_by_tag.empty()) {
        auto instances = tenant_instances(w, record, kind);
        if (!instances) {
            return unread("probe-by-tag", "the tenant's tags", instances.error());
        }
        for (auto& f : *instances) {
            if (!seen(f.id)) {
                found.push_back(std::move(f));
            }
        }
    }
    std::vector<std::string> candidates = record.leftover_ids;
    const std::size_t leftovers = candidates.size();
    if (const auto params = w.plan.params.find(record.id); params != w.plan.params.end()) {
        for (auto& id : detail::planned_ids(kind, params->second, w.live_ids)) {
            candidates.push_back(std::move(id));
        }
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& left = candidates[i];
        if (seen(left)) {
            continue;
        }
        w.log(fmt::format("probe-by-id {} {}", kind_text, left));
        auto probed = w.provider.probe_by_id(kind, left);
        if (!probed) {
            // The planned name of a create that failed may be one the provider refuses to look
            // up (another account holds it): its record made nothing this teardown can reach,
            // and it stays as it is.
            if (record.status == Status::failed && i >= leftovers && probed.error().is_call()) {
                w.log(fmt::format("{}: {} {} could not be looked up by its planned name; the "
                                  "failed record is left as it is: {}",
                                  record.id, kind_text, left, w.clean(probed.error().message())));
                continue;
            }
            return std::unexpected(provider_err("probe-by-id", probed.error()));
        }
        // Found by a planned name or a leftover id, it is the record's unless another
        // installation's tags or another token say otherwise; under a name, unless it lacks
        // the record's tags and, untagged, holds data.
        if (*probed && !seen((*probed)->id)
            && made_by(w, record, **probed,
                       detail::named_lookup(w.provider, **probed, [&w](const std::string& line) {
                           w.log(w.clean(line));
                       }))) {
            found.push_back(**probed);
        }
    }
    if (found.empty() && quiet) {
        return true;
    }
    if (found.empty()) {
        w.log(fmt::format("{}: a stopped run left the record {}; nothing of it stands; record "
                          "marked deleted",
                          record.id, state::to_text(record.status)));
        w.out.rows.push_back(teardown_row(record.id, kind_text, std::nullopt, Fate::absent));
        return mark_and_save(w, record.id, false);
    }
    if (w.options.keep_data && resources::data_bearing(kind)) {
        // It stands and bears data: the record says so now, and it is kept like any other.
        auto* held = state::record_mut(w.out.state, record.id);
        if (held != nullptr) {
            if (auto made = state::mark_created(*held, found.front().id, w.store.now()); !made) {
                return std::unexpected(made.error());
            }
        }
        if (auto saved = w.save(); !saved) {
            return std::unexpected(saved.error());
        }
        const std::int64_t cents = record.monthly_cents.value_or(0);
        w.out.kept_cents += cents;
        Row row = teardown_row(record.id, kind_text, found.front().id, Fate::kept);
        row.monthly_cents = cents;
        row.note =
            fmt::format("{} is kept and still bills {}/month", record.id, units::dollars(cents));
        w.out.rows.push_back(std::move(row));
        for (const auto& f : found) {
            w.out.meant_to_stand.push_back(f.id);
        }
        return true;
    }
    for (const auto& f : found) {
        const std::string f_kind(resources::to_text(f.kind));
        w.log(fmt::format("delete {} {} ({})", f_kind, f.id,
                          quiet ? "left by a failed create that its rollback did not see"
                                : "left by a run that stopped before its record"));
        auto deleted = w.provider.delete_resource(f.kind, f.id);
        if (!deleted) {
            return failed_call(w, record.id, "delete", f_kind, f.id, deleted.error());
        }
        Row row = teardown_row(record.id, f_kind, f.id, Fate::deleted);
        row.note =
            quiet ? fmt::format("{} was left standing by a failed create (found after its "
                                "rollback by its tags, its token or its planned name); removed",
                                record.id)
                  : fmt::format("{} was left standing by a run that stopped before its record "
                                "was written (found by its tags); removed",
                                record.id);
        w.out.rows.push_back(std::move(row));
    }
    return mark_and_save(w, record.id, false);
}

// Whether `listing` holds the resource of this kind and provider id (ids compared as the claim
// compares them, without regard to ASCII letter case).
bool listed_by(const std::vector<provider::Found>& listing, Kind kind, const std::string& pid) {
    return std::any_of(listing.begin(), listing.end(), [&](const provider::Found& f) {
        return f.kind == kind && text::iequals(f.id, pid);
    });
}

// A look-up by id answered that the record's resource is not there, while this teardown's own
// listing holds it: the two answers cannot both be right, and marking the record deleted on the
// look-up's word would disown a resource that stands. The record stays as it is (the next run
// still owns what it holds), its row fails, and the walk ends here, as at a failed delete.
Walked held_though_absent(Walk& w, const state::Record& record, const std::string& kind_text,
                          const std::string& pid) {
    const std::string message =
        fmt::format("the look-up by id answered that {} {} is not there, though this teardown's "
                    "listing holds it; the record is kept as it is and nothing of it was deleted",
                    kind_text, pid);
    w.log(fmt::format("{}: {}", record.id, message));
    w.out.rows.push_back(teardown_row(record.id, kind_text, pid, Fate::failed, message));
    w.out.stopped = true;
    w.out.walk_ended = true;
    return false;
}

// What became of a twin of a record's resource: kept with the data, removed, or its delete
// failed (a failed row; the teardown is not complete).
enum class Twin { kept, removed, failed };

// A resource under this installation's tags that the record holds as made beside what it
// records: under --keep-data a data-bearing one stays with the record's data; otherwise it is
// deleted (logged with `where`) and its row carries `note`.
std::expected<Twin, error::Error> remove_twin(Walk& w, const state::Record& record,
                                              const provider::Found& f, std::string_view where,
                                              std::string note) {
    const std::string f_kind(resources::to_text(f.kind));
    if (w.options.keep_data && resources::data_bearing(f.kind)) {
        Row row = teardown_row(record.id, f_kind, f.id, Fate::kept);
        row.monthly_cents = 0;
        row.note =
            fmt::format("{} carries the tags of {} and bears data; kept with it", f.id, record.id);
        w.out.rows.push_back(std::move(row));
        w.out.meant_to_stand.push_back(f.id);
        return Twin::kept;
    }
    w.log(fmt::format("delete {} {} (under the tags of {}{})", f_kind, f.id, record.id, where));
    auto deleted = w.provider.delete_resource(f.kind, f.id);
    if (!deleted) {
        auto failed = failed_call(w, record.id, "delete", f_kind, f.id, deleted.error());
        if (!failed) {
            return std::unexpected(std::move(failed.error()));
        }
        return Twin::failed;
    }
    Row row = teardown_row(record.id, f_kind, f.id, Fate::deleted);
    row.note = std::move(note);
    w.out.rows.push_back(std::move(row));
    return Twin::removed;
}

// Resources under this installation's tags that name the record as theirs although the record
// does not hold them: a twin of what it holds (a create sent twice), or what stands for a
// record that no longer counts it. They are this installation's own and go before the
// record's resource.
Walked remove_strays(Walk& w, const state::Record& record,
                     const std::vector<provider::Found>& strays) {
    const std::string held = record.provider_id ? *record.provider_id : std::string();
    const auto own_kind = record_kind(record);
    for (const auto& f : strays) {
        // A tunnel's CNAME is found by the owner comment its create wrote, whatever the tunnel's
        // configuration names now, and goes before the tunnel.
        const bool cname = f.kind == Kind::tunnel_record && own_kind && *own_kind == Kind::tunnel;
        auto done = remove_twin(
            w, record, f, cname ? ", its CNAME record" : " beside the record's own",
            cname ? fmt::format("{} is the CNAME record that the create of {} wrote (found by its "
                                "owner comment); removed",
                                f.id, record.id)
            : held.empty()
                ? fmt::format("{} carried the tags of {}, whose record reads {}; removed", f.id,
                              record.id, state::to_text(record.status))
                : fmt::format("{} carried the tags of {} beside its own {} (a create sent "
                              "twice); removed",
                              f.id, record.id, held));
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        if (*done == Twin::failed) {
            return false;
        }
    }
    return true;
}

// The ownership tags an adoption writes on a resource, which its release takes off again.
resources::Tags adoption_tags(const Walk& w, const state::Record& record,
                              const std::set<std::string>& overlay_ids) {
    auto tags = resources::tags(w.out.install_id, record.id, record.token.value_or(""));
    if (overlay_ids.contains(record.id)) {
        tags[std::string(resources::overlay_tag)] = "";
    }
    return tags;
}

// Saves `record` as planned again, its resource left standing, with a released row that
// carries `note`.
Walked mark_released(Walk& w, const state::Record& record, const std::string& kind_text,
                     const std::string& pid, std::string note) {
    auto saved = mark_and_save(w, record.id, true);
    if (!saved) {
        return saved;
    }
    Row row = teardown_row(record.id, kind_text, pid, Fate::released);
    row.note = std::move(note);
    w.out.rows.push_back(std::move(row));
    return true;
}

// Takes this installation's ownership tags off an adopted (or begun) resource, which stays;
// the record reads planned again, and its released row carries `note`.
Walked release_tags(Walk& w, const state::Record& record, Kind kind, const std::string& pid,
                    std::string_view why, const std::set<std::string>& overlay_ids,
                    std::string note) {
    const std::string kind_text(resources::to_text(kind));
    w.log(fmt::format("release {} {} ({}, left standing)", kind_text, pid, why));
    auto released = w.provider.release(kind, pid, adoption_tags(w, record, overlay_ids));
    if (!released) {
        return failed_call(w, record.id, "release", kind_text, pid, released.error());
    }
    return mark_released(w, record, kind_text, pid, std::move(note));
}

// A restore's take-over that was begun and not recorded as done: this installation's tags may
// stand on the source's resource in place of the source's own. The tags the take-over found are
// written back over them, so the resource is the source's again, as the source's records say,
// and the record reads planned again. Nothing of the resource is removed.
Walked give_back(Walk& w, const state::Record& record, Kind kind, const std::string& pid) {
    const std::string kind_text(resources::to_text(kind));
    const std::string source = record.adopted_from.value_or("the source");
    w.log(fmt::format("give back {} {} to {} (take-over begun, its tags put back)", kind_text, pid,
                      source));
    auto put_back = w.provider.adopt(kind, pid, *record.found_tags);
    if (!put_back) {
        return failed_call(w, record.id, "adopt", kind_text, pid, put_back.error());
    }
    return mark_released(w, record, kind_text, pid,
                         *put_back
                             ? fmt::format("{} was being taken over from {} when its run stopped; "
                                           "{}'s tags were put back on it and it is left standing "
                                           "as {}'s",
                                           record.id, source, source, source)
                             : fmt::format("{} was being taken over from {} when its run stopped, "
                                           "and no longer stands; nothing was written",
                                           record.id, source));
}

// An adoption that was begun (its record marked before the tags were written) and not recorded
// as done: the tags may stand on the planned resource. They are taken off it as an adopted
// record's are (a take-over's are given back, `give_back`), the resource stays, and the record
// reads planned again; until then the teardown is not complete.
Walked release_begun(Walk& w, const state::Record& record, Kind kind,
                     const std::set<std::string>& overlay_ids) {
    // The plan names the standing resource; an adopting step's token is that same id.
    const auto planned = w.plan.adopts.find(record.id);
    const std::string pid =
        planned != w.plan.adopts.end() ? planned->second : record.token.value_or("");
    if (pid.empty()) {
        return leave_standing(w, record, kind,
                              "the adoption was begun, and neither the saved plan nor the record "
                              "names the resource whose tags it wrote",
                              {});
    }
    if (record.found_tags) {
        return give_back(w, record, kind, pid);
    }
    // A plan names a default network by a word; the release and its row name the network.
    std::string named = pid;
    if (kind == Kind::vpc || kind == Kind::subnet) {
        w.log(fmt::format("probe-by-id {} {}", resources::to_text(kind), pid));
        auto probed = w.provider.probe_by_id(kind, pid);
        if (!probed) {
            return std::unexpected(provider_err("probe-by-id", probed.error()));
        }
        if (*probed) {
            named = (*probed)->id;
        }
    }
    return release_tags(w, record, kind, named, "adoption begun", overlay_ids,
                        fmt::format("{} was being adopted from {} when its run stopped, and is "
                                    "left standing; only its dizazuzaviru tags were removed",
                                    record.id, record.adopted_from.value_or("the environment")));
}

// What the closing listing shows and the first did not (a twin the cloud lists late) under the
// tags of `record`, which held it as made when this teardown began (`remove_twin`). True when it
// was removed.
Walked remove_late(Walk& w, const state::Record& record, const provider::Found& found) {
    auto done = remove_twin(w, record, found, ", listed only after the deletes",
                            fmt::format("{} carried the tags of {} and was listed only after the "
                                        "teardown's deletes (a create sent twice); removed",
                                        found.id, record.id));
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return *done == Twin::removed;
}

Walked walk_record(Walk& w, const state::Record& record, const std::set<std::string>& overlay_ids,
                   std::vector<provider::Found> strays) {
    auto kind = record_kind(record);
    if (!kind) {
        return std::unexpected(kind.error());
    }
    const std::string kind_text(resources::to_text(*kind));
    if (resources::post_install_kind(*kind)) {
        auto saved = mark_and_save(w, record.id, false);
        if (!saved) {
            return saved;
        }
        w.log(fmt::format("{}: post-install step, nothing to delete; record marked deleted",
                          record.id));
        Row row = teardown_row(record.id, kind_text, record.provider_id, Fate::deleted);
        row.note = fmt::format("{} is a post-install step: nothing to delete in the cloud; its "
                               "record reads deleted",
                               record.id);
        w.out.rows.push_back(std::move(row));
        return true;
    }
    if (auto secret = missing_cloudflare_token(w, record, *kind)) {
        return leave_for_token(w, record, *kind, *secret, strays);
    }
    if (ownership::adoption_begun(record)) {
        return release_begun(w, record, *kind, overlay_ids);
    }
    if (!live(record)) {
        if (unfinished(record, w.plan)) {
            return walk_unfinished(w, record, *kind, std::move(strays));
        }
        return remove_strays(w, record, strays);
    }
    const std::string& pid = *record.provider_id;
    if (record.status == Status::adopted) {
        const std::string from = record.adopted_from.value_or("");
        if (record.adopted_from && from.starts_with("shared:")) {
            w.log(fmt::format("{}: {} {} is the source's (shared); left as it stands, no call",
                              record.id, kind_text, pid));
            std::string owner = from;
            while (owner.starts_with("shared:")) {
                owner.erase(0, std::string_view("shared:").size());
            }
            return mark_released(w, record, kind_text, pid,
                                 fmt::format("{} is {}'s, used as it stood; nothing was written "
                                             "on it and nothing is removed",
                                             record.id, owner));
        }
        return release_tags(w, record, *kind, pid, "adopted", overlay_ids,
                            fmt::format("{} was adopted from {} and is left standing; only its "
                                        "dizazuzaviru tags were removed",
                                        record.id,
                                        record.adopted_from.value_or("the environment")));
    }
    if (auto removed = remove_strays(w, record, strays); !removed || !*removed) {
        return removed;
    }
    if (w.options.keep_data && *kind == Kind::resource_group) {
        // Deleting a group deletes everything in it: the data kept above must keep its group.
        std::vector<std::string> kept;
        for (const auto& row : w.out.rows) {
            if (row.status == Fate::kept) {
                kept.push_back(row.id);
            }
        }
        if (!kept.empty()) {
            std::string names;
            for (const auto& name : kept) {
                names += (names.empty() ? "" : ", ") + name;
            }
            Row row = teardown_row(record.id, kind_text, pid, Fate::kept);
            row.monthly_cents = record.monthly_cents.value_or(0);
            w.out.kept_cents += record.monthly_cents.value_or(0);
            row.note = fmt::format("{} holds the kept {} and is left standing, since deleting "
                                   "it would delete them too",
                                   record.id, names);
            w.out.rows.push_back(std::move(row));
            w.out.meant_to_stand.push_back(pid);
            return true;
        }
    }
    // Under a name its id shows, the record holds what stands there only while it carries the
    // record's tags: its own resource may be gone and another's (another store's of the id, made
    // after this one kept its record) stand under the name.
    const bool by_name = ownership::id_shows_name(*kind);
    std::optional<std::optional<provider::Found>> probed;
    if (by_name || !(w.options.keep_data && resources::data_bearing(*kind))) {
        w.log(fmt::format("probe-by-id {} {}", kind_text, pid));
        auto read = w.provider.probe_by_id(*kind, pid);
        if (!read) {
            return std::unexpected(provider_err("probe-by-id", read.error()));
        }
        probed = std::move(*read);
        if (!*probed && listed_by(w.listing, *kind, pid)) {
            return held_though_absent(w, record, kind_text, pid);
        }
    }
    if (by_name && *probed
        && ownership::holds(w.out.install_id, record, ownership::facts_of(w.plan.steps, record.id),
                            **probed)
               == ownership::Hold::nothing) {
        w.log(fmt::format("{}: {} {} stands under its name without the record's tags: not its "
                          "own, left as it stands; record marked deleted",
                          record.id, kind_text, pid));
        auto saved = mark_and_save(w, record.id, false);
        if (!saved) {
            return saved;
        }
        Row row = teardown_row(record.id, kind_text, pid, Fate::absent);
        row.note = fmt::format("the {} of {} is gone: what stands under its name carries none of "
                               "its tags (another's, made after it), and is left as it stands",
                               kind_text, record.id);
        w.out.rows.push_back(std::move(row));
        w.out.meant_to_stand.push_back(pid);
        return true;
    }
    if (w.options.keep_data && resources::data_bearing(*kind) && (!probed || *probed)) {
        const std::int64_t cents = record.monthly_cents.value_or(0);
        w.out.kept_cents += cents;
        Row row = teardown_row(record.id, kind_text, pid, Fate::kept);
        row.monthly_cents = cents;
        row.note =
            fmt::format("{} is kept and still bills {}/month", record.id, units::dollars(cents));
        w.out.rows.push_back(std::move(row));
        w.out.meant_to_stand.push_back(pid);
        return true;
    }
    if (!*probed) {
        auto saved = mark_and_save(w, record.id, false);
        if (!saved) {
            return saved;
        }
        w.out.rows.push_back(teardown_row(record.id, kind_text, pid, Fate::absent));
        return true;
    }
    w.log(fmt::format("delete {} {}", kind_text, pid));
    auto deleted = w.provider.delete_resource(*kind, pid);
    if (!deleted) {
        return failed_call(w, record.id, "delete", kind_text, pid, deleted.error());
    }
    auto saved = mark_and_save(w, record.id, false);
    if (!saved) {
        return saved;
    }
    w.out.rows.push_back(teardown_row(record.id, kind_text, pid, Fate::deleted));
    return true;
}

} // namespace

Start start_of(const state::State& state, const PlanFacts& plan) {
    Start out;
    out.records = state.resources;
    out.made_nothing = state::nothing_made(state);
    for (const auto& r : out.records) {
        if (live(r)) {
            out.live_ids.emplace(r.id, *r.provider_id);
        }
        if ((live(r) || unfinished(r, plan)) && r.data_bearing == true) {
            out.bearing.push_back(r.id);
        }
    }
    return out;
}

Claim claim(std::string_view install_id, const state::State& state, const ownership::Steps& steps,
            const std::vector<provider::Found>& listing, const std::vector<std::string>& bearing) {
    Claim out;
    // Each stray carries its record's token; what no record holds (another store's installation
    // of this id, what a planned or deleted record only names) is foreign here and never removed.
    for (const auto& found : listing) {
        const auto owner = ownership::owner_of(install_id, state, steps, found);
        if (owner.hold == ownership::Hold::nothing) {
            out.foreign.push_back(found);
            continue;
        }
        if (owner.hold == ownership::Hold::snapshot) {
            out.snapshots.push_back(found);
            continue;
        }
        // An adopted resource is released by its record's walk, a begun adoption's too, and
        // what a restore took over is left as it stands.
        if (owner.hold != ownership::Hold::made) {
            continue;
        }
        const state::Record& record = *owner.record;
        if (live(record) && text::iequals(*record.provider_id, found.id)) {
            continue; // the record's own resource: its walk removes it
        }
        out.strays[record.id].push_back(found);
        if (resources::data_bearing(found.kind)
            && std::find(bearing.begin(), bearing.end(), record.id) == bearing.end()) {
            out.stray_bearing.push_back(entry_of(found).name);
        }
    }
    return out;
}

std::expected<void, error::Error> refuse(const Reach& reach, std::string_view install_id,
                                         const Claim& claim) {
    std::vector<std::string> unconfirmed;
    for (const auto& snapshot : claim.snapshots) {
        unconfirmed.push_back(entry_of(snapshot).name);
    }
    unconfirmed.insert(unconfirmed.end(), claim.stray_bearing.begin(), claim.stray_bearing.end());
    if (!unconfirmed.empty() && !confirmed(reach.options, install_id)) {
        return std::unexpected(error::Error::DataBearing{std::string(install_id), unconfirmed});
    }
    if (!claim.foreign.empty() && !reach.options.leave_foreign) {
        reach.store.log(install_id, "teardown: refused, foreign resources under the tag");
        std::vector<std::string> names;
        for (const auto& f : claim.foreign) {
            names.push_back(entry_of(f).name);
        }
        return std::unexpected(error::Error::Foreign{std::string(install_id), names});
    }
    return {};
}

std::expected<bool, error::Error>
delete_snapshots(const Reach& reach, const std::vector<provider::Found>& snapshots, Teardown& t) {
    bool all_gone = true;
    for (const auto& snapshot : snapshots) {
        const std::string name = entry_of(snapshot).name;
        if (reach.options.keep_data) {
            Row row = teardown_row(name, "snapshot", snapshot.id, Fate::kept);
            row.monthly_cents = 0;
            row.note = fmt::format(
                "{} is kept (a snapshot the policy made; it still bills by the GiB)", name);
            t.rows.push_back(std::move(row));
            t.meant_to_stand.push_back(snapshot.id);
            continue;
        }
        reach.store.log(t.install_id,
                        fmt::format("delete snapshot {} (made by the policy)", snapshot.id));
        auto deleted = reach.provider.delete_resource(Kind::snapshot, snapshot.id);
        if (!deleted) {
            if (!deleted.error().is_call()) {
                return std::unexpected(provider_err("delete", deleted.error()));
            }
            const std::string message =
                detail::without_secrets(deleted.error().message(), reach.options.secrets);
            reach.store.log(t.install_id,
                            fmt::format("snapshot {}: delete FAILED {}", snapshot.id, message));
            t.rows.push_back(teardown_row(name, "snapshot", snapshot.id, Fate::failed, message));
            all_gone = false;
            continue;
        }
        t.rows.push_back(teardown_row(name, "snapshot", snapshot.id, Fate::deleted));
    }
    return all_gone;
}

std::expected<void, error::Error>
walk_records(const Reach& reach, const PlanFacts& plan, const Start& start,
             const std::map<std::string, std::vector<provider::Found>>& strays,
             const std::vector<provider::Found>& listing, Teardown& t) {
    Walk w{reach.provider, reach.store, reach.options, plan, start.live_ids, t, listing};
    for (auto r = start.records.rbegin(); r != start.records.rend(); ++r) {
        const auto held = strays.find(r->id);
        if (!live(*r) && !unfinished(*r, plan) && !ownership::adoption_begun(*r)
            && held == strays.end()) {
            continue;
        }
        auto walked =
            walk_record(w, *r, plan.overlay_ids,
                        held != strays.end() ? held->second : std::vector<provider::Found>{});
        if (!walked) {
            return std::unexpected(walked.error());
        }
        if (!*walked) {
            break;
        }
    }
    return {};
}

void note_standing(const Reach& reach, const Start& start,
                   const std::vector<provider::Found>& foreign, Teardown& t) {
    // A state that never sent a create holds nothing: whatever stands under its install id is
    // another's (another store's installation of the id, most likely), and each row says so.
    if (start.made_nothing) {
        reach.store.log(t.install_id,
                        fmt::format("teardown: this state made nothing (every record is planned), "
                                    "so nothing is removed; {} resource(s) under the tag are not "
                                    "its own",
                                    foreign.size()));
    }
    for (const auto& f : foreign) {
        const Entry e = entry_of(f);
        Row row = teardown_row(e.name, e.kind, f.id, Fate::foreign);
        if (start.made_nothing) {
            row.note = fmt::format("{} is not this installation's: its state made nothing "
                                   "(every record is planned), so nothing of it is removed",
                                   e.name);
        }
        t.rows.push_back(std::move(row));
        t.meant_to_stand.push_back(f.id);
    }
    for (const auto& r : start.records) {
        if (r.status != Status::transferred) {
            continue;
        }
        if (r.provider_id) {
            t.meant_to_stand.push_back(*r.provider_id);
        }
        Row row = teardown_row(r.id, r.kind.value_or(""), r.provider_id, Fate::transferred);
        row.note = fmt::format("{} is owned by install {} now (restore-from); its teardown "
                               "removes it",
                               r.id, r.transferred_to.value_or("?"));
        t.rows.push_back(std::move(row));
    }
}

void settle_outputs(state::State& state) {
    if (!state.outputs.is_object()) {
        return;
    }
    const auto standing = state::standing_provider_ids(state);
    const auto address = state.outputs.find("address_id");
    if (address != state.outputs.end() && address->is_string()) {
        bool stands = false;
        for (const auto& [id, pid] : standing) {
            stands = stands || pid == address->get<std::string>();
        }
        if (!stands) {
            state.outputs["address_id"] = nullptr;
            state.outputs["ipv4"] = nullptr;
        }
    }
    state.outputs["provider_ids"] = json(standing);
}

std::expected<std::int64_t, error::Error> recount(const Reach& reach, const PlanFacts& plan,
                                                  const Start& start, const state::State& at_start,
                                                  const std::vector<provider::Found>& first_listing,
                                                  bool walked_whole, Teardown& t) {
    Walk w{reach.provider, reach.store, reach.options, plan, start.live_ids, t, first_listing};
    // What is left is what stands now, not what the records say: a second listing, taken after
    // the deletes, shows what no record knew of and what a delete left behind.
    auto after = reach.provider.list_by_tag(t.install_id);
    if (!after) {
        return std::unexpected(provider_err("list-by-tag", after.error()));
    }
    const auto among = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::any_of(ids.begin(), ids.end(),
                           [&id](const std::string& one) { return text::iequals(one, id); });
    };
    std::vector<std::string> first_listed;
    for (const auto& f : first_listing) {
        first_listed.push_back(f.id);
    }
    for (const auto& [id, pid] : start.live_ids) {
        first_listed.push_back(pid);
    }
    std::vector<std::string> listed;
    std::int64_t removed_late = 0;
    for (const auto& f : *after) {
        listed.push_back(f.id);
        // A walk that stopped at a failure is resumed by the next run; what it did not reach
        // is expected to stand.
        if (!walked_whole || among(t.meant_to_stand, f.id)) {
            continue;
        }
        const Entry e = entry_of(f);
        // What the first listing did not show (a twin the cloud lists late) and the records held
        // as made when this teardown began is removed now: the records it carries the tags of
        // read deleted from here on, and a deleted record holds nothing.
        if (!among(first_listed, f.id)) {
            const auto owner = ownership::owner_of(t.install_id, at_start, plan.steps, f);
            if (owner.hold == ownership::Hold::made) {
                auto removed = remove_late(w, *owner.record, f);
                if (!removed) {
                    return std::unexpected(removed.error());
                }
                removed_late += *removed ? 1 : 0;
                continue;
            }
        }
        // Removing it was this teardown's to do: it is not complete while it stands.
        w.log(fmt::format("teardown: {} still stands under the tag after the deletes", e.name));
        t.rows.push_back(teardown_row(e.name, e.kind, f.id, Fate::failed,
                                      "still under the installation's tag after the teardown's "
                                      "deletes"));
        t.stopped = true;
    }
    // Records that still stand by their status count too where the listing cannot show them
    // (an attachment, a readiness check, a kind the provider could not read).
    std::int64_t left_under_tag = static_cast<std::int64_t>(after->size()) - removed_late;
    for (const auto& r : t.state.resources) {
        if ((r.status == Status::created || r.status == Status::adopted) && r.provider_id
            && !among(listed, *r.provider_id)) {
            ++left_under_tag;
        }
    }
    // A resource that no listing could read and no record holds as created still stands: it
    // counts once, unless the closing listing already shows it.
    for (const auto& ids : t.left_unread) {
        if (std::none_of(ids.begin(), ids.end(),
                         [&](const std::string& id) { return among(listed, id); })) {
            ++left_under_tag;
        }
    }
    return left_under_tag;
}

namespace {

// The command that finishes a stopped teardown: this run's own options, each value one shell
// word, so that the line pasted into a shell confirms, keeps and leaves what this run did and
// is given the same provider. An answers file this run was not given is named as the
// placeholder the operator fills in.
std::string retry_line(std::string_view install_id, const TeardownOptions& options,
                       std::string_view provider_options, bool needs_answers) {
    std::string line = fmt::format("dizazuzaviru teardown {}", text::shell_word(install_id));
    if (options.confirm) {
        line += " --confirm " + text::shell_word(*options.confirm);
    }
    if (options.keep_data) {
        line += " --keep-data";
    }
    if (options.leave_foreign) {
        line += " --leave-foreign";
    }
    line += provider_options;
    if (options.answers_file) {
        line += " --answers " + text::shell_word(*options.answers_file);
    } else if (needs_answers) {
        line += " --answers <needs.json>";
    }
    return line;
}

} // namespace

json document(const Teardown& t, const TeardownOptions& options, std::string_view provider_options,
              const std::vector<provider::Found>& foreign, std::int64_t left_under_tag,
              bool overlay_secrets, double elapsed_seconds) {
    json rows = json::array();
    for (const auto& row : t.rows) {
        rows.push_back(to_json(row));
    }
    json foreign_entries = json::array();
    for (const auto& f : foreign) {
        foreign_entries.push_back(to_json(entry_of(f)));
    }
    json doc = json::object();
    doc["schema"] = "teardown-result/v1";
    doc["install_id"] = t.install_id;
    doc["resources"] = std::move(rows);
    doc["foreign"] = std::move(foreign_entries);
    doc["left_under_tag"] = left_under_tag;
    doc["kept_monthly_cents"] = t.kept_cents;
    doc["kept_monthly_line"] =
        options.keep_data && t.kept_cents >= 1
            ? json(fmt::format("kept data still bills {}/month", units::dollars(t.kept_cents)))
            : json(nullptr);
    doc["elapsed_seconds"] = std::max(0.0, elapsed_seconds);
    doc["complete"] = !t.stopped;
    doc["resume_command"] = t.stopped ? json(retry_line(t.install_id, options, provider_options,
                                                        t.needs_answers || overlay_secrets))
                                      : json(nullptr);
    return doc;
}

} // namespace dizazuzaviru::apply::teardown
