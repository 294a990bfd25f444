/*
 * Works on state, plan and listing data that is already loaded, and reads it tolerantly: an absent
 * or mistyped field becomes a default or drops its entry, and only a plan without a bucket is an
 * error. restore_plan takes the name and prefix from bucket_of, lists the bucket, and passes the
 * listing through point_objects to view_at, whose result is used only for keys outside the box's
 * folder. The functions share no state and change none of their inputs. One result is borrowed:
 * the record box_release returns belongs to the caller's state, which must outlive it.
 */
#include "restore/points.hpp"

#include "base/json_text.hpp"
#include "provider/provider.hpp"
#include "resources/json_read.hpp"
#include "store/state.hpp"

#include <fmt/format.h>
#include <map>

namespace dizazuzaviru::apply::restore {

using nlohmann::json;
using resources::json_read::at;
using resources::json_read::text_member;

error::Error refusal(std::string_view subject, std::string reason) {
    return error::Error::Invalid{std::string(subject), {std::move(reason)}};
}

std::string short6(const json& value) {
    // Six hex digits give 16,777,216 values, so two inputs can share them; a caller that needs a
    // unique id has to check for that itself.
    return state::sha256_of(value).substr(0, 6);
}

std::optional<std::string> created_id(const state::State& state, std::string_view step_id) {
    for (const auto& record : state.resources) {
        // The status is part of the match, so a failed or adopted record of the same step is
        // passed over and a later created one can still answer.
        if (record.id == step_id && record.status == state::Status::created) {
            return record.provider_id;
        }
    }
    return std::nullopt;
}

BoxRelease box_release(const state::State& state) {
    using record_fields::value_of;
    BoxRelease out{.version = state.zizizoz_version};
    if (!state.upgrades || state.upgrades->empty()) {
        return out;
    }
    const state::UpgradeRecord& last = state.upgrades->back();
    if (record_fields::is_text(last.status, "complete")) {
        return out;
    }
    // Set before the version is decided, so a caller sees the unfinished upgrade even when the
    // release is known.
    out.unfinished = &last;
    const auto* on_vm = value_of(last.artifact_on_vm);
    const auto* to = value_of(last.to);
    if (on_vm != nullptr && to != nullptr && *on_vm == *to) {
        out.version = *on_vm; // the swap was read back
        return out;
    }
    // The box stays on the from release unless the swap ran without its result being read: its
    // stop step done (so the swap may have begun) and no exit of it recorded. A swap that
    // exited and printed no swap line left the box where it was.
    bool stopped = false;
    bool swap_exited = false;
    if (const auto* steps = value_of(last.steps)) {
        for (const auto& entry : *steps) {
            const auto* id = value_of(entry.id);
            if (id == nullptr) {
                continue;
            }
            // Once true this stays true, whatever later entries say, while swap_exited below is
            // overwritten by each swap entry, so the last one decides.
            stopped =
                stopped
                || (*id == "upgrade-2-stop" && record_fields::is_text(entry.status, "created"));
            if (*id == "upgrade-3-swap") {
                const auto* exit = value_of(entry.exit);
                swap_exited = exit != nullptr && *exit >= 0;
            }
        }
    }
    // With the stop step created and no swap exit, the release is unknown; with a swap exit of 1,
    // it is artifact_on_vm. A missing artifact_on_vm is unknown whatever the steps say.
    if (on_vm == nullptr || (stopped && !swap_exited)) {
        out.version = std::nullopt;
        out.known = false;
        return out;
    }
    out.version = *on_vm;
    return out;
}

std::expected<BucketBlock, error::Error> bucket_of(const plan_file::Plan& plan) {
    for (const auto& resource : plan.resources) {
        if (resource.kind != resources::Kind::bucket) {
            continue;
        }
        const auto& params = resource.parameters;
        BucketBlock block;
        block.name = json_text::as_text_or(at(params, "name"), "");
        block.prefix = json_text::as_text_or(at(params, "prefix"), "");
        block.noncurrent_days = json_text::whole_number(at(params, "noncurrent_days")).value_or(7);
        const auto& versioning = at(params, "versioning");
        // The type test comes first because get<bool>() throws on another type; a text "true"
        // therefore counts as no versioning.
        block.versioning = versioning.is_boolean() && versioning.get<bool>();
        return block;
    }
    return std::unexpected(refusal(
        "plan/v1",
        fmt::format("install {} has no bucket in its plan (shape {}): backup and restore are "
                    "shape (b) operations on aws",
                    plan.install_id, json_text::as_text_or(at(plan.alternative, "shape"), "?"))));
}

std::vector<resources::CopyObject> view_at(const std::vector<json>& versions,
                                           std::string_view moment) {
    const auto limit = parse_rfc3339_utc(moment);
    struct Candidate {
        std::int64_t time = 0;
        bool marker = false;
        resources::CopyObject object;
    };
    std::map<std::string, Candidate> newest;
    for (const auto& entry : versions) {
        const auto* key = text_member(entry, "key");
        const auto* modified = text_member(entry, "last_modified");
        if (key == nullptr || modified == nullptr) {
            continue;
        }
        const auto time = parse_rfc3339_utc(*modified);
        // The bound is inclusive, and an entry whose own time does not parse is dropped even when
        // there is no limit.
        if (!time || (limit && *time > *limit)) {
            continue;
        }
        const auto& marker_value = at(entry, "delete_marker");
        Candidate c;
        c.time = *time;
        c.marker = marker_value.is_boolean() && marker_value.get<bool>();
        c.object.key = *key;
        c.object.version_id = json_text::as_text_or(at(entry, "version_id"), "null");
        c.object.size = json_text::whole_number(at(entry, "size")).value_or(0);
        auto found = newest.find(*key);
        if (found == newest.end()) {
            // At equal times a delete marker beats an object in either listing order, and between
            // two objects the first listed stays.
            newest.emplace(*key, std::move(c));
        } else if (c.time > found->second.time
                   || (c.time == found->second.time && c.marker && !found->second.marker)) {
            found->second = std::move(c);
        }
    }
    std::vector<resources::CopyObject> out;
    for (auto& [key, c] : newest) {
        // Markers are dropped only after the newest entry is chosen. With an object at 10, a
        // marker at 20 and a limit of 25, the marker wins and the key is left out; skipping
        // markers earlier would bring the object from 10 back.
        if (!c.marker) {
            out.push_back(std::move(c.object));
        }
    }
    return out;
}

error::Error refuse_at(std::string_view at, std::string_view zizizoz_version) {
    // The timestamp is quoted as given and never parsed, so a malformed one gets this same
    // refusal.
    return refusal(
        "restore",
        fmt::format("restore --at {}: a point-in-time restore to an arbitrary timestamp is the "
                    "WAL backup's path through the box's own restore-to-timestamp, which ZizizOZ "
                    "{} does not carry; this DizazUZAviru restores a NAMED point (`dizazuzaviru "
                    "backup`, then `restore --point <id>`) and never re-implements the timestamp "
                    "form from the pageserver's layout; nothing was created",
                    at, zizizoz_version));
}

} // namespace dizazuzaviru::apply::restore
