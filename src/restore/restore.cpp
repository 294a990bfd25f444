#include "restore/restore.hpp"

#include "apply/installation.hpp"
#include "base/json_text.hpp"
#include "plans/plan_choice.hpp"
#include "plans/plan_document.hpp"
#include "plans/plan_md.hpp"
#include "resources/json_read.hpp"
#include "resources/resources.hpp"
#include "resources/restore.hpp"
#include "restore/points.hpp"
#include "store/restore_point_view.hpp"
#include "store/state.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <system_error>
#include <variant>

namespace dizazuzaviru::apply::restore {
namespace {

using nlohmann::json;
using resources::json_read::at;
using resources::json_read::member;
using resources::json_read::text_member;

// The measured boot of a restored machine, the assumed apply before its launch, and the assumed
// copy rate (objects per second) of the downtime estimate.
constexpr std::uint64_t restored_boot_seconds = 201;
constexpr std::uint64_t apply_before_launch_seconds = 60;
constexpr std::uint64_t objects_per_second = 4;

// Whether a state is that of a restore of `point` of `source` that has not come up: its record
// of the restore names that source and point, nothing of it is torn down, and some record of it
// is not yet made (planned, creating or failed).
bool unfinished_restore_of(const state::State& state, const std::string& source,
                           const std::string& point) {
    if (!state.restored_from || !state.restored_from->is_object()
        || json_text::as_text_or(at(*state.restored_from, "install_id"), "") != source
        || json_text::as_text_or(at(*state.restored_from, "point"), "") != point) {
        return false;
    }
    bool open = false;
    for (const auto& record : state.resources) {
        if (record.status == state::Status::deleted
            || record.status == state::Status::transferred) {
            return false;
        }
        open = open || record.status == state::Status::planned
               || record.status == state::Status::creating
               || record.status == state::Status::failed;
    }
    return open;
}

// The name rule: an installation under the new name (the name itself, or the name, "-" and
// anything) that holds a created or adopted record. Directories that cannot be listed or read
// pass. One that is this very restore, begun earlier and stopped part-way, is that run's to
// finish: the refusal names its resume and its teardown.
std::optional<error::Error> name_taken(const state::Store& store, const RestoreRequest& request) {
    const std::string& name = request.name;
    for (const auto& file : store.install_names()) {
        if (file != name && !file.starts_with(name + "-")) {
            continue;
        }
        auto loaded = store.load_state(file);
        if (!loaded || !*loaded) {
            continue;
        }
        bool live = false;
        std::size_t created = 0;
        for (const auto& record : (*loaded)->resources) {
            live = live || record.status == state::Status::created
                   || record.status == state::Status::adopted;
            created += record.status == state::Status::created ? 1 : 0;
        }
        if (!live) {
            continue;
        }
        if (unfinished_restore_of(**loaded, request.source, request.point)) {
            return refusal(
                "restore",
                fmt::format("restore --name {0}: install {1} was begun by an earlier restore of "
                            "point {2} of {3} that stopped part-way ({4} of its {5} record(s) "
                            "created); a restore never writes into an existing install \u2014 "
                            "finish that one with `dizazuzaviru apply --resume {1}`, or remove it "
                            "with `dizazuzaviru teardown {1} --confirm {1}`; nothing was created",
                            name, file, request.point, request.source, created,
                            (*loaded)->resources.size()));
        }
        return refusal(
            "restore",
            fmt::format(
                "restore --name {}: install {} already stands under that name ({} record(s) "
                "created); a restore never writes into an existing install \u2014 give the "
                "new install a new name; nothing was created",
                name, file, created));
    }
    return std::nullopt;
}

bool is_delete_marker(const json& entry) {
    const auto& marker = at(entry, "delete_marker");
    return marker.is_boolean() && marker.get<bool>();
}

// What a restore copies, in key order. Of the box's own folder (`folder`, whose current versions
// the point recorded) exactly the recorded versions: a version written there since the point,
// even in the point's own second, and a key made there since are not the point's. Of the rest of
// the prefix (the box's storage, which a point does not record) the newest version at or before
// the point's moment. A recorded version the listing no longer holds is returned as the error
// (its key and version id).
struct PointObjects {
    std::vector<resources::CopyObject> objects;
    // How many of them are versions the point recorded; the rest are taken as of its second.
    std::size_t recorded = 0;
};

std::expected<PointObjects, std::pair<std::string, std::string>>
point_objects(const state::RestorePoint& point, const std::vector<json>& listing,
              const std::string& folder, std::string_view moment) {
    // The listing's object versions by key and version id (a bucket keeps non-current versions
    // for days, so the listing may be long).
    std::map<std::pair<std::string, std::string>, const json*> held;
    for (const auto& entry : listing) {
        if (!is_delete_marker(entry)) {
            held.try_emplace({json_text::as_text_or(at(entry, "key"), ""),
                              json_text::as_text_or(at(entry, "version_id"), "")},
                             &entry);
        }
    }
    std::map<std::string, resources::CopyObject> chosen;
    if (const auto* versions = record_fields::value_of(point.versions)) {
        for (const auto& v : *versions) {
            std::pair<std::string, std::string> id{record_fields::text_or(v.key, ""),
                                                   record_fields::text_or(v.version_id, "")};
            const auto found = held.find(id);
            if (found == held.end()) {
                return std::unexpected(std::move(id));
            }
            chosen.try_emplace(
                id.first,
                resources::CopyObject{
                    .key = id.first,
                    .version_id = id.second,
                    .size = json_text::whole_number(at(*found->second, "size")).value_or(0)});
        }
    }
    PointObjects out;
    out.recorded = chosen.size();
    for (auto& object : view_at(listing, moment)) {
        if (!object.key.starts_with(folder)) {
            chosen.try_emplace(object.key, std::move(object));
        }
    }
    for (auto& [key, object] : chosen) {
        out.objects.push_back(std::move(object));
    }
    return out;
}

// The S3 gateway endpoint the source routes through, and whose it is: its "s3-endpoint" record's
// provider id when the source made the endpoint (its own) or uses another installation's (an
// adopted record, "shared:" and that owner). Its route table takes one S3 gateway route, so the
// new installation shares it instead of making its own.
struct SourceEndpoint {
    std::string id;
    std::string owner;
};

std::optional<SourceEndpoint> endpoint_in_use(const state::State& source,
                                              const std::string& source_id) {
    for (const auto& record : source.resources) {
        if (record.id != "s3-endpoint" || !record.provider_id
            || (record.status != state::Status::created
                && record.status != state::Status::adopted)) {
            continue;
        }
        std::string owner = source_id;
        if (record.status == state::Status::adopted && record.adopted_from) {
            std::string_view from = *record.adopted_from;
            constexpr std::string_view shared = "shared:";
            while (from.starts_with(shared)) {
                from.remove_prefix(shared.size());
            }
            // An endpoint taken over from another installation is the source's own now.
            if (from != *record.adopted_from && !from.empty()) {
                owner = std::string(from);
            }
        }
        return SourceEndpoint{*record.provider_id, std::move(owner)};
    }
    return std::nullopt;
}

// The plan shares the source's endpoint in the name of the source; the endpoint is its owner's,
// which the new installation's records and logs name instead.
void name_endpoint_owner(json& plan, const SourceEndpoint& endpoint) {
    auto& listed = plan["resources"];
    if (!listed.is_array()) {
        return;
    }
    for (auto& r : listed) {
        if (at(r, "id") == json("s3-endpoint") && at(at(r, "adopt"), "shared") == json(true)
            && at(at(r, "adopt"), "provider_id") == json(endpoint.id)) {
            r["adopt"]["from_install"] = endpoint.owner;
        }
    }
}

// A restore begun earlier under the new install id and stopped before it made anything (a state
// there that is not torn down, and that the name rule let pass: no record created or adopted) is
// that run's to finish. Planned again, the installation's plan would no longer be the one its state
// was applied from, and neither this restore nor `apply --resume` could go on.
std::optional<error::Error> begun_refusal(const state::Store& store, const std::string& name,
                                          const std::string& install_id) {
    if (install_id.empty()) {
        return std::nullopt;
    }
    auto loaded = store.load_state(install_id);
    if (!loaded || !*loaded) {
        return std::nullopt;
    }
    const auto& records = (*loaded)->resources;
    for (const auto& record : records) {
        if (record.status == state::Status::deleted) {
            return std::nullopt; // torn down: the next plan sets that state aside
        }
        if (record.status == state::Status::created || record.status == state::Status::adopted) {
            return std::nullopt; // it stands: the name rule's refusal, or the planner's, names it
        }
    }
    return refusal(
        "restore",
        fmt::format("restore --name {0}: install {1} was begun by an earlier restore that stopped "
                    "part-way (none of its {2} record(s) created); a restore never writes into an "
                    "existing install \u2014 finish that one with `dizazuzaviru apply --resume "
                    "{1}`; nothing was created",
                    name, install_id, records.size()));
}

// The sum of the plan resources' monthly costs in cents, a missing or non-numeric one as 0.
double monthly_usd(const json& resources) {
    double sum = 0;
    if (resources.is_array()) {
        for (const auto& r : resources) {
            const auto& usd = at(at(r, "cost_line"), "monthly_usd");
            if (usd.is_number() && std::isfinite(usd.get<double>())) {
                sum += usd.get<double>();
            }
        }
    }
    return std::round(sum * 100) / 100;
}

json restore_document(const json& plan, const RestoreRequest& request,
                      const resources::RestoreSpec& spec, const state::RestorePoint& point,
                      std::size_t recorded) {
    std::uint64_t bytes = 0;
    for (const auto& object : spec.objects) {
        bytes = object.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + object.size;
    }
    const std::uint64_t objects = spec.objects.size();
    const std::string new_id = json_text::as_text_or(at(plan, "install_id"), "?");

    json rows = json::array();
    json target_bucket = nullptr;
    const auto& listed = at(plan, "resources");
    if (listed.is_array()) {
        for (const auto& r : listed) {
            json row = json::object();
            row["from_snapshot"] = at(at(r, "parameters"), "snapshot_id");
            row["id"] = at(r, "id");
            row["kind"] = at(r, "kind");
            row["line"] = at(at(r, "cost_line"), "resource");
            row["monthly_usd"] = at(at(r, "cost_line"), "monthly_usd");
            row["provider_type"] = at(r, "provider_type");
            rows.push_back(std::move(row));
            if (target_bucket.is_null() && json_text::as_text_or(at(r, "kind"), "") == "bucket") {
                target_bucket = at(at(r, "parameters"), "name");
            }
        }
    }

    const std::uint64_t copy_seconds = (objects + objects_per_second - 1) / objects_per_second;
    const std::uint64_t to_select_1 =
        restored_boot_seconds + apply_before_launch_seconds + copy_seconds;

    json doc = json::object();
    doc["schema"] = "restore-plan/v1";
    doc["bill_note"] = fmt::format(
        "the restore's own bill: a second VM, a second data volume (from the snapshot), a second "
        "address and a second bucket holding {:.1f} GB at the point, for as long as the restored "
        "install stands; the snapshot bills by the GiB under the source",
        static_cast<double>(bytes) / 1e9);
    doc["copy"] = {
        {"bytes", bytes},
        {"from", fmt::format("s3://{}/{}/", spec.source_bucket, spec.source_prefix)},
        {"as_of_point_second", objects - recorded},
        {"at_recorded_versions", recorded},
        {"how",
         fmt::format("server-side CopyObject per object (reads the source, writes the new "
                     "bucket): {} object(s) of the box's folder {}/dizazuzaviru/ at the version "
                     "ids the point recorded, and {} of the rest of the prefix (the box's "
                     "storage, whose versions the point does not record) at the newest version "
                     "the bucket still holds as of the point's second {}, which may be one "
                     "written later in that second",
                     recorded, spec.source_prefix, objects - recorded, spec.at)},
        {"objects", objects},
        {"to", fmt::format("s3://<the new bucket>/{}/", new_id)},
    };
    doc["downtime_estimate"] = {
        {"basis",
         fmt::format("P2's measured restore boot {} s (RunInstances to select 1, 2 boots, "
                     "2026-10-27) + the plan's apply before RunInstances {} s (ASSUMED) + the "
                     "copy of {} object(s) at {}/s (ASSUMED) = {} s",
                     restored_boot_seconds, apply_before_launch_seconds, objects,
                     objects_per_second, to_select_1)},
        {"label", "ESTIMATE"},
        {"to_select_1_seconds", to_select_1},
    };
    doc["monthly_usd"] = monthly_usd(listed);
    doc["plan"] = plan;
    const auto* versions = record_fields::value_of(point.versions);
    const auto* label = record_fields::value_of(point.label);
    const auto* point_version = record_fields::value_of(point.zizizoz_version);
    doc["point"] = {
        {"at", spec.at},
        {"id", spec.point_id},
        {"label", label != nullptr ? json(*label) : json(nullptr)},
        {"snapshot_id", spec.snapshot_id ? json(*spec.snapshot_id) : json(nullptr)},
        {"snapshot_volume_size_gb",
         spec.snapshot_size_gb ? json(*spec.snapshot_size_gb) : json(nullptr)},
        {"versions_recorded", versions != nullptr ? versions->size() : 0},
    };
    doc["resources"] = std::move(rows);
    doc["source"] = {
        {"bucket", spec.source_bucket},
        {"install_id", spec.source_install},
        {"prefix", spec.source_prefix},
        {"touched", "read only: ListObjectVersions, CopyObject (as the copy source), "
                    "DescribeSnapshots, DescribeVpcEndpoints (its S3 gateway endpoint is used as "
                    "it stands: one per VPC route table); no object, tag or resource of the "
                    "source is written"},
        {"zizizoz_version", point_version != nullptr ? json(*point_version) : json(nullptr)},
    };
    doc["target"] = {
        {"bucket", target_bucket},
        {"install_id", at(plan, "install_id")},
        {"lake", fmt::format("the restored catalog names the lake's files in the SOURCE bucket "
                             "{} at the point (immutable; read through the VM's role, "
                             "read-only) \u2014 a lake write from the restored box is refused "
                             "by IAM",
                             spec.source_bucket)},
        {"name", request.name},
        {"prefix", at(plan, "install_id")},
        {"zizizoz_version", at(at(plan, "zizizoz"), "version")},
    };
    return doc;
}

} // namespace

std::expected<RestorePlan, error::Error> restore_plan(Engine& engine, const RestoreRequest& request,
                                                      bool settle) {
    auto& store = engine.store();
    auto& provider = engine.provider();
    const std::string& source = request.source;

    const auto installation = Installation::open(store, source);
    const auto& source_plan = installation.plan_read();
    if (!source_plan) {
        return std::unexpected(source_plan.error());
    }
    if (!installation.state_read()) {
        return std::unexpected(installation.state_read().error());
    }
    if (installation.state() == nullptr) {
        auto path = store.state_path(source);
        return std::unexpected(
            error::Error::NoStateFile{source, path ? path->string() : std::string("?")});
    }
    const state::State& source_state = *installation.state();
    if (auto same = engine.check_cloud(source_plan->provider.value_or("")); !same) {
        return std::unexpected(same.error());
    }

    // The point itself.
    const state::RestorePoint* point = nullptr;
    std::string ids;
    if (source_state.restore_points) {
        for (const auto& p : *source_state.restore_points) {
            const auto* id = record_fields::value_of(p.id);
            if (id == nullptr) {
                continue;
            }
            ids += ids.empty() ? *id : ", " + *id;
            if (point == nullptr && *id == request.point) {
                point = &p;
            }
        }
    }
    if (point == nullptr) {
        return std::unexpected(refusal(
            "restore",
            fmt::format(
                "install {0} has no restore point {1} (its points: {2}); `dizazuzaviru census {0}` "
                "lists them, `dizazuzaviru backup --state {0}` records one",
                source, json(request.point).dump(), ids)));
    }
    const std::string at_text = record_fields::text_or(point->at, "");
    const auto* window = record_fields::value_of(point->noncurrent_days);

    // Past the bucket's window, the versions it names may be gone.
    if (point_expired(*point, store.now())) {
        return std::unexpected(refusal(
            "restore",
            fmt::format(
                "restore point {} of {} is EXPIRED: it is from {} and the bucket's non-current "
                "window "
                "is {} day(s) (expired {}), so the lifecycle rule may have deleted the versions it "
                "names; nothing was created",
                request.point, source, record_fields::text_or(point->at, "?"),
                window != nullptr ? std::to_string(*window) : std::string("null"),
                point_expires_at(*point).value_or(""))));
    }

    // The release must be the point's.
    const auto wanted = request.zizizoz_version && !request.zizizoz_version->empty()
                            ? std::optional<std::string_view>(*request.zizizoz_version)
                            : std::nullopt;
    auto release = resources::artifact_named(wanted);
    if (!release) {
        return std::unexpected(release.error());
    }
    const std::string point_version = record_fields::text_or(point->zizizoz_version, "?");
    if (point_version != release->version) {
        const std::string hint =
            resources::artifact_for(point_version)
                ? fmt::format(" \u2014 name the point's version: --zizizoz-version {}",
                              point_version)
                : fmt::format(" \u2014 and ZizizOZ {} is not in this DizazUZAviru's matrix ({})",
                              point_version, resources::supported_list());
        return std::unexpected(refusal(
            "restore",
            fmt::format(
                "restore point {} of {} is ZizizOZ {} and this restore would install ZizizOZ {}; a "
                "cross-version restore is refused by name (the golden copy across versions is a "
                "known gap [D-2026-10-26-e06dd0]){}; nothing was created",
                request.point, source, point_version, release->version, hint)));
    }

    // The new name is neither the source's nor another standing install's.
    if (request.name == source || source.starts_with(request.name + "-")) {
        return std::unexpected(refusal(
            "restore",
            fmt::format("restore --name {}: that is the SOURCE install's own name ({}); the source "
                        "is never "
                        "modified \u2014 give the new install a new name; nothing was created",
                        request.name, source)));
    }
    if (auto taken = name_taken(store, request)) {
        return std::unexpected(std::move(*taken));
    }

    // The snapshot the data volume is made from.
    std::optional<std::string> snapshot_id;
    std::optional<std::uint64_t> snapshot_size;
    if (const auto* snapshot = record_fields::value_of(point->snapshot)) {
        if (const auto* id = record_fields::value_of(snapshot->id)) {
            snapshot_id = *id;
        }
        if (const auto* size = record_fields::value_of(snapshot->volume_size_gb);
            size && *size >= 0) {
            snapshot_size = static_cast<std::uint64_t>(*size);
        }
    }
    if (snapshot_id) {
        auto facts = provider.snapshot_facts(*snapshot_id);
        if (!facts) {
            return std::unexpected(provider_err("snapshot-facts", facts.error()));
        }
        if (!*facts) {
            return std::unexpected(
                refusal("restore", fmt::format("restore point {} of {}: its snapshot {} no longer "
                                               "exists (deleted, or the source "
                                               "was torn down); the point cannot be restored with "
                                               "its data volume; nothing was "
                                               "created",
                                               request.point, source, *snapshot_id)));
        }
        const std::string state_text = json_text::as_text_or(at(**facts, "state"), "?");
        if (state_text != "completed") {
            return std::unexpected(refusal(
                "restore",
                fmt::format(
                    "restore point {} of {}: its snapshot {} is {} ({}), not completed; wait, then "
                    "restore again; nothing was created",
                    request.point, source, *snapshot_id, state_text,
                    json_text::as_text_or(at(**facts, "progress"), "?"))));
        }
        if (auto size = json_text::whole_number(at(**facts, "volume_size_gb"))) {
            snapshot_size = size;
        }
    }

    // The source's bucket as it stood at the point.
    auto block = bucket_of(*source_plan);
    if (!block) {
        return std::unexpected(block.error());
    }
    const std::string bucket = record_fields::text_or(point->bucket, block->name);
    const std::string prefix = block->prefix;
    // The name enters the source's log: it is checked as the planner checks it, first, so that no
    // text of the operator's can shape a line there.
    if (auto named = check_install_name(request.name); !named) {
        return std::unexpected(named.error());
    }
    store.log(source, fmt::format("restore: list-versions {} {}/ (read only; for {})", bucket,
                                  prefix, request.name));
    auto listed = provider.list_versions(bucket, prefix + "/");
    if (!listed) {
        return std::unexpected(provider_err("list-versions", listed.error()));
    }
    // Every version the point recorded is still there; those are what it copies.
    auto objects = point_objects(*point, *listed, prefix + "/dizazuzaviru/", at_text);
    if (!objects) {
        const auto& [key, version_id] = objects.error();
        return std::unexpected(refusal(
            "restore",
            fmt::format("restore point {} of {}: version {} of {} is gone from {} (expired by the "
                        "lifecycle rule, or deleted); the point is unusable; nothing was created",
                        request.point, source, version_id, key, bucket)));
    }
    // Something to restore.
    if (objects->objects.empty()) {
        return std::unexpected(
            refusal("restore",
                    fmt::format("restore point {} of {}: no object of {}/{}/ is at or before {}; "
                                "nothing to restore",
                                request.point, source, bucket, prefix, at_text)));
    }

    resources::RestoreSpec spec;
    spec.source_install = source;
    spec.source_bucket = bucket;
    spec.source_prefix = prefix;
    spec.point_id = request.point;
    spec.at = at_text;
    spec.objects = std::move(objects->objects);
    spec.snapshot_id = snapshot_id;
    spec.snapshot_size_gb = snapshot_size;
    const auto endpoint = endpoint_in_use(source_state, source);
    if (endpoint) {
        spec.source_endpoint_id = endpoint->id;
    }

    json alternatives = json::object();
    alternatives["schema"] = "alternatives/v1";
    alternatives["needs_resolved"] = source_plan->needs_resolved;
    alternatives["prices"] = nullptr;
    alternatives["alternatives"] = json::array({source_plan->alternative});
    alternatives["recommended"] = "b";
    alternatives["incomplete"] = false;

    json overrides = source_plan->overrides.value_or(json::object());
    // The box of a restore reads its password back from the copied objects: none is planned.
    overrides.erase("pg_password");
    json choice = json::object();
    choice["schema"] = "choice/v1";
    choice["alternatives_id"] = state::sha256_of(alternatives);
    choice["shape"] = "b";
    choice["install_name"] = request.name;
    choice["overrides"] = std::move(overrides);
    choice["restore_point"] = spec.to_json();
    if (request.zizizoz_version) {
        choice["zizizoz_version"] = *request.zizizoz_version;
    }

    // No plan file is written here: a real run's plan is saved by the apply that takes it, so a
    // refused or failed start never leaves a plan beside a state it was not applied from.
    auto plan = settle
                    ? plan_document(choice, alternatives, store, std::nullopt, request.token_seed)
                    : plan_preview(choice, alternatives, store, std::nullopt, request.token_seed);
    if (!plan) {
        const auto* applied = std::get_if<error::Error::AlreadyApplied>(&plan.error().value());
        if (applied != nullptr) {
            if (auto begun = begun_refusal(store, request.name, applied->install_id)) {
                return std::unexpected(std::move(*begun));
            }
        }
        return std::unexpected(plan.error());
    }
    if (auto begun = begun_refusal(store, request.name,
                                   json_text::as_text_or(at(*plan, "install_id"), ""))) {
        return std::unexpected(std::move(*begun));
    }
    if (endpoint) {
        name_endpoint_owner(*plan, *endpoint);
    }
    json document = restore_document(*plan, request, spec, *point, objects->recorded);
    return RestorePlan{std::move(*plan), std::move(document)};
}

std::expected<json, error::Error> restore(Engine& engine, const RestoreRequest& request,
                                          bool dry_run, const ApplyOptions& options) {
    auto& store = engine.store();
    auto& clock = store.clock();
    const auto started = clock.now();
    auto planned = restore_plan(engine, request, !dry_run);
    if (!planned) {
        return std::unexpected(planned.error());
    }
    json doc = std::move(planned->document);
    const json& plan = planned->plan;
    doc["dry_run"] = dry_run;
    const auto& point = doc["point"];
    const std::string new_id = json_text::as_text_or(at(plan, "install_id"), "?");
    const std::string point_at = json_text::as_text_or(at(point, "at"), "?");
    const std::string snapshot = json_text::as_text_or(at(point, "snapshot_id"), "none");
    const auto& listed = at(plan, "resources");

    // How the objects are taken: the point's own versions, and the rest as of its second.
    const std::string taken = fmt::format(
        "{} at the point's recorded versions, {} as of its second",
        doc["copy"]["at_recorded_versions"].dump(), doc["copy"]["as_of_point_second"].dump());
    if (dry_run) {
        doc["line"] = fmt::format(
            "restore --dry-run: {} from point {} of {} at {}: {} object(s) ({} bytes) to copy "
            "({}), "
            "{} resource(s) ${}/month, snapshot {}; estimated {} s to select 1 ({}); nothing was "
            "created",
            new_id, request.point, request.source, point_at, doc["copy"]["objects"].dump(),
            doc["copy"]["bytes"].dump(), taken, listed.is_array() ? listed.size() : 0,
            doc["monthly_usd"].dump(), snapshot,
            doc["downtime_estimate"]["to_select_1_seconds"].dump(),
            json_text::as_text_or(at(doc["downtime_estimate"], "label"), "ESTIMATE"));
        return doc;
    }

    store.log(new_id, fmt::format("restore: from point {} of {} at {} ({} object(s) to copy: {}; "
                                  "snapshot {})",
                                  request.point, request.source, point_at,
                                  doc["copy"]["objects"].dump(), taken, snapshot));
    auto typed = plan_file::plan_from_json(plan);
    if (!typed) {
        return std::unexpected(typed.error());
    }
    // The apply writes plan.json and plan.md as it makes the new installation's first state, so
    // the files stand exactly when a state applied from them does.
    ApplyOptions run_options = options;
    run_options.plan_md = render_plan_md(plan);
    auto applied = engine.apply(*typed, run_options);
    if (!applied) {
        return std::unexpected(applied.error());
    }
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started);
    const std::int64_t seconds = passed.count() > 0 ? passed.count() : 0;
    const json& result = *applied;
    const bool stopped = at(result, "resumable") == json(true);
    const auto& outputs = at(result, "outputs");
    const std::string outcome =
        stopped ? fmt::format("STOPPED at {} ({})",
                              json_text::as_text_or(at(outputs, "failed_step"), "?"),
                              json_text::as_text_or(at(result, "resume_command"), ""))
                : std::string("UP");
    doc["apply"] = result;
    doc["restore_seconds"] = seconds;
    doc["line"] =
        fmt::format("restore: {} from point {} of {} at {} ({} object(s): {}) \u2014 {} "
                    "({} s from the listing to {}; the address {}); the source was not "
                    "modified",
                    new_id, request.point, request.source, point_at, doc["copy"]["objects"].dump(),
                    taken, outcome, seconds, stopped ? "the stop" : "box-ready",
                    json_text::as_text_or(at(outputs, "ipv4"), "unread"));
    return doc;
}

} // namespace dizazuzaviru::apply::restore
